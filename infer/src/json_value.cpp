/*
 * Reads JSON text by recursive descent and stores it as a flat vector of nodes that point back
 * into the text. Reader does the checking and, when given a vector, also appends the nodes;
 * parse_json runs it once to count and once to fill. Because a parent is appended before its
 * children, a first child sits right after its parent and later ones are reached through `next`.
 * JsonDoc looks members up along those links and decodes escapes when asked, and write_json
 * follows the same links to print a node compactly.
 */
#include "json_value.hpp"

#include <limits>

namespace tovrel {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks one to four bytes by the size of the code point and spreads its bits six to a continuation
// byte: U+20AC gives E2 82 AC.
void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Checks nothing: the caller must know that four hex digits start at `at`, since the -1 of
// hex_value would turn into set bits here.
std::uint32_t hex4(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<std::uint32_t>(hex_value(s[at + k]));
    return v;
}

struct Reader {
    std::string_view t;
    std::vector<JsonNode>* nodes;  // null: only check the text
    std::size_t p = 0;
    std::string error;
    std::size_t values = 0;  // values read

    // Keeps the first message, as the innermost failure knows best what went wrong, and returns
    // false so that callers can return the call itself.
    bool fail(const char* what) {
        if (error.empty()) error = std::string(what) + " at byte " + std::to_string(p);
        return false;
    }

    void skip_blanks() {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
    }

    // At the opening quote: checks the string and gives where its body
    // starts, how long it is and whether it holds escapes. Control characters
    // must be escaped; other bytes are taken as they are (the text reaching
    // here is UTF-8 from the caller).
    bool read_string(std::uint32_t& begin, std::uint32_t& size, bool& escaped) {
        ++p;
        const std::size_t start = p;
        escaped = false;
        while (true) {
            if (p >= t.size()) return fail("unterminated string");
            // The unsigned cast matters where char is signed: UTF-8 bytes from 0x80 up would be
            // negative and look like control characters.
            const auto c = static_cast<unsigned char>(t[p]);
            if (c == '"') break;
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                ++p;
                continue;
            }
            escaped = true;
            if (++p >= t.size()) return fail("unterminated string");
            // The character after the backslash is consumed here, so an escaped quote does not end
            // the string and an escaped backslash does not escape what follows.
            const char e = t[p++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u':
                    if (p + 4 > t.size()) return fail("unfinished \\u escape");
                    for (int k = 0; k < 4; ++k, ++p) {
                        if (hex_value(t[p]) < 0) return fail("bad \\u escape");
                    }
                    break;
                // Steps back so that the reported position is that of the bad character.
                default: --p; return fail("bad escape in string");
            }
        }
        // The casts lose nothing, since read_whole refuses texts whose positions would not fit in
        // 32 bits.
        begin = static_cast<std::uint32_t>(start);
        size = static_cast<std::uint32_t>(p - start);
        ++p;
        return true;
    }

