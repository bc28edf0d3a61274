/*
 * Checks 4-bit weight quantisation and the matrix products on it, down to the bit except for NaN
 * payloads. Expected products come from a plain scalar model of the storage: two columns share a
 * byte per output row, one scale per row covers up to 32 columns, and a row is summed pair by
 * pair. Matvec is held to that model on the portable and fast kernels, matmul_rows to matvec, and
 * pooled runs to unpooled ones. The kernel path is shared state, which tests set before the calls
 * and then put back to Unprobed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fault.hpp"
#include "quant.hpp"

namespace tovrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kDenormMin = std::numeric_limits<float>::denorm_min();

// Nibble value in two's complement, written out rather than by shifts.
int nibble(unsigned v) { return v >= 8 ? static_cast<int>(v) - 16 : static_cast<int>(v); }

// The per-row arithmetic of each path, one row and one pair at a time.
// Portable: every operation rounded on its own. Fast: rows inside full 8-row
// blocks compute t with one fused multiply-add.
std::vector<float> reference_matvec(const QuantMatrix& m, const std::vector<float>& x, bool fast) {
    const std::uint64_t in = m.in_features, out = m.out_features;
    // Groups are 32 columns wide, or as wide as the input when that is narrower. With in 0, G is 0
    // too, but then pairs is 0 and the division by G in the loop is not reached.
    const std::uint64_t G = in < 32 ? in : 32;
    const std::uint64_t S = G * m.n_groups;
    // Rounds up so that an odd width keeps its last column: in 3 gives S 3 and 2 pairs, the second
    // with only one real column.
    const std::uint64_t pairs = (S + 1) / 2;
    const std::uint64_t fast_rows = out - out % 8;
    std::vector<float> y(out, 0.0f);
    for (std::uint64_t g = 0; g < pairs; ++g) {
        // Stored columns past the input count as 0. With in 40, S is 64 and pairs 20 to 31 read no
        // x at all.
        const float x0 = 2 * g < in ? x[2 * g] : 0.0f;
        const float x1 = 2 * g + 1 < in ? x[2 * g + 1] : 0.0f;
        // A pair cannot straddle two groups of 32 because 32 is even, so the group of its first
        // column serves both. Pair 16 starts at column 32 and gives k 1.
        const std::uint64_t k = (2 * g) / G;
        for (std::uint64_t r = 0; r < out; ++r) {
            const unsigned b = m.packed.at(g * out + r);
            const float lo = static_cast<float>(nibble(b & 15u));
            const float hi = static_cast<float>(nibble(b >> 4));
            const float s = m.scales.at(k * out + r);
            const float m0 = lo * x0;
            float t;
            if (fast && r < fast_rows) {
                t = std::fmaf(hi, x1, m0);
            } else {
                const float m1 = hi * x1;
                t = m1 + m0;
            }
            // Scaling comes after the pair is summed and before it joins the row. Scaling the
            // nibbles first could round differently and break the bitwise comparison. Since y
            // starts at +0, adding -0 leaves it at +0.
            const float u = t * s;
            y[r] = u + y[r];
        }
    }
    return y;
}

// Equal bits, or both NaN: which NaN payload survives when two NaNs meet in
// one addition depends on operand order the compiler is free to swap.
bool same_value(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    // Comparing bits tells +0 from -0, which == treats as equal.
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

std::string bits_text(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g (0x%08x)", static_cast<double>(v), std::bit_cast<std::uint32_t>(v));
    return buf;
}

::testing::AssertionResult same_vectors(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!same_value(got[i], want[i])) {
            return ::testing::AssertionFailure()
                   << "row " << i << ": got " << bits_text(got[i]) << ", want " << bits_text(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Fills the storage directly instead of through quantize, so all 16 nibble values can occur, also
// in padding columns, where only a zero input keeps them out of the sum. The width in must be at
// least 1, since G is a divisor.
QuantMatrix random_matrix(std::mt19937& rng, std::uint64_t in, std::uint64_t out) {
    const std::uint64_t G = in < 32 ? in : 32;
    QuantMatrix m;
    m.in_features = in;
    m.out_features = out;
    m.n_groups = (in + G - 1) / G;
    const std::uint64_t pairs = (G * m.n_groups + 1) / 2;
    std::uniform_int_distribution<int> byte(0, 255);
    m.packed.resize(pairs * out);
    for (auto& b : m.packed) b = static_cast<std::uint8_t>(byte(rng));
    std::uniform_real_distribution<float> mag(-12.0f, 2.0f);
    m.scales.resize(m.n_groups * out);
    std::uniform_int_distribution<int> sign(0, 7);
    // Magnitudes are spread evenly in the exponent from 2^-12 to 4, and about one scale in eight
    // is negative.
    for (auto& s : m.scales) s = (sign(rng) == 0 ? -1.0f : 1.0f) * std::exp2(mag(rng));
    return m;
}

// Input vectors: plain values, values with sparse special values (NaN, ±inf,
// ±0, subnormals, values whose products overflow), all signed zeros, all
// subnormals.
std::vector<std::vector<float>> inputs_for(std::mt19937& rng, std::uint64_t in) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> xs;
    std::vector<float> plain(in);
    for (auto& v : plain) v = normal(rng);
    xs.push_back(plain);

    const float specials[] = {kNaN,       -kNaN,       kInf,   -kInf,     0.0f,  -0.0f,
                              kDenormMin, -kDenormMin, 1e-40f, -2.5e-39f, 3e38f, -3e38f};
    for (float special : specials) {
        std::vector<float> x = plain;
        // The width must be at least 1 here, as in - 1 would wrap for 0. Only one random position
        // takes the special value, so it reaches the rows through a single pair.
        std::uniform_int_distribution<std::uint64_t> pos(0, in - 1);
        x[pos(rng)] = special;
        xs.push_back(x);
    }
    std::vector<float> zeros(in);
    for (std::uint64_t i = 0; i < in; ++i) zeros[i] = (i % 3 == 0) ? -0.0f : 0.0f;
    xs.push_back(zeros);
    std::vector<float> tiny(in);
    // Magnitudes run from 1 to 50 times the smallest subnormal with alternating signs: i 51 gives
    // -2 * kDenormMin.
    for (std::uint64_t i = 0; i < in; ++i)
        tiny[i] = (i % 2 ? -1.0f : 1.0f) * kDenormMin * static_cast<float>(i % 50 + 1);
    xs.push_back(tiny);
    return xs;
}

// The chosen path outlives a test, so TearDown resets it even when a failed assertion ended the
// body early; the next test then starts from probing.
class QuantPaths : public ::testing::Test {
protected:
    void TearDown() override { set_kernel_path(KernelPath::Unprobed); }
};

// Compares matvec with the reference over 42 shapes, with two matrices per shape (random bytes and
// quantize output) and 15 inputs per matrix. The seed is fixed for each path, so the same data
// comes back on a rerun. A failing ASSERT returns from this helper only, which must be void for
// that.
void check_path_against_reference(bool fast) {
    set_kernel_path(fast ? KernelPath::Fast : KernelPath::Portable);
    std::mt19937 rng(fast ? 1234u : 4321u);
    bool fma_mattered = false;
    for (std::uint64_t in : {1, 3, 20, 32, 40, 512, 1000}) {
        for (std::uint64_t out : {1, 7, 8, 9, 64, 515}) {
            SCOPED_TRACE("in " + std::to_string(in) + " out " + std::to_string(out));
            std::vector<QuantMatrix> mats;
            mats.push_back(random_matrix(rng, in, out));
            std::normal_distribution<float> normal(0.0f, 0.5f);
            std::vector<float> w(in * out);
            for (auto& v : w) v = normal(rng);
            mats.push_back(quantize(w, in, out));
            for (const QuantMatrix& m : mats) {
                for (const auto& x : inputs_for(rng, in)) {
                    // Filled with a value the product should not leave behind, so a kernel that
                    // added to y or skipped a row would be noticed.
                    std::vector<float> y(out, 123.0f);
                    matvec(m, x, y);
                    const auto want = reference_matvec(m, x, fast);
                    ASSERT_TRUE(same_vectors(y, want));
                    if (fast && !same_vectors(want, reference_matvec(m, x, false))) fma_mattered = true;
                }
            }
        }
    }
    // The fused multiply-add must have changed some result, or the fast
    // reference did not test anything the portable one does not.
    if (fast) {
        EXPECT_TRUE(fma_mattered);
    }
}

TEST_F(QuantPaths, PortablePathMatchesSeparatelyRoundedArithmetic) { check_path_against_reference(false); }

TEST_F(QuantPaths, FastPathMatchesFusedArithmeticInBlocksOfEight) {
    if (!fast_path_supported()) GTEST_SKIP() << "processor lacks AVX2/FMA";
    check_path_against_reference(true);
}

TEST_F(QuantPaths, MatmulRowsEqualsMatvecOfEachRow) {
    std::mt19937 rng(99);
    std::vector<KernelPath> paths{KernelPath::Portable};
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    for (KernelPath path : paths) {
        set_kernel_path(path);
        // Odd and padded widths, spans of pairs (in over 512), tails of outputs;
        // rows that make tiles of 8, 4 and 1 input rows and the vector path.
        // Pools split fewer than 64 rows by output rows (blocks of 8 and the
        // tail), more by input rows: every split gives the bits of no pool.
        for (auto [in, out] : {std::pair<std::uint64_t, std::uint64_t>{40, 9},
                               {512, 64},
                               {3, 515},
                               {1000, 7},
                               {20, 1037},
                               {1, 4100},
                               {1001, 24},
                               {77, 16}}) {
            const QuantMatrix m = random_matrix(rng, in, out);
            for (std::uint64_t rows : {1, 3, 5, 13, 16, 64, 67}) {
                std::vector<float> X;
                std::vector<std::vector<float>> row_inputs;
                // One inputs_for call yields 15 vectors, so 67 rows take five calls. Each call
                // draws new random values, and the inner check stops at the count asked for.
                while (row_inputs.size() < rows) {
                    for (auto& x : inputs_for(rng, in)) {
                        if (row_inputs.size() < rows) row_inputs.push_back(x);
                    }
                }
                for (const auto& x : row_inputs) X.insert(X.end(), x.begin(), x.end());
                std::vector<float> Y(rows * out, -1.0f);
                matmul_rows(m, X, rows, Y);
                for (std::uint64_t i = 0; i < rows; ++i) {
                    std::vector<float> y(out);
                    matvec(m, row_inputs[i], y);
                    const std::vector<float> got(Y.begin() + static_cast<std::ptrdiff_t>(i * out),
                                                 Y.begin() + static_cast<std::ptrdiff_t>((i + 1) * out));
                    ASSERT_TRUE(same_vectors(got, y))
                        << "path " << int(path) << " in " << in << " out " << out << " rows " << rows << " row " << i;
                }
                // Thread counts above the number of rows are included, such as 7 threads for 1
                // row. A new pool is made for each product, so no state carries over between
                // splits.
                for (std::size_t threads : {1u, 2u, 3u, 7u}) {
                    Pool pool(threads);
                    std::vector<float> split(rows * out, -1.0f);
                    matmul_rows(m, X, rows, split, &pool);
                    ASSERT_TRUE(same_vectors(split, Y)) << "path " << int(path) << " in " << in << " out " << out
                                                        << " rows " << rows << ", " << threads << " threads";
                }
            }
        }
    }
}

TEST_F(QuantPaths, PathsAgreeOnTrailingRowsOnly) {
    if (!fast_path_supported()) GTEST_SKIP() << "processor lacks AVX2/FMA";
    std::mt19937 rng(7);
    // With 515 rows the blocks of eight end at 512 and three rows remain. Both paths round those
    // after every operation, so they must match exactly.
    const QuantMatrix m = random_matrix(rng, 512, 515);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(512);
    for (auto& v : x) v = normal(rng);
    std::vector<float> fast(515), portable(515);
    set_kernel_path(KernelPath::Fast);
    matvec(m, x, fast);
    set_kernel_path(KernelPath::Portable);
    matvec(m, x, portable);
    for (std::size_t r = 512; r < 515; ++r) EXPECT_TRUE(same_value(fast[r], portable[r])) << r;
    std::size_t differing = 0;
    // Adds 1 for each differing row. Not every row has to differ, since one rounding and two often
    // give the same float; a single difference is enough.
    for (std::size_t r = 0; r < 512; ++r) differing += !same_value(fast[r], portable[r]);
    EXPECT_GT(differing, 0u);
}

TEST_F(QuantPaths, ProbeAndForcedPaths) {
    set_kernel_path(KernelPath::Portable);
    EXPECT_EQ(kernel_path(), KernelPath::Portable);
    set_kernel_path(KernelPath::Unprobed);
    EXPECT_EQ(kernel_path(), fast_path_supported() ? KernelPath::Fast : KernelPath::Portable);
    if (fast_path_supported()) {
        set_kernel_path(KernelPath::Fast);
        EXPECT_EQ(kernel_path(), KernelPath::Fast);
    } else {
        EXPECT_THROW(set_kernel_path(KernelPath::Fast), InternalFault);
    }
}

// Portable is in the list whatever the processor, so tests that loop over it still check something
// where Fast is lacking, instead of being skipped.
std::vector<KernelPath> available_paths() {
    std::vector<KernelPath> paths{KernelPath::Portable};
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    return paths;
}

TEST_F(QuantPaths, NibbleDecoding) {
    // One row, one pair, scale 1: x selects the low or the high nibble.
    struct Case {
        std::uint8_t byte;
        float lo, hi;
    };
    for (KernelPath path : available_paths()) {
        set_kernel_path(path);
        for (Case c :
             {Case{0x87, 7.0f, -8.0f}, Case{0xF9, -7.0f, -1.0f}, Case{0x08, -8.0f, 0.0f}, Case{0x7F, -1.0f, 7.0f}}) {
            // Eight identical rows plus one so that both the block and the tail see the byte.
            QuantMatrix m{std::vector<std::uint8_t>(9, c.byte), std::vector<float>(9, 1.0f), 2, 9, 1};
            std::vector<float> y(9);
            // For 0x87, x = (1, 0) yields the low nibble 7, and x = (0, 1) below yields the high
            // nibble 8, which reads as 8 - 16 = -8.
            matvec(m, std::vector<float>{1.0f, 0.0f}, y);
            for (float v : y) EXPECT_EQ(v, c.lo) << std::hex << int(c.byte);
            matvec(m, std::vector<float>{0.0f, 1.0f}, y);
            for (float v : y) EXPECT_EQ(v, c.hi) << std::hex << int(c.byte);
        }
    }
}

TEST(Quantize, SizesFollowGroupWidth) {
    struct Case {
        std::uint64_t in, out, groups, packed, scales;
    };
    for (Case c : {Case{1024, 512, 32, 262144, 16384}, Case{40, 5, 2, 32 * 5, 2 * 5}, Case{20, 3, 1, 10 * 3, 3},
                   Case{3, 2, 1, 2 * 2, 2}, Case{1, 4, 1, 4, 4}, Case{33, 1, 2, 32, 2}}) {
        // For in 33 and out 1, two groups of 32 make 64 stored columns, so 32 pairs and 32 bytes,
        // plus 2 scales. For in 20 the group shrinks to 20 columns and 10 pairs per row are
        // enough.
        const QuantMatrix m = quantize(std::vector<float>(c.in * c.out, 0.25f), c.in, c.out);
        EXPECT_EQ(m.in_features, c.in);
        EXPECT_EQ(m.out_features, c.out);
        EXPECT_EQ(m.n_groups, c.groups) << c.in;
        EXPECT_EQ(m.packed.size(), c.packed) << c.in;
        EXPECT_EQ(m.scales.size(), c.scales) << c.in;
    }
}

TEST(Quantize, PaddingColumnsHoldZeroNibbles) {
    // in 40: columns 40..63 exist only in storage (pairs 20..31).
    std::vector<float> w(40 * 2, -1.0f);
    const QuantMatrix m = quantize(w, 40, 2);
    for (std::uint64_t g = 0; g < 32; ++g) {
        // A weight of -1 in a group with maximum 1 has scale 1/7 and becomes -7, which is nibble
        // 9, hence 0x99 in the real columns.
        for (std::uint64_t r = 0; r < 2; ++r) EXPECT_EQ(m.packed[g * 2 + r], g < 20 ? 0x99 : 0x00) << g;
    }
    // in 3: the second pair holds column 2 low and 0 high.
    const QuantMatrix n = quantize(std::vector<float>{7.0f, -7.0f, 3.0f}, 3, 1);
    ASSERT_EQ(n.packed.size(), 2u);
    EXPECT_EQ(n.packed[0], 0x97);
    EXPECT_EQ(n.packed[1], 0x03);
    EXPECT_EQ(n.scales[0], 1.0f);
}

TEST(Quantize, ScalesAndRounding) {
    // Group maximum 7 gives scale 1; halves round away from zero; the largest
    // f32 below 0.5 rounds to 0; values beyond the range clamp.
    const std::vector<float> col = {7.0f, 2.5f, -2.5f, 0.5f, -0.5f, 0x1.fffffep-2f, -7.0f, 6.5f};
    const QuantMatrix m = quantize(col, 8, 1);
    ASSERT_EQ(m.scales.size(), 1u);
    EXPECT_EQ(m.scales[0], 1.0f);
    // Pairs: (7, 2.5 -> 3) (-2.5 -> -3, 0.5 -> 1) (-0.5 -> -1, ~0.5 -> 0) (-7, 6.5 -> 7).
    EXPECT_EQ(m.packed, (std::vector<std::uint8_t>{0x37, 0x1D, 0x0F, 0x79}));

    // Per row scales: row 0 max 14 -> 2, row 1 max 3.5 -> 0.5.
    const QuantMatrix two = quantize(std::vector<float>{14.0f, -3.5f, -4.0f, 1.0f}, 2, 2);
    // Weights are laid out column by column, so row 0 is (14, -4) and row 1 is (-3.5, 1). Dividing
    // by 2 and 0.5 gives (7, -2) and (-7, 2), packed low nibble first as 0xE7 and 0x29.
    EXPECT_EQ(two.scales, (std::vector<float>{2.0f, 0.5f}));
    EXPECT_EQ(two.packed, (std::vector<std::uint8_t>{0xE7, 0x29}));
}

TEST(Quantize, ZeroTinyAndNaNValues) {
    for (KernelPath path : available_paths()) {
        set_kernel_path(path);
        const QuantMatrix zero = quantize(std::vector<float>(64 * 9, 0.0f), 64, 9);
        for (float s : zero.scales) EXPECT_EQ(s, 1e-8f);
        for (std::uint8_t b : zero.packed) EXPECT_EQ(b, 0);
        std::vector<float> x(64, 3.0f), y(9, 5.0f);
        matvec(zero, x, y);
        for (float v : y) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    }
    // This test has no fixture to reset the path, so it does that itself.
    set_kernel_path(KernelPath::Unprobed);

    // All magnitudes below 7e-8: the floor scale stays and the values map
    // onto it (6.9e-8 / 1e-8 rounds to 7).
    const QuantMatrix tiny = quantize(std::vector<float>{6.9e-8f, -2e-8f, 0.0f, 1e-9f}, 4, 1);
    // 6.9e-8 / 7 is about 9.86e-9, just under the floor. At scale 1e-8 the value -2e-8 becomes -2
    // (nibble E), and 1e-9 is a tenth of a step and rounds to 0.
    EXPECT_EQ(tiny.scales, std::vector<float>{1e-8f});
    EXPECT_EQ(tiny.packed, (std::vector<std::uint8_t>{0xE7, 0x00}));

    // A NaN weight never becomes the group maximum and is stored as 0.
    const QuantMatrix nan = quantize(std::vector<float>{kNaN, 3.5f, -kNaN, -1.0f}, 4, 1);
    // The maximum 3.5 gives 3.5 / 7 = 0.5, so -1 becomes -2. Both NaNs sit in low nibbles, which
    // leaves 0x70 and 0xE0.
    EXPECT_EQ(nan.scales, std::vector<float>{0.5f});
    EXPECT_EQ(nan.packed, (std::vector<std::uint8_t>{0x70, 0xE0}));
}

TEST(Quantize, ProductApproximatesFloatMatrix) {
    // y = W x against the float product, within the quantisation error.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::uint64_t in = 96, out = 13;
    std::vector<float> w(in * out), x(in);
    for (auto& v : w) v = normal(rng);
    for (auto& v : x) v = normal(rng);
    const QuantMatrix m = quantize(w, in, out);
    std::vector<float> y(out);
    matvec(m, x, y);
    for (std::uint64_t r = 0; r < out; ++r) {
        double exact = 0, bound = 0;
        for (std::uint64_t c = 0; c < in; ++c) {
            exact += double(w[c * out + r]) * x[c];
            // Rounding moves a weight by at most half its scale, so the row's error is at most the
            // sum of scale / 2 times |x|. The 1e-3 added below leaves room for float accumulation.
            bound += double(m.scales[(c / 32) * out + r]) * 0.5 * std::fabs(x[c]);
        }
        EXPECT_NEAR(y[r], exact, bound + 1e-3) << r;
    }
}

TEST_F(QuantPaths, ZeroPairsLeaveZeros) {
    for (KernelPath path : available_paths()) {
        set_kernel_path(path);
        // No groups: nothing stored, nothing read, y is all +0.
        QuantMatrix m{{}, {}, 5, 3, 0};
        std::vector<float> y(3, -7.0f);
        matvec(m, std::vector<float>(5, kNaN), y);
        for (float v : y) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
        QuantMatrix empty{{}, {}, 0, 4, 0};
        std::vector<float> Y(8, 1.0f);
        // With no inputs an empty X is the right size for 2 rows, while Y still holds 2 * 4 values
        // that must be overwritten.
        matmul_rows(empty, std::vector<float>{}, 2, Y);
        for (float v : Y) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    }
}

// Runs call and requires an InternalFault whose message contains fragment. Failures here are
// non-fatal, so later cases still run; an exception of another type escapes to the test framework.
void expect_fault(const std::function<void()>& call, const std::string& fragment) {
    try {
        call();
        ADD_FAILURE() << "no fault, expected one mentioning \"" << fragment << "\"";
    } catch (const InternalFault& f) {
        EXPECT_NE(f.message.find(fragment), std::string::npos) << f.message;
    }
}

TEST_F(QuantPaths, MismatchesAreInternalFaults) {
    // At 40 by 9, two groups give 64 stored columns, so 32 pairs and 288 bytes, plus 2 * 9 = 18
    // scales. The short buffers below miss these sizes by one.
    const QuantMatrix m = quantize(std::vector<float>(40 * 9, 1.0f), 40, 9);
    std::vector<float> x(40), y(9), X(3 * 40), Y(3 * 9);
    for (KernelPath path : available_paths()) {
        set_kernel_path(path);
        expect_fault([&] { matvec(m, std::span<const float>(x).first(39), y); }, "x has 39 values, expected 40");
        expect_fault([&] { matvec(m, x, std::span<float>(y).first(8)); }, "y has 8 values, expected 9");
        expect_fault([&] { matmul_rows(m, std::span<const float>(X).first(80), 3, Y); },
                     "X has 80 values, expected 120");
        expect_fault([&] { matmul_rows(m, X, 3, std::span<float>(Y).first(26)); }, "Y has 26 values, expected 27");
        // Too much input is refused as well: X and Y are both sized for 3 rows, and the fault
        // names X.
        expect_fault([&] { matmul_rows(m, X, 2, Y); }, "X has 120 values, expected 80");

        // Buffers too short for the shape are caught before any read.
        QuantMatrix short_packed = m;
        short_packed.packed.pop_back();
        expect_fault([&] { matvec(short_packed, x, y); }, "packed holds 287 bytes, 288 needed");
        QuantMatrix short_scales = m;
        short_scales.scales.resize(17);
        expect_fault([&] { matvec(short_scales, x, y); }, "scales holds 17 values, 18 needed");
        QuantMatrix huge = m;
        // This is 2^62 - 1 groups; times 32 columns that makes 2^67 - 32, which does not fit in 64
        // bits.
        huge.n_groups = std::numeric_limits<std::uint64_t>::max() / 4;
        expect_fault([&] { matvec(huge, x, y); }, "overflows");
    }
    expect_fault([&] { quantize(std::vector<float>(10), 3, 4); }, "values has 10 values, expected 12");
    // The empty vector has the matching size 0 * 4, so a size check alone would let it through;
    // the zero width needs its own fault.
    expect_fault([&] { quantize(std::vector<float>{}, 0, 4); }, "in_features is 0");
    expect_fault([&] { quantize(std::vector<float>{}, 0, 0); }, "in_features is 0");
}

}  // namespace
}  // namespace tovrel
