// Zero-centred RMS normalisation: the statement for one row, and the same
// over many rows at once (the encoder's tokens and heads). Every row gets
// exactly the arithmetic of rms_norm_row: its sum of squares added in element
// order from +0, then mean, root, reciprocal and the scaled elements, each
// operation rounded on its own.
#pragma once

#include <cstddef>

namespace tovrel::detail {

// Normalises the n floats at x in place (divisor f32(n)): x[i] = ((1 + w[i]) *
// x[i]) * inv for i < m (m <= n); elements from m on are left unchanged.
void rms_norm_row(float* x, std::size_t n, const float* w, std::size_t m);

// rms_norm_row of `rows` rows of n floats, row r at x + r * n, with weights
// w[0..m) (m <= n). The portable form goes row by row; the 256-bit form runs
// the sums of eight rows side by side, one row per lane, and needs AVX2.
void rms_norm_rows_portable(float* x, std::size_t rows, std::size_t n, const float* w, std::size_t m);
void rms_norm_rows_avx2(float* x, std::size_t rows, std::size_t n, const float* w, std::size_t m);

}  // namespace tovrel::detail
