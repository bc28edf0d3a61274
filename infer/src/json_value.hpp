// A small JSON reader (RFC 8259) and compact writer.
//
// Reads a whole text into a flat document of nodes in text order (preorder):
// each node keeps where its text is, so strings and numbers are not copied
// and a node costs a fixed 24 bytes whatever it holds. Strings are decoded on
// demand. A text that is not one JSON value (blanks around it allowed) gives
// an error with one line saying what and where. Nesting deeper than
// MAX_JSON_DEPTH is refused rather than read, and so is a text of 4 GiB or
// more (positions are 32-bit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

inline constexpr std::size_t MAX_JSON_DEPTH = 256;
inline constexpr std::uint32_t JSON_NONE = 0xFFFFFFFFu;

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct JsonNode {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;      // Bool
    bool escaped = false;      // String: its text holds a backslash
    bool key_escaped = false;  // its key (as an object member) holds a backslash
    std::uint32_t begin = 0;   // String: where the bytes between the quotes start; Number: where it starts
    std::uint32_t size = 0;    // String / Number: its bytes; Array / Object: its items or members
    std::uint32_t key_begin = 0;
    std::uint32_t key_size = 0;      // as an object member: its key as written between the quotes
    std::uint32_t next = JSON_NONE;  // the next item or member of its parent
};

// The nodes of one text; the text itself is not copied and must outlive the
// document. Node 0 is the root; the first item or member of a non-empty array
// or object is the node right after it.
struct JsonDoc {
    std::string_view text;
    std::vector<JsonNode> nodes;

    const JsonNode& operator[](std::uint32_t i) const { return nodes[i]; }
    // The first item or member of `i`, or JSON_NONE.
    std::uint32_t first(std::uint32_t i) const {
        const JsonNode& n = nodes[i];
        return (n.kind == JsonKind::Array || n.kind == JsonKind::Object) && n.size != 0 ? i + 1 : JSON_NONE;
    }
    // String: the text between the quotes as written (escapes kept); Number: as written.
    std::string_view raw(std::uint32_t i) const { return text.substr(nodes[i].begin, nodes[i].size); }
    // String: decoded.
    std::string string(std::uint32_t i) const;
    // The key of member `i` as written (escapes kept) and decoded.
    std::string_view raw_key(std::uint32_t i) const { return text.substr(nodes[i].key_begin, nodes[i].key_size); }
    std::string key(std::uint32_t i) const;
    // Whether member `i`'s decoded key is `k`.
    bool key_is(std::uint32_t i, std::string_view k) const;
    // The last member of object `i` named `k` (as JSON readers that keep the
    // last of repeated keys see it), or JSON_NONE; JSON_NONE for non-objects.
    std::uint32_t member(std::uint32_t i, std::string_view k) const;
    // The member's node when it is of `kind`, else JSON_NONE.
    std::uint32_t member_of(std::uint32_t i, std::string_view k, JsonKind kind) const;
    bool is(std::uint32_t i, JsonKind kind) const { return i != JSON_NONE && nodes[i].kind == kind; }
};

struct JsonError {
    std::string message;  // one line
};

// The document of `text`, or the error that stopped reading.
std::optional<JsonDoc> parse_json(std::string_view text, JsonError* error);

// Whether `text` is one JSON value (as parse_json reads it), without keeping
// any of it.
bool json_well_formed(std::string_view text, JsonError* error);

// The decoded text of a JSON string body as written between its quotes (which
// must be well-formed; a lone surrogate escape reads as U+FFFD).
std::string decode_json_string(std::string_view raw);

// Appends the compact text of node `i` (no blanks; strings escaped with the
// short escapes and \u00XX for other control characters; numbers as written).
void write_json(const JsonDoc& doc, std::uint32_t i, std::string& out);

// Appends `s` as the body of a JSON string (without the quotes), escaped as
// write_json does.
void write_json_string_body(std::string_view s, std::string& out);

}  // namespace tovrel
