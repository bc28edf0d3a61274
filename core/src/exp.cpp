/*
 * Forwards array exponentials to the kernel table.
 */
#include "exp.hpp"

#include "kernels/exp_kernels.hpp"
#include "kernels/path.hpp"
#include "kernels/table.hpp"

namespace tovrel {

// The library comparison is evaluated first, even on the portable path.
bool exp_vector_form() { return exp_matches_library() && kernel_path() == KernelPath::Fast; }

void exp_floats(const float* x, float* y, std::size_t n) { kernels::table().exp(x, y, n); }

}  // namespace tovrel
