// Cost of the tool-call grammar per decoding step, against a decode step.
//
// The schema-following call grammar is timed the same way: one call_mask per
// step over the same 8192 token texts, for the largest tool lists of the BFCL
// data (read from ../shared/data/bfcl/functions.jsonl, or the file named by the
// first argument), at fixed states and averaged over random walks.
//
// A masked step is one allowed_mask call into a reused buffer (what the
// generation loop does before choosing each token) with 8192 token texts and
// 50 tools. The decode step it is compared with is the model's decode_step on
// a default-configuration model (8 decoder layers, d_model 512, 8 query and
// 4 key/value heads, no feed-forward block, 8192-entry vocabulary) with random
// weights, after an encoder input of 300 tokens, averaged over the first 64
// decoder positions. Weights do not change the cost of a step, so random ones
// stand in for a trained model.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "call_schema.hpp"
#include "generation.hpp"
#include "grammar.hpp"
#include "model.hpp"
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
    "get",      "set",     "list",     "find",    "search",   "create",     "update",   "delete",    "calculate",
    "fetch",    "send",    "book",     "weather", "forecast", "city",       "user",     "account",   "order",
    "flight",   "hotel",   "stock",    "price",   "math",     "factorial",  "distance", "route",     "email",
    "message",  "event",   "calendar", "movie",   "recipe",   "song",       "playlist", "translate", "convert",
    "currency", "time",    "zone",     "date",    "location", "restaurant", "review",   "product",   "cart",
    "payment",  "invoice", "report",   "status",  "history",  "score",      "team",     "player",    "game",
};
constexpr std::size_t WORD_COUNT = sizeof(WORDS) / sizeof(WORDS[0]);

