// The portable rotary rotation (see rope_kernels.hpp).
#include "rope_kernels.hpp"

namespace tovrel::detail {

void rotate_heads_portable(float* x, std::size_t n_heads, std::size_t head_dim, std::size_t half, const float* c,
                           const float* s) {
    for (std::size_t j = 0; j < n_heads; ++j) {
        float* a = x + j * head_dim;
        float* b = a + half;
        for (std::size_t k = 0; k < half; ++k) {
            const float ak = a[k];
            const float bk = b[k];
            const float ac = ak * c[k];
            const float bs = bk * s[k];
            const float as = ak * s[k];
            const float bc = bk * c[k];
            a[k] = ac - bs;
            b[k] = as + bc;
        }
    }
}

}  // namespace tovrel::detail
