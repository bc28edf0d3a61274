// The rotary rotation of the heads of one position.
#pragma once

#include <cstddef>

namespace tovrel::detail {

// For each of n_heads heads of head_dim values at x + j * head_dim and each
// k < half: with a = x[k], b = x[k + half], x[k] = a * c[k] - b * s[k] and
// x[k + half] = a * s[k] + b * c[k], each product and sum rounded on its own
// (products a*c, b*s, a*s, b*c, then the difference and the sum). The 256-bit
// form runs eight k at a time.
void rotate_heads_portable(float* x, std::size_t n_heads, std::size_t head_dim, std::size_t half, const float* c,
                           const float* s);
void rotate_heads_avx2(float* x, std::size_t n_heads, std::size_t head_dim, std::size_t half, const float* c,
                       const float* s);

// The statement for pairs k0 <= k < k1 of one head (a = its first half, b =
// its second), shared by both forms. Static: each translation unit, compiled
// with its own flags, keeps its own copy.
static inline void rotate_pairs_scalar(float* a, float* b, const float* c, const float* s, std::size_t k0,
                                       std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
        const float ak = a[k];
        const float bk = b[k];
        const float ac = ak * c[k];
        const float bs = bk * s[k];
        const float as = ak * s[k];
        const float bc = bk * c[k];
        a[k] = ac - bs;
        b[k] = as + bc;
    }
}

}  // namespace tovrel::detail
