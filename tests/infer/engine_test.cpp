/*
 * Checks the engine from loading to answering: weights containers are built in memory, assembled
 * into an `Engine`, and then used for text generation, contrastive embedding and tool ranking. The
 * loading tests compare the exact standard error lines and error messages, so wording and order
 * count. The generation tests use layerless models whose embedding table encodes a chosen score
 * for each pair of tokens, which lets the expected output be worked out by hand. The embedding and
 * ranking tests use a small model filled with repeatable pseudo-random numbers and compare results
 * bit for bit with a computation written out in the test. An assembled engine is passed as const
 * and often serves several requests in a row, so a request must leave nothing behind that alters
 * the next.
 */
#include "generation.hpp"
#include "retrieval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "support/weights_container.hpp"
#include "weights.hpp"

namespace tovrel {
namespace {

// ---------------------------------------------------------------------------
// Building weights containers in memory

std::vector<std::string> lines_of(const std::string& text) {
    // `getline` yields no extra entry after a final newline, so empty output gives an empty vector
    // and one terminated warning gives exactly one element. Tests can therefore compare the whole
    // vector, and an unexpected extra line fails them.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Assembles while capturing standard error.
struct Assembled {
    // Holds either the engine or the load error, so check `ok()` before reading `value()` or
    // `error()`.
    Loaded<Engine> engine;
    std::vector<std::string> warnings;
};

// Takes the container by value and moves it on, so a caller that needs the same weights twice has
// to build them twice. The capture covers assembly only. The text is fetched before the result is
// built, so warnings are available for failed loads as well as successful ones.
Assembled assemble_capturing(WeightsContainer c, std::string_view vocab) {
    testing::internal::CaptureStderr();
    Loaded<Engine> e = assemble_engine(std::move(c), from_vocab_text(vocab));
    const std::string err = testing::internal::GetCapturedStderr();
    return Assembled{std::move(e), lines_of(err)};
}

// One piece per line, and the line position counted from 0 is the token id: 6 is " a" and 7 is "
// b". The bytes E2 96 81 are the word-start mark, which appears as a space in the piece texts. The
// literal is broken after `\x81` because a hex escape swallows following hex digits, so "\x81a"
// would be read as a single escape.
const char* const kSmallVocab =
    "<pad>\n</s>\n<s>\n<unk>\n<p>\n<sep>\n\xE2\x96\x81"
    "a\n\xE2\x96\x81"
    "b\n";

// Must match the loader's wording character for character, since the tests compare whole lines.
std::string missing(const std::string& name) { return "Warning: missing tensor " + name + ", using zeros"; }

// The warning lines of a container holding none of the projections.
std::vector<std::string> expected_missing(std::uint64_t enc, std::uint64_t dec, bool ffn) {
    // Reproduces the loader's reading order: encoder layers before decoder layers, and within a
    // layer feed-forward, self-attention, then cross-attention for the decoder only. Norms and
    // gates are left out because their absence gives no warning. Changing the order in which the
    // loader reads projections means changing this function too.
    std::vector<std::string> out;
    auto block = [&](const std::string& b, std::initializer_list<const char*> names) {
        for (const char* n : names) out.push_back(missing(b + "." + n));
    };
    for (std::uint64_t i = 0; i < enc; ++i) {
        const std::string p = "encoder." + std::to_string(i);
        if (ffn) block(p + ".ffn", {"gate_proj", "up_proj", "down_proj"});
        block(p + ".self_attn", {"wq", "wk", "wv", "wo"});
    }
    for (std::uint64_t i = 0; i < dec; ++i) {
        const std::string p = "decoder." + std::to_string(i);
        if (ffn) block(p + ".ffn", {"gate_proj", "up_proj", "down_proj"});
        block(p + ".self_attn", {"wq", "wk", "wv", "wo"});
        block(p + ".cross_attn", {"wq", "wk", "wv", "wo"});
    }
    return out;
}

// ---------------------------------------------------------------------------
// Assembly

TEST(AssembleEngine, MissingProjectionsWarnInReadingOrder) {
    // Default layer counts and heads; a narrow model keeps the embedding small.
    WeightsContainer c;
    // The width of 16 has to fit the default head count, because the heads are not overridden
    // here. The embedding then needs 8 x 16 = 128 values.
    c.metadata = {{"d_model", "16"}, {"vocab_size", "8"}};
    add_f32(c, "embedding", std::vector<float>(8 * 16, 0.5f));
    Assembled a = assemble_capturing(std::move(c), kSmallVocab);
    ASSERT_TRUE(a.engine.ok()) << a.engine.error().message;
    EXPECT_EQ(a.warnings, expected_missing(12, 8, false));
    // Twelve encoder layers with 4 projections and eight decoder layers with 8 give 48 + 64 = 112.
    // The literal guards against an error in `expected_missing` itself, which the comparison above
    // could not reveal.
    EXPECT_EQ(a.warnings.size(), 112u);
    const Engine& e = a.engine.value();
    EXPECT_EQ(e.max_dec_len, 512u);
    EXPECT_FALSE(e.contrastive_head.has_value());
    EXPECT_EQ(contrastive_dim(e), 0u);
    // The fatal form stops the test here, so the loops and lookups below do not run on a model of
    // the wrong shape.
    ASSERT_EQ(e.model.encoder_layers.size(), 12u);
    ASSERT_EQ(e.model.decoder_layers.size(), 8u);
    for (const EncoderLayer& l : e.model.encoder_layers) {
        // With `no_feedforward` absent from the metadata, layers have no feed-forward block at
        // all, which differs from having one filled with zeros. The activation and the gate then
        // keep their neutral values.
        EXPECT_FALSE(l.ffn.has_value());
        EXPECT_FALSE(l.ffn_norm.has_value());
        EXPECT_EQ(l.activation, Activation::None);
        EXPECT_EQ(l.ffn_gate, 0.0f);
    }
    EXPECT_EQ(e.piece_texts.size(), 8u);
    EXPECT_EQ(e.piece_texts[6], " a");
    EXPECT_EQ(e.token_table.size(), 8u);
    EXPECT_EQ(e.token_table.text(7), " b");
}

// Turning feed-forward on adds three warnings ahead of the attention ones in each layer, so 3
// encoder and 2 decoder layers give 3 x 7 + 2 x 11 = 43 lines. The blocks still exist with their
// full dimensions when their tensors are missing.
TEST(AssembleEngine, FeedForwardBlocksWarnBeforeAttention) {
    WeightsContainer c;
    c.metadata = {{"d_model", "16"},      {"vocab_size", "8"},         {"no_feedforward", "false"},
                  {"ffn_dim", "32"},      {"num_encoder_layers", "3"}, {"num_decoder_layers", "2"},
                  {"activation", "geglu"}};
    add_f32(c, "embedding", std::vector<float>(8 * 16, 0.5f));
    Assembled a = assemble_capturing(std::move(c), kSmallVocab);
    ASSERT_TRUE(a.engine.ok()) << a.engine.error().message;
    EXPECT_EQ(a.warnings, expected_missing(3, 2, true));
    const Model& m = a.engine.value().model;
    for (const DecoderLayer& l : m.decoder_layers) {
        ASSERT_TRUE(l.ffn.has_value());
        EXPECT_EQ(l.ffn->gate_proj.in_features, 16u);
        EXPECT_EQ(l.ffn->gate_proj.out_features, 32u);
        EXPECT_EQ(l.ffn->down_proj.in_features, 32u);
        EXPECT_EQ(l.ffn->down_proj.out_features, 16u);
        ASSERT_TRUE(l.ffn_norm.has_value());
        // A missing norm becomes `d_model` zeros without a warning. Zero is the neutral value,
        // because the norm's scale is 1 + w.
        EXPECT_EQ(*l.ffn_norm, std::vector<float>(16, 0.0f));
        EXPECT_EQ(l.activation, Activation::GeGlu);
    }
}

TEST(AssembleEngine, LoadErrors) {
    // Each case stops the load at one particular step. Several cases would also fail at a later
    // step, so the expected message fixes the order of the checks as well as the wording.
    struct Case {
        const char* what;
        std::map<std::string, std::string> metadata;
        // No value means the tensor is absent, while 0 means it is present but empty. The two give
        // different errors: "missing embedding tensor" against a size mismatch that reports 0.
        std::optional<std::uint64_t> embedding_len;
        bool other_tensors;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no embedding", {}, std::nullopt, true, "missing embedding tensor"},
        {"configuration first", {{"num_heads", "0"}}, std::nullopt, false, "num_heads must be > 0"},
        {"default sizes", {}, 100, false, "embedding size mismatch: got 100, expected 4194304"},
        {"small sizes",
         {{"d_model", "16"}, {"vocab_size", "8"}},
         129,
         false,
         "embedding size mismatch: got 129, expected 128"},
        {"empty embedding",
         {{"d_model", "16"}, {"vocab_size", "8"}},
         0,
         false,
         "embedding size mismatch: got 0, expected 128"},
        {"feed-forward of width 0",
         {{"d_model", "16"}, {"vocab_size", "8"}, {"no_feedforward", "0"}, {"ffn_dim", "0"}},
         128,
         false,
         "ffn_dim must be > 0 when feed-forward blocks are enabled"},
        // The product is printed exactly even when it does not fit 64 bits.
        {"huge product",
         {{"d_model", "4294967296"}, {"num_heads", "1"}, {"num_kv_heads", "1"}, {"vocab_size", "8589934592"}},
         4,
         false,
         "embedding size mismatch: got 4, expected 36893488147419103232"},
    };
    for (const Case& k : cases) {
        WeightsContainer c;
        c.metadata = {k.metadata.begin(), k.metadata.end()};
        // The test is for presence, not for a nonzero length, so a length of 0 still adds an empty
        // tensor.
        if (k.embedding_len) add_f32(c, "embedding", std::vector<float>(*k.embedding_len, 1.0f));
        // These tensors make the container non-empty, so the error has to come from the missing
        // embedding and not from a container without tensors.
        if (k.other_tensors) {
            add_f32(c, "encoder_final_norm", std::vector<float>(512, 0.0f));
            add_f32(c, "encoder.0.self_attn.wq", std::vector<float>(512 * 512, 0.0f));
        }
        Assembled a = assemble_capturing(std::move(c), kSmallVocab);
        // The message can only be read from a failed load, so an unexpected success ends the test
        // here and names the case.
        ASSERT_FALSE(a.engine.ok()) << k.what;
        EXPECT_EQ(a.engine.error().message, k.error) << k.what;
        EXPECT_TRUE(a.warnings.empty()) << k.what;  // nothing past the failing step is read
    }
}

// Sizes each within its limit whose products make one request cost hours or
// gigabytes, and tensors sharing one data range: refused, naming the limit.
TEST(AssembleEngine, PerRequestCostAndSharedDataAreBounded) {
    // Each case either names the start of the expected error or leaves it empty, which means the
    // load must succeed. Only a prefix is compared, so the limit that follows in the shared-data
    // message is not pinned.
    struct Case {
        const char* what;
        std::map<std::string, std::string> metadata;
        std::size_t shared_tensors;  // tensors pointing at one 1 MB range
        std::string error_start;
    };
    // The smallest useful model: width 2, one head and no layers. It stays far below the limits,
    // so whatever a case adds is what triggers the refusal.
    const std::map<std::string, std::string> small = {
        {"d_model", "2"},    {"num_heads", "1"},          {"num_kv_heads", "1"},
        {"vocab_size", "8"}, {"num_encoder_layers", "0"}, {"num_decoder_layers", "0"}};
    // Works on a copy of `small` and overwrites only the given keys, so no case affects the next.
    const auto with = [&](std::map<std::string, std::string> more) {
        std::map<std::string, std::string> m = small;
        for (auto& [k, v] : more) m[k] = v;
        return m;
    };
    const std::vector<Case> cases = {
        {"caches of 1024 layers x 2^20 steps", with({{"num_decoder_layers", "1024"}, {"max_dec_len", "1048576"}}), 0,
         "one request would hold 17200873552 bytes of key/value caches and buffers (num_decoder_layers x (max_enc_len "
         "+ max_dec_len) x key/value width, and the encoder's rows), above the per-request limit of 268435456"},
        {"attention of 512 layers x 2^14 steps", with({{"num_decoder_layers", "512"}, {"max_dec_len", "16384"}}), 0,
         "one request would take 584321335296 multiply-adds (layers x max_enc_len and max_dec_len x widths), above the "
         "per-request limit of 2147745792 for 64 bytes of tensor data"},
        {"70 tensors on one range", small, 70, "tensors share 72351744 bytes of data"},
        {"a few tensors on one range", small, 3, ""},
    };
    for (const Case& k : cases) {
        WeightsContainer c;
        c.metadata = {k.metadata.begin(), k.metadata.end()};
        // Eight rows of width 2 give 16 floats, or 64 bytes. That is the "64 bytes of tensor data"
        // quoted in the multiply-add message, so resizing this tensor changes the expected text.
        add_f32(c, "embedding", std::vector<float>(16, 0.0f));
        if (k.shared_tensors != 0) {
            const std::vector<std::uint8_t> range(1 << 20, 0);
            add_raw(c, "shared0", Dtype::I8, {range.size()}, range.data(), range.size());
            // Copies the tensor's entry and not its bytes, so all the names refer to one range.
            // With 70 tensors the error reports 69 x 1048576 = 72351744 bytes: the first use is
            // not counted, only the repeats. Three tensors repeat just 2 MB, which is accepted.
            for (std::size_t i = 1; i < k.shared_tensors; ++i)
                c.tensors["shared" + std::to_string(i)] = c.tensors["shared0"];
        }
        Assembled a = assemble_capturing(std::move(c), kSmallVocab);
        if (k.error_start.empty()) {
            EXPECT_TRUE(a.engine.ok()) << k.what;
            continue;
        }
        ASSERT_FALSE(a.engine.ok()) << k.what;
        // `rfind` with position 0 can only match at the very start, so this is a prefix test that
        // does not search the rest of the message.
        EXPECT_EQ(a.engine.error().message.rfind(k.error_start, 0), 0u) << k.what << ": " << a.engine.error().message;
    }
}

// Follows single tensors to the fields they fill. Values are chosen to differ from the defaults
// and from each other, so a tensor read under a wrong name or put in a wrong layer shows up.
TEST(AssembleEngine, GatesNormsAndNames) {
    WeightsContainer c;
    c.metadata = {{"d_model", "4"},    {"num_heads", "2"},           {"num_kv_heads", "1"},
                  {"vocab_size", "8"}, {"num_encoder_layers", "11"}, {"num_decoder_layers", "1"}};
    add_f32(c, "embedding", std::vector<float>(8 * 4, 0.25f));
    // Only the first value of a gate is used: 0.7 is expected below and 5.0 is ignored.
    add_f32(c, "encoder.0.self_attn_gate", {0.7f, 5.0f});
    add_raw(c, "decoder.0.self_attn_gate", Dtype::F32, {0}, nullptr, 0);  // present, no values
    add_f32(c, "decoder.0.cross_attn_gate", {-1.5f});
    // The encoder's attention norm is ".norm"; ".self_attn_norm" is not read.
    add_f32(c, "encoder.0.self_attn_norm", {1, 2, 3, 4});
    add_f32(c, "encoder.1.norm", {5, 6, 7});  // taken at its stored length
    add_f32(c, "decoder.0.self_attn_norm", {0.5f, 0.5f, 0.5f, 0.5f});
    // The counterpart of the encoder case: a decoder layer reads ".self_attn_norm" and ignores
    // ".norm". The nines must therefore appear nowhere, and layer 0 ends up with 0.5 in each
    // place.
    add_f32(c, "decoder.0.norm", {9, 9, 9, 9});
    add_f32(c, "encoder.3.self_attn.q_norm", {0.1f, 0.2f});
    add_f32(c, "decoder_final_norm", {1, 1, 1, 1});
    // Layer 10 exists; layer 11 does not (11 encoder layers).
    std::vector<float> wq(16);
    // Gives the sixteen entries distinct values from -8 to 7, so a transposed or shifted matrix
    // would quantize to different bytes.
    for (std::size_t i = 0; i < wq.size(); ++i) wq[i] = static_cast<float>(i) - 8.0f;
    add_f32(c, "encoder.10.self_attn.wq", wq);
    add_f32(c, "encoder.11.self_attn.wq", wq);
    Assembled a = assemble_capturing(std::move(c), kSmallVocab);
    ASSERT_TRUE(a.engine.ok()) << a.engine.error().message;

    std::vector<std::string> want = expected_missing(11, 1, false);
    // The only projection supplied for an existing layer is number 10's `wq`, so exactly that line
    // goes. The tensor for layer 11 is passed over silently and adds no line, because only the
    // layers counted in the metadata are read.
    std::erase(want, missing("encoder.10.self_attn.wq"));
    EXPECT_EQ(a.warnings, want);

    const Model& m = a.engine.value().model;
    const std::vector<float> zeros4(4, 0.0f), zeros2(2, 0.0f);
    EXPECT_EQ(m.encoder_layers[0].self_attn_gate, 0.7f);
    EXPECT_EQ(m.encoder_layers[1].self_attn_gate, 0.0f);
    EXPECT_EQ(m.encoder_layers[0].self_attn_norm, zeros4);
    // Three values are kept although the width is 4. Stored norms are neither padded nor rejected
    // on load.
    EXPECT_EQ(m.encoder_layers[1].self_attn_norm, (std::vector<float>{5, 6, 7}));
    EXPECT_EQ(m.encoder_layers[3].self_attn.q_norm, (std::vector<float>{0.1f, 0.2f}));
    EXPECT_EQ(m.encoder_layers[3].self_attn.k_norm, zeros2);
    EXPECT_EQ(m.encoder_layers[0].self_attn.q_norm, zeros2);
    EXPECT_EQ(m.decoder_layers[0].self_attn_gate, 0.0f);
    EXPECT_EQ(m.decoder_layers[0].cross_attn_gate, -1.5f);
    EXPECT_EQ(m.decoder_layers[0].self_attn_norm, std::vector<float>(4, 0.5f));
    EXPECT_EQ(m.decoder_layers[0].cross_attn_norm, zeros4);
    EXPECT_EQ(m.encoder_final_norm, zeros4);
    EXPECT_EQ(m.decoder_final_norm, std::vector<float>(4, 1.0f));

    // Sizes: head_dim 2, kv_dim 2.
    const AttentionBlock& b = m.decoder_layers[0].cross_attn;
    EXPECT_EQ(b.wq.in_features, 4u);
    EXPECT_EQ(b.wq.out_features, 4u);
    EXPECT_EQ(b.wk.out_features, 2u);
    EXPECT_EQ(b.wv.out_features, 2u);
    EXPECT_EQ(b.wo.in_features, 4u);
    EXPECT_EQ(b.wo.out_features, 4u);
    // A float matrix is quantized while loading. Running the same routine on the same values must
    // give identical packed bytes and scales.
    const QuantMatrix stored = quantize(wq, 4, 4);
    EXPECT_EQ(m.encoder_layers[10].self_attn.wq.packed, stored.packed);
    EXPECT_EQ(m.encoder_layers[10].self_attn.wq.scales, stored.scales);
}

// The length of the bias sets the hidden width. The hidden kernel must then hold d_model x hidden
// values, and the projection must be a multiple of the hidden width, with the quotient as output
// width. In the valid case that is bias 3, kernel 4 x 3 = 12 and projection 12 / 3 = 4. A bad
// shape costs one warning and the head, but the load still succeeds.
TEST(AssembleEngine, ContrastiveHeadAcceptance) {
    const std::string line = "[tovrel] contrastive head shape mismatch \xE2\x80\x94 skipping";
    struct Case {
        const char* what;
        // As with the embedding, no value means an absent tensor and 0 an empty one. An absent
        // tensor drops the head silently, while an empty bias counts as a shape mismatch and is
        // reported.
        std::optional<std::size_t> proj, hidden, bias;
        bool head;
        bool warned;
        std::uint64_t out_dim;
    };
    // d_model is 4.
    const std::vector<Case> cases = {
        {"valid", 12, 4 * 3, 3, true, false, 4},
        {"empty projection", 0, 4 * 3, 3, true, false, 0},
        {"empty bias", 6, 0, 0, false, true, 0},
        {"empty bias, kernels present", 6, 4 * 3, 0, false, true, 0},
        {"hidden kernel size", 12, 4 * 3 + 1, 3, false, true, 0},
        {"hidden kernel for other width", 12, 5 * 3, 3, false, true, 0},
        {"projection not a multiple", 10, 4 * 4, 4, false, true, 0},
        {"no projection", std::nullopt, 4 * 3, 3, false, false, 0},
        {"no hidden kernel", 12, std::nullopt, 3, false, false, 0},
        {"no bias", 12, 4 * 3, std::nullopt, false, false, 0},
    };
    for (const Case& k : cases) {
        WeightsContainer c;
        c.metadata = {{"d_model", "4"},    {"num_heads", "1"},          {"num_kv_heads", "1"},
                      {"vocab_size", "8"}, {"num_encoder_layers", "0"}, {"num_decoder_layers", "0"}};
        add_f32(c, "embedding", std::vector<float>(8 * 4, 0.25f));
        if (k.proj) add_f32(c, "contrastive_proj_kernel", std::vector<float>(*k.proj, 0.5f));
        if (k.hidden) add_f32(c, "contrastive_hidden_kernel", std::vector<float>(*k.hidden, 0.5f));
        if (k.bias) add_f32(c, "contrastive_hidden_bias", std::vector<float>(*k.bias, 0.5f));
        Assembled a = assemble_capturing(std::move(c), kSmallVocab);
        ASSERT_TRUE(a.engine.ok()) << k.what;
        const Engine& e = a.engine.value();
        EXPECT_EQ(e.contrastive_head.has_value(), k.head) << k.what;
        EXPECT_EQ(a.warnings, k.warned ? std::vector<std::string>{line} : std::vector<std::string>{}) << k.what;
        // The result is 0 both without a head and with a head whose projection is empty, so a
        // dimension of 0 does not prove that the head is absent. The check on `has_value()` tells
        // the two apart.
        EXPECT_EQ(contrastive_dim(e), k.out_dim) << k.what;
        if (k.head) {
            EXPECT_EQ(e.contrastive_head->hidden_dim, 3u) << k.what;
            EXPECT_EQ(e.contrastive_head->out_dim, k.out_dim) << k.what;
        }
    }
}

TEST(AssembleEngine, ContrastiveLineComesAfterLayerWarnings) {
    WeightsContainer c;
    c.metadata = {{"d_model", "4"},    {"num_heads", "1"},          {"num_kv_heads", "1"},
                  {"vocab_size", "8"}, {"num_encoder_layers", "1"}, {"num_decoder_layers", "0"}};
    add_f32(c, "embedding", std::vector<float>(8 * 4, 0.25f));
    add_f32(c, "contrastive_proj_kernel", {1, 2});
    add_f32(c, "contrastive_hidden_kernel", {1, 2});
    // An empty bias makes the head unacceptable, which is the simplest way to get the mismatch
    // line. It has to follow the four attention warnings of the single encoder layer.
    add_f32(c, "contrastive_hidden_bias", {});
    Assembled a = assemble_capturing(std::move(c), kSmallVocab);
    ASSERT_TRUE(a.engine.ok());
    std::vector<std::string> want = expected_missing(1, 0, false);
    want.push_back("[tovrel] contrastive head shape mismatch \xE2\x80\x94 skipping");
    EXPECT_EQ(a.warnings, want);
}

// An absent matrix is replaced by zeros with a warning, but a stored one with too few bytes stops
// the load. Assembly must pass on the message of `load_matrix` unchanged.
TEST(AssembleEngine, StoredMatrixTooShortIsALoadError) {
    // A factory, because assembly consumes its container and the test needs the same faulty
    // weights twice.
    auto make = [] {
        WeightsContainer c;
        c.metadata = {{"d_model", "64"},   {"num_heads", "1"},          {"num_kv_heads", "1"},
                      {"vocab_size", "8"}, {"num_encoder_layers", "1"}, {"num_decoder_layers", "0"}};
        add_f32(c, "embedding", std::vector<float>(8 * 64, 0.25f));
        // 64 -> 64 needs 32 pairs x 64 rows = 2048 bytes and 2 x 64 scales.
        const std::vector<std::uint8_t> packed(1000, 0x11);
        add_raw(c, "encoder.0.self_attn.wk", Dtype::I4, {64, 32}, packed.data(), packed.size());
        add_f32(c, "encoder.0.self_attn.wk.scale", std::vector<float>(128, 0.5f));
        return c;
    };
    WeightsContainer probe = make();
    // Keeps anything the direct load prints out of the test output. It has to end before
    // `assemble_capturing` starts its own capture, since googletest allows only one capture of
    // standard error at a time.
    testing::internal::CaptureStderr();
    Loaded<QuantMatrix> direct = load_matrix(probe, "encoder.0.self_attn.wk", 64, 64);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(direct.ok());

    Assembled a = assemble_capturing(make(), kSmallVocab);
    ASSERT_FALSE(a.engine.ok());
    EXPECT_EQ(a.engine.error().message, direct.error().message);
}

// ---------------------------------------------------------------------------
// A model whose next token depends only on the current one.
//
// Without layers, decode_step's logits are inv * sum_d f_d E[a]_d E[v]_d for
// the current token a, where f_d = 1 + w_d comes from the decoder's final
// norm. With f_d = +1 or -1 every symmetric score table G[a][v] can be
// realised: each pair (a, b) gets two dimensions, (+1, -1), where E[a] holds
// (s, s) and E[b] holds (s, -s), so G[a][b] = 2 s^2 and neither diagonal
// changes; a self score G[a][a] gets one +1 dimension holding sqrt(g).

struct Edge {
    // The score applies in both directions, so an edge (1, 8) also lets 8 lead back to 1. `g` must
    // not be negative, because its square root is stored.
    std::uint32_t a, b;
    float g;
};

struct ChainSpec {
    std::string vocab;
    // The number of embedding rows, which may exceed the number of pieces in `vocab`. Ids past the
    // last piece can then be chosen but have no text.
    std::uint64_t vocab_size = 0;
    std::vector<Edge> edges;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;  // (to, from): row to = row from
    std::map<std::string, std::string> metadata;
};

WeightsContainer chain_container(const ChainSpec& spec) {
    std::uint64_t dims = 0;
    // The width follows from the edges, one dimension for a self score and two for a pair. No two
    // edges share a dimension, which keeps their scores from mixing.
    for (const Edge& e : spec.edges) dims += e.a == e.b ? 1 : 2;
    // A spec without edges still needs a width of at least 1. Its single column stays zero, so all
    // tokens score the same.
    const std::uint64_t d = std::max<std::uint64_t>(dims, 1);
    std::vector<float> emb(spec.vocab_size * d, 0.0f);
    std::vector<float> norm(d, 0.0f);
    std::uint64_t at = 0;
    for (const Edge& e : spec.edges) {
        if (e.a == e.b) {
            emb[e.a * d + at] = std::sqrt(e.g);
            at += 1;
        } else {
            // For the edge (1, 8) with g = 4, s is the square root of 2. The pair scores 2 x 1 +
            // (-2) x (-1) = 4, while each token with itself scores 2 - 2 = 0. Without the negative
            // second dimension both tokens would also gain a self score and could repeat.
            const float s = std::sqrt(e.g / 2.0f);
            emb[e.a * d + at] = s;
            emb[e.a * d + at + 1] = s;
            emb[e.b * d + at] = s;
            emb[e.b * d + at + 1] = -s;
            // The scale is 1 + w, so -2 gives the factor -1. The other entries stay 0 and give +1.
            norm[at + 1] = -2.0f;
            at += 2;
        }
    }
    // Runs after all edges are written, because it copies finished rows. The two rows are then
    // bit-identical, so their scores tie exactly and not just approximately.
    for (auto [to, from] : spec.copies)
        std::copy_n(emb.begin() + static_cast<std::ptrdiff_t>(from * d), d,
                    emb.begin() + static_cast<std::ptrdiff_t>(to * d));
    WeightsContainer c;
    c.metadata = {{"d_model", std::to_string(d)}, {"num_heads", "1"},
                  {"num_kv_heads", "1"},          {"vocab_size", std::to_string(spec.vocab_size)},
                  {"num_encoder_layers", "0"},    {"num_decoder_layers", "0"},
                  {"max_enc_len", "64"},          {"max_dec_len", "8"}};
    // Applied last, so a test can override defaults such as `max_dec_len`, which is 8 unless
    // stated otherwise.
    for (const auto& [k, v] : spec.metadata) c.metadata[k] = v;
    add_f32(c, "embedding", emb);
    add_f32(c, "decoder_final_norm", norm);
    return c;
}

Engine chain_engine(const ChainSpec& spec) {
    Loaded<Engine> e = assemble_engine(chain_container(spec), from_vocab_text(spec.vocab));
    // A fatal assertion is only allowed in a function returning void, so the load error is
    // recorded with the non-fatal form.
    if (!e.ok()) ADD_FAILURE() << e.error().message;
    return std::move(e).value();
}

struct Recorded {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> pieces;
};

// Appends to `rec` without clearing it, so reusing a record over several calls collects all their
// tokens. The pieces are copied into strings and do not depend on the views outliving the hook
// call.
std::string generate_recording(const Engine& e, std::string_view q, std::string_view tools, Recorded& rec) {
    TokenHook hook = [&rec](std::uint32_t id, std::string_view piece) {
        rec.ids.push_back(id);
        rec.pieces.emplace_back(piece);
    };
    return generate(e, q, tools, &hook);
}

// Ids 0-5 have fixed roles; 6 " a", 7 " b", 8 "x", 9 "y", 10 "<p>"-like.
const char* const kChainVocab =
    "<pad>\n</s>\n<s>\n<unk>\n<p>\n<sep>\n\xE2\x96\x81"
    "a\n\xE2\x96\x81"
    "b\nx\ny\nzz\n";

TEST(Generate, StopsAtMaxDecLenWhenEndIsNeverChosen) {
    // Decoding starts from the end id, 1. There 8 scores 4 and the others 0; from 8 the self score
    // of 9 beats the 4 that leads back to 1. The model therefore repeats "x" until the step limit
    // of 3 ends it.
    ChainSpec spec{kChainVocab, 11, {{1, 8, 4.0f}, {8, 8, 9.0f}}, {}, {{"max_dec_len", "3"}}};
    const Engine e = chain_engine(spec);
    Recorded rec;
    EXPECT_EQ(generate_recording(e, "a", "", rec), "xxx");
    EXPECT_EQ(rec.ids, (std::vector<std::uint32_t>{8, 8, 8}));
    EXPECT_EQ(rec.pieces, (std::vector<std::string>{"x", "x", "x"}));

    spec.metadata["max_dec_len"] = "0";
    Recorded none;
    EXPECT_EQ(generate_recording(chain_engine(spec), "a", "", none), "");
    EXPECT_TRUE(none.ids.empty());
}

// An interrupt check that reports a pending interruption on its n-th poll.
struct PollCounter {
    int polls = 0;
    int fire_at = 0;
    static bool pending(void* self) {
        auto* c = static_cast<PollCounter*>(self);
        // Counts first and then compares for equality, so it fires exactly once: with `fire_at` 3,
        // polls 1 and 2 pass, 3 fires, and 4 onwards pass again. A `fire_at` of 0 never fires on a
        // counter that starts at 0.
        return ++c->polls == c->fire_at;
    }
};

TEST(Interrupt, LoadingAndDecodingStopBetweenUnitsAndLeaveNothingChanged) {
    // Loading polls once per layer: three encoder and two decoder layers, all
    // missing, are five polls; firing on the fourth abandons the load.
    WeightsContainer c;
    c.metadata = {{"d_model", "4"},          {"num_heads", "1"},          {"num_kv_heads", "1"},
                  {"vocab_size", "8"},       {"num_encoder_layers", "3"}, {"num_decoder_layers", "2"},
                  {"no_feedforward", "true"}};
    add_f32(c, "embedding", std::vector<float>(32, 0.25f));
    PollCounter loading{0, 4};
    const InterruptCheck check{&PollCounter::pending, &loading};
    // The capture is closed by hand after the throwing call. `assemble_capturing` does not fit
    // here, as it takes no interrupt check.
    testing::internal::CaptureStderr();
    EXPECT_THROW((void)assemble_engine(std::move(c), from_vocab_text(kSmallVocab), &check), Interrupted);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(loading.polls, 4);

    // Decoding polls before every step: the third poll stops a call that
    // would take three steps, and the same engine then answers in full.
    ChainSpec spec{kChainVocab, 11, {{1, 8, 4.0f}, {8, 8, 9.0f}}, {}, {{"max_dec_len", "3"}}};
    const Engine e = chain_engine(spec);
    PollCounter decoding{0, 3};
    const InterruptCheck stop{&PollCounter::pending, &decoding};
    EXPECT_THROW((void)generate(e, "a", "", nullptr, &stop), Interrupted);
    EXPECT_EQ(decoding.polls, 3);
    // Uses the same check again: its counter stands at 3, so the whole answer comes through. This
    // shows that the interrupted call left the engine usable.
    EXPECT_EQ(generate(e, "a", "", nullptr, &stop), "xxx");  // polls 4 to 6 never fire
}

TEST(Generate, EndsOnEndIdWithoutCallingTheHookForIt) {
    // 1 -> 8 -> 1. (Without the grammar, scores are symmetric, so an unmasked
    // path can only return to the end id after one token.)
    ChainSpec spec{kChainVocab, 11, {{1, 8, 4.0f}}, {}, {}};
    Recorded rec;
    const Engine e = chain_engine(spec);
    EXPECT_EQ(generate_recording(e, "a b", "", rec), "x");
    EXPECT_EQ(rec.ids, (std::vector<std::uint32_t>{8}));
    EXPECT_EQ(generate(e, "a b", ""), "x");  // the same without a hook

    // The first chosen id is the end id: empty result, no hook call.
    ChainSpec at_once{kChainVocab, 11, {{1, 1, 4.0f}}, {}, {}};
    Recorded none;
    EXPECT_EQ(generate_recording(chain_engine(at_once), "a", "", none), "");
    EXPECT_TRUE(none.ids.empty());
}

TEST(Generate, TiesGoToTheHigherId) {
    // Rows 8 and 9 are equal, so every score involving them ties.
    ChainSpec spec{kChainVocab, 11, {{1, 8, 4.0f}, {8, 8, 9.0f}}, {{9, 8}}, {{"max_dec_len", "2"}}};
    Recorded rec;
    EXPECT_EQ(generate_recording(chain_engine(spec), "a", "", rec), "yy");
    EXPECT_EQ(rec.ids, (std::vector<std::uint32_t>{9, 9}));

    // All logits zero (an all-zero embedding): the last id wins.
    ChainSpec flat{kChainVocab, 11, {}, {}, {{"max_dec_len", "1"}}};
    Recorded last;
    EXPECT_EQ(generate_recording(chain_engine(flat), "a", "", last), "zz");
    EXPECT_EQ(last.ids, (std::vector<std::uint32_t>{10}));
}

TEST(Generate, IdsBeyondTheVocabularyGiveEmptyPieces) {
    // vocab_size 14 > 11 pieces; 1 -> 13 -> 8 -> 13 ...
    ChainSpec spec{kChainVocab, 14, {{1, 13, 4.0f}, {13, 8, 6.0f}}, {}, {{"max_dec_len", "3"}}};
    Recorded rec;
    EXPECT_EQ(generate_recording(chain_engine(spec), "a", "", rec), "x");
    EXPECT_EQ(rec.ids, (std::vector<std::uint32_t>{13, 8, 13}));
    EXPECT_EQ(rec.pieces, (std::vector<std::string>{"", "x", ""}));
}

TEST(Generate, PrefixPieceIsStrippedOnce) {
    struct Case {
        const char* max_dec_len;
        std::string result;
    };
    // 1 -> 4 -> 4 ...: the generated text is "<p>" repeated.
    for (const Case& k : {Case{"1", ""}, Case{"2", "<p>"}, Case{"3", "<p><p>"}}) {
        ChainSpec spec{kChainVocab, 11, {{1, 4, 4.0f}, {4, 4, 9.0f}}, {}, {{"max_dec_len", k.max_dec_len}}};
        EXPECT_EQ(generate(chain_engine(spec), "a", ""), k.result) << k.max_dec_len;
    }
    // Only at the front: 1 -> 8 -> 4 -> 4.
    ChainSpec later{kChainVocab, 11, {{1, 8, 4.0f}, {8, 4, 6.0f}, {4, 4, 9.0f}}, {}, {{"max_dec_len", "3"}}};
    EXPECT_EQ(generate(chain_engine(later), "a", ""), "x<p><p>");
    // Leading whitespace goes first (" a" decodes to "a"), then the prefix
    // would be looked for: "a<p>" keeps it.
    ChainSpec ws{kChainVocab, 11, {{1, 6, 4.0f}, {6, 4, 6.0f}, {4, 4, 9.0f}}, {}, {{"max_dec_len", "2"}}};
    EXPECT_EQ(generate(chain_engine(ws), "a", ""), "a<p>");
    // A vocabulary of four entries strips nothing (and has no id 4 to read).
    ChainSpec tiny{"<pad>\n</s>\nq\n<unk>\n", 8, {{1, 2, 4.0f}, {2, 2, 9.0f}}, {}, {{"max_dec_len", "2"}}};
    EXPECT_EQ(generate(chain_engine(tiny), "q", ""), "qq");
}

TEST(Generate, EmptyRequestsDoNotRunTheModel) {
    // vocab_size 5 has no row for SEPARATOR_ID, so running the model on any
    // encoder input is an internal fault.
    ChainSpec spec{kChainVocab, 5, {{1, 2, 1.0f}}, {}, {}};
    const Engine e = chain_engine(spec);
    // Shows that an ordinary request really does reach the model and fails. The empty results
    // below are then evidence that the model was not run at all.
    EXPECT_THROW(generate(e, "a", ""), InternalFault);
    Recorded rec;
    EXPECT_EQ(generate_recording(e, "", "", rec), "");
    EXPECT_EQ(generate_recording(e, " \t\n", "   ", rec), "");
    EXPECT_TRUE(rec.ids.empty());

    // With no room for encoder input, even a request with a query and tools is treated as empty.
    spec.metadata["max_enc_len"] = "0";
    const Engine zero = chain_engine(spec);
    EXPECT_EQ(generate_recording(zero, "a b", "[{\"name\":\"f\"}]", rec), "");
    EXPECT_TRUE(rec.ids.empty());
}

// One place is always kept for the separator and one for the tools. The query therefore gets at
// most limit - 2 ids, and the tools fill what is left. With 20 query ids, 30 tool ids and limit 10
// this gives 8 + 1 + 1; a query of 3 ids leaves 6 for the tools. The reserved tool place is not
// handed back when there are no tools, so 20 and 0 give only 9 ids.
TEST(EncoderInput, LayoutAndTruncation) {
    // Consecutive ids starting at `first`. Queries start at 100 and tools at 1000, so a wrong
    // result shows which part was cut and from which end.
    auto ids = [](std::uint32_t first, std::size_t n) {
        std::vector<std::uint32_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<std::uint32_t>(i);
        return v;
    };
    auto cat = [](std::vector<std::uint32_t> a, std::vector<std::uint32_t> b) {
        a.push_back(SEPARATOR_ID);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::size_t qn, tn;
        std::uint64_t limit;
        std::vector<std::uint32_t> want;
    };
    const std::vector<Case> cases = {
        {0, 0, 10, {}},
        {3, 4, 0, {}},
        {20, 30, 1, {SEPARATOR_ID}},
        {0, 30, 1, {SEPARATOR_ID}},
        {20, 0, 1, {SEPARATOR_ID}},
        {20, 30, 2, {SEPARATOR_ID, 1000}},
        {20, 30, 3, cat(ids(100, 1), ids(1000, 1))},
        {20, 30, 10, cat(ids(100, 8), ids(1000, 1))},
        {3, 30, 10, cat(ids(100, 3), ids(1000, 6))},
        {0, 30, 10, cat({}, ids(1000, 9))},
        {20, 0, 10, cat(ids(100, 8), {})},
        {3, 4, 10, cat(ids(100, 3), ids(1000, 4))},
        {8, 1, 10, cat(ids(100, 8), ids(1000, 1))},
    };
    for (const Case& k : cases) {
        const auto q = ids(100, k.qn);
        const auto t = ids(1000, k.tn);
        const auto got = encoder_input(q, t, k.limit);
        EXPECT_EQ(got, k.want) << k.qn << " " << k.tn << " " << k.limit;
        EXPECT_LE(got.size(), k.limit);
    }
}

// Ids 6.. are the pieces a tool call is written with.
const char* const kToolVocab =
    "<pad>\n</s>\n<s>\n<unk>\n<p>\n<sep>\n"
    "{\"name\":\"\n"  // 6
    "get_weather\n"   // 7
    "\"}\n"           // 8
    "xyz\n"           // 9
    "\xE2\x96\x81"
    "city\n";  // 10

const char* const kToolsCompact =
    R"([{"name":"getWeather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}])";
