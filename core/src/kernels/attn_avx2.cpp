// 256-bit forms of the attention inner loops (compiled with AVX2 flags, only
// called on the fast kernel path). No fused multiply-add: results equal the
// portable forms bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "attn_kernels.hpp"
#include "exp_avx2.hpp"
#include "transpose_avx2.hpp"

namespace tovrel::detail {

namespace {

// The eight vectors of `stride` apart starting at p.
inline void load8(const float* p, std::size_t stride, __m256 a[8]) {
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) a[l] = _mm256_loadu_ps(p + static_cast<std::size_t>(l) * stride);
}

inline float dot_in_order(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t d = 0; d < n; ++d) {
        const float p = a[d] * b[d];
        s = s + p;
    }
    return s;
}

// Eight rows at once (one per lane), for NQ query vectors sharing them: each
// 8x8 block is transposed in registers so lane l accumulates row l's products
// in element order.
template <int NQ>
void dots8(const float* q, std::size_t hd, const float* r0, std::size_t stride, float* out, std::size_t out_stride) {
    const float* r[8];
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) r[l] = r0 + static_cast<std::size_t>(l) * stride;
    __m256 acc[NQ];
#pragma GCC unroll 8
    for (int i = 0; i < NQ; ++i) acc[i] = _mm256_setzero_ps();
    std::size_t d = 0;
    for (; d + 8 <= hd; d += 8) {
        __m256 a[8], c[8];
        load8(r0 + d, stride, a);
        transpose8(a, c);
#pragma GCC unroll 8
        for (int i = 0; i < NQ; ++i) {
            const float* qi = q + static_cast<std::size_t>(i) * hd + d;
#pragma GCC unroll 8
            for (int t = 0; t < 8; ++t) {
                acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_broadcast_ss(qi + t), c[t]));
            }
        }
    }
    for (; d < hd; ++d) {
        const __m256 c = _mm256_setr_ps(r[0][d], r[1][d], r[2][d], r[3][d], r[4][d], r[5][d], r[6][d], r[7][d]);
#pragma GCC unroll 8
        for (int i = 0; i < NQ; ++i) {
            acc[i] =
                _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_broadcast_ss(q + static_cast<std::size_t>(i) * hd + d), c));
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < NQ; ++i) _mm256_storeu_ps(out + static_cast<std::size_t>(i) * out_stride, acc[i]);
}

template <int NQ>
void dots_n(const float* q, std::size_t hd, const float* rows, std::size_t stride, std::size_t m, float* out,
            std::size_t out_stride) {
    std::size_t j = 0;
    for (; j + 8 <= m; j += 8) dots8<NQ>(q, hd, rows + j * stride, stride, out + j, out_stride);
    for (; j < m; ++j) {
#pragma GCC unroll 8
        for (int i = 0; i < NQ; ++i) {
            out[static_cast<std::size_t>(i) * out_stride + j] =
                dot_in_order(q + static_cast<std::size_t>(i) * hd, rows + j * stride, hd);
        }
    }
}

// NB blocks of eight transposed rows (8 * NB keys, one per lane) for NQ
// queries: NQ * NB independent sums, each adding its products in element
// order.
template <int NQ, int NB>
void dots_t_block(const float* q, std::size_t hd, const float* kt, std::size_t stride, std::size_t m, float* out,
                  std::size_t out_stride) {
    __m256 acc[NQ][NB];
#pragma GCC unroll 8
    for (int i = 0; i < NQ; ++i)
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) acc[i][b] = _mm256_setzero_ps();
    for (std::size_t d = 0; d < hd; ++d) {
        __m256 k[NB];
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) k[b] = _mm256_loadu_ps(kt + d * stride + 8 * b);
#pragma GCC unroll 8
        for (int i = 0; i < NQ; ++i) {
            const __m256 qv = _mm256_broadcast_ss(q + static_cast<std::size_t>(i) * hd + d);
#pragma GCC unroll 8
            for (int b = 0; b < NB; ++b) acc[i][b] = _mm256_add_ps(acc[i][b], _mm256_mul_ps(qv, k[b]));
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < NQ; ++i) {
        float* o = out + static_cast<std::size_t>(i) * out_stride;
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) {
            if (8 * static_cast<std::size_t>(b) + 8 <= m) {
                _mm256_storeu_ps(o + 8 * b, acc[i][b]);
            } else if (8 * static_cast<std::size_t>(b) < m) {
                alignas(32) float tmp[8];
                _mm256_store_ps(tmp, acc[i][b]);
                for (std::size_t l = 0; l + 8 * static_cast<std::size_t>(b) < m; ++l) o[8 * b + l] = tmp[l];
            }
        }
    }
}

