// Tool-name rewriting between the names callers write and the snake-case
// names the model knows, and removal of blanks outside JSON strings.
//
// These are plain text transformations: no JSON is parsed or validated. Every
// occurrence of the six bytes "name" (quotes included) is treated as a name
// key; a string value after it (blanks around the colon are dropped) is
// replaced when it equals a name to rewrite, byte for byte, escapes not
// decoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool_schema.hpp"

namespace tovrel {

// Replaces every tool's written name by its snake_name.
std::string rename_tool_names(std::string_view text, const std::vector<ToolSpec>& tools);

// Replaces every snake_name by the tool's written name (the first listed tool
// wins when several share a snake_name).
std::string restore_tool_names(std::string_view text, const std::vector<ToolSpec>& tools);

// Removes tab, line feed, carriage return and space outside strings.
std::string compact_json(std::string_view text);

}  // namespace tovrel
