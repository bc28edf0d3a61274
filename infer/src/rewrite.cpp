/*
 * Copies text in a single forward pass, swapping or dropping bytes on the way. The two renaming
 * functions turn the tool list into a table of pairs, in opposite directions, and hand it to one
 * shared scanner, which looks up the string after a name key. Tools whose two names agree add no
 * pair, and an empty table gives an unchanged copy, blanks included. Compacting is a separate pass
 * that tracks only whether it is inside a string.
 */
#include "rewrite.hpp"

#include <algorithm>
#include <utility>

namespace tovrel {

namespace {

using RenamePair = std::pair<std::string_view, std::string_view>;  // (from, to)

constexpr std::string_view NAME_KEY = "\"name\"";

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// `pairs` sorted by their first text, stably, so that among equal texts the
// earliest pair comes first and wins, as it did when pairs were searched in
// order. A lookup then costs a binary search, whatever the names are.
std::string rewrite_names(std::string_view text, std::vector<RenamePair> pairs) {
    if (pairs.empty()) return std::string(text);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const RenamePair& a, const RenamePair& b) { return a.first < b.first; });
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const std::size_t size = text.size();
    // Start of the stretch not yet copied; it is flushed when the next key is found or at the end.
    std::size_t mark = 0;
    std::size_t p = 0;
    while (p < size) {
        // compare shortens its range near the end of the text, so a short remainder just differs
        // and needs no bounds check.
        if (text.compare(p, NAME_KEY.size(), NAME_KEY) != 0) {
            ++p;
            continue;
        }
        out.append(text.substr(mark, p - mark));
        out += NAME_KEY;
        p += NAME_KEY.size();
        mark = size;  // when the text ends below, nothing more is written
        while (p < size && is_blank(text[p])) ++p;
        if (p >= size) break;
        if (text[p] == ':') {
            out += ':';
            ++p;
            while (p < size && is_blank(text[p])) ++p;
            if (p >= size) break;
        }
        // Not a string: p stays on this byte, so in "name": {"name": "a"} the scan goes on into
        // the object and finds the inner key.
        if (text[p] != '"') {
            mark = p;
            continue;
        }
        out += '"';
        const std::size_t start = ++p;
        while (p < size && text[p] != '"') p += text[p] == '\\' ? 2 : 1;
        // A backslash as the last byte moves p to size + 1; the clamp keeps the value's length
        // within the text.
        p = std::min(p, size);
        const std::string_view value = text.substr(start, p - start);
        const auto match = std::lower_bound(pairs.begin(), pairs.end(), value,
                                            [](const RenamePair& r, std::string_view v) { return r.first < v; });
        out += match != pairs.end() && match->first == value ? match->second : value;
        if (p < size) {
            out += '"';
            ++p;
        }
        mark = p;
    }
    if (mark < size) out.append(text.substr(mark));
    return out;
}

}  // namespace

std::string rename_tool_names(std::string_view text, const std::vector<ToolSpec>& tools) {
    std::vector<RenamePair> pairs;
    for (const ToolSpec& t : tools) {
        if (t.name != t.snake_name) pairs.emplace_back(t.name, t.snake_name);
    }
    return rewrite_names(text, std::move(pairs));
}

std::string restore_tool_names(std::string_view text, const std::vector<ToolSpec>& tools) {
    std::vector<RenamePair> pairs;
    for (const ToolSpec& t : tools) {
        if (t.name != t.snake_name) pairs.emplace_back(t.snake_name, t.name);
    }
    return rewrite_names(text, std::move(pairs));
}

std::string compact_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (is_blank(c)) continue;
            out += c;
            if (c == '"') in_string = true;
        } else {
            out += c;
            if (c == '"') {
                in_string = false;
            } else if (c == '\\' && i + 1 < text.size()) {
                // The escaped byte is copied along with its backslash, so the \" in "a\" b" does
                // not end the string and the blank after it survives.
                out += text[++i];
            }
        }
    }
    return out;
}

}  // namespace tovrel