const char* const kToolsSpaced =
    R"([{"name": "getWeather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}])";

TEST(Generate, ToolNamesAreConstrainedAndRestored) {
    // 1 -> 6 ({"name":"); from 6 the model prefers 9 (xyz) over 7
    // (get_weather), but inside the name only 7 continues a known name;
    // 7 -> 8 ("}), 8 -> end. Unconstrained, 9 and 6 alternate.
    ChainSpec spec{kToolVocab, 11, {{1, 6, 5.0f}, {6, 9, 6.0f}, {6, 7, 2.0f}, {7, 8, 3.0f}, {8, 1, 4.0f}}, {}, {}};
    const Engine e = chain_engine(spec);
    EXPECT_EQ(generate(e, "weather in paris", kToolsCompact), R"({"name":"getWeather"})");
    EXPECT_EQ(generate(e, "weather in paris", kToolsSpaced), R"({"name":"getWeather"})");
    // An empty tool list puts no constraint on the names. Ids 6 and 9 then alternate for the 8
    // steps allowed, which gives the pair four times.
    EXPECT_EQ(generate(e, "weather in paris", "[]"), R"({"name":"xyz{"name":"xyz{"name":"xyz{"name":"xyz)");

    const PreparedRequest compact = prepare_request(e, "weather in paris", kToolsCompact);
    const PreparedRequest spaced = prepare_request(e, "weather in paris", kToolsSpaced);
    ASSERT_EQ(compact.tools.size(), 1u);
    ASSERT_EQ(spaced.tools.size(), 1u);
    EXPECT_EQ(spaced.tools[0].name, "getWeather");
    EXPECT_EQ(spaced.tools[0].snake_name, "get_weather");
    EXPECT_EQ(spaced.tools[0].param_names, std::vector<std::string>{"city"});
    // Spacing in the tools text must not reach the model, so both spellings lead to the same
    // encoder ids.
    EXPECT_EQ(compact.input, spaced.input);
    // The encoder reads the renamed, compacted tools text.
    const auto q = e.tokenizer.encode_text("weather in paris");
    // The model works with the snake_case name and the caller sees the original one. The name is
    // converted before encoding and changed back in the generated text, which is why the results
    // above read "getWeather".
    const auto t = e.tokenizer.encode_text(
        R"([{"name":"get_weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}])");
    EXPECT_EQ(compact.input, encoder_input(q, t, 64));
}