    // Checks the grammar and records where the number stands; its value is not computed, so no
    // precision is lost.
    bool read_number(JsonNode& n) {
        const std::size_t start = p;
        if (p < t.size() && t[p] == '-') ++p;
        auto digits = [&] {
            const std::size_t s = p;
            while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
            return p - s;
        };
        // A leading zero stands alone. For 012 the number ends after the 0, and the caller then
        // fails on the 1.
        if (p < t.size() && t[p] == '0') {
            ++p;
        } else if (digits() == 0) {
            return fail("bad number");
        }
        if (p < t.size() && t[p] == '.') {
            ++p;
            if (digits() == 0) return fail("bad number");
        }
        if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
            ++p;
            if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
            if (digits() == 0) return fail("bad number");
        }
        n.begin = static_cast<std::uint32_t>(start);
        n.size = static_cast<std::uint32_t>(p - start);
        return true;
    }

    bool read_word(std::string_view word) {
        // substr stops at the end of the text, so a word cut short, such as "tru", compares
        // unequal instead of reading past it.
        if (t.substr(p, word.size()) != word) return fail("unexpected character");
        p += word.size();
        return true;
    }

    // From the opening bracket of node `at`: the items (members, when `close`
    // is '}') up to `close`.
    bool read_items(std::uint32_t at, std::size_t depth, char close) {
        ++p;
        skip_blanks();
        // An empty container keeps its size of 0, which is how JsonDoc::first knows that the next
        // node is not a child.
        if (p < t.size() && t[p] == close) {
            ++p;
            return true;
        }
        std::uint32_t previous = JSON_NONE;
        std::uint32_t count = 0;
        while (true) {
            std::uint32_t key_begin = 0, key_size = 0;
            bool key_escaped = false;
            if (close == '}') {
                skip_blanks();
                if (p >= t.size() || t[p] != '"') return fail("expected a member name");
                if (!read_string(key_begin, key_size, key_escaped)) return false;
                skip_blanks();
                if (p >= t.size() || t[p] != ':') return fail("expected ':'");
                ++p;
            }
            // The index that read_value is about to give the item, taken beforehand so that the
            // previous sibling can be linked to it.
            const auto item = nodes ? static_cast<std::uint32_t>(nodes->size()) : 0;
            if (nodes && previous != JSON_NONE) (*nodes)[previous].next = item;
            previous = item;
            ++count;
            if (!read_value(depth + 1)) return false;
            // The key can be stored only now, since the item's node did not exist when the key was
            // read. It is fetched by index because reading the item may have appended many nodes.
            if (nodes) {
                JsonNode& n = (*nodes)[item];
                n.key_begin = key_begin;
                n.key_size = key_size;
                n.key_escaped = key_escaped;
            }
            skip_blanks();
            if (p < t.size() && t[p] == ',') {
                // After a comma another item is required, so [1,] fails in read_value and {"a":1,}
                // fails for want of a member name.
                ++p;
                continue;
            }
            if (p < t.size() && t[p] == close) {
                ++p;
                if (nodes) (*nodes)[at].size = count;
                return true;
            }
            return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
        }
    }

    bool read_value(std::size_t depth) {
        // Bounds the recursion and so the stack used. The root is at depth 0, so a number inside
        // 256 nested arrays is still read and one array more is refused.
        if (depth > MAX_JSON_DEPTH) return fail("nesting too deep");
        skip_blanks();
        if (p >= t.size()) return fail("unexpected end of text");
        ++values;
        JsonNode scratch;
        const auto at = nodes ? static_cast<std::uint32_t>(nodes->size()) : 0;
        // Appending before the children are read gives the preorder that JsonDoc::first relies on.
        if (nodes) nodes->emplace_back();
        // The reference holds good until another node is appended, so the kind is set before
        // read_items runs. When only checking, the writes go to `scratch` and are dropped.
        JsonNode& n = nodes ? nodes->back() : scratch;
        switch (t[p]) {
            case '{': n.kind = JsonKind::Object; return read_items(at, depth, '}');
            case '[': n.kind = JsonKind::Array; return read_items(at, depth, ']');
            case '"': {
                n.kind = JsonKind::String;
                std::uint32_t begin = 0, size = 0;
                bool escaped = false;
                if (!read_string(begin, size, escaped)) return false;
                if (nodes) {
                    JsonNode& s = (*nodes)[at];
                    s.begin = begin;
                    s.size = size;
                    s.escaped = escaped;
                }
                return true;
            }
            case 't':
                n.kind = JsonKind::Bool;
                n.boolean = true;
                return read_word("true");
            case 'f': n.kind = JsonKind::Bool; return read_word("false");
            case 'n': n.kind = JsonKind::Null; return read_word("null");
            default:
                if (t[p] != '-' && (t[p] < '0' || t[p] > '9')) return fail("unexpected character");
                n.kind = JsonKind::Number;
                return read_number(n);
        }
    }
};

}  // namespace

std::string decode_json_string(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t p = 0; p < raw.size();) {
        const char c = raw[p];
        if (c != '\\') {
            out += c;
            ++p;
            continue;
        }
        // A backslash at the very end stands for itself, which keeps the read within `raw`.
        const char e = p + 1 < raw.size() ? raw[p + 1] : '\\';
        p += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (p + 4 > raw.size()) return out;
                std::uint32_t cp = hex4(raw, p);
                p += 4;
                // A high surrogate joins with a low one escaped right after it: D83D and DE00 give
                // 0x10000 + 0xF400 + 0x200 = U+1F600. If the second escape is not a low surrogate
                // it is left unread, and the next round decodes it by itself.
                if (cp >= 0xD800 && cp < 0xDC00 && p + 6 <= raw.size() && raw[p] == '\\' && raw[p + 1] == 'u') {
                    const std::uint32_t lo = hex4(raw, p + 2);
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        p += 6;
                    }
                }
                // A lone surrogate has no UTF-8 form; it reads as U+FFFD.
                if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
                append_utf8(cp, out);
                break;
            }
            default: out += e; break;  // " \ /
        }
    }
    return out;
}

