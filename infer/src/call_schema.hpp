// The schema-following call grammar: a pushdown machine over bytes that
// accepts exactly the compact calls
//   {"name":"<offered snake name>","arguments":{...}}
// whose arguments follow the chosen tool's parameter schema, and the token
// mask built from it.
//
// A tools JSON text is compiled once per request into a CallSchema: every
// distinct schema position becomes one ValueSchema, which says for each kind
// of JSON value (picked by its first byte) what is allowed there. A subschema
// is compiled once however often it is reached (through type lists, $ref or
// combinators), and the compiled form is bounded: past MAX_COMPILED_PER_BYTE
// bytes per byte of the tools text (and MAX_COMPILED_FLOOR) compiling stops
// with an error. Names, keys and literals are kept as sorted texts (no node
// per byte), so the compiled form stays near the size of the text.
//
// What the grammar enforces:
//   type (JSON Schema's names and the spellings of other languages found in
//   tool lists; an unknown or missing type allows any JSON value), enum and
//   const (values that break the schema's other keywords are left out),
//   properties (only declared keys, each at most once), required (the object
//   closes only once every required key is present; required but undeclared:
//   any value), additionalProperties (false with no properties: only {}; a
//   schema with no properties: every value follows it), items (one schema for
//   every item), minItems / maxItems, minLength / maxLength (in Unicode
//   characters), minimum / maximum / exclusiveMinimum / exclusiveMaximum
//   (numbers then take no exponent), pattern (ECMAScript syntax without
//   backreferences, lookaround or \b, matched on code points; without length
//   limits on the same string), local $ref ("#", "#/$defs/...", any JSON
//   pointer in the tool's parameters), allOf (the intersection of what each
//   member allows), anyOf and oneOf (the union of the branches; for two
//   branches of one kind the first is kept), and false schemas (nothing fits:
//   an optional property that cannot be written is not offered, and a tool
//   whose arguments cannot be written is not offered).
// What it leaves unenforced (a finished call is checked against these, see
// schema_check.hpp): not, oneOf's "exactly one", uniqueItems, multipleOf,
// prefixItems / tuple items / contains, patternProperties, propertyNames,
// minProperties / maxProperties, dependentRequired / dependentSchemas,
// if / then / else, unevaluated*, $ref that is not local, a pattern beyond
// the syntax above or beside length limits, properties past the 128th of one
// object, bounds past 400 digits, and everything nested deeper than
// MAX_SCHEMA_DEPTH values or MAX_SCHEMA_NESTING references and combinators
// (any value is taken there). `format` is an annotation and is not checked.
//
// The machine state (CallState) is a fixed-size stack of frames, so stepping
// it never allocates, and every state it reaches can still be completed
// (prefixes of keys already written, or of nothing, are refused).
//
// CallVocabulary holds the token texts of a vocabulary as a byte trie in
// preorder, built once per vocabulary. call_mask walks it depth-first,
// cutting whole subtrees at the first refused byte and keeping a copy of the
// state only where the trie branches; inside a free string the tokens made
// only of plain string content are taken from a precomputed list and only the
// others are walked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammar.hpp"     // TokenTable
#include "json_value.hpp"  // JsonDoc
#include "pattern.hpp"     // ByteDfa
#include "tokenizer.hpp"   // SEPARATOR_ID, PREFIX_ID