TEST(PlanCall, EncoderToolsChangeOnlyWhatTheEncoderReads) {
    ChainSpec spec{kToolVocab, 11, {{1, 6, 5.0f}, {6, 9, 6.0f}, {6, 7, 2.0f}, {7, 8, 3.0f}, {8, 1, 4.0f}}, {}, {}};
    const Engine e = chain_engine(spec);
    CallOptions plain;
    plain.strict = false;
    CallOptions viewed = plain;
    // The view lists the tool without its parameters. The plan can therefore only know "city" if
    // it still reads the request's own tools text.
    viewed.encoder_tools = R"([{"name": "getWeather"}])";
    // `std::get` throws if the planner returned another alternative than a plan, which fails the
    // test right here.
    const auto a = std::get<CallPlan>(plan_call(e, "weather in paris", kToolsSpaced, plain));
    const auto b = std::get<CallPlan>(plan_call(e, "weather in paris", kToolsSpaced, viewed));
    // The encoder reads the view, renamed and compacted like any tools text...
    const auto q = e.tokenizer.encode_text("weather in paris");
    EXPECT_EQ(b.request.input, encoder_input(q, e.tokenizer.encode_text(R"([{"name":"get_weather"}])"), 64));
    EXPECT_NE(a.request.input, b.request.input);
    // ...while the tools, their parameters and the grammar come from the request's tools text.
    ASSERT_EQ(b.request.tools.size(), 1u);
    EXPECT_EQ(b.request.tools[0].param_names, std::vector<std::string>{"city"});
    ASSERT_EQ(b.grammar_tools.size(), 1u);
    EXPECT_EQ(b.grammar_tools[0].param_names, a.grammar_tools[0].param_names);
}