std::string JsonDoc::string(std::uint32_t i) const {
    const std::string_view r = raw(i);
    return nodes[i].escaped ? decode_json_string(r) : std::string(r);
}

std::string JsonDoc::key(std::uint32_t i) const {
    const std::string_view r = raw_key(i);
    return nodes[i].key_escaped ? decode_json_string(r) : std::string(r);
}

bool JsonDoc::key_is(std::uint32_t i, std::string_view k) const {
    if (!nodes[i].key_escaped) return raw_key(i) == k;
    return key(i) == k;
}

std::uint32_t JsonDoc::member(std::uint32_t i, std::string_view k) const {
    // Accepting JSON_NONE lets lookups be chained without a test after each step.
    if (i == JSON_NONE || nodes[i].kind != JsonKind::Object) return JSON_NONE;
    std::uint32_t found = JSON_NONE;
    for (std::uint32_t m = first(i); m != JSON_NONE; m = nodes[m].next) {
        if (key_is(m, k)) found = m;
    }
    return found;
}

std::uint32_t JsonDoc::member_of(std::uint32_t i, std::string_view k, JsonKind kind) const {
    // The kind is tested on the last member of that name alone: in {"a":1,"a":"x"}, asking for a
    // Number "a" gives JSON_NONE.
    const std::uint32_t m = member(i, k);
    return m != JSON_NONE && nodes[m].kind == kind ? m : JSON_NONE;
}

namespace {

bool read_whole(Reader& r, std::string_view text, JsonError* error) {
    // A value takes at least one byte, so this limit also keeps node indexes below JSON_NONE.
    bool ok = text.size() < std::numeric_limits<std::uint32_t>::max();
    if (!ok) {
        r.error = "text of 4 GiB or more";
    } else {
        ok = r.read_value(0);
        if (ok) {
            r.skip_blanks();
            if (r.p != text.size()) ok = r.fail("text after the value");
        }
    }
    if (!ok && error) error->message = r.error;
    return ok;
}

}  // namespace

bool json_well_formed(std::string_view text, JsonError* error) {
    Reader r{text, nullptr, 0, {}, 0};
    return read_whole(r, text, error);
}

std::optional<JsonDoc> parse_json(std::string_view text, JsonError* error) {
    // A first reading counts the nodes, so that they are allocated once.
    Reader check{text, nullptr, 0, {}, 0};
    if (!read_whole(check, text, error)) return std::nullopt;
    JsonDoc doc;
    doc.text = text;
    // read_value counts a value exactly where it would append a node, so this is the final size.
    doc.nodes.reserve(check.values);
    Reader r{text, &doc.nodes, 0, {}, 0};
    // The result needs no test: the same text has just passed the same checks.
    read_whole(r, text, error);
    return doc;
}

void write_json_string_body(std::string_view s, std::string& out) {
    static const char HEX[] = "0123456789abcdef";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 15];
                } else {
                    out += ch;
                }
        }
    }
}

void write_json(const JsonDoc& doc, std::uint32_t i, std::string& out) {
    const JsonNode& n = doc[i];
    switch (n.kind) {
        case JsonKind::Null: out += "null"; return;
        case JsonKind::Bool: out += n.boolean ? "true" : "false"; return;
        case JsonKind::Number: out += doc.raw(i); return;
        case JsonKind::String:
            out += '"';
            if (n.escaped) {
                write_json_string_body(doc.string(i), out);
            } else {
                write_json_string_body(doc.raw(i), out);
            }
            out += '"';
            return;
        case JsonKind::Array:
        case JsonKind::Object: {
            const bool object = n.kind == JsonKind::Object;
            out += object ? '{' : '[';
            for (std::uint32_t m = doc.first(i); m != JSON_NONE; m = doc[m].next) {
                // The first child is node i + 1, so the later ones are those that need a comma
                // before them.
                if (m != i + 1) out += ',';
                if (object) {
                    out += '"';
                    write_json_string_body(doc.key(m), out);
                    out += "\":";
                }
                write_json(doc, m, out);
            }
            out += object ? '}' : ']';
            return;
        }
    }
}

}  // namespace tovrel