template <int NQ>
void dots_t_n(const float* q, std::size_t hd, const float* kt, std::size_t stride, std::size_t m, float* out,
              std::size_t out_stride) {
    std::size_t j = 0;
    for (; j + 32 <= m; j += 32) dots_t_block<NQ, 4>(q, hd, kt + j, stride, 32, out + j, out_stride);
    for (; j < m; j += 8) dots_t_block<NQ, 1>(q, hd, kt + j, stride, m - j, out + j, out_stride);
}

// Up to 16 keys (nb of them) for NQ queries.
template <int NQ>
void dots_t_16(const float* q, std::size_t hd, const float* kt, std::size_t stride, std::size_t nb, float* out,
               std::size_t out_stride) {
    if (nb > 8) {
        dots_t_block<NQ, 2>(q, hd, kt, stride, nb, out, out_stride);
    } else {
        dots_t_block<NQ, 1>(q, hd, kt, stride, nb, out, out_stride);
    }
}

}  // namespace

void dots_t_avx2(const float* q, std::size_t nq, std::size_t hd, const float* kt, std::size_t kt_stride, std::size_t m,
                 float* out, std::size_t out_stride) {
    // Blocks of 16 keys outside, groups of six queries (then four, two, one)
    // inside: the keys of a block stay in the first-level cache while every
    // query reads them, and a group of six has twelve independent sums.
    if (nq >= 4) {
        for (std::size_t j = 0; j < m; j += 16) {
            const std::size_t nb = m - j < 16 ? m - j : 16;
            std::size_t i = 0;
            float* o = out + j;
            for (; i + 6 <= nq; i += 6)
                dots_t_16<6>(q + i * hd, hd, kt + j, kt_stride, nb, o + i * out_stride, out_stride);
            for (; i + 4 <= nq; i += 4)
                dots_t_16<4>(q + i * hd, hd, kt + j, kt_stride, nb, o + i * out_stride, out_stride);
            for (; i + 2 <= nq; i += 2)
                dots_t_16<2>(q + i * hd, hd, kt + j, kt_stride, nb, o + i * out_stride, out_stride);
            for (; i < nq; ++i) dots_t_16<1>(q + i * hd, hd, kt + j, kt_stride, nb, o + i * out_stride, out_stride);
        }
        return;
    }
    std::size_t i = 0;
    for (; i + 2 <= nq; i += 2) dots_t_n<2>(q + i * hd, hd, kt, kt_stride, m, out + i * out_stride, out_stride);
    for (; i < nq; ++i) dots_t_n<1>(q + i * hd, hd, kt, kt_stride, m, out + i * out_stride, out_stride);
}

// Keys per chunk transposed into a local buffer, and the longest head this
// path handles (longer heads use the in-register transposes of dots8).
constexpr std::size_t kChunk = 32;
constexpr std::size_t kMaxChunkHead = 128;

namespace {

// buf[d * kChunk + j] = rows[j * stride + d] for j < nb, d < hd; columns
// nb .. next multiple of 8 are zero.
void transpose_chunk(const float* rows, std::size_t stride, std::size_t nb, std::size_t hd, float* buf) {
    std::size_t j = 0;
    for (; j + 8 <= nb; j += 8) {
        const float* r = rows + j * stride;
        std::size_t d = 0;
        for (; d + 8 <= hd; d += 8) {
            __m256 a[8], c[8];
            load8(r + d, stride, a);
            transpose8(a, c);
            float* o = buf + d * kChunk + j;
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) _mm256_storeu_ps(o + static_cast<std::size_t>(l) * kChunk, c[l]);
        }
        for (; d < hd; ++d)
            for (std::size_t l = 0; l < 8; ++l) buf[d * kChunk + j + l] = r[l * stride + d];
    }
    if (j < nb) {
        const std::size_t end = (nb + 7) / 8 * 8;
        for (std::size_t d = 0; d < hd; ++d)
            for (std::size_t l = j; l < end; ++l) buf[d * kChunk + l] = l < nb ? rows[l * stride + d] : 0.0f;
    }
}

