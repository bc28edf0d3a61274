// Warning lines: the one way the engine tells of a defect it works around
// (a missing tensor, a shape it cannot use) without failing.
#pragma once

#include <string_view>

namespace tovrel {

// Writes `line` and a newline to standard error in one piece and flushes it.
// `line` holds no newline of its own.
void warn(std::string_view line);

}  // namespace tovrel
