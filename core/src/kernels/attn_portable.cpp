// Portable (128-bit) forms of the attention inner loops and of the output
// projection: every product and sum rounded on its own, in the order the
// 256-bit forms (attn_avx2.cpp) also follow.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "attn_kernels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrel::detail {

namespace {

// One dot product, products summed in element order.
inline float dot_in_order(const float* a, const float* b, std::size_t n) {
    // Starts at +0 and rounds p before adding it, just as the separate multiply and add of the SSE
    // blocks do. Merging the two into a fused multiply-add would round once and change the result
    // bits.
    float s = 0.0f;
    for (std::size_t d = 0; d < n; ++d) {
        const float p = a[d] * b[d];
        s = s + p;
    }
    return s;
}

#if defined(__SSE2__)

// 4 * NG rows at once (one per lane of NG vectors), for NQ query vectors
// sharing them: each 4x4 block is transposed in registers so that lane l of
// group g accumulates row 4g + l's products in element order. NG > 1 gives a
// single query several independent sums to hide the latency of the additions.
template <int NQ, int NG>
void dots4(const float* q, std::size_t hd, const float* r0, std::size_t stride, float* out, std::size_t out_stride) {
    // Each of the 4 * NG lanes is a full running sum for one row. Lanes are never added to each
    // other, which is what keeps the summation order equal to dot_in_order.
    __m128 acc[NQ][NG];
#pragma GCC unroll 8
    for (int i = 0; i < NQ; ++i)
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) acc[i][g] = _mm_setzero_ps();
    std::size_t d = 0;
    for (; d + 4 <= hd; d += 4) {
        __m128 c[NG][4];
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) {
            // Start of group g at element d. With stride 10, g = 1 and d = 4 this is r0 + 44,
            // element 4 of row 4.
            const float* r = r0 + 4 * static_cast<std::size_t>(g) * stride + d;
            c[g][0] = _mm_loadu_ps(r);
            c[g][1] = _mm_loadu_ps(r + stride);
            c[g][2] = _mm_loadu_ps(r + 2 * stride);
            c[g][3] = _mm_loadu_ps(r + 3 * stride);
            _MM_TRANSPOSE4_PS(c[g][0], c[g][1], c[g][2], c[g][3]);  // c[g][t]: element d + t of rows 4g..4g+3
        }
#pragma GCC unroll 8
        for (int i = 0; i < NQ; ++i) {
            const float* qi = q + static_cast<std::size_t>(i) * hd + d;
#pragma GCC unroll 4
            // t must rise from 0 to 3, since each step adds element d + t to every lane and the
            // sums have to follow element order.
            for (int t = 0; t < 4; ++t) {
                const __m128 qv = _mm_set1_ps(qi[t]);
#pragma GCC unroll 8
                for (int g = 0; g < NG; ++g) acc[i][g] = _mm_add_ps(acc[i][g], _mm_mul_ps(qv, c[g][t]));
            }
        }
    }
    // The last hd % 4 elements are gathered one column at a time, because a four-wide load here
    // would read past the end of a row.
    for (; d < hd; ++d) {
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) {
            const float* r = r0 + 4 * static_cast<std::size_t>(g) * stride + d;
            const __m128 cv = _mm_setr_ps(r[0], r[stride], r[2 * stride], r[3 * stride]);
#pragma GCC unroll 8
            for (int i = 0; i < NQ; ++i) {
                acc[i][g] = _mm_add_ps(acc[i][g], _mm_mul_ps(_mm_set1_ps(q[static_cast<std::size_t>(i) * hd + d]), cv));
            }
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < NQ; ++i)
#pragma GCC unroll 8
        for (int g = 0; g < NG; ++g) _mm_storeu_ps(out + static_cast<std::size_t>(i) * out_stride + 4 * g, acc[i][g]);
}

