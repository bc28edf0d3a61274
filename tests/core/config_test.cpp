/*
 * Checks how a ModelConfig is built from text metadata and which configurations are turned down.
 * Each test hands a map to read, which wraps it in the lookup callback that config_from_metadata
 * calls; read_ok adds the expectation that loading succeeds. Loading parses the texts, puts
 * defaults in place of missing or unreadable numbers and reports the first validation that fails.
 * check_limits is a separate step on an already loaded config, so an oversized model still loads
 * and is refused afterwards. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config.hpp"

namespace tovrel {
namespace {

using Meta = std::map<std::string, std::string>;

// The lookup gives nullopt for an absent key and a view, possibly empty, for a present one. The
// two must stay distinct: an absent no_feedforward means true while an empty one means false. The
// views point into the strings of meta, which therefore has to stay alive and unchanged during the
// call.
Loaded<ModelConfig> read(const Meta& meta) {
    return config_from_metadata([&meta](std::string_view key) -> std::optional<std::string_view> {
        const auto it = meta.find(std::string(key));
        if (it == meta.end()) return std::nullopt;
        return std::string_view(it->second);
    });
}

// A failed load is recorded without ending the test, and the caller goes on with a
// default-constructed config, so its own expectations may then fail as well. The conditional keeps
// error() from being called on a successful result.
ModelConfig read_ok(const Meta& meta) {
    Loaded<ModelConfig> r = read(meta);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : ModelConfig{};
}

TEST(Config, EveryDefaultWithoutMetadata) {
    const ModelConfig c = read_ok({});
    EXPECT_EQ(c.max_enc_len, 1024u);
    EXPECT_EQ(c.activation, Activation::Relu);
    EXPECT_EQ(c.d_model, 512u);
    EXPECT_EQ(c.num_heads, 8u);
    EXPECT_EQ(c.num_kv_heads, 4u);
    EXPECT_EQ(c.num_encoder_layers, 12u);
    EXPECT_EQ(c.num_decoder_layers, 8u);
    EXPECT_EQ(c.vocab_size, 8192u);
    EXPECT_EQ(c.max_dec_len, 512u);
    EXPECT_EQ(c.ffn_dim, 2048u);
    EXPECT_TRUE(c.no_feedforward);
    EXPECT_EQ(c.rope_theta, 10000.0f);
    // Both widths are derived: 512 / 8 = 64 per head, and 4 key/value heads of 64 make 256.
    EXPECT_EQ(c.head_dim(), 64u);
    EXPECT_EQ(c.kv_dim(), 256u);
}

// Each value differs from its default, so a key that was skipped would show up here. The numbers
// also have to pass validation: 96 divides by 6 and 6 by 2. An unknown key is no error.
TEST(Config, EveryKeyIsRead) {
    const ModelConfig c = read_ok({{"max_enc_len", "300"},
                                   {"activation", "geglu"},
                                   {"d_model", "96"},
                                   {"num_heads", "6"},
                                   {"num_kv_heads", "2"},
                                   {"num_encoder_layers", "3"},
                                   {"num_decoder_layers", "5"},
                                   {"vocab_size", "77"},
                                   {"max_dec_len", "40"},
                                   {"ffn_dim", "128"},
                                   {"no_feedforward", "false"},
                                   {"rope_theta", "500000"},
                                   {"unrelated", "ignored"}});
    EXPECT_EQ(c.max_enc_len, 300u);
    EXPECT_EQ(c.activation, Activation::GeGlu);
    EXPECT_EQ(c.d_model, 96u);
    EXPECT_EQ(c.num_heads, 6u);
    EXPECT_EQ(c.num_kv_heads, 2u);
    EXPECT_EQ(c.num_encoder_layers, 3u);
    EXPECT_EQ(c.num_decoder_layers, 5u);
    EXPECT_EQ(c.vocab_size, 77u);
    EXPECT_EQ(c.max_dec_len, 40u);
    EXPECT_EQ(c.ffn_dim, 128u);
    EXPECT_FALSE(c.no_feedforward);
    EXPECT_EQ(c.rope_theta, 500000.0f);
    EXPECT_EQ(c.head_dim(), 16u);
    EXPECT_EQ(c.kv_dim(), 32u);
}

// The whole text has to be decimal digits with at most one leading plus. Anything else, overflow
// included, quietly yields the default 2048 and not an error.
TEST(Config, IntegerSyntaxIsExactAndUnreadableGivesTheDefault) {
    // ffn_dim is not validated, so every text shows what is read from it.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"768", 768},
        {"+768", 768},
        {"000768", 768},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 2048},  // overflow
        {"-768", 2048},
        {"-0", 2048},
        {"768.0", 2048},
        {"7.68e2", 2048},
        {"768 ", 2048},  // nothing is trimmed
        {" 768", 2048},
        {"\t768", 2048},
        {"", 2048},
        {"+", 2048},
        {"-", 2048},
        {"++768", 2048},
        {"0x300", 2048},
        {"768abc", 2048},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(read_ok({{"ffn_dim", text}}).ffn_dim, expected) << '"' << text << '"';
    // The same syntax holds for a validated field: 768 passes because it divides by the default 8
    // heads, while the exponent form falls back to 512.
    EXPECT_EQ(read_ok({{"d_model", "+768"}}).d_model, 768u);
    EXPECT_EQ(read_ok({{"d_model", "7.68e2"}}).d_model, 512u);
}

// What decides is whether a text can be read, not whether its key is present: max_enc_len first,
// then max_seq_len, then 1024. A readable "0" therefore ends the search, while "abc" passes it on.
TEST(Config, EncoderLengthFallsBackToSequenceLength) {
    const std::vector<std::pair<Meta, std::uint64_t>> cases = {
        {{{"max_seq_len", "256"}}, 256},
        {{{"max_enc_len", "abc"}, {"max_seq_len", "256"}}, 256},
        {{{"max_enc_len", "128"}, {"max_seq_len", "256"}}, 128},
        {{{"max_enc_len", "0"}, {"max_seq_len", "256"}}, 0},
        {{{"max_enc_len", "abc"}, {"max_seq_len", "-1"}}, 1024},
        {{{"max_seq_len", ""}}, 1024},
    };
    for (const auto& [meta, expected] : cases) EXPECT_EQ(read_ok(meta).max_enc_len, expected);
}

// Names match exactly, with case and blanks counting; a text that does not match gives Relu
// without an error.
TEST(Config, ActivationTexts) {
    const std::vector<std::pair<std::string, Activation>> cases = {
        {"swiglu", Activation::SwiGlu}, {"geglu", Activation::GeGlu}, {"relu", Activation::Relu},
        {"SwiGLU", Activation::Relu},   {"GEGLU", Activation::Relu},  {"swiglu ", Activation::Relu},
        {"", Activation::Relu},         {"gelu", Activation::Relu},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(read_ok({{"activation", text}}).activation, expected) << '"' << text << '"';
}

// Unlike the numbers, an unrecognised text here does not bring back the default: the absent key
// gives true, but "TRUE" or an empty text gives false.
TEST(Config, NoFeedforwardTexts) {
    EXPECT_TRUE(read_ok({}).no_feedforward);
    for (const char* yes : {"1", "true", "True"}) EXPECT_TRUE(read_ok({{"no_feedforward", yes}}).no_feedforward) << yes;
    for (const char* no : {"0", "false", "False", "TRUE", "", " true", "yes", "2"})
        EXPECT_FALSE(read_ok({{"no_feedforward", no}}).no_feedforward) << '"' << no << '"';
}

// As with integers, one leading plus is allowed, blanks are not, and a partly readable text such
// as "1e" counts as unreadable. A number too large for a float is still read: 1e39 becomes
// infinity and not 10000.
TEST(Config, RopeThetaFloatSyntax) {
    const std::vector<std::pair<std::string, float>> cases = {
        {"1e6", 1000000.0f}, {"500000", 500000.0f}, {"+2.5", 2.5f},           {"-1", -1.0f},      {"0", 0.0f},
        {"ten", 10000.0f},   {"", 10000.0f},        {" 1e6", 10000.0f},       {"1e6 ", 10000.0f}, {"1e", 10000.0f},
        {"0x10", 10000.0f},  {"1e39", INFINITY},    {"-Infinity", -INFINITY},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(read_ok({{"rope_theta", text}}).rope_theta, expected) << '"' << text << '"';
    // NaN is unequal to itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(read_ok({{"rope_theta", "NaN"}}).rope_theta));
    // Rounded to the nearest single: 0.1 is not exactly representable.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read_ok({{"rope_theta", "0.1"}}).rope_theta), 0x3DCCCCCDu);
}

// The order is part of the contract. Zero head counts are caught before the divisibility checks,
// which would otherwise divide by zero. With 512, 6 and 4 both divisions leave a remainder of 2,
// and the one of d_model is reported.
TEST(Config, ValidationMessagesInOrder) {
    const std::vector<std::pair<Meta, std::string>> cases = {
        // The first failing check wins even when later ones fail too.
        {{{"num_heads", "0"}, {"num_kv_heads", "0"}, {"d_model", "0"}, {"vocab_size", "0"}}, "num_heads must be > 0"},
        {{{"num_kv_heads", "0"}, {"d_model", "0"}, {"vocab_size", "0"}}, "num_kv_heads must be > 0"},
        {{{"d_model", "0"}, {"num_heads", "3"}, {"vocab_size", "0"}}, "d_model must be > 0"},
        {{{"d_model", "512"}, {"num_heads", "6"}, {"num_kv_heads", "4"}, {"vocab_size", "0"}},
         "d_model must be divisible by num_heads"},
        {{{"num_heads", "8"}, {"num_kv_heads", "3"}, {"vocab_size", "0"}},
         "num_heads must be divisible by num_kv_heads"},
        {{{"vocab_size", "0"}}, "vocab_size must be > 0"},
        // A zero read from "+0" is a zero like any other.
        {{{"num_heads", "+0"}}, "num_heads must be > 0"},
    };
    for (const auto& [meta, message] : cases) {
        const Loaded<ModelConfig> r = read(meta);
        // The assertion ends the test here because error() may be read only after a failed load.
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_EQ(r.error().message, message);
    }
}

// The rotary table has length * (head_dim / 2) entries: 1048576 * 32 = 33554432 for the default
// head width. With max_dec_len 4096 the default encoder length would exceed the limit as well, yet
// the message names the longer length. A length read from max_seq_len is reported as max_enc_len.
TEST(Config, SizesAboveTheLimitsAreRefused) {
    const std::vector<std::pair<Meta, std::string>> cases = {
        {{{"num_encoder_layers", "1025"}}, "num_encoder_layers 1025 is above the limit of 1024"},
        {{{"num_decoder_layers", "1000000000000000000"}},
         "num_decoder_layers 1000000000000000000 is above the limit of 1024"},
        {{{"max_enc_len", "1048577"}}, "max_enc_len 1048577 is above the limit of 1048576"},
        {{{"max_seq_len", "1048577"}}, "max_enc_len 1048577 is above the limit of 1048576"},
        // 2^63: rows x half would wrap to 0 with head_dim 4.
        {{{"max_dec_len", "9223372036854775808"}, {"d_model", "16"}},
         "max_dec_len 9223372036854775808 is above the limit of 1048576"},
        // The rotary table: 2^20 rows of half of a 64-wide head.
        {{{"max_enc_len", "1048576"}},
         "max_enc_len 1048576 with head_dim 64 needs a rotary table of 33554432 entries, above the limit of 8388608"},
        {{{"max_dec_len", "4096"}, {"d_model", "16777216"}, {"num_heads", "1"}, {"num_kv_heads", "1"}},
         "max_dec_len 4096 with head_dim 16777216 needs a rotary table of 34359738368 entries, above the limit of "
         "8388608"},
        {{{"max_enc_len", "1048576"}, {"d_model", "18446744073709551615"}, {"num_heads", "1"}, {"num_kv_heads", "1"}},
         "max_enc_len 1048576 with head_dim 18446744073709551615 needs a rotary table of more than 2^64 entries, "
         "above the limit of 8388608"},
        // In order: layers, lengths, table.
        {{{"num_encoder_layers", "5000"}, {"max_enc_len", "99999999"}},
         "num_encoder_layers 5000 is above the limit of 1024"},
    };
    for (const auto& [meta, message] : cases) {
        const std::optional<LoadError> error = check_limits(read_ok(meta));
        ASSERT_TRUE(error.has_value()) << message;
        EXPECT_EQ(error->message, message);
    }
    // At the limits.
    const ModelConfig c = read_ok({{"num_encoder_layers", "1024"},
                                   {"num_decoder_layers", "1024"},
                                   {"max_enc_len", "1048576"},
                                   {"max_dec_len", "1048576"},
                                   {"d_model", "128"},
                                   {"num_heads", "8"}});
    // Limits are inclusive. Here head_dim is 128 / 8 = 16, so the table has 1048576 * 8 = 8388608
    // entries, exactly the bound.
    EXPECT_EQ(check_limits(c), std::nullopt);
    EXPECT_EQ(c.max_enc_len * (c.head_dim() / 2), 8388608u);
}

// Loading refuses a zero only for the head counts, d_model and vocab_size; the zeros here pass, as
// does a negative rope_theta. The head width is 24 / 8 = 3.
TEST(Config, OtherZeroesAndOddSizesAreAccepted) {
    const ModelConfig c = read_ok({{"num_encoder_layers", "0"},
                                   {"num_decoder_layers", "0"},
                                   {"ffn_dim", "0"},
                                   {"max_enc_len", "0"},
                                   {"max_dec_len", "0"},
                                   {"d_model", "24"},
                                   {"num_heads", "8"},
                                   {"num_kv_heads", "8"},
                                   {"rope_theta", "-3"}});
    EXPECT_EQ(c.num_encoder_layers, 0u);
    EXPECT_EQ(c.max_dec_len, 0u);
    EXPECT_EQ(c.head_dim(), 3u);  // odd head width is not checked here
    EXPECT_EQ(c.rope_theta, -3.0f);
    // An unreadable zero is not a zero: the default stands and validation passes.
    EXPECT_EQ(read_ok({{"num_heads", "0.0"}}).num_heads, 8u);
}

}  // namespace
}  // namespace tovrel
