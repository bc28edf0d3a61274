/*
 * Checks normalisation, the gated residual and the feed-forward block against hand-worked numbers
 * or plain scalar loops. int_matrix builds small quantised matrices with exact products, and
 * ffn_out turns them into a block whose output shows the activation directly. The randomised tests
 * compare through same_floats, on the portable kernels and, where the processor allows, on the
 * fast ones. A chosen kernel path stays in force until it is set again, so these tests end by
 * restoring Unprobed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fault.hpp"
#include "kernels/table.hpp"
#include "layers.hpp"
#include "quant.hpp"
#include "support/random_data.hpp"

namespace tovrel {
namespace {

// A matrix with integer weights rows[r][c] and every scale 1, so products with
// small integer inputs are exact.
QuantMatrix int_matrix(const std::vector<std::vector<int>>& rows) {
    // Rows must be non-empty and of equal length, with weights from -8 to 7, the range of a signed
    // four-bit number.
    QuantMatrix m;
    m.out_features = rows.size();
    m.in_features = rows[0].size();
    // A group spans 32 inputs, or the whole row if that is shorter: width 2 gives one group of 2,
    // width 40 gives two groups of 32 with the second padded by zeros.
    const std::uint64_t g = std::min<std::uint64_t>(m.in_features, 32);
    m.n_groups = (m.in_features + g - 1) / g;
    const std::uint64_t pairs = (g * m.n_groups + 1) / 2;
    m.packed.assign(pairs * m.out_features, 0);
    m.scales.assign(m.n_groups * m.out_features, 1.0f);
    for (std::uint64_t r = 0; r < m.out_features; ++r) {
        for (std::uint64_t c = 0; c < m.in_features; ++c) {
            // The mask keeps the two's complement low bits, so -3 is stored as 13.
            const auto nib = static_cast<std::uint8_t>(rows[r][c] & 15);
            // Inputs 2k and 2k+1 share a byte, the even one in the low half, and the bytes of one
            // pair lie side by side for all outputs. With 4 outputs, input 3 of row 1 goes to the
            // high half of byte 1 * 4 + 1 = 5. The or relies on packed starting at zero.
            m.packed[(c / 2) * m.out_features + r] |= static_cast<std::uint8_t>(c % 2 ? nib << 4 : nib);
        }
    }
    return m;
}

// Equal bits, or both NaN.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

TEST(RmsNorm, KnownValues) {
    std::vector<float> x{3.0f, 4.0f};
    rms_norm(x, std::vector<float>{0.0f, 0.0f});
    // The mean square is (9 + 16) / 2 = 12.5, plus 1e-6 under the root. That small term is also
    // what keeps the zero vector below at zero instead of 0 / 0.
    const float r = std::sqrt(12.500001f);
    EXPECT_NEAR(x[0], 3.0f / r, 1e-6f);
    EXPECT_NEAR(x[1], 4.0f / r, 1e-6f);

    std::vector<float> z(5, 0.0f);
    rms_norm(z, std::vector<float>(5, 0.0f));
    for (float v : z) EXPECT_EQ(v, 0.0f);
}

// A weight w scales by 1 + w, so 0 is neutral and 1 doubles, which is exact in binary. The mean is
// taken over the whole row even when the weights are shorter, hence short_w[0] equals plain[0];
// surplus weights are ignored.
TEST(RmsNorm, WeightsAreZeroCentredAndCoverTheirOwnLength) {
    const std::vector<float> base{0.5f, -1.25f, 2.0f, 7.0f};
    std::vector<float> plain = base, doubled = base, short_w = base, long_w = base;
    rms_norm(plain, std::vector<float>(4, 0.0f));
    rms_norm(doubled, std::vector<float>(4, 1.0f));
    rms_norm(short_w, std::vector<float>{0.0f, 0.0f});
    rms_norm(long_w, std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 5.0f, 5.0f});
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(doubled[i], 2.0f * plain[i]);
        EXPECT_EQ(long_w[i], plain[i]);
    }
    EXPECT_EQ(short_w[0], plain[0]);
    EXPECT_EQ(short_w[1], plain[1]);
    EXPECT_EQ(short_w[2], base[2]);  // beyond the weights: untouched
    EXPECT_EQ(short_w[3], base[3]);
}

TEST(RmsNorm, RowsAtOnceEqualRowByRowOnBothPaths) {
    // Row counts around the 8-row tiles, widths with and without an 8-element
    // tail, weights shorter than the row; special values in some rows (a huge
    // value whose square overflows, NaN, infinities, zeros, subnormals).
    std::mt19937 rng(11);
    std::vector<KernelPath> paths{KernelPath::Portable};
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {3e38f, std::nanf(""), inf, -inf, 0.0f, -0.0f, 1e-42f, -2e-39f};
    for (KernelPath path : paths) {
        set_kernel_path(path);
        for (std::size_t n : {1u, 5u, 8u, 13u, 32u, 128u}) {
            for (std::size_t rows : {1u, 7u, 8u, 9u, 17u}) {
                // For n = 1 the half is 0, which also covers empty weights.
                for (std::size_t m : {n, n / 2}) {
                    std::vector<float> x = randoms(rows * n, rng, 2.0f);
                    // Rows 1, 4, 7 and so on get one special value each. The rows between stay
                    // ordinary, so a value leaking into a neighbour of the same tile would show.
                    for (std::size_t r = 1; r < rows; r += 3) x[r * n + (r % n)] = specials[r % 8];
                    const std::vector<float> w = randoms(m, rng, 0.3f);
                    std::vector<float> want = x;
                    for (std::size_t r = 0; r < rows; ++r) rms_norm(std::span<float>(want).subspan(r * n, n), w);
                    rms_norm_rows(x, n, w);
                    ASSERT_TRUE(same_floats(x, want))
                        << "path " << int(path) << " n " << n << " rows " << rows << " m " << m;
                }
            }
        }
        // Rows that do not fill X are a broken invariant.
        std::vector<float> odd(10);
        // Ten values do not divide into rows of 4.
        EXPECT_THROW(rms_norm_rows(odd, 4, std::vector<float>{}), InternalFault);
    }
    set_kernel_path(KernelPath::Unprobed);
}

TEST(FeedForward, SwiGluOfManyElementsMatchesTheElementStatementOnBothPaths) {
    // Lengths with and without an 8-element tail; gates that overflow and
    // underflow the exponential, NaNs of both signs, infinities, zeros,
    // subnormals. Any NaN matches any NaN (which operand's payload survives a
    // product is up to the compiler); every other value must match in bits.
    std::mt19937 rng(5);
    std::vector<KernelPath> paths{KernelPath::Portable};
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {100.0f, -100.0f, std::nanf(""), -std::nanf(""), inf, -inf, 0.0f, -0.0f, 1e-42f, 88.7f};
    for (KernelPath path : paths) {
        set_kernel_path(path);
        for (std::size_t n : {1u, 7u, 8u, 21u, 384u}) {
            std::vector<float> a = randoms(n, rng, 4.0f);
            const std::vector<float> b = randoms(n, rng, 1.0f);
            // Even positions get the specials and odd ones keep ordinary numbers; from n = 21 on,
            // all ten specials occur.
            for (std::size_t i = 0; i < n; i += 2) a[i] = specials[(i / 2) % 10];
            std::vector<float> want(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The product is rounded after each of these steps, so regrouping them could
                // change the last bit. A gate of -100 overflows the exponential to infinity, which
                // makes the sigmoid 0 and the result a signed zero; a gate of -infinity gives 0 *
                // infinity, a NaN.
                const float e = std::exp(-a[i]);
                const float sg = 1.0f / (e + 1.0f);
                const float t = sg * a[i];
                want[i] = t * b[i];
            }
            kernels::table().swiglu(a.data(), b.data(), n);
            ASSERT_TRUE(same_floats(a, want)) << "path " << int(path) << " n " << n;
        }
    }
    set_kernel_path(KernelPath::Unprobed);
}

TEST(GatedResidualAdd, GateScalesTheBlockOutput) {
    struct Case {
        float gate;
        float want;  // h = 1, o = 8
    };
    // The block output is scaled by the sigmoid of the gate: 1 + 0.5 * 8 = 5 for gate 0, nearly
    // the full 9 for 40, and for -40 a share too small to change 1.
    for (const Case& c : {Case{0.0f, 5.0f}, Case{40.0f, 9.0f}, Case{-40.0f, 1.0f}}) {
        std::vector<float> h{1.0f, 1.0f, 1.0f};
        gated_residual_add(h, std::vector<float>{8.0f, 8.0f}, c.gate);  // common length 2
        EXPECT_FLOAT_EQ(h[0], c.want) << "gate " << c.gate;
        EXPECT_FLOAT_EQ(h[1], c.want);
        EXPECT_EQ(h[2], 1.0f);
    }
}

// gate_proj and up_proj read input 0 (x = (1, 0) or (NaN, 0)) with the given
// integer weights; down_proj is the identity, so out = combine(g, u).
std::vector<float> ffn_out(Activation act, std::vector<int> g, std::vector<int> u, float x0 = 1.0f) {
    const std::size_t f = g.size();
    std::vector<std::vector<int>> gr, ur, id(f, std::vector<int>(f, 0));
    for (std::size_t i = 0; i < f; ++i) {
        gr.push_back({g[i], 0});
        ur.push_back({u[i], 0});
        id[i][i] = 1;
    }
    FeedForward ff{int_matrix(gr), int_matrix(ur), int_matrix(id)};
    // Starting at -1 makes an element that feed_forward leaves unwritten visible, also where the
    // expected result is 0.
    std::vector<float> out(f, -1.0f);
    feed_forward(ff, act, std::vector<float>{x0, 0.0f}, out);
    return out;
}

// Each output is max(g, 0) * max(u, 0). The negative factors in the first two columns give 0, and
// the third gives 2 * 3 = 6.
TEST(FeedForward, ReluCutsGateAndUpAtZero) {
    const std::vector<float> out = ffn_out(Activation::Relu, {-1, 2, 2, 0}, {5, -3, 3, 7});
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 6.0f, 0.0f}));
    // NaN inputs count as zero.
    const std::vector<float> nan = ffn_out(Activation::Relu, {1, 2}, {3, 4}, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan, (std::vector<float>{0.0f, 0.0f}));
}

TEST(FeedForward, SwiGluAndGeGlu) {
    const std::vector<float> sw = ffn_out(Activation::SwiGlu, {0, 0, 2, -3}, {5, -7, 3, 2});
    EXPECT_EQ(sw[0], 0.0f);
    EXPECT_EQ(sw[1], 0.0f);
    EXPECT_NEAR(sw[2], 2.0f / (1.0f + std::exp(-2.0f)) * 3.0f, 1e-6f);
    EXPECT_NEAR(sw[3], -3.0f / (1.0f + std::exp(3.0f)) * 2.0f, 1e-6f);

    const std::vector<float> ge = ffn_out(Activation::GeGlu, {0, 7, -8, 1}, {3, 2, 5, 1});
    EXPECT_EQ(ge[0], 0.0f);
    EXPECT_NEAR(ge[1], 14.0f, 1e-5f);  // large g: about g * u
    EXPECT_EQ(ge[2], 0.0f);            // tanh saturates at -1
    // This is the tanh form of GELU at 1; the exact form gives about 0.841345, which the tolerance
    // would reject.
    EXPECT_NEAR(ge[3], 0.841192f, 1e-5f);
}

TEST(FeedForward, AbsentBlockContributesNothing) {
    const std::vector<float> out = ffn_out(Activation::None, {3, 4}, {5, 6});
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f}));
}

// One shape is wrong per call: up_proj has one output against two of gate_proj, then the input has
// one value for two columns, then out has three places for two results.
TEST(FeedForward, ShapeDisagreementsAreInternalFaults) {
    FeedForward ff{int_matrix({{1, 0}, {1, 0}}), int_matrix({{1, 0}}), int_matrix({{1, 0}, {0, 1}})};
    std::vector<float> out(2);
    EXPECT_THROW(feed_forward(ff, Activation::Relu, std::vector<float>{1.0f, 2.0f}, out), InternalFault);
    FeedForward ok{int_matrix({{1, 0}, {1, 0}}), int_matrix({{1, 0}, {0, 1}}), int_matrix({{1, 0}, {0, 1}})};
    EXPECT_THROW(feed_forward(ok, Activation::Relu, std::vector<float>{1.0f}, out), InternalFault);
    std::vector<float> out3(3);
    EXPECT_THROW(feed_forward(ok, Activation::Relu, std::vector<float>{1.0f, 2.0f}, out3), InternalFault);
}

}  // namespace
}  // namespace tovrel