// Covers m rows with ever smaller blocks. For m = 31 a single query takes 16, 8 and 4 rows and
// then 3 scalar ones, while a pair of queries takes seven blocks of 4 and then 3. How the rows are
// split does not affect any sum, as each row is accumulated independently.
template <int NQ>
void dots_n(const float* q, std::size_t hd, const float* rows, std::size_t stride, std::size_t m, float* out,
            std::size_t out_stride) {
    std::size_t j = 0;
    // One query: several groups of four rows for independent sums.
    if (NQ == 1) {
        for (; j + 16 <= m; j += 16) dots4<NQ, 4>(q, hd, rows + j * stride, stride, out + j, out_stride);
        for (; j + 8 <= m; j += 8) dots4<NQ, 2>(q, hd, rows + j * stride, stride, out + j, out_stride);
    }
    for (; j + 4 <= m; j += 4) dots4<NQ, 1>(q, hd, rows + j * stride, stride, out + j, out_stride);
    for (; j < m; ++j) {
#pragma GCC unroll 8
        for (int i = 0; i < NQ; ++i) {
            out[static_cast<std::size_t>(i) * out_stride + j] =
                dot_in_order(q + static_cast<std::size_t>(i) * hd, rows + j * stride, hd);
        }
    }
}

// Computes 4 * NV neighbouring columns of one output row, holding their sums in registers while it
// walks down all m rows. The j order is the summation order, and m = 0 stores +0.
template <int NV>
void wsum_block(const float* w, std::size_t m, const float* rows, std::size_t stride, float* out) {
    __m128 acc[NV];
#pragma GCC unroll 8
    for (int i = 0; i < NV; ++i) acc[i] = _mm_setzero_ps();
    for (std::size_t j = 0; j < m; ++j) {
        const __m128 wj = _mm_set1_ps(w[j]);
        const float* r = rows + j * stride;
#pragma GCC unroll 8
        // The product is the first operand, matching p + acc in the scalar tail of
        // weighted_sums_portable. SSE addition keeps the first operand when both are NaN, so the
        // order can show in the result bits.
        for (int i = 0; i < NV; ++i) acc[i] = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(r + 4 * i), wj), acc[i]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NV; ++i) _mm_storeu_ps(out + 4 * i, acc[i]);
}

// Handles up to 4 * NB columns of the transposed rows. Row d of kt already holds element d of
// neighbouring rows, so no shuffling is needed. Here m is the number of columns left from kt
// onwards, and it may be smaller or larger than the block.
template <int NQ, int NB>
void dots_t_block(const float* q, std::size_t hd, const float* kt, std::size_t stride, std::size_t m, float* out,
                  std::size_t out_stride) {
    __m128 acc[NQ][NB];
#pragma GCC unroll 8
    for (int i = 0; i < NQ; ++i)
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) acc[i][b] = _mm_setzero_ps();
    for (std::size_t d = 0; d < hd; ++d) {
        __m128 k[NB];
#pragma GCC unroll 8
        // Loads four columns even when fewer remain, which is why the padding columns after m must
        // be readable.
        for (int b = 0; b < NB; ++b) k[b] = _mm_loadu_ps(kt + d * stride + 4 * b);
#pragma GCC unroll 8
        for (int i = 0; i < NQ; ++i) {
            const __m128 qv = _mm_set1_ps(q[static_cast<std::size_t>(i) * hd + d]);
#pragma GCC unroll 8
            for (int b = 0; b < NB; ++b) acc[i][b] = _mm_add_ps(acc[i][b], _mm_mul_ps(qv, k[b]));
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < NQ; ++i) {
        float* o = out + static_cast<std::size_t>(i) * out_stride;
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) {
            if (4 * static_cast<std::size_t>(b) + 4 <= m) {
                _mm_storeu_ps(o + 4 * b, acc[i][b]);
            } else if (4 * static_cast<std::size_t>(b) < m) {
                // Goes through a buffer so that nothing past column m is written in out. With m =
                // 2, lanes 0 and 1 are copied and the other two dropped.
                alignas(16) float tmp[4];
                _mm_store_ps(tmp, acc[i][b]);
                for (std::size_t l = 0; l + 4 * static_cast<std::size_t>(b) < m; ++l) o[4 * b + l] = tmp[l];
            }
        }
    }
}

