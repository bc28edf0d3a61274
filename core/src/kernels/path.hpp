// The kernel path of the process: the portable kernels (128-bit vectors, every
// operation rounded on its own) or the 256-bit ones with fused multiply-adds.
// Chosen once from the processor probe (cpu.hpp) on first use; tests and
// benchmarks may force one through set_kernel_path (quant.hpp), which checks
// the request before it is stored here.
#pragma once

#include <cstdint>

namespace tovrel {

// Process-wide kernel choice: 0 not yet probed, 1 fast (256-bit), 2 portable.
enum class KernelPath : std::uint8_t { Unprobed = 0, Fast = 1, Portable = 2 };

// The current path, probing the processor on first use.
KernelPath kernel_path();

// Whether this processor and operating system can run the fast path: AVX2
// (CPUID leaf 7 EBX bit 5), FMA (leaf 1 ECX bit 12) and saved YMM state
// (OSXSAVE and XGETBV). Probed once.
bool fast_path_supported();

namespace kernels {

// Stores `path` as the process's choice; Unprobed makes the next
// kernel_path() probe again. The caller asks for Fast only where
// fast_path_supported() holds.
void store_kernel_path(KernelPath path);

}  // namespace kernels

}  // namespace tovrel
