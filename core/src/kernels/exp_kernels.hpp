// Exponential of many floats at once. The 256-bit kernel (exp_avx2.cpp)
// reproduces, operation for operation, the C library's expf as shipped with
// glibc 2.27 and later on x86-64 processors with FMA: exp(x) = 2^(k/32) *
// 2^(r/32) with k = round(x * 32 / ln 2), a table of 2^(i/32) and a cubic in
// r, evaluated in double with fused multiply-adds where that build has them,
// then rounded once to float. exp.cpp only runs it after comparing it with
// the library's expf on representative inputs (see exp.hpp).
#pragma once

#include <cstddef>

namespace tovrel::detail {

// y[i] = expf(x[i]) for i < n (x and y may be the same array). Needs AVX2 and
// FMA.
void exp_avx2(const float* x, float* y, std::size_t n);

}  // namespace tovrel::detail
