// Inner loops shared by attention and the output projection, in a portable
// (128-bit) and a 256-bit form. Both forms give identical results: every dot
// product sums its products in element order from +0 with each product and
// each sum rounded on its own; vectors only run across independent dot
// products (several keys at once) or independent elements.
#pragma once

#include <cstddef>

namespace tovrel::detail {

// out[qi * out_stride + j] = dot(q + qi * hd, rows + j * row_stride) over hd
// elements, for qi < nq and j < m.
void dots_portable(const float* q, std::size_t nq, std::size_t hd, const float* rows, std::size_t row_stride,
                   std::size_t m, float* out, std::size_t out_stride);
void dots_avx2(const float* q, std::size_t nq, std::size_t hd, const float* rows, std::size_t row_stride, std::size_t m,
               float* out, std::size_t out_stride);

// The same dot products with the rows stored transposed: element d of row j
// at kt[d * kt_stride + j]. kt_stride is a multiple of 8 and at least m; the
// columns from m up to the next multiple of 8 must be readable (their results
// are discarded).
void dots_t_portable(const float* q, std::size_t nq, std::size_t hd, const float* kt, std::size_t kt_stride,
                     std::size_t m, float* out, std::size_t out_stride);
void dots_t_avx2(const float* q, std::size_t nq, std::size_t hd, const float* kt, std::size_t kt_stride, std::size_t m,
                 float* out, std::size_t out_stride);

// out[r * out_stride + d] = sum over j in order of rows[j * row_stride + d] * w[r * m + j],
// from +0, for r < nw and d < hd.
void weighted_sums_portable(const float* w, std::size_t nw, std::size_t m, const float* rows, std::size_t row_stride,
                            std::size_t hd, float* out, std::size_t out_stride);
void weighted_sums_avx2(const float* w, std::size_t nw, std::size_t m, const float* rows, std::size_t row_stride,
                        std::size_t hd, float* out, std::size_t out_stride);

// Turns `rows` rows of m raw dot products (row r at s + r * m) into attention
// weights in place: scores are the dots times scale; the maximum skips NaN; a
// row of only -inf/NaN scores or with a zero total gets uniform weights
// (1 / m); otherwise weights are e[j] * (1 / total) with e[j] = expf(score -
// max) and total summed from +0 in order of j. The portable form takes the
// exponential to use; the 256-bit form computes it with the library's bits
// and may only run once exp_matches_library() (exp_kernels.hpp) holds.
using ExpFunction = void (*)(const float* x, float* y, std::size_t n);
void softmax_rows_portable(float* s, std::size_t rows, std::size_t m, float scale, ExpFunction exp);
void softmax_rows_avx2(float* s, std::size_t rows, std::size_t m, float scale);

// Output projection on the fast path: out[v] = 8-lane fused multiply-add dot
// of h with row v (d >= 8), reduced as (lanes l + l+4), (0+2), (1+3), sum, then
// the remaining elements added one by one.
void logits_fma_avx2(const float* h, std::size_t d, const float* rows, std::size_t n_rows, float* out);

}  // namespace tovrel::detail
