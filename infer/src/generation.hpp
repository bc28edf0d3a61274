// Generation: a query and a JSON tools text to a tool-call text by greedy
// decoding, one loop for every way of constraining the tokens.
//
// decode_with runs the decoder and asks a TokenPolicy for every step's
// token. generate applies the tool-call grammar (names and top-level keys
// only); generate_call also offers tool choices and, when strict, the
// schema-following call grammar (call_schema.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assembly.hpp"     // Engine
#include "call_schema.hpp"  // CallSchema, CallVocabulary
#include "interrupt.hpp"    // InterruptCheck
#include "model.hpp"        // StepRow
#include "pool.hpp"         // Pool

namespace tovrel {

// The encoder input of a request: the first ids of the query (at most
// max_enc_len - 2 of them), SEPARATOR_ID, then tool-text ids up to max_enc_len
// ids in all. Empty when both id lists are empty or max_enc_len is 0: such a
// request ends with the empty text without running the model.
std::vector<std::uint32_t> encoder_input(std::span<const std::uint32_t> query_ids,
                                         std::span<const std::uint32_t> tool_ids, std::uint64_t max_enc_len);

// Everything generate derives from its texts before the model runs: the tools
// (read from the compacted tools text), and the encoder input built from the
// query and the tools text with snake-case names and no blanks outside strings.
struct PreparedRequest {
    std::vector<ToolSpec> tools;
    std::vector<std::uint32_t> input;
};
PreparedRequest prepare_request(const Engine& engine, std::string_view query, std::string_view tools_json);

// Called once per chosen token (not for END_ID), before the id is recorded.
using TokenHook = std::function<void(std::uint32_t id, std::string_view piece)>;

// Chooses each step's token from the step's logits.
class TokenPolicy {
public:
    virtual ~TokenPolicy() = default;
    // The id for step `step` (0-based) of at most `steps`; END_ID ends the
    // loop. May change `logits`.
    virtual std::uint32_t choose(std::vector<float>& logits, std::uint64_t step, std::uint64_t steps) = 0;
    // Told every chosen id other than END_ID.
    virtual void taken(std::uint32_t id) = 0;
};

// The greedy choice: the highest logit in IEEE totalOrder, the last such id on ties.
std::uint32_t greedy_id(std::span<const float> logits);

// Encodes `input` and decodes up to engine.max_dec_len steps, each step's
// token chosen by `policy`; the chosen ids without END_ID. Polls `interrupt`
// before every step. A pool splits the model's work over its threads (the
// same ids).
std::vector<std::uint32_t> decode_with(const Engine& engine, std::span<const std::uint32_t> input, TokenPolicy& policy,
                                       const TokenHook* on_token, const InterruptCheck* interrupt,
                                       Pool* pool = nullptr);

// The final tool-call text. Never fails on input text; InternalFault propagates;
// std::bad_alloc propagates (the binding turns it into MemoryError);
// Interrupted propagates.
std::string generate(const Engine& engine, std::string_view query, std::string_view tools_json,
                     const TokenHook* on_token = nullptr, const InterruptCheck* interrupt = nullptr);

enum class ToolChoice : std::uint8_t { Auto, Required, None };

struct CallOptions {
    ToolChoice choice = ToolChoice::Auto;
    std::optional<std::string> forced_tool;  // a tool name as the caller wrote it
    bool strict = true;
    // The tools text the encoder reads instead of the request's own (a shorter
    // view of the same tools, for models trained on one); names, the grammar
    // and the call still follow the request's tools text.
    std::optional<std::string> encoder_tools;
};

// A request checked and prepared before the model runs.
struct CallPlan {
    CallOptions options;
    PreparedRequest request;
    std::optional<CallSchema> schema;     // strict requests
    std::vector<ToolSpec> grammar_tools;  // other requests: the tools the grammar offers
};

struct RequestError {
    std::string message;  // one line
};

// Checks the options against the tools text and prepares the request. A
// strict request needs JSON (with tool_choice None nothing more is compiled)
// whose schemas compile within their size bound; a forced tool must be one of
// the tools. With the engine's call vocabulary (see call_vocabulary) the
// schema keeps only what the vocabulary can write, and a forced tool, or
// Required with tools none of which can be called, is an error saying why.
std::variant<CallPlan, RequestError> plan_call(const Engine& engine, std::string_view query,
                                               std::string_view tools_json, const CallOptions& options,
                                               const CallVocabulary* vocab = nullptr);

// The texts the engine's ids write into a strict call: each piece's display
// text, but a byte piece "<0xHH>" writes the byte itself.
TokenTable call_token_table(const Engine& engine);

// The call vocabulary of an engine: make_call_vocabulary of call_token_table.
CallVocabulary call_vocabulary(const Engine& engine);

struct CallOutcome {
    std::optional<std::string> text;   // the call, or none for no call
    std::optional<std::string> error;  // a call was begun that no token of the vocabulary can go on with
};

// The call text with the caller's tool names, or none for no call: choice
// None; the end id chosen before a call was begun (Auto only: Required and a
// forced tool never end there); and, for strict requests, a call the step
// limit cut short (a partial call is never returned as one; a token after
// which the call could not end within the steps left is not taken). Without
// strict, Auto and no forced tool give generate's text (none for the empty
// text). `vocab` is call_vocabulary(engine). For strict requests `on_token`
// receives each token's text as it enters the call (byte pieces as their
// bytes, held back until they complete a UTF-8 character).
CallOutcome generate_call(const Engine& engine, const CallVocabulary& vocab, const CallPlan& plan,
                          const TokenHook* on_token = nullptr, const InterruptCheck* interrupt = nullptr,
                          Pool* pool = nullptr);

// A request of generate_calls: its outcome, the ids the model wrote, and the
// text they write (what an on_token hook would have been given, joined).
struct BatchOutcome {
    CallOutcome outcome;
    std::uint64_t generated = 0;
    std::string written;
};

// generate_call for every plan, decoded together: up to max_batch requests
// share each decode step (decode_steps: each weight read once for all of
// them), each with its own policy, caches and end; a request that ends leaves
// the batch and the next one joins. Each outcome is the one generate_call
// gives for its plan alone. Polls `interrupt` before every step.
std::vector<BatchOutcome> generate_calls(const Engine& engine, const CallVocabulary& vocab,
                                         std::span<const CallPlan> plans, std::size_t max_batch,
                                         const InterruptCheck* interrupt = nullptr, Pool* pool = nullptr);

// One request of a batched decoding loop (generate_calls, the scheduler):
// encoded when it is started, then decoded a step at a time together with
// others (decode_steps over every live request's row), each step's token
// chosen by its own policy exactly as generate_call chooses it alone.
class DecodingCall {
public:
    // The request encoded (split over `pool` when given); null when its
    // outcome is known without the model (no call). `plan` and `vocab` must
    // outlive the object.
    static std::unique_ptr<DecodingCall> start(const Engine& engine, const CallVocabulary& vocab, const CallPlan& plan,
                                               Pool* pool = nullptr);
    ~DecodingCall();
    DecodingCall(const DecodingCall&) = delete;
    DecodingCall& operator=(const DecodingCall&) = delete;