TEST(Generate, MemoryExhaustionInsideARequestPropagates) {
    ChainSpec spec{kChainVocab, 11, {{1, 8, 4.0f}}, {}, {}};
    const Engine e = chain_engine(spec);
    // The hook runs inside `generate`, so its exception has to travel through the decoding loop to
    // the caller without being swallowed or turned into another error.
    TokenHook failing = [](std::uint32_t, std::string_view) { throw std::bad_alloc(); };
    EXPECT_THROW(generate(e, "a", "", &failing), std::bad_alloc);
    EXPECT_EQ(generate(e, "a", ""), "x");  // the engine is still whole
}

TEST(Generate, NestedRequestsFromTheHook) {
    ChainSpec spec{kChainVocab, 14, {{1, 13, 4.0f}, {13, 8, 6.0f}}, {}, {{"max_dec_len", "3"}}};
    const Engine e = chain_engine(spec);
    std::vector<std::string> inner;
    // Starts a whole request on the same engine while the outer one is in mid-decoding. The outer
    // call yields 13, 8, 13, so the hook runs three times, and each inner call must give "x" by
    // itself. Decoding state kept in the engine would spoil both. The inner calls pass no hook,
    // which ends the recursion.
    TokenHook hook = [&](std::uint32_t, std::string_view) { inner.push_back(generate(e, "b", "")); };
    EXPECT_EQ(generate(e, "a", "", &hook), "x");
    EXPECT_EQ(inner, (std::vector<std::string>{"x", "x", "x"}));
}

