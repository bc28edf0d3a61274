/*
 * Checks JSON values against JSON Schema, with both sides held as JsonDoc trees addressed by node
 * index, and answers with a yes/no or with one line per failed keyword. check_arguments starts the
 * check of a tool call: it tells flat parameters from a real schema and hands nodes to
 * SchemaChecker, whose Impl::eval walks the schema's members and passes object, array and number
 * keywords to helpers that call back into eval for nested values. A null `out` selects silent
 * mode, which stops at the first failure and remembers results; otherwise failures are gathered
 * with their paths. A pattern that does not parse, a reference that does not resolve or a spent
 * step budget counts as fitting, with a "not checked" line in report mode. The step counter,
 * remembered results and parsed patterns carry over between calls on one checker.
 */
#include "schema_check.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "json_number.hpp"

namespace tovrel {

// Lower-cases the name up to the first '<' or '[' and looks it up, so "ArrayList<String>" becomes
// "arraylist" and gives Array. A name not in the table gives Any, which type_fits accepts for
// every value.
TypeName type_named(std::string_view name) {
    std::string t;
    for (const char c : name) {
        if (c == '<' || c == '[') break;
        // tolower is undefined for negative arguments, hence the cast to unsigned char first.
        t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static const std::pair<const char*, TypeName> NAMES[] = {
        {"string", TypeName::String},    {"str", TypeName::String},        {"char", TypeName::String},
        {"character", TypeName::String}, {"text", TypeName::String},       {"integer", TypeName::Integer},
        {"int", TypeName::Integer},      {"long", TypeName::Integer},      {"short", TypeName::Integer},
        {"byte", TypeName::Integer},     {"bigint", TypeName::Integer},    {"biginteger", TypeName::Integer},
        {"number", TypeName::Number},    {"float", TypeName::Number},      {"double", TypeName::Number},
        {"decimal", TypeName::Number},   {"bigdecimal", TypeName::Number}, {"boolean", TypeName::Boolean},
        {"bool", TypeName::Boolean},     {"null", TypeName::Null},         {"none", TypeName::Null},
        {"array", TypeName::Array},      {"list", TypeName::Array},        {"tuple", TypeName::Array},
        {"arraylist", TypeName::Array},  {"linkedlist", TypeName::Array},  {"set", TypeName::Array},
        {"hashset", TypeName::Array},    {"vector", TypeName::Array},      {"object", TypeName::Object},
        {"dict", TypeName::Object},      {"dictionary", TypeName::Object}, {"map", TypeName::Object},
        {"hashmap", TypeName::Object},   {"treemap", TypeName::Object},    {"linkedhashmap", TypeName::Object},
        {"hashtable", TypeName::Object},
    };
    for (const auto& [text, type] : NAMES) {
        if (t == text) return type;
    }
    return TypeName::Any;
}

// Follows a "#..." reference from `root` one pointer token at a time. "#" alone yields `root`
// itself; a reference into another document, a named anchor or a step that finds nothing yields
// JSON_NONE.
std::uint32_t resolve_local_ref(const JsonDoc& doc, std::uint32_t root, std::string_view ref) {
    if (ref.empty() || ref[0] != '#') return JSON_NONE;
    // The fragment is a URI fragment: percent-escapes first, then the pointer.
    std::string pointer;
    for (std::size_t i = 1; i < ref.size(); ++i) {
        // Both hex digits must exist, otherwise the '%' is kept as a plain character. "#/a%20b"
        // turns into the pointer "/a b".
        if (ref[i] == '%' && i + 2 < ref.size() && std::isxdigit(static_cast<unsigned char>(ref[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(ref[i + 2]))) {
            pointer += static_cast<char>(std::stoi(std::string(ref.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            pointer += ref[i];
        }
    }
    if (!pointer.empty() && pointer[0] != '/') return JSON_NONE;  // a named anchor
    std::uint32_t at = root;
    std::size_t p = 0;
    while (p < pointer.size()) {
        // p stands on a '/' at the top of each round, because the pointer was checked to start
        // with one and p is later set to the next one or to the end.
        ++p;  // the slash
        std::size_t end = pointer.find('/', p);
        if (end == std::string::npos) end = pointer.size();
        std::string token;
        for (std::size_t i = p; i < end; ++i) {
            // The escapes are undone after the split at '/', so an escaped slash stays inside its
            // token: "/a~1b" is the single token "a/b". Reading left to right also turns "~01"
            // into "~1" and not into "/".
            if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
                token += pointer[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += pointer[i];
            }
        }
        p = end;
        const JsonNode& n = doc[at];
        if (n.kind == JsonKind::Object) {
            at = doc.member(at, token);
        } else if (n.kind == JsonKind::Array) {
            // An array index must be plain digits with no leading zero. At most nine digits keeps
            // the value below 2^32, so neither stoul nor the cast can overflow.
            if (token.empty() || token.size() > 9 || !std::all_of(token.begin(), token.end(), ::isdigit) ||
                (token.size() > 1 && token[0] == '0'))
                return JSON_NONE;
            std::uint32_t index = static_cast<std::uint32_t>(std::stoul(token));
            at = doc.first(at);
            while (at != JSON_NONE && index-- > 0) at = doc[at].next;
        } else {
            return JSON_NONE;
        }
        if (at == JSON_NONE) return JSON_NONE;
    }
    return at;
}

// Recognises parameters written as a bare map from name to schema, such as {"city": {"type":
// "string"}}. At least one member must be an object, so an empty object is not flat.
bool flat_parameters(const JsonDoc& doc, std::uint32_t params) {
    if (!doc.is(params, JsonKind::Object)) return false;
    // A schema keyword says the parameters are a schema.
    for (const char* k : {"properties",
                          "type",
                          "anyOf",
                          "oneOf",
                          "allOf",
                          "$ref",
                          "enum",
                          "const",
                          "not",
                          "if",
                          "patternProperties",
                          "additionalProperties",
                          "propertyNames",
                          "dependentRequired",
                          "dependentSchemas",
                          "dependencies",
                          "minProperties",
                          "maxProperties",
                          "required",
                          "$defs",
                          "definitions",
                          "items",
                          "prefixItems",
                          "contains",
                          "unevaluatedProperties"}) {
        if (doc.member(params, k) != JSON_NONE) return false;
    }
    for (std::uint32_t m = doc.first(params); m != JSON_NONE; m = doc[m].next) {
        if (doc[m].kind == JsonKind::Object) return true;
    }
    return false;
}

// Accepts an array of tools or one tool object at the root, node 0; any other root gives an empty
// list. Entries without a string "name" are dropped, and the parameters index is JSON_NONE when
// the tool has none, which check_arguments takes as no constraint.
std::vector<ToolEntry> tool_entries(const JsonDoc& doc) {
    std::vector<std::uint32_t> items;
    if (doc[0].kind == JsonKind::Array) {
        for (std::uint32_t i = doc.first(0); i != JSON_NONE; i = doc[i].next) items.push_back(i);
    } else if (doc[0].kind == JsonKind::Object) {
        items.push_back(0);
    }
    std::vector<ToolEntry> out;
    for (std::uint32_t tool : items) {
        // A tool may wrap its definition, as in {"type": "function", "function": {"name": ...}}.
        // The inner object is used just when the outer one has no string name of its own.
        if (doc.member_of(tool, "name", JsonKind::String) == JSON_NONE) {
            const std::uint32_t fn = doc.member_of(tool, "function", JsonKind::Object);
            if (fn != JSON_NONE) tool = fn;
        }
        const std::uint32_t name = doc.member_of(tool, "name", JsonKind::String);
        if (name == JSON_NONE) continue;
        out.push_back(ToolEntry{name, doc.member(tool, "parameters")});
    }
    return out;
}

namespace {

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10: "é" is the
// bytes C3 A9 and counts as 1. Schema length limits are in characters, not bytes.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Makes a key usable as one step of a reported path, the reverse of the unescaping in
// resolve_local_ref: "a/b~c" becomes "a~1b~0c".
std::string escape_pointer(std::string_view key) {
    std::string out;
    for (const char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Reads a number node as an exact decimal from its source text, so limits are compared without
// floating-point rounding. Callers treat an empty result as nothing to compare.
std::optional<Decimal> number_of(const JsonDoc& doc, std::uint32_t i) {
    if (!doc.is(i, JsonKind::Number)) return std::nullopt;
    return parse_decimal(doc.raw(i), 4000);
}

// a mod b == 0 for decimals, when both fit after scaling to integers of at
// most 36 digits; none otherwise.
std::optional<bool> multiple_of(const Decimal& a, const Decimal& b) {
    // A zero divisor has no answer, and it would also leave an empty string for stoull below,
    // which throws.
    if (b.zero()) return std::nullopt;
    // Both numbers are scaled by the same power of ten, which leaves divisibility unchanged: 7.5
    // and 0.25 become 750 and 25.
    const std::size_t scale = std::max(a.fraction.size(), b.fraction.size());
    auto scaled = [&](const Decimal& d) {
        std::string s = d.whole + d.fraction + std::string(scale - d.fraction.size(), '0');
        // Leading zeros go so that the digit limits below measure the value. Zero becomes an empty
        // string: find_first_not_of returns npos and min cuts that down to the full length.
        s.erase(0, std::min(s.find_first_not_of('0'), s.size()));
        return s;
    };
    const std::string x = scaled(a), y = scaled(b);
    // 18 digits always fit an unsigned long long, so stoull cannot overflow.
    if (y.size() > 18 || x.size() > 36) return std::nullopt;
    const unsigned long long div = std::stoull(y);
    unsigned __int128 rem = 0;
    // Long division digit by digit, keeping just the remainder: for 750 and 25 it goes 7, 75 mod
    // 25 = 0, then 0. The sign plays no part in divisibility and is left out.
    for (const char c : x) rem = (rem * 10 + static_cast<unsigned>(c - '0')) % div;
    return rem == 0;
}

}  // namespace

// The working state of one checker. It holds both documents by reference, so they must outlive it,
// and its memo keys are node indexes that mean something just for this pair of documents.
struct SchemaChecker::Impl {
    const JsonDoc& s;
    std::uint32_t root;
    const JsonDoc& v;
    // Belongs to the enclosing SchemaChecker and is bumped by eval and equal; the budget covers
    // the checker's whole life, not a single call.
    std::size_t& steps;
    std::unordered_map<std::uint64_t, bool> memo[2];  // by skip_fixed
    // Keyed by schema node. An empty entry records a pattern that failed to parse, so it is not
    // parsed again.
    std::unordered_map<std::uint32_t, std::optional<Regex>> patterns;
    // Number of $ref evaluations now open on the call stack; eval raises and lowers it around each
    // one.
    std::uint32_t ref_depth = 0;

    Impl(const JsonDoc& schemas, std::uint32_t r, const JsonDoc& values, std::size_t& counter)
        : s(schemas), root(r), v(values), steps(counter) {}

    // Parses on first use and returns null for a pattern that could not be parsed. The pointer
    // stays good when the map grows, since unordered_map does not move its elements.
    const Regex* pattern(std::uint32_t node) {
        auto it = patterns.find(node);
        if (it == patterns.end()) it = patterns.emplace(node, parse_regex(s.string(node))).first;
        return it->second ? &*it->second : nullptr;
    }

    // Deep equality between nodes that may live in different documents, as for enum and const, or
    // in the same one, as for uniqueItems. Each compared node costs a step.
    bool equal(std::uint32_t a, const JsonDoc& da, std::uint32_t b, const JsonDoc& db) {
        ++steps;
        const JsonNode& x = da[a];
        const JsonNode& y = db[b];
        if (x.kind != y.kind) return false;
        switch (x.kind) {
            case JsonKind::Null: return true;
            case JsonKind::Bool: return x.boolean == y.boolean;
            case JsonKind::Number: {
                // Numbers are compared by value, so 1.0 and 1 can match; if either side cannot be
                // read as a decimal, the spelling decides.
                const auto p = parse_decimal(da.raw(a), 4000), q = parse_decimal(db.raw(b), 4000);
                if (p && q) return compare_decimal(*p, *q) == 0;
                return da.raw(a) == db.raw(b);
            }
            case JsonKind::String: return da.string(a) == db.string(b);
            case JsonKind::Array: {
                if (x.size != y.size) return false;
                // Testing i alone is enough, because the sizes were found equal just above.
                for (std::uint32_t i = da.first(a), j = db.first(b); i != JSON_NONE; i = da[i].next, j = db[j].next) {
                    if (!equal(i, da, j, db)) return false;
                }
                return true;
            }
            case JsonKind::Object: {
                std::map<std::string, std::uint32_t> p, q;
                // Maps make member order irrelevant. With a repeated key the last one wins, on
                // both sides alike.
                for (std::uint32_t i = da.first(a); i != JSON_NONE; i = da[i].next) p[da.key(i)] = i;
                for (std::uint32_t j = db.first(b); j != JSON_NONE; j = db[j].next) q[db.key(j)] = j;
                if (p.size() != q.size()) return false;
                for (const auto& [k, i] : p) {
                    auto it = q.find(k);
                    if (it == q.end() || !equal(i, da, it->second, db)) return false;
                }
                return true;
            }
        }
        return false;
    }

    // Tests the value against the "type" keyword, which may be one name or a list where one match
    // is enough. A type node of another kind, an empty list or a non-string entry in the list puts
    // no limit on the value.
    bool type_fits(std::uint32_t type_node, std::uint32_t value) {
        auto fits = [&](std::string_view name) {
            const JsonNode& n = v[value];
            switch (type_named(name)) {
                case TypeName::String: return n.kind == JsonKind::String;
                case TypeName::Integer: {
                    if (n.kind != JsonKind::Number) return false;
                    const auto d = number_of(v, value);
                    // A number too unwieldy for parse_decimal is judged by its text: it counts as
                    // an integer when it has no point and no exponent.
                    return d ? d->integral() : v.raw(value).find_first_of(".eE") == std::string_view::npos;
                }
                case TypeName::Number: return n.kind == JsonKind::Number;
                case TypeName::Boolean: return n.kind == JsonKind::Bool;
                case TypeName::Null: return n.kind == JsonKind::Null;
                case TypeName::Array: return n.kind == JsonKind::Array;
                case TypeName::Object: return n.kind == JsonKind::Object;
                case TypeName::Any: return true;
            }
            return true;
        };
        if (s.is(type_node, JsonKind::String)) return fits(s.string(type_node));
        if (s.is(type_node, JsonKind::Array)) {
            if (s[type_node].size == 0) return true;
            for (std::uint32_t t = s.first(type_node); t != JSON_NONE; t = s[t].next) {
                if (!s.is(t, JsonKind::String) || fits(s.string(t))) return true;
            }
            return false;
        }
        return true;
    }

    // One failed keyword: in report mode a line, else nothing.
    static void note(std::vector<std::string>* out, const std::string* path, std::string_view what) {
        // The cap is on the whole list, so lines added by earlier calls count too. `path` is read
        // after this test and may be null when `out` is.
        if (out == nullptr || out->size() >= MAX_REPORTED) return;
        out->push_back(*path + ": " + std::string(what));
    }

    // Evaluates a nested value, with `step` (a member name or an array index) added to the path.
    // Silent mode skips building the string, as nobody would read it.
    bool eval_sub(std::uint32_t schema, std::uint32_t value, std::vector<std::string>* out, const std::string* path,
                  std::string_view step) {
        if (out == nullptr) return eval(schema, value, false, nullptr, nullptr);
        const std::string sub = *path + "/" + escape_pointer(step);
        return eval(schema, value, false, out, &sub);
    }

    // Whether `value` fits `schema`; with `out` every failure is reported
    // under `path`. Without `out` results are kept.
    bool eval(std::uint32_t schema, std::uint32_t value, bool skip_fixed, std::vector<std::string>* out,
              const std::string* path) {
        const JsonNode& sn = s[schema];
        if (sn.kind == JsonKind::Bool) {
            if (!sn.boolean) note(out, path, "false schema");
            return sn.boolean;
        }
        if (sn.kind != JsonKind::Object) return true;
        // Schema index in the upper 32 bits, value index in the lower 32, so each pair has its own
        // key.
        const std::uint64_t key = (static_cast<std::uint64_t>(schema) << 32) | value;
        // skip_fixed leaves out type, enum and const, so the same pair can have two different
        // answers, and each is kept apart. Nested evaluations pass false: the flag applies to the
        // top schema alone.
        auto& kept = memo[skip_fixed ? 1 : 0];
        // Report mode does not read the memo, because a remembered false could not reproduce its
        // failure lines.
        if (out == nullptr) {
            if (auto it = kept.find(key); it != kept.end()) return it->second;
        }
        // Once the budget is spent, further schema objects count as fitting, which bounds the work
        // on deeply branching schemas. Memo hits returned above cost no step.
        if (++steps > MAX_CHECK_STEPS) {
            note(out, path, "schema (not checked)");
            return true;
        }
        bool ok = true;
        auto fail = [&](std::string_view what) {
            ok = false;
            note(out, path, what);
        };
        const JsonNode& vn = v[value];
        // Keywords are taken in document order, and those that apply to any kind of value are
        // tried before the dispatch on the value's kind. A keyword that no branch knows changes
        // nothing.
        for (std::uint32_t m = s.first(schema); m != JSON_NONE; m = s[m].next) {
            // Silent mode needs just the verdict; report mode goes on to collect the other
            // failures.
            if (!ok && out == nullptr) break;
            const std::string k = s.key(m);
            const JsonNode& mn = s[m];
            if (k == "type") {
                if (!skip_fixed && !type_fits(m, value)) fail("type");
            } else if (k == "enum") {
                // `continue` moves on to the next keyword, so an enum that is not an array is
                // ignored.
                if (skip_fixed || mn.kind != JsonKind::Array) continue;
                bool any = false;
                for (std::uint32_t e = s.first(m); e != JSON_NONE && !any; e = s[e].next) any = equal(e, s, value, v);
                if (!any) fail("enum");
            } else if (k == "const") {
                if (!skip_fixed && !equal(m, s, value, v)) fail("const");
            } else if (k == "$ref") {
                if (mn.kind != JsonKind::String) continue;
                const std::uint32_t target = resolve_local_ref(s, root, s.string(m));
                // The depth limit ends cycles such as {"$ref": "#"}. The memo cannot do so,
                // because a pair's result is stored when its evaluation finishes. Nested
                // references of a recursive schema use up the same limit.
                if (target == JSON_NONE || ref_depth > 64) {
                    note(out, path, "$ref (not checked)");
                    continue;
                }
                ++ref_depth;
                // The target judges the same value, so the path does not grow. Keywords next to
                // $ref are still checked by the loop.
                const bool fits = eval(target, value, false, out, path);
                --ref_depth;
                if (!fits) ok = false;
            } else if (k == "$dynamicRef" || k == "$recursiveRef" || k == "unevaluatedProperties" ||
                       k == "unevaluatedItems") {
                // A line without a failure: `ok` stays as it was.
                note(out, path, k + " (not checked)");
            } else if (k == "allOf") {
                if (mn.kind != JsonKind::Array) continue;
                for (std::uint32_t b = s.first(m); b != JSON_NONE; b = s[b].next) {
                    if (!eval(b, value, false, out, path)) ok = false;
                }
            } else if (k == "anyOf" || k == "oneOf") {
                if (mn.kind != JsonKind::Array) continue;
                std::size_t fitting = 0;
                for (std::uint32_t b = s.first(m); b != JSON_NONE; b = s[b].next) {
                    // Branches run silently, since one that does not fit is no failure in itself;
                    // the keyword gets a single line if the count is wrong.
                    fitting += eval(b, value, false, nullptr, nullptr);
                    // anyOf is settled by the first fit, while oneOf must go on in order to notice
                    // a second one.
                    if (k == "anyOf" && fitting) break;
                }
                if (k == "anyOf" ? fitting == 0 : fitting != 1) fail(k);
            } else if (k == "not") {
                if (eval(m, value, false, nullptr, nullptr)) fail("not");
            } else if (k == "if") {
                const bool cond = eval(m, value, false, nullptr, nullptr);
                // The branch is looked up beside "if", so the order of the three keywords does not
                // matter. A missing branch allows everything, and "then" or "else" without "if"
                // has no effect.
                const std::uint32_t branch = s.member(schema, cond ? "then" : "else");
                if (branch != JSON_NONE && !eval(branch, value, false, out, path)) ok = false;
            } else if (vn.kind == JsonKind::Object) {
                object_keyword(schema, k, m, value, out, path, ok);
            } else if (vn.kind == JsonKind::Array) {
                array_keyword(schema, k, m, value, out, path, ok);
            } else if (vn.kind == JsonKind::String) {
                if ((k == "minLength" || k == "maxLength") && mn.kind == JsonKind::Number) {
                    const auto limit = number_of(s, m);
                    // The count is turned into a decimal so that it compares exactly with a limit
                    // of any size or spelling. For "é" with minLength 2, 1 against 2 gives c < 0
                    // and fails.
                    const auto n = parse_decimal(std::to_string(code_points(v.string(value))), 40);
                    if (limit && n) {
                        const int c = compare_decimal(*n, *limit);
                        if (k == "minLength" ? c < 0 : c > 0) fail(k);
                    }
                } else if (k == "pattern" && mn.kind == JsonKind::String) {
                    const Regex* re = pattern(m);
                    if (re == nullptr) {
                        note(out, path, "pattern (not checked)");
                    } else if (!regex_search(*re, v.string(value))) {
                        fail("pattern");
                    }
                }
            } else if (vn.kind == JsonKind::Number) {
                number_keyword(schema, k, m, value, out, path, ok);
            }
        }
        // Stored just in silent mode, though the silent evaluations made during a report, such as
        // those for anyOf, fill the memo as well.
        if (out == nullptr) kept[key] = ok;
        return ok;
    }

    // Handles the keywords for numbers. `ok` is eval's own flag and is only ever lowered here; a
    // value or limit that cannot be read as a decimal leaves it alone.
    void number_keyword(std::uint32_t schema, const std::string& k, std::uint32_t m, std::uint32_t value,
                        std::vector<std::string>* out, const std::string* path, bool& ok) {
        const auto x = number_of(v, value);
        if (!x) return;
        auto fail = [&](std::string_view what) {
            ok = false;
            note(out, path, what);
        };
        if (k == "minimum" || k == "maximum") {
            const auto b = number_of(s, m);
            if (!b) return;
            // Draft 4: a true exclusiveMinimum / exclusiveMaximum makes the bound strict.
            const std::uint32_t ex = s.member(schema, k == "minimum" ? "exclusiveMinimum" : "exclusiveMaximum");
            const bool strict = s.is(ex, JsonKind::Bool) && s[ex].boolean;
            const int c = compare_decimal(*x, *b);
            // With minimum 5 and the value 5, c is 0: that passes normally and fails when the
            // bound is strict.
            const bool bad = k == "minimum" ? (strict ? c <= 0 : c < 0) : (strict ? c >= 0 : c > 0);
            if (bad) fail(k);
        } else if (k == "exclusiveMinimum" || k == "exclusiveMaximum") {
            // In this form the keyword carries the bound itself. The boolean form yields no number
            // and returns here, having been dealt with under minimum or maximum.
            const auto b = number_of(s, m);
            if (!b) return;
            const int c = compare_decimal(*x, *b);
            if (k == "exclusiveMinimum" ? c <= 0 : c >= 0) fail(k);
        } else if (k == "multipleOf") {
            const auto b = number_of(s, m);
            if (!b) return;
            const std::optional<bool> r = multiple_of(*x, *b);
            if (!r) {
                note(out, path, "multipleOf (not checked)");
            } else if (!*r) {
                fail("multipleOf");
            }
        }
    }

    // Handles the keywords for objects. Some read sibling keywords through `schema`, so the result
    // does not depend on the order in which they are written.
    void object_keyword(std::uint32_t schema, const std::string& k, std::uint32_t m, std::uint32_t value,
                        std::vector<std::string>* out, const std::string* path, bool& ok) {
        const JsonNode& mn = s[m];
        auto fail = [&](std::string_view what) {
            ok = false;
            note(out, path, what);
        };
        if (k == "properties" && mn.kind == JsonKind::Object) {
            // Walks the members of the value, not of the schema: an absent property is a matter
            // for "required", and a repeated key has each of its values checked.
            for (std::uint32_t p = v.first(value); p != JSON_NONE; p = v[p].next) {
                const std::string name = v.key(p);
                const std::uint32_t ps = s.member(m, name);
                if (ps != JSON_NONE && !eval_sub(ps, p, out, path, name)) ok = false;
            }
        } else if (k == "required" && mn.kind == JsonKind::Array) {
            std::string missing;
            for (std::uint32_t r = s.first(m); r != JSON_NONE; r = s[r].next) {
                if (!s.is(r, JsonKind::String)) continue;
                const std::string name = s.string(r);
                // Missing names are gathered into one line, such as "required (a, b)".
                if (v.member(value, name) == JSON_NONE) missing += (missing.empty() ? "" : ", ") + name;
            }
            if (!missing.empty()) fail("required (" + missing + ")");
        } else if (k == "additionalProperties") {
            const std::uint32_t props = s.member_of(schema, "properties", JsonKind::Object);
            const std::uint32_t by_pattern = s.member_of(schema, "patternProperties", JsonKind::Object);
            for (std::uint32_t p = v.first(value); p != JSON_NONE; p = v[p].next) {
                const std::string name = v.key(p);
                // A name listed in "properties" or matched by a "patternProperties" key is not
                // additional, whatever its value turned out to be.
                if (props != JSON_NONE && s.member(props, name) != JSON_NONE) continue;
                bool matched = false;
                for (std::uint32_t q = by_pattern == JSON_NONE ? JSON_NONE : s.first(by_pattern);
                     q != JSON_NONE && !matched; q = s[q].next) {
                    const std::optional<Regex> re = parse_regex(s.key(q));
                    matched = re && regex_search(*re, name);
                }
                if (matched) continue;
                // A plain false is reported at the object with the offending name in brackets; any
                // other schema is evaluated on the member and reports under the member's own path.
                if (s.is(m, JsonKind::Bool) && !s[m].boolean) {
                    fail("additionalProperties (" + name + ")");
                } else if (!eval_sub(m, p, out, path, name)) {
                    ok = false;
                }
            }
        } else if (k == "patternProperties" && mn.kind == JsonKind::Object) {
            for (std::uint32_t q = s.first(m); q != JSON_NONE; q = s[q].next) {
                const std::optional<Regex> re = parse_regex(s.key(q));
                if (!re) {
                    note(out, path, "patternProperties (not checked)");
                    continue;
                }
                for (std::uint32_t p = v.first(value); p != JSON_NONE; p = v[p].next) {
                    const std::string name = v.key(p);
                    if (regex_search(*re, name) && !eval_sub(q, p, out, path, name)) ok = false;
                }
            }
        } else if (k == "propertyNames") {
            // Names are strings of the value document; check them as such
            // through a small document of their own.
            for (std::uint32_t p = v.first(value); p != JSON_NONE; p = v[p].next) {
                std::string text = "\"";
                // The key's source spelling goes back between quotes, so parsing decodes its
                // escapes just as it would for a string value.
                text += v.raw_key(p);
                text += '"';
                const std::optional<JsonDoc> name = parse_json(text, nullptr);
                if (!name) continue;
                // A separate checker is needed because the memo is keyed by node index: node 0 of
                // this small document would be confused with node 0 of the real one.
                SchemaChecker sub(s, root, *name);
                if (!sub.valid(m, 0)) fail("propertyNames");
                // The inner checker counts from its own counter, so its work is charged to this
                // one afterwards.
                steps += sub.steps();
            }
        } else if ((k == "minProperties" || k == "maxProperties") && mn.kind == JsonKind::Number) {
            std::vector<std::string> names;
            for (std::uint32_t p = v.first(value); p != JSON_NONE; p = v[p].next) names.push_back(v.key(p));
            // Repeated keys count once: {"a": 1, "a": 2} has one property.
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            const auto limit = number_of(s, m);
            const auto n = parse_decimal(std::to_string(names.size()), 40);
            if (limit && n) {
                const int c = compare_decimal(*n, *limit);
                if (k == "minProperties" ? c < 0 : c > 0) fail(k);
            }
        } else if (k == "dependentRequired" && mn.kind == JsonKind::Object) {
            for (std::uint32_t d = s.first(m); d != JSON_NONE; d = s[d].next) {
                // The rule applies just when the naming property is present in the value.
                if (v.member(value, s.key(d)) == JSON_NONE || !s.is(d, JsonKind::Array)) continue;
                for (std::uint32_t r = s.first(d); r != JSON_NONE; r = s[r].next) {
                    if (s.is(r, JsonKind::String) && v.member(value, s.string(r)) == JSON_NONE) {
                        fail("dependentRequired");
                        // Leaves the inner loop alone, giving one line per triggering property
                        // however many names are missing.
                        break;
                    }
                }
            }
        } else if ((k == "dependentSchemas" || k == "dependencies") && mn.kind == JsonKind::Object) {
            for (std::uint32_t d = s.first(m); d != JSON_NONE; d = s[d].next) {
                if (v.member(value, s.key(d)) == JSON_NONE) continue;
                // "dependencies" allows both forms: a list of names that must be present, or a
                // schema for the whole object, which is why the path stays the same below.
                if (s.is(d, JsonKind::Array)) {
                    for (std::uint32_t r = s.first(d); r != JSON_NONE; r = s[r].next) {
                        if (s.is(r, JsonKind::String) && v.member(value, s.string(r)) == JSON_NONE) {
                            fail(k);
                            break;
                        }
                    }
                } else if (!eval(d, value, false, out, path)) {
                    ok = false;
                }
            }
        }
    }

    // Handles the keywords for arrays, with `ok` shared with eval as in the other helpers.
    void array_keyword(std::uint32_t schema, const std::string& k, std::uint32_t m, std::uint32_t value,
                       std::vector<std::string>* out, const std::string* path, bool& ok) {
        const JsonNode& mn = s[m];
        auto fail = [&](std::string_view what) {
            ok = false;
            note(out, path, what);
        };
        // The siblings are copied to a vector to allow access by position, which the tuple forms
        // and the pairwise comparison need.
        std::vector<std::uint32_t> items;
        for (std::uint32_t i = v.first(value); i != JSON_NONE; i = v[i].next) items.push_back(i);
        const std::uint32_t prefix = s.member_of(schema, "prefixItems", JsonKind::Array);
        auto each_from = [&](std::size_t start, std::uint32_t item_schema) {
            for (std::size_t i = start; i < items.size(); ++i) {
                if (!eval_sub(item_schema, items[i], out, path, std::to_string(i))) ok = false;
            }
        };
        if (k == "items" || k == "prefixItems") {
            if (mn.kind == JsonKind::Array) {  // a tuple: one schema per position
                std::size_t i = 0;
                // Stops at the shorter of the two: too few items is no failure here, as that is
                // the job of minItems.
                for (std::uint32_t t = s.first(m); t != JSON_NONE && i < items.size(); t = s[t].next, ++i) {
                    if (!eval_sub(t, items[i], out, path, std::to_string(i))) ok = false;
                }
            } else if (k == "items") {
                // "items" covers what prefixItems leaves over: with two prefix schemas and four
                // items, positions 2 and 3 are checked.
                each_from(prefix == JSON_NONE ? 0 : s[prefix].size, m);
            }
        } else if (k == "additionalItems") {
            // Has a meaning just when "items" is a tuple; it then covers the positions after it.
            const std::uint32_t tuple = s.member_of(schema, "items", JsonKind::Array);
            if (tuple != JSON_NONE) each_from(s[tuple].size, m);
        } else if ((k == "minItems" || k == "maxItems") && mn.kind == JsonKind::Number) {
            const auto limit = number_of(s, m);
            const auto n = parse_decimal(std::to_string(items.size()), 40);
            if (limit && n) {
                const int c = compare_decimal(*n, *limit);
                if (k == "minItems" ? c < 0 : c > 0) fail(k);
            }
        } else if (k == "uniqueItems" && mn.kind == JsonKind::Bool && mn.boolean) {
            for (std::size_t i = 0; i < items.size() && ok; ++i) {
                for (std::size_t j = i + 1; j < items.size(); ++j) {
                    // The number of pairs grows with the square of the length, and equal adds to
                    // the counter, so a spent budget leaves the remaining pairs uncompared.
                    if (steps > MAX_CHECK_STEPS) break;
                    if (equal(items[i], v, items[j], v)) {
                        fail("uniqueItems");
                        break;
                    }
                }
            }
        } else if (k == "contains") {
            std::size_t found = 0;
            // All items are counted without stopping early, because maxContains needs the full
            // number.
            for (const std::uint32_t i : items) found += eval(m, i, false, nullptr, nullptr);
            const std::uint32_t lo = s.member_of(schema, "minContains", JsonKind::Number);
            const std::uint32_t hi = s.member_of(schema, "maxContains", JsonKind::Number);
            const auto n = parse_decimal(std::to_string(found), 40);
            // Without minContains one match is required; an explicit 0 accepts an array with none.
            const auto min = lo == JSON_NONE ? parse_decimal("1", 4) : number_of(s, lo);
            if (n && min && compare_decimal(*n, *min) < 0) fail("contains");
            if (hi != JSON_NONE) {
                const auto max = number_of(s, hi);
                if (n && max && compare_decimal(*n, *max) > 0) fail("maxContains");
            }
        }
    }
};

// Impl gets a reference to steps_, so work done inside it shows in the checker's own counter.
SchemaChecker::SchemaChecker(const JsonDoc& schemas, std::uint32_t root, const JsonDoc& values)
    : impl_(std::make_unique<Impl>(schemas, root, values, steps_)) {}

// Defined here because unique_ptr needs the complete Impl type to delete it.
SchemaChecker::~SchemaChecker() = default;

bool SchemaChecker::valid(std::uint32_t schema, std::uint32_t value, bool skip_fixed) {
    return impl_->eval(schema, value, skip_fixed, nullptr, nullptr);
}

// Appends to `out` without clearing it and drops the verdict; callers judge by the lines.
void SchemaChecker::report(std::uint32_t schema, std::uint32_t value, const std::string& path,
                           std::vector<std::string>& out) {
    impl_->eval(schema, value, false, &out, &path);
}

// Returns the failures for one call's arguments; an empty list means none were found. Arguments
// that are not an object get a single type line, even when the tool declares no parameters.
std::vector<std::string> check_arguments(const JsonDoc& tools, std::uint32_t params, const JsonDoc& values,
                                         std::uint32_t args) {
    std::vector<std::string> out;
    const std::string path = "arguments";
    if (!values.is(args, JsonKind::Object)) {
        out.push_back(path + ": type");
        return out;
    }
    if (params == JSON_NONE) return out;
    // One checker serves all the properties below, so they share the step budget.
    SchemaChecker checker(tools, params, values);
    if (flat_parameters(tools, params)) {
        // Flat parameters: every object member is a property, none required.
        for (std::uint32_t p = values.first(args); p != JSON_NONE && out.size() < MAX_REPORTED; p = values[p].next) {
            const std::string name = values.key(p);
            // Arguments with no matching object member are accepted. For {"city": {"type":
            // "string"}} and {"city": 5} the result is "arguments/city: type".
            const std::uint32_t ps = tools.member_of(params, name, JsonKind::Object);
            if (ps != JSON_NONE) checker.report(ps, p, path + "/" + escape_pointer(name), out);
        }
        return out;
    }
    checker.report(params, args, path, out);
    return out;
}

}  // namespace tovrel
