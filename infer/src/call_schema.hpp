// The schema-following call grammar: a pushdown machine over bytes that
// accepts exactly the compact calls
//   {"name":"<offered snake name>","arguments":{...}}
// whose arguments follow the chosen tool's parameter schema, and the token
// mask built from it.
//
// A tools JSON text is compiled once per request into a CallSchema: every
// schema position becomes a ValueSchema, which says for each kind of JSON
// value (picked by its first byte) what is allowed there. Objects with
// declared properties take only those keys, each at most once, and close only
// once every required key is present; enum and const become literal tries;
// anyOf/oneOf and type lists merge their branches (for two branches of the
// same kind the first one is kept); an unknown or missing type allows any
// JSON value. The machine state (CallState) is a fixed-size stack of frames,
// so stepping it never allocates, and every state it reaches can still be
// completed (prefixes of keys already written, or of nothing, are refused).
//
// CallVocabulary holds the token texts of a vocabulary as a byte trie in
// preorder, built once per vocabulary. call_mask walks it depth-first with
// one state per depth, cutting whole subtrees at the first refused byte;
// inside a free string the tokens made only of plain string content are taken
// from a precomputed list and only the others are walked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammar.hpp"     // PrefixTrie, TokenTable
#include "json_value.hpp"  // JsonValue, JsonError
#include "tokenizer.hpp"   // SEPARATOR_ID, PREFIX_ID

