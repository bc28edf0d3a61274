#include "call_schema.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "fault.hpp"
#include "tokenizer.hpp"
#include "tool_schema.hpp"

namespace tovrel {

namespace {

// ---------------------------------------------------------------------------
// Compiling schemas

constexpr std::size_t MAX_SCHEMA_DEPTH = 24;
constexpr std::string_view CALL_OPEN = "{\"name\":\"";
constexpr std::string_view CALL_MID = ",\"arguments\":";

enum class TypeName : std::uint8_t { String, Integer, Number, Boolean, Null, Array, Object, Any };

// The type a tool list means by `name`: JSON Schema's names and the spellings
// of other languages found in tool lists (dict, float, tuple, String,
// HashMap, ArrayList<...>, ...). Anything else allows any value.
TypeName type_named(std::string_view name) {
    std::string t;
    for (const char c : name) {
        if (c == '<' || c == '[') break;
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

bool is_integer_text(std::string_view number) { return number.find_first_of(".eE") == std::string_view::npos; }

// Whether `v` is a value of `type` (for filtering enum values by a declared type).
bool has_type(const JsonValue& v, TypeName type) {
    switch (type) {
        case TypeName::String: return v.kind == JsonKind::String;
        case TypeName::Integer: return v.kind == JsonKind::Number && is_integer_text(v.text);
        case TypeName::Number: return v.kind == JsonKind::Number;
        case TypeName::Boolean: return v.kind == JsonKind::Bool;
        case TypeName::Null: return v.kind == JsonKind::Null;
        case TypeName::Array: return v.kind == JsonKind::Array;
        case TypeName::Object: return v.kind == JsonKind::Object;
        case TypeName::Any: return true;
    }
    return true;
}

void set_bit(PropertySet& s, std::size_t i) { s[i / 64] |= std::uint64_t{1} << (i % 64); }

// A value schema under construction: the literal texts stay a set until the
// schema is final, so that branches can be merged.
struct Draft {
    ValueSchema v;
    std::set<std::string> literals;

    bool empty() const {
        return !v.string && v.number == NumberKind::None && v.array == NO_INDEX && v.object == NO_INDEX &&
               literals.empty();
    }
};

void add_type(Draft& d, TypeName type, std::uint32_t items, std::uint32_t shape) {
    switch (type) {
        case TypeName::String: d.v.string = true; break;
        case TypeName::Integer:
            if (d.v.number == NumberKind::None) d.v.number = NumberKind::Integer;
            break;
        case TypeName::Number: d.v.number = NumberKind::Any; break;
        case TypeName::Boolean:
            d.literals.insert("true");
            d.literals.insert("false");
            break;
        case TypeName::Null: d.literals.insert("null"); break;
        case TypeName::Array:
            if (d.v.array == NO_INDEX) d.v.array = items;
            break;
        case TypeName::Object:
            if (d.v.object == NO_INDEX) d.v.object = shape;
            break;
        case TypeName::Any:
            d.v.string = true;
            d.v.number = NumberKind::Any;
            if (d.v.array == NO_INDEX) d.v.array = ANY_VALUE;
            if (d.v.object == NO_INDEX) d.v.object = OPEN_OBJECT;
            d.literals.insert("true");
            d.literals.insert("false");
            d.literals.insert("null");
            break;
    }
}

// Adds branch `b` to `a` (anyOf): a kind allowed by either is allowed; for a
// kind both give differently (arrays, objects), `a`'s is kept.
void merge_into(Draft& a, const Draft& b) {
    a.v.string = a.v.string || b.v.string;
    if (b.v.number == NumberKind::Any || a.v.number == NumberKind::None) {
        if (b.v.number != NumberKind::None) a.v.number = b.v.number;
    }
    if (a.v.array == NO_INDEX) a.v.array = b.v.array;
    if (a.v.object == NO_INDEX) a.v.object = b.v.object;
    a.literals.insert(b.literals.begin(), b.literals.end());
}

struct Compiler {
    CallSchema& s;

    std::uint32_t finish(Draft d) {
        if (d.empty()) return ANY_VALUE;  // nothing fits: the schema cannot be met, so do not restrict
        // A literal whose first byte leads into a general branch of its kind
        // could never be reached; drop it (the branch takes its bytes).
        for (auto it = d.literals.begin(); it != d.literals.end();) {
            const char c = (*it)[0];
            bool covered = false;
            if (c == '"') {
                covered = d.v.string;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                covered = d.v.number != NumberKind::None;
            } else if (c == '[') {
                covered = d.v.array != NO_INDEX;
            } else if (c == '{') {
                covered = d.v.object != NO_INDEX;
            }
            it = covered ? d.literals.erase(it) : std::next(it);
        }
        if (!d.literals.empty()) {
            const bool words = d.literals == std::set<std::string>{"true", "false", "null"};
            if (words) {
                d.v.literals = WORD_LITERALS;
            } else {
                PrefixTrie trie;
                for (const std::string& lit : d.literals) trie_insert(trie, lit);
                d.v.literals = static_cast<std::uint32_t>(s.literals.size());
                s.literals.push_back(std::move(trie));
            }
        }
        s.values.push_back(d.v);
        return static_cast<std::uint32_t>(s.values.size() - 1);
    }

    std::uint32_t shape(const JsonValue& schema, std::size_t depth) {
        const JsonValue* props = schema.member("properties");
        const JsonValue* req = schema.member("required");
        const bool has_props = props != nullptr && props->kind == JsonKind::Object;
        // Without properties an object takes any keys, unless some are
        // required: then it takes those (with any values).
        if (!has_props && (req == nullptr || req->kind != JsonKind::Array || req->items.empty())) return OPEN_OBJECT;
        ObjectShape shape;
        std::vector<std::string> names;
        for (std::size_t i = 0; has_props && i < props->keys.size() && names.size() < MAX_PROPERTIES; ++i) {
            // A repeated key is one property (the last one written, as readers keep it).
            if (std::find(names.begin(), names.end(), props->keys[i]) != names.end()) continue;
            names.push_back(props->keys[i]);
            shape.property_schema.push_back(compile(props->member(props->keys[i]), depth + 1));
        }
        if (req != nullptr && req->kind == JsonKind::Array) {
            for (const JsonValue& r : req->items) {
                if (r.kind != JsonKind::String) continue;
                auto at = std::find(names.begin(), names.end(), r.text);
                if (at == names.end()) {
                    // Required but not described: any value.
                    if (names.size() >= MAX_PROPERTIES) continue;
                    names.push_back(r.text);
                    shape.property_schema.push_back(ANY_VALUE);
                    at = names.end() - 1;
                }
                set_bit(shape.required, static_cast<std::size_t>(at - names.begin()));
            }
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            set_bit(shape.all, i);
            std::string key;
            write_json_string_body(names[i], key);
            key += '"';
            trie_insert(shape.keys, key);
        }
        shape.key_property.assign(shape.keys.nodes.size(), NO_INDEX);
        shape.key_reach.assign(shape.keys.nodes.size(), PropertySet{});
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string key;
            write_json_string_body(names[i], key);
            key += '"';
            std::uint32_t node = 0;
            set_bit(shape.key_reach[0], i);
            for (const char c : key) {
                node = trie_child(shape.keys, node, static_cast<std::uint8_t>(c));
                set_bit(shape.key_reach[node], i);
            }
            shape.key_property[node] = static_cast<std::uint32_t>(i);
        }
        s.objects.push_back(std::move(shape));
        return static_cast<std::uint32_t>(s.objects.size() - 1);
    }

    Draft draft(const JsonValue* schema, std::size_t depth) {
        Draft d;
        if (schema == nullptr || schema->kind != JsonKind::Object || depth > MAX_SCHEMA_DEPTH) {
            add_type(d, TypeName::Any, ANY_VALUE, OPEN_OBJECT);
            return d;
        }
        std::vector<TypeName> types;
        if (const JsonValue* t = schema->member("type")) {
            if (t->kind == JsonKind::String) {
                types.push_back(type_named(t->text));
            } else if (t->kind == JsonKind::Array) {
                for (const JsonValue& item : t->items) {
                    types.push_back(item.kind == JsonKind::String ? type_named(item.text) : TypeName::Any);
                }
            }
        }

        // enum / const: exactly those values (of the declared types, when any
        // of them has one).
        std::vector<const JsonValue*> fixed;
        if (const JsonValue* c = schema->member("const")) fixed.push_back(c);
        if (const JsonValue* e = schema->member("enum"); e && e->kind == JsonKind::Array && fixed.empty()) {
            for (const JsonValue& item : e->items) fixed.push_back(&item);
        }
        if (!fixed.empty()) {
            // An array whose enum lists no arrays (common in tool lists)
            // means arrays of those values.
            if (types.size() == 1 && types[0] == TypeName::Array &&
                std::none_of(fixed.begin(), fixed.end(),
                             [](const JsonValue* v) { return v->kind == JsonKind::Array; })) {
                JsonValue items;
                if (const JsonValue* it = schema->member("items"); it && it->kind == JsonKind::Object) items = *it;
                items.kind = JsonKind::Object;
                items.keys.push_back("enum");
                items.items.emplace_back();
                items.items.back().kind = JsonKind::Array;
                for (const JsonValue* v : fixed) items.items.back().items.push_back(*v);
                d.v.array = compile(&items, depth + 1);
                return d;
            }
            for (const bool filter : {true, false}) {
                for (const JsonValue* v : fixed) {
                    const bool typed = types.empty() || std::any_of(types.begin(), types.end(),
                                                                    [&](TypeName t) { return has_type(*v, t); });
                    if (filter && !typed) continue;
                    std::string text;
                    write_json(*v, text);
                    d.literals.insert(std::move(text));
                }
                if (!d.literals.empty()) return d;
            }
        }

        bool any_branch = false;
        for (const char* key : {"anyOf", "oneOf"}) {
            const JsonValue* branches = schema->member(key);
            if (branches == nullptr || branches->kind != JsonKind::Array || branches->items.empty()) continue;
            for (const JsonValue& b : branches->items) merge_into(d, draft(&b, depth + 1));
            any_branch = true;
        }
        if (!any_branch) {
            if (const JsonValue* all = schema->member("allOf");
                all && all->kind == JsonKind::Array && all->items.size() == 1) {
                return draft(&all->items[0], depth + 1);
            }
        }
        if (types.empty() && !any_branch) {
            // No type: what the schema describes, else anything.
            if (schema->member("properties")) {
                types.push_back(TypeName::Object);
            } else if (schema->member("items")) {
                types.push_back(TypeName::Array);
            } else {
                types.push_back(TypeName::Any);
            }
        }
        for (const TypeName t : types) {
            std::uint32_t items = ANY_VALUE, object_shape = OPEN_OBJECT;
            if (t == TypeName::Array) {
                const JsonValue* it = schema->member("items");
                if (it && it->kind == JsonKind::Object) items = compile(it, depth + 1);
            } else if (t == TypeName::Object) {
                object_shape = shape(*schema, depth);
            }
            add_type(d, t, items, object_shape);
        }
        return d;
    }

    std::uint32_t compile(const JsonValue* schema, std::size_t depth) { return finish(draft(schema, depth)); }

    // A tool's arguments: always an object. Parameters written flat (members
    // that are objects, without "properties" or "type") are its properties.
    std::uint32_t arguments(const JsonValue* params) {
        if (params == nullptr || params->kind != JsonKind::Object) {
            ValueSchema v;
            v.object = OPEN_OBJECT;
            s.values.push_back(v);
            return static_cast<std::uint32_t>(s.values.size() - 1);
        }
        JsonValue wrapped;
        const JsonValue* schema = params;
        if (!params->member("properties") && !params->member("type") && !params->member("anyOf") &&
            !params->member("oneOf")) {
            wrapped.kind = JsonKind::Object;
            JsonValue props;
            props.kind = JsonKind::Object;
            for (std::size_t i = 0; i < params->keys.size(); ++i) {
                if (params->items[i].kind != JsonKind::Object) continue;
                props.keys.push_back(params->keys[i]);
                props.items.push_back(params->items[i]);
            }
            if (!props.keys.empty()) {
                wrapped.keys.push_back("properties");
                wrapped.items.push_back(std::move(props));
                schema = &wrapped;
            }
        }
        Draft d = draft(schema, 0);
        ValueSchema v;
        v.object = d.v.object != NO_INDEX ? d.v.object : OPEN_OBJECT;
        s.values.push_back(v);
        return static_cast<std::uint32_t>(s.values.size() - 1);
    }
};

// ---------------------------------------------------------------------------
// Shortest ways on

constexpr std::uint32_t FAR = 0x3FFFFFFFu;  // no way (never reached for a compiled schema)

std::uint32_t add(std::uint32_t a, std::uint32_t b) { return std::min(FAR, a + b); }

// Per node of `t`, the fewest bytes from it to a terminal node.
std::vector<std::uint32_t> rest_to_terminal(const PrefixTrie& t) {
    std::vector<std::uint32_t> rest(t.nodes.size(), FAR);
    // Children always come after their parent, so one backward pass settles every node.
    for (std::size_t i = t.nodes.size(); i > 0; --i) {
        const TrieNode& n = t.nodes[i - 1];
        std::uint32_t r = n.terminal ? 0 : FAR;
        for (const TrieEdge& e : n.children) r = std::min(r, add(rest[e.child], 1));
        rest[i - 1] = r;
    }
    return rest;
}

// One "key":value entry of property p at its shortest.
std::uint32_t entry_cost(const CallSchema& s, const ObjectShape& shape, std::size_t p) {
    return add(shape.property_key[p] + 2, s.value_min[shape.property_schema[p]]);
}

// The unseen required entries at their shortest, joined by commas.
std::uint32_t required_cost(const CallSchema& s, const ObjectShape& shape, const PropertySet& seen) {
    std::uint32_t total = 0, count = 0;
    for (std::size_t p = 0; p < shape.property_schema.size(); ++p) {
        const bool needed = (shape.required[p / 64] >> (p % 64)) & 1;
        const bool done = (seen[p / 64] >> (p % 64)) & 1;
        if (needed && !done) {
            total = add(total, entry_cost(s, shape, p));
            ++count;
        }
    }
    return count == 0 ? 0 : add(total, count - 1);
}

// After a value inside an object: the unseen required entries, then '}'.
std::uint32_t object_close_cost(const CallSchema& s, const ObjectShape& shape, const PropertySet& seen) {
    const std::uint32_t r = required_cost(s, shape, seen);
    return r == 0 ? 1 : add(r, 2);
}

void fill_value_costs(CallSchema& s) {
    s.literal_rest.clear();
    for (const PrefixTrie& t : s.literals) s.literal_rest.push_back(rest_to_terminal(t));
    for (ObjectShape& shape : s.objects) {
        shape.key_depth.assign(shape.keys.nodes.size(), 0);
        shape.key_parent.assign(shape.keys.nodes.size(), 0);
        for (std::size_t i = 0; i < shape.keys.nodes.size(); ++i) {
            for (const TrieEdge& e : shape.keys.nodes[i].children) {
                shape.key_depth[e.child] = shape.key_depth[i] + 1;
                shape.key_parent[e.child] = static_cast<std::uint32_t>(i);
            }
        }
        shape.property_key.assign(shape.property_schema.size(), 0);
        shape.property_node.assign(shape.property_schema.size(), 0);
        for (std::size_t node = 0; node < shape.key_property.size(); ++node) {
            const std::uint32_t p = shape.key_property[node];
            if (p == NO_INDEX) continue;
            shape.property_key[p] = shape.key_depth[node];
            shape.property_node[p] = static_cast<std::uint32_t>(node);
        }
    }
    // Every schema refers only to schemas made before it (ANY_VALUE's arrays
    // and objects hold any values, whose shortest is one byte anyway).
    s.value_min.assign(s.values.size(), FAR);
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        const ValueSchema& v = s.values[i];
        std::uint32_t m = FAR;
        if (v.string) m = std::min(m, 2u);
        if (v.number != NumberKind::None) m = std::min(m, 1u);
        if (v.literals != NO_INDEX) m = std::min(m, s.literal_rest[v.literals][0]);
        if (v.array != NO_INDEX) m = std::min(m, 2u);
        if (v.object != NO_INDEX) {
            const ObjectShape& shape = s.objects[v.object];
            const std::uint32_t r = shape.open ? 0 : required_cost(s, shape, PropertySet{});
            m = std::min(m, add(r, 2));  // {entries}
        }
        s.value_min[i] = m;
    }
}

void fill_name_costs(CallSchema& s) {
    constexpr std::uint32_t MID_LEN = 13;  // ,"arguments":
    s.name_rest.assign(s.names.nodes.size(), FAR);
    for (std::size_t i = s.names.nodes.size(); i > 0; --i) {
        const std::uint32_t tool = s.name_tool[i - 1];
        std::uint32_t r = tool == NO_INDEX ? FAR : add(MID_LEN + 1, s.value_min[s.tools[tool].arguments]);
        for (const TrieEdge& e : s.names.nodes[i - 1].children) r = std::min(r, add(s.name_rest[e.child], 1));
        s.name_rest[i - 1] = r;
    }
}

void build_names(CallSchema& s, std::string_view only) {
    s.names = PrefixTrie{};
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    for (std::size_t i = 0; i < s.tools.size(); ++i) {
        const CallTool& t = s.tools[i];
        if (!only.empty() && t.name != only) continue;
        const std::string key = t.snake_name + '"';
        // Names are restored to the first tool of a snake name, so its schema
        // is the one that applies.
        std::uint32_t owner = static_cast<std::uint32_t>(i);
        for (std::size_t j = 0; j < i; ++j) {
            if (s.tools[j].snake_name == t.snake_name) {
                owner = static_cast<std::uint32_t>(j);
                break;
            }
        }
        trie_insert(s.names, key);
        entries.emplace_back(key, owner);
    }
    s.name_tool.assign(s.names.nodes.size(), NO_INDEX);
    for (const auto& [key, owner] : entries) {
        std::uint32_t node = 0;
        for (const char c : key) node = trie_child(s.names, node, static_cast<std::uint8_t>(c));
        if (s.name_tool[node] == NO_INDEX) s.name_tool[node] = owner;
    }
    if (s.value_min.size() == s.values.size()) fill_name_costs(s);
}

// ---------------------------------------------------------------------------
// The machine

enum CallPhase : std::uint8_t { LEAD, OPEN, NAME, MID, ARGS, CLOSE, DONE };
enum StringPhase : std::uint8_t { BODY, ESC, HEX, U8 };
enum NumberPhase : std::uint8_t { MINUS, ZERO, INT, DOT, FRAC, EXP_MARK, EXP_SIGN, EXP };
enum ArrayPhase : std::uint8_t { A_FIRST, A_AFTER, A_NEED };
enum ObjectPhase : std::uint8_t { O_FIRST, O_KEY, O_COLON, O_VALUE, O_AFTER, O_NEED_KEY };

enum class Fed : std::uint8_t { Taken, Refused, Ended };

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

bool subset(const PropertySet& a, const PropertySet& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if ((a[i] & ~b[i]) != 0) return false;
    }
    return true;
}

bool any_unseen(const PropertySet& reach, const PropertySet& seen) { return !subset(reach, seen); }

bool trie_leaf(const PrefixTrie& t, std::uint32_t node) {
    return t.nodes[node].terminal && t.nodes[node].children.empty();
}

bool push(CallState& st, FrameKind kind, std::uint8_t phase, std::uint32_t ref, std::uint32_t node) {
    if (st.depth >= MAX_FRAMES) return false;
    Frame& f = st.frames[st.depth++];
    f.kind = kind;
    f.phase = phase;
    f.aux = 0;
    f.ref = ref;
    f.node = node;
    f.seen = PropertySet{};
    return true;
}

bool begin_value(const CallSchema& s, CallState& st, std::uint32_t schema, std::uint8_t b) {
    const ValueSchema& v = s.values[schema];
    if (b == '"' && v.string) return push(st, FrameKind::String, BODY, 0, 0);
    if ((b == '-' || is_digit(b)) && v.number != NumberKind::None) {
        if (!push(st, FrameKind::Number, b == '-' ? MINUS : b == '0' ? ZERO : INT, 0, 0)) return false;
        st.frames[st.depth - 1].aux = v.number == NumberKind::Integer ? 1 : 0;
        return true;
    }
    if (b == '[' && v.array != NO_INDEX) return push(st, FrameKind::Array, A_FIRST, v.array, 0);
    if (b == '{' && v.object != NO_INDEX) return push(st, FrameKind::Object, O_FIRST, v.object, 0);
    if (v.literals == NO_INDEX) return false;
    const PrefixTrie& lit = s.literals[v.literals];
    const std::uint32_t child = trie_child(lit, 0, b);
    if (child == NO_NODE) return false;
    if (trie_leaf(lit, child)) return true;  // a one-byte value, finished
    return push(st, FrameKind::Literal, 0, v.literals, child);
}

bool feed_string(Frame& f, CallState& st, std::uint8_t b) {
    switch (f.phase) {
        case BODY:
            if (b == '"') {
                --st.depth;
                return true;
            }
            if (b == '\\') {
                f.phase = ESC;
                return true;
            }
            if (b < 0x20) return false;
            if (b < 0x80) return true;
            {
                std::uint8_t lo = 0x80, hi = 0xBF, rest;
                if (b >= 0xC2 && b <= 0xDF) {
                    rest = 1;
                } else if (b >= 0xE0 && b <= 0xEF) {
                    rest = 2;
                    if (b == 0xE0) lo = 0xA0;
                    if (b == 0xED) hi = 0x9F;
                } else if (b >= 0xF0 && b <= 0xF4) {
                    rest = 3;
                    if (b == 0xF0) lo = 0x90;
                    if (b == 0xF4) hi = 0x8F;
                } else {
                    return false;
                }
                f.phase = U8;
                f.aux = rest;
                f.node = static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 8);
            }
            return true;
        case U8: {
            const auto lo = static_cast<std::uint8_t>(f.node & 0xFF);
            const auto hi = static_cast<std::uint8_t>(f.node >> 8);
            if (b < lo || b > hi) return false;
            f.node = 0x80u | (0xBFu << 8);
            if (--f.aux == 0) f.phase = BODY;
            return true;
        }
        case ESC:
            if (b == 'u') {
                f.phase = HEX;
                f.aux = 4;
                return true;
            }
            if (b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' || b == 'n' || b == 'r' || b == 't') {
                f.phase = BODY;
                return true;
            }
            return false;
        case HEX:
            if (!(is_digit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'))) return false;
            if (--f.aux == 0) f.phase = BODY;
            return true;
    }
    return false;
}

Fed feed_number(Frame& f, std::uint8_t b) {
    const bool integer = f.aux != 0;
    const bool digit = is_digit(b);
    switch (f.phase) {
        case MINUS:
            if (b == '0')
                f.phase = ZERO;
            else if (digit)
                f.phase = INT;
            else
                return Fed::Refused;
            return Fed::Taken;
        case ZERO:
        case INT:
            if (digit && f.phase == INT) return Fed::Taken;
            if (!integer && b == '.') {
                f.phase = DOT;
                return Fed::Taken;
            }
            if (!integer && (b == 'e' || b == 'E')) {
                f.phase = EXP_MARK;
                return Fed::Taken;
            }
            return Fed::Ended;
        case DOT:
            if (!digit) return Fed::Refused;
            f.phase = FRAC;
            return Fed::Taken;
        case FRAC:
            if (digit) return Fed::Taken;
            if (b == 'e' || b == 'E') {
                f.phase = EXP_MARK;
                return Fed::Taken;
            }
            return Fed::Ended;
        case EXP_MARK:
            if (b == '+' || b == '-') {
                f.phase = EXP_SIGN;
                return Fed::Taken;
            }
            [[fallthrough]];
        case EXP_SIGN:
            if (!digit) return Fed::Refused;
            f.phase = EXP;
            return Fed::Taken;
        case EXP: return digit ? Fed::Taken : Fed::Ended;
    }
    return Fed::Refused;
}

Fed feed_literal(const CallSchema& s, Frame& f, CallState& st, std::uint8_t b) {
    const PrefixTrie& lit = s.literals[f.ref];
    const std::uint32_t child = trie_child(lit, f.node, b);
    if (child == NO_NODE) return lit.nodes[f.node].terminal ? Fed::Ended : Fed::Refused;
    f.node = child;
    if (trie_leaf(lit, child)) --st.depth;
    return Fed::Taken;
}

bool feed_array(const CallSchema& s, Frame& f, CallState& st, std::uint8_t b) {
    switch (f.phase) {
        case A_FIRST:
            if (b == ']') {
                --st.depth;
                return true;
            }
            f.phase = A_AFTER;
            return begin_value(s, st, f.ref, b);
        case A_AFTER:
            if (b == ',') {
                f.phase = A_NEED;
                return true;
            }
            if (b == ']') {
                --st.depth;
                return true;
            }
            return false;
        case A_NEED: f.phase = A_AFTER; return begin_value(s, st, f.ref, b);
    }
    return false;
}

bool start_key(const ObjectShape& shape, Frame& f, CallState& st) {
    if (shape.open) {
        f.phase = O_COLON;
        f.node = NO_INDEX;
        return push(st, FrameKind::String, BODY, 0, 0);
    }
    if (!any_unseen(shape.key_reach[0], f.seen)) return false;
    f.phase = O_KEY;
    f.node = 0;
    return true;
}

bool feed_object(const CallSchema& s, Frame& f, CallState& st, std::uint8_t b) {
    const ObjectShape& shape = s.objects[f.ref];
    switch (f.phase) {
        case O_FIRST:
        case O_NEED_KEY:
            if (b == '"') return start_key(shape, f, st);
            if (b == '}' && f.phase == O_FIRST && subset(shape.required, f.seen)) {
                --st.depth;
                return true;
            }
            return false;
        case O_KEY: {
            const std::uint32_t child = trie_child(shape.keys, f.node, b);
            if (child == NO_NODE || !any_unseen(shape.key_reach[child], f.seen)) return false;
            const std::uint32_t prop = shape.key_property[child];
            if (prop == NO_INDEX) {
                f.node = child;
            } else {
                set_bit(f.seen, prop);
                f.phase = O_COLON;
                f.node = prop;
            }
            return true;
        }
        case O_COLON:
            if (b != ':') return false;
            f.phase = O_VALUE;
            return true;
        case O_VALUE: {
            f.phase = O_AFTER;
            const std::uint32_t schema = f.node == NO_INDEX ? ANY_VALUE : shape.property_schema[f.node];
            return begin_value(s, st, schema, b);
        }
        case O_AFTER:
            if (b == ',' && (shape.open || any_unseen(shape.all, f.seen))) {
                f.phase = O_NEED_KEY;
                return true;
            }
            if (b == '}' && subset(shape.required, f.seen)) {
                --st.depth;
                return true;
            }
            return false;
    }
    return false;
}

bool feed_call(const CallSchema& s, Frame& f, CallState& st, std::uint8_t b) {
    switch (f.phase) {
        case LEAD:
            if (b == ' ' && f.aux < MAX_LEAD_BLANKS) {
                ++f.aux;
                return true;
            }
            if (b != '{') return false;
            f.phase = OPEN;
            f.node = 1;
            return true;
        case OPEN:
            if (b != static_cast<std::uint8_t>(CALL_OPEN[f.node])) return false;
            if (++f.node == CALL_OPEN.size()) {
                f.phase = NAME;
                f.node = 0;
            }
            return true;
        case NAME: {
            const std::uint32_t child = trie_child(s.names, f.node, b);
            if (child == NO_NODE) return false;
            f.node = child;
            if (s.name_tool[child] != NO_INDEX) {
                f.ref = s.name_tool[child];
                f.phase = MID;
                f.node = 0;
            }
            return true;
        }
        case MID:
            if (b != static_cast<std::uint8_t>(CALL_MID[f.node])) return false;
            if (++f.node == CALL_MID.size()) f.phase = ARGS;
            return true;
        case ARGS: f.phase = CLOSE; return begin_value(s, st, s.tools[f.ref].arguments, b);
        case CLOSE:
            if (b != '}') return false;
            f.phase = DONE;
            return true;
        default: return false;
    }
}

}  // namespace

std::optional<CallSchema> compile_call_schema(std::string_view tools_json, JsonError* error) {
    std::optional<JsonValue> root = parse_json(tools_json, error);
    if (!root) return std::nullopt;
    CallSchema s;
    Compiler c{s};
    {
        Draft any;
        add_type(any, TypeName::Any, ANY_VALUE, OPEN_OBJECT);
        s.values.push_back(any.v);
        s.values[ANY_VALUE].literals = WORD_LITERALS;
        ObjectShape open;
        open.open = true;
        s.objects.push_back(std::move(open));
        PrefixTrie words;
        for (const char* w : {"true", "false", "null"}) trie_insert(words, w);
        s.literals.push_back(std::move(words));
    }
    std::vector<const JsonValue*> entries;
    if (root->kind == JsonKind::Array) {
        for (const JsonValue& item : root->items) entries.push_back(&item);
    } else if (root->kind == JsonKind::Object) {
        entries.push_back(&*root);
    }
    for (const JsonValue* entry : entries) {
        const JsonValue* tool = entry;
        if (!tool->string_member("name")) {
            const JsonValue* fn = tool->member("function");
            if (fn && fn->kind == JsonKind::Object) tool = fn;
        }
        const JsonValue* name = tool->member("name");
        if (name == nullptr || name->kind != JsonKind::String) continue;
        CallTool t;
        t.name = name->text;
        t.raw_name = name->raw;
        t.snake_name = to_snake_case(name->raw);
        t.arguments = c.arguments(tool->member("parameters"));
        s.tools.push_back(std::move(t));
    }
    fill_value_costs(s);
    build_names(s, {});
    return s;
}

bool force_tool(CallSchema& schema, std::string_view name) {
    const bool known =
        std::any_of(schema.tools.begin(), schema.tools.end(), [&](const CallTool& t) { return t.name == name; });
    if (known) build_names(schema, name);
    return known;
}

void offer_all_tools(CallSchema& schema) { build_names(schema, {}); }

CallState call_start() {
    CallState st;
    st.frames[0] = Frame{};
    return st;
}

bool call_feed(const CallSchema& s, CallState& st, std::uint8_t b) {
    // Without a tool no call can be completed, so none may be begun.
    if (s.tools.empty()) return false;
    while (true) {
        Frame& f = st.frames[st.depth - 1];
        Fed fed;
        switch (f.kind) {
            case FrameKind::Call: return feed_call(s, f, st, b);
            case FrameKind::String: return feed_string(f, st, b);
            case FrameKind::Array: return feed_array(s, f, st, b);
            case FrameKind::Object: return feed_object(s, f, st, b);
            case FrameKind::Number: fed = feed_number(f, b); break;
            case FrameKind::Literal: fed = feed_literal(s, f, st, b); break;
            default: return false;
        }
        if (fed != Fed::Ended) return fed == Fed::Taken;
        --st.depth;  // the value ended before this byte; its container reads it
    }
}

namespace {

std::uint32_t frame_rest(const CallSchema& s, const Frame& f) {
    switch (f.kind) {
        case FrameKind::Call:
            switch (f.phase) {
                case LEAD: return add(static_cast<std::uint32_t>(CALL_OPEN.size()), s.name_rest[0]);
                case OPEN: return add(static_cast<std::uint32_t>(CALL_OPEN.size()) - f.node, s.name_rest[0]);
                case NAME: return s.name_rest[f.node];
                case MID:
                    return add(static_cast<std::uint32_t>(CALL_MID.size()) - f.node + 1,
                               s.value_min[s.tools[f.ref].arguments]);
                case ARGS: return add(1, s.value_min[s.tools[f.ref].arguments]);
                case CLOSE: return 1;
                default: return 0;
            }
        case FrameKind::String:
            switch (f.phase) {
                case BODY: return 1;
                case ESC: return 2;
                default: return f.aux + 1u;
            }
        case FrameKind::Number:
            return (f.phase == MINUS || f.phase == DOT || f.phase == EXP_MARK || f.phase == EXP_SIGN) ? 1 : 0;
        case FrameKind::Literal: return s.literal_rest[f.ref][f.node];
        case FrameKind::Array: return f.phase == A_NEED ? add(s.value_min[f.ref], 1) : 1;
        case FrameKind::Object: {
            const ObjectShape& shape = s.objects[f.ref];
            if (shape.open) {
                switch (f.phase) {
                    case O_FIRST:
                    case O_AFTER: return 1;
                    case O_COLON: return 3;  // :0}
                    case O_VALUE: return 2;  // 0}
                    default: return 5;       // "":0}
                }
            }
            switch (f.phase) {
                case O_FIRST: {
                    const std::uint32_t r = required_cost(s, shape, f.seen);
                    return r == 0 ? 1 : add(r, 1);
                }
                case O_KEY: {
                    std::uint32_t best = FAR;
                    for (std::size_t p = 0; p < shape.property_schema.size(); ++p) {
                        if ((f.seen[p / 64] >> (p % 64)) & 1) continue;
                        // The key being written must lead to p.
                        std::uint32_t node = shape.property_node[p];
                        while (shape.key_depth[node] > shape.key_depth[f.node]) {
                            node = shape.key_parent[node];
                        }
                        if (node != f.node) continue;
                        PropertySet seen = f.seen;
                        set_bit(seen, p);
                        const std::uint32_t r =
                            add(shape.property_key[p] - shape.key_depth[f.node] + 1,
                                add(s.value_min[shape.property_schema[p]], object_close_cost(s, shape, seen)));
                        best = std::min(best, r);
                    }
                    return best;
                }
                case O_COLON:
                    return add(1, add(s.value_min[shape.property_schema[f.node]], object_close_cost(s, shape, f.seen)));
                case O_VALUE:
                    return add(s.value_min[shape.property_schema[f.node]], object_close_cost(s, shape, f.seen));
                case O_AFTER: return object_close_cost(s, shape, f.seen);
                default: {  // a key must follow the comma
                    const std::uint32_t r = required_cost(s, shape, f.seen);
                    if (r != 0) return add(r, 1);
                    std::uint32_t best = FAR;
                    for (std::size_t p = 0; p < shape.property_schema.size(); ++p) {
                        if (!((f.seen[p / 64] >> (p % 64)) & 1)) best = std::min(best, entry_cost(s, shape, p));
                    }
                    return add(best, 1);
                }
            }
        }
    }
    return FAR;
}

}  // namespace

std::uint32_t call_rest(const CallSchema& s, const CallState& st) {
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < st.depth; ++i) total = add(total, frame_rest(s, st.frames[i]));
    return total;
}