template <int NQ>
void dots_chunk(const float* q, std::size_t hd, const float* buf, std::size_t nb, float* out, std::size_t out_stride) {
    switch ((nb + 7) / 8) {
        case 4: dots_t_block<NQ, 4>(q, hd, buf, kChunk, nb, out, out_stride); break;
        case 3: dots_t_block<NQ, 3>(q, hd, buf, kChunk, nb, out, out_stride); break;
        case 2: dots_t_block<NQ, 2>(q, hd, buf, kChunk, nb, out, out_stride); break;
        default: dots_t_block<NQ, 1>(q, hd, buf, kChunk, nb, out, out_stride); break;
    }
}

}  // namespace

void dots_avx2(const float* q, std::size_t nq, std::size_t hd, const float* rows, std::size_t row_stride, std::size_t m,
               float* out, std::size_t out_stride) {
    if (hd <= kMaxChunkHead && m >= 8) {
        // Transpose chunks of keys once (shared by every query), then score
        // them from plain loads with many independent sums.
        alignas(32) float buf[kMaxChunkHead * kChunk];
        for (std::size_t j = 0; j < m; j += kChunk) {
            const std::size_t nb = m - j < kChunk ? m - j : kChunk;
            transpose_chunk(rows + j * row_stride, row_stride, nb, hd, buf);
            std::size_t i = 0;
            for (; i + 2 <= nq; i += 2) dots_chunk<2>(q + i * hd, hd, buf, nb, out + i * out_stride + j, out_stride);
            for (; i < nq; ++i) dots_chunk<1>(q + i * hd, hd, buf, nb, out + i * out_stride + j, out_stride);
        }
        return;
    }
    std::size_t i = 0;
    for (; i + 4 <= nq; i += 4) dots_n<4>(q + i * hd, hd, rows, row_stride, m, out + i * out_stride, out_stride);
    for (; i + 2 <= nq; i += 2) dots_n<2>(q + i * hd, hd, rows, row_stride, m, out + i * out_stride, out_stride);
    for (; i < nq; ++i) dots_n<1>(q + i * hd, hd, rows, row_stride, m, out + i * out_stride, out_stride);
}

namespace {

// NR weight rows (w at stride m) against NV * 8 consecutive elements of every
// value row: NR * NV independent sums, each value vector loaded once for the
// NR rows.
template <int NR, int NV>
void wsums_block(const float* w, std::size_t m, const float* rows, std::size_t stride, float* out, std::size_t os) {
    __m256 acc[NR][NV];
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r)
#pragma GCC unroll 8
        for (int i = 0; i < NV; ++i) acc[r][i] = _mm256_setzero_ps();
    for (std::size_t j = 0; j < m; ++j) {
        const float* row = rows + j * stride;
        __m256 v[NV];
#pragma GCC unroll 8
        for (int i = 0; i < NV; ++i) v[i] = _mm256_loadu_ps(row + 8 * i);
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) {
            const __m256 wj = _mm256_broadcast_ss(w + static_cast<std::size_t>(r) * m + j);
#pragma GCC unroll 8
            for (int i = 0; i < NV; ++i) acc[r][i] = _mm256_add_ps(_mm256_mul_ps(v[i], wj), acc[r][i]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < NR; ++r)
#pragma GCC unroll 8
        for (int i = 0; i < NV; ++i) _mm256_storeu_ps(out + static_cast<std::size_t>(r) * os + 8 * i, acc[r][i]);
}

// Rows [0, NR) of weighted_sums over the whole head.
template <int NR>
void wsums_rows(const float* w, std::size_t m, const float* rows, std::size_t stride, std::size_t hd, float* out,
                std::size_t os) {
    // Eight independent sums per block for up to four rows, twelve for six.
    constexpr int NV = NR == 6 ? 2 : 8 / NR;
    std::size_t d = 0;
    for (; d + 8 * NV <= hd; d += 8 * NV) wsums_block<NR, NV>(w, m, rows + d, stride, out + d, os);
    for (; d + 8 <= hd; d += 8) wsums_block<NR, 1>(w, m, rows + d, stride, out + d, os);
    for (; d < hd; ++d) {
        for (int r = 0; r < NR; ++r) {
            const float* wr = w + static_cast<std::size_t>(r) * m;
            float acc = 0.0f;
            for (std::size_t j = 0; j < m; ++j) {
                const float p = rows[j * stride + d] * wr[j];
                acc = p + acc;
            }
            out[static_cast<std::size_t>(r) * os + d] = acc;
        }
    }
}

}  // namespace

