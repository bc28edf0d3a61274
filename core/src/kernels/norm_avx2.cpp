// The 256-bit form of rms_norm_row over many rows (see norm_kernels.hpp).
// Compiled with AVX2 flags and only called on the fast kernel path. Nothing
// here but rms_norm_rows_avx2 has external linkage, and no standard-library
// template is instantiated here.
#include <immintrin.h>

#include "norm_kernels.hpp"
#include "transpose_avx2.hpp"

namespace tovrel::detail {

namespace {

// Normalises the rows at p[0..live) (p[live..8) repeat a live row so that
// every lane reads a real row; only live rows are written).
void norm8(float* const p[8], std::size_t live, std::size_t n, const float* w, std::size_t m) {
    // Sum of squares, one row per lane, in element order.
    __m256 ss = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 a[8], c[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) a[r] = _mm256_loadu_ps(p[r] + i);
        transpose8(a, c);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) ss = _mm256_add_ps(ss, _mm256_mul_ps(c[k], c[k]));
    }
    for (; i < n; ++i) {
        const __m256 e = _mm256_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i], p[4][i], p[5][i], p[6][i], p[7][i]);
        ss = _mm256_add_ps(ss, _mm256_mul_ps(e, e));
    }
    const __m256 mean = _mm256_div_ps(ss, _mm256_set1_ps(static_cast<float>(n)));
    const __m256 root = _mm256_sqrt_ps(_mm256_add_ps(mean, _mm256_set1_ps(1e-6f)));
    alignas(32) float inv[8];
    _mm256_store_ps(inv, _mm256_div_ps(_mm256_set1_ps(1.0f), root));
    // x[i] = ((1 + w[i]) * x[i]) * inv, row by row.
    for (std::size_t r = 0; r < live; ++r) {
        float* x = p[r];
        const __m256 vinv = _mm256_set1_ps(inv[r]);
        std::size_t k = 0;
        for (; k + 8 <= m; k += 8) {
            const __m256 f = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_loadu_ps(w + k));
            _mm256_storeu_ps(x + k, _mm256_mul_ps(_mm256_mul_ps(f, _mm256_loadu_ps(x + k)), vinv));
        }
        for (; k < m; ++k) {
            const float f = 1.0f + w[k];
            const float t = f * x[k];
            x[k] = t * inv[r];
        }
    }
}

}  // namespace

void rms_norm_rows_avx2(float* x, std::size_t rows, std::size_t n, const float* w, std::size_t m) {
    for (std::size_t r0 = 0; r0 < rows; r0 += 8) {
        const std::size_t live = rows - r0 < 8 ? rows - r0 : 8;
        float* p[8];
        for (std::size_t r = 0; r < 8; ++r) p[r] = x + (r0 + (r < live ? r : 0)) * n;
        norm8(p, live, n, w, m);
    }
}

}  // namespace tovrel::detail
