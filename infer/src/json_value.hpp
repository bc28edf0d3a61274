// A small JSON reader (RFC 8259) and compact writer.
//
// Reads a whole text into a tree of values: strings decoded, numbers kept as
// written, object members in text order. A text that is not one JSON value
// (blanks around it allowed) gives an error with one line saying what and
// where. Nesting deeper than MAX_JSON_DEPTH is refused rather than read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

inline constexpr std::size_t MAX_JSON_DEPTH = 256;

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    std::string text;               // String: decoded; Number: as written
    std::string raw;                // String: the bytes between the quotes as written
    std::vector<JsonValue> items;   // Array: items; Object: member values
    std::vector<std::string> keys;  // Object: member keys (decoded), one per item

    // The value of the last member named `key` (as JSON readers that keep the
    // last of repeated keys see it), or nullptr; nullptr for non-objects.
    const JsonValue* member(std::string_view key) const;
    // The string value of member `key`, or nullptr when absent or not a string.
    const std::string* string_member(std::string_view key) const;
};

struct JsonError {
    std::string message;  // one line
};

// The value of `text`, or the error that stopped reading.
std::optional<JsonValue> parse_json(std::string_view text, JsonError* error);

// Appends the compact text of `value` (no blanks; strings escaped with the
// short escapes and \u00XX for other control characters; numbers as written).
void write_json(const JsonValue& value, std::string& out);

// Appends `s` as the body of a JSON string (without the quotes), escaped as
// write_json does.
void write_json_string_body(std::string_view s, std::string& out);

}  // namespace tovrel
