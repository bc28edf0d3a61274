/*
 * Checks the whole encoder and decoder: against stored fixtures, for causality and cache growth,
 * for equal bits across thread counts and batches, and for allocations per step. The path is the
 * same throughout: cross caches are created for the input length, encode fills them and returns
 * the states, then decode_step takes one token at a time, adds to the self caches and writes
 * logits. Models come from fixture files or from seeded generators. The kernel path outlives a
 * test, so tests that set it restore Unprobed. The allocation operators are replaced for the whole
 * program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>

#include "model.hpp"
#include "quant.hpp"
#include "support/random_data.hpp"

namespace tovrel {
namespace {

// ------------------------------------------------------------------ fixtures
// tests/core/data/make_model_fixtures.py writes small models together with the
// encoder states and logits of its own NumPy statement of the forward pass.

struct Reader {
    // The whole file is held in memory and pos is the next unread byte. Each read moves pos
    // forward, so the order of calls is the file format; a read past the end throws.
    std::vector<unsigned char> bytes;
    std::size_t pos = 0;

    // T must be trivially copyable, and its bytes are taken in the machine's own order. Copying
    // avoids an unaligned access, since pos can be any offset after a single-byte field.
    template <class T>
    T get() {
        T v;
        if (pos + sizeof(T) > bytes.size()) throw std::runtime_error("fixture truncated");
        std::memcpy(&v, bytes.data() + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
    template <class T>
    std::vector<T> many(std::size_t n) {
        std::vector<T> v(n);
        if (pos + n * sizeof(T) > bytes.size()) throw std::runtime_error("fixture truncated");
        std::memcpy(v.data(), bytes.data() + pos, n * sizeof(T));
        pos += n * sizeof(T);
        return v;
    }
    // Three counts come first, and both array sizes follow from them, at half a byte per weight.
    // With 40 inputs in 2 groups of 32, each output takes (32 * 2 + 1) / 2 = 32 bytes and 2
    // scales. A different group size here would shift everything read afterwards.
    QuantMatrix matrix() {
        QuantMatrix m;
        m.in_features = get<std::uint64_t>();
        m.out_features = get<std::uint64_t>();
        m.n_groups = get<std::uint64_t>();
        const std::uint64_t g = std::min<std::uint64_t>(m.in_features, 32);
        m.packed = many<std::uint8_t>((g * m.n_groups + 1) / 2 * m.out_features);
        m.scales = many<float>(m.n_groups * m.out_features);
        return m;
    }
    // hd is the width of one head; both norms have that length, not d_model.
    AttentionBlock block(std::uint64_t hd) {
        AttentionBlock b;
        b.wq = matrix();
        b.wk = matrix();
        b.wv = matrix();
        b.wo = matrix();
        b.q_norm = many<float>(hd);
        b.k_norm = many<float>(hd);
        return b;
    }
    // The activation byte decides whether anything follows. For None the file holds no matrices,
    // norm or gate, so reading them would consume the next layer. A template serves because
    // encoder and decoder layers are distinct types with the same feed-forward members.
    template <class Layer>
    void ffn_part(Layer& layer, std::uint64_t d) {
        layer.activation = static_cast<Activation>(get<std::uint8_t>());
        if (layer.activation != Activation::None) {
            FeedForward ff;
            ff.gate_proj = matrix();
            ff.up_proj = matrix();
            ff.down_proj = matrix();
            layer.ffn = std::move(ff);
            layer.ffn_norm = many<float>(d);
            layer.ffn_gate = get<float>();
        }
    }
};

struct Fixture {
    Model model;
    std::vector<std::uint32_t> ids;
    // One row of d_model values per input token.
    std::vector<float> states;
    std::vector<std::uint32_t> tokens;
    std::vector<float> logits;  // tokens.size() x vocab_size
};

// The reads follow the file field by field and must not be reordered. A missing file, a wrong
// magic, a short file or leftover bytes all throw, so a damaged fixture cannot pass for a
// numerical mismatch.
Fixture load_fixture(const std::string& name) {
    std::ifstream in(std::string(TOVREL_SOURCE_DIR) + "/tests/core/data/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open fixture " + name);
    Reader r{std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})};
    if (r.many<char>(8) != std::vector<char>{'T', 'V', 'M', 'O', 'D', 'E', 'L', '1'}) {
        throw std::runtime_error("bad fixture magic");
    }
    ModelConfig cfg;
    cfg.d_model = r.get<std::uint64_t>();
    cfg.num_heads = r.get<std::uint64_t>();
    cfg.num_kv_heads = r.get<std::uint64_t>();
    cfg.vocab_size = r.get<std::uint64_t>();
    cfg.ffn_dim = r.get<std::uint64_t>();
    cfg.max_enc_len = r.get<std::uint64_t>();
    cfg.max_dec_len = r.get<std::uint64_t>();
    cfg.num_encoder_layers = r.get<std::uint64_t>();
    cfg.num_decoder_layers = r.get<std::uint64_t>();
    cfg.rope_theta = r.get<float>();
    // Not stored in the file: whether a layer has a feed-forward part is told by its own
    // activation byte.
    cfg.no_feedforward = false;
    const std::uint64_t d = cfg.d_model;
    const std::uint64_t hd = d / cfg.num_heads;
    std::vector<float> embedding = r.many<float>(cfg.vocab_size * d);
    std::vector<float> enc_norm = r.many<float>(d);
    std::vector<float> dec_norm = r.many<float>(d);
    std::vector<EncoderLayer> enc(cfg.num_encoder_layers);
    for (EncoderLayer& l : enc) {
        l.self_attn = r.block(hd);
        l.self_attn_norm = r.many<float>(d);
        l.self_attn_gate = r.get<float>();
        r.ffn_part(l, d);
    }
    std::vector<DecoderLayer> dec(cfg.num_decoder_layers);
    for (DecoderLayer& l : dec) {
        l.self_attn = r.block(hd);
        l.self_attn_norm = r.many<float>(d);
        l.self_attn_gate = r.get<float>();
        l.cross_attn = r.block(hd);
        l.cross_attn_norm = r.many<float>(d);
        l.cross_attn_gate = r.get<float>();
        r.ffn_part(l, d);
    }
    Fixture f;
    f.model =
        make_model(cfg, std::move(embedding), std::move(enc), std::move(dec), std::move(enc_norm), std::move(dec_norm));
    f.ids = r.many<std::uint32_t>(r.get<std::uint64_t>());
    f.states = r.many<float>(f.ids.size() * d);
    f.tokens = r.many<std::uint32_t>(r.get<std::uint64_t>());
    f.logits = r.many<float>(f.tokens.size() * cfg.vocab_size);
    // Leftover bytes mean that this reader and the writer disagree on the layout, even if each
    // single read succeeded.
    if (r.pos != r.bytes.size()) throw std::runtime_error("trailing bytes in fixture");
    return f;
}

struct Outputs {
    std::vector<float> states;
    std::vector<float> logits;
};

// encode has to come before the decode loop because it fills the cross caches that each step
// reads. The self caches carry the earlier tokens from step to step, so tokens must be fed in
// order. Step i writes its logits to row i of the output.
Outputs run(const Fixture& f) {
    Outputs out;
    std::vector<KvCache> cross = new_cross_caches(f.model, f.ids.size());
    out.states = encode(f.model, f.ids, cross);
    std::vector<KvCache> self = new_self_caches(f.model);
    DecodeWorkspace ws = new_decode_workspace(f.model);
    const std::uint64_t vocab = f.model.config.vocab_size;
    out.logits.assign(f.tokens.size() * vocab, 0.0f);
    for (std::size_t i = 0; i < f.tokens.size(); ++i) {
        decode_step(f.model, f.tokens[i], cross, self, std::span<float>(out.logits).subspan(i * vocab, vocab), ws);
    }
    return out;
}

// Compared rows of `width` values: within 1e-5 of the row's largest magnitude.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, std::size_t width, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t r = 0; r * width < want.size(); ++r) {
        float mag = 0.0f;
        // The tolerance belongs to the row: a largest magnitude of 20 allows a difference of 2e-4
        // anywhere in it, small elements included. A row of zeros has to be matched exactly.
        for (std::size_t i = 0; i < width; ++i) mag = std::max(mag, std::fabs(want[r * width + i]));
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t k = r * width + i;
            // A NaN on either side makes this comparison false and so fails.
            ASSERT_LE(std::fabs(got[k] - want[k]), 1e-5f * mag) << what << " row " << r << " element " << i;
        }
    }
}

// Stricter than ==: zeros of different sign count as different.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(float)), 0)
            << what << " element " << k << ": " << got[k] << " vs " << want[k];
    }
}

class ModelFixture : public ::testing::TestWithParam<const char*> {
protected:
    // The framework calls this even after a failed assertion, so a failing case cannot leave its
    // path set for later tests.
    void TearDown() override { set_kernel_path(KernelPath::Unprobed); }
};

// Exact bits are asked of the portable path alone, as it adds in plain left-to-right order. The
// fast path fuses products with sums and adds in lanes, so it rounds differently and gets a
// tolerance in the next test.
TEST_P(ModelFixture, PortablePathMatchesIndependentComputationBitForBit) {
    const Fixture f = load_fixture(GetParam());
    set_kernel_path(KernelPath::Portable);
    const Outputs r = run(f);
    expect_bits(r.states, f.states, "encoder states");
    expect_bits(r.logits, f.logits, "logits");
}

TEST_P(ModelFixture, FastPathMatchesIndependentComputationClosely) {
    if (!fast_path_supported()) GTEST_SKIP() << "no AVX2/FMA";
    const Fixture f = load_fixture(GetParam());
    set_kernel_path(KernelPath::Fast);
    const Outputs r = run(f);
    expect_close(r.states, f.states, f.model.d_model, "encoder states");
    expect_close(r.logits, f.logits, f.model.config.vocab_size, "logits");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ModelFixture, ::testing::Values("model_odd.bin", "model_wide.bin"));

}  // namespace
}  // namespace tovrel

namespace tovrel {
namespace {

// ------------------------------------------------------------------ random models

// The weights of the random models have deviation 0.1.
constexpr float kWeightSd = 0.1f;

// Fixes the deviation; the qualified name with a third argument goes to the shared helper and not
// back to this function.
AttentionBlock random_block(const ModelConfig& c, std::mt19937& rng) { return tovrel::random_block(c, rng, kWeightSd); }

// Without a feed-forward part nothing is drawn from rng, so the later weights differ from those of
// a config that has one.
std::optional<FeedForward> random_ffn(const ModelConfig& c, std::mt19937& rng) {
    if (c.no_feedforward) return std::nullopt;
    return random_feed_forward(c, rng, kWeightSd);
}

// One generator feeds all the weights in turn. An added, removed or moved draw therefore changes
// everything drawn after it, though not the properties the tests rely on.
Model random_model(const ModelConfig& c, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<EncoderLayer> enc(c.num_encoder_layers);
    for (EncoderLayer& l : enc) {
        l.self_attn = random_block(c, rng);
        l.self_attn_norm = randoms(c.d_model, rng, 0.1f);
        l.self_attn_gate = 0.3f;
        l.ffn = random_ffn(c, rng);
        if (l.ffn) l.ffn_norm = randoms(c.d_model, rng, 0.1f);
        // The activation has to agree with ffn: None goes with an absent block.
        l.activation = c.no_feedforward ? Activation::None : c.activation;
    }
    std::vector<DecoderLayer> dec(c.num_decoder_layers);
    for (DecoderLayer& l : dec) {
        l.self_attn = random_block(c, rng);
        l.self_attn_norm = randoms(c.d_model, rng, 0.1f);
        l.cross_attn = random_block(c, rng);
        l.cross_attn_norm = randoms(c.d_model, rng, 0.1f);
        l.ffn = random_ffn(c, rng);
        if (l.ffn) l.ffn_norm = randoms(c.d_model, rng, 0.1f);
        l.activation = c.no_feedforward ? Activation::None : c.activation;
        // The gates pass through a sigmoid, so these two give shares of about 0.38 and 0.62.
        // Neither attention part vanishes, which the tests for dependence between tokens need.
        l.self_attn_gate = -0.5f;
        l.cross_attn_gate = 0.5f;
    }
    return make_model(c, randoms(c.vocab_size * c.d_model, rng, 1.0f), std::move(enc), std::move(dec),
                      randoms(c.d_model, rng, 0.1f), randoms(c.d_model, rng, 0.1f));
}

// Head width is 32 / 4 = 8 and a cache entry is 2 * 8 = 16 floats wide. Valid token ids run from 0
// to 39, and a self cache is full after 8 steps; several tests below use these numbers as
// literals.
ModelConfig small_config() {
    ModelConfig c;
    c.d_model = 32;
    c.num_heads = 4;
    c.num_kv_heads = 2;
    c.num_encoder_layers = 2;
    c.num_decoder_layers = 2;
    c.vocab_size = 40;
    c.ffn_dim = 48;
    c.max_enc_len = 16;
    c.max_dec_len = 8;
    c.no_feedforward = false;
    c.activation = Activation::SwiGlu;
    return c;
}

// Each call starts with empty self caches and only reads the cross caches, so several sequences
// can be decoded against one encoded input without affecting each other.
std::vector<std::vector<float>> decode_all(const Model& m, std::span<const KvCache> cross,
                                           const std::vector<std::uint32_t>& tokens) {
    std::vector<KvCache> self = new_self_caches(m);
    DecodeWorkspace ws = new_decode_workspace(m);
    std::vector<std::vector<float>> out;
    for (std::uint32_t t : tokens) {
        out.emplace_back(m.config.vocab_size);
        decode_step(m, t, cross, self, out.back(), ws);
    }
    return out;
}

TEST(ModelBuild, SizesAndEmbedScale) {
    ModelConfig c;
    c.num_encoder_layers = 0;
    c.num_decoder_layers = 0;
    c.vocab_size = 2;
    // Without layers, the empty norms are accepted and the embedding is the only weight needed.
    // The rotary table gets 1024 rows, the longer of the default lengths 1024 and 512, and half of
    // a 64-wide head. The embedding scale is the square root of 512.
    const Model m = make_model(c, std::vector<float>(2 * 512), {}, {}, {}, {});
    EXPECT_EQ(m.heads.head_dim, 64u);
    EXPECT_EQ(m.rope.rows, 1024u);
    EXPECT_EQ(m.rope.half, 32u);
    EXPECT_FLOAT_EQ(m.embed_scale, 22.627417f);
    // The head width is d_model / num_heads, so zero heads must be caught before the division.
    c.num_heads = 0;
    EXPECT_THROW(make_model(c, {}, {}, {}, {}, {}), InternalFault);
}

// The sequences agree in their first two tokens and differ from the third, so logits 0 and 1 must
// be identical and logits 2 must differ. Exact equality is right here because the same operations
// run on the same values.
TEST(ModelDecode, EarlierStepsNeverDependOnLaterTokens) {
    const Model m = random_model(small_config(), 1);
    std::vector<KvCache> cross = new_cross_caches(m, 5);
    encode(m, std::vector<std::uint32_t>{3, 9, 27, 1, 14}, cross);
    const auto a = decode_all(m, cross, {1, 5, 6, 7});
    const auto b = decode_all(m, cross, {1, 5, 8, 2});
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_NE(a[2], b[2]);
    // The same token at position 1 sees two entries and gives other logits.
    const auto c = decode_all(m, cross, {1, 1});
    EXPECT_NE(c[0], c[1]);
}

// Changing just the last token has to change the states of all four, the first included, which a
// causal mask would prevent. The literal 32 is d_model, the length of one row of states.
TEST(ModelEncode, EveryTokenSeesEveryOtherToken) {
    const Model m = random_model(small_config(), 2);
    std::vector<KvCache> cross = new_cross_caches(m, 4);
    const std::vector<float> a = encode(m, std::vector<std::uint32_t>{3, 9, 27, 1}, cross);
    const std::vector<float> b = encode(m, std::vector<std::uint32_t>{3, 9, 27, 2}, cross);
    for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_NE(std::vector<float>(a.begin() + static_cast<long>(t * 32), a.begin() + static_cast<long>(t * 32 + 32)),
                  std::vector<float>(b.begin() + static_cast<long>(t * 32), b.begin() + static_cast<long>(t * 32 + 32)))
            << "token " << t;
    }
    // These caches were filled twice. The count is 4 and not 8, so encode starts them afresh
    // instead of appending.
    EXPECT_EQ(cross[1].count, 4u);
}

// With no layers the states can be stated directly: the embedding row times embed_scale, then the
// final norm, equal to the last bit. Id 39 is the last row of the table. The cross caches belong
// to the decoder layers, so they are filled even though the encoder has none.
TEST(ModelEncode, ZeroEncoderLayersNormalisesScaledEmbeddingsAndFillsCrossCaches) {
    ModelConfig c = small_config();
    c.num_encoder_layers = 0;
    const Model m = random_model(c, 3);
    std::vector<KvCache> cross = new_cross_caches(m, 2);
    const std::vector<float> E = encode(m, std::vector<std::uint32_t>{7, 39}, cross);
    for (std::size_t t = 0; t < 2; ++t) {
        const std::uint32_t id = t == 0 ? 7 : 39;
        std::vector<float> want(32);
        for (std::size_t i = 0; i < 32; ++i) want[i] = m.embedding[id * 32 + i] * m.embed_scale;
        rms_norm(want, m.encoder_final_norm);
        EXPECT_EQ(std::vector<float>(E.begin() + static_cast<long>(t * 32), E.begin() + static_cast<long>(t * 32 + 32)),
                  want);
    }
    for (const KvCache& k : cross) EXPECT_EQ(k.count, 2u);
    // One token: one entry per cross cache.
    std::vector<KvCache> one = new_cross_caches(m, 1);
    encode(m, std::vector<std::uint32_t>{4}, one);
    EXPECT_EQ(one[0].count, 1u);
}

// Each faulty call breaks one argument and leaves the others valid, so the exception can be traced
// to that argument.
TEST(ModelFaults, BadTokensCachesAndBuffers) {
    const Model m = random_model(small_config(), 4);
    std::vector<KvCache> cross = new_cross_caches(m, 3);
    EXPECT_THROW(encode(m, std::vector<std::uint32_t>{}, cross), InternalFault);
    EXPECT_THROW(encode(m, std::vector<std::uint32_t>{1, 40, 2}, cross), InternalFault);
    // Two decoder layers, one cross cache.
    EXPECT_THROW(encode(m, std::vector<std::uint32_t>{1, 2, 3}, std::span<KvCache>(cross).first(1)), InternalFault);
    // A proper encode comes first so that the decode faults below cannot be caused by empty cross
    // caches.
    encode(m, std::vector<std::uint32_t>{1, 2, 3}, cross);

    std::vector<KvCache> self = new_self_caches(m);
    std::vector<float> logits(40);
    EXPECT_THROW(decode_step(m, 40, cross, self, logits), InternalFault);  // one past the last row
    EXPECT_THROW(decode_step(m, 1, std::span<const KvCache>(cross).first(1), self, logits), InternalFault);
    EXPECT_THROW(decode_step(m, 1, cross, std::span<KvCache>(self).first(1), logits), InternalFault);
    std::vector<float> short_logits(39);
    EXPECT_THROW(decode_step(m, 1, cross, self, short_logits), InternalFault);
    // One value short of d_model.
    std::vector<float> h(31);
    EXPECT_THROW(compute_logits(m, h, logits), InternalFault);
}

TEST(ModelDecode, SelfCachesHoldOnlyTheStepsTakenUpToCapacity) {
    // Nothing is written up front; each step adds one entry, a full cache
    // ignores the rest, and the logits equal those of caches filled in
    // advance (the fixed-size caches of new_kv_cache).
    const Model m = random_model(small_config(), 6);
    const std::uint64_t kv = m.heads.kv_dim(), cap = m.config.max_dec_len;
    std::vector<KvCache> cross = new_cross_caches(m, 4);
    encode(m, std::vector<std::uint32_t>{1, 2, 3, 4}, cross);
    std::vector<KvCache> grown = new_self_caches(m), fixed;
    // One cache per decoder layer, as new_self_caches makes them, but with the full size from the
    // start.
    for (std::size_t l = 0; l < m.decoder_layers.size(); ++l) fixed.push_back(new_kv_cache(cap, m.heads));
    EXPECT_EQ(grown[0].keys.size(), 0u);
    EXPECT_EQ(grown[0].capacity, cap);
    std::vector<float> a(m.config.vocab_size), b(m.config.vocab_size);
    // The capacity is 8, so steps 9 and 10 meet a full cache. Both kinds of cache have to go on
    // giving equal logits there.
    for (std::uint64_t step = 1; step <= cap + 2; ++step) {
        decode_step(m, static_cast<std::uint32_t>(step % 7), cross, grown, a);
        decode_step(m, static_cast<std::uint32_t>(step % 7), cross, fixed, b);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "step " << step;
        // At step 3 this is 3 entries, or 3 * 16 = 48 floats of keys; from step 8 on it stays at 8
        // entries and 128 floats.
        const std::uint64_t held = std::min(step, cap);
        EXPECT_EQ(grown[1].count, held);
        EXPECT_EQ(grown[1].keys.size(), held * kv);
        EXPECT_EQ(grown[1].values.size(), held * kv);
    }
}

TEST(ModelLogits, BothPathsFollowTheirSummationOrder) {
    // d_model 37: four 8-lane blocks plus five elements added one by one.
    ModelConfig c;
    c.d_model = 37;
    c.num_heads = 1;
    c.num_kv_heads = 1;
    c.num_encoder_layers = c.num_decoder_layers = 0;
    c.vocab_size = 9;
    c.max_enc_len = c.max_dec_len = 1;
    std::mt19937 rng(21);
    const Model m = make_model(c, randoms(9 * 37, rng, 1.0f), {}, {}, {}, {});
    const std::vector<float> h = randoms(37, rng, 1.0f);
    std::vector<float> port(9), fast(9);
    set_kernel_path(KernelPath::Portable);
    compute_logits(m, h, port);
    for (std::size_t v = 0; v < 9; ++v) {
        float s = 0.0f;
        // The product and the sum are rounded separately, from left to right. A fused multiply-add
        // or another order would give other bits, and the comparison is exact.
        for (std::size_t d = 0; d < 37; ++d) s = s + h[d] * m.embedding[v * 37 + d];
        EXPECT_EQ(port[v], s) << "row " << v;
    }
    if (fast_path_supported()) {
        set_kernel_path(KernelPath::Fast);
        compute_logits(m, h, fast);
        for (std::size_t v = 0; v < 9; ++v) {
            const float* e = &m.embedding[v * 37];
            float acc[8] = {};
            // Lane l collects elements l, l + 8, l + 16 and l + 24, with one rounding per fused
            // step. Four blocks cover elements 0 to 31.
            for (std::size_t b = 0; b < 4; ++b)
                for (std::size_t l = 0; l < 8; ++l) acc[l] = std::fma(h[8 * b + l], e[8 * b + l], acc[l]);
            float s[4];
            // Float addition is not associative, so the reduction has to be copied step by step:
            // the upper four lanes onto the lower four, then 0 with 2 and 1 with 3, then the two
            // sums.
            for (int l = 0; l < 4; ++l) s[l] = acc[l + 4] + acc[l];
            float r = (s[0] + s[2]) + (s[1] + s[3]);
            // The last five elements join after the reduction, with separately rounded products,
            // unlike the lanes.
            for (std::size_t d = 32; d < 37; ++d) r = r + h[d] * e[d];
            EXPECT_EQ(fast[v], r) << "row " << v;
        }
    }
    set_kernel_path(KernelPath::Unprobed);
}

// ------------------------------------------------------------------ threads and batches
// A pool splits the encoder's products by input rows and a batch's by output
// rows, the encoder's attention by blocks of queries, a batch's attention by
// rows and the logits by embedding rows; a batch runs each product once for
// all its rows. None of it changes one
// operation of any element, so every thread count and every batch gives the
// bits of one request alone without a pool.

// Wide enough that every split happens: 61 input tokens make several
// kernel tiles and attention blocks, 2500 * 64 logits several parts.
ModelConfig wide_config() {
    ModelConfig c = small_config();
    c.d_model = 64;
    c.vocab_size = 2500;
    c.ffn_dim = 96;
    // The tests below use at most 61 input tokens and five decode steps, so neither length is
    // exceeded and no self cache fills up.
    c.max_enc_len = 64;
    c.max_dec_len = 6;
    return c;
}

// The sizes are compared first, so memcmp cannot run past the shorter span.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Repeatable ids below vocab, which must not be 0. Seed 1 with vocab 2500 gives 7919 % 2500 = 419,
// then (7919 + 104729) % 2500 = 148.
std::vector<std::uint32_t> some_ids(std::size_t n, std::uint32_t seed, std::uint32_t vocab) {
    std::vector<std::uint32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((seed * 7919u + i * 104729u) % vocab);
    return ids;
}

struct Decoded {
    std::vector<float> states;
    std::vector<std::vector<float>> logits;  // one per step
};

// Gives the reference results when pool is null and the results under test otherwise. Sharing one
// function keeps the order of calls the same, so a difference can come only from the splitting.
Decoded run_alone(const Model& m, const std::vector<std::uint32_t>& input, const std::vector<std::uint32_t>& tokens,
                  Pool* pool) {
    Decoded out;
    std::vector<KvCache> cross = new_cross_caches(m, input.size());
    out.states = encode(m, input, cross, pool);
    std::vector<KvCache> self = new_self_caches(m);
    DecodeWorkspace ws = new_decode_workspace(m);
    for (std::uint32_t t : tokens) {
        out.logits.emplace_back(m.config.vocab_size);
        decode_step(m, t, cross, self, out.logits.back(), ws, pool);
    }
    return out;
}

// On a processor without the fast path the loops below silently cover the portable one alone.
std::vector<KernelPath> kernel_paths() {
    std::vector<KernelPath> paths{KernelPath::Portable};
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    return paths;
}

TEST(ModelThreads, EveryThreadCountGivesTheBitsOfNoPool) {
    for (KernelPath path : kernel_paths()) {
        set_kernel_path(path);
        const Model m = random_model(wide_config(), 7);
        const std::vector<std::uint32_t> tokens{1, 17, 2400, 5};
        for (std::size_t n : {1u, 9u, 61u}) {
            const std::vector<std::uint32_t> input = some_ids(n, static_cast<std::uint32_t>(n), 2500);
            // The reference is computed on the same kernel path as the results compared with it,
            // since the two paths may round differently.
            const Decoded want = run_alone(m, input, tokens, nullptr);
            for (std::size_t threads : {1u, 2u, 3u, 7u}) {
                // A pool of one thread is tested as well, as it is a different case from having no
                // pool.
                Pool pool(threads);
                const Decoded got = run_alone(m, input, tokens, &pool);
                EXPECT_TRUE(same_bits(got.states, want.states)) << threads << " threads, " << n << " tokens";
                for (std::size_t t = 0; t < tokens.size(); ++t) {
                    EXPECT_TRUE(same_bits(got.logits[t], want.logits[t]))
                        << threads << " threads, " << n << " tokens, step " << t;
                }
            }
        }
    }
    set_kernel_path(KernelPath::Unprobed);
}

TEST(ModelBatch, EveryRowGetsTheBitsOfItsRequestAlone) {
    for (KernelPath path : kernel_paths()) {
        set_kernel_path(path);
        const Model m = random_model(wide_config(), 8);
        for (std::size_t threads : {0u, 1u, 2u, 3u, 7u}) {
            // Zero threads stands for no pool; the optional then stays empty and a null pointer is
            // passed on.
            std::optional<Pool> pool;
            if (threads > 0) pool.emplace(threads);
            for (std::size_t batch : {1u, 2u, 5u, 16u}) {
                // Requests of other lengths and tokens; after step 2 every odd
                // row has ended and leaves the batch.
                struct Request {
                    std::vector<std::uint32_t> input, tokens;
                    // Owns what the StepRow objects refer to. reqs gets its full size up front and
                    // is not resized, so the requests stay in place while rows are in use.
                    std::vector<KvCache> cross, self;
                    std::vector<std::vector<float>> logits;
                };
                std::vector<Request> reqs(batch);
                for (std::size_t b = 0; b < batch; ++b) {
                    Request& r = reqs[b];
                    // Lengths differ between the rows: 1, 14, 27, 40 and 53 tokens for the first
                    // five. Mixed lengths would expose a row that reads another row's cross cache.
                    r.input = some_ids(1 + (b * 13) % 60, static_cast<std::uint32_t>(b + 3), 2500);
                    r.tokens = some_ids(b % 2 == 1 ? 2 : 5, static_cast<std::uint32_t>(b + 50), 2500);
                    r.cross = new_cross_caches(m, r.input.size());
                    encode(m, r.input, r.cross);
                    r.self = new_self_caches(m);
                }
                // One workspace serves all five steps while the batch shrinks, for example from 16
                // rows to 8 at step 2. Contents left by the larger batch must not influence the
                // smaller one.
                BatchWorkspace ws;
                for (std::size_t step = 0; step < 5; ++step) {
                    // Rebuilt for each step because a request's logits vector grows and finished
                    // requests drop out. Request 0 has five tokens, so the list is never empty.
                    std::vector<StepRow> rows;
                    for (Request& r : reqs) {
                        if (step >= r.tokens.size()) continue;
                        // The buffer has to exist before the row is formed, since the row refers
                        // to it.
                        r.logits.emplace_back(m.config.vocab_size);
                        rows.push_back(StepRow{r.tokens[step], r.cross, r.self, r.logits.back()});
                    }
                    decode_steps(m, rows, ws, pool ? &*pool : nullptr);
                }
                for (std::size_t b = 0; b < batch; ++b) {
                    // Each request is run again from scratch without a batch or pool, including
                    // its own encode and new caches.
                    const Decoded want = run_alone(m, reqs[b].input, reqs[b].tokens, nullptr);
                    ASSERT_EQ(reqs[b].logits.size(), want.logits.size());
                    for (std::size_t t = 0; t < want.logits.size(); ++t) {
                        EXPECT_TRUE(same_bits(reqs[b].logits[t], want.logits[t]))
                            << "batch " << batch << ", row " << b << ", step " << t << ", " << threads << " threads";
                    }
                }
            }
        }
    }
    set_kernel_path(KernelPath::Unprobed);
}

}  // namespace
}  // namespace tovrel

// ------------------------------------------------------------------ allocation count
// Every allocation of this test program is counted, so a decode step with a
// workspace can be shown to allocate nothing.
namespace {
// Atomic: the pool tests above allocate on worker threads too.
std::atomic<std::size_t> g_allocations{0};
}  // namespace
// Out of line so the compiler does not pair the malloc and free across inlined
// call sites.
__attribute__((noinline)) void* operator new(std::size_t n) {
    // Relaxed order is enough: the counter is a plain tally and guards no other memory.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for size 0, which would look like a failure here, while operator new
    // has to return a usable pointer; asking for one byte avoids that.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must use free. A
// null pointer is allowed and does nothing.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead. Without it, the library's own version would be
// used unless that forwards to the one above.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tovrel {
namespace {

// Everything a step needs is created before the first count: model, caches, workspace and logits.
// The self caches still grow by one entry per step, so their growth has to fit into storage
// reserved beforehand. Eight steps fill them exactly to capacity.
TEST(ModelDecode, StepWithWorkspaceAllocatesNothing) {
    for (KernelPath path : {KernelPath::Portable, KernelPath::Fast}) {
        if (path == KernelPath::Fast && !(fast_path_supported())) continue;
        set_kernel_path(path);
        const Model m = random_model(small_config(), 5);
        std::vector<KvCache> cross = new_cross_caches(m, 16);
        std::vector<std::uint32_t> ids(16, 3);
        encode(m, ids, cross);
        std::vector<KvCache> self = new_self_caches(m);
        DecodeWorkspace ws = new_decode_workspace(m);
        std::vector<float> logits(m.config.vocab_size);
        // Read after the last setup allocation; a vector created between here and the second
        // reading would fail the test.
        const std::size_t before = g_allocations.load();
        for (std::uint32_t t = 0; t < 8; ++t) decode_step(m, t, cross, self, logits, ws);
        EXPECT_EQ(g_allocations.load(), before);
        EXPECT_EQ(self[0].count, 8u);
    }
    set_kernel_path(KernelPath::Unprobed);
}

}  // namespace
}  // namespace tovrel
