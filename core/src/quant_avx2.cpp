// The fast kernels: 8-row blocks in 256-bit vectors with one fused
// multiply-add per pair. Compiled with -mavx2 -mfma; only called after the
// processor probe found both.
#include <immintrin.h>

#include <cstring>

#include "quant_kernels.hpp"

namespace tovrel::quant_detail {

namespace {

// Eight rows: the eight bytes are sign-extended to 32-bit lanes; the high
// nibble is the arithmetic shift by 4, the low nibble a shift left by 28 and
// back. m0 = f32(lo) * x0; t = fma(f32(hi), x1, m0); u = t * s; y = u + y.
inline __m256 fast_step8(const std::uint8_t* bytes, const float* scales, __m256 x0, __m256 x1, __m256 y) {
    const __m256i b = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(b, 28), 28));
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_srai_epi32(b, 4));
    const __m256 m0 = _mm256_mul_ps(lo, x0);
    const __m256 t = _mm256_fmadd_ps(hi, x1, m0);
    const __m256 u = _mm256_mul_ps(t, _mm256_loadu_ps(scales));
    return _mm256_add_ps(u, y);
}

void matvec_fast_one(const KernelShape& s, const float* x, float* y) {
    const std::uint64_t O = s.out;
    std::memset(y, 0, O * sizeof(float));
    const std::uint64_t O8 = O - O % 8;
    const std::uint64_t O4 = O - O % 4;
    for (std::uint64_t g = 0; g < s.pairs; ++g) {
        const float x0 = 2 * g < s.in ? x[2 * g] : 0.0f;
        const float x1 = 2 * g + 1 < s.in ? x[2 * g + 1] : 0.0f;
        const std::uint8_t* bytes = s.packed + g * O;
        const float* scales = s.scales + ((2 * g) / s.group) * O;
        const __m256 vx0 = _mm256_set1_ps(x0);
        const __m256 vx1 = _mm256_set1_ps(x1);
        for (std::uint64_t r = 0; r < O8; r += 8) {
            _mm256_storeu_ps(y + r, fast_step8(bytes + r, scales + r, vx0, vx1, _mm256_loadu_ps(y + r)));
        }
        if (O8 < O4) {
            _mm_storeu_ps(y + O8, portable_step4(bytes + O8, scales + O8, _mm_set1_ps(x0), _mm_set1_ps(x1),
                                                 _mm_loadu_ps(y + O8)));
        }
        portable_rows_scalar(bytes, scales, x0, x1, O4, O, y);
    }
}

}  // namespace

void matmul_fast(const KernelShape& s, const float* X, std::uint64_t rows, float* Y) {
    for (std::uint64_t i = 0; i < rows; ++i) matvec_fast_one(s, X + i * s.in, Y + i * s.out);
}

}  // namespace tovrel::quant_detail