bool call_complete(const CallState& st) { return st.depth == 1 && st.frames[0].phase == DONE; }

bool call_not_started(const CallState& st) { return st.depth == 1 && st.frames[0].phase == LEAD; }

// ---------------------------------------------------------------------------
// Token mask

namespace {

TokenTrie make_token_trie(std::vector<std::pair<std::string_view, std::uint32_t>> entries) {
    std::sort(entries.begin(), entries.end());
    TokenTrie t;
    std::vector<std::uint32_t> path;  // node index per depth - 1
    std::string_view prev;
    for (const auto& [text, id] : entries) {
        std::size_t common = 0;
        while (common < prev.size() && common < text.size() && common < path.size() && prev[common] == text[common])
            ++common;
        if (common == text.size() && common == path.size() && common == prev.size()) {
            t.ids.push_back(id);  // the same text again: same node
            continue;
        }
        while (path.size() > common) {
            t.skip[path.back()] = static_cast<std::uint32_t>(t.byte.size());
            path.pop_back();
        }
        for (std::size_t k = common; k < text.size(); ++k) {
            path.push_back(static_cast<std::uint32_t>(t.byte.size()));
            t.byte.push_back(static_cast<std::uint8_t>(text[k]));
            t.depth.push_back(static_cast<std::uint32_t>(k + 1));
            t.skip.push_back(0);
            t.id_begin.push_back(static_cast<std::uint32_t>(t.ids.size()));
        }
        t.ids.push_back(id);
        t.max_depth = std::max(t.max_depth, static_cast<std::uint32_t>(text.size()));
        prev = text;
    }
    for (const std::uint32_t node : path) t.skip[node] = static_cast<std::uint32_t>(t.byte.size());
    t.id_begin.push_back(static_cast<std::uint32_t>(t.ids.size()));
    return t;
}

// Whether `text` is made only of plain string content: read inside a string
// it leaves the string where it was (no quote, backslash or control byte,
// whole UTF-8 sequences only).
bool plain_string_text(std::string_view text) {
    CallState st;
    st.depth = 2;
    st.frames[1].kind = FrameKind::String;
    st.frames[1].phase = BODY;
    for (const char c : text) {
        if (!feed_string(st.frames[1], st, static_cast<std::uint8_t>(c)) || st.depth != 2) return false;
    }
    return st.frames[1].phase == BODY;
}

void walk(const CallSchema& s, const TokenTrie& t, CallMaskScratch& scratch, std::vector<std::uint32_t>& allowed,
          std::uint32_t budget) {
    const std::size_t n = t.byte.size();
    CallState* levels = scratch.levels.data();
    for (std::size_t i = 0; i < n;) {
        const std::uint32_t d = t.depth[i];
        CallState& st = levels[d];
        copy_state(st, levels[d - 1]);
        if (!call_feed(s, st, t.byte[i])) {
            i = t.skip[i];
            continue;
        }
        // (A text that leaves too much to write may still lead to a longer one that does not.)
        if (budget == NO_INDEX || call_rest(s, st) <= budget) {
            for (std::uint32_t k = t.id_begin[i]; k < t.id_begin[i + 1]; ++k) allowed.push_back(t.ids[k]);
        }
        ++i;
    }
}

}  // namespace

