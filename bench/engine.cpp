// Where the time of one generation request goes: the work around the model
// (tools scan, name rewriting, tokenizing, building the grammar machine, the
// per-step mask and byte feed, decoding the ids) against the model itself
// (encoder pass and decode steps), on a random model of the default
// configuration (d_model 512, 12 + 8 layers, 8192 ids) with a synthetic
// vocabulary.
//
// The vocabulary is made from the tool texts of the shared BFCL data when it
// is there (../shared/data/bfcl beside the repository), else from a built-in
// text: every prefix of every word, the most frequent 7,800 of them, scored by
// length so that score merging builds words left to right. The tools text is
// the BFCL entry whose encoder text is closest to 300 tokens.
//
//   bench_engine [functions.jsonl] [questions.jsonl]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "generation.hpp"
#include "retrieval.hpp"
#include "rewrite.hpp"
#include "support/weights_container.hpp"

using namespace tovrel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Median time in milliseconds of `reps` runs of f.
template <class F>
double time_ms(int reps, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        f();
        t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

std::vector<std::string> read_lines(const std::string& path, std::size_t max_lines) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (out.size() < max_lines && std::getline(in, line)) out.push_back(line);
    return out;
}

// The value of the first "question": member of a questions.jsonl line, raw.
std::string question_of(const std::string& line) {
    const std::string key = "\"question\": \"";
    auto p = line.find(key);
    if (p == std::string::npos) return "What is the weather like in Paris today?";
    p += key.size();
    std::string out;
    while (p < line.size() && line[p] != '"') {
        if (line[p] == '\\' && p + 1 < line.size()) ++p;
        out += line[p++];
    }
    return out;
}

const char* const kFallbackTools =
    R"([{"name": "getWeather", "description": "Get the current weather for a city, with temperature, wind speed, humidity and a short text forecast for the next hours.", "parameters": {"type": "dict", "properties": {"city": {"type": "string", "description": "The name of the city, for example Paris or New York."}, "unit": {"type": "string", "enum": ["celsius", "fahrenheit"], "description": "Temperature unit of the result."}, "include_forecast": {"type": "boolean", "description": "Whether to add the forecast of the next twelve hours."}}, "required": ["city"]}}, {"name": "math.factorial", "description": "Calculate the factorial of a given number.", "parameters": {"type": "dict", "properties": {"number": {"type": "integer", "description": "The number for which factorial needs to be calculated."}}, "required": ["number"]}}, {"name": "book_flight", "description": "Book a flight between two airports on a given date for a number of passengers.", "parameters": {"type": "dict", "properties": {"origin": {"type": "string", "description": "IATA code of the departure airport."}, "destination": {"type": "string", "description": "IATA code of the arrival airport."}, "date": {"type": "string", "description": "Departure date, YYYY-MM-DD."}, "passengers": {"type": "integer", "description": "Number of travellers."}}, "required": ["origin", "destination", "date"]}}])";

// The marker put before every word.
const std::string kMarker = "\xE2\x96\x81";

// Words of a text the way the tokenizer sees it: runs of letters, of digits,
// of other characters, a marker in front of the first one after whitespace.
void count_word_prefixes(const std::string& text, std::unordered_map<std::string, std::size_t>& counts) {
    auto cls = [](unsigned char c) {
        if (std::isalpha(c) || c >= 0x80) return 0;
        if (std::isdigit(c)) return 1;
        if (std::isspace(c)) return 3;
        return 2;
    };
    std::size_t i = 0;
    bool after_space = true;
    while (i < text.size()) {
        const int k = cls(static_cast<unsigned char>(text[i]));
        if (k == 3) {
            after_space = true;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && cls(static_cast<unsigned char>(text[j])) == k && j - i < 12) ++j;
        std::string word = (after_space ? kMarker : std::string()) + text.substr(i, j - i);
        // Every prefix, at character boundaries.
        for (std::size_t e = 1; e <= word.size(); ++e) {
            if (e < word.size() && (static_cast<unsigned char>(word[e]) & 0xC0) == 0x80) continue;
            ++counts[word.substr(0, e)];
        }
        after_space = false;
        i = j;
    }
}

struct Vocab {
    std::string scored;    // with a tab and score on every line
    std::string unscored;  // the same pieces without scores
};

