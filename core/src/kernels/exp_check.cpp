// The first-use comparison of the 256-bit exponential with the C library's
// expf (see exp_kernels.hpp). Portable code: it calls the 256-bit kernel only
// once the processor probe said the instructions exist.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exp_kernels.hpp"
#include "path.hpp"

namespace tovrel {

namespace {

// The 32 finite inputs whose unrounded (double) result lies nearest a
// midpoint between two floats, as listed by tests/tools/exp_all; the first
// lands exactly on one.
constexpr std::uint32_t kNearMidpoint[] = {
    0x3e73ade2u, 0xbfde3004u, 0xb3000000u, 0xbbe861b2u, 0x3d8932e8u, 0x400d98c7u, 0x3b37991au, 0xba253b54u,
    0x337fffffu, 0x33800000u, 0x343fffffu, 0x34dffffdu, 0x37ff7f01u, 0x356ffff9u, 0x3b0b4517u, 0x3fbe11a6u,
    0x40143eb5u, 0x4202422fu, 0x35f7fff1u, 0xc0d7626bu, 0x367bffe1u, 0x40c12c37u, 0x4197276cu, 0xba921bd7u,
    0xbeae4609u, 0xc1d2107au, 0x36fdffc1u, 0xbb378639u, 0x387ebe05u, 0xb9fbab76u, 0xbe14c82cu, 0x377eff81u,
};

std::vector<float> make_check_inputs() {
    std::vector<float> v;
    // Every sign and exponent, 4096 patterns with scattered mantissas.
    for (std::uint32_t k = 0; k < 4096; ++k) v.push_back(std::bit_cast<float>((k << 20) | ((k * 2654435761u) >> 12)));
    // Zeros, infinities, NaNs (quiet and signalling, both signs, payloads),
    // the extreme finite and subnormal inputs.
    for (std::uint32_t b : {0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u, 0x7f800001u,
                            0xff800001u, 0x7fa00000u, 0x7fc12345u, 0xffffffffu, 0x7f7fffffu, 0xff7fffffu, 0x00000001u,
                            0x80000001u, 0x007fffffu, 0x807fffffu, 0x00800000u, 0x80800000u}) {
        v.push_back(std::bit_cast<float>(b));
    }
    // Four patterns either side of every boundary between the ways of
    // evaluating: |x| = 88, the overflow threshold, the two underflow
    // thresholds, and the ends of the range of subnormal results.
    for (float c : {88.0f, -88.0f, 0x1.62e42ep6f, -0x1.9fe368p6f, -0x1.9d1d9ep6f, -0x1.5d58a0p6f}) {
        const auto b = std::bit_cast<std::uint32_t>(c);
        for (std::uint32_t d = 0; d <= 8; ++d) v.push_back(std::bit_cast<float>(b - 4 + d));
    }
    // Inputs with subnormal results, in steps across the range.
    for (int i = 0; i <= 512; ++i) v.push_back(-87.0f - 17.0f * static_cast<float>(i) / 512.0f);
    // The finite inputs whose unrounded result lies nearest a midpoint between
    // two floats (found by tests/tools/exp_all over all inputs).
    for (std::uint32_t b : kNearMidpoint) v.push_back(std::bit_cast<float>(b));
    return v;
}

bool agrees_with_library() {
    std::size_t n = 0;
    const float* x = exp_check_inputs(n);
    std::vector<float> got(n);
    detail::exp_avx2(x, got.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const float want = std::exp(x[i]);
        if (std::memcmp(&want, &got[i], 4) != 0) return false;
    }
    return true;
}

}  // namespace

const float* exp_check_inputs(std::size_t& count) {
    static const std::vector<float> inputs = make_check_inputs();
    count = inputs.size();
    return inputs.data();
}

bool exp_matches_library() {
    static const bool usable = fast_path_supported() && agrees_with_library();
    return usable;
}

}  // namespace tovrel