template <int NQ>
void dots_t_n(const float* q, std::size_t hd, const float* kt, std::size_t stride, std::size_t m, float* out,
              std::size_t out_stride) {
    std::size_t j = 0;
    for (; j + 16 <= m; j += 16) dots_t_block<NQ, 4>(q, hd, kt + j, stride, 16, out + j, out_stride);
    // j may step past m on the last round, but m - j is evaluated only while j < m, so it cannot
    // wrap. For m = 22 the first loop does 16 columns, then this one gets m - j = 6 (full store)
    // and 2 (partial store).
    for (; j < m; j += 4) dots_t_block<NQ, 1>(q, hd, kt + j, stride, m - j, out + j, out_stride);
}

#endif

// Largest of s[0..m) after scaling each in place (s[j] = s[j] * scale); NaN
// never becomes the maximum. Which of two equal zeros is kept does not matter:
// the maximum is only subtracted, and exp(+0) = exp(-0).
float scale_and_max(float* s, std::size_t m, float scale) {
    // Stays at -inf when the row holds nothing but -inf and NaN, or is empty;
    // softmax_rows_portable tests for exactly this value.
    float mx = -std::numeric_limits<float>::infinity();
    std::size_t j = 0;
#if defined(__SSE2__)
    if (m >= 4) {
        const __m128 sc = _mm_set1_ps(scale);
        __m128 vmx = _mm_set1_ps(mx);
        for (; j + 4 <= m; j += 4) {
            const __m128 v = _mm_mul_ps(_mm_loadu_ps(s + j), sc);
            _mm_storeu_ps(s + j, v);
            // The operand order matters: this instruction returns its second operand when either
            // is NaN, so swapping them would let a NaN into the maximum.
            vmx = _mm_max_ps(v, vmx);  // a NaN in v yields vmx
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, vmx);
        for (float l : lanes) {
            if (l > mx) mx = l;
        }
    }
#endif
    for (; j < m; ++j) {
        s[j] = s[j] * scale;
        // A comparison with NaN is false, so the scalar tail skips NaN as the vector loop does.
        if (s[j] > mx) mx = s[j];
    }
    return mx;
}

// Rows whose totals are summed side by side so that their additions overlap.
constexpr std::size_t kSoftmaxRows = 8;

}  // namespace

// Works on batches of up to eight rows in three passes: scale, shift and exponentiate each row,
// then sum the batch, then normalise. For 19 rows the batches are 8, 8 and 3.
void softmax_rows_portable(float* s, std::size_t rows, std::size_t m, float scale, ExpFunction exp) {
    const float uniform = 1.0f / static_cast<float>(m);
    for (std::size_t r0 = 0; r0 < rows; r0 += kSoftmaxRows) {
        const std::size_t nr = std::min(kSoftmaxRows, rows - r0);
        float* base = s + r0 * m;
        // Marks rows that hold exponentials. Rows already filled with uniform weights stay false,
        // so the last pass leaves them alone.
        bool live[kSoftmaxRows] = {};
        for (std::size_t r = 0; r < nr; ++r) {
            float* row = base + r * m;
            const float mx = scale_and_max(row, m, scale);
            // Must be caught before the subtraction, since -inf - (-inf) is NaN.
            if (mx == -std::numeric_limits<float>::infinity()) {
                std::fill(row, row + m, uniform);
                continue;
            }
            live[r] = true;
            // With a finite maximum the largest score becomes 0 and its exponential 1, so large
            // scores do not overflow.
            for (std::size_t j = 0; j < m; ++j) row[j] = row[j] - mx;
            // Runs in place, so the function passed in must accept the same array as input and
            // output.
            exp(row, row, m);
        }
        float total[kSoftmaxRows] = {};
        if (nr == kSoftmaxRows) {
            for (std::size_t j = 0; j < m; ++j) {
#pragma GCC unroll 8
                // Uniform rows are summed too, which keeps the inner loop at a fixed count; their
                // totals are ignored. Each row still adds its elements in order of j.
                for (std::size_t r = 0; r < kSoftmaxRows; ++r) total[r] = total[r] + base[r * m + j];
            }
        } else {
            for (std::size_t j = 0; j < m; ++j) {
                for (std::size_t r = 0; r < nr; ++r) total[r] = total[r] + base[r * m + j];
            }
        }
        for (std::size_t r = 0; r < nr; ++r) {
            if (!live[r]) continue;
            float* row = base + r * m;
            if (total[r] == 0.0f) {
                std::fill(row, row + m, uniform);
                continue;
            }
            // One reciprocal, then a multiplication per element. Dividing each element by the
            // total would round differently. Two equal scores give exponentials 1 and 1, total 2,
            // inv 0.5 and weights of 0.5.
            const float inv = 1.0f / total[r];
            for (std::size_t j = 0; j < m; ++j) row[j] = row[j] * inv;
        }
    }
}

