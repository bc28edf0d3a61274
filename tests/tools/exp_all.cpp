// Compares the 256-bit exponential with the C library's expf on every one of
// the 2^32 float bit patterns (run by hand; takes a minute or two on one
// core). Also lists the finite inputs whose double-precision result before the
// final rounding lies closest to a midpoint between two floats: the inputs on
// which a different evaluation order would first round the other way (the
// first-use comparison in exp.cpp includes them).
//
//   tool_exp_all            exit status 0 when every result has the same bits
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "kernels/exp_kernels.hpp"
#include "quant.hpp"

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The double the formula rounds to float, for inputs in the main range.
double unrounded(float x) {
    const double xd = x;
    const double inv = 0x1.71547652b82fep+5, shift = 0x1.8p+52;
    const double kd = std::fma(inv, xd, shift) - shift;
    const double r = std::fma(inv, xd, -kd);
    const double s = std::exp2(kd / 32.0);
    const double z = std::fma(r, 0x1.c6af84b912394p-20, 0x1.ebfce50fac4f3p-13);
    double y = std::fma(r, 0x1.62e42ff0c52d6p-6, 1.0);
    y = std::fma(z, r * r, y);
    return y * s;
}

// Distance of y from the nearest midpoint between two adjacent floats, in
// units of the float spacing there (0 = on a midpoint).
double tie_distance(double y) {
    const float lo = static_cast<float>(y);
    const float other = std::nextafter(lo, static_cast<double>(lo) < y ? HUGE_VALF : -HUGE_VALF);
    const double mid = (static_cast<double>(lo) + static_cast<double>(other)) / 2;
    const double ulp = std::fabs(static_cast<double>(other) - static_cast<double>(lo));
    return std::fabs(y - mid) / ulp;
}

}  // namespace

int main() {
    if (!tovrel::fast_path_supported()) {
        std::printf("this processor has no AVX2/FMA: nothing to compare\n");
        return 0;
    }
    constexpr std::uint64_t kChunk = 1 << 16;
    std::vector<float> x(kChunk), y(kChunk);
    std::uint64_t mismatches = 0;
    std::vector<std::pair<double, std::uint32_t>> closest;  // (distance, input bits), kept short
    for (std::uint64_t base = 0; base < (std::uint64_t{1} << 32); base += kChunk) {
        for (std::uint64_t i = 0; i < kChunk; ++i) x[i] = std::bit_cast<float>(static_cast<std::uint32_t>(base + i));
        tovrel::detail::exp_avx2(x.data(), y.data(), kChunk);
        for (std::uint64_t i = 0; i < kChunk; ++i) {
            const float want = std::exp(x[i]);
            if (bits(want) != bits(y[i])) {
                if (mismatches < 20) {
                    std::printf("x = %a (0x%08" PRIx32 "): library %a, vector %a\n", static_cast<double>(x[i]),
                                bits(x[i]), static_cast<double>(want), static_cast<double>(y[i]));
                }
                ++mismatches;
            }
            const float xi = x[i];
            if (std::isfinite(xi) && std::fabs(xi) < 88.0f && xi != 0.0f) {
                const double d = tie_distance(unrounded(xi));
                if (closest.size() < 32 || d < closest.back().first) {
                    closest.emplace_back(d, bits(xi));
                    std::sort(closest.begin(), closest.end());
                    if (closest.size() > 32) closest.pop_back();
                }
            }
        }
        if ((base & ((std::uint64_t{1} << 28) - 1)) == 0) {
            std::fprintf(stderr, "  %3.0f%%\n", 100.0 * static_cast<double>(base) / 4294967296.0);
        }
    }
    std::printf("inputs closest to a rounding midpoint (distance in float spacings):\n");
    for (const auto& [d, b] : closest)
        std::printf("  0x%08" PRIx32 "  %a  %.3g\n", b, static_cast<double>(std::bit_cast<float>(b)), d);
    std::printf("%" PRIu64 " of 4294967296 inputs differ from the library's expf\n", mismatches);
    return mismatches == 0 ? 0 : 1;
}
