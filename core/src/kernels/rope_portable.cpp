// The portable rotary rotation (see rope_kernels.hpp).
#include "rope_kernels.hpp"

namespace tovrel::detail {

void rotate_heads_portable(float* x, std::size_t n_heads, std::size_t head_dim, std::size_t half, const float* c,
                           const float* s) {
    for (std::size_t j = 0; j < n_heads; ++j) {
        float* a = x + j * head_dim;
        rotate_pairs_scalar(a, a + half, c, s, 0, half);
    }
}

}  // namespace tovrel::detail