namespace tovrel {

inline constexpr std::uint32_t NO_INDEX = 0xFFFFFFFFu;
inline constexpr std::uint32_t ANY_VALUE = 0;      // index of the any-value schema
inline constexpr std::uint32_t OPEN_OBJECT = 0;    // index of the any-key object shape
inline constexpr std::uint32_t WORD_LITERALS = 0;  // index of the true/false/null trie
// Properties past this many in one object are not offered.
inline constexpr std::size_t MAX_PROPERTIES = 128;
// Frames of the machine: the call itself plus nested values.
inline constexpr std::size_t MAX_FRAMES = 32;
// Blanks allowed before the call's opening brace.
inline constexpr std::uint8_t MAX_LEAD_BLANKS = 2;

using PropertySet = std::array<std::uint64_t, MAX_PROPERTIES / 64>;

enum class NumberKind : std::uint8_t { None, Integer, Any };

// What a value may be at one schema position; the first byte of the value
// picks the branch.
struct ValueSchema {
    bool string = false;  // any string
    NumberKind number = NumberKind::None;
    std::uint32_t array = NO_INDEX;     // schema of the items when arrays are allowed
    std::uint32_t object = NO_INDEX;    // ObjectShape when objects are allowed
    std::uint32_t literals = NO_INDEX;  // literal trie of the allowed fixed values
};

struct ObjectShape {
    bool open = false;                        // any keys, any values (no properties given)
    PrefixTrie keys;                          // escaped key text + '"', per property
    std::vector<std::uint32_t> key_property;  // per key-trie node: property at the closing quote
    std::vector<PropertySet> key_reach;       // per key-trie node: properties below it
    std::vector<std::uint32_t> property_schema;
    PropertySet required{};
    PropertySet all{};
    // Bytes of the shortest way on (filled by compiling):
    std::vector<std::uint32_t> key_depth;      // per key-trie node, its depth
    std::vector<std::uint32_t> key_parent;     // per key-trie node, its parent (0 for the root)
    std::vector<std::uint32_t> property_key;   // per property, its key text's length (closing quote included)
    std::vector<std::uint32_t> property_node;  // per property, the key-trie node at its closing quote
};

struct CallTool {
    std::string name;                    // decoded, as the caller wrote it
    std::string raw_name;                // as written between the quotes (escapes kept)
    std::string snake_name;              // what the model writes
    std::uint32_t arguments = NO_INDEX;  // schema of the arguments object
};

struct CallSchema {
    std::vector<ValueSchema> values;       // [ANY_VALUE] allows every JSON value
    std::vector<ObjectShape> objects;      // [OPEN_OBJECT] any keys
    std::vector<PrefixTrie> literals;      // [WORD_LITERALS] true, false, null
    std::vector<CallTool> tools;           // in text order
    PrefixTrie names;                      // snake name + '"' of every offered tool
    std::vector<std::uint32_t> name_tool;  // per name-trie node: tool at the closing quote
    // Bytes of the shortest way on (filled by compiling and by force_tool):
    std::vector<std::uint32_t> value_min;                  // per value schema, its shortest value
    std::vector<std::vector<std::uint32_t>> literal_rest;  // per literal trie and node, bytes to a whole literal
    std::vector<std::uint32_t> name_rest;                  // per name-trie node, bytes to a whole call
};

// Compiles the tools of a tools JSON text (an array of tool objects, or one
// tool object; a tool is {"name", "parameters"} or {"type":"function",
// "function":{...}}). Entries without a string name are skipped. None with a
// one-line message when the text is not JSON.
std::optional<CallSchema> compile_call_schema(std::string_view tools_json, JsonError* error);

// Restricts the offered names to the tools whose name is `name` (false, and
// nothing changed, when there is none). With several tools of one snake name
// the first one's schema is used, as name restoring gives the first one's name.
bool force_tool(CallSchema& schema, std::string_view name);

// Narrows the offered names to every tool's (the default after compiling).
void offer_all_tools(CallSchema& schema);

enum class FrameKind : std::uint8_t { Call, String, Number, Literal, Array, Object };

struct Frame {
    FrameKind kind = FrameKind::Call;
    std::uint8_t phase = 0;
    std::uint8_t aux = 0;
    std::uint32_t ref = 0;   // schema, shape or trie the frame follows
    std::uint32_t node = 0;  // trie node, text position or property
    PropertySet seen{};      // objects: properties written
};

struct CallState {
    std::uint32_t depth = 1;  // frames in use; frames[0] is the call
    std::array<Frame, MAX_FRAMES> frames{};
};

// The state before the first byte.
CallState call_start();

// Feeds one byte; false (and `state` unspecified) when the byte cannot
// continue a call.
bool call_feed(const CallSchema& schema, CallState& state, std::uint8_t byte);

// The fewest bytes that make the bytes fed so far a whole call (0 when they are one).
std::uint32_t call_rest(const CallSchema& schema, const CallState& state);

// True when the bytes fed so far form a whole call.
bool call_complete(const CallState& state);

// True while nothing but blanks has been fed.
bool call_not_started(const CallState& state);

// Copies the frames in use only.
inline void copy_state(CallState& dst, const CallState& src) {
    dst.depth = src.depth;
    for (std::uint32_t i = 0; i < src.depth; ++i) dst.frames[i] = src.frames[i];
}

// Token texts of a vocabulary as a preorder byte trie.
struct TokenTrie {
    std::vector<std::uint8_t> byte;       // per node, the byte leading to it
    std::vector<std::uint32_t> depth;     // per node, 1 for children of the root
    std::vector<std::uint32_t> skip;      // per node, the index after its subtree
    std::vector<std::uint32_t> id_begin;  // tokens ending at node i: ids[id_begin[i] .. id_begin[i + 1])
    std::vector<std::uint32_t> ids;
    std::uint32_t max_depth = 0;
};

struct CallVocabulary {
    std::size_t size = 0;              // ids of the table
    TokenTrie all;                     // every non-empty token text
    TokenTrie special;                 // texts that are not plain string content
    std::vector<std::uint32_t> plain;  // ids of texts made only of plain string content
};

// Whether a call may hold the text of `id`: not the fixed-role control ids
// (0 to SEPARATOR_ID but the prefix token, whose text is the word marker).
inline bool is_text_id(std::size_t id) { return id > SEPARATOR_ID || id == PREFIX_ID; }

// Built once per token table, of the ids is_text_id takes.
CallVocabulary make_call_vocabulary(const TokenTable& table);

// Per-request scratch of call_mask, sized once.
struct CallMaskScratch {
    std::vector<CallState> levels;
};
CallMaskScratch new_call_mask_scratch(const CallVocabulary& vocab);

// Appends to `allowed` (cleared first) every id whose whole text can follow
// `state` and leave a call that at most `budget` more bytes complete. The end
// id is not judged here (see call_complete).
void call_mask(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state, CallMaskScratch& scratch,
               std::vector<std::uint32_t>& allowed, std::uint32_t budget = NO_INDEX);

// The token whose text shortens the rest of the call most (the lowest
// call_rest after it; the lowest id among equals), or NO_INDEX when no token
// can follow `state`; `rest_after` receives its rest. Plain string text never
// shortens it, so inside a free string only the other texts are walked.
std::uint32_t call_shortest_step(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state,
                                 CallMaskScratch& scratch, std::uint32_t* rest_after);

// How many tokens the greedy plan of shortest steps needs to finish the call
// from `state`: at most `limit`, or limit + 1 when it needs more (or gets stuck).
std::uint32_t call_plan_length(const CallSchema& schema, const CallVocabulary& vocab, const TokenTable& table,
                               const CallState& state, CallMaskScratch& scratch, std::uint32_t limit);

}  // namespace tovrel
