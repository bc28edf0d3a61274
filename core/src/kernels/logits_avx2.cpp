// Output projection on the fast kernel path: eight-lane fused multiply-add dot
// products of the final hidden state with every embedding row.
#include <immintrin.h>

#include "attn_kernels.hpp"

namespace tovrel::detail {

namespace {

// (lanes l + l+4) for l < 4, then (0 + 2) and (1 + 3), then their sum.
inline float reduce8(__m256 acc) {
    const __m128 s = _mm_add_ps(_mm256_extractf128_ps(acc, 1), _mm256_castps256_ps128(acc));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));  // t0 = s0 + s2, t1 = s1 + s3
    const __m128 r = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
    return _mm_cvtss_f32(r);
}

inline float tail(float r, const float* h, const float* e, std::size_t from, std::size_t d) {
    for (std::size_t i = from; i < d; ++i) {
        const float p = h[i] * e[i];
        r = r + p;
    }
    return r;
}

}  // namespace

void logits_fma_avx2(const float* h, std::size_t d, const float* rows, std::size_t n_rows, float* out) {
    const std::size_t full = d / 8 * 8;
    std::size_t v = 0;
    // Four rows in flight hide the latency of each row's dependent chain.
    for (; v + 4 <= n_rows; v += 4) {
        const float* e0 = rows + v * d;
        const float* e1 = e0 + d;
        const float* e2 = e1 + d;
        const float* e3 = e2 + d;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        for (std::size_t i = 0; i < full; i += 8) {
            const __m256 hv = _mm256_loadu_ps(h + i);
            a0 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(e0 + i), a0);
            a1 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(e1 + i), a1);
            a2 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(e2 + i), a2);
            a3 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(e3 + i), a3);
        }
        out[v] = tail(reduce8(a0), h, e0, full, d);
        out[v + 1] = tail(reduce8(a1), h, e1, full, d);
        out[v + 2] = tail(reduce8(a2), h, e2, full, d);
        out[v + 3] = tail(reduce8(a3), h, e3, full, d);
    }
    for (; v < n_rows; ++v) {
        const float* e = rows + v * d;
        __m256 a = _mm256_setzero_ps();
        for (std::size_t i = 0; i < full; i += 8)
            a = _mm256_fmadd_ps(_mm256_loadu_ps(h + i), _mm256_loadu_ps(e + i), a);
        out[v] = tail(reduce8(a), h, e, full, d);
    }
}

}  // namespace tovrel::detail