namespace tovrel {

inline constexpr std::uint32_t NO_INDEX = 0xFFFFFFFFu;
inline constexpr std::uint32_t ANY_VALUE = 0;      // index of the any-value schema
inline constexpr std::uint32_t NO_VALUE = 1;       // index of the schema nothing fits
inline constexpr std::uint32_t OPEN_OBJECT = 0;    // index of the any-key object shape
inline constexpr std::uint32_t WORD_LITERALS = 0;  // index of the true/false/null set
inline constexpr std::uint32_t FREE_STRING = 0;    // index of the string spec without limits
// Properties past this many in one object are not offered (required ones first).
inline constexpr std::size_t MAX_PROPERTIES = 128;
// Frames of the machine: the call itself plus nested values.
inline constexpr std::size_t MAX_FRAMES = 32;
// Values nested deeper than this inside the arguments take any value, and so
// do schemas reached through more than MAX_SCHEMA_NESTING references and
// combinators at once.
inline constexpr std::size_t MAX_SCHEMA_DEPTH = 24;
inline constexpr std::size_t MAX_SCHEMA_NESTING = 256;
// Blanks allowed before the call's opening brace.
inline constexpr std::uint8_t MAX_LEAD_BLANKS = 2;
// The compiled form may take this many bytes per byte of the tools text, and
// at least MAX_COMPILED_FLOOR bytes.
inline constexpr std::size_t MAX_COMPILED_PER_BYTE = 16;
inline constexpr std::size_t MAX_COMPILED_FLOOR = std::size_t{4} << 20;
// The fewest bytes of a value that cannot be written.
inline constexpr std::uint32_t FAR = 0x3FFFFFFFu;

using PropertySet = std::array<std::uint64_t, MAX_PROPERTIES / 64>;

enum class NumberKind : std::uint8_t { None, Integer, Any };

// Texts sorted bytewise, back to back, with the fewest bytes of any text in a
// range at hand: the keys of an object, the literals of an enum, the offered
// names.
struct SortedTexts {
    std::string bytes;
    std::vector<std::uint32_t> end;    // text i is bytes[end[i - 1] .. end[i]) (from 0 for i = 0)
    std::vector<std::uint32_t> extra;  // per text, a cost added to its length (names: the rest of the call)
    std::vector<std::uint32_t> tree;   // minimum of length + extra over ranges (a segment tree)

