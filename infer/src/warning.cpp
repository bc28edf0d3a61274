/*
 * Joins a warning and its newline in memory before output.
 */
#include "warning.hpp"

#include <cstdio>
#include <string>

namespace tovrel {

void warn(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    // One call, so another thread's stdio output cannot land before the newline.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tovrel
