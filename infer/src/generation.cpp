#include "generation.hpp"

#include <algorithm>
#include <limits>
#include <random>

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

std::uint32_t greedy_id(std::span<const float> logits) {
    if (logits.empty()) return END_ID;
    std::size_t best = 0;
    std::uint32_t best_key = total_order_key(logits[0]);
    for (std::size_t k = 1; k < logits.size(); ++k) {
        const std::uint32_t key = total_order_key(logits[k]);
        if (key >= best_key) {
            best = k;
            best_key = key;
        }
    }
    return static_cast<std::uint32_t>(best);
}

std::vector<std::uint32_t> decode_with(const Engine& engine, std::span<const std::uint32_t> input, TokenPolicy& policy,
                                       const TokenHook* on_token, const InterruptCheck* interrupt) {
    const Model& model = engine.model;
    std::vector<KvCache> cross = new_cross_caches(model, input.size());
    std::vector<KvCache> self = new_self_caches(model);
    { std::vector<float> states = encode(model, input, cross); }

    std::vector<float> logits(model.config.vocab_size, 0.0f);
    DecodeWorkspace workspace = new_decode_workspace(model);
    std::vector<std::uint32_t> generated;
    std::uint32_t next = END_ID;
    const std::size_t pieces = engine.tokenizer.piece_count();

    for (std::uint64_t step = 0; step < engine.max_dec_len; ++step) {
        poll_interrupt(interrupt);
        decode_step(model, next, cross, self, logits, workspace);
        const std::uint32_t id = policy.choose(logits, step, engine.max_dec_len);
        if (id == END_ID) break;
        if (on_token != nullptr) {
            const std::string_view piece = id < pieces ? std::string_view(engine.piece_texts[id]) : std::string_view();
            (*on_token)(id, piece);
        }
        generated.push_back(id);
        policy.taken(id);
        next = id;
    }
    return generated;
}

namespace {

// The tool-call grammar's policy: its mask added to the logits, then the
// greedy choice; the end id can be refused as the first token.
class GrammarPolicy final : public TokenPolicy {
public:
    GrammarPolicy(const std::vector<ToolSpec>& tools, const TokenTable& table, bool end_first)
        : constraint_(new_constraint(tools, table)), end_first_(end_first) {}

    std::uint32_t choose(std::vector<float>& logits, std::uint64_t step, std::uint64_t) override {
        const std::size_t vocab = logits.size();
        allowed_mask(constraint_, vocab, mask_);
        const std::size_t masked = std::min<std::size_t>(mask_.size(), vocab);
        for (std::size_t k = 0; k < masked; ++k) logits[k] = mask_[k] + logits[k];
        if (step == 0 && !end_first_ && END_ID < vocab) {
            logits[END_ID] = -std::numeric_limits<float>::infinity();
            const std::uint32_t id = greedy_id(logits);
            if (id != END_ID) return id;
            // Every other logit is -inf or below: the last other id.
            return static_cast<std::uint32_t>(vocab - 1 == END_ID ? 0 : vocab - 1);
        }
        return greedy_id(logits);
    }

    void taken(std::uint32_t id) override {
        if (auto text = token_text(constraint_, id)) advance_text(constraint_, *text);
    }

private:
    ToolCallConstraint constraint_;
    std::vector<float> mask_;
    bool end_first_;
};

// The schema-following call grammar's policy: the greedy choice among the
// ids whose text keeps the output a prefix of a valid call, the end id only
// once the call is whole (or, when declining is allowed, before it begins).
// When the steps left are only just enough for the greedy plan of shortest
// steps (each token the one that leaves the least to write), only tokens that
// shorten the call as much as that plan's next one are taken; a call the limit
// still cuts short is no call.
class CallPolicy final : public TokenPolicy {
public:
    CallPolicy(const CallSchema& schema, const CallVocabulary& vocab, const TokenTable& table, bool may_decline)
        : schema_(schema),
          vocab_(vocab),
          table_(table),
          may_decline_(may_decline),
          state_(call_start()),
          scratch_(new_call_mask_scratch(vocab)) {
        allowed_.reserve(vocab.size + 1);
    }

