#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exp.hpp"
#include "kernels/exp_kernels.hpp"
#include "quant.hpp"

namespace tovrel {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Bit patterns [lo, hi] in steps of `step`, both ends included.
void add_range(std::vector<float>& v, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
    for (std::uint64_t b = lo; b <= hi; b += step) v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
    v.push_back(std::bit_cast<float>(hi));
}

// A strided sample of all 2^32 patterns plus every pattern (or a fine stride)
// of the ranges where the evaluation changes: around |x| = 88, overflow,
// both underflow thresholds, the subnormal results, tiny inputs, NaNs and
// infinities. tests/tools/exp_all covers all patterns.
std::vector<float> inputs() {
    std::vector<float> v;
    add_range(v, 0, 0xffffffffu, 4099);
    add_range(v, 0x42afff00u, 0x42b20000u, 1);  // 87.99 .. 89: |x| = 88 and overflow at 88.72
    add_range(v, 0xc2afff00u, 0xc2d00000u, 3);  // -88 .. -104: subnormal results and both underflow thresholds
    add_range(v, 0xc2cfe000u, 0xc2d00100u, 1);  // every pattern around the last underflow threshold
    add_range(v, 0xc2ce3a00u, 0xc2ce3c00u, 1);  // around the smallest-subnormal threshold
    add_range(v, 0x7f800000u, 0x7f800100u, 1);  // +inf and signalling NaNs
    add_range(v, 0x7fc00000u, 0x7fc00100u, 1);  // quiet NaNs
    add_range(v, 0xff800000u, 0xff800100u, 1);  // -inf and negative NaNs
    add_range(v, 0x00000000u, 0x00000100u, 1);  // +0 and subnormal inputs
    add_range(v, 0x80000000u, 0x80000100u, 1);
    add_range(v, 0x32800000u, 0x34000000u, 7);  // |x| near 2^-26 .. 2^-23, results next to 1
    add_range(v, 0xb2800000u, 0xb4000000u, 7);
    // The first-use comparison's inputs, among them those whose unrounded
    // result lies nearest a rounding midpoint (a wrong order of operations
    // shows there first).
    std::size_t n = 0;
    const float* check = exp_check_inputs(n);
    v.insert(v.end(), check, check + n);
    return v;
}

void expect_library_bits(const std::vector<float>& x, const std::vector<float>& y, const char* what) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float want = std::exp(x[i]);
        if (bits(want) != bits(y[i]) && bad++ < 10) {
            ADD_FAILURE() << what << ": x = " << std::hexfloat << x[i] << " (0x" << std::hex << bits(x[i])
                          << ") library " << want << ", got " << y[i];
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

TEST(Exp, VectorKernelEqualsTheLibraryOnSampledAndSpecialInputs) {
    if (!fast_path_supported()) GTEST_SKIP() << "no AVX2/FMA";
    const std::vector<float> x = inputs();
    std::vector<float> y(x.size());
    detail::exp_avx2(x.data(), y.data(), x.size());
    expect_library_bits(x, y, "exp_avx2");
}

TEST(Exp, ExpFloatsEqualsTheLibraryOnBothPathsAndEveryTail) {
    const std::vector<float> x = inputs();
    std::vector<KernelPath> paths{KernelPath::Portable};
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    for (KernelPath path : paths) {
        set_kernel_path(path);
        std::vector<float> y(x.size());
        exp_floats(x.data(), y.data(), x.size());
        expect_library_bits(x, y, path == KernelPath::Fast ? "fast path" : "portable path");
        // Lengths 0 to 19 from odd offsets, in place: the tails of every
        // vector width; nothing outside [0, n) is written.
        for (std::size_t n = 0; n < 20; ++n) {
            std::vector<float> buf(x.begin() + 1000, x.begin() + 1000 + static_cast<long>(n) + 2);
            const float guard = buf.back();
            exp_floats(buf.data() + 1, buf.data() + 1, n);
            EXPECT_EQ(bits(buf[0]), bits(x[1000]));
            EXPECT_EQ(bits(buf.back()), bits(guard)) << n;
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits(buf[1 + i]), bits(std::exp(x[1001 + i]))) << n;
        }
    }
    set_kernel_path(KernelPath::Unprobed);
}

TEST(Exp, FirstUseComparisonCoversTheSpecialInputsAndPasses) {
    std::size_t n = 0;
    const float* x = exp_check_inputs(n);
    bool nan = false, pos_inf = false, neg_inf = false, zero = false, subnormal_result = false, overflow = false;
    for (std::size_t i = 0; i < n; ++i) {
        nan |= std::isnan(x[i]);
        pos_inf |= x[i] == INFINITY;
        neg_inf |= x[i] == -INFINITY;
        zero |= x[i] == 0.0f;
        const float e = std::exp(x[i]);
        subnormal_result |= e != 0.0f && std::fpclassify(e) == FP_SUBNORMAL;
        overflow |= std::isinf(e) && std::isfinite(x[i]);
    }
    EXPECT_TRUE(nan && pos_inf && neg_inf && zero && subnormal_result && overflow);
#if defined(__GLIBC__)
    // The kernel reproduces glibc's expf: with glibc on a processor with
    // AVX2 and FMA the comparison must pass and the vector form run.
    if (fast_path_supported()) {
        EXPECT_TRUE(exp_vector_form());
    }
#endif
}

}  // namespace
}  // namespace tovrel
