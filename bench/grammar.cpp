// Cost of the tool-call grammar per decoding step, against a decode step.
//
// A masked step is one allowed_mask call into a reused buffer (what the
// generation loop does before choosing each token) with 8192 token texts and
// 50 tools. The decode step it is compared with is estimated from the 4-bit
// kernels: the matrix-vector products of a default-configuration decoder step
// (8 layers, d_model 512, 8 query and 4 key/value heads, no feed-forward
// block: self-attention wq, wk, wv, wo and cross-attention wq, wo per layer)
// plus the tied output projection (8192 x 512 f32 dot products). Attention
// over the caches, norms and the embedding row are left out, so the real step
// is somewhat slower and the shares below are upper bounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <immintrin.h>

#include "constrained.hpp"
#include "quant.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Median over `rounds` of the mean time of `reps` calls, in microseconds.
template <class F>
double time_us(F&& f, int reps, int rounds = 7) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < reps; ++i) f();
        const auto t1 = Clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / reps);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

const char* const WORDS[] = {
    "get", "set", "list", "find", "search", "create", "update", "delete", "calculate", "fetch", "send", "book",
    "weather", "forecast", "city", "user", "account", "order", "flight", "hotel", "stock", "price", "math",
    "factorial", "distance", "route", "email", "message", "event", "calendar", "movie", "recipe", "song",
    "playlist", "translate", "convert", "currency", "time", "zone", "date", "location", "restaurant", "review",
    "product", "cart", "payment", "invoice", "report", "status", "history", "score", "team", "player", "game",
};
constexpr std::size_t WORD_COUNT = sizeof(WORDS) / sizeof(WORDS[0]);

// A vocabulary-like set of token texts: a few special texts, the 256 single
// bytes, and pieces of words (with and without a leading space), digits and
// JSON punctuation runs, in the proportions of a small subword vocabulary.
std::vector<std::string> make_token_texts(std::size_t count, std::mt19937& rng) {
    std::vector<std::string> texts = {"", "", "", "", "", ""};
    for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
    const char* const PUNCT[] = {"\"", "\":", "\",", "\":\"", "{\"", "\"}", "},", "\"}}", ":{", "\",\"", "[", "]",
                                 "_", ".", "-", "(", ")", "\"name", "arguments"};
    for (const char* p : PUNCT) texts.emplace_back(p);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    while (texts.size() < count) {
        const auto kind = rng() % 10;
        std::string t;
        if (kind < 6) {
            const std::string w = WORDS[rng() % WORD_COUNT];
            const std::size_t start = rng() % 3 == 0 ? 0 : rng() % w.size();
            const std::size_t len = 1 + rng() % (w.size() - start);
            t = w.substr(start, len);
        } else if (kind < 9) {
            for (std::size_t i = 2 + rng() % 6; i > 0; --i) t += letters[rng() % letters.size()];
        } else {
            t = std::to_string(rng() % 1000);
        }
        if (rng() % 2) t = " " + t;
        if (rng() % 8 == 0) t += "_";
        texts.push_back(t);
    }
    texts.resize(count);
    return texts;
}

std::vector<tovrel::ToolSpec> make_tools(std::size_t count, std::mt19937& rng) {
    std::vector<tovrel::ToolSpec> tools;
    while (tools.size() < count) {
        std::string name = WORDS[rng() % 12];
        for (std::size_t i = 1 + rng() % 2; i > 0; --i) name += std::string("_") + WORDS[12 + rng() % (WORD_COUNT - 12)];
        tovrel::ToolSpec t{name, name, {}};
        for (std::size_t p = 2 + rng() % 6; p > 0; --p) {
            std::string param = WORDS[12 + rng() % (WORD_COUNT - 12)];
            if (rng() % 2) param += std::string("_") + WORDS[rng() % WORD_COUNT];
            t.param_names.push_back(param);
        }
        tools.push_back(std::move(t));
    }
    return tools;
}

volatile float g_sink;

// Output projection as the fast kernel path computes it: eight lanes of fused
// multiply-adds per row, then the lanes summed.
__attribute__((target("avx2,fma"))) void logits_fast(const float* emb, const float* h, std::size_t vocab,
                                                     std::size_t d, float* logits) {
    for (std::size_t v = 0; v < vocab; ++v) {
        const float* e = emb + v * d;
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t k = 0; k < d; k += 8) {
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(h + k), _mm256_loadu_ps(e + k), acc);
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, acc);
        logits[v] = ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
    }
}