    std::uint32_t choose(std::vector<float>& logits, std::uint64_t step, std::uint64_t steps) override {
        // Near the step limit, when even the plan of shortest steps needs
        // every step left, this step must shorten the call as much as that plan.
        const std::uint64_t left = steps - step;
        const std::uint32_t rest = call_rest(schema_, state_);
        std::uint32_t budget = NO_INDEX;
        if (rest > 0 && rest >= left) {
            const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, rest));
            if (call_plan_length(schema_, vocab_, table_, state_, scratch_, limit) >= left) {
                call_shortest_step(schema_, vocab_, state_, scratch_, &budget);
            }
        }
        const bool steer = budget != NO_INDEX;
        call_mask(schema_, vocab_, state_, scratch_, allowed_, budget);
        // The first token may be the prefix token, whose text never reaches the output.
        if (step == 0 && !steer && PREFIX_ID < vocab_.size) allowed_.push_back(PREFIX_ID);
        if (call_complete(state_) || (may_decline_ && call_not_started(state_))) allowed_.push_back(END_ID);
        std::uint32_t best = NO_INDEX;
        std::uint32_t best_key = 0;
        for (const std::uint32_t id : allowed_) {
            if (id >= logits.size()) continue;
            const std::uint32_t key = total_order_key(logits[id]);
            if (best == NO_INDEX || key > best_key || (key == best_key && id > best)) {
                best = id;
                best_key = key;
            }
        }
        // Nothing the model can write continues the call: stop here.
        return best == NO_INDEX ? END_ID : best;
    }

    void taken(std::uint32_t id) override {
        const bool first = taken_++ == 0;
        if (first && id == PREFIX_ID) return;
        check(id < table_.size(), "call grammar: chosen id outside the token table");
        const std::string_view text = table_.text(id);
        for (const char c : text) {
            check(call_feed(schema_, state_, static_cast<std::uint8_t>(c)), "call grammar: chosen token refused");
        }
        text_ += text;
    }

    // The whole call without the blanks before it, or none.
    std::optional<std::string> call() const {
        if (!call_complete(state_)) return std::nullopt;
        const std::size_t lead = text_.find_first_not_of(' ');
        return text_.substr(lead == std::string::npos ? text_.size() : lead);
    }

private:
    const CallSchema& schema_;
    const CallVocabulary& vocab_;
    const TokenTable& table_;
    bool may_decline_;
    CallState state_;
    CallMaskScratch scratch_;
    std::vector<std::uint32_t> allowed_;
    std::string text_;
    std::uint64_t taken_ = 0;
};

// The decoded text of `ids` without the prefix token's text, names restored.
std::string call_text(const Engine& engine, std::span<const std::uint32_t> ids, const std::vector<ToolSpec>& tools) {
    std::string text = engine.tokenizer.decode_ids(ids);
    if (engine.tokenizer.piece_count() > PREFIX_ID) {
        const std::string& prefix = engine.piece_texts[PREFIX_ID];
        if (!prefix.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
    }
    return restore_tool_names(text, tools);
}

std::string generate_request(const Engine& engine, std::string_view query, std::string_view tools_json,
                             const TokenHook* on_token, const InterruptCheck* interrupt) {
    const PreparedRequest req = prepare_request(engine, query, tools_json);
    if (req.input.empty()) return std::string();
    GrammarPolicy policy(req.tools, engine.token_table, true);
    const std::vector<std::uint32_t> ids = decode_with(engine, req.input, policy, on_token, interrupt);
    return call_text(engine, ids, req.tools);
}

// The raw name decoded as a JSON string body (itself when it is not one).
std::string decoded_name(std::string_view raw) {
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted += '"';
    quoted += raw;
    quoted += '"';
    if (auto v = parse_json(quoted, nullptr); v && v->kind == JsonKind::String) return v->text;
    return std::string(raw);
}

}  // namespace

