// Element-wise building blocks around attention: zero-centred RMS
// normalisation, the sigmoid-gated residual update and the gated feed-forward
// block with its three activations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config.hpp"
#include "pool.hpp"
#include "quant.hpp"

namespace tovrel {

// gate_proj and up_proj map d_model -> F, down_proj maps F -> d_model, where
// F = gate_proj.out_features.
struct FeedForward {
    QuantMatrix gate_proj;
    QuantMatrix up_proj;
    QuantMatrix down_proj;
};

// Normalises x in place (divisor f32(x.size())): x[i] = ((1 + w[i]) * x[i]) * inv
// for i below min(x.size(), w.size()); elements beyond w are left unchanged.
void rms_norm(std::span<float> x, std::span<const float> w);

// rms_norm of every row of n floats in X (X.size() a multiple of n; nothing
// for n = 0), several rows at once on the fast kernel path; the same bits as
// row by row.
void rms_norm_rows(std::span<float> X, std::uint64_t n, std::span<const float> w);

// sigmoid(z) = 1 / (expf(-z) + 1).
float sigmoid(float z);

// h[i] = o[i] * sigmoid(gate) + h[i] for i below min(h.size(), o.size()).
void gated_residual_add(std::span<float> h, std::span<const float> o, float gate);

// out = down_proj . combine(gate_proj . x, up_proj . x). `a` and `b` are
// scratch vectors of at least F values each (their contents are overwritten).
// Activation::None marks an absent block: out is set to zeros and no product
// runs.
void feed_forward(const FeedForward& ff, Activation act, std::span<const float> x, std::span<float> out,
                  std::span<float> a, std::span<float> b);

// feed_forward of `rows` input vectors X (rows x d_model) into out (rows x
// d_model); row i of out equals feed_forward of row i of X. a and b are
// resized to rows x F as needed.
void feed_forward_rows(const FeedForward& ff, Activation act, std::span<const float> X, std::uint64_t rows,
                       std::span<float> out, std::vector<float>& a, std::vector<float>& b, Pool* pool = nullptr);

// Same, with scratch vectors allocated for the call.
void feed_forward(const FeedForward& ff, Activation act, std::span<const float> x, std::span<float> out);

}  // namespace tovrel
