/*
 * Projects hidden states to queries, keys and values, scores queries against keys and mixes the
 * values by the softmaxed scores. The decoder goes token by token: a step projects, normalises,
 * for self-attention also rotates and appends to a KvCache, then attends to the entries held. The
 * encoder re-lays the keys and values of its n tokens and works through batches of query rows,
 * optionally split over a pool. Cross-attention reads what fill_cross_cache stored, so the fill
 * comes first; a cache with count zero gives zero heads. Scratch buffers are overwritten by each
 * call, so concurrent calls need separate ones.
 */
#include "attn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.hpp"
#include "kernels/table.hpp"
#include "layers.hpp"

namespace tovrel {

namespace {

// Query rows the encoder scores, normalises and weighs together: two tiles of
// six rows of the 256-bit score and weighted-sum kernels.
constexpr std::size_t kBatchRows = 12;

// Keys per block and value elements per slice in the encoder's copies of the
// keys and values.
constexpr std::size_t kKeyBlock = 16;
constexpr std::size_t kValueSlice = 16;

// Softmax and weighted value sums of nq consecutive query heads whose raw dot
// products with m entries are in scores (nq rows of m); the heads read value
// head kv_head. out receives nq * hd values.
void weigh_group(std::size_t nq, std::size_t hd, const float* values, std::size_t m, std::size_t kv_dim,
                 std::size_t kv_head, float scale, float* out, float* scores) {
    // Skips to head kv_head inside entry 0; the stride kv_dim then lands on the same head of each
    // later entry.
    const float* v = values + kv_head * hd;
    // Works in place: scores holds raw dot products before this call and weights after it, which
    // the weighted sums then read. The raw scores are gone afterwards.
    kernels::table().softmax(scores, nq, m, scale);
    kernels::table().weighted_sums(scores, nq, m, v, kv_dim, hd, out, hd);
}

// Attention of nq consecutive query heads (q, out: nq * hd values) that all
// read key/value head kv_head of the first m entries. scores holds nq * m.
void attend_group(const float* q, std::size_t nq, std::size_t hd, const float* keys, const float* values, std::size_t m,
                  std::size_t kv_dim, std::size_t kv_head, float scale, float* out, float* scores) {
    // With nothing to attend to there is no softmax to take, so the heads become zeros. This is
    // how an empty cross cache ends up as wo applied to a zero vector.
    if (m == 0) {
        std::fill(out, out + nq * hd, 0.0f);
        return;
    }
    const float* k = keys + kv_head * hd;
    // The score rows are packed m apart, so the score of query i with entry e sits at i * m + e,
    // the layout weigh_group expects.
    kernels::table().dots(q, nq, hd, k, kv_dim, m, scores, m);
    weigh_group(nq, hd, values, m, kv_dim, kv_head, scale, out, scores);
}

// The layout of a block used with a cache: the cache's, with the projection
// widths checked against it.
const HeadLayout& cache_layout(const AttentionBlock& block, const KvCache& cache) {
    // The returned reference points into the cache and is valid as long as the cache is. Appending
    // changes the buffers and the count but leaves heads alone, so callers may keep using it
    // across an append.
    const HeadLayout& l = cache.heads;
    check_head_layout(l);
    check(block.wq.out_features == l.q_dim(), "attention: query projection width differs from the cache's head layout");
    return l;
}

// Normalises each head on its own with the same weights w. The length check comes first because
// subspan does no bounds checking of its own.
void norm_heads(std::span<float> x, std::size_t n_heads, std::size_t hd, std::span<const float> w) {
    check(n_heads * hd <= x.size(), "attention: heads outside the vector");
    for (std::size_t h = 0; h < n_heads; ++h) rms_norm(x.subspan(h * hd, hd), w);
}

// Every query head of one token against the first m entries of keys/values.
void attend_all_heads(const HeadLayout& l, const float* q, const float* keys, const float* values, std::size_t m,
                      float scale, float* out, float* scores) {
    // With 8 query heads and 2 key/value heads a group is 4: key/value head 0 serves query heads 0
    // to 3 and head 1 serves 4 to 7. The groups run one after another over the same scores, so
    // group * m values of scratch are enough.
    const std::size_t group = l.group();
    for (std::size_t kvh = 0; kvh < l.num_kv_heads; ++kvh) {
        const std::size_t h0 = kvh * group;
        attend_group(q + h0 * l.head_dim, group, l.head_dim, keys, values, m, l.kv_dim(), kvh, scale,
                     out + h0 * l.head_dim, scores);
    }
}

// Grows and never shrinks. A decoder's m rises by one per step, so each step adds one group of
// values, without reallocating while it stays inside the room new_attention_scratch reserved.
void ensure_scores(AttentionScratch& scratch, std::size_t need) {
    if (scratch.scores.size() < need) scratch.scores.resize(need);
}

// A buffer may stay longer than need after a larger use, so callers take spans of the exact length
// instead of the vector's size. Growing can move the data: size a vector before taking a span of
// it.
void ensure_size(std::vector<float>& v, std::size_t need) {
    if (v.size() < need) v.resize(need);
}

// The first `need` values of v, grown if shorter (contents unspecified: every
// caller writes them before reading).
std::span<float> sized(std::vector<float>& v, std::size_t need) {
    ensure_size(v, need);
    return std::span<float>(v.data(), need);
}

}  // namespace

HeadLayout head_layout(const ModelConfig& config) {
    // Tested before head_dim() is called, since that divides by num_heads. The key/value head
    // count is not tested here; check_head_layout does that when the layout is used.
    check(config.num_heads != 0, "model: num_heads is zero");
    return HeadLayout{config.num_heads, config.num_kv_heads, config.head_dim()};
}

void check_head_layout(const HeadLayout& layout) {
    // The test for zero stands first so that the remainder is never taken by zero. 8 query heads
    // with 2 key/value heads pass; 8 with 3 fail, because one group would be short.
    check(layout.num_kv_heads > 0 && layout.num_heads % layout.num_kv_heads == 0,
          "attention: query heads are not a multiple of the key/value heads");
}

KvCache new_kv_cache(std::uint64_t capacity, const HeadLayout& heads) {
    KvCache c;
    c.capacity = capacity;
    c.heads = heads;
    // The buffers have their full length from the start, so append writes in place and never
    // resizes them; count stays 0 until it does.
    c.keys.assign(capacity * heads.kv_dim(), 0.0f);
    c.values.assign(capacity * heads.kv_dim(), 0.0f);
    return c;
}

std::vector<KvCache> new_self_caches(const HeadLayout& heads, std::uint64_t layers, std::uint64_t capacity) {
    // Room reserved but nothing written: append grows the buffers entry by
    // entry inside that room, so a request clears only the entries it decodes
    // and no step allocates.
    std::vector<KvCache> caches(layers);
    for (KvCache& c : caches) {
        c.capacity = capacity;
        c.heads = heads;
        // reserve leaves the size at 0, so the length of keys and values follows count here,
        // unlike in new_kv_cache.
        c.keys.reserve(c.capacity * c.kv_dim());
        c.values.reserve(c.capacity * c.kv_dim());
    }
    return caches;
}

std::vector<KvCache> new_cross_caches(const HeadLayout& heads, std::uint64_t layers, std::uint64_t n) {
    std::vector<KvCache> caches;
    caches.reserve(layers);
    for (std::uint64_t i = 0; i < layers; ++i) caches.push_back(new_kv_cache(n, heads));
    return caches;
}

void append(KvCache& cache, std::span<const float> k, std::span<const float> v) {
    // Tested before the lengths, so a full cache ignores even a key or value of the wrong size.
    if (cache.count >= cache.capacity) return;
    const std::uint64_t kv_dim = cache.kv_dim();
    check(k.size() == kv_dim && v.size() == k.size(), "append: key or value length differs from kv_dim");
    // Entries are packed kv_dim apart: with kv_dim 128 and count 3 the new key fills elements 384
    // to 511.
    const std::uint64_t off = cache.count * kv_dim;
    // Resizes only when the buffer ends before this entry does. Buffers that are already long
    // enough, such as those of a cache being refilled, are overwritten in place.
    if (cache.keys.size() < off + kv_dim) cache.keys.resize(off + kv_dim);
    if (cache.values.size() < off + kv_dim) cache.values.resize(off + kv_dim);
    std::copy(k.begin(), k.end(), cache.keys.begin() + static_cast<std::ptrdiff_t>(off));
    std::copy(v.begin(), v.end(), cache.values.begin() + static_cast<std::ptrdiff_t>(off));
    // Raised last, so an entry is counted only once both its key and its value are stored.
    cache.count += 1;
}

// One over the square root of head_dim: 64 gives 0.125. It keeps dot products from growing with
// the head size before the softmax.
float attention_scale(std::uint64_t head_dim) { return std::pow(static_cast<float>(head_dim), -0.5f); }

void attend(std::span<const float> q_head, std::span<const float> keys, std::span<const float> values, std::uint64_t m,
            std::uint64_t kv_dim, std::uint64_t kv_head, float scale, std::span<float> out_head,
            std::span<float> scores) {
    const std::size_t hd = q_head.size();
    check(out_head.size() == hd, "attend: output head length differs from the query head");
    // The first comparison also rejects kv_dim 0, which the next check divides by. With kv_dim 128
    // and a head of 64 values, kv_head 1 passes, since 2 * 64 = 128, and kv_head 2 fails.
    check(kv_head < kv_dim && hd <= kv_dim && (kv_head + 1) * hd <= kv_dim, "attend: key/value head outside the entry");
    // Dividing the buffer size rather than multiplying m by kv_dim keeps a huge m from wrapping
    // around and passing.
    check(m <= keys.size() / kv_dim && m <= values.size() / kv_dim, "attend: entries outside the key or value buffer");
    check(scores.size() >= m, "attend: score scratch shorter than the entries");
    attend_group(q_head.data(), 1, hd, keys.data(), values.data(), m, kv_dim, kv_head, scale, out_head.data(),
                 scores.data());
}

void attend_heads(std::span<const float> q, std::span<const float> keys, std::span<const float> values, std::uint64_t m,
                  const HeadLayout& layout, float scale, std::span<float> out, std::span<float> scores) {
    check_head_layout(layout);
    const std::uint64_t kv_dim = layout.kv_dim();
    check(q.size() >= layout.q_dim() && out.size() >= layout.q_dim(),
          "attend_heads: query or output shorter than the heads");
    // A kv_dim of 0 short-circuits the test, which avoids dividing by zero; heads then have no
    // values to read.
    check(kv_dim == 0 || (m <= keys.size() / kv_dim && m <= values.size() / kv_dim),
          "attend_heads: entries outside the key or value buffer");
    check(scores.size() >= layout.group() * m, "attend_heads: score scratch too short");
    attend_all_heads(layout, q.data(), keys.data(), values.data(), m, scale, out.data(), scores.data());
}

AttentionScratch new_attention_scratch(const HeadLayout& heads, std::uint64_t max_entries) {
    AttentionScratch s;
    // group() is 0 without key/value heads, so the number of query heads stands in for it. The
    // layout is not rejected here; the attention steps check it through the cache.
    const std::uint64_t group = heads.num_kv_heads == 0 ? heads.num_heads : heads.group();
    s.q.assign(heads.q_dim(), 0.0f);
    s.k.assign(heads.kv_dim(), 0.0f);
    s.v.assign(heads.kv_dim(), 0.0f);
    s.heads.assign(heads.q_dim(), 0.0f);
    // Room for the scores, written only as entries are attended.
    s.scores.reserve(std::max<std::uint64_t>(group, 1) * max_entries);
    return s;
}

void self_attention_step(const AttentionBlock& block, KvCache& cache, const RopeTable& rope, std::span<const float> x,
                         std::span<float> o, AttentionScratch& scratch) {
    const HeadLayout& s = cache_layout(block, cache);
    // Covers scratch that starts empty, as in the allocating form below, or that was made for a
    // smaller layout. All four vectors reach their size before spans are taken from them; scores
    // is a separate vector, so its later growth leaves these spans valid.
    ensure_size(scratch.q, s.q_dim());
    ensure_size(scratch.k, s.kv_dim());
    ensure_size(scratch.v, s.kv_dim());
    ensure_size(scratch.heads, s.q_dim());
    std::span<float> q(scratch.q.data(), s.q_dim());
    std::span<float> k(scratch.k.data(), s.kv_dim());
    std::span<float> v(scratch.v.data(), s.kv_dim());
    matvec(block.wq, x, q);
    matvec(block.wk, x, k);
    matvec(block.wv, x, v);
    std::span<float> heads(scratch.heads.data(), s.q_dim());
    // Changes q and k in place and adds one entry to the cache, so running the step twice for one
    // token would store that token twice.
    self_attention_heads(block, cache, rope, q, k, v, heads, scratch);
    matvec(block.wo, heads, o);
}

void self_attention_heads(const AttentionBlock& block, KvCache& cache, const RopeTable& rope, std::span<float> q,
                          std::span<float> k, std::span<const float> v, std::span<float> heads,
                          AttentionScratch& scratch) {
    const HeadLayout& s = cache_layout(block, cache);
    check(q.size() == s.q_dim() && k.size() == s.kv_dim() && v.size() == s.kv_dim() && heads.size() == s.q_dim(),
          "self_attention_heads: vector lengths differ from the cache's head layout");
    // Queries and keys are normalised before they are rotated, in the same order as in
    // encoder_self_attention. Values are neither normalised nor rotated.
    norm_heads(q, s.num_heads, s.head_dim, block.q_norm);
    norm_heads(k, s.num_kv_heads, s.head_dim, block.k_norm);
    // Read before append raises the count. With 3 entries held, the token is rotated for position
    // 3 and then attends to 4 entries.
    const std::uint64_t pos = cache.count;
    apply_rope(rope, q, 1, s.num_heads, s.head_dim, pos);
    apply_rope(rope, k, 1, s.num_kv_heads, s.head_dim, pos);
    append(cache, k, v);
    // Read after append, so the token sees itself as well as the earlier ones. No causal mask is
    // needed, because later tokens are not in the cache yet. If the cache was full, append stored
    // nothing and the token attends to the older entries alone.
    const std::size_t m = cache.count;
    // From here on raw pointers are passed, without span lengths, so this is the last point where
    // the entries are compared with the buffers.
    check(m * s.kv_dim() <= cache.keys.size() && m * s.kv_dim() <= cache.values.size(),
          "self_attention_step: cache entries outside its buffers");
    ensure_scores(scratch, s.group() * m);
    attend_all_heads(s, q.data(), cache.keys.data(), cache.values.data(), m, attention_scale(s.head_dim), heads.data(),
                     scratch.scores.data());
}

void cross_attention_step(const AttentionBlock& block, const KvCache& cross_cache, std::span<const float> x,
                          std::span<float> o, AttentionScratch& scratch) {
    // No key or value is projected here: fill_cross_cache has already done that for the encoder
    // tokens, and the cache is only read.
    const HeadLayout& s = cache_layout(block, cross_cache);
    ensure_size(scratch.q, s.q_dim());
    ensure_size(scratch.heads, s.q_dim());
    std::span<float> q(scratch.q.data(), s.q_dim());
    matvec(block.wq, x, q);
    std::span<float> heads(scratch.heads.data(), s.q_dim());
    cross_attention_heads(block, cross_cache, q, heads, scratch);
    matvec(block.wo, heads, o);
}

void cross_attention_heads(const AttentionBlock& block, const KvCache& cross_cache, std::span<float> q,
                           std::span<float> heads, AttentionScratch& scratch) {
    const HeadLayout& s = cache_layout(block, cross_cache);
    check(q.size() == s.q_dim() && heads.size() == s.q_dim(),
          "cross_attention_heads: vector lengths differ from the cache's head layout");
    // The query is left unrotated to match the cached keys, which fill_cross_cache normalises but
    // does not rotate.
    norm_heads(q, s.num_heads, s.head_dim, block.q_norm);
    // May be 0, in which case attend_group writes zeros to heads.
    const std::size_t m = cross_cache.count;
    check(m <= cross_cache.capacity && m * s.kv_dim() <= cross_cache.keys.size() &&
              m * s.kv_dim() <= cross_cache.values.size(),
          "cross_attention_step: cache entries outside its buffers");
    ensure_scores(scratch, s.group() * m);
    attend_all_heads(s, q.data(), cross_cache.keys.data(), cross_cache.values.data(), m, attention_scale(s.head_dim),
                     heads.data(), scratch.scores.data());
}

std::vector<float> self_attention_step(const AttentionBlock& block, KvCache& cache, const RopeTable& rope,
                                       std::span<const float> x) {
    // Fresh scratch for each call, so the step allocates its buffers every time. Loops over tokens
    // should hold one scratch and call the form above.
    AttentionScratch scratch;
    std::vector<float> o(block.wo.out_features, 0.0f);
    self_attention_step(block, cache, rope, x, o, scratch);
    return o;
}

std::vector<float> cross_attention_step(const AttentionBlock& block, const KvCache& cross_cache,
                                        std::span<const float> x) {
    AttentionScratch scratch;
    std::vector<float> o(block.wo.out_features, 0.0f);
    cross_attention_step(block, cross_cache, x, o, scratch);
    return o;
}

void fill_cross_cache(const AttentionBlock& block, std::span<const float> E, std::uint64_t n, KvCache& cross_cache) {
    EncoderScratch scratch;
    fill_cross_cache(block, E, n, cross_cache, scratch);
}

void fill_cross_cache(const AttentionBlock& block, std::span<const float> E, std::uint64_t n, KvCache& cross_cache,
                      EncoderScratch& scratch, Pool* pool) {
    // Restarting at 0 makes append overwrite the old entries from the front. It precedes the
    // check, so a failed check leaves the cache empty rather than holding entries of an earlier
    // input.
    cross_cache.count = 0;
    const std::uint64_t kv_dim = block.wk.out_features;
    const std::uint64_t hd = cross_cache.heads.head_dim;
    // hd has to be positive because the normalisation below cuts K into rows of hd values.
    check(hd > 0 && kv_dim == cross_cache.kv_dim() && block.wv.out_features == kv_dim,
          "fill_cross_cache: projection widths differ from the cache's kv_dim");
    // These are the same scratch.k and scratch.v that encoder_self_attention uses, so their
    // earlier contents are lost, and E must not lie in either.
    const std::span<float> K = sized(scratch.k, n * kv_dim);
    const std::span<float> V = sized(scratch.v, n * kv_dim);
    matmul_rows(block.wk, E, n, K, pool);
    matmul_rows(block.wv, E, n, V, pool);
    // One row per key head of each token: 10 tokens with kv_dim 128 and heads of 64 values make 20
    // rows.
    rms_norm_rows(K, hd, block.k_norm);
    // Entry i belongs to encoder token i. The cache needs a capacity of at least n, since append
    // silently drops tokens beyond it.
    for (std::uint64_t i = 0; i < n; ++i)
        append(cross_cache, K.subspan(i * kv_dim, kv_dim), V.subspan(i * kv_dim, kv_dim));
}

namespace {

// Tokens [from, to) of encoder_attend in batches of `tokens`, with the batch
// buffers qb, ob and scores.
void attend_token_batches(std::size_t from, std::size_t to, std::size_t tokens, std::size_t n, const HeadLayout& s,
                          std::span<const float> Q, std::span<const float> KB, std::span<const float> VS,
                          std::size_t key_blocks, std::size_t kb_head, std::span<float> heads, std::span<float> qb,
                          std::span<float> ob, std::span<float> scores, float scale, const kernels::Table& k) {
    const std::size_t hd = s.head_dim;
    const std::size_t group_dim = s.group() * hd;
    for (std::uint64_t i0 = from; i0 < to; i0 += tokens) {
        // The last batch may be short: with to = 10 and 3 tokens per batch, the batch starting at
        // 9 has one token.
        const std::size_t nt = std::min<std::size_t>(tokens, to - i0);
        const std::size_t nr = nt * s.group();
        for (std::size_t h = 0; h < s.num_kv_heads; ++h) {
            for (std::size_t t = 0; t < nt; ++t) {
                // The query heads of group h lie side by side within a token's row, so one copy
                // takes the whole group. Packing the groups of nt tokens back to back gives nr
                // rows with a stride of hd.
                const float* q = Q.data() + (i0 + t) * s.q_dim() + h * group_dim;
                std::copy(q, q + group_dim, qb.begin() + static_cast<std::ptrdiff_t>(t * group_dim));
            }
            const float* kb = KB.data() + h * kb_head;
            for (std::size_t b = 0; b < key_blocks; ++b) {
                const std::size_t j = b * kKeyBlock;
                // For n = 20 the blocks cover 16 and 4 keys. The second one is still stored at
                // full width, but only its 4 real scores are wanted.
                const std::size_t nb = std::min(kKeyBlock, n - j);
                const float* blk = kb + b * hd * kKeyBlock;
                // Each block fills columns j to j + nb - 1 of score rows that are n apart, so
                // after the last block every row holds its n scores in key order.
                k.dots_t(qb.data(), nr, hd, blk, kKeyBlock, nb, scores.data() + j, n);
            }
            // Has to wait for all blocks, because the maximum and the total are taken over the
            // whole row of n scores.
            k.softmax(scores.data(), nr, n, scale);
            const float* vs = VS.data() + h * n * hd;
            for (std::size_t d0 = 0; d0 < hd; d0 += kValueSlice) {
                const std::size_t w = std::min(kValueSlice, hd - d0);
                // The slices before d0 take d0 * n floats, and within a slice the entries are w
                // apart. With hd = 20 the slices are 16 and 4 wide and the second starts at 16 *
                // n. Each call fills columns d0 to d0 + w - 1 of the output rows.
                k.weighted_sums(scores.data(), nr, n, vs + d0 * n, w, w, ob.data() + d0, hd);
            }
            for (std::size_t t = 0; t < nt; ++t) {
                const float* o = ob.data() + t * group_dim;
                // Puts each group back at its place in the token's row. Only rows from `from` up
                // to `to` are written, which lets parts with separate token ranges share heads.
                std::copy(o, o + group_dim,
                          heads.begin() + static_cast<std::ptrdiff_t>((i0 + t) * s.q_dim() + h * group_dim));
            }
        }
    }
}

}  // namespace

void encoder_attend(std::span<const float> Q, std::span<const float> K, std::span<const float> V, std::uint64_t n,
                    const HeadLayout& layout, std::span<float> heads, EncoderScratch& scratch, Pool* pool) {
    check_head_layout(layout);
    const HeadLayout& s = layout;
    check(Q.size() == n * s.q_dim() && heads.size() == n * s.q_dim() && K.size() == n * s.kv_dim() &&
              V.size() == n * s.kv_dim(),
          "encoder_attend: buffer sizes differ from the head layout");
    // Every token scores against the same keys and weighs the same values:
    // each key head is stored in blocks of kKeyBlock keys, element-major
    // within a block (the last block padded with zeros), and each value head
    // in slices of kValueSlice elements, entry-major within a slice, so that
    // both are read as contiguous runs of vectors.
    const std::size_t hd = s.head_dim;
    // Rounded up: 20 keys need 2 blocks. n = 0 gives no blocks, and the copying and padding below
    // do nothing.
    const std::size_t key_blocks = (n + kKeyBlock - 1) / kKeyBlock;
    const std::size_t kb_head = key_blocks * hd * kKeyBlock;
    const std::span<float> KB = sized(scratch.key_blocks, s.num_kv_heads * kb_head);
    const std::span<float> VS = sized(scratch.value_slices, s.num_kv_heads * n * hd);
    for (std::size_t h = 0; h < s.num_kv_heads; ++h) {
        float* kb = KB.data() + h * kb_head;
        float* vs = VS.data() + h * n * hd;
        for (std::size_t j = 0; j < n; ++j) {
            const float* k = K.data() + j * s.kv_dim() + h * hd;
            const float* v = V.data() + j * s.kv_dim() + h * hd;
            // Key j goes to block j / 16, lane j % 16, and its elements are 16 floats apart. Key
            // 18 is lane 2 of block 1, with element d at d * 16 + 2 of that block.
            float* kj = kb + (j / kKeyBlock) * hd * kKeyBlock + j % kKeyBlock;
            for (std::size_t d = 0; d < hd; ++d) kj[d * kKeyBlock] = k[d];

            std::size_t d0 = 0;
            for (; d0 + kValueSlice <= hd; d0 += kValueSlice) {
                // A whole slice: a copy of known length, done inline.
                float* to = vs + d0 * n + j * kValueSlice;
                for (std::size_t e = 0; e < kValueSlice; ++e) to[e] = v[d0 + e];
            }
            // The remaining elements form a narrower slice whose entries are hd - d0 apart: for hd
            // = 40 it starts at element 32 and is 8 wide. attend_token_batches computes the same
            // width, so the two must change together.
            if (d0 < hd) std::copy(v + d0, v + hd, vs + d0 * n + j * (hd - d0));
        }
        // The last block's missing keys are read (their scores are dropped):
        // zeros.
        if (n % kKeyBlock != 0) {
            // For n = 20 this clears lanes 4 to 15 of block 1. The buffer is reused between passes
            // and would otherwise still hold older keys there.
            float* last = kb + (key_blocks - 1) * hd * kKeyBlock;
            for (std::size_t d = 0; d < hd; ++d) {
                std::fill(last + d * kKeyBlock + n % kKeyBlock, last + (d + 1) * kKeyBlock, 0.0f);
            }
        }
    }
    // Several tokens at once: their query heads of one key/value head are
    // copied side by side, scored together against each block of keys,
    // normalised with overlapping sums and weighed against each value vector
    // once. Every head still sees exactly its own arithmetic.
    // Each batch of tokens reads only the shared copies and writes only its
    // own rows of heads: a pool takes runs of whole batches.
    const std::size_t tokens = std::max<std::size_t>(1, kBatchRows / std::max<std::size_t>(s.group(), 1));
    // A group of 4 gives 3 tokens and 12 rows, and a group of 5 gives 2 tokens and 10 rows. A
    // group of 16 exceeds the batch size, so it runs one token at a time with 16 rows.
    const std::size_t rows = tokens * s.group();
    const std::size_t batches = (n + tokens - 1) / tokens;
    const std::size_t parts = parts_for(pool, batches, 2);
    // Part 0 uses the scratch's own three buffers, so one fewer extra set is needed. Growing the
    // list here, before any thread starts, means no part can move it while another holds
    // references into it.
    if (scratch.parts.size() + 1 < parts) scratch.parts.resize(parts - 1);
    const float scale = attention_scale(hd);
    const kernels::Table& k = kernels::table();
    // The part number selects the buffers, so parts running at the same time never write to the
    // same ones, even when sized has to grow them.
    const auto attend_batches = [&](std::size_t first, std::size_t last, std::size_t part) {
        std::vector<float>& queries = part == 0 ? scratch.queries : scratch.parts[part - 1].queries;
        std::vector<float>& batch_heads = part == 0 ? scratch.batch_heads : scratch.parts[part - 1].batch_heads;
        std::vector<float>& score_rows = part == 0 ? scratch.scores : scratch.parts[part - 1].scores;
        // The end is capped at n because the last batch may be short: 10 tokens in batches of 3
        // make 4 batches, and 4 * 3 = 12 becomes 10.
        attend_token_batches(first * tokens, std::min<std::size_t>(last * tokens, n), tokens, n, s, Q, KB, VS,
                             key_blocks, kb_head, heads, sized(queries, rows * hd), sized(batch_heads, rows * hd),
                             sized(score_rows, rows * n), scale, k);
    };
    if (parts <= 1) {
        attend_batches(0, batches, 0);
        return;
    }
    const Split split{batches, parts, 1};
    pool->run(parts, [&](std::size_t p) {
        // Part p takes the batches from split.at(p) up to, but not including, split.at(p + 1). An
        // empty range returns without touching its buffers.
        if (split.at(p) < split.at(p + 1)) attend_batches(split.at(p), split.at(p + 1), p);
    });
}

std::vector<float> encoder_self_attention(const AttentionBlock& block, std::span<const float> X, std::uint64_t n,
                                          const RopeTable& rope, const HeadLayout& layout) {
    EncoderScratch scratch;
    const std::span<const float> O = encoder_self_attention(block, X, n, rope, layout, scratch);
    // Copied out because O points into the local scratch, which is destroyed on return.
    return std::vector<float>(O.begin(), O.end());
}

std::span<const float> encoder_self_attention(const AttentionBlock& block, std::span<const float> X, std::uint64_t n,
                                              const RopeTable& rope, const HeadLayout& layout, EncoderScratch& scratch,
                                              Pool* pool) {
    check_head_layout(layout);
    const HeadLayout& s = layout;
    // The encoder has no cache to take a layout from, so all three input projections are compared
    // with the one passed in before any buffer is sized by it.
    check(block.wq.out_features == s.q_dim() && block.wk.out_features == s.kv_dim() &&
              block.wv.out_features == s.kv_dim(),
          "encoder_self_attention: projection widths differ from the head layout");
    const std::span<float> Q = sized(scratch.q, n * s.q_dim());
    const std::span<float> K = sized(scratch.k, n * s.kv_dim());
    const std::span<float> V = sized(scratch.v, n * s.kv_dim());
    matmul_rows(block.wq, X, n, Q, pool);
    matmul_rows(block.wk, X, n, K, pool);
    matmul_rows(block.wv, X, n, V, pool);
    // Every head of every token is one row of head_dim values.
    rms_norm_rows(Q, s.head_dim, block.q_norm);
    rms_norm_rows(K, s.head_dim, block.k_norm);
    // Starting at position 0, token i is rotated for position i. Queries and keys need the same
    // positions for their scores to depend on relative distance; V stays unrotated.
    apply_rope(rope, Q, n, s.num_heads, s.head_dim, 0);
    apply_rope(rope, K, n, s.num_kv_heads, s.head_dim, 0);
    const std::span<float> heads = sized(scratch.heads, n * s.q_dim());
    encoder_attend(Q, K, V, n, layout, heads, scratch, pool);
    // A buffer separate from heads, as the projection reads heads while writing O. The returned
    // span is good only until scratch.out is next written or resized, so a caller that needs the
    // result longer must copy it.
    const std::span<float> O = sized(scratch.out, n * block.wo.out_features);
    matmul_rows(block.wo, heads, n, O, pool);
    return O;
}

}  // namespace tovrel
