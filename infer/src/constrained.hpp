// Constrained decoding: reading tools out of a tools JSON text, and the
// byte-driven machine that masks the logits while the decoder writes a tool
// name or an argument key.
//
// The tools scanner is a small special-purpose reader, not a JSON parser: it
// never fails, and text it cannot read gives fewer tools or fewer parameter
// names. The machine recognises a compact tool call of the form
//   {"name":"<tool>","arguments":{"<key>":<value>,...}}
// and, while <tool> or a top-level <key> is being written, allows only
// continuations of a known snake-case tool name or of the selected tool's
// parameter names. At every other moment it restricts nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel {

// ---------------------------------------------------------------------------
// Tools scanner

// One tool object found in a tools text.
struct ToolSpec {
    std::string name;                      // as written between the quotes, escapes not decoded
    std::string snake_name;                // to_snake_case(name)
    std::vector<std::string> param_names;  // raw keys in text order; never empty strings
};

// The tools of a tools JSON text (an array of tool objects, or a single
// object), in text order. A tool's name member must be written exactly as
// "name":" (no blanks around the colon). Never fails.
std::vector<ToolSpec> parse_tools(std::string_view tools_json);

// Snake-case form of a name: separators (anything neither Unicode Alphabetic
// nor general category N, and "_") become single underscores, an underscore
// goes before an uppercase letter that starts a new word, ASCII capitals are
// lowered (other letters are kept), and leading/trailing underscores vanish.
// Bytes that are not well-formed UTF-8 count as one separator character per
// maximal ill-formed subsequence.
std::string to_snake_case(std::string_view text);

// The object value of the first textual occurrence of "key": in `text`
// (key used verbatim), braces included; none when absent or when the value
// (after Unicode White_Space) is not an object. An unclosed object runs to the
// end of the text.
std::optional<std::string_view> find_object_value(std::string_view text, std::string_view key);

// Position just after the JSON value starting at `pos` (string, object or
// array balanced while ignoring strings; anything else up to the next ",",
// "]" or "}"), or the end of the text. `pos` at or past the end is returned.
std::size_t skip_json_value(std::string_view text, std::size_t pos);

// ---------------------------------------------------------------------------
// Tool-call grammar

inline constexpr std::string_view NAME_MARKER = "\"name\":\"";
inline constexpr std::string_view ARGS_MARKER = "\"arguments\":{";
inline constexpr std::size_t RECENT_LEN = 13;
inline constexpr float DISALLOWED_BIAS = -1.0e9f;

// Index of "no node" in a PrefixTrie.
inline constexpr std::uint32_t NO_NODE = 0xFFFFFFFFu;

struct TrieEdge {
    std::uint8_t byte;
    std::uint32_t child;
};

struct TrieNode {
    std::vector<TrieEdge> children;  // sorted by byte
    bool terminal = false;
};

// Byte trie of a set of names; node 0 is the root. Nodes are only added.
struct PrefixTrie {
    std::vector<TrieNode> nodes = std::vector<TrieNode>(1);
};

// Inserts `name` (the empty name marks the root terminal).
void trie_insert(PrefixTrie& trie, std::string_view name);

// The child of `node` along `byte`, or NO_NODE.
inline std::uint32_t trie_child(const PrefixTrie& trie, std::uint32_t node, std::uint8_t byte) {
    for (const TrieEdge& e : trie.nodes[node].children) {
        if (e.byte == byte) return e.child;
        if (e.byte > byte) break;
    }
    return NO_NODE;
}

// The text of every token id, laid out once per vocabulary: an engine builds
// it once from its vocabulary and every request's ToolCallConstraint reads it.
// Token `id` has the bytes [offsets[id], offsets[id + 1]) of `bytes`.
struct TokenTable {
    std::string bytes;
    std::vector<std::size_t> offsets = std::vector<std::size_t>(2, 0);  // one empty text

    std::size_t size() const { return offsets.size() - 1; }
    std::string_view text(std::size_t id) const {
        return std::string_view(bytes).substr(offsets[id], offsets[id + 1] - offsets[id]);
    }
};

// Table one longer than the largest id given, every slot empty except the
// given ones (a later pair with the same id replaces an earlier one). No pairs
// give a table holding a single empty text.
TokenTable make_token_table(std::span<const std::pair<std::uint32_t, std::string>> token_texts);
// Table whose id i holds texts[i] (a single empty text when `texts` is empty).
TokenTable make_token_table(std::span<const std::string> texts);

enum class GrammarMode : std::uint8_t { Structural, ToolName, ArgKey };

// Per-request grammar machine. `token_texts` points at a TokenTable that must
// outlive the machine (the engine's, or one the caller keeps).
struct ToolCallConstraint {
    PrefixTrie name_trie;
    std::map<std::string, PrefixTrie> param_tries;  // by snake_name; a later tool replaces an earlier one
    const TokenTable* token_texts = nullptr;
    GrammarMode mode = GrammarMode::Structural;
    std::string field_buf;
    std::string selected_tool;
    std::array<std::uint8_t, RECENT_LEN> recent{};
    std::size_t recent_len = 0;
    std::size_t depth = 0;
    std::size_t args_depth = 0;
    bool in_args = false;
    bool in_string = false;
    bool escape_next = false;
};

// A machine in its start state for `tools`, reading token texts from `table`.
ToolCallConstraint new_constraint(const std::vector<ToolSpec>& tools, const TokenTable& table);

// Writes into `mask` (resized to n) the mask for the next token: 0.0 for an
// allowed id and DISALLOWED_BIAS for a disallowed one, or all zeros when
// nothing is restricted at this moment (or nothing would be allowed). Reusing
// one `mask` across steps avoids an allocation per step. Does not change `c`.
void allowed_mask(const ToolCallConstraint& c, std::size_t n, std::vector<float>& mask);
// The same, into a fresh vector.
std::vector<float> allowed_mask(const ToolCallConstraint& c, std::size_t n);

// The text of `id`, or none when `id` is not below the table's length.
std::optional<std::string_view> token_text(const ToolCallConstraint& c, std::uint32_t id);

// Feeds one generated byte.
void advance(ToolCallConstraint& c, std::uint8_t byte);

// Feeds every byte of `text` in order.
void advance_text(ToolCallConstraint& c, std::string_view text);

// `bytes` as UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tovrel