Vocab make_vocab(const std::vector<std::string>& corpus, std::size_t size) {
    std::unordered_map<std::string, std::size_t> counts;
    for (const std::string& t : corpus) count_word_prefixes(compact_json(t), counts), count_word_prefixes(t, counts);
    std::vector<std::string> pieces = {"<pad>", "</s>", "<s>", "<unk>", kMarker, "<sep>"};
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        pieces.emplace_back(buf);
    }
    for (int c = 33; c < 127; ++c) pieces.emplace_back(1, static_cast<char>(c));
    std::map<std::string, bool> have;
    for (const auto& p : pieces) have[p] = true;
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (auto& [p, n] : counts)
        if (!have.count(p)) ranked.emplace_back(n, p);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
        return a.second < b.second;
    });
    for (const auto& r : ranked) {
        if (pieces.size() >= size) break;
        pieces.push_back(r.second);
    }
    // Filler pieces up to the size (never matched by the texts).
    for (std::size_t i = 0; pieces.size() < size; ++i) pieces.push_back("<extra_" + std::to_string(i) + ">");
    Vocab v;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        const float score = i < 6 ? 0.0f : static_cast<float>(p.size());
        v.scored += p + "\t" + std::to_string(score) + "\n";
        v.unscored += p + "\n";
    }
    return v;
}

// A random default-configuration model with every projection stored packed.
WeightsContainer random_container(std::uint64_t max_dec_len) {
    ModelConfig cfg;  // the defaults
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto randn = [&](std::size_t n, float scale) {
        std::vector<float> v(n);
        for (float& x : v) x = normal(rng) * scale;
        return v;
    };
    WeightsContainer c;
    if (max_dec_len != cfg.max_dec_len) c.metadata["max_dec_len"] = std::to_string(max_dec_len);
    const std::uint64_t d = cfg.d_model, kv = cfg.kv_dim(), h = cfg.head_dim();
    std::vector<float> embedding = randn(cfg.vocab_size * d, 0.05f);
    // A weak end-id row, so that the decoder does not stop at once and the
    // decode loop runs (an untrained model is otherwise drawn back to the end
    // id it was fed first).
    for (std::uint64_t j = 0; j < d; ++j) embedding[END_ID * d + j] *= 0.01f;
    add_f32(c, "embedding", embedding);
    auto matrix = [&](const std::string& name, std::uint64_t in, std::uint64_t out) {
        const QuantMatrix m = quantize(randn(in * out, 1.0f / std::sqrt(static_cast<float>(in))), in, out);
        add_raw(c, name, Dtype::I4, {in, out}, m.packed.data(), m.packed.size());
        add_f32(c, name + ".scale", m.scales);
    };
    auto attention = [&](const std::string& b) {
        matrix(b + ".wq", d, d);
        matrix(b + ".wk", d, kv);
        matrix(b + ".wv", d, kv);
        matrix(b + ".wo", d, d);
        add_f32(c, b + ".q_norm", randn(h, 0.1f));
        add_f32(c, b + ".k_norm", randn(h, 0.1f));
    };
    for (std::uint64_t i = 0; i < cfg.num_encoder_layers; ++i) {
        const std::string p = "encoder." + std::to_string(i);
        attention(p + ".self_attn");
        add_f32(c, p + ".norm", randn(d, 0.1f));
        add_f32(c, p + ".self_attn_gate", randn(1, 1.0f));
    }
    for (std::uint64_t i = 0; i < cfg.num_decoder_layers; ++i) {
        const std::string p = "decoder." + std::to_string(i);
        attention(p + ".self_attn");
        attention(p + ".cross_attn");
        add_f32(c, p + ".self_attn_norm", randn(d, 0.1f));
        add_f32(c, p + ".cross_attn_norm", randn(d, 0.1f));
        add_f32(c, p + ".self_attn_gate", randn(1, 1.0f));
        add_f32(c, p + ".cross_attn_gate", randn(1, 1.0f));
    }
    add_f32(c, "encoder_final_norm", randn(d, 0.1f));
    add_f32(c, "decoder_final_norm", randn(d, 0.1f));
    return c;
}

Engine build_engine(const std::string& vocab, std::uint64_t max_dec_len, double* assemble_ms = nullptr) {
    WeightsContainer c = random_container(max_dec_len);
    const auto t0 = Clock::now();
    Loaded<Engine> e = assemble_engine(std::move(c), from_vocab_text(vocab));
    if (assemble_ms != nullptr) *assemble_ms = ms_since(t0);
    if (!e.ok()) {
        std::fprintf(stderr, "assembly failed: %s\n", e.error().message.c_str());
        std::exit(1);
    }
    return std::move(e).value();
}

struct Row {
    std::string what;
    double ms;
    bool outside;  // work outside the model
};

void print_rows(const std::vector<Row>& rows, double total) {
    std::printf("| %-52s | %10s | %7s |\n", "part", "ms", "share");
    std::printf("|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(12, '-').c_str(),
                std::string(9, '-').c_str());
    for (const Row& r : rows) std::printf("| %-52s | %10.3f | %6.2f%% |\n", r.what.c_str(), r.ms, 100.0 * r.ms / total);
}

}  // namespace

