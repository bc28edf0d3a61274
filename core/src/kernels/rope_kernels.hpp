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

}  // namespace tovrel::detail
