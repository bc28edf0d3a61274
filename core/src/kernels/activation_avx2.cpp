// The 256-bit SwiGLU (see activation_kernels.hpp). Compiled with AVX2 flags;
// only called on the fast kernel path once the exponential's first-use check
// passed. Nothing here but swiglu_avx2 has external linkage.
#include <immintrin.h>

#include <cstring>

#include "activation_kernels.hpp"
#include "exp_avx2.hpp"

namespace tovrel::detail {

namespace {

inline __m256 swiglu8(__m256 g, __m256 b) {
    // -g flips the sign bit only, as negation does (NaNs included).
    const __m256 e = exp8(_mm256_xor_ps(g, _mm256_set1_ps(-0.0f)));
    const __m256 sg = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
    return _mm256_mul_ps(_mm256_mul_ps(sg, g), b);
}

}  // namespace

void swiglu_avx2(float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(a + i, swiglu8(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    if (i == n) return;
    alignas(32) float ta[8] = {}, tb[8] = {};
    std::memcpy(ta, a + i, (n - i) * sizeof(float));
    std::memcpy(tb, b + i, (n - i) * sizeof(float));
    _mm256_store_ps(ta, swiglu8(_mm256_load_ps(ta), _mm256_load_ps(tb)));
    std::memcpy(a + i, ta, (n - i) * sizeof(float));
}

}  // namespace tovrel::detail
