// Exponential of many floats at once. The 256-bit kernel (exp_avx2.cpp)
// reproduces, operation for operation, the C library's expf as shipped with
// glibc 2.27 and later on x86-64 processors with FMA: exp(x) = 2^(k/32) *
// 2^(r/32) with k = round(x * 32 / ln 2), a table of 2^(i/32) and a cubic in
// r, evaluated in double with fused multiply-adds where that build has them,
// then rounded once to float. It only runs after the first-use comparison
// with the library's expf on representative inputs (exp_check.cpp) passed.
#pragma once

#include <cstddef>

namespace tovrel {

// Whether this processor runs the 256-bit form and it gave the library's
// bits on every input of the first-use comparison (runs it once; exp.hpp
// lists what the inputs cover).
bool exp_matches_library();

// The inputs of the first-use comparison (also used by the tests).
const float* exp_check_inputs(std::size_t& count);

}  // namespace tovrel

namespace tovrel::detail {

// y[i] = expf(x[i]) for i < n (x and y may be the same array). Needs AVX2 and
// FMA.
void exp_avx2(const float* x, float* y, std::size_t n);

}  // namespace tovrel::detail