// ---------------------------------------------------------------------------
// Contrastive embedding and ranking

const char* const kWordVocab =
    "<pad>\n</s>\n<s>\n<unk>\n<p>\n<sep>\n"
    "\xE2\x96\x81"
    "red\n\xE2\x96\x81"
    "green\n\xE2\x96\x81"
    "blue\n\xE2\x96\x81"
    "fish\n\xE2\x96\x81"
    "cat\n";

// Deterministic values in [-1, 1).
float pseudo(std::uint32_t i) {
    // Unsigned arithmetic wraps by definition, so the values are the same on every platform. The
    // remainder 0 maps to -1 and 1999 to 0.999.
    std::uint32_t x = i * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<float>(x % 2000u) / 1000.0f - 1.0f;
}

Engine head_engine(std::uint64_t hidden, std::uint64_t out, std::uint64_t max_enc_len = 64) {
    const std::uint64_t d = 8, vocab = 11;
    WeightsContainer c;
    c.metadata = {{"d_model", "8"},
                  {"num_heads", "2"},
                  {"num_kv_heads", "1"},
                  {"vocab_size", "11"},
                  {"num_encoder_layers", "1"},
                  {"num_decoder_layers", "0"},
                  {"max_enc_len", std::to_string(max_enc_len)},
                  {"max_dec_len", "4"}};
    std::vector<float> emb(vocab * d), hk(d * hidden), hb(hidden), pk(hidden * out);
    // One running counter feeds all the tensors, so they get different numbers and the order of
    // filling determines each value. Reordering these loops yields another model.
    std::uint32_t n = 0;
    for (float& v : emb) v = pseudo(n++);
    for (float& v : hk) v = pseudo(n++);
    for (float& v : hb) v = pseudo(n++) * 0.1f;
    for (float& v : pk) v = pseudo(n++);
    add_f32(c, "embedding", emb);
    add_f32(c, "contrastive_hidden_kernel", hk);
    add_f32(c, "contrastive_hidden_bias", hb);
    add_f32(c, "contrastive_proj_kernel", pk);
    for (const char* m : {"wq", "wk", "wv", "wo"}) {
        const bool kv = m[1] == 'k' || m[1] == 'v';  // 8 -> 4 (kv_dim); wq and wo are 8 -> 8
        // With 2 heads the head width is 8 / 2 = 4, and the single key/value head gives 1 x 4 = 4
        // columns for `wk` and `wv`.
        std::vector<float> w(d * (kv ? 4 : d));
        for (float& v : w) v = pseudo(n++);
        add_f32(c, std::string("encoder.0.self_attn.") + m, w);
    }
    Loaded<Engine> e = assemble_engine(std::move(c), from_vocab_text(kWordVocab));
    if (!e.ok()) ADD_FAILURE() << e.error().message;
    return std::move(e).value();
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Stricter than comparing floats: 0 and -0 count as different. The sizes are compared first,
    // so `memcmp` stays within both vectors.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Without a head an embedding is reported as absent, not as an empty or zero vector, and ranking
// returns no entries at all even though descriptions were given.
TEST(EmbedContrastive, AbsentWithoutHead) {
    ChainSpec spec{kChainVocab, 11, {{1, 8, 4.0f}}, {}, {}};
    const Engine e = chain_engine(spec);
    EXPECT_FALSE(embed_contrastive(e, "a b").has_value());
    const std::vector<std::string> descriptions = {"a", "b"};
    EXPECT_TRUE(rank_tools(e, "a", descriptions, 5).empty());
    EXPECT_EQ(contrastive_dim(e), 0u);
}

TEST(EmbedContrastive, UnitVectorsZerosForBlankAndRepeatable) {
    const Engine e = head_engine(6, 5);
    EXPECT_EQ(contrastive_dim(e), 5u);
    const auto v = embed_contrastive(e, "red fish");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), 5u);
    double ss = 0;
    for (float x : *v) ss += static_cast<double>(x) * x;
    // The tolerance allows for float rounding and for the small constant added under the root when
    // normalizing.
    EXPECT_NEAR(ss, 1.0, 1e-5);

    EXPECT_TRUE(same_bits(*v, *embed_contrastive(e, "red fish")));
    EXPECT_TRUE(same_bits(*v, *embed_contrastive(e, "  red \n\t fish ")));  // same ids
    EXPECT_FALSE(same_bits(*v, *embed_contrastive(e, "red cat")));

    for (const char* blank : {"", " ", " \n\t\r\n "}) {
        // Blank text still gives a vector of the full output width, filled with zeros. Callers can
        // thus tell it apart from a missing head.
        const auto z = embed_contrastive(e, blank);
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(*z, std::vector<float>(5, 0.0f)) << '"' << blank << '"';
    }
}

