// The portable RMS normalisation (see norm_kernels.hpp).
#include <cmath>

#include "norm_kernels.hpp"

namespace tovrel::detail {

// The mean square is taken over all n values, but only the first m are rescaled; entries from m on
// still influence the divisor and keep their input value.
void rms_norm_row(float* x, std::size_t n, const float* w, std::size_t m) {
    float ss = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float sq = x[i] * x[i];
        ss = ss + sq;
    }
    const float mean = ss / static_cast<float>(n);
    // The added 1e-6 keeps r above zero, so an all-zero row stays zero instead of becoming 0 *
    // infinity.
    const float r = std::sqrt(mean + 1e-6f);
    const float inv = 1.0f / r;
    for (std::size_t i = 0; i < m; ++i) {
        const float f = 1.0f + w[i];
        const float t = f * x[i];
        x[i] = t * inv;
    }
}

void rms_norm_rows_portable(float* x, std::size_t rows, std::size_t n, const float* w, std::size_t m) {
    for (std::size_t r = 0; r < rows; ++r) rms_norm_row(x + r * n, n, w, m);
}

}  // namespace tovrel::detail
