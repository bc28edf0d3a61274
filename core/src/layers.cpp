/*
 * Normalises rows, adds gated residuals and runs the gated feed-forward step of a network on
 * caller-owned spans. The feed-forward functions project the input twice into scratch a and b,
 * merge both into a with the activation, and project a down into the output. Single-row and
 * many-row forms share the same merge step, and the many-row form may spread its work over a pool.
 */
#include "layers.hpp"

#include <algorithm>
#include <cmath>

#include "fault.hpp"
#include "kernels/norm_kernels.hpp"
#include "kernels/table.hpp"

namespace tovrel {

void rms_norm(std::span<float> x, std::span<const float> w) {
    detail::rms_norm_row(x.data(), x.size(), w.data(), std::min(x.size(), w.size()));
}

// X is split into X.size() / n rows, so 12 floats with n = 4 give 3 rows. If w is shorter than n,
// the values past its end are left unscaled in every row.
void rms_norm_rows(std::span<float> X, std::uint64_t n, std::span<const float> w) {
    // Returning here also keeps the remainder and the division below from dividing by zero.
    if (n == 0) return;
    check(X.size() % n == 0, "rms_norm_rows: rows of n values do not fill X");
    kernels::table().norm_rows(X.data(), X.size() / n, n, w.data(), std::min<std::size_t>(n, w.size()));
}

float sigmoid(float z) {
    const float e = std::exp(-z);
    return 1.0f / (e + 1.0f);
}

// The gate is squashed once and applied to the whole vector: gate 0 adds half of o. Entries of h
// beyond the shorter length stay unchanged.
void gated_residual_add(std::span<float> h, std::span<const float> o, float gate) {
    const float s = sigmoid(gate);
    const std::size_t n = std::min(h.size(), o.size());
    float* hp = h.data();
    const float* op = o.data();
    for (std::size_t i = 0; i < n; ++i) {
        const float t = op[i] * s;
        hp[i] = t + hp[i];
    }
}

namespace {

// max(v, 0) with NaN counting as 0.
inline float relu(float v) { return v > 0.0f ? v : 0.0f; }

// Merges the gate values in a with the values in b and leaves the result in a, so a's old contents
// are lost.
void combine(Activation act, float* a, const float* b, std::size_t f) {
    switch (act) {
        case Activation::Relu:
            for (std::size_t i = 0; i < f; ++i) a[i] = relu(b[i]) * relu(a[i]);
            break;
        case Activation::SwiGlu: kernels::table().swiglu(a, b, f); break;
        case Activation::GeGlu:
            for (std::size_t i = 0; i < f; ++i) {
                const float g = a[i];
                // Builds (0.044715 * g^3 + g) * 0.7978846 one rounded step at a time; regrouping
                // the products could change the result bits. For large positive g the tanh reaches
                // 1 and c becomes g.
                float inner = g * 0.044715f;
                inner = inner * g;
                inner = inner * g;
                inner = inner + g;
                inner = inner * 0.7978846f;
                const float half = g * 0.5f;
                const float t = std::tanh(inner);
                const float c = half * (t + 1.0f);
                a[i] = c * b[i];
            }
            break;
        case Activation::None: break;
    }
}

}  // namespace

void feed_forward(const FeedForward& ff, Activation act, std::span<const float> x, std::span<float> out,
                  std::span<float> a, std::span<float> b) {
    if (act == Activation::None) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    check(static_cast<std::uint8_t>(act) <= 2, "feed_forward: unknown activation code");
    const std::uint64_t f = ff.gate_proj.out_features;
    // Must hold before first(f) below, which is undefined on a span shorter than f.
    check(a.size() >= f && b.size() >= f, "feed_forward: scratch vectors shorter than the feed-forward width");
    check(ff.up_proj.out_features == f, "feed_forward: up_proj width differs from gate_proj width");
    std::span<float> av = a.first(f);
    std::span<float> bv = b.first(f);
    matvec(ff.gate_proj, x, av);
    matvec(ff.up_proj, x, bv);
    combine(act, av.data(), bv.data(), f);
    matvec(ff.down_proj, av, out);
}

void feed_forward_rows(const FeedForward& ff, Activation act, std::span<const float> X, std::uint64_t rows,
                       std::span<float> out, std::vector<float>& a, std::vector<float>& b, Pool* pool) {
    if (act == Activation::None) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    check(static_cast<std::uint8_t>(act) <= 2, "feed_forward: unknown activation code");
    const std::uint64_t f = ff.gate_proj.out_features;
    check(ff.up_proj.out_features == f, "feed_forward: up_proj width differs from gate_proj width");
    // The buffers grow but never shrink, so a caller can reuse them across calls; the spans below
    // cut them to exactly rows * f values.
    if (a.size() < rows * f) a.resize(rows * f);
    if (b.size() < rows * f) b.resize(rows * f);
    std::span<float> av(a.data(), rows * f);
    std::span<float> bv(b.data(), rows * f);
    matmul_rows(ff.gate_proj, X, rows, av, pool);
    matmul_rows(ff.up_proj, X, rows, bv, pool);
    // Element by element: any split of the rows gives the same values.
    split_run(pool, rows, 8, 1, [&](std::size_t r0, std::size_t r1, std::size_t) {
        // Row bounds become element offsets: with f = 4, rows 8 to 16 start at element 32 and
        // cover 32 values.
        combine(act, av.data() + r0 * f, bv.data() + r0 * f, (r1 - r0) * f);
    });
    matmul_rows(ff.down_proj, av, rows, out, pool);
}

// Convenience form that allocates both scratch vectors on each call; repeated callers can avoid
// this by passing their own.
void feed_forward(const FeedForward& ff, Activation act, std::span<const float> x, std::span<float> out) {
    std::vector<float> a(ff.gate_proj.out_features, 0.0f);
    std::vector<float> b(ff.gate_proj.out_features, 0.0f);
    feed_forward(ff, act, x, out, a, b);
}

}  // namespace tovrel
