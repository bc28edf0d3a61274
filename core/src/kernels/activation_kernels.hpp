// The gated activation of the feed-forward block over many elements.
#pragma once

#include <cstddef>

namespace tovrel::detail {

// SwiGLU in place: a[i] = ((1 / (expf(-a[i]) + 1)) * a[i]) * b[i], each
// operation rounded on its own. The 256-bit form computes the exponential
// with the library's bits and may only run once exp_matches_library()
// (exp_kernels.hpp) holds.
void swiglu_avx2(float* a, const float* b, std::size_t n);

}  // namespace tovrel::detail
