/*
 * Token ids become scaled embedding rows, pass through the layers as a residual stream, and leave
 * as encoder states or as logits. A model comes from make_model; encode then fills the
 * cross-attention caches, which the decode functions read while they work on the self-attention
 * caches of their sequence. Every block follows one pattern: copy the stream, normalise the copy,
 * run the block on it, and add the gated result back. decode_steps takes many sequences through
 * the same stages as decode_step, one stage at a time for all rows, so that they share the reads
 * of the weights.
 */
#include "model.hpp"

#include <algorithm>
#include <cmath>

#include "fault.hpp"
#include "kernels/table.hpp"

namespace tovrel {

namespace {

// Callers dereference ffn and ffn_norm only after this returns true. When it is false the residual
// stream passes the block unchanged.
bool ffn_runs(const std::optional<FeedForward>& ffn, const std::optional<std::vector<float>>& norm, Activation act) {
    return ffn.has_value() && norm.has_value() && act != Activation::None;
}

// h = embedding row token * embed_scale.
void embed(const Model& model, std::uint32_t token, std::span<float> h) {
    const std::uint64_t d = model.d_model;
    // The quotient counts the complete rows: 1000 values with d = 128 give 7, so token 7 is
    // refused. The inner test only keeps a zero d from dividing.
    check(token < model.embedding.size() / (d == 0 ? 1 : d) && h.size() == d, "token id outside the embedding table");
    const float* row = model.embedding.data() + static_cast<std::uint64_t>(token) * d;
    for (std::uint64_t i = 0; i < d; ++i) h[i] = row[i] * model.embed_scale;
}

}  // namespace

Model make_model(const ModelConfig& config, std::vector<float> embedding, std::vector<EncoderLayer> encoder_layers,
                 std::vector<DecoderLayer> decoder_layers, std::vector<float> encoder_final_norm,
                 std::vector<float> decoder_final_norm) {
    Model m;
    // The head layout comes first because the rotary table below is sized from its head_dim.
    m.heads = head_layout(config);
    m.config = config;
    m.embedding = std::move(embedding);
    m.encoder_layers = std::move(encoder_layers);
    m.decoder_layers = std::move(decoder_layers);
    m.encoder_final_norm = std::move(encoder_final_norm);
    m.decoder_final_norm = std::move(decoder_final_norm);
    m.d_model = config.d_model;
    // One table serves encoder and decoder, so it covers the longer of the two: limits of 512 and
    // 256 give 512 positions.
    m.rope = make_rope_table(std::max(config.max_enc_len, config.max_dec_len), m.heads.head_dim / 2, m.heads.head_dim,
                             config.rope_theta);
    m.embed_scale = std::sqrt(static_cast<float>(config.d_model));
    return m;
}

std::vector<KvCache> new_self_caches(const Model& model) {
    // This picks the overload that takes a head layout, so it is not a recursive call.
    return new_self_caches(model.heads, model.decoder_layers.size(), model.config.max_dec_len);
}

std::vector<KvCache> new_cross_caches(const Model& model, std::uint64_t n) {
    return new_cross_caches(model.heads, model.decoder_layers.size(), n);
}

std::vector<float> encode(const Model& model, std::span<const std::uint32_t> ids, std::span<KvCache> cross_caches,
                          Pool* pool) {
    const std::uint64_t n = ids.size();
    const std::uint64_t d = model.d_model;
    check(n > 0, "encode: empty token sequence");
    // E holds the residual stream, one row of d values per token. X is overwritten before every
    // block.
    std::vector<float> E(n * d, 0.0f);
    for (std::uint64_t t = 0; t < n; ++t) embed(model, ids[t], std::span<float>(E).subspan(t * d, d));

    std::vector<float> X(n * d, 0.0f);
    std::vector<float> F;
    std::vector<float> A, B;
    EncoderScratch scratch;
    for (const EncoderLayer& layer : model.encoder_layers) {
        // rms_norm_rows works in place, so it gets a copy; normalising E itself would lose the
        // stream that the block's output is added to.
        std::copy(E.begin(), E.end(), X.begin());
        rms_norm_rows(X, d, layer.self_attn_norm);
        const std::span<const float> O =
            encoder_self_attention(layer.self_attn, X, n, model.rope, model.heads, scratch, pool);
        // O is only a view, and it is used up here before scratch goes into another call.
        gated_residual_add(E, O, layer.self_attn_gate);
        if (ffn_runs(layer.ffn, layer.ffn_norm, layer.activation)) {
            // Each token's feed-forward reads and writes only its own row, so
            // running the rows together (normalise all, then each product for
            // all rows) gives exactly the token-by-token results.
            std::copy(E.begin(), E.end(), X.begin());
            rms_norm_rows(X, d, *layer.ffn_norm);
            // n * d is the same for every layer, so this allocates at most once per call.
            F.resize(n * d);
            feed_forward_rows(*layer.ffn, layer.activation, X, n, F, A, B, pool);
            for (std::uint64_t t = 0; t < n; ++t) {
                gated_residual_add(std::span<float>(E).subspan(t * d, d), std::span<const float>(F).subspan(t * d, d),
                                   layer.ffn_gate);
            }
        }
    }
    // The final norm has to come before the loop below, because the cross-attention caches are
    // filled from the normalised states.
    rms_norm_rows(E, d, model.encoder_final_norm);

    for (std::size_t l = 0; l < model.decoder_layers.size(); ++l) {
        check(l < cross_caches.size(), "encode: fewer cross-attention caches than decoder layers");
        // Each decoder layer projects the same E with its own cross_attn weights, so no cache can
        // stand in for another layer's.
        fill_cross_cache(model.decoder_layers[l].cross_attn, E, n, cross_caches[l], scratch, pool);
    }
    return E;
}

DecodeWorkspace new_decode_workspace(const Model& model) {
    DecodeWorkspace ws;
    const std::uint64_t d = model.d_model;
    ws.h.assign(d, 0.0f);
    ws.x.assign(d, 0.0f);
    ws.o.assign(d, 0.0f);
    std::uint64_t F = 0;
    for (const DecoderLayer& layer : model.decoder_layers) {
        // Two layers with F = 512 and 1024 give buffers of 1024, shared by all layers. Blocks that
        // ffn_runs later skips are counted too, which can only make the buffers larger.
        if (layer.ffn) F = std::max(F, layer.ffn->gate_proj.out_features);
    }
    ws.ffn_a.assign(F, 0.0f);
    ws.ffn_b.assign(F, 0.0f);
    // The same scratch serves self-attention, up to max_dec_len entries, and cross-attention, up
    // to max_enc_len, hence the larger of the two.
    ws.attn = new_attention_scratch(model.heads, std::max(model.config.max_enc_len, model.config.max_dec_len));
    return ws;
}

void decode_step(const Model& model, std::uint32_t token, std::span<const KvCache> cross_caches,
                 std::span<KvCache> self_caches, std::span<float> logits, DecodeWorkspace& ws, Pool* pool) {
    const std::uint64_t d = model.d_model;
    // A default-constructed workspace, or one made for another d_model, is resized here; the
    // feed-forward buffers are grown further down, where F is known.
    if (ws.h.size() != d || ws.x.size() != d || ws.o.size() != d) {
        ws.h.assign(d, 0.0f);
        ws.x.assign(d, 0.0f);
        ws.o.assign(d, 0.0f);
    }
    std::span<float> h(ws.h);
    std::span<float> x(ws.x);
    std::span<float> o(ws.o);
    embed(model, token, h);
    for (std::size_t l = 0; l < model.decoder_layers.size(); ++l) {
        // The check runs once per layer, so when it fails the layers before l have already worked
        // on their caches.
        check(l < cross_caches.size() && l < self_caches.size(), "decode_step: fewer caches than decoder layers");
        const DecoderLayer& layer = model.decoder_layers[l];

        std::copy(h.begin(), h.end(), x.begin());
        rms_norm(x, layer.self_attn_norm);
        self_attention_step(layer.self_attn, self_caches[l], model.rope, x, o, ws.attn);
        gated_residual_add(h, o, layer.self_attn_gate);

        // h now contains the self-attention output, so the copy has to be taken again; the x from
        // above is out of date.
        std::copy(h.begin(), h.end(), x.begin());
        rms_norm(x, layer.cross_attn_norm);
        cross_attention_step(layer.cross_attn, cross_caches[l], x, o, ws.attn);
        gated_residual_add(h, o, layer.cross_attn_gate);

        if (ffn_runs(layer.ffn, layer.ffn_norm, layer.activation)) {
            const std::uint64_t F = layer.ffn->gate_proj.out_features;
            // The buffers only grow, so a layer with a smaller F gets longer ones, which
            // feed_forward accepts.
            if (ws.ffn_a.size() < F) ws.ffn_a.resize(F);
            if (ws.ffn_b.size() < F) ws.ffn_b.resize(F);
            std::copy(h.begin(), h.end(), x.begin());
            rms_norm(x, *layer.ffn_norm);
            feed_forward(*layer.ffn, layer.activation, x, o, ws.ffn_a, ws.ffn_b);
            gated_residual_add(h, o, layer.ffn_gate);
        }
    }
    // h may be normalised in place here, because the next step rebuilds it from its own token.
    rms_norm(h, model.decoder_final_norm);
    compute_logits(model, h, logits, pool);
}

void decode_step(const Model& model, std::uint32_t token, std::span<const KvCache> cross_caches,
                 std::span<KvCache> self_caches, std::span<float> logits) {
    // This allocates a full workspace on every call, so loops over many tokens should keep one and
    // use the overload above.
    DecodeWorkspace ws = new_decode_workspace(model);
    decode_step(model, token, cross_caches, self_caches, logits, ws);
}

namespace {

// Returns exactly n values, since matmul_rows rejects spans of any other length. After a batch of
// 8 rows with d = 128, a batch of 3 keeps the 1024 values and views the first 384. Old contents
// remain, and growth can move the storage, so earlier views of v must not be used afterwards.
std::span<float> grown(std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return std::span<float>(v.data(), n);
}

void copy_rows(std::span<const float> from, std::span<float> to) { std::copy(from.begin(), from.end(), to.begin()); }

// Embedding rows read together by every row of a batch: 256 rows of 128
// values are 128 KiB, which stay in the second-level cache while each row
// of the batch passes over them.
constexpr std::size_t kLogitBlock = 256;

}  // namespace

void decode_steps(const Model& model, std::span<const StepRow> rows, BatchWorkspace& ws, Pool* pool) {
    const std::size_t B = rows.size();
    if (B == 0) return;
    const std::uint64_t d = model.d_model;
    const HeadLayout& s = model.heads;
    const std::size_t L = model.decoder_layers.size();
    const std::uint64_t vocab = model.config.vocab_size;
    // All rows are checked before any attention runs, so one bad row fails the batch while every
    // cache is still untouched. The tokens are checked by embed, also ahead of the first layer.
    for (const StepRow& r : rows) {
        check(r.cross_caches.size() >= L && r.self_caches.size() >= L,
              "decode_steps: fewer caches than decoder layers");
        check(r.logits.size() >= vocab, "decode_steps: logits buffer shorter than vocab_size");
    }
    // Dividing the table size avoids the product vocab * d, which could overflow.
    check(d == 0 ? true : vocab <= model.embedding.size() / d, "decode_steps: vocabulary rows outside the embedding");
    const std::span<float> H = grown(ws.h, B * d);
    const std::span<float> X = grown(ws.x, B * d);
    const std::span<float> O = grown(ws.o, B * d);
    const std::span<float> Q = grown(ws.q, B * s.q_dim());
    const std::span<float> K = grown(ws.k, B * s.kv_dim());
    const std::span<float> V = grown(ws.v, B * s.kv_dim());
    const std::span<float> heads = grown(ws.heads, B * s.q_dim());
    // These are the arguments each_row passes to split_run, so every part number p has its own
    // entry in ws.attn: a pool of 4 threads with 3 rows makes 3 parts.
    const std::size_t parts = parts_for(pool, B, 1);
    if (ws.attn.size() < parts) ws.attn.resize(parts);
    const auto row = [](std::span<float> M, std::size_t b, std::size_t n) { return M.subspan(b * n, n); };
    // Attention of every row on its own caches, rows split over the pool.
    const auto each_row = [&](auto&& body) {
        // Parts may run at the same time, so scratch belongs to the part, while the caches belong
        // to the row.
        split_run(pool, B, 1, 1, [&](std::size_t b0, std::size_t b1, std::size_t p) {
            for (std::size_t b = b0; b < b1; ++b) body(b, ws.attn[p]);
        });
    };
    for (std::size_t b = 0; b < B; ++b) embed(model, rows[b].token, row(H, b, d));
    for (std::size_t l = 0; l < L; ++l) {
        const DecoderLayer& layer = model.decoder_layers[l];

        copy_rows(H, X);
        rms_norm_rows(X, d, layer.self_attn_norm);
        matmul_rows(layer.self_attn.wq, X, B, Q, pool);
        matmul_rows(layer.self_attn.wk, X, B, K, pool);
        matmul_rows(layer.self_attn.wv, X, B, V, pool);
        each_row([&](std::size_t b, AttentionScratch& scratch) {
            self_attention_heads(layer.self_attn, rows[b].self_caches[l], model.rope, row(Q, b, s.q_dim()),
                                 row(K, b, s.kv_dim()), row(V, b, s.kv_dim()), row(heads, b, s.q_dim()), scratch);
        });
        // each_row returns only when every part is done, so heads is complete for all rows before
        // this product reads it.
        matmul_rows(layer.self_attn.wo, heads, B, O, pool);
        for (std::size_t b = 0; b < B; ++b) gated_residual_add(row(H, b, d), row(O, b, d), layer.self_attn_gate);

        copy_rows(H, X);
        rms_norm_rows(X, d, layer.cross_attn_norm);
        // Only queries are projected here; the keys and values come from the caches that encode
        // filled.
        matmul_rows(layer.cross_attn.wq, X, B, Q, pool);
        each_row([&](std::size_t b, AttentionScratch& scratch) {
            cross_attention_heads(layer.cross_attn, rows[b].cross_caches[l], row(Q, b, s.q_dim()),
                                  row(heads, b, s.q_dim()), scratch);
        });
        matmul_rows(layer.cross_attn.wo, heads, B, O, pool);
        for (std::size_t b = 0; b < B; ++b) gated_residual_add(row(H, b, d), row(O, b, d), layer.cross_attn_gate);

        if (ffn_runs(layer.ffn, layer.ffn_norm, layer.activation)) {
            copy_rows(H, X);
            rms_norm_rows(X, d, *layer.ffn_norm);
            feed_forward_rows(*layer.ffn, layer.activation, X, B, O, ws.ffn_a, ws.ffn_b, pool);
            for (std::size_t b = 0; b < B; ++b) gated_residual_add(row(H, b, d), row(O, b, d), layer.ffn_gate);
        }
    }
    rms_norm_rows(H, d, model.decoder_final_norm);
    if (d == 0) {
        for (const StepRow& r : rows)
            std::fill(r.logits.begin(), r.logits.begin() + static_cast<std::ptrdiff_t>(vocab), 0.0f);
        return;
    }
    // Each block of embedding rows is read once for the whole batch.
    const kernels::Table& k = kernels::table();
    // Rounds up so that a short last block is kept: a vocab of 1000 gives 4 blocks, the last
    // starting at 768 with 232 rows.
    const std::size_t blocks = (vocab + kLogitBlock - 1) / kLogitBlock;
    split_run(pool, blocks, 1, 1, [&](std::size_t c0, std::size_t c1, std::size_t) {
        for (std::size_t c = c0; c < c1; ++c) {
            const std::size_t v0 = c * kLogitBlock;
            const std::size_t n = std::min<std::size_t>(kLogitBlock, vocab - v0);
            // Blocks cover disjoint ranges of v, so threads never write the same logit.
            for (std::size_t b = 0; b < B; ++b) {
                k.logits(H.data() + b * d, d, model.embedding.data() + v0 * d, n, rows[b].logits.data() + v0);
            }
        }
    });
}

void compute_logits(const Model& model, std::span<const float> h, std::span<float> logits, Pool* pool) {
    const std::uint64_t d = model.d_model;
    const std::uint64_t vocab = model.config.vocab_size;
    check(h.size() == d, "compute_logits: hidden state length differs from d_model");
    check(logits.size() >= vocab, "compute_logits: logits buffer shorter than vocab_size");
    check(d == 0 ? true : vocab <= model.embedding.size() / d, "compute_logits: vocabulary rows outside the embedding");
    if (d == 0) {
        std::fill(logits.begin(), logits.begin() + static_cast<std::ptrdiff_t>(vocab), 0.0f);
        return;
    }
    const kernels::Table& k = kernels::table();
    // A part is worth a thread's wake-up from about this many products on.
    const std::size_t min_rows = std::max<std::size_t>(64, 65536 / d);
    // With d = 128 a part needs at least 512 rows, so a vocab of 1000 stays on the calling thread,
    // while 32000 rows on 4 threads make 4 parts of 8000.
    split_run(pool, vocab, min_rows, 4, [&](std::size_t v0, std::size_t v1, std::size_t) {
        k.logits(h.data(), d, model.embedding.data() + v0 * d, v1 - v0, logits.data() + v0);
    });
}

}  // namespace tovrel
