// The processor probe: which instruction sets this processor and operating
// system can run. Asked once per process by the kernel table.
#pragma once

namespace tovrel::kernels {

// AVX2 (CPUID leaf 7 EBX bit 5), FMA (leaf 1 ECX bit 12) and saved YMM state
// (OSXSAVE and XGETBV).
bool cpu_has_avx2_fma();

}  // namespace tovrel::kernels
