// Attention with grouped key/value heads: bidirectional encoder
// self-attention, cached causal decoder self-attention, and cross-attention
// against keys and values computed once from the encoder output.
//
// Query head h reads key/value head h / (num_heads / num_kv_heads). Every
// score sums its products in element order; the softmax subtracts the maximum
// (NaN scores never become the maximum) and multiplies by the reciprocal of
// the total.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config.hpp"
#include "pool.hpp"
#include "quant.hpp"
#include "rope.hpp"

namespace tovrel {

// The head geometry of every attention block of a model: num_heads query
// heads and num_kv_heads key/value heads of head_dim values each. Query head
// h reads key/value head h / group().
struct HeadLayout {
    std::uint64_t num_heads = 0;
    std::uint64_t num_kv_heads = 0;
    std::uint64_t head_dim = 0;

    std::uint64_t group() const { return num_kv_heads == 0 ? 0 : num_heads / num_kv_heads; }
    std::uint64_t q_dim() const { return num_heads * head_dim; }
    std::uint64_t kv_dim() const { return num_kv_heads * head_dim; }
};

// The layout of a configuration: head_dim = d_model / num_heads (zero
// num_heads is an InternalFault).
HeadLayout head_layout(const ModelConfig& config);

// InternalFault unless num_kv_heads > 0 divides num_heads.
void check_head_layout(const HeadLayout& layout);

struct AttentionBlock {
    QuantMatrix wq;             // d_model -> num_heads * head_dim
    QuantMatrix wk;             // d_model -> kv_dim
    QuantMatrix wv;             // d_model -> kv_dim
    QuantMatrix wo;             // num_heads * head_dim -> d_model
    std::vector<float> q_norm;  // head_dim weights, per query head
    std::vector<float> k_norm;  // head_dim weights, per key head
};

// Key/value store of one attention layer of the given head layout, holding up
// to `capacity` entries; entry e of keys and values starts at e * kv_dim. The
// buffers hold at least `count` entries; append grows them as needed, up to
// capacity.
struct KvCache {
    std::vector<float> keys;
    std::vector<float> values;
    std::uint64_t count = 0;
    std::uint64_t capacity = 0;
    HeadLayout heads;