// Repeats the whole calculation in plain loops: the average over the tokens, the hidden layer, the
// projection and the scaling to unit length. Because the comparison is bit for bit, the order of
// the additions and the type of each intermediate value are part of what is tested.
TEST(EmbedContrastive, MatchesTheDirectComputation) {
    const Engine e = head_engine(6, 5);
    const ContrastiveHead& h = *e.contrastive_head;
    const std::vector<std::uint32_t> ids = e.tokenizer.encode_text("blue cat red");
    ASSERT_EQ(ids.size(), 3u);
    // The caches are not read here, but `encode` needs somewhere to write the cross-attention keys
    // and values.
    std::vector<KvCache> cross = new_cross_caches(e.model, ids.size());
    const std::vector<float> x = encode(e.model, ids, cross);
    const std::size_t d = 8, n = ids.size();
    std::vector<float> p(d);
    for (std::size_t j = 0; j < d; ++j) {
        float s = 0.0f;
        for (std::size_t t = 0; t < n; ++t) s = s + x[t * d + j];
        // Multiplies by the reciprocal instead of dividing by n. For n = 3 the two can differ in
        // the last bit, so the form has to match the engine's.
        p[j] = s * (1.0f / static_cast<float>(n));
    }
    std::vector<float> hid(h.hidden_dim);
    for (std::size_t i = 0; i < h.hidden_dim; ++i) {
        // The sum starts with the bias and adds the products in order of j. Adding the bias at the
        // end could round differently. The kernel is stored by input row, hence the index j *
        // hidden_dim + i.
        float s = h.hidden_bias[i];
        for (std::size_t j = 0; j < d; ++j) s = s + p[j] * h.hidden_kernel[j * h.hidden_dim + i];
        hid[i] = std::max(s, 0.0f);
    }
    std::vector<float> out(h.out_dim);
    // Negative zero is the exact neutral element of float addition: it leaves any first term
    // unchanged, a negative zero included.
    float ss = -0.0f;
    for (std::size_t i = 0; i < h.out_dim; ++i) {
        float s = 0.0f;
        for (std::size_t j = 0; j < h.hidden_dim; ++j) s = s + hid[j] * h.proj_kernel[j * h.out_dim + i];
        out[i] = s;
    }
    for (float v : out) ss = ss + v * v;
    // The constant keeps the divisor above zero, so an all-zero projection gives zeros and not
    // NaN.
    const float norm = std::sqrt(ss + 1e-12f);
    for (float& v : out) v = v / norm;
    EXPECT_TRUE(same_bits(out, *embed_contrastive(e, "blue cat red")));
}

