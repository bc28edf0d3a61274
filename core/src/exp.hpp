// The exponential of many floats at once, each result equal bit for bit to
// the C library's expf. On processors with AVX2 and FMA a 256-bit form of the
// library's algorithm runs instead of one call per element, but only once it
// has been compared with the library's expf at first use on a few thousand
// representative inputs (every sign and exponent, the ranges with subnormal,
// overflowing and underflowing results, NaN, zeros, infinities and the inputs
// nearest a rounding midpoint) and every result had the same bits. Otherwise,
// or on the portable kernel path, the library is called per element: results
// never depend on which form runs. The comparison is in
// kernels/exp_check.cpp.
#pragma once

#include <cstddef>

namespace tovrel {

// y[i] = expf(x[i]) for i < n; x and y may be the same array.
void exp_floats(const float* x, float* y, std::size_t n);

// Whether exp_floats uses the 256-bit form in this process (runs the
// first-use comparison if it has not run yet).
bool exp_vector_form();

}  // namespace tovrel
