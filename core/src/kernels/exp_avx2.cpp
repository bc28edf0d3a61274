// The 256-bit exponential (see exp_kernels.hpp). Compiled with -mavx2 -mfma;
// only called after the processor probe and the first-use comparison with the
// library. Nothing here but exp_avx2 has external linkage.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "exp_avx2.hpp"
#include "exp_kernels.hpp"

namespace tovrel::detail {

void exp_avx2(const float* x, float* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, exp8(_mm256_loadu_ps(x + i)));
    if (i == n) return;
    alignas(32) float buf[8] = {};
    std::memcpy(buf, x + i, (n - i) * sizeof(float));
    _mm256_store_ps(buf, exp8(_mm256_load_ps(buf)));
    std::memcpy(y + i, buf, (n - i) * sizeof(float));
}

}  // namespace tovrel::detail
