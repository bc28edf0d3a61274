/*
 * Builds an Engine from a weights container and a tokenizer, then uses it to generate tool calls
 * and to embed and rank texts. Assembly reads the configuration, checks the embedding size, loads
 * the layers and the optional contrastive head, and frees the container before it builds the
 * vocabulary tables. Generation encodes the prepared input once into cross caches, then picks one
 * token at a time; the grammar constraint masks the logits and moves on by the chosen token's
 * text. Embedding runs the same encoder but pools its states through the contrastive head, and
 * ranking compares such embeddings by dot product. Requests take the Engine by const reference and
 * keep caches, logits and grammar state in locals.
 */
#include "engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "attn.hpp"
#include "rewrite.hpp"
#include "weights.hpp"

namespace tovrel {

namespace {

// Decimal text of an unsigned 128-bit value (products of two 64-bit sizes).
std::string u128_text(unsigned __int128 v) {
    // The loop below writes no digit for zero, so zero needs its own answer.
    if (v == 0) return "0";
    // The largest 128-bit value has 39 decimal digits, so 40 characters hold any input.
    char buf[40];
    std::size_t n = 0;
    while (v != 0) {
        buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::string out(n, '0');
    // The digits were collected lowest first and are copied back in reverse: 120 is stored as '0',
    // '2', '1' and comes out as "120".
    for (std::size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
    return out;
}

std::string join(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a);
    s.append(b);
    return s;
}

// A normalisation weight vector as stored, or `n` zeros when absent.
std::vector<float> norm_or_zeros(const WeightsContainer& c, const std::string& name, std::uint64_t n) {
    if (auto v = tensor_f32(c, name)) return std::move(*v);
    return std::vector<float>(n, 0.0f);
}

// A gate: the first stored value, or 0.0 when absent or empty.
float gate_or_zero(const WeightsContainer& c, const std::string& name) {
    auto v = tensor_f32(c, name);
    if (!v || v->empty()) return 0.0f;
    return (*v)[0];
}

// IEEE 754 totalOrder as an unsigned key: a <= b in totalOrder exactly when
// key(a) <= key(b).
std::uint32_t total_order_key(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    // A negative float has all its bits flipped, so a larger magnitude gives a smaller key; any
    // other float gets the top bit set, which puts it above the negatives. For example -1.0
    // (0xBF800000) maps to 0x407FFFFF, -0.0 to 0x7FFFFFFF, +0.0 to 0x80000000 and 1.0 to
    // 0xBF800000. NaNs get a fixed place too: beyond the infinity of their own sign.
    return (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
}

// Stops at 0 where plain unsigned subtraction would wrap: 1 - 2 gives 0, not 2^64 - 1.
// encoder_input relies on this for very small limits.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Loaded<AttentionBlock> load_attention(const WeightsContainer& container, std::string_view block,
                                      const ModelConfig& config) {
    const std::uint64_t d = config.d_model;
    const std::uint64_t h = config.head_dim();
    const std::uint64_t q = config.num_heads * h;
    const std::uint64_t kv = config.kv_dim();
    AttentionBlock out;
    // Sizes are passed as inputs, then outputs. wq maps d_model to q, the width of all heads
    // together; wk and wv map to kv_dim, which is taken from the configuration separately; wo maps
    // q back to d_model. The first matrix that fails ends the load with its error, and what was
    // built so far is dropped.
    auto wq = load_matrix(container, join(block, ".wq"), d, q);
    if (!wq) return wq.error();
    out.wq = std::move(wq).value();
    auto wk = load_matrix(container, join(block, ".wk"), d, kv);
    if (!wk) return wk.error();
    out.wk = std::move(wk).value();
    auto wv = load_matrix(container, join(block, ".wv"), d, kv);
    if (!wv) return wv.error();
    out.wv = std::move(wv).value();
    auto wo = load_matrix(container, join(block, ".wo"), q, d);
    if (!wo) return wo.error();
    out.wo = std::move(wo).value();
    // The norms have head_dim entries, not q, because one vector serves a single head's width.
    out.q_norm = norm_or_zeros(container, join(block, ".q_norm"), h);
    out.k_norm = norm_or_zeros(container, join(block, ".k_norm"), h);
    return out;
}

Loaded<FeedForward> load_feed_forward(const WeightsContainer& container, std::string_view block,
                                      std::uint64_t d_model, std::uint64_t ffn_dim) {
    FeedForward out;
    auto gate = load_matrix(container, join(block, ".gate_proj"), d_model, ffn_dim);
    if (!gate) return gate.error();
    out.gate_proj = std::move(gate).value();
    auto up = load_matrix(container, join(block, ".up_proj"), d_model, ffn_dim);
    if (!up) return up.error();
    out.up_proj = std::move(up).value();
    auto down = load_matrix(container, join(block, ".down_proj"), ffn_dim, d_model);
    if (!down) return down.error();
    out.down_proj = std::move(down).value();
    return out;
}

namespace {

// The feed-forward part of a layer (the same for encoder and decoder layers).
struct FfnPart {
    // ffn and norm are either both set or both empty; both are empty exactly when the
    // configuration has no_feedforward. The layer loops move these fields into the layer
    // unchanged, so the layer carries the same rule.
    std::optional<FeedForward> ffn;
    std::optional<std::vector<float>> norm;
    float gate = 0.0f;
    Activation activation = Activation::None;
};

Loaded<FfnPart> load_ffn_part(const WeightsContainer& c, const std::string& prefix, const ModelConfig& config) {
    FfnPart part;
    // Returns before any tensor is looked up, so a model without feed-forward blocks need not
    // store them and no warnings about them arise here.
    if (config.no_feedforward) return part;
    auto ff = load_feed_forward(c, prefix + ".ffn", config.d_model, config.ffn_dim);
    if (!ff) return ff.error();
    part.ffn = std::move(ff).value();
    part.gate = gate_or_zero(c, prefix + ".ffn_gate");
    part.norm = norm_or_zeros(c, prefix + ".ffn_norm", config.d_model);
    part.activation = config.activation;
    return part;
}

std::optional<ContrastiveHead> load_contrastive_head(const WeightsContainer& c, std::uint64_t d_model) {
    // The head needs all three tensors. If one is absent the model simply has no head, which is
    // not an error, and nothing is printed.
    auto proj = tensor_f32(c, "contrastive_proj_kernel");
    if (!proj) return std::nullopt;
    auto hidden = tensor_f32(c, "contrastive_hidden_kernel");
    if (!hidden) return std::nullopt;
    auto bias = tensor_f32(c, "contrastive_hidden_bias");
    if (!bias) return std::nullopt;
    const std::uint64_t n = bias->size();
    // The hidden width comes from the bias length, and n != 0 is tested first because the later
    // terms divide by n. With d_model 512 and a bias of 128 values, the hidden kernel must hold
    // 65536 values; a projection kernel of 32768 values then gives out_dim 256. A mismatch costs
    // just the head: the engine still loads and can generate.
    const bool ok = n != 0 && hidden->size() % n == 0 && hidden->size() / n == d_model && proj->size() % n == 0;
    if (!ok) {
        std::fputs("[tovrel] contrastive head shape mismatch \xE2\x80\x94 skipping\n", stderr);
        return std::nullopt;
    }
    ContrastiveHead head;
    head.hidden_dim = n;
    // Read the size here, before proj is moved from below.
    head.out_dim = proj->size() / n;
    head.hidden_kernel = std::move(*hidden);
    head.hidden_bias = std::move(*bias);
    head.proj_kernel = std::move(*proj);
    return head;
}

// Works on references to the caller's objects: the container is emptied midway and the tokenizer
// is moved into the Engine at the end. On an early error return both are still owned, and
// destroyed, by assemble_engine.
Loaded<Engine> assemble(WeightsContainer& container, Tokenizer& tokenizer) {
    auto cfg = config_from_metadata(
        [&container](std::string_view key) { return metadata_value(container, key); });
    if (!cfg) return cfg.error();
    const ModelConfig config = cfg.value();
    const std::uint64_t d = config.d_model;

    auto embedding = tensor_f32(container, "embedding");
    if (!embedding) return LoadError{"missing embedding tensor"};
    // The product is taken in 128 bits so that it cannot wrap. In 64 bits, a vocab_size of 2^33
    // with a d_model of 2^31 would give 0 and match an empty tensor.
    const unsigned __int128 expected = static_cast<unsigned __int128>(config.vocab_size) * d;
    if (static_cast<unsigned __int128>(embedding->size()) != expected) {
        return LoadError{"embedding size mismatch: got " + std::to_string(embedding->size()) + ", expected " +
                         u128_text(expected)};
    }

    // Feed-forward blocks of width 0 cannot be built (a matrix needs inputs);
    // say so instead of failing inside the quantiser.
    if (!config.no_feedforward && config.ffn_dim == 0 &&
        (config.num_encoder_layers != 0 || config.num_decoder_layers != 0)) {
        return LoadError{"ffn_dim must be > 0 when feed-forward blocks are enabled"};
    }

    std::vector<EncoderLayer> encoder;
    for (std::uint64_t i = 0; i < config.num_encoder_layers; ++i) {
        const std::string prefix = "encoder." + std::to_string(i);
        // The feed-forward part is loaded before the attention block, so if both are bad its error
        // is the one reported.
        auto ffn = load_ffn_part(container, prefix, config);
        if (!ffn) return ffn.error();
        auto attn = load_attention(container, prefix + ".self_attn", config);
        if (!attn) return attn.error();
        EncoderLayer layer;
        layer.self_attn = std::move(attn).value();
        layer.self_attn_gate = gate_or_zero(container, prefix + ".self_attn_gate");
        // The stored name here is plain ".norm", while decoder layers use ".self_attn_norm" for
        // the same role.
        layer.self_attn_norm = norm_or_zeros(container, prefix + ".norm", d);
        layer.ffn = std::move(ffn.value().ffn);
        layer.ffn_norm = std::move(ffn.value().norm);
        layer.ffn_gate = ffn.value().gate;
        layer.activation = ffn.value().activation;
        encoder.push_back(std::move(layer));
    }

    std::vector<DecoderLayer> decoder;
    for (std::uint64_t i = 0; i < config.num_decoder_layers; ++i) {
        const std::string prefix = "decoder." + std::to_string(i);
        auto ffn = load_ffn_part(container, prefix, config);
        if (!ffn) return ffn.error();
        DecoderLayer layer;
        auto self_attn = load_attention(container, prefix + ".self_attn", config);
        if (!self_attn) return self_attn.error();
        layer.self_attn = std::move(self_attn).value();
        layer.self_attn_gate = gate_or_zero(container, prefix + ".self_attn_gate");
        layer.self_attn_norm = norm_or_zeros(container, prefix + ".self_attn_norm", d);
        // Cross attention uses the same loader and shapes as self attention; just the name prefix
        // differs.
        auto cross_attn = load_attention(container, prefix + ".cross_attn", config);
        if (!cross_attn) return cross_attn.error();
        layer.cross_attn = std::move(cross_attn).value();
        layer.cross_attn_gate = gate_or_zero(container, prefix + ".cross_attn_gate");
        layer.cross_attn_norm = norm_or_zeros(container, prefix + ".cross_attn_norm", d);
        layer.ffn = std::move(ffn.value().ffn);
        layer.ffn_norm = std::move(ffn.value().norm);
        layer.ffn_gate = ffn.value().gate;
        layer.activation = ffn.value().activation;
        decoder.push_back(std::move(layer));
    }

    auto encoder_final_norm = norm_or_zeros(container, "encoder_final_norm", d);
    auto decoder_final_norm = norm_or_zeros(container, "decoder_final_norm", d);

    Model model = make_model(config, std::move(*embedding), std::move(encoder), std::move(decoder),
                            std::move(encoder_final_norm), std::move(decoder_final_norm));

    // Must come before the container is released below, since the head's tensors are read from it.
    std::optional<ContrastiveHead> head = load_contrastive_head(container, d);

    // Release the container before the vocabulary-derived tables are built.
    { WeightsContainer released = std::move(container); }

    // The texts are indexed by piece id, so they must be gathered in id order without gaps. This
    // also has to happen before the tokenizer is moved into the Engine.
    std::vector<std::string> piece_texts;
    const std::size_t pieces = tokenizer.piece_count();
    piece_texts.reserve(pieces);
    for (std::size_t id = 0; id < pieces; ++id) piece_texts.push_back(tokenizer.piece_text(static_cast<std::uint32_t>(id)));
    TokenTable table = make_token_table(std::span<const std::string>(piece_texts));

    return Engine{std::move(model), std::move(tokenizer), std::move(head), config.max_dec_len,
                  std::move(piece_texts), std::move(table)};
}

}  // namespace

// Takes both arguments by value, so they are destroyed on return or throw, whatever assemble has
// already moved out of them.
Loaded<Engine> assemble_engine(WeightsContainer container, Tokenizer tokenizer) {
    try {
        return assemble(container, tokenizer);
    } catch (const std::length_error&) {
        // A size beyond what a vector can hold (for example an enormous
        // ffn_dim) is memory that cannot be had.
        throw std::bad_alloc();
    }
}

std::vector<std::uint32_t> encoder_input(std::span<const std::uint32_t> query_ids,
                                         std::span<const std::uint32_t> tool_ids, std::uint64_t max_enc_len) {
    // One empty list is enough to go on: with no query ids the input starts with the separator,
    // and with no tool ids it ends with it.
    if ((query_ids.empty() && tool_ids.empty()) || max_enc_len == 0) return {};
    // The query keeps up to max_enc_len - 2 ids, which leaves room for the
    // separator and at least one tool-text id; the tool text is cut at its end.
    const std::uint64_t qn = std::min<std::uint64_t>(query_ids.size(), sat_sub(max_enc_len, 2));
    // The extra 1 counts the separator. With max_enc_len 10, 20 query ids and 5 tool ids, qn is 8
    // and tn is min(5, 1) = 1, which makes 10 ids. With 3 query ids, qn is 3 and tn is min(5, 6) =
    // 5, which makes 9. With max_enc_len 1 both are 0 and the separator stands alone.
    const std::uint64_t tn = std::min<std::uint64_t>(tool_ids.size(), sat_sub(max_enc_len, qn + 1));
    std::vector<std::uint32_t> input;
    input.reserve(static_cast<std::size_t>(qn + 1 + tn));
    input.insert(input.end(), query_ids.begin(), query_ids.begin() + static_cast<std::ptrdiff_t>(qn));
    input.push_back(SEPARATOR_ID);
    input.insert(input.end(), tool_ids.begin(), tool_ids.begin() + static_cast<std::ptrdiff_t>(tn));
    return input;
}

PreparedRequest prepare_request(const Engine& engine, std::string_view query, std::string_view tools_json) {
    PreparedRequest req;
    // Tools are read from the compacted text, so that blanks around the colon
    // of a name member (as most JSON writers put them) do not hide the tool.
    req.tools = parse_tools(compact_json(tools_json));
    // Renaming starts from the original text and is guided by the tools parsed above; the
    // compaction comes after it. The model therefore sees the renamed tools, and generate_request
    // needs this same tool list to turn the names in its answer back.
    const std::string tool_text = compact_json(rename_tool_names(tools_json, req.tools));
    const std::vector<std::uint32_t> q = engine.tokenizer.encode_text(query);
    const std::vector<std::uint32_t> t = engine.tokenizer.encode_text(tool_text);
    req.input = encoder_input(q, t, engine.model.config.max_enc_len);
    return req;
}

namespace {

std::string generate_request(const Engine& engine, std::string_view query, std::string_view tools_json,
                             const TokenHook* on_token) {
    const Model& model = engine.model;
    const ModelConfig& config = model.config;
    const Tokenizer& tok = engine.tokenizer;

    const PreparedRequest req = prepare_request(engine, query, tools_json);
    if (req.input.empty()) return std::string();
    const std::vector<ToolSpec>& tools = req.tools;
    const std::vector<std::uint32_t>& input = req.input;

    // The cross caches are sized by the input length and filled by encode. The decoder then works
    // from these caches, so the encoder's returned states are dropped at once to free their memory
    // during decoding.
    std::vector<KvCache> cross = new_cross_caches(model, input.size());
    std::vector<KvCache> self = new_self_caches(model);
    { std::vector<float> states = encode(model, input, cross); }

    ToolCallConstraint constraint = new_constraint(tools, engine.token_table);

    const std::uint64_t vocab = config.vocab_size;
    std::vector<float> logits(vocab, 0.0f);
    DecodeWorkspace workspace = new_decode_workspace(model);
    std::vector<float> mask;
    std::vector<std::uint32_t> generated;
    // END_ID doubles as the start token: the first decode step is fed with it. Choosing it later
    // ends the output.
    std::uint32_t next = END_ID;
    const std::size_t pieces = tok.piece_count();

    for (std::uint64_t step = 0; step < engine.max_dec_len; ++step) {
        decode_step(model, next, cross, self, logits, workspace);
        allowed_mask(constraint, vocab, mask);
        // The mask is added to the logits, position by position. The bound guards against a mask
        // shorter than the vocabulary; logits past its end stay as they are.
        const std::size_t masked = std::min<std::size_t>(mask.size(), vocab);
        for (std::size_t k = 0; k < masked; ++k) logits[k] = mask[k] + logits[k];

        std::uint64_t best = 0;
        std::uint32_t best_key = total_order_key(logits[0]);
        for (std::uint64_t k = 1; k < vocab; ++k) {
            const std::uint32_t key = total_order_key(logits[k]);
            // Comparing keys instead of floats gives a definite order even for NaN and signed
            // zeros. The >= lets the later id win a tie: logits 0.5, 2.0, 2.0 choose id 2.
            if (key >= best_key) {
                best = k;
                best_key = key;
            }
        }
        const auto id = static_cast<std::uint32_t>(best);
        // Leaves before the hook and the recording, so the end token reaches neither the caller
        // nor the decoded text.
        if (id == END_ID) break;
        if (on_token != nullptr) {
            // The vocabulary size comes from the configuration and the pieces from the tokenizer,
            // so an id may have no piece; the hook then gets an empty view.
            const std::string_view piece = id < pieces ? std::string_view(engine.piece_texts[id]) : std::string_view();
            (*on_token)(id, piece);
        }
        generated.push_back(id);
        // The grammar must take in this token before the next allowed_mask call, or the next mask
        // would be for an outdated position. A token without text leaves the constraint where it
        // is.
        if (auto text = token_text(constraint, id)) advance_text(constraint, *text);
        next = id;
    }

    std::string text = tok.decode_ids(generated);
    // This test keeps the index below inside piece_texts. The prefix text is removed once, and
    // only from the very start, before tool names are restored.
    if (pieces > PREFIX_ID) {
        const std::string& prefix = engine.piece_texts[PREFIX_ID];
        if (!prefix.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
    }
    return restore_tool_names(text, tools);
}

}  // namespace

std::string generate(const Engine& engine, std::string_view query, std::string_view tools_json,
                     const TokenHook* on_token) {
    try {
        return generate_request(engine, query, tools_json, on_token);
    } catch (const std::length_error&) {
        throw std::bad_alloc();  // a buffer larger than memory can hold
    }
}

namespace {

// Needs engine.contrastive_head to be set; embed_contrastive checks this before the call. The
// steps are encode, mean pooling, a hidden layer, a projection and scaling to unit length.
std::vector<float> embed_with_head(const Engine& engine, std::string_view text) {
    const ContrastiveHead& head = *engine.contrastive_head;
    const Model& model = engine.model;
    const std::uint64_t d = model.config.d_model;

    std::vector<std::uint32_t> ids = engine.tokenizer.encode_text(text);
    // Only the first max_enc_len ids fit the model's positions.
    if (ids.size() > model.config.max_enc_len) ids.resize(model.config.max_enc_len);
    std::vector<float> e(head.out_dim, 0.0f);
    // Without ids there are no rows to average, and 1/n below would divide by zero. The caller
    // gets out_dim zeros instead.
    if (ids.empty()) return e;

    const std::uint64_t n = ids.size();
    std::vector<float> states;
    {
        // encode writes into cross caches, so they must exist, but no decoding follows and they
        // are freed at the end of this block.
        std::vector<KvCache> cross = new_cross_caches(model, n);
        states = encode(model, ids, cross);
    }
    // The pooling loop reads n * d floats through a raw pointer, so the size is checked first.
    check(states.size() == n * d, "encoder output size");

    // Mean pooling: column sums in row order, then one multiplication by 1/n.
    std::vector<float> p(d, 0.0f);
    for (std::uint64_t row = 0; row < n; ++row) {
        const float* x = states.data() + row * d;
        for (std::uint64_t j = 0; j < d; ++j) p[j] = p[j] + x[j];
    }
    // For two rows (1, 2) and (3, 4) the sums are (4, 6), r is 0.5 and the pooled vector is (2,
    // 3).
    const float r = 1.0f / static_cast<float>(n);
    for (float& v : p) v = v * r;

    // Hidden layer: each unit sums from its bias over the inputs in order; the
    // loops are exchanged so that the kernel is walked in storage order, which
    // keeps every unit's order of additions.
    const std::uint64_t hd = head.hidden_dim;
    // Like the pooling loop, the two loops below walk the kernels by pointer and depend on these
    // sizes.
    check(head.hidden_bias.size() == hd && head.hidden_kernel.size() == d * hd &&
              head.proj_kernel.size() == hd * head.out_dim,
          "contrastive head sizes");
    // Starts as a copy of the bias, so the shared engine stays unchanged and the products are
    // added on top.
    std::vector<float> h(head.hidden_bias);
    for (std::uint64_t j = 0; j < d; ++j) {
        const float pj = p[j];
        const float* k = head.hidden_kernel.data() + j * hd;
        for (std::uint64_t i = 0; i < hd; ++i) h[i] = h[i] + pj * k[i];
    }
    // Keeps positive values and sets the rest to 0. A NaN fails the comparison and also becomes 0.
    for (float& v : h) v = v > 0.0f ? v : 0.0f;

    const std::uint64_t od = head.out_dim;
    // The projection has no bias: it adds onto the zeros that e was created with.
    for (std::uint64_t j = 0; j < hd; ++j) {
        const float hj = h[j];
        const float* k = head.proj_kernel.data() + j * od;
        for (std::uint64_t i = 0; i < od; ++i) e[i] = e[i] + hj * k[i];
    }

    float s = -0.0f;
    for (float v : e) s = s + v * v;
    // The small term keeps the divisor at about 1e-6 or more, so an all-zero vector stays zero
    // instead of becoming NaN. For (3, 4), s is 25, the term is lost in rounding, and the result
    // is (0.6, 0.8).
    const float norm = std::sqrt(s + 1e-12f);
    for (float& v : e) v = v / norm;
    return e;
}

}  // namespace

std::optional<std::vector<float>> embed_contrastive(const Engine& engine, std::string_view text) {
    // An absent result means there is no head, which callers can tell apart from the zeros
    // returned for a text without tokens.
    if (!engine.contrastive_head) return std::nullopt;
    try {
        return embed_with_head(engine, text);
    } catch (const std::length_error&) {
        throw std::bad_alloc();  // a buffer larger than memory can hold
    }
}

std::vector<ScoredTool> rank_tools(const Engine& engine, std::string_view query,
                                   std::span<const std::string> descriptions, std::uint64_t top_k) {
    // The query is embedded once, while each description costs its own encoder run on every call,
    // since nothing is cached between calls.
    const auto q = embed_contrastive(engine, query);
    if (!q) return {};
    std::vector<ScoredTool> entries;
    entries.reserve(descriptions.size());
    for (std::size_t k = 0; k < descriptions.size(); ++k) {
        // Dereferenced below without a test: the query's embedding exists, so the head does, and
        // the engine is const here.
        const auto d = embed_contrastive(engine, descriptions[k]);
        const std::size_t n = std::min(q->size(), d->size());
        // Both vectors have unit length or are all zeros, so the dot product serves as the cosine.
        // Starting from -0.0 leaves the first product exactly as it is, including its sign when it
        // is -0.0; a start of +0.0 would turn that into +0.0, which the sort key ranks higher.
        float score = -0.0f;
        for (std::size_t i = 0; i < n; ++i) score = score + (*q)[i] * (*d)[i];
        entries.push_back(ScoredTool{k, score});
    }
    // Comparing keys keeps this a valid ordering even if a score is NaN, which a plain float
    // comparison would not. Equal scores stay in input order: 0.2, 0.9, 0.9 gives indices 1, 2, 0.
    std::stable_sort(entries.begin(), entries.end(), [](const ScoredTool& a, const ScoredTool& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
    // The cut comes after the sort so that the best entries remain; a top_k of 0 leaves an empty
    // list.
    if (entries.size() > top_k) entries.resize(static_cast<std::size_t>(top_k));
    return entries;
}

std::uint64_t contrastive_dim(const Engine& engine) {
    return engine.contrastive_head ? engine.contrastive_head->out_dim : 0;
}

}  // namespace tovrel
