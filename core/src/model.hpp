// The encoder-decoder stack: pre-norm layers whose blocks add their output to
// the residual stream through sigmoid gates, the encoder run over a whole
// input, the decoder run one token at a time against key/value caches, and the
// output projection with the (tied) embedding table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "attn.hpp"
#include "config.hpp"
#include "layers.hpp"
#include "pool.hpp"
#include "rope.hpp"

namespace tovrel {

// A feed-forward block runs only when ffn and ffn_norm are both present and
// activation is not Activation::None.
struct EncoderLayer {
    AttentionBlock self_attn;
    std::vector<float> self_attn_norm;  // d_model weights (stored as "<prefix>.norm")
    std::optional<FeedForward> ffn;
    std::optional<std::vector<float>> ffn_norm;
    float self_attn_gate = 0.0f;
    float ffn_gate = 0.0f;
    Activation activation = Activation::None;
};

struct DecoderLayer {
    AttentionBlock self_attn;
    std::vector<float> self_attn_norm;
    AttentionBlock cross_attn;
    std::vector<float> cross_attn_norm;
    std::optional<FeedForward> ffn;
    std::optional<std::vector<float>> ffn_norm;
    float self_attn_gate = 0.0f;
    float cross_attn_gate = 0.0f;
    float ffn_gate = 0.0f;
    Activation activation = Activation::None;
};

struct Model {
    std::vector<float> embedding;  // vocab_size rows of d_model values
    std::vector<EncoderLayer> encoder_layers;
    std::vector<DecoderLayer> decoder_layers;
    std::vector<float> encoder_final_norm;
    std::vector<float> decoder_final_norm;
    RopeTable rope;
    ModelConfig config;
    HeadLayout heads;  // of every attention block, from the configuration
    std::uint64_t d_model = 0;
    float embed_scale = 0.0f;
};

// Builds the model: copies the sizes, the head layout of the configuration
// (head_dim = d_model / num_heads; zero num_heads is an InternalFault), the
// rotary table over
// max(max_enc_len, max_dec_len) positions, embed_scale = sqrtf(f32(d_model)).
Model make_model(const ModelConfig& config, std::vector<float> embedding, std::vector<EncoderLayer> encoder_layers,
                 std::vector<DecoderLayer> decoder_layers, std::vector<float> encoder_final_norm,
                 std::vector<float> decoder_final_norm);

// One self-attention cache per decoder layer with capacity max_dec_len, and
// one cross-attention cache per decoder layer with capacity n (the number of
// encoder tokens), in the model's head layout (see attn.hpp).
std::vector<KvCache> new_self_caches(const Model& model);
std::vector<KvCache> new_cross_caches(const Model& model, std::uint64_t n);

// Runs the encoder over ids (at least one), returns ids.size() x d_model
// states after the final norm, and refills cross_caches[l] for every decoder
// layer l. With a pool the products and the attention are split over its
// threads (the same bits).
std::vector<float> encode(const Model& model, std::span<const std::uint32_t> ids, std::span<KvCache> cross_caches,
                          Pool* pool = nullptr);

// Scratch of one request's decoding, made once (new_decode_workspace) and
// passed to every decode_step of that request so that a step allocates
// nothing.
struct DecodeWorkspace {
    std::vector<float> h;  // residual stream, d_model
    std::vector<float> x;  // normalised copy, d_model
    std::vector<float> o;  // block output, d_model
    std::vector<float> ffn_a;
    std::vector<float> ffn_b;
    AttentionScratch attn;
};

// Sized for the model's layers, with room for attending to caches of up to
// max(max_enc_len, max_dec_len) entries (larger caches grow it once).
DecodeWorkspace new_decode_workspace(const Model& model);

// Runs the decoder for one token at position self_caches[0].count and writes
// vocab_size logits. Both cache arrays need one entry per decoder layer.
// With a pool the logits are split over its threads when there are enough.
void decode_step(const Model& model, std::uint32_t token, std::span<const KvCache> cross_caches,
                 std::span<KvCache> self_caches, std::span<float> logits, DecodeWorkspace& workspace,
                 Pool* pool = nullptr);

// Same, with a workspace made for this call.
void decode_step(const Model& model, std::uint32_t token, std::span<const KvCache> cross_caches,
                 std::span<KvCache> self_caches, std::span<float> logits);

// One sequence's part of a batched decode step: its token, its caches (one
// entry per decoder layer each, never shared with another row) and where its
// vocab_size logits go.
struct StepRow {
    std::uint32_t token = 0;
    std::span<const KvCache> cross_caches;
    std::span<KvCache> self_caches;
    std::span<float> logits;
};

// Scratch of batched decode steps, grown to the largest batch seen.
struct BatchWorkspace {
    std::vector<float> h, x, o, q, k, v, heads, ffn_a, ffn_b;
    std::vector<AttentionScratch> attn;  // one per part of a split over a pool
};

// decode_step for every row at once: each product reads its weights once for
// all rows (matmul_rows), each row attends to its own caches, and the
// embedding is read in blocks of rows for all of them. Row i's logits are
// the bits decode_step gives for its token and caches alone. With a pool the
// rows of the products, the rows' attention and the logits' blocks are split
// over its threads.
void decode_steps(const Model& model, std::span<const StepRow> rows, BatchWorkspace& workspace, Pool* pool = nullptr);

// logits[v] = dot(h, embedding row v) for v < vocab_size, on the current
// kernel path (eight-lane fused multiply-add tree on the fast path). Every
// row is its own sum, so a pool splits the rows.
void compute_logits(const Model& model, std::span<const float> h, std::span<float> logits, Pool* pool = nullptr);

}  // namespace tovrel