    std::uint32_t count() const { return static_cast<std::uint32_t>(end.size()); }
    std::string_view text(std::uint32_t i) const {
        const std::uint32_t b = i == 0 ? 0 : end[i - 1];
        return std::string_view(bytes).substr(b, end[i] - b);
    }
};

struct StringSpec {
    std::uint32_t min_length = 0;         // in Unicode characters
    std::uint32_t max_length = NO_INDEX;  // NO_INDEX: no limit
    std::uint32_t pattern = NO_INDEX;     // index of the pattern's automaton
};

// The automaton of numbers between two bounds (plain decimals, no exponent):
// per state and symbol ('-', '0'..'9', '.') the next state, NO_INDEX where the
// number cannot go on within the bounds.
struct NumberRange {
    std::vector<std::uint32_t> next;  // state * 12 + symbol
    std::vector<std::uint8_t> accept;
    std::vector<std::uint32_t> rest;  // fewest bytes to an accepting state
};

// What a value may be at one schema position; the first byte of the value
// picks the branch.
struct ValueSchema {
    bool string = false;
    NumberKind number = NumberKind::None;
    std::uint32_t array = NO_INDEX;     // schema of the items when arrays are allowed
    std::uint32_t object = NO_INDEX;    // ObjectShape when objects are allowed
    std::uint32_t literals = NO_INDEX;  // literal set of the allowed fixed values
    std::uint32_t string_spec = FREE_STRING;
    std::uint32_t number_range = NO_INDEX;  // NumberRange when the numbers are bounded
    std::uint32_t min_items = 0;
    std::uint32_t max_items = NO_INDEX;  // NO_INDEX: no limit
};

struct ObjectShape {
    bool open = false;  // any keys, values following open_value (no properties given)
    std::uint32_t open_value = ANY_VALUE;
    SortedTexts keys;  // escaped key text + '"', per property in key order
    std::vector<std::uint32_t> property_schema;
    PropertySet required{};
    PropertySet offered{};     // properties that may be written
    PropertySet unwritable{};  // properties whose key the vocabulary cannot write
};

struct CallTool {
    std::string name;                    // decoded, as the caller wrote it
    std::string raw_name;                // as written between the quotes (escapes kept)
    std::string snake_name;              // what the model writes
    std::uint32_t arguments = NO_INDEX;  // schema of the arguments object
    std::uint32_t owner = 0;             // the first tool of the same snake name (whose schema applies)
    bool writable = true;                // the vocabulary can write the name
};

struct CallSchema {
    std::vector<ValueSchema> values;    // [ANY_VALUE] allows every JSON value, [NO_VALUE] none
    std::vector<ObjectShape> objects;   // [OPEN_OBJECT] any keys
    std::vector<SortedTexts> literals;  // [WORD_LITERALS] false, null, true
    std::vector<StringSpec> strings;    // [FREE_STRING] no limits
    std::vector<ByteDfa> patterns;
    std::vector<std::vector<std::uint32_t>> pattern_rest;  // per pattern and state, fewest bytes to a match
    std::vector<NumberRange> numbers;
    std::vector<CallTool> tools;           // in text order
    SortedTexts names;                     // snake name + '"' of every offered tool, extra = the rest of the call
    std::vector<std::uint32_t> name_tool;  // per offered name, its tool
    std::vector<std::uint32_t> value_min;  // per value schema, its shortest value (FAR: none)
};

struct SchemaError {
    bool not_json = false;  // the text is not JSON (else: too large to compile)
    std::string message;    // one line
};

// Compiles the tools of a tools JSON text (an array of tool objects, or one
// tool object; a tool is {"name", "parameters"} or {"type":"function",
// "function":{...}}). Entries without a string name are skipped. None with a
// one-line message when the text is not JSON or compiles past the size bound.
std::optional<CallSchema> compile_call_schema(std::string_view tools_json, SchemaError* error);

// Whether the text is JSON (the check a strict request makes even when it
// compiles nothing); the error's message when it is not.
bool is_json_text(std::string_view tools_json, SchemaError* error);

// Restricts the offered names to the tools whose name is `name` (false, and
// nothing changed, when there is none). With several tools of one snake name
// the first one's schema is used, as name restoring gives the first one's name.
bool force_tool(CallSchema& schema, std::string_view name);

// Offers every tool again (the default after compiling).
void offer_all_tools(CallSchema& schema);

// Whether any tool is offered.
bool offers_a_tool(const CallSchema& schema);

// Why the tools named `name` (every tool when empty) cannot be called: the
// vocabulary cannot write the name, a required key or every allowed value of
// one, or the schema allows no value; empty when one of them can be.
std::string why_uncallable(const CallSchema& schema, std::string_view name = {});

enum class FrameKind : std::uint8_t { Call, String, Number, Literal, Array, Object };

struct Frame {
    FrameKind kind = FrameKind::Call;
    std::uint8_t phase = 0;
    std::uint8_t aux = 0;
    std::uint8_t flags = 0;
    std::uint32_t ref = 0;   // schema, spec, shape or set the frame follows
    std::uint32_t node = 0;  // position in a text, property, or bytes of a character
    std::uint32_t lo = 0;    // range of texts, characters or items written, automaton state
    std::uint32_t hi = 0;
    PropertySet seen{};  // objects: properties written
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
    // The most nodes with more than one child on one path from the root.
    std::uint32_t max_forks = 0;
};

struct CallVocabulary {
    std::size_t size = 0;              // ids of the table
    TokenTable texts;                  // the text each id writes into a call
    TokenTrie all;                     // every non-empty token text
    TokenTrie special;                 // texts that are not plain string content
    std::vector<std::uint32_t> plain;  // ids of texts made only of plain string content
    std::uint32_t max_text = 0;        // bytes of the longest text
    std::array<bool, 256> used{};      // bytes found in some text
};

// Whether a call may hold the text of `id`: not the fixed-role control ids
// (0 to SEPARATOR_ID but the prefix token, whose text is the word marker).
inline bool is_text_id(std::size_t id) { return id > SEPARATOR_ID || id == PREFIX_ID; }

// Built once per token table, of the ids is_text_id takes.
CallVocabulary make_call_vocabulary(TokenTable table);

// Leaves out of the offered names, keys and literals every text holding a byte
// no token of `vocab` holds (it could never be written), and the tools whose
// arguments then allow no value.
void fit_to_vocabulary(CallSchema& schema, const CallVocabulary& vocab);

// Per-request scratch of call_mask, sized once.
struct CallMaskScratch {
    std::vector<CallState> levels;
    std::vector<std::uint32_t> depths;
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
// shortens a free string, so inside one only the other texts are walked.
std::uint32_t call_shortest_step(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state,
                                 CallMaskScratch& scratch, std::uint32_t* rest_after);

// How many tokens the greedy plan of shortest steps needs to finish the call
// from `state`: at most `limit`, or limit + 1 when it needs more (or gets stuck).
std::uint32_t call_plan_length(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state,
                               CallMaskScratch& scratch, std::uint32_t limit);

}  // namespace tovrel
