// Normalisation of many rows at once (the encoder's tokens and heads). Every
// row gets exactly the arithmetic of rms_norm (layers.hpp): its sum of squares
// added in element order from +0, then mean, root, reciprocal and the scaled
// elements, each operation rounded on its own.
#pragma once

#include <cstddef>

namespace tovrel::detail {

// rms_norm of `rows` rows of n floats, row r at x + r * n, with weights w[0..m)
// (m <= n; elements from m on are left unchanged). The 256-bit form runs the
// sums of eight rows side by side, one row per lane. Needs AVX2.
void rms_norm_rows_avx2(float* x, std::size_t rows, std::size_t n, const float* w, std::size_t m);

}  // namespace tovrel::detail