void dots_t_portable(const float* q, std::size_t nq, std::size_t hd, const float* kt, std::size_t kt_stride,
                     std::size_t m, float* out, std::size_t out_stride) {
#if defined(__SSE2__)
    std::size_t i = 0;
    // Queries go in pairs that share each load of kt, and an odd last one runs alone: five queries
    // make two pairs and one single.
    for (; i + 2 <= nq; i += 2) dots_t_n<2>(q + i * hd, hd, kt, kt_stride, m, out + i * out_stride, out_stride);
    for (; i < nq; ++i) dots_t_n<1>(q + i * hd, hd, kt, kt_stride, m, out + i * out_stride, out_stride);
#else
    for (std::size_t i = 0; i < nq; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            float s = 0.0f;
            for (std::size_t d = 0; d < hd; ++d) {
                const float p = q[i * hd + d] * kt[d * kt_stride + j];
                s = s + p;
            }
            out[i * out_stride + j] = s;
        }
#endif
}

void dots_portable(const float* q, std::size_t nq, std::size_t hd, const float* rows, std::size_t row_stride,
                   std::size_t m, float* out, std::size_t out_stride) {
#if defined(__SSE2__)
    std::size_t i = 0;
    for (; i + 2 <= nq; i += 2) dots_n<2>(q + i * hd, hd, rows, row_stride, m, out + i * out_stride, out_stride);
    // The single-query form makes up for the missing partner by taking up to 16 rows at once.
    for (; i < nq; ++i) dots_n<1>(q + i * hd, hd, rows, row_stride, m, out + i * out_stride, out_stride);
#else
    for (std::size_t i = 0; i < nq; ++i)
        for (std::size_t j = 0; j < m; ++j)
            out[i * out_stride + j] = dot_in_order(q + i * hd, rows + j * row_stride, hd);
#endif
}

void weighted_sums_portable(const float* w, std::size_t nw, std::size_t m, const float* rows, std::size_t row_stride,
                            std::size_t hd, float* out, std::size_t out_stride) {
    // w and out advance with r, so the blocks below see only the current row's weights and output.
    for (std::size_t r = 0; r < nw; ++r, w += m, out += out_stride) {
        std::size_t d = 0;
#if defined(__SSE2__)
        // Columns are split by width: hd = 39 gives one block of 32, one of 4 and three scalar
        // columns.
        for (; d + 32 <= hd; d += 32) wsum_block<8>(w, m, rows + d, row_stride, out + d);
        for (; d + 4 <= hd; d += 4) wsum_block<1>(w, m, rows + d, row_stride, out + d);
#endif
        for (; d < hd; ++d) {
            float acc = 0.0f;
            for (std::size_t j = 0; j < m; ++j) {
                // Same operations and j order as wsum_block, so a column's value does not depend
                // on which loop reaches it.
                const float p = rows[j * row_stride + d] * w[j];
                acc = p + acc;
            }
            out[d] = acc;
        }
    }
}

}  // namespace tovrel::detail
