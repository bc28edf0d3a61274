#include "model.hpp"

#include <algorithm>
#include <cmath>

#include "fault.hpp"
#include "kernels/table.hpp"

namespace tovrel {

namespace {

bool ffn_runs(const std::optional<FeedForward>& ffn, const std::optional<std::vector<float>>& norm, Activation act) {
    return ffn.has_value() && norm.has_value() && act != Activation::None;
}

// h = embedding row token * embed_scale.
void embed(const Model& model, std::uint32_t token, std::span<float> h) {
    const std::uint64_t d = model.d_model;
    check(token < model.embedding.size() / (d == 0 ? 1 : d) && h.size() == d, "token id outside the embedding table");
    const float* row = model.embedding.data() + static_cast<std::uint64_t>(token) * d;
    for (std::uint64_t i = 0; i < d; ++i) h[i] = row[i] * model.embed_scale;
}

}  // namespace

Model make_model(const ModelConfig& config, std::vector<float> embedding, std::vector<EncoderLayer> encoder_layers,
                 std::vector<DecoderLayer> decoder_layers, std::vector<float> encoder_final_norm,
                 std::vector<float> decoder_final_norm) {
    Model m;
    m.heads = head_layout(config);
    m.config = config;
    m.embedding = std::move(embedding);
    m.encoder_layers = std::move(encoder_layers);
    m.decoder_layers = std::move(decoder_layers);
    m.encoder_final_norm = std::move(encoder_final_norm);
    m.decoder_final_norm = std::move(decoder_final_norm);
    m.d_model = config.d_model;
    m.rope = make_rope_table(std::max(config.max_enc_len, config.max_dec_len), m.heads.head_dim / 2, m.heads.head_dim,
                             config.rope_theta);
    m.embed_scale = std::sqrt(static_cast<float>(config.d_model));
    return m;
}

std::vector<KvCache> new_self_caches(const Model& model) {
    return new_self_caches(model.heads, model.decoder_layers.size(), model.config.max_dec_len);
}

std::vector<KvCache> new_cross_caches(const Model& model, std::uint64_t n) {
    return new_cross_caches(model.heads, model.decoder_layers.size(), n);
}

std::vector<float> encode(const Model& model, std::span<const std::uint32_t> ids, std::span<KvCache> cross_caches) {
    const std::uint64_t n = ids.size();
    const std::uint64_t d = model.d_model;
    check(n > 0, "encode: empty token sequence");
    std::vector<float> E(n * d, 0.0f);
    for (std::uint64_t t = 0; t < n; ++t) embed(model, ids[t], std::span<float>(E).subspan(t * d, d));

    std::vector<float> X(n * d, 0.0f);
    std::vector<float> F;
    std::vector<float> A, B;
    EncoderScratch scratch;
    for (const EncoderLayer& layer : model.encoder_layers) {
        std::copy(E.begin(), E.end(), X.begin());
        rms_norm_rows(X, d, layer.self_attn_norm);
        const std::span<const float> O =
            encoder_self_attention(layer.self_attn, X, n, model.rope, model.heads, scratch);
        gated_residual_add(E, O, layer.self_attn_gate);
        if (ffn_runs(layer.ffn, layer.ffn_norm, layer.activation)) {
            // Each token's feed-forward reads and writes only its own row, so
            // running the rows together (normalise all, then each product for
            // all rows) gives exactly the token-by-token results.
            std::copy(E.begin(), E.end(), X.begin());
            rms_norm_rows(X, d, *layer.ffn_norm);
            F.resize(n * d);
            feed_forward_rows(*layer.ffn, layer.activation, X, n, F, A, B);
            for (std::uint64_t t = 0; t < n; ++t) {
                gated_residual_add(std::span<float>(E).subspan(t * d, d), std::span<const float>(F).subspan(t * d, d),
                                   layer.ffn_gate);
            }
        }
    }
    rms_norm_rows(E, d, model.encoder_final_norm);

    for (std::size_t l = 0; l < model.decoder_layers.size(); ++l) {
        check(l < cross_caches.size(), "encode: fewer cross-attention caches than decoder layers");
        fill_cross_cache(model.decoder_layers[l].cross_attn, E, n, cross_caches[l], scratch);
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
        if (layer.ffn) F = std::max(F, layer.ffn->gate_proj.out_features);
    }
    ws.ffn_a.assign(F, 0.0f);
    ws.ffn_b.assign(F, 0.0f);
    ws.attn = new_attention_scratch(model.heads, std::max(model.config.max_enc_len, model.config.max_dec_len));
    return ws;
}

void decode_step(const Model& model, std::uint32_t token, std::span<const KvCache> cross_caches,
                 std::span<KvCache> self_caches, std::span<float> logits, DecodeWorkspace& ws) {
    const std::uint64_t d = model.d_model;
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
        check(l < cross_caches.size() && l < self_caches.size(), "decode_step: fewer caches than decoder layers");
        const DecoderLayer& layer = model.decoder_layers[l];

        std::copy(h.begin(), h.end(), x.begin());
        rms_norm(x, layer.self_attn_norm);
        self_attention_step(layer.self_attn, self_caches[l], model.rope, x, o, ws.attn);
        gated_residual_add(h, o, layer.self_attn_gate);

        std::copy(h.begin(), h.end(), x.begin());
        rms_norm(x, layer.cross_attn_norm);
        cross_attention_step(layer.cross_attn, cross_caches[l], x, o, ws.attn);
        gated_residual_add(h, o, layer.cross_attn_gate);

        if (ffn_runs(layer.ffn, layer.ffn_norm, layer.activation)) {
            const std::uint64_t F = layer.ffn->gate_proj.out_features;
            if (ws.ffn_a.size() < F) ws.ffn_a.resize(F);
            if (ws.ffn_b.size() < F) ws.ffn_b.resize(F);
            std::copy(h.begin(), h.end(), x.begin());
            rms_norm(x, *layer.ffn_norm);
            feed_forward(*layer.ffn, layer.activation, x, o, ws.ffn_a, ws.ffn_b);
            gated_residual_add(h, o, layer.ffn_gate);
        }
    }
    rms_norm(h, model.decoder_final_norm);
    compute_logits(model, h, logits);
}

void decode_step(const Model& model, std::uint32_t token, std::span<const KvCache> cross_caches,
                 std::span<KvCache> self_caches, std::span<float> logits) {
    DecodeWorkspace ws = new_decode_workspace(model);
    decode_step(model, token, cross_caches, self_caches, logits, ws);
}

void compute_logits(const Model& model, std::span<const float> h, std::span<float> logits) {
    const std::uint64_t d = model.d_model;
    const std::uint64_t vocab = model.config.vocab_size;
    check(h.size() == d, "compute_logits: hidden state length differs from d_model");
    check(logits.size() >= vocab, "compute_logits: logits buffer shorter than vocab_size");
    check(d == 0 ? true : vocab <= model.embedding.size() / d, "compute_logits: vocabulary rows outside the embedding");
    if (d == 0) {
        std::fill(logits.begin(), logits.begin() + static_cast<std::ptrdiff_t>(vocab), 0.0f);
        return;
    }
    kernels::table().logits(h.data(), d, model.embedding.data(), vocab, logits.data());
}

}  // namespace tovrel