void weighted_sums_avx2(const float* w, std::size_t nw, std::size_t m, const float* rows, std::size_t row_stride,
                        std::size_t hd, float* out, std::size_t out_stride) {
    std::size_t r = 0;
    for (; r + 6 <= nw; r += 6) wsums_rows<6>(w + r * m, m, rows, row_stride, hd, out + r * out_stride, out_stride);
    for (; r + 4 <= nw; r += 4) wsums_rows<4>(w + r * m, m, rows, row_stride, hd, out + r * out_stride, out_stride);
    for (; r + 2 <= nw; r += 2) wsums_rows<2>(w + r * m, m, rows, row_stride, hd, out + r * out_stride, out_stride);
    for (; r < nw; ++r) wsums_rows<1>(w + r * m, m, rows, row_stride, hd, out + r * out_stride, out_stride);
}

namespace {

// Scales row[0..m) in place and returns its largest value; NaN never becomes
// the maximum (which of two equal zeros is kept does not matter: the maximum
// is only subtracted, and exp(+0) = exp(-0)).
float scale_and_max8(float* row, std::size_t m, float scale) {
    const __m256 sc = _mm256_set1_ps(scale);
    float mx = -std::numeric_limits<float>::infinity();
    __m256 vmx = _mm256_set1_ps(mx);
    std::size_t j = 0;
    for (; j + 8 <= m; j += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(row + j), sc);
        _mm256_storeu_ps(row + j, v);
        vmx = _mm256_max_ps(v, vmx);  // a NaN in v yields vmx
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vmx);
    for (float l : lanes) {
        if (l > mx) mx = l;
    }
    for (; j < m; ++j) {
        row[j] = row[j] * scale;
        if (row[j] > mx) mx = row[j];
    }
    return mx;
}

// Lanes [0, n) set, for the masked loads and stores of a tail of n < 8.
inline __m256i tail_mask(std::size_t n) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lane);
}

}  // namespace

void softmax_rows_avx2(float* s, std::size_t rows, std::size_t m, float scale) {
    // Up to eight rows at a time: each row is scaled and its maximum found,
    // then block by block of eight scores the rows' exponentials are written
    // and transposed so that one vector holds the eight rows' terms of one
    // score, and the totals (one per lane) are summed score after score.
    const float uniform = 1.0f / static_cast<float>(m);
    for (std::size_t r0 = 0; r0 < rows; r0 += 8) {
        const std::size_t nr = std::min<std::size_t>(8, rows - r0);
        float* base = s + r0 * m;
        bool live[8] = {};
        __m256 mx[8];
        for (std::size_t r = 0; r < nr; ++r) {
            float* row = base + r * m;
            const float x = scale_and_max8(row, m, scale);
            if (x == -std::numeric_limits<float>::infinity()) {
                std::fill(row, row + m, uniform);
                continue;
            }
            live[r] = true;
            mx[r] = _mm256_set1_ps(x);
        }
        __m256 total = _mm256_setzero_ps();
        std::size_t j = 0;
        for (; j + 8 <= m; j += 8) {
            __m256 e[8], c[8];
#pragma GCC unroll 8
            for (std::size_t r = 0; r < 8; ++r) {
                if (live[r]) {
                    float* p = base + r * m + j;
                    e[r] = exp8(_mm256_sub_ps(_mm256_loadu_ps(p), mx[r]));
                    _mm256_storeu_ps(p, e[r]);
                } else {
                    e[r] = _mm256_setzero_ps();
                }
            }
            transpose8(e, c);
#pragma GCC unroll 8
            for (int t = 0; t < 8; ++t) total = _mm256_add_ps(total, c[t]);
        }
        alignas(32) float tot[8];
        _mm256_store_ps(tot, total);
        if (j < m) {
            const __m256i mask = tail_mask(m - j);
            for (std::size_t r = 0; r < nr; ++r) {
                if (!live[r]) continue;
                float* p = base + r * m + j;
                _mm256_maskstore_ps(p, mask, exp8(_mm256_sub_ps(_mm256_maskload_ps(p, mask), mx[r])));
                for (std::size_t k = 0; k < m - j; ++k) tot[r] = tot[r] + p[k];
            }
        }
        for (std::size_t r = 0; r < nr; ++r) {
            if (!live[r]) continue;
            float* row = base + r * m;
            if (tot[r] == 0.0f) {
                std::fill(row, row + m, uniform);
                continue;
            }
            const float inv = 1.0f / tot[r];
            const __m256 vinv = _mm256_set1_ps(inv);
            std::size_t k = 0;
            for (; k + 8 <= m; k += 8) _mm256_storeu_ps(row + k, _mm256_mul_ps(_mm256_loadu_ps(row + k), vinv));
            for (; k < m; ++k) row[k] = row[k] * inv;
        }
    }
}

}  // namespace tovrel::detail
