// Random weights and inputs for the tests and the benches: normally
// distributed values, 4-bit matrices quantised from them, and attention and
// feed-forward blocks of a configuration. Every caller passes its own
// generator and spread, so each keeps its fixtures and numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "attn.hpp"
#include "config.hpp"
#include "layers.hpp"
#include "quant.hpp"

namespace tovrel {

// `n` draws of a normal distribution of mean 0 and deviation `sd`.
inline std::vector<float> randoms(std::size_t n, std::mt19937& rng, float sd) {
    std::normal_distribution<float> dist(0.0f, sd);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// An in x out matrix quantised from weights of deviation `sd`.
inline QuantMatrix random_matrix(std::uint64_t in, std::uint64_t out, std::mt19937& rng, float sd) {
    return quantize(randoms(in * out, rng, sd), in, out);
}

// The four projections (weights of deviation `sd`, drawn in the order q, k,
// v, o) and the two head norms (deviation 0.1) of an attention block of `c`.
inline AttentionBlock random_block(const ModelConfig& c, std::mt19937& rng, float sd) {
    AttentionBlock b;
    b.wq = random_matrix(c.d_model, c.d_model, rng, sd);
    b.wk = random_matrix(c.d_model, c.kv_dim(), rng, sd);
    b.wv = random_matrix(c.d_model, c.kv_dim(), rng, sd);
    b.wo = random_matrix(c.d_model, c.d_model, rng, sd);
    b.q_norm = randoms(c.head_dim(), rng, 0.1f);
    b.k_norm = randoms(c.head_dim(), rng, 0.1f);
    return b;
}

// The three projections of a feed-forward block of `c` (gate, up, down), of
// weights of deviation `sd`.
inline FeedForward random_feed_forward(const ModelConfig& c, std::mt19937& rng, float sd) {
    return FeedForward{random_matrix(c.d_model, c.ffn_dim, rng, sd), random_matrix(c.d_model, c.ffn_dim, rng, sd),
                       random_matrix(c.ffn_dim, c.d_model, rng, sd)};
}

}  // namespace tovrel