std::string generate(const Engine& engine, std::string_view query, std::string_view tools_json,
                     const TokenHook* on_token, const InterruptCheck* interrupt) {
    return length_errors_as_bad_alloc([&] { return generate_request(engine, query, tools_json, on_token, interrupt); });
}

std::variant<CallPlan, RequestError> plan_call(const Engine& engine, std::string_view query,
                                               std::string_view tools_json, const CallOptions& options) {
    return length_errors_as_bad_alloc([&]() -> std::variant<CallPlan, RequestError> {
        CallPlan plan;
        plan.options = options;
        if (options.strict) {
            JsonError error;
            plan.schema = compile_call_schema(tools_json, &error);
            if (!plan.schema) return RequestError{"tools_json is not valid JSON: " + error.message};
            if (options.forced_tool && !force_tool(*plan.schema, *options.forced_tool)) {
                return RequestError{"forced_tool names no tool of tools_json"};
            }
        }
        if (options.choice == ToolChoice::None) return plan;
        plan.request = prepare_request(engine, query, tools_json);
        if (options.encoder_tools) plan.request.input = prepare_request(engine, query, *options.encoder_tools).input;
        if (!options.strict) {
            for (const ToolSpec& tool : plan.request.tools) {
                if (!options.forced_tool || decoded_name(tool.name) == *options.forced_tool) {
                    plan.grammar_tools.push_back(tool);
                }
            }
            if (options.forced_tool && plan.grammar_tools.empty()) {
                return RequestError{"forced_tool names no tool of tools_json"};
            }
        }
        return plan;
    });
}

std::optional<std::string> generate_call(const Engine& engine, const CallVocabulary& vocab, const CallPlan& plan,
                                         const TokenHook* on_token, const InterruptCheck* interrupt) {
    return length_errors_as_bad_alloc([&]() -> std::optional<std::string> {
        const CallOptions& options = plan.options;
        if (options.choice == ToolChoice::None || plan.request.input.empty()) return std::nullopt;
        const bool may_decline = options.choice == ToolChoice::Auto && !options.forced_tool;
        if (!plan.schema) {
            GrammarPolicy policy(plan.grammar_tools, engine.token_table, may_decline);
            const std::vector<std::uint32_t> ids = decode_with(engine, plan.request.input, policy, on_token, interrupt);
            std::string text = call_text(engine, ids, plan.request.tools);
            if (text.empty()) return std::nullopt;
            return text;
        }
        const CallSchema& schema = *plan.schema;
        if (schema.names.nodes[0].children.empty()) return std::nullopt;  // no tool to call
        check(vocab.size == engine.token_table.size(), "call vocabulary of another token table");
        CallPolicy policy(schema, vocab, engine.token_table, may_decline);
        decode_with(engine, plan.request.input, policy, on_token, interrupt);
        std::optional<std::string> text = policy.call();
        if (!text) return std::nullopt;
        std::vector<ToolSpec> names;
        for (const CallTool& tool : schema.tools) names.push_back(ToolSpec{tool.raw_name, tool.snake_name, {}});
        return restore_tool_names(*text, names);
    });
}

std::optional<std::string> random_call(const CallSchema& schema, const CallVocabulary& vocab, const TokenTable& table,
                                       std::uint64_t seed, std::uint64_t max_steps, bool may_decline,
                                       const InterruptCheck* interrupt) {
    CallPolicy policy(schema, vocab, table, may_decline);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> logits(std::max<std::size_t>(table.size(), END_ID + 1));
    for (std::uint64_t step = 0; step < max_steps; ++step) {
        poll_interrupt(interrupt);
        for (float& v : logits) v = uniform(rng);
        const std::uint32_t id = policy.choose(logits, step, max_steps);
        if (id == END_ID) break;
        policy.taken(id);
    }
    return policy.call();
}

}  // namespace tovrel
