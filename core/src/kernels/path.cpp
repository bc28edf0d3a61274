#include "path.hpp"

#include <atomic>

#include "cpu.hpp"

namespace tovrel {

namespace {

// 0 not yet probed, 1 fast, 2 portable. One byte for the whole process; two
// first users could only store the same value.
std::atomic<std::uint8_t> g_kernel_path{0};

}  // namespace

bool fast_path_supported() {
    static const bool supported = kernels::cpu_has_avx2_fma();
    return supported;
}

KernelPath kernel_path() {
    std::uint8_t p = g_kernel_path.load(std::memory_order_relaxed);
    if (p == 0) {
        p = static_cast<std::uint8_t>(fast_path_supported() ? KernelPath::Fast : KernelPath::Portable);
        g_kernel_path.store(p, std::memory_order_relaxed);
    }
    return p == 1 ? KernelPath::Fast : KernelPath::Portable;
}

namespace kernels {

void store_kernel_path(KernelPath path) {
    g_kernel_path.store(static_cast<std::uint8_t>(path), std::memory_order_relaxed);
}

}  // namespace kernels

}  // namespace tovrel
