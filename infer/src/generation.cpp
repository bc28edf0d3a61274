#include "generation.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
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
                                       const TokenHook* on_token, const InterruptCheck* interrupt, Pool* pool) {
    const Model& model = engine.model;
    std::vector<KvCache> cross = new_cross_caches(model, input.size());
    std::vector<KvCache> self = new_self_caches(model);
    { std::vector<float> states = encode(model, input, cross, pool); }

    std::vector<float> logits(model.config.vocab_size, 0.0f);
    DecodeWorkspace workspace = new_decode_workspace(model);
    std::vector<std::uint32_t> generated;
    std::uint32_t next = END_ID;
    const std::size_t pieces = engine.tokenizer.piece_count();

    for (std::uint64_t step = 0; step < engine.max_dec_len; ++step) {
        poll_interrupt(interrupt);
        decode_step(model, next, cross, self, logits, workspace, pool);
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
// still cuts short is no call. A token that leaves more to write than the
// steps after it can hold (at the longest text a step) is never taken.
class CallPolicy final : public TokenPolicy {
public:
    CallPolicy(const CallSchema& schema, const CallVocabulary& vocab, bool may_decline)
        : schema_(schema),
          vocab_(vocab),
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
            if (call_plan_length(schema_, vocab_, state_, scratch_, limit) >= left) {
                call_shortest_step(schema_, vocab_, state_, scratch_, &budget);
            }
        }
        const bool steer = budget != NO_INDEX;
        call_mask(schema_, vocab_, state_, scratch_, allowed_, budget);
        const bool texts = !allowed_.empty();
        // The first token may be the prefix token, whose text never reaches the output.
        if (step == 0 && !steer && PREFIX_ID < vocab_.size) allowed_.push_back(PREFIX_ID);
        const bool may_end = call_complete(state_) || (may_decline_ && call_not_started(state_));
        if (may_end) allowed_.push_back(END_ID);
        // What the steps after this one can still write.
        const std::uint64_t reach64 = (left - 1) * std::uint64_t{vocab_.max_text};
        const std::uint32_t reach = static_cast<std::uint32_t>(std::min<std::uint64_t>(reach64, FAR));
        while (true) {
            std::size_t best_at = allowed_.size();
            std::uint32_t best_key = 0;
            for (std::size_t k = 0; k < allowed_.size(); ++k) {
                const std::uint32_t id = allowed_[k];
                if (id >= logits.size()) continue;
                const std::uint32_t key = total_order_key(logits[id]);
                if (best_at == allowed_.size() || key > best_key || (key == best_key && id > allowed_[best_at])) {
                    best_at = k;
                    best_key = key;
                }
            }
            if (best_at == allowed_.size()) break;
            const std::uint32_t best = allowed_[best_at];
            if (best == END_ID || (best == PREFIX_ID && step == 0 && taken_ == 0) || rest_after(best) <= reach) {
                return best;
            }
            allowed_[best_at] = allowed_.back();
            allowed_.pop_back();
        }
        // Nothing the model can write continues the call: stop here. When no
        // text at all could follow a call that had to go on, the vocabulary
        // cannot write it.
        if (!texts && !may_end) stuck_ = true;
        return END_ID;
    }

    void taken(std::uint32_t id) override {
        const bool first = taken_++ == 0;
        if (first && id == PREFIX_ID) return;
        check(id < vocab_.texts.size(), "call grammar: chosen id outside the token table");
        const std::string_view text = vocab_.texts.text(id);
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

    // The text written so far when no token could go on, else none.
    std::optional<std::string> stuck_at() const {
        if (!stuck_) return std::nullopt;
        return text_;
    }

private:
    std::uint32_t rest_after(std::uint32_t id) {
        copy_state(probe_, state_);
        for (const char c : vocab_.texts.text(id)) {
            if (!call_feed(schema_, probe_, static_cast<std::uint8_t>(c))) return FAR;
        }
        return call_rest(schema_, probe_);
    }

    const CallSchema& schema_;
    const CallVocabulary& vocab_;
    bool may_decline_;
    CallState state_;
    CallState probe_;
    CallMaskScratch scratch_;
    std::vector<std::uint32_t> allowed_;
    std::string text_;
    std::uint64_t taken_ = 0;
    bool stuck_ = false;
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
    if (json_well_formed(quoted, nullptr)) return decode_json_string(raw);
    return std::string(raw);
}

}  // namespace

