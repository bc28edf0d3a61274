/*
 * Checks how load_matrix turns a named tensor into a quantised matrix. The tests build containers
 * in memory, load from them, and compare the outcome with the stored bytes or with what quantize
 * gives for the same values, along with the text written to standard error. The cases follow the
 * choices on the way: usable scales mean the stored bytes are taken as they are, otherwise the
 * values are converted and quantised, and a matrix without readable values becomes zeros. Problems
 * surface in three ways, which the tests keep apart: a warning, an error held in the result, or an
 * exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fault.hpp"
#include "quant.hpp"
#include "safetensors.hpp"
#include "support/random_data.hpp"
#include "support/weights_container.hpp"
#include "weights.hpp"

namespace tovrel {
namespace {

// The stored byte range follows from the size of `bytes`, not from dtype and shape, so a test can
// make the two disagree on purpose.
void add_tensor(WeightsContainer& c, const std::string& name, Dtype dtype, std::vector<std::uint64_t> shape,
                const std::vector<std::uint8_t>& bytes) {
    add_raw(c, name, dtype, std::move(shape), bytes.data(), bytes.size());
}

// A fresh generator per call makes the values depend on `n` and `seed` alone, not on which tests
// ran before.
std::vector<float> random_values(std::uint64_t n, unsigned seed) {
    std::mt19937 rng(seed);
    return randoms(n, rng, 1.0f);
}

// Runs load_matrix with standard error captured.
struct Result {
    Loaded<QuantMatrix> matrix;
    std::string err;
};

Result load(const WeightsContainer& c, const std::string& name, std::uint64_t in, std::uint64_t out) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one standard error capture at a time, so it has to be ended on the
    // throwing path too; otherwise the next capture would abort the test program.
    try {
        Loaded<QuantMatrix> m = load_matrix(c, name, in, out);
        return {std::move(m), ::testing::internal::GetCapturedStderr()};
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        // Rethrown unchanged, so that EXPECT_THROW in the tests sees the original exception type.
        throw;
    }
}

// Scales are compared with plain float equality, without tolerance: a matrix computed by a
// slightly different route fails here. The checks are non-fatal, so one run reports every field
// that differs.
void expect_same_matrix(const QuantMatrix& got, const QuantMatrix& want) {
    EXPECT_EQ(got.in_features, want.in_features);
    EXPECT_EQ(got.out_features, want.out_features);
    EXPECT_EQ(got.n_groups, want.n_groups);
    EXPECT_EQ(got.packed, want.packed);
    EXPECT_EQ(got.scales, want.scales);
}

void expect_zero_matrix(const QuantMatrix& m, std::uint64_t in, std::uint64_t out) {
    expect_same_matrix(m, quantize(std::vector<float>(in * out, 0.0f), in, out));
    // Comparing with quantize alone would still pass if both sides changed together, so the scale
    // of an all-zero group is also pinned to its value, which is small but not 0.
    for (float s : m.scales) EXPECT_EQ(s, 1e-8f);
}

TEST(LoadMatrix, StoredMatrixIsTakenOverUnchanged) {
    // A matrix made by quantize, stored as its bytes and scales, comes back
    // identical; the stored tensor's element type and shape play no part.
    const QuantMatrix original = quantize(random_values(40 * 6, 1), 40, 6);
    for (Dtype dtype : {Dtype::I4, Dtype::F32}) {
        WeightsContainer c;
        // The packed block is 192 bytes (40 inputs fill two groups of 32, so 32 bytes a row, times
        // 6 rows), which fits shape {7} under neither type. With usable scales the I4 size check
        // that other tests run into must not apply.
        add_tensor(c, "encoder.0.self_attn.wq", dtype, {7}, original.packed);
        add_f32(c, "encoder.0.self_attn.wq.scale", original.scales);
        const Result r = load(c, "encoder.0.self_attn.wq", 40, 6);
        ASSERT_TRUE(r.matrix.ok()) << r.matrix.error().message;
        expect_same_matrix(r.matrix.value(), original);
        EXPECT_EQ(r.err, "");
    }
}

TEST(LoadMatrix, StoredScalesMayBeHalfPrecisionAndLonger) {
    // Scales go through the f32 conversion (here F16 1.0 and 0.5), and more
    // groups than the inputs need are kept when the packed block covers them.
    WeightsContainer c;
    // Each byte holds two weights, so 0x11 is a pair of ones.
    std::vector<std::uint8_t> packed(3 * 2, 0x11);  // in 3: G = 3; two stored groups are 6 columns, 3 pairs
    add_tensor(c, "w", Dtype::I4, {12}, packed);
    // Two groups x 2 rows: 1.0, 0.5, 1.0, 0.5 as F16.
    add_tensor(c, "w.scale", Dtype::F16, {4}, {0x00, 0x3C, 0x00, 0x38, 0x00, 0x3C, 0x00, 0x38});
    const Result r = load(c, "w", 3, 2);
    ASSERT_TRUE(r.matrix.ok()) << r.matrix.error().message;
    // The group count comes from the scales: 4 stored / 2 outputs = 2, although 3 inputs need only
    // one group.
    EXPECT_EQ(r.matrix.value().n_groups, 2u);
    EXPECT_EQ(r.matrix.value().scales, (std::vector<float>{1.0f, 0.5f, 1.0f, 0.5f}));
    std::vector<float> y(2);
    matvec(r.matrix.value(), std::vector<float>{1.0f, 2.0f, 4.0f}, y);
    // Pairs 0, 1 (group 0) see columns 0..3 with x = (1, 2, 4, 0); pair 2 is in
    // group 1 and sees only zero inputs. Every weight is 1.
    EXPECT_EQ(y[0], 7.0f);
    // This value also pins the scale order, group by group with one scale per row: row 1 uses 0.5,
    // so 7 * 0.5 = 3.5. Read row by row, its first scale would be 1.0 and the result 7.
    EXPECT_EQ(y[1], 3.5f);
}

TEST(LoadMatrix, ScaleCountNotAMultipleWarnsAndRequantises) {
    const std::vector<float> values = random_values(8 * 4, 2);
    WeightsContainer c;
    add_f32(c, "m", values);
    // 10 scales over 4 outputs leave a remainder of 2, so no whole number of groups fits and the
    // scales are dropped. The F32 values are still there to quantise from.
    add_f32(c, "m.scale", std::vector<float>(10, 1.0f));
    const Result r = load(c, "m", 8, 4);
    ASSERT_TRUE(r.matrix.ok());
    EXPECT_EQ(r.err, "Warning: m.scale length 10 is not divisible by out_feat 4; falling back to re-quantize\n");
    expect_same_matrix(r.matrix.value(), quantize(values, 8, 4));

    // The matrix then fails its I4 size check: the I4 line follows, and zeros
    // are used without a further warning.
    WeightsContainer bad;
    // Two bytes hold four 4-bit values, but the shape asks for three. The count must match
    // exactly; a spare half byte is not accepted as padding.
    add_tensor(bad, "m", Dtype::I4, {3}, {0x12, 0x34});
    add_f32(bad, "m.scale", std::vector<float>(10, 1.0f));
    const Result z = load(bad, "m", 8, 4);
    ASSERT_TRUE(z.matrix.ok());
    EXPECT_EQ(z.err,
              "Warning: m.scale length 10 is not divisible by out_feat 4; falling back to re-quantize\n"
              "[tovrel] I4 tensor shape mismatch: bytes*2=4 but shape=[3] (vol=3); returning empty\n");
    expect_zero_matrix(z.matrix.value(), 8, 4);
}

TEST(LoadMatrix, MissingTensorsBecomeZeros) {
    {
        WeightsContainer c;
        const Result r = load(c, "decoder.1.ffn.up_proj", 20, 3);
        ASSERT_TRUE(r.matrix.ok());
        EXPECT_EQ(r.err, "Warning: missing tensor decoder.1.ffn.up_proj, using zeros\n");
        expect_zero_matrix(r.matrix.value(), 20, 3);
    }
    {
        // Scales alone do not make a matrix.
        WeightsContainer c;
        // Three scales are the right count for 20 x 3 (one group, three rows), so only the absent
        // matrix can cause the zeros.
        add_f32(c, "w.scale", std::vector<float>(3, 2.0f));
        const Result r = load(c, "w", 20, 3);
        ASSERT_TRUE(r.matrix.ok());
        EXPECT_EQ(r.err, "Warning: missing tensor w, using zeros\n");
        expect_zero_matrix(r.matrix.value(), 20, 3);
    }
    {
        // An I4 matrix failing its size check without scales: both lines.
        WeightsContainer c;
        add_tensor(c, "w", Dtype::I4, {3}, {0x12, 0x34});
        const Result r = load(c, "w", 4, 1);
        ASSERT_TRUE(r.matrix.ok());
        EXPECT_EQ(r.err,
                  "[tovrel] I4 tensor shape mismatch: bytes*2=4 but shape=[3] (vol=3); returning empty\n"
                  "Warning: missing tensor w, using zeros\n");
        expect_zero_matrix(r.matrix.value(), 4, 1);
    }
}

TEST(LoadMatrix, UnscaledTensorsAreQuantisedFromTheirValues) {
    // F32, BF16 and I8 without a scale tensor: quantize of the converted
    // values, no warning.
    const std::vector<float> values = {1.0f, -2.0f, 0.5f, 3.0f, -1.0f, 7.0f};
    WeightsContainer c;
    add_f32(c, "f", values);
    std::vector<std::uint8_t> bf16;
    for (float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // BF16 is the upper half of an F32, stored low byte first: 1.0f is 0x3F800000 and becomes
        // 0x80, 0x3F. The chosen values have zero lower halves, so cutting them off loses nothing
        // and the result can be compared exactly with the F32 one.
        bf16.push_back(static_cast<std::uint8_t>(bits >> 16));
        bf16.push_back(static_cast<std::uint8_t>(bits >> 24));
    }
    add_tensor(c, "b", Dtype::BF16, {3, 2}, bf16);
    add_tensor(c, "i", Dtype::I8, {3, 2}, {1, 0xFE, 0, 3, 0xFF, 7});
    // I8 bytes are two's complement, so 0xFE is -2 and 0xFF is -1. The third value differs from
    // the list above because 0.5 has no I8 form.
    const std::vector<float> i8_values = {1.0f, -2.0f, 0.0f, 3.0f, -1.0f, 7.0f};
    for (const char* name : {"f", "b"}) {
        const Result r = load(c, name, 3, 2);
        ASSERT_TRUE(r.matrix.ok());
        EXPECT_EQ(r.err, "");
        expect_same_matrix(r.matrix.value(), quantize(values, 3, 2));
    }
    const Result r = load(c, "i", 3, 2);
    ASSERT_TRUE(r.matrix.ok());
    expect_same_matrix(r.matrix.value(), quantize(i8_values, 3, 2));
}

TEST(LoadMatrix, StoredBuffersTooShortAreLoadErrors) {
    struct Case {
        const char* what;
        // `in` and `out` are the sizes asked for; `packed_bytes` and `scales` are the amounts
        // stored, which may disagree with them.
        std::uint64_t in, out, packed_bytes, scales;
        std::string message;
    };
    // Expected sizes follow from groups of 32 inputs, or of `in` when that is smaller, at half a
    // byte a weight. 512 x 512 needs 16 groups, 256 bytes a row, 131072 in all. 12 scales for 4
    // outputs claim three groups, 96 columns or 48 bytes a row, so 192 bytes are wanted even
    // though 64 inputs need only 128.
    const std::vector<Case> cases = {
        {"packed block for 512 x 512", 512, 512, 4096, 16 * 512,
         "tensor decoder.3.self_attn.wo: 131072 packed bytes expected, 4096 stored"},
        {"one byte short", 40, 6, 32 * 6 - 1, 2 * 6,
         "tensor decoder.3.self_attn.wo: 192 packed bytes expected, 191 stored"},
        {"one group of scales for 64 inputs", 64, 4, 32 * 4, 4,
         "tensor decoder.3.self_attn.wo.scale: 8 scales expected, 4 stored"},
        {"no scales", 3, 5, 10, 0, "tensor decoder.3.self_attn.wo.scale: 5 scales expected, 0 stored"},
        {"a third group with no bytes for it", 64, 4, 32 * 4, 12,
         "tensor decoder.3.self_attn.wo: 192 packed bytes expected, 128 stored"},
        {"scales for 0 outputs", 8, 0, 4, 3, "tensor decoder.3.self_attn.wo: 3 scales stored for 0 output features"},
    };
    for (const Case& k : cases) {
        WeightsContainer c;
        // The shape always matches the byte count, so the I4 size check has nothing to object to
        // and the error must come from the comparison with in and out.
        add_tensor(c, "decoder.3.self_attn.wo", Dtype::I4, {k.packed_bytes * 2},
                   std::vector<std::uint8_t>(k.packed_bytes, 0x77));
        add_f32(c, "decoder.3.self_attn.wo.scale", std::vector<float>(k.scales, 1.0f));
        const Result r = load(c, "decoder.3.self_attn.wo", k.in, k.out);
        ASSERT_FALSE(r.matrix.ok()) << k.what;
        EXPECT_EQ(r.matrix.error().message, k.message) << k.what;
        EXPECT_EQ(r.err, "") << k.what;
    }
    // Exactly long enough, and no inputs at all, are fine.
    for (auto [in, out, bytes, scales] :
         {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>{40, 6, 32 * 6, 2 * 6},
          {3, 5, 10, 5},
          {0, 2, 0, 0}}) {
        WeightsContainer c;
        add_tensor(c, "w", Dtype::I4, {bytes * 2}, std::vector<std::uint8_t>(bytes, 0x77));
        add_f32(c, "w.scale", std::vector<float>(scales, 1.0f));
        const Result r = load(c, "w", in, out);
        ASSERT_TRUE(r.matrix.ok()) << r.matrix.error().message;
        std::vector<float> x(in, 1.0f), y(out);
        matvec(r.matrix.value(), x, y);  // every read inside the buffers
    }
}

TEST(LoadMatrix, DefectsOfTheFileAreLoadErrors) {
    // Offsets outside the data area: thrown while reading, caught by the assembler.
    WeightsContainer c;
    add_f32(c, "w", std::vector<float>(4, 1.0f));
    // Four floats take 16 bytes, so 17 ends one byte past the data. The next pair lies inside the
    // data but ends before it begins, where an unsigned length would wrap round.
    c.tensors["w"].data_offsets = {0, 17};
    EXPECT_THROW(load(c, "w", 2, 2), LoadError);
    c.tensors["w"].data_offsets = {8, 4};
    EXPECT_THROW(load(c, "w", 2, 2), LoadError);

    // Returned: a float tensor whose count is not in x out, sizes whose
    // products overflow, and zeros beyond the budget.
    WeightsContainer d;
    add_f32(d, "w", std::vector<float>(5, 1.0f));
    add_tensor(d, "p", Dtype::I4, {2}, {0x11});
    add_f32(d, "p.scale", {});  // 0 scales: a multiple of any row count
    // 2^40 x 2^40 is 2^80, so the product has to be checked before it is used as a size.
    const std::uint64_t big = std::uint64_t{1} << 40;
    // 10 x 11 = 110 zeros exceed these 100. The message names the fixed limit per model, not the
    // budget passed in.
    ZeroFillBudget budget{100};
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, ZeroFillBudget*, std::string>> cases = {
        {"w", 2, 2, nullptr, "tensor w: 5 values stored, 2 x 2 expected"},
        {"w", big, big, nullptr, "tensor w: 1099511627776 x 1099511627776 weights overflow 64 bits"},
        {"missing", big, big, nullptr, "tensor missing: 1099511627776 x 1099511627776 weights overflow 64 bits"},
        {"p", big, big, nullptr, "tensor p: 1099511627776 x 1099511627776 weights overflow 64 bits"},
        {"missing", 10, 11, &budget,
         "tensor missing is missing and 10 x 11 zeros for it would pass the limit of 134217728 zero-filled weights "
         "per model"},
    };
    for (const auto& [name, in, out, b, message] : cases) {
        ::testing::internal::CaptureStderr();
        // Called directly because the `load` helper passes no budget.
        const Loaded<QuantMatrix> r = load_matrix(d, name, in, out, b);
        ::testing::internal::GetCapturedStderr();
        // A failed ASSERT leaves the test at once, so the capture has to be closed before this
        // point.
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_EQ(r.error().message, message);
    }
    // The budget is spent matrix by matrix: 10 x 10 fits once.
    ::testing::internal::CaptureStderr();
    // Fits only because the refused 10 x 11 request above took nothing from the 100.
    EXPECT_TRUE(load_matrix(d, "missing", 10, 10, &budget).ok());
    EXPECT_EQ(budget.weights_left, 0u);
    // No outputs means no weights, which an exhausted budget still allows; the single weight on
    // the next line is refused.
    EXPECT_TRUE(load_matrix(d, "missing", 1, 0, &budget).ok());
    EXPECT_FALSE(load_matrix(d, "missing", 1, 1, &budget).ok());
    ::testing::internal::GetCapturedStderr();

    // A matrix with no inputs is never asked for by the assembler.
    EXPECT_THROW(load(d, "missing", 0, 2), InternalFault);
}

TEST(LoadMatrix, MissingMatrixIsExactlyQuantisedZeros) {
    // The sizes sit on and around multiples of the group size, 32, where the group count and the
    // padding of the last group change, and include matrices with no outputs.
    for (const auto& [in, out] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {1, 1}, {1, 5}, {3, 2}, {31, 3}, {32, 4}, {33, 2}, {64, 7}, {65, 1}, {100, 0}, {7, 0}}) {
        WeightsContainer empty;
        const Result r = load(empty, "absent", in, out);
        ASSERT_TRUE(r.matrix.ok());
        EXPECT_EQ(r.err, "Warning: missing tensor absent, using zeros\n");
        const QuantMatrix& z = r.matrix.value();
        const QuantMatrix q = quantize(std::vector<float>(in * out, 0.0f), in, out);
        EXPECT_EQ(z.packed, q.packed) << in << "x" << out;
        EXPECT_EQ(z.scales, q.scales) << in << "x" << out;
        EXPECT_EQ(z.n_groups, q.n_groups) << in << "x" << out;
        EXPECT_EQ(z.in_features, q.in_features);
        EXPECT_EQ(z.out_features, q.out_features);
    }
}

}  // namespace
}  // namespace tovrel
