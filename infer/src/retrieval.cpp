/*
 * Turns a text into a vector of length close to 1 and scores descriptions against a query by dot
 * product. A text is tokenized, encoded, averaged over its tokens, then passed through a hidden
 * layer and a projection before scaling. Ranking embeds the query once and each description in
 * turn, so its cost grows with one encoder run per non-empty description. Nothing is cached
 * between calls.
 */
#include "retrieval.hpp"

#include <algorithm>
#include <cmath>

#include "attn.hpp"
#include "float_order.hpp"

namespace tovrel {

namespace {

// Requires engine.contrastive_head to be set, since it is dereferenced unchecked;
// embed_contrastive tests it first.
std::vector<float> embed_with_head(const Engine& engine, std::string_view text) {
    const ContrastiveHead& head = *engine.contrastive_head;
    const Model& model = engine.model;
    const std::uint64_t d = model.config.d_model;

    std::vector<std::uint32_t> ids = engine.tokenizer.encode_text(text);
    // Only the first max_enc_len ids fit the model's positions.
    if (ids.size() > model.config.max_enc_len) ids.resize(model.config.max_enc_len);
    std::vector<float> e(head.out_dim, 0.0f);
    // Leaving here keeps n above zero for the division 1/n below.
    if (ids.empty()) return e;

    const std::uint64_t n = ids.size();
    std::vector<float> states;
    {
        // The caches live only in this block, so their memory is released before pooling; only the
        // states are needed later.
        std::vector<KvCache> cross = new_cross_caches(model, n);
        states = encode(model, ids, cross);
    }
    check(states.size() == n * d, "encoder output size");

    // Mean pooling: column sums in row order, then one multiplication by 1/n.
    std::vector<float> p(d, 0.0f);
    for (std::uint64_t row = 0; row < n; ++row) {
        const float* x = states.data() + row * d;
        for (std::uint64_t j = 0; j < d; ++j) p[j] = p[j] + x[j];
    }
    const float r = 1.0f / static_cast<float>(n);
    for (float& v : p) v = v * r;

    // Hidden layer: each unit sums from its bias over the inputs in order; the
    // loops are exchanged so that the kernel is walked in storage order, which
    // keeps every unit's order of additions.
    const std::uint64_t hd = head.hidden_dim;
    check(head.hidden_bias.size() == hd && head.hidden_kernel.size() == d * hd &&
              head.proj_kernel.size() == hd * head.out_dim,
          "contrastive head sizes");
    std::vector<float> h(head.hidden_bias);
    // The weight from input j to unit i sits at j * hd + i: with hd = 4, input 2 feeds unit 1
    // through element 9.
    for (std::uint64_t j = 0; j < d; ++j) {
        const float pj = p[j];
        const float* k = head.hidden_kernel.data() + j * hd;
        for (std::uint64_t i = 0; i < hd; ++i) h[i] = h[i] + pj * k[i];
    }
    // A NaN also becomes 0 here, because the comparison is false for it.
    for (float& v : h) v = v > 0.0f ? v : 0.0f;

    const std::uint64_t od = head.out_dim;
    for (std::uint64_t j = 0; j < hd; ++j) {
        const float hj = h[j];
        const float* k = head.proj_kernel.data() + j * od;
        for (std::uint64_t i = 0; i < od; ++i) e[i] = e[i] + hj * k[i];
    }

    // The small term keeps the divisor above zero when e is all zeros. For e = (3, 4), s is 25,
    // norm is 5 and the result is (0.6, 0.8).
    float s = -0.0f;
    for (float v : e) s = s + v * v;
    const float norm = std::sqrt(s + 1e-12f);
    for (float& v : e) v = v / norm;
    return e;
}

}  // namespace

std::optional<std::vector<float>> embed_contrastive(const Engine& engine, std::string_view text) {
    if (!engine.contrastive_head) return std::nullopt;
    return length_errors_as_bad_alloc([&] { return embed_with_head(engine, text); });
}

std::vector<ScoredTool> rank_tools(const Engine& engine, std::string_view query,
                                   std::span<const std::string> descriptions, std::uint64_t top_k,
                                   const InterruptCheck* interrupt) {
    const auto q = embed_contrastive(engine, query);
    if (!q) return {};
    std::vector<ScoredTool> entries;
    entries.reserve(descriptions.size());
    for (std::size_t k = 0; k < descriptions.size(); ++k) {
        poll_interrupt(interrupt);
        // Dereferencing d is sound because the query's embedding already proved that the head
        // exists. A description without tokens gives zeros and so scores zero against a finite
        // query.
        const auto d = embed_contrastive(engine, descriptions[k]);
        const std::size_t n = std::min(q->size(), d->size());
        float score = -0.0f;
        for (std::size_t i = 0; i < n; ++i) score = score + (*q)[i] * (*d)[i];
        entries.push_back(ScoredTool{k, score});
    }
    // Raw floats compared with > would break the strict weak ordering the sort requires once a NaN
    // appears. Equal keys keep input order: scores 0.2, 0.9, 0.2 give indexes 1, 0, 2.
    std::stable_sort(entries.begin(), entries.end(), [](const ScoredTool& a, const ScoredTool& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
    if (entries.size() > top_k) entries.resize(static_cast<std::size_t>(top_k));
    return entries;
}

std::uint64_t contrastive_dim(const Engine& engine) {
    return engine.contrastive_head ? engine.contrastive_head->out_dim : 0;
}

}  // namespace tovrel
