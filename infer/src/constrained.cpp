/*
 * Turns a tools JSON text into tool names and parameter names, then steers a decoder towards
 * tokens that spell those names inside a generated call. parse_tools cuts out the tool objects and
 * to_snake_case normalises their names; new_constraint loads the results into byte tries, one for
 * tool names and one per tool for its parameters. At each step allowed_mask reads the machine's
 * state and marks token ids, and advance or advance_text then moves that state over the bytes of
 * the chosen token. Both sides share mode, field_buf and selected_tool, so a mask fits only if the
 * generated bytes have been fed completely and in order.
 */
#include "constrained.hpp"

#include <algorithm>

#include "fault.hpp"
#include "text.hpp"
#include "unicode_props.hpp"

namespace tovrel {

namespace {

constexpr std::size_t NPOS = std::string_view::npos;

// Separators between array elements and between object members.
bool is_item_separator(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ',';
}

// Blanks skipped after the colon of a parameter key.
bool is_key_blank(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Position of the first double quote at or after `i` that is not escaped by a
// backslash (a backslash escapes the byte after it), or NPOS.
std::size_t find_unescaped_quote(std::string_view t, std::size_t i) {
    while (i < t.size()) {
        if (t[i] == '\\') {
            // A backslash as the last byte moves i past the end; the loop condition then stops the
            // search and the result is NPOS.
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
    // p must be at an opener: that byte raises the count to 1, and a closer met at 0 would wrap
    // this unsigned value. Only one bracket pair is counted, so a "[" inside a "{" group is
    // ordinary text.
    std::size_t count = 0;
    bool in_string = false;
    for (std::size_t i = p; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped byte so that an escaped quote does not end the string and
                // expose its braces to the count.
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
    // Starts just after the opening brace. Each pass either returns or moves p forward, by one
    // stray byte or past a colon, so malformed text still ends the loop.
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
        // Must be tested before p moves on. Skipping the whole value below keeps nested keys out:
        // {"a":{"x":1},"b":2} gives a and b, or just a with objects_only.
        const bool object_value = p < obj.size() && obj[p] == '{';
        p = skip_json_value(obj, p);
        if ((object_value || !objects_only) && !key.empty()) out.emplace_back(key);
    }
}

void read_tool(std::string_view obj, std::vector<ToolSpec>& out) {
    // A plain text search, so the first match anywhere in the object supplies the name. An object
    // with no match, or whose name has no closing quote, adds no tool.
    const std::size_t at = obj.find(NAME_MARKER);
    if (at == NPOS) return;
    const std::size_t start = at + NAME_MARKER.size();
    const std::size_t quote = find_unescaped_quote(obj, start);
    if (quote == NPOS) return;
    ToolSpec tool;
    tool.name = std::string(obj.substr(start, quote - start));
    tool.snake_name = to_snake_case(tool.name);
    if (const auto params = find_object_value(obj, "parameters")) {
        // With "properties" present, each of its non-empty keys is a parameter whatever its value.
        // Without it, members of "parameters" that are not objects, such as "type":"object", are
        // left out by the objects_only flag.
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
    // The index i must be below s.size(). The result is never 0, so a caller that advances by its
    // absolute value makes progress on any input.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int len;
    // Range for the second byte only. The lead-specific limits below reject overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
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
    // Keeps the payload bits of the lead byte; each later byte adds six more. For C3 A9 this is
    // 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    char32_t value = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; ++k) {
        const std::size_t j = i + static_cast<std::size_t>(k);
        if (j >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[j]);
        // k bytes were acceptable before this one, and the offending byte is left to start the
        // next sequence. E2 82 followed by "z" returns -2, and "z" is then decoded by itself.
        if (b < lo || b > hi) return -k;
        // From the third byte on the ordinary continuation range applies, whatever the lead byte
        // was.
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
    // ASCII is settled here without consulting the Unicode property functions.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c);
    return is_alphabetic(c) || is_numeric(c);
}

// One character of a name: its scalar value (U+FFFD for an ill-formed
// sequence) and its bytes in the input.
struct NameChar {
    char32_t cp;
    // A view into the caller's text, which lets non-ASCII characters be copied out unchanged
    // without encoding them again.
    std::string_view bytes;
};

// Compares the marker with the newest bytes of the window. A marker longer than RECENT_LEN could
// not match; ARGS_MARKER, at 13 bytes, fills the window exactly.
bool recent_ends_with(const ToolCallConstraint& c, std::string_view marker) {
    if (c.recent_len < marker.size()) return false;
    const std::size_t off = c.recent_len - marker.size();
    for (std::size_t i = 0; i < marker.size(); ++i) {
        if (c.recent[off + i] != static_cast<std::uint8_t>(marker[i])) return false;
    }
    return true;
}

void push_recent(ToolCallConstraint& c, std::uint8_t b) {
    if (c.recent_len == RECENT_LEN) {
        // Drops the oldest byte by shifting the rest down, so the newest byte is at recent_len -
        // 1, where advance looks for it.
        std::copy(c.recent.begin() + 1, c.recent.end(), c.recent.begin());
        --c.recent_len;
    }
    c.recent[c.recent_len++] = b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tools scanner

std::vector<ToolSpec> parse_tools(std::string_view t) {
    std::vector<ToolSpec> tools;
    std::size_t p = t.find_first_of("{[");
    if (p == NPOS) return tools;
    // Enters an array. For a single object p stays on its brace, so the same loop reads both
    // forms.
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
        // Resumes after the whole object, so nested objects are not taken for tools. An unclosed
        // object reaches the end of the text and ends the scan.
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
    // Just the first occurrence is tried: if its value is not an object the result is none, even
    // when a later occurrence would fit. The colon must follow the closing quote directly.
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
        case '{':
            return balanced_end(text, pos, '{', '}');
        case '[':
            return balanced_end(text, pos, '[', ']');
        default: {
            // The delimiter itself is not consumed. A missing value therefore has length zero, and
            // for "12,ab" from position 0 the result is 2, at the comma.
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
        // An ill-formed sequence becomes U+FFFD, which the loop below treats as a separator, so
        // its raw bytes do not reach the output.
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
            // A run of separators yields one underscore, and leading ones yield none because out
            // is still empty.
            if (!out.empty() && !ends_with_separator) out += '_';
            if (!out.empty()) ends_with_separator = true;
            prev_upper = false;
        } else if (is_upper_letter(c)) {
            if (i > 0 && !ends_with_separator) {
                const char32_t prev = chars[i - 1].cp;
                // Two kinds of word start. A capital after a lowercase letter or digit starts one,
                // and so does the last capital of a run when a lowercase letter follows.
                // "getHTTPResponse2XML" becomes "get_http_response2_xml": the R ends the acronym
                // HTTP, and the X follows a digit.
                const bool after_lower = is_lower_letter(prev) || is_ascii_digit(prev);
                const bool ends_acronym = prev_upper && i + 1 < chars.size() && is_lower_letter(chars[i + 1].cp);
                if (after_lower || ends_acronym) out += '_';
            }
            // Since c is already known to be uppercase, this bound selects exactly A to Z.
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

// ---------------------------------------------------------------------------
// Tool-call grammar

void trie_insert(PrefixTrie& trie, std::string_view name) {
    std::uint32_t node = 0;
    for (const char ch : name) {
        const auto b = static_cast<std::uint8_t>(ch);
        std::uint32_t next = trie_child(trie, node, b);
        if (next == NO_NODE) {
            // The new node's index is the size before it is appended. The check keeps a real index
            // from equalling NO_NODE, which would read as a missing child.
            next = static_cast<std::uint32_t>(trie.nodes.size());
            check(next != NO_NODE, "prefix trie too large");
            trie.nodes.emplace_back();
            // Taken only after emplace_back, which may reallocate nodes and would leave an earlier
            // reference dangling.
            auto& kids = trie.nodes[node].children;
            const auto at = std::lower_bound(kids.begin(), kids.end(), b,
                                             [](const TrieEdge& e, std::uint8_t v) { return e.byte < v; });
            // Inserting at the lower bound keeps edges sorted by byte; trie_child stops at the
            // first larger byte and would miss children otherwise.
            kids.insert(at, TrieEdge{b, next});
        }
        node = next;
    }
    trie.nodes[node].terminal = true;
}

TokenTable make_token_table(std::span<const std::pair<std::uint32_t, std::string>> token_texts) {
    std::size_t count = 1;
    // The id is widened before 1 is added, so the largest 32-bit id does not wrap to 0 where
    // size_t is 64 bits.
    for (const auto& [id, text] : token_texts) count = std::max(count, static_cast<std::size_t>(id) + 1);
    std::vector<const std::string*> slots(count, nullptr);
    for (const auto& pair : token_texts) slots[pair.first] = &pair.second;
    TokenTable table;
    table.offsets.assign(count + 1, 0);
    std::size_t total = 0;
    for (const std::string* s : slots) total += s ? s->size() : 0;
    table.bytes.reserve(total);
    for (std::size_t id = 0; id < count; ++id) {
        if (slots[id]) table.bytes += *slots[id];
        // An id without text repeats the previous offset and so has length zero. Ids 0 "a" and 2
        // "bc" give offsets 0, 1, 1, 3 over the bytes "abc".
        table.offsets[id + 1] = table.bytes.size();
    }
    return table;
}

TokenTable make_token_table(std::span<const std::string> texts) {
    TokenTable table;
    if (texts.empty()) return table;
    table.offsets.assign(texts.size() + 1, 0);
    std::size_t total = 0;
    for (const std::string& s : texts) total += s.size();
    table.bytes.reserve(total);
    for (std::size_t id = 0; id < texts.size(); ++id) {
        table.bytes += texts[id];
        table.offsets[id + 1] = table.bytes.size();
    }
    return table;
}

ToolCallConstraint new_constraint(const std::vector<ToolSpec>& tools, const TokenTable& table) {
    ToolCallConstraint c;
    // Tools whose names share a snake-case form share one path here, and the loop below keeps the
    // parameters of the last one. An empty form makes the root terminal, so a closing quote is
    // allowed at once.
    for (const ToolSpec& tool : tools) trie_insert(c.name_trie, tool.snake_name);
    for (const ToolSpec& tool : tools) {
        PrefixTrie params;
        for (const std::string& p : tool.param_names) trie_insert(params, p);
        c.param_tries.insert_or_assign(tool.snake_name, std::move(params));
    }
    // Stores the address and copies nothing, so the table must stay in place while the machine is
    // used.
    c.token_texts = &table;
    return c;
}

void allowed_mask(const ToolCallConstraint& c, std::size_t n, std::vector<float>& mask) {
    const PrefixTrie* trie = nullptr;
    if (c.mode == GrammarMode::ToolName) {
        trie = &c.name_trie;
    } else if (c.mode == GrammarMode::ArgKey) {
        // A selected name without an entry leaves trie null, which lifts the restriction for its
        // keys.
        const auto it = c.param_tries.find(c.selected_tool);
        if (it != c.param_tries.end()) trie = &it->second;
    }
    std::uint32_t start = 0;
    if (trie) {
        // Replays the field from the root, since the machine keeps the bytes written and not a
        // trie position. Bytes that leave the trie also lift the restriction.
        for (const char ch : c.field_buf) {
            start = trie_child(*trie, start, static_cast<std::uint8_t>(ch));
            if (start == NO_NODE) break;
        }
    }
    if (!trie || start == NO_NODE) {
        mask.assign(n, 0.0f);
        return;
    }

    // Ids from limit up to n have no text in the table and keep this bias unless the final
    // fallback clears the mask.
    mask.assign(n, DISALLOWED_BIAS);
    const TokenTable& table = *c.token_texts;
    const std::size_t limit = std::min(n, table.size());
    const std::vector<TrieNode>& nodes = trie->nodes;
    const bool start_terminal = nodes[start].terminal;

    // The first byte of every token is judged at the start node: a table of
    // its children turns that first test into one load.
    std::array<std::uint32_t, 256> first{};
    first.fill(NO_NODE);
    for (const TrieEdge& e : nodes[start].children) first[e.byte] = e.child;

    const char* bytes = table.bytes.data();
    const std::size_t* offsets = table.offsets.data();
    bool any = false;
    for (std::size_t id = 0; id < limit; ++id) {
        const std::size_t begin = offsets[id];
        const std::size_t end = offsets[id + 1];
        bool allowed;
        // An empty text would feed no bytes to advance, so it cannot break the field.
        if (begin == end) {
            allowed = true;
        } else {
            const auto b0 = static_cast<std::uint8_t>(bytes[begin]);
            if (b0 == '"') {
                allowed = start_terminal;
            } else {
                std::uint32_t node = first[b0];
                allowed = node != NO_NODE;
                for (std::size_t i = begin + 1; allowed && i < end; ++i) {
                    const auto b = static_cast<std::uint8_t>(bytes[i]);
                    // A quote closes the field, so the bytes before it must complete a name; bytes
                    // after it are not judged. With get_time known and "get_" written, the token
                    // time"," is allowed but tim" is not.
                    if (b == '"') {
                        allowed = nodes[node].terminal;
                        break;
                    }
                    node = trie_child(*trie, node, b);
                    allowed = node != NO_NODE;
                }
            }
        }
        if (allowed) {
            mask[id] = 0.0f;
            any = true;
        }
    }
    // With no id allowed, the mask is cleared so that the decoder is left a choice.
    if (n != 0 && !any) std::fill(mask.begin(), mask.end(), 0.0f);
}

std::vector<float> allowed_mask(const ToolCallConstraint& c, std::size_t n) {
    std::vector<float> mask;
    allowed_mask(c, n, mask);
    return mask;
}

std::optional<std::string_view> token_text(const ToolCallConstraint& c, std::uint32_t id) {
    if (id >= c.token_texts->size()) return std::nullopt;
    return c.token_texts->text(id);
}

void advance(ToolCallConstraint& c, std::uint8_t b) {
    switch (c.mode) {
        case GrammarMode::ToolName:
            if (b == '"') {
                // Snake-case names hold only well-formed UTF-8, so this conversion leaves a
                // matching name unchanged and the lookup in param_tries succeeds.
                c.selected_tool = utf8_lossy(c.field_buf);
                c.field_buf.clear();
                // Neither the field's bytes nor its closing quote enter recent, so after a key the
                // window still ends with the opening quote and the next ":" lands right behind it.
                c.mode = GrammarMode::Structural;
            } else {
                c.field_buf += static_cast<char>(b);
            }
            return;
        case GrammarMode::ArgKey:
            if (b == '"') {
                c.field_buf.clear();
                c.mode = GrammarMode::Structural;
            } else {
                c.field_buf += static_cast<char>(b);
            }
            return;
        case GrammarMode::Structural:
            break;
    }

    // Must come before the tests below, which expect b to be the newest byte of the window.
    push_recent(c, b);
    if (c.in_string) {
        if (c.escape_next) {
            c.escape_next = false;
        } else if (b == '"') {
            c.in_string = false;
        } else if (b == '\\') {
            c.escape_next = true;
        }
        // Leaving here keeps braces inside a string value out of depth, and keeps a closing quote
        // that follows "," or "{" in the text from being taken for the start of a key.
        return;
    }
    if (b == '{' || b == '[') {
        // There is no return here because ARGS_MARKER ends with this same brace and has to be
        // tested further down.
        ++c.depth;
    } else if (b == ']') {
        if (c.depth > 0) --c.depth;
        return;
    } else if (b == '}') {
        if (c.depth > 0) --c.depth;
        // In {"name":"f","arguments":{"k":{}}} the arguments object sets args_depth to 2. The
        // inner "}" returns depth to 2 and the arguments continue; the next one drops it to 1 and
        // ends them.
        if (c.in_args && c.depth < c.args_depth) c.in_args = false;
        return;
    }
    // The in_args test keeps a nested argument member called "name" from being treated as a tool
    // name.
    if (!c.in_args && recent_ends_with(c, NAME_MARKER)) {
        c.mode = GrammarMode::ToolName;
        c.field_buf.clear();
        return;
    }
    if (recent_ends_with(c, ARGS_MARKER)) {
        c.in_args = true;
        c.args_depth = c.depth;
        return;
    }
    // The depth test limits key masking to direct members of the arguments: inside a nested object
    // or array depth is above args_depth, so quotes there do not start a restricted key.
    if (c.in_args && c.depth == c.args_depth && c.recent_len >= 2 && c.recent[c.recent_len - 1] == '"' &&
        (c.recent[c.recent_len - 2] == '{' || c.recent[c.recent_len - 2] == ',')) {
        c.mode = GrammarMode::ArgKey;
        c.field_buf.clear();
        return;
    }
    // Reached only when the quote opened neither a name nor a key. Directly after a colon it
    // starts a string value, hidden from the structural tests until it closes.
    if (b == '"' && c.recent_len >= 2 && c.recent[c.recent_len - 2] == ':') c.in_string = true;
}

void advance_text(ToolCallConstraint& c, std::string_view text) {
    // The mode may change several times within one text: time","arguments":{" finishes the tool
    // name, passes through the structural part and ends in ArgKey, ready for a key.
    for (const char ch : text) advance(c, static_cast<std::uint8_t>(ch));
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
            // These three bytes are U+FFFD in UTF-8. One is written per ill-formed run, so E2 82
            // before "z" yields a single replacement and then "z".
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-r);
        }
    }
    return out;
}

}  // namespace tovrel