int main(int argc, char** argv) {
    std::string src = __FILE__;
    src = src.substr(0, src.rfind('/'));  // bench/
    const std::string data = src + "/../../shared/data/bfcl/";
    const std::string functions_path = argc > 1 ? argv[1] : data + "functions.jsonl";
    const std::string questions_path = argc > 2 ? argv[2] : data + "questions.jsonl";

    std::vector<std::string> corpus = read_lines(functions_path, 4051);
    std::vector<std::string> questions = read_lines(questions_path, 4051);
    const bool have_data = !corpus.empty();
    if (!have_data) corpus = {kFallbackTools};
    std::printf("corpus: %s (%zu tools texts)\n", have_data ? functions_path.c_str() : "built-in", corpus.size());

    auto t0 = Clock::now();
    const Vocab vocab = make_vocab(corpus, 8192);
    std::printf("synthetic vocabulary: 8192 entries (%.0f ms)\n", ms_since(t0));

    double assemble_ms = 0;
    const Engine engine = build_engine(vocab.scored, 512, &assemble_ms);
    std::printf("random default-configuration model (projections stored packed) assembled in %.0f ms\n", assemble_ms);

    // The tools text whose encoder text is closest to 300 tokens.
    std::size_t pick = 0;
    std::size_t pick_tokens = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto tools = parse_tools(compact_json(corpus[i]));
        const std::size_t n = engine.tokenizer.encode_text(compact_json(rename_tool_names(corpus[i], tools))).size();
        const auto dist = [](std::size_t a) { return a > 300 ? a - 300 : 300 - a; };
        if (i == 0 || dist(n) < dist(pick_tokens)) {
            pick = i;
            pick_tokens = n;
        }
    }
    const std::string tools_json = corpus[pick];
    const std::string query = pick < questions.size() ? question_of(questions[pick]) : "What is the weather in Paris?";
    const PreparedRequest req = prepare_request(engine, query, tools_json);
    std::printf("request: tools text %zu bytes, %zu tools, %zu tool-text ids; query %zu bytes; encoder input %zu ids\n",
                tools_json.size(), req.tools.size(), pick_tokens, query.size(), req.input.size());

    const int reps = 9;
    std::vector<Row> prep;
    std::vector<ToolSpec> tools;
    prep.push_back({"tools scan: parse_tools(compact_json(tools))",
                    time_ms(reps, [&] { tools = parse_tools(compact_json(tools_json)); }), true});
    std::string tool_text;
    prep.push_back({"rewriting: compact_json(rename_tool_names(...))",
                    time_ms(reps, [&] { tool_text = compact_json(rename_tool_names(tools_json, tools)); }), true});
    prep.push_back({"tokenizing query + tools text (score merging)",
                    time_ms(reps,
                            [&] {
                                auto q = engine.tokenizer.encode_text(query);
                                auto t = engine.tokenizer.encode_text(tool_text);
                                if (q.size() + t.size() == 0) std::abort();
                            }),
                    true});
    {
        const Tokenizer unscored = from_vocab_text(vocab.unscored);
        prep.push_back({"  (same by longest match, for comparison)",
                        time_ms(reps,
                                [&] {
                                    auto q = unscored.encode_text(query);
                                    auto t = unscored.encode_text(tool_text);
                                    if (q.size() + t.size() == 0) std::abort();
                                }),
                        false});
    }
    prep.push_back({"grammar machine: new_constraint(tools, engine table)",
                    time_ms(reps,
                            [&] {
                                ToolCallConstraint c = new_constraint(tools, engine.token_table);
                                if (c.name_trie.nodes.empty()) std::abort();
                            }),
                    true});
    const double per_engine_table = time_ms(3, [&] {
        std::vector<std::string> texts;
        for (std::size_t id = 0; id < engine.tokenizer.piece_count(); ++id)
            texts.push_back(engine.tokenizer.piece_text(static_cast<std::uint32_t>(id)));
        TokenTable t = make_token_table(std::span<const std::string>(texts));
        if (t.size() == 0) std::abort();
    });

    // The model: encoder pass, then decode steps.
    const Model& model = engine.model;
    const double encoder_ms = time_ms(3, [&] {
        std::vector<KvCache> cross = new_cross_caches(model, req.input.size());
        auto states = encode(model, req.input, cross);
    });
    std::vector<KvCache> cross = new_cross_caches(model, req.input.size());
    encode(model, req.input, cross);
    std::vector<KvCache> self = new_self_caches(model);
    DecodeWorkspace ws = new_decode_workspace(model);
    std::vector<float> logits(model.config.vocab_size);
    const int steps = 64;
    t0 = Clock::now();
    for (int s = 0; s < steps; ++s)
        decode_step(model, s == 0 ? END_ID : 7u + static_cast<std::uint32_t>(s), cross, self, logits, ws);
    const double step_ms = ms_since(t0) / steps;

    // Per-step work around the model: the mask (worst case: inside a tool
    // name, one trie walk over all token texts; common case: nothing
    // restricted), adding it, the argmax and the byte feed.
    ToolCallConstraint in_name = new_constraint(tools, engine.token_table);
    advance_text(in_name, "{\"name\":\"");
    std::vector<float> mask;
    const int mreps = 200;
    t0 = Clock::now();
    for (int i = 0; i < mreps; ++i) {
        allowed_mask(in_name, logits.size(), mask);
        for (std::size_t k = 0; k < logits.size(); ++k) logits[k] = mask[k] + logits[k];
    }
    const double mask_name_ms = ms_since(t0) / mreps;
    ToolCallConstraint structural = new_constraint(tools, engine.token_table);
    t0 = Clock::now();
    for (int i = 0; i < mreps; ++i) {
        allowed_mask(structural, logits.size(), mask);
        for (std::size_t k = 0; k < logits.size(); ++k) logits[k] = mask[k] + logits[k];
        std::size_t best = 0;
        for (std::size_t k = 1; k < logits.size(); ++k)
            if (logits[k] >= logits[best]) best = k;
        advance_text(structural, engine.piece_texts[best % engine.piece_texts.size()]);
    }
    const double mask_structural_ms = ms_since(t0) / mreps;

    std::vector<std::uint32_t> out_ids;
    for (std::uint32_t i = 0; i < 40; ++i) out_ids.push_back(300 + i);
    const double finish_ms = time_ms(reps, [&] {
        std::string text = engine.tokenizer.decode_ids(out_ids);
        text = restore_tool_names(text, tools);
        if (text.empty()) std::abort();
    });

    double prep_total = 0;
    for (const Row& r : prep)
        if (r.outside) prep_total += r.ms;

    std::printf("\nper-engine work (once, in assemble_engine): piece texts + grammar token table %.3f ms\n",
                per_engine_table);
    std::printf("\nper-request parts (median of %d runs)\n\n", reps);
    for (int n : {40, 512}) {
        const double model_ms = encoder_ms + n * step_ms;
        // A tool call spends a few steps inside the name and keys; count 1/4 of
        // the steps at the restricted-mask cost and the rest at the free cost.
        const double grammar_ms = n * (0.25 * mask_name_ms + 0.75 * mask_structural_ms);
        const double outside = prep_total + grammar_ms + finish_ms;
        const double total = model_ms + outside;
        std::printf("request with %d decode steps:\n\n", n);
        std::vector<Row> rows = prep;
        rows.push_back({"per-step grammar, mask + add + argmax + feed (x" + std::to_string(n) + ")", grammar_ms, true});
        rows.push_back({"decode_ids + restore_tool_names", finish_ms, true});
        rows.push_back({"model: encoder pass (" + std::to_string(req.input.size()) + " ids)", encoder_ms, false});
        rows.push_back({"model: decode steps (x" + std::to_string(n) + ")", n * step_ms, false});
        print_rows(rows, total);
        std::printf("\noutside the model: %.3f ms of %.1f ms = %.2f%%\n\n", outside, total, 100.0 * outside / total);
    }
    std::printf("per decode step: model %.3f ms; grammar mask inside a name %.3f ms, elsewhere %.3f ms\n\n", step_ms,
                mask_name_ms, mask_structural_ms);

    // End to end through generate (random weights rarely choose the end id,
    // so this runs up to max_dec_len steps); a short limit for a typical call.
    const Engine short_engine = build_engine(vocab.scored, 40);
    for (std::uint64_t limit : {40u, 512u}) {
        const Engine& e = limit == 512 ? engine : short_engine;
        std::size_t tokens = 0;
        TokenHook count = [&tokens](std::uint32_t, std::string_view) { ++tokens; };
        t0 = Clock::now();
        const std::string out = generate(e, query, tools_json, &count);
        const double total = ms_since(t0);
        std::printf(
            "generate, max_dec_len %3llu: %7.1f ms, %zu tokens, %zu result bytes; outside-model estimate %.2f%%\n",
            static_cast<unsigned long long>(limit), total, tokens, out.size(),
            100.0 *
                (prep_total + finish_ms +
                 static_cast<double>(tokens) * (0.25 * mask_name_ms + 0.75 * mask_structural_ms)) /
                total);
    }
    return 0;
}