    // Whether the request has ended (its end id chosen, or the engine's step limit reached).
    bool ended() const;
    // Its part of the next decode step; its logits are read by advance.
    StepRow row();
    // Chooses the token of the step just decoded and records it; none when
    // the request ended without a token. With `hook_piece`, the text an
    // on_token hook of generate_call is given for the token is stored there
    // (strict requests hold back bytes of an unfinished UTF-8 character; ask
    // for it at every token or never).
    std::optional<std::uint32_t> advance(std::string* hook_piece = nullptr);
    // The ids written so far.
    std::uint64_t generated() const;
    // The text the ids write (what hooks are given, joined, before characters are held back).
    std::string written() const;
    // The outcome generate_call gives once the request has ended.
    CallOutcome outcome() const;

private:
    struct State;
    explicit DecodingCall(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// The call grammar driven by random logits instead of a model (a test hook):
// up to `max_steps` tokens of `vocab`, each the best under fresh uniform
// random logits among the allowed ids; the call text (names as the model
// writes them) when a whole call was written and ended, else none.
std::optional<std::string> random_call(const CallSchema& schema, const CallVocabulary& vocab, std::uint64_t seed,
                                       std::uint64_t max_steps, bool may_decline,
                                       const InterruptCheck* interrupt = nullptr);

}  // namespace tovrel