CallVocabulary make_call_vocabulary(const TokenTable& table) {
    CallVocabulary v;
    v.size = table.size();
    std::vector<std::pair<std::string_view, std::uint32_t>> all, special;
    for (std::size_t id = 0; id < table.size(); ++id) {
        const std::string_view text = table.text(id);
        if (text.empty() || !is_text_id(id)) continue;
        const auto i = static_cast<std::uint32_t>(id);
        all.emplace_back(text, i);
        if (plain_string_text(text)) {
            v.plain.push_back(i);
        } else {
            special.emplace_back(text, i);
        }
    }
    v.all = make_token_trie(std::move(all));
    v.special = make_token_trie(std::move(special));
    return v;
}

CallMaskScratch new_call_mask_scratch(const CallVocabulary& vocab) {
    CallMaskScratch s;
    s.levels.resize(static_cast<std::size_t>(vocab.all.max_depth) + 1);
    return s;
}

void call_mask(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state, CallMaskScratch& scratch,
               std::vector<std::uint32_t>& allowed, std::uint32_t budget) {
    allowed.clear();
    check(scratch.levels.size() > vocab.all.max_depth, "call mask scratch too small");
    copy_state(scratch.levels[0], state);
    const Frame& top = state.frames[state.depth - 1];
    if (top.kind == FrameKind::String && top.phase == BODY) {
        // Plain string text leaves the state (and what is left to write) as it is.
        if (budget == NO_INDEX || call_rest(schema, state) <= budget) {
            allowed.insert(allowed.end(), vocab.plain.begin(), vocab.plain.end());
        }
        walk(schema, vocab.special, scratch, allowed, budget);
    } else {
        walk(schema, vocab.all, scratch, allowed, budget);
    }
}

