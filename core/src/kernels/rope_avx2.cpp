// The 256-bit rotary rotation (see rope_kernels.hpp). Compiled with AVX2
// flags; only called on the fast kernel path. No fused multiply-add, so the
// results equal the portable form's.
#include <immintrin.h>

#include "rope_kernels.hpp"

namespace tovrel::detail {

void rotate_heads_avx2(float* x, std::size_t n_heads, std::size_t head_dim, std::size_t half, const float* c,
                       const float* s) {
    for (std::size_t j = 0; j < n_heads; ++j) {
        float* a = x + j * head_dim;
        float* b = a + half;
        std::size_t k = 0;
        for (; k + 8 <= half; k += 8) {
            const __m256 ak = _mm256_loadu_ps(a + k), bk = _mm256_loadu_ps(b + k);
            const __m256 ck = _mm256_loadu_ps(c + k), sk = _mm256_loadu_ps(s + k);
            const __m256 ac = _mm256_mul_ps(ak, ck), bs = _mm256_mul_ps(bk, sk);
            const __m256 as = _mm256_mul_ps(ak, sk), bc = _mm256_mul_ps(bk, ck);
            _mm256_storeu_ps(a + k, _mm256_sub_ps(ac, bs));
            _mm256_storeu_ps(b + k, _mm256_add_ps(as, bc));
        }
        rotate_pairs_scalar(a, b, c, s, k, half);
    }
}

}  // namespace tovrel::detail
