#include "tool_schema.hpp"

#include <algorithm>

#include "text.hpp"
#include "unicode_props.hpp"

namespace tovrel {

namespace {

constexpr std::size_t NPOS = std::string_view::npos;

// Separators between array elements and between object members.
bool is_item_separator(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ','; }

// Blanks skipped after the colon of a parameter key.
bool is_key_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Position of the first double quote at or after `i` that is not escaped by a
// backslash (a backslash escapes the byte after it), or NPOS.
std::size_t find_unescaped_quote(std::string_view t, std::size_t i) {
    while (i < t.size()) {
        if (t[i] == '\\') {
            i += 2;
        } else if (t[i] == '"') {
            return i;
        } else {
            ++i;
        }
    }
    return NPOS;
}

// End (exclusive) of the group opened by t[p] == open, counting `open` and
// `close` outside strings; the end of the text when it is never closed.
std::size_t balanced_end(std::string_view t, std::size_t p, char open, char close) {
    std::size_t count = 0;
    bool in_string = false;
    for (std::size_t i = p; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == open) {
            ++count;
        } else if (c == close) {
            if (--count == 0) return i + 1;
        }
    }
    return t.size();
}

// Reads the member keys of the object `obj` (starting at its "{"). With
// `objects_only`, a key counts only when its value is an object (flat schemas
// whose parameters are members of "parameters" itself).
void read_keys(std::string_view obj, bool objects_only, std::vector<std::string>& out) {
    std::size_t p = 1;
    while (true) {
        while (p < obj.size() && is_item_separator(obj[p])) ++p;
        if (p >= obj.size() || obj[p] == '}') return;
        if (obj[p] != '"') {
            ++p;
            continue;
        }
        const std::size_t key_start = p + 1;
        const std::size_t quote = find_unescaped_quote(obj, key_start);
        const std::size_t key_end = quote == NPOS ? obj.size() : quote;
        const std::string_view key = obj.substr(key_start, key_end - key_start);
        const std::size_t colon = quote == NPOS ? NPOS : obj.find(':', quote + 1);
        if (colon == NPOS) return;  // a key without a value is not a member
        p = colon + 1;
        while (p < obj.size() && is_key_blank(obj[p])) ++p;
        const bool object_value = p < obj.size() && obj[p] == '{';
        p = skip_json_value(obj, p);
        if ((object_value || !objects_only) && !key.empty()) out.emplace_back(key);
    }
}

void read_tool(std::string_view obj, std::vector<ToolSpec>& out) {
    const std::size_t at = obj.find(NAME_MARKER);
    if (at == NPOS) return;
    const std::size_t start = at + NAME_MARKER.size();
    const std::size_t quote = find_unescaped_quote(obj, start);
    if (quote == NPOS) return;
    ToolSpec tool;
    tool.name = std::string(obj.substr(start, quote - start));
    tool.snake_name = to_snake_case(tool.name);
    if (const auto params = find_object_value(obj, "parameters")) {
        if (const auto props = find_object_value(*params, "properties")) {
            read_keys(*props, false, tool.param_names);
        } else {
            read_keys(*params, true, tool.param_names);
        }
    }
    out.push_back(std::move(tool));
}

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4) stored with its
// scalar value in `cp`, or, when the bytes there are ill-formed, the negated
// length of the maximal ill-formed subsequence (at least 1 byte).
int utf8_decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    char32_t value = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; ++k) {
        const std::size_t j = i + static_cast<std::size_t>(k);
        if (j >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[j]);
        if (b < lo || b > hi) return -k;
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (b & 0x3Fu);
    }
    cp = value;
    return len;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_upper_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0x80 && is_uppercase(c)); }

bool is_lower_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 0x80 && is_lowercase(c)); }

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c);
    return is_alphabetic(c) || is_numeric(c);
}

// One character of a name: its scalar value (U+FFFD for an ill-formed
// sequence) and its bytes in the input.
struct NameChar {
    char32_t cp;
    std::string_view bytes;
};

}  // namespace

// ---------------------------------------------------------------------------
// Tools scanner

std::vector<ToolSpec> parse_tools(std::string_view t) {
    std::vector<ToolSpec> tools;
    std::size_t p = t.find_first_of("{[");
    if (p == NPOS) return tools;
    if (t[p] == '[') ++p;
    while (true) {
        while (p < t.size() && is_item_separator(t[p])) ++p;
        if (p >= t.size() || t[p] == ']') break;
        if (t[p] != '{') {
            ++p;
            continue;
        }
        const std::size_t end = balanced_end(t, p, '{', '}');
        read_tool(t.substr(p, end - p), tools);
        p = end;
    }
    return tools;
}

std::optional<std::string_view> find_object_value(std::string_view text, std::string_view key) {
    std::string needle;
    needle.reserve(key.size() + 3);
    needle += '"';
    needle += key;
    needle += "\":";
    const std::size_t at = text.find(needle);
    if (at == NPOS) return std::nullopt;
    std::size_t p = at + needle.size();
    while (p < text.size()) {
        const std::size_t n = white_space_len_at(text, p);
        if (n == 0) break;
        p += n;
    }
    if (p >= text.size() || text[p] != '{') return std::nullopt;
    return text.substr(p, balanced_end(text, p, '{', '}') - p);
}

std::size_t skip_json_value(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return pos;
    switch (text[pos]) {
        case '"': {
            const std::size_t q = find_unescaped_quote(text, pos + 1);
            return q == NPOS ? text.size() : q + 1;
        }
        case '{': return balanced_end(text, pos, '{', '}');
        case '[': return balanced_end(text, pos, '[', ']');
        default: {
            const std::size_t q = text.find_first_of(",]}", pos);
            return q == NPOS ? text.size() : q;
        }
    }
}

std::string to_snake_case(std::string_view text) {
    // Decode once so that the rules can look one character back and ahead.
    std::vector<NameChar> chars;
    chars.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const int r = utf8_decode_at(text, i, cp);
        const std::size_t len = static_cast<std::size_t>(r < 0 ? -r : r);
        chars.push_back({r < 0 ? char32_t{0xFFFD} : cp, text.substr(i, len)});
        i += len;
    }

    std::string out;
    out.reserve(text.size() + 8);
    bool ends_with_separator = false;
    bool prev_upper = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i].cp;
        if (c == '_' || !is_alnum(c)) {
            if (!out.empty() && !ends_with_separator) out += '_';
            if (!out.empty()) ends_with_separator = true;
            prev_upper = false;
        } else if (is_upper_letter(c)) {
            if (i > 0 && !ends_with_separator) {
                const char32_t prev = chars[i - 1].cp;
                const bool after_lower = is_lower_letter(prev) || is_ascii_digit(prev);
                const bool ends_acronym = prev_upper && i + 1 < chars.size() && is_lower_letter(chars[i + 1].cp);
                if (after_lower || ends_acronym) out += '_';
            }
            if (c <= 'Z') {
                out += static_cast<char>(c - 'A' + 'a');
            } else {
                out += chars[i].bytes;
            }
            prev_upper = true;
            ends_with_separator = false;
        } else {
            out += chars[i].bytes;
            prev_upper = false;
            ends_with_separator = false;
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const int r = utf8_decode_at(bytes, i, cp);
        if (r > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(r)));
            i += static_cast<std::size_t>(r);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-r);
        }
    }
    return out;
}

}  // namespace tovrel