std::uint32_t call_shortest_step(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state,
                                 CallMaskScratch& scratch, std::uint32_t* rest_after) {
    check(scratch.levels.size() > vocab.all.max_depth, "call mask scratch too small");
    const Frame& top = state.frames[state.depth - 1];
    const TokenTrie& t = top.kind == FrameKind::String && top.phase == BODY ? vocab.special : vocab.all;
    std::uint32_t best = NO_INDEX, best_rest = FAR;
    if (&t == &vocab.special && !vocab.plain.empty()) {
        best = *std::min_element(vocab.plain.begin(), vocab.plain.end());
        best_rest = call_rest(schema, state);
    }
    CallState* levels = scratch.levels.data();
    copy_state(levels[0], state);
    for (std::size_t i = 0; i < t.byte.size();) {
        CallState& st = levels[t.depth[i]];
        copy_state(st, levels[t.depth[i] - 1]);
        if (!call_feed(schema, st, t.byte[i])) {
            i = t.skip[i];
            continue;
        }
        if (t.id_begin[i] < t.id_begin[i + 1]) {
            const std::uint32_t r = call_rest(schema, st);
            for (std::uint32_t k = t.id_begin[i]; k < t.id_begin[i + 1]; ++k) {
                if (r < best_rest || (r == best_rest && t.ids[k] < best)) {
                    best = t.ids[k];
                    best_rest = r;
                }
            }
        }
        ++i;
    }
    if (rest_after) *rest_after = best_rest;
    return best;
}

std::uint32_t call_plan_length(const CallSchema& schema, const CallVocabulary& vocab, const TokenTable& table,
                               const CallState& state, CallMaskScratch& scratch, std::uint32_t limit) {
    CallState st;
    copy_state(st, state);
    for (std::uint32_t n = 0; n <= limit; ++n) {
        if (call_complete(st)) return n;
        std::uint32_t rest = 0;
        const std::uint32_t id = call_shortest_step(schema, vocab, st, scratch, &rest);
        if (id == NO_INDEX || rest >= call_rest(schema, st)) break;  // stuck, or no progress
        for (const char c : table.text(id)) call_feed(schema, st, static_cast<std::uint8_t>(c));
    }
    return limit + 1;
}

}  // namespace tovrel