TEST(EmbedContrastive, LongTextsKeepTheirFirstIds) {
    // With room for 3 ids, "fish" and "cat" are dropped, and no place is set aside for a separator
    // as there would be in a generation request.
    const Engine e = head_engine(6, 5, 3);
    const auto longer = embed_contrastive(e, "red green blue fish cat");
    ASSERT_TRUE(longer.has_value());
    EXPECT_TRUE(same_bits(*longer, *embed_contrastive(e, "red green blue")));

    // With max_enc_len 0 no id fits: the zero vector.
    const Engine none = head_engine(6, 5, 0);
    EXPECT_EQ(*embed_contrastive(none, "red"), std::vector<float>(5, 0.0f));
}

TEST(RankTools, OrderTopKAndTies) {
    const Engine e = head_engine(6, 5);
    const std::vector<std::string> ds = {"cat", "red fish", "blue", "cat", "green cat", ""};
    const auto all = rank_tools(e, "red cat", ds, 100);
    ASSERT_EQ(all.size(), ds.size());
    const auto q = *embed_contrastive(e, "red cat");
    std::vector<bool> seen(ds.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto d = *embed_contrastive(e, ds[all[i].index]);
        // Starts at negative zero like the engine's own sum, since the next check compares the
        // score bits and not just the values.
        float s = -0.0f;
        for (std::size_t k = 0; k < q.size(); ++k) s = s + q[k] * d[k];
        EXPECT_EQ(std::memcmp(&s, &all[i].score, sizeof s), 0);
        seen[all[i].index] = true;
        if (i > 0) {
            EXPECT_GE(all[i - 1].score, all[i].score);
        }
    }
    // Six results with six different indices mean that every description appears exactly once.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 6);
    // The duplicate descriptions 0 and 3 tie and keep their order.
    std::vector<std::uint64_t> order;
    for (const auto& s : all) order.push_back(s.index);
    const auto first = std::find(order.begin(), order.end(), 0u);
    // The entry right after index 0 must be 3. Both are "cat" and score the same, so the sort has
    // to be stable or break ties by index.
    EXPECT_EQ(*(first + 1), 3u);

    // A smaller k must give a prefix of the full ranking, with the same scores. The values cover
    // none, some, exactly all six, and one more than there are.
    for (std::uint64_t k : {0u, 1u, 3u, 6u, 7u}) {
        const auto top = rank_tools(e, "red cat", ds, k);
        ASSERT_EQ(top.size(), std::min<std::uint64_t>(k, 6)) << k;
        for (std::size_t i = 0; i < top.size(); ++i) {
            EXPECT_EQ(top[i].index, all[i].index);
            EXPECT_EQ(top[i].score, all[i].score);
        }
    }
    EXPECT_TRUE(rank_tools(e, "red cat", {}, 5).empty());
}

TEST(RankTools, EmptyEmbeddingsScoreNegativeZeroInInputOrder) {
    // An output width of 0 is accepted, so embeddings exist but hold no elements. Each score is
    // then a sum without terms and keeps its starting value of -0.
    const Engine e = head_engine(3, 0);
    const auto v = embed_contrastive(e, "red");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->empty());
    const std::vector<std::string> ds = {"cat", "blue", "red"};
    const auto r = rank_tools(e, "red", ds, 10);
    ASSERT_EQ(r.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].index, i);
        EXPECT_EQ(r[i].score, 0.0f);
        // Needed in addition to the line above, because -0 and 0 compare equal.
        EXPECT_TRUE(std::signbit(r[i].score));
    }
    // A blank query scores against the zero vector: signed zeros from the sums.
    const Engine f = head_engine(6, 5);
    // The products with a zero vector may be zeros of either sign, so only the value is checked
    // here and not the bits.
    for (const auto& s : rank_tools(f, " ", ds, 10)) EXPECT_EQ(s.score, 0.0f);
}

}  // namespace
}  // namespace tovrel