std::string generate(const Engine& engine, std::string_view query, std::string_view tools_json,
                     const TokenHook* on_token, const InterruptCheck* interrupt) {
    return length_errors_as_bad_alloc([&] { return generate_request(engine, query, tools_json, on_token, interrupt); });
}

std::variant<CallPlan, RequestError> plan_call(const Engine& engine, std::string_view query,
                                               std::string_view tools_json, const CallOptions& options,
                                               const CallVocabulary* vocab) {
    return length_errors_as_bad_alloc([&]() -> std::variant<CallPlan, RequestError> {
        CallPlan plan;
        plan.options = options;
        if (options.strict) {
            SchemaError error;
            if (options.choice == ToolChoice::None) {
                // Nothing is called: the text need only be JSON.
                if (!is_json_text(tools_json, &error))
                    return RequestError{"tools_json is not valid JSON: " + error.message};
                return plan;
            }
            plan.schema = compile_call_schema(tools_json, &error);
            if (!plan.schema) {
                return RequestError{error.not_json ? "tools_json is not valid JSON: " + error.message : error.message};
            }
            CallSchema& schema = *plan.schema;
            if (options.forced_tool && !force_tool(schema, *options.forced_tool)) {
                return RequestError{"forced_tool names no tool of tools_json"};
            }
            if (vocab != nullptr) fit_to_vocabulary(schema, *vocab);
            const bool must_call = options.forced_tool || options.choice == ToolChoice::Required;
            if (must_call && !schema.tools.empty() && !offers_a_tool(schema)) {
                return RequestError{why_uncallable(schema, options.forced_tool ? *options.forced_tool : "")};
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

TokenTable call_token_table(const Engine& engine) {
    std::vector<std::string> texts = engine.piece_texts;
    // The byte of each byte piece "<0xHH>" (as the tokenizer writes them,
    // upper-case digits), and the bytes some other piece writes on its own.
    std::vector<int> byte_of(texts.size(), -1);
    std::array<bool, 256> single{};
    for (std::size_t id = 0; id < texts.size(); ++id) {
        const std::string_view p = engine.tokenizer.piece(static_cast<std::uint32_t>(id));
        if (p.size() == 6 && p.starts_with("<0x") && p[5] == '>') {
            int v = 0;
            for (const char c : p.substr(3, 2)) {
                const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                v = v < 0 || h < 0 ? -1 : v * 16 + h;
            }
            if (v >= 0) {
                byte_of[id] = v;
                continue;
            }
        }
        if (texts[id].size() == 1 && is_text_id(id)) single[static_cast<unsigned char>(texts[id][0])] = true;
    }
    // A byte piece writes its byte where no other piece can; elsewhere it
    // keeps its text, as the model has its own piece for the byte.
    for (std::size_t id = 0; id < texts.size(); ++id) {
        if (byte_of[id] >= 0 && !single[static_cast<std::size_t>(byte_of[id])]) {
            texts[id] = std::string(1, static_cast<char>(byte_of[id]));
        }
    }
    return make_token_table(std::span<const std::string>(texts));
}

CallVocabulary call_vocabulary(const Engine& engine) { return make_call_vocabulary(call_token_table(engine)); }

namespace {

// The end of the longest prefix of `s` that ends on a whole UTF-8 character
// (a byte that can start no character counts as one).
std::size_t whole_characters(std::string_view s) {
    std::size_t k = s.size();
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto b = static_cast<unsigned char>(s[s.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = b >= 0xF0 && b <= 0xF4   ? 4
                                 : b >= 0xE0 && b <= 0xEF ? 3
                                 : b >= 0xC2 && b <= 0xDF ? 2
                                                          : 1;
        if (need > back) k = s.size() - back;
        break;
    }
    return k;
}

}  // namespace

namespace {

// A request on its way: the policy that chooses its tokens, and what its
// outcome is read from once it ends.
struct StartedCall {
    std::optional<GrammarPolicy> grammar;  // requests without a schema
    std::optional<CallPolicy> strict;      // requests with one
    TokenPolicy& policy() { return grammar ? static_cast<TokenPolicy&>(*grammar) : *strict; }
};

// The policy of a request that runs the model; none for one whose outcome is
// known without it (no call).
std::optional<StartedCall> start_call(const Engine& engine, const CallVocabulary& vocab, const CallPlan& plan) {
    const CallOptions& options = plan.options;
    if (options.choice == ToolChoice::None || plan.request.input.empty()) return std::nullopt;
    const bool may_decline = options.choice == ToolChoice::Auto && !options.forced_tool;
    std::optional<StartedCall> started(std::in_place);
    if (!plan.schema) {
        started->grammar.emplace(plan.grammar_tools, engine.token_table, may_decline);
        return started;
    }
    if (!offers_a_tool(*plan.schema)) return std::nullopt;  // no tool to call
    check(vocab.size == engine.token_table.size(), "call vocabulary of another token table");
    started->strict.emplace(*plan.schema, vocab, may_decline);
    return started;
}

// The outcome of a started request whose model wrote `ids`.
CallOutcome finish_call(const Engine& engine, const CallPlan& plan, const StartedCall& started,
                        std::span<const std::uint32_t> ids) {
    if (started.grammar) {
        std::string text = call_text(engine, ids, plan.request.tools);
        if (text.empty()) return {};
        return {std::move(text), std::nullopt};
    }
    const CallPolicy& policy = *started.strict;
    if (const std::optional<std::string> at = policy.stuck_at()) {
        const std::string shown = at->size() <= 200 ? *at : at->substr(0, 200) + "...";
        return {std::nullopt, "the vocabulary cannot write the rest of the call after: " + shown};
    }
    std::optional<std::string> text = policy.call();
    if (!text) return {};
    std::vector<ToolSpec> names;
    for (const CallTool& tool : plan.schema->tools) names.push_back(ToolSpec{tool.raw_name, tool.snake_name, {}});
    return {restore_tool_names(*text, names), std::nullopt};
}

// What an on_token hook of the request is given for id (before UTF-8
// characters are held back whole).
std::string_view written_piece(const Engine& engine, const CallVocabulary& vocab, const StartedCall& started,
                               std::uint32_t id) {
    if (started.strict) return vocab.texts.text(id);
    return id < engine.tokenizer.piece_count() ? std::string_view(engine.piece_texts[id]) : std::string_view();
}

}  // namespace

CallOutcome generate_call(const Engine& engine, const CallVocabulary& vocab, const CallPlan& plan,
                          const TokenHook* on_token, const InterruptCheck* interrupt, Pool* pool) {
    return length_errors_as_bad_alloc([&]() -> CallOutcome {
        std::optional<StartedCall> started = start_call(engine, vocab, plan);
        if (!started) return {};
        if (started->grammar) {
            const std::vector<std::uint32_t> ids =
                decode_with(engine, plan.request.input, started->policy(), on_token, interrupt, pool);
            return finish_call(engine, plan, *started, ids);
        }
        // The hook sees each token's text as it enters the call, whole characters at a time.
        std::string held;
        const TokenHook pieces = [&](std::uint32_t id, std::string_view) {
            held += vocab.texts.text(id);
            const std::size_t k = whole_characters(held);
            (*on_token)(id, std::string_view(held).substr(0, k));
            held.erase(0, k);
        };
        const std::vector<std::uint32_t> ids =
            decode_with(engine, plan.request.input, started->policy(), on_token ? &pieces : nullptr, interrupt, pool);
        return finish_call(engine, plan, *started, ids);
    });
}

struct DecodingCall::State {
    const Engine& engine;
    const CallVocabulary& vocab;
    const CallPlan& plan;
    StartedCall started;
    std::vector<KvCache> cross, self;
    std::vector<float> logits;
    std::vector<std::uint32_t> ids;
    std::string held;  // bytes of an unfinished UTF-8 character, held back from the hook
    std::uint32_t next = END_ID;
    bool ended = false;
};

DecodingCall::DecodingCall(std::unique_ptr<State> state) : s_(std::move(state)) {}
DecodingCall::~DecodingCall() = default;

std::unique_ptr<DecodingCall> DecodingCall::start(const Engine& engine, const CallVocabulary& vocab,
                                                  const CallPlan& plan, Pool* pool) {
    return length_errors_as_bad_alloc([&]() -> std::unique_ptr<DecodingCall> {
        std::optional<StartedCall> started = start_call(engine, vocab, plan);
        if (!started) return nullptr;  // no call, without the model
        const Model& model = engine.model;
        const std::span<const std::uint32_t> input = plan.request.input;
        auto state = std::make_unique<State>(State{engine,
                                                   vocab,
                                                   plan,
                                                   std::move(*started),
                                                   new_cross_caches(model, input.size()),
                                                   new_self_caches(model),
                                                   std::vector<float>(model.config.vocab_size, 0.0f),
                                                   {},
                                                   {},
                                                   END_ID,
                                                   engine.max_dec_len == 0});
        { std::vector<float> states = encode(model, input, state->cross, pool); }
        return std::unique_ptr<DecodingCall>(new DecodingCall(std::move(state)));
    });
}

bool DecodingCall::ended() const { return s_->ended; }

StepRow DecodingCall::row() { return StepRow{s_->next, s_->cross, s_->self, s_->logits}; }

std::optional<std::uint32_t> DecodingCall::advance(std::string* hook_piece) {
    State& s = *s_;
    check(!s.ended, "decoding call stepped after its end");
    return length_errors_as_bad_alloc([&]() -> std::optional<std::uint32_t> {
        TokenPolicy& policy = s.started.policy();
        const std::uint32_t id = policy.choose(s.logits, s.ids.size(), s.engine.max_dec_len);
        if (id == END_ID) {
            s.ended = true;
            return std::nullopt;
        }
        if (hook_piece != nullptr) {
            const std::string_view piece = written_piece(s.engine, s.vocab, s.started, id);
            if (s.started.strict) {
                s.held += piece;
                const std::size_t k = whole_characters(s.held);
                hook_piece->assign(s.held, 0, k);
                s.held.erase(0, k);
            } else {
                hook_piece->assign(piece);
            }
        }
        s.ids.push_back(id);
        policy.taken(id);
        s.next = id;
        s.ended = s.ids.size() >= s.engine.max_dec_len;
        return id;
    });
}

std::uint64_t DecodingCall::generated() const { return s_->ids.size(); }

std::string DecodingCall::written() const {
    std::string out;
    for (const std::uint32_t id : s_->ids) out += written_piece(s_->engine, s_->vocab, s_->started, id);
    return out;
}

CallOutcome DecodingCall::outcome() const {
    return length_errors_as_bad_alloc([&] { return finish_call(s_->engine, s_->plan, s_->started, s_->ids); });
}

std::vector<BatchOutcome> generate_calls(const Engine& engine, const CallVocabulary& vocab,
                                         std::span<const CallPlan> plans, std::size_t max_batch,
                                         const InterruptCheck* interrupt, Pool* pool) {
    return length_errors_as_bad_alloc([&]() -> std::vector<BatchOutcome> {
        struct Live {
            std::size_t index = 0;
            std::unique_ptr<DecodingCall> call;
        };
        std::vector<BatchOutcome> results(plans.size());
        std::vector<Live> live;
        std::vector<StepRow> rows;
        BatchWorkspace workspace;
        const auto finish = [&](const Live& seq) {
            BatchOutcome& out = results[seq.index];
            out.outcome = seq.call->outcome();
            out.generated = seq.call->generated();
            out.written = seq.call->written();
        };
        std::size_t next_plan = 0;
        max_batch = std::max<std::size_t>(max_batch, 1);
        while (next_plan < plans.size() || !live.empty()) {
            // Requests join as others leave, up to max_batch at a time.
            while (live.size() < max_batch && next_plan < plans.size()) {
                poll_interrupt(interrupt);
                const std::size_t i = next_plan++;
                Live seq{i, DecodingCall::start(engine, vocab, plans[i], pool)};
                if (!seq.call) continue;  // no call, without the model
                if (seq.call->ended()) {
                    finish(seq);
                    continue;
                }
                live.push_back(std::move(seq));
            }
            if (live.empty()) continue;
            poll_interrupt(interrupt);
            rows.clear();
            for (Live& seq : live) rows.push_back(seq.call->row());
            decode_steps(engine.model, rows, workspace, pool);
            // Each row's choice is its own request's, as decode_with makes it.
            std::size_t kept = 0;
            for (std::size_t r = 0; r < live.size(); ++r) {
                live[r].call->advance();
                if (live[r].call->ended()) {
                    finish(live[r]);
                } else {
                    live[kept++] = std::move(live[r]);
                }
            }
            live.resize(kept);
        }
        return results;
    });
}

std::optional<std::string> random_call(const CallSchema& schema, const CallVocabulary& vocab, std::uint64_t seed,
                                       std::uint64_t max_steps, bool may_decline, const InterruptCheck* interrupt) {
    CallPolicy policy(schema, vocab, may_decline);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> logits(std::max<std::size_t>(vocab.texts.size(), END_ID + 1));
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
