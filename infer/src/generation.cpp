#include "generation.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "attn.hpp"
#include "float_order.hpp"
#include "rewrite.hpp"

namespace tovrel {

namespace {

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::vector<std::uint32_t> encoder_input(std::span<const std::uint32_t> query_ids,
                                         std::span<const std::uint32_t> tool_ids, std::uint64_t max_enc_len) {
    if ((query_ids.empty() && tool_ids.empty()) || max_enc_len == 0) return {};
    // The query keeps up to max_enc_len - 2 ids, which leaves room for the
    // separator and at least one tool-text id; the tool text is cut at its end.
    const std::uint64_t qn = std::min<std::uint64_t>(query_ids.size(), sat_sub(max_enc_len, 2));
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

    std::vector<KvCache> cross = new_cross_caches(model, input.size());
    std::vector<KvCache> self = new_self_caches(model);
    { std::vector<float> states = encode(model, input, cross); }

    ToolCallConstraint constraint = new_constraint(tools, engine.token_table);

    const std::uint64_t vocab = config.vocab_size;
    std::vector<float> logits(vocab, 0.0f);
    DecodeWorkspace workspace = new_decode_workspace(model);
    std::vector<float> mask;
    std::vector<std::uint32_t> generated;
    std::uint32_t next = END_ID;
    const std::size_t pieces = tok.piece_count();

    for (std::uint64_t step = 0; step < engine.max_dec_len; ++step) {
        decode_step(model, next, cross, self, logits, workspace);
        allowed_mask(constraint, vocab, mask);
        const std::size_t masked = std::min<std::size_t>(mask.size(), vocab);
        for (std::size_t k = 0; k < masked; ++k) logits[k] = mask[k] + logits[k];

        std::uint64_t best = 0;
        std::uint32_t best_key = total_order_key(logits[0]);
        for (std::uint64_t k = 1; k < vocab; ++k) {
            const std::uint32_t key = total_order_key(logits[k]);
            if (key >= best_key) {
                best = k;
                best_key = key;
            }
        }
        const auto id = static_cast<std::uint32_t>(best);
        if (id == END_ID) break;
        if (on_token != nullptr) {
            const std::string_view piece = id < pieces ? std::string_view(engine.piece_texts[id]) : std::string_view();
            (*on_token)(id, piece);
        }
        generated.push_back(id);
        if (auto text = token_text(constraint, id)) advance_text(constraint, *text);
        next = id;
    }

    std::string text = tok.decode_ids(generated);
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

}  // namespace tovrel