// The portable path: one running sum per row, every operation rounded.
void logits_portable(const float* emb, const float* h, std::size_t vocab, std::size_t d, float* logits) {
    for (std::size_t v = 0; v < vocab; ++v) {
        const float* e = emb + v * d;
        float sum = 0.0f;
        for (std::size_t k = 0; k < d; ++k) sum = sum + h[k] * e[k];
        logits[v] = sum;
    }
}

struct DecodeEstimate {
    double projections_us;
    double logits_us;
};

// Estimated default-configuration decode step: the matrix-vector products of
// the decoder layers and the output projection, timed separately.
DecodeEstimate decode_step_estimate(std::mt19937& rng) {
    constexpr std::uint64_t D = 512, KV = 256, LAYERS = 8, VOCAB = 8192;
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto random_matrix = [&](std::uint64_t in, std::uint64_t out) {
        std::vector<float> v(in * out);
        for (float& x : v) x = dist(rng);
        return tovrel::quantize(v, in, out);
    };
    // Distinct matrices per layer, as in a real model (about 0.7 MB of 4-bit
    // data and scales per layer), so the weights do not all sit in cache.
    std::vector<tovrel::QuantMatrix> mats;
    for (std::uint64_t l = 0; l < LAYERS; ++l) {
        mats.push_back(random_matrix(D, D));   // self wq
        mats.push_back(random_matrix(D, KV));  // self wk
        mats.push_back(random_matrix(D, KV));  // self wv
        mats.push_back(random_matrix(D, D));   // self wo
        mats.push_back(random_matrix(D, D));   // cross wq
        mats.push_back(random_matrix(D, D));   // cross wo
    }
    std::vector<float> embedding(VOCAB * D);
    for (float& x : embedding) x = dist(rng);
    std::vector<float> h(D), y(D), logits(VOCAB);
    for (float& x : h) x = dist(rng);
    const bool fast = tovrel::kernel_path() == tovrel::KernelPath::Fast;
    DecodeEstimate est{};
    est.projections_us = time_us(
        [&] {
            for (const auto& m : mats) tovrel::matvec(m, h, std::span<float>(y.data(), m.out_features));
            g_sink = y[0];
        },
        20);
    est.logits_us = time_us(
        [&] {
            if (fast) {
                logits_fast(embedding.data(), h.data(), VOCAB, D, logits.data());
            } else {
                logits_portable(embedding.data(), h.data(), VOCAB, D, logits.data());
            }
            g_sink = logits[VOCAB / 2];
        },
        20);
    return est;
}

}  // namespace

int main() {
    std::mt19937 rng(42);
    const std::vector<std::string> texts = make_token_texts(8192, rng);
    const std::vector<tovrel::ToolSpec> tools = make_tools(50, rng);
    const tovrel::TokenTable table = tovrel::make_token_table(texts);
    std::vector<float> mask;

    struct Case {
        const char* label;
        std::string fed;
    };
    const std::string first = tools[0].snake_name;
    const std::vector<Case> cases = {
        {"structural (no restriction)", "{\"na"},
        {"name mode, start of the name", "{\"name\":\""},
        {"name mode, after 3 bytes", "{\"name\":\"" + first.substr(0, 3)},
        {"key mode, start of a key", "{\"name\":\"" + first + "\",\"arguments\":{\""},
    };

    const DecodeEstimate est = decode_step_estimate(rng);
    const double decode_us = est.projections_us + est.logits_us;
    std::printf("grammar masked step: %zu token texts, %zu tools (%zu name-trie nodes); kernel path %s\n",
                table.size(), tools.size(), tovrel::new_constraint(tools, table).name_trie.nodes.size(),
                tovrel::kernel_path() == tovrel::KernelPath::Fast ? "fast (256-bit)" : "portable");
    std::printf("%-34s %10s %9s %14s\n", "state", "us/step", "allowed", "% decode step");
    for (const Case& c : cases) {
        tovrel::ToolCallConstraint con = tovrel::new_constraint(tools, table);
        tovrel::advance_text(con, c.fed);
        tovrel::allowed_mask(con, 8192, mask);
        std::size_t allowed = 0;
        for (float v : mask) allowed += v == 0.0f;
        const double us = time_us([&] { tovrel::allowed_mask(con, 8192, mask); }, 400);
        std::printf("%-34s %10.2f %9zu %13.2f%%\n", c.label, us, allowed, 100.0 * us / decode_us);
    }
    std::printf("%-34s %10.2f\n", "decode step estimate: projections", est.projections_us);
    std::printf("%-34s %10.2f\n", "decode step estimate: logits", est.logits_us);
    std::printf("%-34s %10.2f   (attention over caches, norms left out)\n", "decode step estimate: total",
                decode_us);
    return 0;
}
