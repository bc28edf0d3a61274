// Reading tools out of a tools JSON text.
//
// The tools scanner is a small special-purpose reader, not a JSON parser: it
// never fails, and text it cannot read gives fewer tools or fewer parameter
// names. It also holds the name rules shared with rewriting: snake case and
// the lossy UTF-8 view of a written name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// The member that opens a tool's name, written exactly so.
inline constexpr std::string_view NAME_MARKER = "\"name\":\"";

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

// `bytes` as UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tovrel
