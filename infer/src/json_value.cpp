#include "json_value.hpp"

namespace tovrel {

namespace {

struct Reader {
    std::string_view t;
    std::size_t p = 0;
    std::string error;

    bool fail(const char* what) {
        if (error.empty()) error = std::string(what) + " at byte " + std::to_string(p);
        return false;
    }

    void skip_blanks() {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(std::uint32_t& v) {
        if (p + 4 > t.size()) return fail("unfinished \\u escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(t[p]);
            if (h < 0) return fail("bad \\u escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++p;
        }
        return true;
    }

    static void append_utf8(std::uint32_t cp, std::string& out) {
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

    // At the opening quote. Control characters must be escaped; other bytes
    // are copied (the text reaching here is UTF-8 from the caller).
    bool read_string(std::string& decoded, std::string* raw) {
        ++p;
        const std::size_t start = p;
        while (true) {
            if (p >= t.size()) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(t[p]);
            if (c == '"') break;
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                decoded += static_cast<char>(c);
                ++p;
                continue;
            }
            if (++p >= t.size()) return fail("unterminated string");
            const char e = t[p++];
            switch (e) {
                case '"': decoded += '"'; break;
                case '\\': decoded += '\\'; break;
                case '/': decoded += '/'; break;
                case 'b': decoded += '\b'; break;
                case 'f': decoded += '\f'; break;
                case 'n': decoded += '\n'; break;
                case 'r': decoded += '\r'; break;
                case 't': decoded += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!read_hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && p + 1 < t.size() && t[p] == '\\' && t[p + 1] == 'u') {
                        const std::size_t save = p;
                        p += 2;
                        std::uint32_t lo = 0;
                        if (!read_hex4(lo)) return false;
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            p = save;
                        }
                    }
                    // A lone surrogate has no UTF-8 form; it reads as U+FFFD.
                    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
                    append_utf8(cp, decoded);
                    break;
                }
                default: --p; return fail("bad escape in string");
            }
        }
        if (raw) raw->assign(t.substr(start, p - start));
        ++p;
        return true;
    }

    bool read_number(std::string& out) {
        const std::size_t start = p;
        if (p < t.size() && t[p] == '-') ++p;
        auto digits = [&] {
            const std::size_t s = p;
            while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
            return p - s;
        };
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
        out.assign(t.substr(start, p - start));
        return true;
    }

    bool read_word(std::string_view word) {
        if (t.substr(p, word.size()) != word) return fail("unexpected character");
        p += word.size();
        return true;
    }

    // From the opening bracket: the items (members, when `close` is '}') up to `close`.
    bool read_items(JsonValue& v, std::size_t depth, char close) {
        ++p;
        skip_blanks();
        if (p < t.size() && t[p] == close) {
            ++p;
            return true;
        }
        while (true) {
            if (close == '}') {
                skip_blanks();
                if (p >= t.size() || t[p] != '"') return fail("expected a member name");
                std::string key;
                if (!read_string(key, nullptr)) return false;
                skip_blanks();
                if (p >= t.size() || t[p] != ':') return fail("expected ':'");
                ++p;
                v.keys.push_back(std::move(key));
            }
            v.items.emplace_back();
            if (!read_value(v.items.back(), depth + 1)) return false;
            skip_blanks();
            if (p < t.size() && t[p] == ',') {
                ++p;
                continue;
            }
            if (p < t.size() && t[p] == close) {
                ++p;
                return true;
            }
            return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
        }
    }

    bool read_value(JsonValue& v, std::size_t depth) {
        if (depth > MAX_JSON_DEPTH) return fail("nesting too deep");
        skip_blanks();
        if (p >= t.size()) return fail("unexpected end of text");
        switch (t[p]) {
            case '{': v.kind = JsonKind::Object; return read_items(v, depth, '}');
            case '[': v.kind = JsonKind::Array; return read_items(v, depth, ']');
            case '"': v.kind = JsonKind::String; return read_string(v.text, &v.raw);
            case 't':
                v.kind = JsonKind::Bool;
                v.boolean = true;
                return read_word("true");
            case 'f': v.kind = JsonKind::Bool; return read_word("false");
            case 'n': v.kind = JsonKind::Null; return read_word("null");
            default:
                if (t[p] != '-' && (t[p] < '0' || t[p] > '9')) return fail("unexpected character");
                v.kind = JsonKind::Number;
                return read_number(v.text);
        }
    }
};

}  // namespace

const JsonValue* JsonValue::member(std::string_view key) const {
    if (kind != JsonKind::Object) return nullptr;
    for (std::size_t i = keys.size(); i > 0; --i) {
        if (keys[i - 1] == key) return &items[i - 1];
    }
    return nullptr;
}

const std::string* JsonValue::string_member(std::string_view key) const {
    const JsonValue* v = member(key);
    return v && v->kind == JsonKind::String ? &v->text : nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text, JsonError* error) {
    Reader r;
    r.t = text;
    JsonValue v;
    bool ok = r.read_value(v, 0);
    if (ok) {
        r.skip_blanks();
        if (r.p != text.size()) ok = r.fail("text after the value");
    }
    if (!ok) {
        if (error) error->message = r.error;
        return std::nullopt;
    }
    return v;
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

void write_json(const JsonValue& v, std::string& out) {
    switch (v.kind) {
        case JsonKind::Null: out += "null"; return;
        case JsonKind::Bool: out += v.boolean ? "true" : "false"; return;
        case JsonKind::Number: out += v.text; return;
        case JsonKind::String:
            out += '"';
            write_json_string_body(v.text, out);
            out += '"';
            return;
        case JsonKind::Array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                write_json(v.items[i], out);
            }
            out += ']';
            return;
        case JsonKind::Object:
            out += '{';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                out += '"';
                write_json_string_body(v.keys[i], out);
                out += "\":";
                write_json(v.items[i], out);
            }
            out += '}';
            return;
    }
}

}  // namespace tovrel