    std::uint64_t kv_dim() const { return heads.kv_dim(); }
};

// An empty cache with zero-filled buffers of capacity entries.
KvCache new_kv_cache(std::uint64_t capacity, const HeadLayout& heads);

// `layers` caches of capacity `capacity` for decoder self-attention: room for
// that many entries is reserved, and the buffers grow into it as entries are
// appended (nothing is cleared up front, no append allocates).
std::vector<KvCache> new_self_caches(const HeadLayout& heads, std::uint64_t layers, std::uint64_t capacity);

// `layers` caches of capacity n (the number of encoder tokens) for
// cross-attention.
std::vector<KvCache> new_cross_caches(const HeadLayout& heads, std::uint64_t layers, std::uint64_t n);

// Stores one key and one value (kv_dim values each). A full cache ignores the
// call silently; a key or value of the wrong length is an InternalFault.
void append(KvCache& cache, std::span<const float> k, std::span<const float> v);

// scale = powf(f32(head_dim), -0.5).
float attention_scale(std::uint64_t head_dim);

// Attention of one query head (head_dim = q_head.size() values) over the first
// m entries of `keys`/`values` (entry stride kv_dim), reading head kv_head of
// each entry. Writes head_dim values to out_head. `scores` is scratch of at
// least m values.
void attend(std::span<const float> q_head, std::span<const float> keys, std::span<const float> values, std::uint64_t m,
            std::uint64_t kv_dim, std::uint64_t kv_head, float scale, std::span<float> out_head,
            std::span<float> scores);

// Every query head of one token (q: num_heads * head_dim values) against the
// first m entries of keys/values (entry stride kv_dim); query head h reads
// key/value head h / (num_heads / num_kv_heads). The heads of a group are
// scored together. out receives num_heads * head_dim values; scores is
// scratch of at least group * m values.
void attend_heads(std::span<const float> q, std::span<const float> keys, std::span<const float> values, std::uint64_t m,
                  const HeadLayout& layout, float scale, std::span<float> out, std::span<float> scores);

// Scratch vectors for the one-token attention steps, made once and reused.
struct AttentionScratch {
    std::vector<float> q;       // num_heads * head_dim
    std::vector<float> k;       // kv_dim
    std::vector<float> v;       // kv_dim
    std::vector<float> heads;   // num_heads * head_dim, the per-head outputs
    std::vector<float> scores;  // one per attended entry and query head of a group
};

// Scratch for blocks of the given layout, with room reserved for attending to
// up to max_entries entries (it grows if a cache ever holds more).
AttentionScratch new_attention_scratch(const HeadLayout& heads, std::uint64_t max_entries);

// Decoder self-attention for one token, in the cache's head layout: x is the
// normalised hidden state, o receives wo . (attention output) before gating. The token's rotated key and
// value are appended first (at position cache.count), then it attends to every
// entry held.
void self_attention_step(const AttentionBlock& block, KvCache& cache, const RopeTable& rope, std::span<const float> x,
                         std::span<float> o, AttentionScratch& scratch);

// Decoder cross-attention for one token against a filled cross cache (no
// rotation). An empty cache yields wo . 0.
void cross_attention_step(const AttentionBlock& block, const KvCache& cross_cache, std::span<const float> x,
                          std::span<float> o, AttentionScratch& scratch);

// The two steps between their projections: q (num_heads * head_dim values of
// the token's query projection; normalised and, for self-attention, rotated
// in place) attends into heads; self-attention first normalises and rotates
// the key projection k in place and appends it with v. The steps above are
// their projections, these, and wo; a batch of tokens (decode_steps) runs
// the projections for all tokens at once and these token by token.
void self_attention_heads(const AttentionBlock& block, KvCache& cache, const RopeTable& rope, std::span<float> q,
                          std::span<float> k, std::span<const float> v, std::span<float> heads,
                          AttentionScratch& scratch);
void cross_attention_heads(const AttentionBlock& block, const KvCache& cross_cache, std::span<float> q,
                           std::span<float> heads, AttentionScratch& scratch);

// Convenience forms that allocate their own scratch.
std::vector<float> self_attention_step(const AttentionBlock& block, KvCache& cache, const RopeTable& rope,
                                       std::span<const float> x);
std::vector<float> cross_attention_step(const AttentionBlock& block, const KvCache& cross_cache,
                                        std::span<const float> x);

// Buffers of one encoder pass, grown on first use and reused layer after
// layer, so that no layer allocates or clears memory it then overwrites.
struct EncoderScratch {
    std::vector<float> q, k, v;       // the projections of every token
    std::vector<float> heads;         // attended query heads of every token
    std::vector<float> out;           // the output projection of every token
    std::vector<float> key_blocks;    // keys, transposed in blocks (encoder_attend)
    std::vector<float> value_slices;  // values in slices of elements (encoder_attend)
    std::vector<float> queries;       // the query rows of one batch (encoder_attend)
    std::vector<float> batch_heads;   // their attended heads (encoder_attend)
    std::vector<float> scores;        // their scores and weights (encoder_attend)
    // The same three buffers for each further part of a split over a pool.
    struct Part {
        std::vector<float> queries, batch_heads, scores;
    };
    std::vector<Part> parts;
};

// Resets the cache and stores the key-normalised keys and the values of the n
// encoder states E (n x d_model).
void fill_cross_cache(const AttentionBlock& block, std::span<const float> E, std::uint64_t n, KvCache& cross_cache);
void fill_cross_cache(const AttentionBlock& block, std::span<const float> E, std::uint64_t n, KvCache& cross_cache,
                      EncoderScratch& scratch, Pool* pool = nullptr);

// The attention part of encoder_self_attention: every query head of each of
// the n tokens (Q: n x num_heads * head_dim, normalised and rotated) against
// all n keys and values (K, V: n x kv_dim) into heads (n x num_heads *
// head_dim). With a pool the query rows are split in blocks over its threads.
void encoder_attend(std::span<const float> Q, std::span<const float> K, std::span<const float> V, std::uint64_t n,
                    const HeadLayout& layout, std::span<float> heads, EncoderScratch& scratch, Pool* pool = nullptr);

// Bidirectional self-attention over n normalised states X (n x d_model),
// positions 0 .. n-1; returns n x d_model values before gating.
std::vector<float> encoder_self_attention(const AttentionBlock& block, std::span<const float> X, std::uint64_t n,
                                          const RopeTable& rope, const HeadLayout& layout);
// The same into scratch.out (its first n x d_model values; returned as a span).
std::span<const float> encoder_self_attention(const AttentionBlock& block, std::span<const float> X, std::uint64_t n,
                                              const RopeTable& rope, const HeadLayout& layout, EncoderScratch& scratch,
                                              Pool* pool = nullptr);

}  // namespace tovrel
