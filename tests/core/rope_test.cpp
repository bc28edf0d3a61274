/*
 * Checks the table of cosines and sines for rotary positions and the in-place rotation that reads
 * it. make_rope_table lays its values out row by row, one row a position and one column a
 * frequency; apply_rope then turns element k of a head against element k + half by the angle in
 * row start + i for the i-th position. The expected values are worked out here in plain float
 * arithmetic and compared exactly, mostly bit for bit. The kernel path is state shared by the
 * whole process, so the test that switches it also sets it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fault.hpp"
#include "quant.hpp"
#include "rope.hpp"

namespace tovrel {
namespace {

TEST(Rope, TableAnglesFollowPositionAndFrequency) {
    const RopeTable t = make_rope_table(50, 32, 64, 10000.0f);
    EXPECT_EQ(t.rows, 50u);
    EXPECT_EQ(t.cos.size(), 50u * 32u);
    for (int p : {0, 1, 7, 49}) {
        // Frequency index 0 turns by p radians per position.
        EXPECT_EQ(t.cos[p * 32], std::cos(static_cast<float>(p)));
        EXPECT_EQ(t.sin[p * 32], std::sin(static_cast<float>(p)));
    }
    // The last column is k = 31, whose exponent is 2k / 64 = 62/64, and the last row is position
    // 49. Index 49 * 32 + 31 = 1599 is the final element of the 1600 in the table.
    const float angle = 49.0f / std::pow(10000.0f, 62.0f / 64.0f);
    EXPECT_EQ(t.cos[49 * 32 + 31], std::cos(angle));
    EXPECT_EQ(t.sin[49 * 32 + 31], std::sin(angle));
}

TEST(Rope, PositionZeroLeavesHeadsUnchanged) {
    const RopeTable t = make_rope_table(4, 32, 64, 10000.0f);
    std::mt19937 rng(3);
    std::normal_distribution<float> dist;
    std::vector<float> x(3 * 64);
    for (float& v : x) v = dist(rng);
    const std::vector<float> before = x;
    // Row 0 holds cosine 1 and sine 0, so a * 1 - b * 0 and a * 0 + b * 1 give the pair back. The
    // bytes are compared because float equality would let a changed sign of zero pass.
    apply_rope(t, x, 1, 3, 64, 0);
    EXPECT_EQ(std::memcmp(x.data(), before.data(), x.size() * sizeof(float)), 0);
}

TEST(Rope, PairsByHalvesAndOddHeadKeepsItsLastElement) {
    const RopeTable t = make_rope_table(8, 2, 5, 10000.0f);
    // Two positions of one head each: start 3 rotates them by rows 3 and 4.
    std::vector<float> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    apply_rope(t, x, 2, 1, 5, 3);
    for (int i = 0; i < 2; ++i) {
        const int p = 3 + i;
        const float* base = &x[5 * i];
        const float o = 5.0f * static_cast<float>(i);
        // The inputs are rebuilt from their pattern because x is already overwritten: position 1
        // adds 5, so its pairs are (6, 8) and (7, 9) and its unpaired last element is 10.
        const float a0 = 1.0f + o, a1 = 2.0f + o, b0 = 3.0f + o, b1 = 4.0f + o;
        for (int k = 0; k < 2; ++k) {
            const float c = t.cos[p * 2 + k], s = t.sin[p * 2 + k];
            const float a = k == 0 ? a0 : a1, b = k == 0 ? b0 : b1;
            EXPECT_EQ(base[k], a * c - b * s);
            EXPECT_EQ(base[k + 2], a * s + b * c);
        }
        EXPECT_EQ(base[4], 5.0f + o);
    }
}

TEST(Rope, BothKernelPathsGiveTheStatementsBits) {
    // Half-widths below, at and past one 8-lane vector with tails, odd heads,
    // several heads and positions; a few non-finite and subnormal inputs.
    std::mt19937 rng(9);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    std::vector<KernelPath> paths{KernelPath::Portable};
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    const float specials[] = {std::nanf(""), INFINITY, -INFINITY, 1e-42f, -0.0f, 3e38f};
    for (KernelPath path : paths) {
        set_kernel_path(path);
        for (std::uint64_t half : {1u, 7u, 8u, 16u, 19u, 32u}) {
            for (std::uint64_t head_dim : {2 * half, 2 * half + 1}) {
                const RopeTable t = make_rope_table(40, half, head_dim, 10000.0f);
                const std::uint64_t n_pos = 3, n_heads = 5;
                std::vector<float> x(n_pos * n_heads * head_dim);
                for (float& v : x) v = dist(rng);
                // The six special values take turns at every 37th element. The smallest case has
                // only 3 * 5 * 2 = 30 elements and so gets just the NaN at index 0; the larger
                // ones reach the others.
                for (std::size_t i = 0; i < x.size(); i += 37) x[i] = specials[(i / 37) % 6];
                std::vector<float> want = x;
                for (std::uint64_t i = 0; i < n_pos; ++i) {
                    const float* c = t.cos.data() + (30 + i) * half;
                    const float* sn = t.sin.data() + (30 + i) * half;
                    for (std::uint64_t j = 0; j < n_heads; ++j) {
                        float* a = want.data() + (i * n_heads + j) * head_dim;
                        for (std::uint64_t k = 0; k < half; ++k) {
                            const float ak = a[k], bk = a[k + half];
                            // Both results need both old values, so the products are taken from
                            // copies before either element is written. A kernel that fused a
                            // product into the sum would round once less and could differ in the
                            // last bit.
                            const float ac = ak * c[k], bs = bk * sn[k], as = ak * sn[k], bc = bk * c[k];
                            a[k] = ac - bs;
                            a[k + half] = as + bc;
                        }
                    }
                }
                apply_rope(t, x, n_pos, n_heads, head_dim, 30);
                for (std::size_t i = 0; i < x.size(); ++i) {
                    // Which NaN an operation yields is not fixed, so two NaNs match whatever their
                    // bits.
                    if (std::isnan(x[i]) && std::isnan(want[i])) continue;
                    ASSERT_EQ(std::memcmp(&x[i], &want[i], sizeof(float)), 0)
                        << "path " << int(path) << " half " << half << " head_dim " << head_dim << " at " << i;
                }
            }
        }
    }
    set_kernel_path(KernelPath::Unprobed);
}

TEST(Rope, RangeChecks) {
    const RopeTable t = make_rope_table(16, 2, 4, 10000.0f);
    std::vector<float> x(2 * 4);
    // The table has rows 0 to 15 and x holds two heads of 4 floats, so this call uses the last row
    // and all of x. The calls below each step over one limit.
    EXPECT_NO_THROW(apply_rope(t, x, 1, 2, 4, 15));
    EXPECT_THROW(apply_rope(t, x, 1, 2, 4, 16), InternalFault);
    EXPECT_THROW(apply_rope(t, x, 2, 2, 4, 15), InternalFault);  // second position is row 16
    EXPECT_NO_THROW(apply_rope(t, x, 1, 0, 4, 15));              // no heads, row exists
    EXPECT_THROW(apply_rope(t, x, 1, 0, 4, 16), InternalFault);  // no heads, row missing
    EXPECT_THROW(apply_rope(t, x, 1, 3, 4, 0), InternalFault);   // third head outside x
    EXPECT_THROW(apply_rope(t, x, 2, 2, 3, 0), InternalFault);   // pairs would cross the head
}

TEST(Rope, TableSizeThatWrapsIsRefusedBeforeAnyWrite) {
    // rows x half would wrap to 0 and to 2: never an empty table filled past its end.
    EXPECT_THROW(make_rope_table(std::uint64_t{1} << 63, 2, 4, 10000.0f), InternalFault);
    // (2^63 + 1) * 2 is 2^64 + 2, which leaves 2 in 64 bits. Unlike the product above it is not
    // zero, so a check for an empty table alone would miss it.
    EXPECT_THROW(make_rope_table((std::uint64_t{1} << 63) + 1, 2, 4, 10000.0f), InternalFault);
}

}  // namespace
}  // namespace tovrel