// A vocabulary-like set of token texts: a few special texts, the 256 single
// bytes, and pieces of words (with and without a leading space), digits and
// JSON punctuation runs, in the proportions of a small subword vocabulary.
std::vector<std::string> make_token_texts(std::size_t count, std::mt19937& rng) {
    std::vector<std::string> texts = {"", "", "", "", "", ""};
    for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
    const char* const PUNCT[] = {"\"", "\":", "\",", "\":\"", "{\"", "\"}", "},", "\"}}",   ":{",       "\",\"",
                                 "[",  "]",   "_",   ".",     "-",   "(",   ")",  "\"name", "arguments"};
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
        for (std::size_t i = 1 + rng() % 2; i > 0; --i)
            name += std::string("_") + WORDS[12 + rng() % (WORD_COUNT - 12)];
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

// Mean time of one decode_step of a default-configuration model, in microseconds.
double decode_step_us(std::mt19937& rng) {
    tovrel::ModelConfig config;     // the defaults
    config.num_encoder_layers = 0;  // the encoder is not timed
    const std::uint64_t D = config.d_model, KV = config.kv_dim(), HD = config.head_dim();
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto random_vector = [&](std::uint64_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        return v;
    };
    auto random_matrix = [&](std::uint64_t in, std::uint64_t out) {
        return tovrel::quantize(random_vector(in * out), in, out);
    };
    auto block = [&] {
        return tovrel::AttentionBlock{random_matrix(D, D), random_matrix(D, KV),         random_matrix(D, KV),
                                      random_matrix(D, D), std::vector<float>(HD, 1.0f), std::vector<float>(HD, 1.0f)};
    };
    std::vector<tovrel::DecoderLayer> layers;
    for (std::uint64_t l = 0; l < config.num_decoder_layers; ++l) {
        tovrel::DecoderLayer layer;
        layer.self_attn = block();
        layer.self_attn_norm = std::vector<float>(D, 1.0f);
        layer.cross_attn = block();
        layer.cross_attn_norm = std::vector<float>(D, 1.0f);
        layers.push_back(std::move(layer));
    }
    const tovrel::Model model = tovrel::make_model(config, random_vector(config.vocab_size * D), {}, std::move(layers),
                                                   std::vector<float>(D, 1.0f), std::vector<float>(D, 1.0f));

    std::vector<std::uint32_t> enc_ids(300);
    for (auto& id : enc_ids) id = static_cast<std::uint32_t>(6 + rng() % (config.vocab_size - 6));
    std::vector<tovrel::KvCache> cross = tovrel::new_cross_caches(model, enc_ids.size());
    tovrel::encode(model, enc_ids, cross);
    std::vector<float> logits(config.vocab_size);
    tovrel::DecodeWorkspace ws = tovrel::new_decode_workspace(model);

    constexpr int STEPS = 64;
    std::vector<double> samples;
    for (int round = 0; round < 5; ++round) {
        std::vector<tovrel::KvCache> self = tovrel::new_self_caches(model);
        std::uint32_t token = 1;
        const auto t0 = Clock::now();
        for (int step = 0; step < STEPS; ++step) {
            tovrel::decode_step(model, token, cross, self, logits, ws);
            token = static_cast<std::uint32_t>(6 + (token * 7919u) % (config.vocab_size - 6));
        }
        const auto t1 = Clock::now();
        g_sink = logits[0];
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / STEPS);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

// The tool lists of the BFCL file, one per line; empty when it cannot be read.
std::vector<std::string> read_lines(const char* path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Feeds `text` to a fresh machine; none when it is refused.
std::optional<tovrel::CallState> state_after(const tovrel::CallSchema& s, std::string_view text) {
    tovrel::CallState st = tovrel::call_start();
    for (const char c : text) {
        if (!tovrel::call_feed(s, st, static_cast<std::uint8_t>(c))) return std::nullopt;
    }
    return st;
}

void bench_call_grammar(const tovrel::TokenTable& table, const char* path, double decode_us) {
    const std::vector<std::string> lines = read_lines(path);
    if (lines.empty()) {
        std::printf("\ncall grammar: no tool lists at %s (pass the BFCL functions.jsonl as the first argument)\n",
                    path);
        return;
    }
    // The longest list, and the one with the most tools.
    std::size_t longest = 0, most = 0, most_tools = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() > lines[longest].size()) longest = i;
        tovrel::SchemaError error;
        auto s = tovrel::compile_call_schema(lines[i], &error);
        if (s && s->tools.size() > most_tools) {
            most_tools = s->tools.size();
            most = i;
        }
    }
    const tovrel::CallVocabulary vocab = tovrel::make_call_vocabulary(table);
    tovrel::CallMaskScratch scratch = tovrel::new_call_mask_scratch(vocab);
    std::vector<std::uint32_t> allowed;
    allowed.reserve(vocab.size);
    std::printf("\ncall grammar (strict) masked step: %zu token texts (%zu trie nodes, %zu plain string texts)\n",
                table.size(), vocab.all.byte.size(), vocab.plain.size());
    std::printf("%-44s %10s %9s %14s\n", "tool list / state", "us/step", "allowed", "% decode step");
    std::vector<std::size_t> picked = {longest};
    if (most != longest) picked.push_back(most);
    for (const std::size_t index : picked) {
        tovrel::SchemaError error;
        const std::optional<tovrel::CallSchema> schema = tovrel::compile_call_schema(lines[index], &error);
        if (!schema || schema->tools.empty()) continue;
        const tovrel::CallTool& tool = schema->tools[0];
        std::printf("line %zu: %zu bytes, %zu tools\n", index + 1, lines[index].size(), schema->tools.size());
        const std::string head = "{\"name\":\"" + tool.snake_name + "\",\"arguments\":{";
        struct State {
            const char* label;
            std::string fed;
        };
        std::vector<State> states = {
            {"start", ""},
            {"tool name, first byte", "{\"name\":\""},
            {"first argument key", head + "\""},
        };
        // A string value, when the first property of the first tool takes one.
        const tovrel::ObjectShape& shape = schema->objects[schema->values[tool.arguments].object];
        if (!shape.open && !shape.property_schema.empty()) {
            // The first key in byte order (its text ends with the closing quote).
            const std::string key(shape.keys.text(0));
            const tovrel::ValueSchema& v = schema->values[shape.property_schema[0]];
            states.push_back({"first argument value", head + "\"" + key + ":"});
            if (v.string) states.push_back({"inside a free string", head + "\"" + key + ":\"abc"});
        }
        for (const State& st : states) {
            const std::optional<tovrel::CallState> state = state_after(*schema, st.fed);
            if (!state) continue;
            tovrel::call_mask(*schema, vocab, *state, scratch, allowed);
            const std::size_t n = allowed.size();
            const double us = time_us([&] { tovrel::call_mask(*schema, vocab, *state, scratch, allowed); }, 200);
            std::printf("  %-42s %10.2f %9zu %13.2f%%\n", st.label, us, n, 100.0 * us / decode_us);
        }
        // A step near the step limit also plans the shortest way on (each
        // planned token is one more walk of the vocabulary).
        if (const std::optional<tovrel::CallState> state = state_after(*schema, head + "\"")) {
            const std::uint32_t rest = tovrel::call_rest(*schema, *state);
            std::uint32_t planned = 0;
            const double us =
                time_us([&] { planned = tovrel::call_plan_length(*schema, vocab, *state, scratch, rest); }, 5);
            std::printf("  %-42s %10.2f %9s %13.2f%%\n",
                        ("plan from the first key (" + std::to_string(planned) + " tokens)").c_str(), us, "",
                        100.0 * us / decode_us);
        }
        // Mean over the steps of random walks (random logits, like a model
        // that follows the grammar without preferences).
        std::uint64_t steps = 0;
        const auto t0 = Clock::now();
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            tovrel::CallState state = tovrel::call_start();
            std::mt19937 walk_rng(static_cast<unsigned>(seed));
            for (int step = 0; step < 64 && !tovrel::call_complete(state); ++step) {
                tovrel::call_mask(*schema, vocab, state, scratch, allowed);
                ++steps;
                if (allowed.empty()) break;
                const std::uint32_t id = allowed[walk_rng() % allowed.size()];
                for (const char c : table.text(id)) tovrel::call_feed(*schema, state, static_cast<std::uint8_t>(c));
            }
        }
        const double walk_us =
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(steps);
        std::printf("  %-42s %10.2f %9s %13.2f%%\n", "mean over random walks", walk_us, "",
                    100.0 * walk_us / decode_us);
    }
}

int main(int argc, char** argv) {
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

    const double decode_us = decode_step_us(rng);
    std::printf("grammar masked step: %zu token texts, %zu tools (%zu name-trie nodes); kernel path %s\n", table.size(),
                tools.size(), tovrel::new_constraint(tools, table).name_trie.nodes.size(),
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
    std::printf("%-34s %10.2f   (default config, random weights, 300 encoder tokens)\n", "decode_step", decode_us);
    bench_call_grammar(table, argc > 1 ? argv[1] : "../shared/data/bfcl/functions.jsonl", decode_us);
    return 0;
}
