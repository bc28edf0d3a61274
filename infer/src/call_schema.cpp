/*
 * Compiles a JSON tools list into flat tables and runs a byte machine over them that accepts calls
 * of the form {"name":"...","arguments":...}. Compiler turns schema nodes into indices of shared
 * values, shapes, strings and number ranges; settle then works out shortest costs, and build_names
 * the offered names, in that order. call_feed moves a stack of frames one byte on, and call_rest
 * adds up the fewest bytes each frame still needs. The token functions walk a trie of the
 * vocabulary with that same machine. fit_to_vocabulary must run on a compiled schema, as it
 * narrows the tables in place.
 */
#include "call_schema.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fault.hpp"
#include "json_number.hpp"
#include "schema_check.hpp"
#include "tokenizer.hpp"
#include "tool_schema.hpp"

namespace tovrel {

namespace {

// The opening quote of the name belongs here and its closing quote to the name entry, so the fixed
// parts fit as {"name":" then f" then ,"arguments": and so on.
constexpr std::string_view CALL_OPEN = "{\"name\":\"";
constexpr std::string_view CALL_MID = ",\"arguments\":";
// Must equal the length of CALL_MID: a comma, two quotes, nine letters and a colon.
constexpr std::uint32_t MID_LEN = 13;  // ,"arguments":

// Costs stop at FAR, so something that cannot be written stays that way through later sums.
std::uint32_t add(std::uint32_t a, std::uint32_t b) { return std::min(FAR, a + b); }

std::uint32_t mul(std::uint32_t a, std::uint32_t b) {
    // The product is formed in 64 bits, since two 32-bit factors could wrap before the comparison.
    const std::uint64_t p = static_cast<std::uint64_t>(a) * b;
    return p >= FAR ? FAR : static_cast<std::uint32_t>(p);
}

// Property 70, for example, is bit 6 of word 1.
void set_bit(PropertySet& s, std::size_t i) { s[i / 64] |= std::uint64_t{1} << (i % 64); }
bool has_bit(const PropertySet& s, std::size_t i) { return (s[i / 64] >> (i % 64)) & 1; }

// True when a has no bit that b lacks; the callers use it to ask whether the required properties
// are all written, or all offered.
bool subset(const PropertySet& a, const PropertySet& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if ((a[i] & ~b[i]) != 0) return false;
    }
    return true;
}

// Whether some property in [lo, hi) is offered and not yet written.
bool any_open_in(const ObjectShape& shape, const PropertySet& seen, std::uint32_t lo, std::uint32_t hi) {
    // Works a word at a time. For properties 3 to 69 the first word drops bits 0 to 2, and the
    // second keeps its low 6 bits.
    for (std::uint32_t w = lo / 64; w * 64 < hi; ++w) {
        std::uint64_t bits = shape.offered[w] & ~seen[w];
        if (w * 64 < lo) bits &= ~std::uint64_t{0} << (lo % 64);
        if ((w + 1) * 64 > hi) bits &= (hi % 64 == 0) ? ~std::uint64_t{0} : ((std::uint64_t{1} << (hi % 64)) - 1);
        if (bits != 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Sorted texts

std::uint32_t text_size(const SortedTexts& t, std::uint32_t i) { return t.end[i] - (i == 0 ? 0 : t.end[i - 1]); }

// `texts` sorted and unique; `extra` one per text or empty.
SortedTexts make_sorted(const std::vector<std::string>& texts, const std::vector<std::uint32_t>& extra) {
    // The texts lie end to end in bytes, and end[i] marks where text i stops. The order must be
    // that of the bytes, because narrow searches it by halves.
    SortedTexts t;
    std::size_t total = 0;
    for (const std::string& s : texts) total += s.size();
    t.bytes.reserve(total);
    t.end.reserve(texts.size());
    for (const std::string& s : texts) {
        t.bytes += s;
        t.end.push_back(static_cast<std::uint32_t>(t.bytes.size()));
    }
    t.extra = extra.empty() ? std::vector<std::uint32_t>(texts.size(), 0) : extra;
    const std::size_t n = texts.size();
    // A tree of minima in an array: the leaves are at n to 2n - 1, node i has children 2i and 2i +
    // 1, and index 0 is unused. range_min reads it.
    t.tree.assign(2 * n, FAR);
    for (std::size_t i = 0; i < n; ++i) t.tree[n + i] = add(text_size(t, static_cast<std::uint32_t>(i)), t.extra[i]);
    // Runs from high to low so that both children are ready before their parent.
    for (std::size_t i = n; i-- > 1;) t.tree[i] = std::min(t.tree[2 * i], t.tree[2 * i + 1]);
    return t;
}

// The least length + extra over texts [lo, hi).
std::uint32_t range_min(const SortedTexts& t, std::uint32_t lo, std::uint32_t hi) {
    // Climbs from both ends of the range and takes a node wherever it sticks out of its parent.
    // With 4 texts and the range 1 to 3, l = 5 and r = 7, so leaves 5 and 6 are taken and the loop
    // ends. An empty range gives FAR.
    const std::size_t n = t.end.size();
    std::uint32_t best = FAR;
    for (std::size_t l = lo + n, r = hi + n; l < r; l >>= 1, r >>= 1) {
        if (l & 1) best = std::min(best, t.tree[l++]);
        if (r & 1) best = std::min(best, t.tree[--r]);
    }
    return best;
}

// Within [lo, hi) (texts sharing their first `pos` bytes), the texts whose
// byte at `pos` is `b`.
std::pair<std::uint32_t, std::uint32_t> narrow(const SortedTexts& t, std::uint32_t lo, std::uint32_t hi,
                                               std::uint32_t pos, std::uint8_t b) {
    if (lo < hi && text_size(t, lo) == pos) ++lo;  // the one text that ends here sorts first
    // Compared as unsigned bytes, which is the order std::string sorts by; signed values would put
    // UTF-8 bytes before ASCII and break the search.
    const auto byte_at = [&](std::uint32_t i) {
        return static_cast<std::uint8_t>(t.bytes[(i == 0 ? 0 : t.end[i - 1]) + pos]);
    };
    // Two searches by halves give the first and the past-the-end text with byte b. For car", cat",
    // dog" the byte c at 0 gives texts 0 and 1, and then t at 2 gives text 1 alone. With no match
    // both ends are equal.
    std::uint32_t a = lo, c = hi;
    while (a < c) {  // first with byte >= b
        const std::uint32_t m = a + (c - a) / 2;
        if (byte_at(m) < b) {
            a = m + 1;
        } else {
            c = m;
        }
    }
    std::uint32_t e = a, f = hi;
    while (e < f) {  // first with byte > b
        const std::uint32_t m = e + (f - e) / 2;
        if (byte_at(m) <= b) {
            e = m + 1;
        } else {
            f = m;
        }
    }
    return {a, e};
}

// ---------------------------------------------------------------------------
// Number ranges: the automaton of plain decimals between two bounds

enum NumberSymbol : std::uint8_t { SYM_MINUS = 0, SYM_DOT = 11, SYMBOLS = 12 };

// Exponent letters have no symbol, so a number under bounds is written as a plain decimal.
int number_symbol(std::uint8_t b) {
    if (b == '-') return SYM_MINUS;
    if (b >= '0' && b <= '9') return 1 + (b - '0');
    if (b == '.') return SYM_DOT;
    return -1;
}

// A missing bound leaves that side open; a strict flag means something only when its bound is set.
struct NumberBounds {
    bool integer = false;
    std::optional<Decimal> lo, hi;
    bool lo_strict = false, hi_strict = false;

    bool unbounded() const { return !lo && !hi; }
};

// Digits of bounds past this many make the bound unenforced.
constexpr std::size_t MAX_BOUND_DIGITS = 400;

// One state of reading a number: where in its syntax, and how the digits read
// so far compare with each bound's digits at the same places.
struct NumberState {
    std::uint8_t phase = 0;  // 0 start, 1 minus, 2 zero, 3 whole digits, 4 dot, 5 fraction digits
    bool negative = false;
    bool zero = true;               // every digit so far is 0
    std::uint32_t count = 0;        // digits of the current part, capped
    std::int8_t cmp[2] = {0, 0};    // lo, hi: the digits so far against the bound's
    std::int8_t whole[2] = {0, 0};  // in the fraction: how the whole parts compared

    // States with equal keys become one state of the automaton, so each field that changes how
    // reading goes on must be in here.
    auto key() const { return std::make_tuple(phase, negative, zero, count, cmp[0], cmp[1], whole[0], whole[1]); }
    bool operator<(const NumberState& o) const { return key() < o.key(); }
};

// The bound pointers lead into the bounds passed in, which must therefore outlive the builder.
struct RangeBuilder {
    const NumberBounds& b;
    const Decimal* bound[2];
    std::uint32_t cap = 0;

    explicit RangeBuilder(const NumberBounds& bounds) : b(bounds) {
        bound[0] = b.lo ? &*b.lo : nullptr;
        bound[1] = b.hi ? &*b.hi : nullptr;
        for (const Decimal* d : bound) {
            if (d)
                cap = std::max<std::uint32_t>(
                    cap, static_cast<std::uint32_t>(std::max(d->whole.size(), d->fraction.size())));
        }
        // One more than the longest bound part, so a count that has hit the cap still differs from
        // a count equal to the bound's. For a bound of 150 the cap is 4, and numbers of 4, 5 or
        // more digits share one count, which keeps the states finite.
        cap += 1;
    }

    // The comparison of the digits read so far with bound k's magnitude, once
    // the number ends here.
    int relation(const NumberState& s, int k) const {
        // Gives -1, 0 or 1 for below, equal to or above bound k. The magnitudes are compared
        // first, and the signs are applied at the end.
        const Decimal& d = *bound[k];
        int mag;
        if (s.phase <= 3) {  // only whole digits
            const std::uint32_t n = static_cast<std::uint32_t>(d.whole.size());
            const std::uint32_t digits = s.phase == 2 ? 0 : s.count;
            // Numbers have no leading zeros, so the one with more whole digits is larger: 99 is
            // below 150 without a look at its digits.
            if (digits != n) {
                mag = digits < n ? -1 : 1;
            } else {
                mag = s.cmp[k];
            }
            // With equal whole parts, a bound that goes on after the dot is the larger one: 12 is
            // below 12.5.
            if (mag == 0 && !d.fraction.empty()) mag = -1;
        } else {
            // The whole parts were compared when the dot was read, and the fraction matters only
            // if they were equal.
            mag = s.whole[k];
            if (mag == 0) {
                mag = s.cmp[k];
                if (mag == 0 && s.count < d.fraction.size()) mag = -1;  // the bound has more (non-zero) digits
            }
        }
        // A minus sign before nothing but zeros does not make the number negative, so -0 and -0.0
        // compare as 0.
        const bool x_neg = s.negative && !s.zero;
        const bool b_neg = d.negative && !d.zero();
        if (s.zero && d.zero()) return 0;
        if (s.zero) return b_neg ? 1 : -1;
        if (x_neg != b_neg) return x_neg ? -1 : 1;
        // For two negative numbers the order of the magnitudes turns round: -7 against -5 has mag
        // 1 and gives -1.
        return x_neg ? -mag : mag;
    }

    bool accepting(const NumberState& s) const {
        // Only a lone zero, whole digits or fraction digits can end a number; a bare minus or a
        // trailing dot cannot.
        if (s.phase != 2 && s.phase != 3 && s.phase != 5) return false;
        if (bound[0]) {
            const int r = relation(s, 0);
            if (r < 0 || (r == 0 && b.lo_strict)) return false;
        }
        if (bound[1]) {
            const int r = relation(s, 1);
            if (r > 0 || (r == 0 && b.hi_strict)) return false;
        }
        return true;
    }

    // The state after one more digit of the whole (whole) or fraction part.
    void digit(NumberState& s, int dgt, bool fraction) const {
        // The place of this digit within its part. At the cap it lies beyond the digits of either
        // bound, so holding the count there loses nothing.
        const std::uint32_t at = s.count;
        if (s.count < cap) ++s.count;
        if (dgt != 0) s.zero = false;
        for (int k = 0; k < 2; ++k) {
            // The first digit that differs decides, and later ones cannot change it.
            if (!bound[k] || s.cmp[k] != 0) continue;
            const std::string& ds = fraction ? bound[k]->fraction : bound[k]->whole;
            // In the fraction a bound that has run out of digits goes on with zeros, so 0.50 still
            // equals 0.5 while 0.51 is above it.
            const int bd = at < ds.size() ? ds[at] - '0' : 0;
            if (!fraction && at >= ds.size()) continue;  // longer than the bound: settled by the count
            if (dgt != bd) s.cmp[k] = static_cast<std::int8_t>(dgt < bd ? -1 : 1);
        }
    }

    std::optional<NumberState> step(NumberState s, int sym) const {
        const bool is_digit = sym >= 1 && sym <= 10;
        // Symbol 1 is the digit 0, so the digit is one less than its symbol.
        const int dgt = sym - 1;
        switch (s.phase) {
            case 0:
                if (sym == SYM_MINUS) {
                    s.phase = 1;
                    s.negative = true;
                    return s;
                }
                // Without a minus the first digit is read just as it is after one.
                [[fallthrough]];
            case 1:
                if (!is_digit) return std::nullopt;
                // A leading zero keeps the count at 0 and allows no further whole digits, as JSON
                // forbids 01.
                if (dgt == 0) {
                    s.phase = 2;
                    return s;
                }
                s.phase = 3;
                digit(s, dgt, false);
                return s;
            case 2:
            case 3:
                if (is_digit && s.phase == 3) {
                    digit(s, dgt, false);
                    return s;
                }
                if (sym == SYM_DOT && !b.integer) {
                    // Stores how the whole parts compared, then clears the digit comparison and
                    // the count so the fraction starts afresh against the bound's fraction.
                    for (int k = 0; k < 2; ++k) {
                        if (!bound[k]) continue;
                        const std::uint32_t n = static_cast<std::uint32_t>(bound[k]->whole.size());
                        const std::uint32_t digits = s.phase == 2 ? 0 : s.count;
                        s.whole[k] = static_cast<std::int8_t>(digits != n ? (digits < n ? -1 : 1) : s.cmp[k]);
                        s.cmp[k] = 0;
                    }
                    s.phase = 4;
                    s.count = 0;
                    return s;
                }
                return std::nullopt;
            case 4:
            case 5:
                if (!is_digit) return std::nullopt;
                s.phase = 5;
                digit(s, dgt, true);
                return s;
        }
        return std::nullopt;
    }
};

// The automaton, or none past `max_states` states (the bounds are then not enforced).
std::optional<NumberRange> build_number_range(const NumberBounds& bounds, std::size_t max_states) {
    // Explores from the start state and numbers the states in the order they are found; the list
    // grows while the loop runs over it.
    RangeBuilder rb(bounds);
    std::map<NumberState, std::uint32_t> ids;
    std::vector<NumberState> states;
    NumberRange r;
    const auto intern = [&](const NumberState& s) {
        auto [it, fresh] = ids.emplace(s, static_cast<std::uint32_t>(states.size()));
        if (fresh) states.push_back(s);
        return it->second;
    };
    // The start state must be number 0: begin_value reads its row directly, and rest[0] is the
    // shortest number within the bounds.
    intern(NumberState{});
    std::vector<std::uint32_t> next;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states.size() > max_states) return std::nullopt;
        // A copy, because intern may add to states and move its storage during the inner loop.
        const NumberState s = states[i];
        r.accept.push_back(rb.accepting(s) ? 1 : 0);
        for (int sym = 0; sym < SYMBOLS; ++sym) {
            const std::optional<NumberState> t = rb.step(s, sym);
            next.push_back(t ? intern(*t) : NO_INDEX);
        }
    }
    // Fewest bytes to an accepting state; ways into states that reach none are cut.
    const std::size_t n = states.size();
    // Accepting states need 0 more bytes. The loop below repeats until no state finds a shorter
    // way, and what remains at FAR cannot end within the bounds.
    r.rest.assign(n, FAR);
    for (std::size_t i = 0; i < n; ++i) {
        if (r.accept[i]) r.rest[i] = 0;
    }
    for (bool changed = true; changed;) {
        changed = false;
        // States were numbered in the order of discovery, so going backwards often meets a
        // successor before the states that lead to it, which saves rounds.
        for (std::size_t i = n; i-- > 0;) {
            for (int sym = 0; sym < SYMBOLS; ++sym) {
                const std::uint32_t t = next[i * SYMBOLS + sym];
                if (t == NO_INDEX || r.rest[t] >= FAR) continue;
                if (r.rest[t] + 1 < r.rest[i]) {
                    r.rest[i] = r.rest[t] + 1;
                    changed = true;
                }
            }
        }
    }
    // With these ways cut, the machine refuses at the first byte that cannot lead to a number: for
    // integers from 5 to 7, both 8 and 1 are refused at once, as more digits would not help.
    for (std::uint32_t& t : next) {
        if (t != NO_INDEX && r.rest[t] >= FAR) t = NO_INDEX;
    }
    r.next = std::move(next);
    return r;
}

// ---------------------------------------------------------------------------
// Compiling schemas

struct TooLarge {};

// What compile returns for a schema that is still being compiled. It is no index into the values,
// so each caller replaces it with ANY_VALUE or passes over it.
constexpr std::uint32_t CYCLE = NO_INDEX - 1;

// A value schema under construction: the literal texts stay a sorted list
// until the schema is final, so that branches can be merged.
struct Draft {
    // While the draft is open, v.literals stays NO_INDEX and the texts are in the list below;
    // finish turns them into an index.
    ValueSchema v;
    std::vector<std::string> literals;

    bool empty() const {
        return !v.string && v.number == NumberKind::None && v.array == NO_INDEX && v.object == NO_INDEX &&
               literals.empty();
    }
};

void add_literal(Draft& d, std::string text) {
    // Keeps the list sorted and free of repeats, which make_sorted and the set_union in merge_into
    // both rely on.
    const auto at = std::lower_bound(d.literals.begin(), d.literals.end(), text);
    if (at == d.literals.end() || *at != text) d.literals.insert(at, std::move(text));
}

// Goes by the spelling, not the value: 3 is an integer text, while 3.0 and 3e0 are not. The
// machine reads integers by the same rule.
bool is_integer_text(std::string_view number) { return number.find_first_of(".eE") == std::string_view::npos; }

// Whether `v` is a value of `type` (for filtering enum values by a declared type).
bool has_type(const JsonDoc& doc, std::uint32_t v, TypeName type) {
    const JsonKind k = doc[v].kind;
    switch (type) {
        case TypeName::String: return k == JsonKind::String;
        case TypeName::Integer: return k == JsonKind::Number && is_integer_text(doc.raw(v));
        case TypeName::Number: return k == JsonKind::Number;
        case TypeName::Boolean: return k == JsonKind::Bool;
        case TypeName::Null: return k == JsonKind::Null;
        case TypeName::Array: return k == JsonKind::Array;
        case TypeName::Object: return k == JsonKind::Object;
        case TypeName::Any: return true;
    }
    return true;
}

// Adds branch `b` to `a` (anyOf): a kind allowed by either is allowed; for a
// kind both give differently (arrays, objects, strings, numbers of one kind),
// `a`'s is kept.
void merge_into(Draft& a, const Draft& b) {
    // The string is taken over together with its spec; a kind is never put together from halves of
    // both branches.
    if (!a.v.string && b.v.string) {
        a.v.string = true;
        a.v.string_spec = b.v.string_spec;
    }
    // Any number replaces integers, as it allows more: an integer from 1 to 5 merged with an
    // unbounded number gives an unbounded number.
    const bool take_number =
        b.v.number != NumberKind::None &&
        (a.v.number == NumberKind::None || (a.v.number == NumberKind::Integer && b.v.number == NumberKind::Any));
    if (take_number) {
        a.v.number = b.v.number;
        a.v.number_range = b.v.number_range;
    }
    if (a.v.array == NO_INDEX && b.v.array != NO_INDEX) {
        a.v.array = b.v.array;
        a.v.min_items = b.v.min_items;
        a.v.max_items = b.v.max_items;
    }
    if (a.v.object == NO_INDEX) a.v.object = b.v.object;
    if (a.literals.empty()) {
        a.literals = b.literals;
    } else {
        std::vector<std::string> both;
        std::set_union(a.literals.begin(), a.literals.end(), b.literals.begin(), b.literals.end(),
                       std::back_inserter(both));
        a.literals = std::move(both);
    }
}

// The shortest value of a schema (see settle), and the cost of each decoded
// byte inside a string for the bytes a vocabulary can write.
std::uint32_t compute_min(const CallSchema& s, const ValueSchema& v);
std::array<std::uint32_t, 256> string_byte_costs(const std::array<bool, 256>& used);

// The byte set used until a vocabulary is known, so that a schema can be compiled and costed
// without one.
const std::array<bool, 256>& every_byte() {
    static const std::array<bool, 256> all = [] {
        std::array<bool, 256> a;
        a.fill(true);
        return a;
    }();
    return all;
}

// In escaped text a bare quote occurs only as the last byte, so no key is the beginning of
// another. feed_object can therefore finish a key as soon as one candidate is left and fully read.
struct Property {
    std::string key;  // escaped text + '"'
    std::uint32_t schema = ANY_VALUE;
    bool required = false;
};

// Writes into the CallSchema and answers with indices into its tables. Each index is made from
// parts that already exist, an order settle depends on later. Results are remembered by schema
// node, and equal parts are stored once.
class Compiler {
public:
    Compiler(const JsonDoc& doc, CallSchema& s, std::size_t limit) : doc_(doc), s_(s), left_(limit) {}

    // One allowance covers the whole tools list and never grows back. The exception ends the
    // compile in compile_call_schema, which drops the half-built schema, so callers need not undo
    // anything.
    void charge(std::size_t bytes) {
        if (bytes > left_) throw TooLarge{};
        left_ -= bytes;
    }

    std::uint32_t arguments(std::uint32_t params);

    // Local references are resolved against this node, so it must be set before arguments runs for
    // a tool.
    void set_root(std::uint32_t root) { root_ = root; }

private:
    const JsonDoc& doc_;
    CallSchema& s_;
    std::size_t left_;
    std::uint32_t root_ = JSON_NONE;
    std::size_t nesting_ = 0;  // compile and meet calls under way
    std::unordered_map<std::uint64_t, std::uint32_t> values_, shapes_;
    // The keys of compile calls still under way; meeting one again means the schema has come back
    // to itself.
    std::unordered_set<std::uint64_t> busy_;
    // Keyed by the ordered pair, so meeting a with b and b with a are two entries.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> meets_, shape_meets_;
    // An automaton cannot be turned back into its bounds, so they are kept beside it for
    // meet_values to combine.
    std::vector<NumberBounds> bounds_;  // per s_.numbers
    // Identical compiled parts are kept once (by their bytes).
    std::unordered_map<std::string, std::uint32_t> same_values_, same_shapes_, same_literals_, same_specs_;

    std::uint32_t keep_value(const ValueSchema& v);

    // Two bits hold the variant and six the depth, so depth must stay below 64 and variant below
    // 4: node 5, depth 3, variant 2 gives 1280 + 12 + 2 = 1294. Depth is part of the key because
    // the same node is cut off sooner when it is reached deeper down.
    static std::uint64_t key(std::uint32_t node, std::size_t depth, unsigned variant) {
        return (static_cast<std::uint64_t>(node) << 8) | (depth << 2) | variant;
    }

    std::uint32_t finish(Draft d);
    Draft draft_of(std::uint32_t index) const;
    std::uint32_t compile(std::uint32_t node, std::size_t depth);
    std::uint32_t compile_node(std::uint32_t node, std::size_t depth);
    std::uint32_t fixed_values(std::uint32_t node, std::size_t depth, const std::vector<TypeName>& types,
                               std::uint32_t values_node, bool single);
    std::uint32_t enum_items(std::uint32_t node, std::size_t depth);
    Draft own_part(std::uint32_t node, std::size_t depth, const std::vector<TypeName>& types, bool combined);
    void add_kind(Draft& d, TypeName t, std::uint32_t node, std::size_t depth);
    std::uint32_t string_spec(std::uint32_t node);
    std::uint32_t spec(StringSpec sp);
    bool number_part(Draft& d, std::uint32_t node, bool integer);
    std::uint32_t range_of(NumberBounds b);
    std::uint32_t shape(std::uint32_t node, std::size_t depth, bool flat);
    std::uint32_t make_shape(std::vector<Property> props, bool open, std::uint32_t open_value);
    std::uint32_t meet(std::uint32_t a, std::uint32_t b);
    std::uint32_t meet_values(std::uint32_t a, std::uint32_t b);
    std::uint32_t meet_shapes(std::uint32_t a, std::uint32_t b);
    bool accepts(std::uint32_t schema, std::string_view text);
    std::optional<std::uint32_t> count_of(std::uint32_t node, std::string_view k) const;
};

// Turns a draft into a stored value schema: unreachable literals are dropped, the rest are
// interned, and keep_value looks for an equal schema.
std::uint32_t Compiler::finish(Draft d) {
    if (d.empty()) return NO_VALUE;  // nothing fits
    // A literal whose first byte leads into a general branch of its kind
    // could never be reached; drop it (the branch takes its bytes).
    std::erase_if(d.literals, [&](const std::string& lit) {
        const char c = lit[0];
        if (c == '"') return d.v.string;
        if (c == '-' || (c >= '0' && c <= '9')) return d.v.number != NumberKind::None;
        if (c == '[') return d.v.array != NO_INDEX;
        if (c == '{') return d.v.object != NO_INDEX;
        return false;
    });
    if (!d.literals.empty()) {
        // The three JSON words together are what an unrestricted schema allows, so they share the
        // list made at the start of the compile.
        if (d.literals == std::vector<std::string>{"false", "null", "true"}) {
            d.v.literals = WORD_LITERALS;
        } else {
            std::string key;
            for (const std::string& lit : d.literals) {
                key += lit;
                // Without a separator the lists 1, 23 and 12, 3 would give the same key.
                key += '\0';  // no JSON text holds a raw NUL
            }
            // The index recorded is the place the push below will fill, so nothing may be added to
            // the list in between.
            auto [it, fresh] = same_literals_.emplace(std::move(key), static_cast<std::uint32_t>(s_.literals.size()));
            if (fresh) {
                charge(it->first.size() * 3 + d.literals.size() * 16 + sizeof(SortedTexts) + 64);
                s_.literals.push_back(make_sorted(d.literals, {}));
            }
            d.v.literals = it->second;
        }
    }
    return keep_value(d.v);
}

std::uint32_t Compiler::keep_value(const ValueSchema& v) {
    // The fields are copied out one by one so that padding bytes stay out of the key. A field
    // added to ValueSchema must be added here too, or two different schemas would be taken for
    // one.
    const std::uint32_t fields[] = {v.string ? 1u : 0u,
                                    static_cast<std::uint32_t>(v.number),
                                    v.array,
                                    v.object,
                                    v.literals,
                                    v.string_spec,
                                    v.number_range,
                                    v.min_items,
                                    v.max_items};
    std::string key(reinterpret_cast<const char*>(fields), sizeof(fields));
    auto [it, fresh] = same_values_.emplace(std::move(key), static_cast<std::uint32_t>(s_.values.size()));
    if (fresh) {
        charge(sizeof(ValueSchema) + 4 + it->first.size() + 64);
        s_.values.push_back(v);
        // Worked out at once because accepts runs the machine during the compile and the machine
        // reads these minima; settle replaces them later.
        s_.value_min.push_back(compute_min(s_, v));
    }
    return it->second;
}

Draft Compiler::draft_of(std::uint32_t index) const {
    Draft d;
    d.v = s_.values[index];
    // Copies the stored texts back into a list, the reverse of what finish does, so that anyOf
    // branches can be merged.
    if (d.v.literals != NO_INDEX) {
        const SortedTexts& t = s_.literals[d.v.literals];
        for (std::uint32_t i = 0; i < t.count(); ++i) d.literals.emplace_back(t.text(i));
    }
    d.v.literals = NO_INDEX;
    return d;
}

std::uint32_t Compiler::compile(std::uint32_t node, std::size_t depth) {
    // A missing schema restricts nothing.
    if (node == JSON_NONE) return ANY_VALUE;
    const JsonNode& n = doc_[node];
    // The schema true allows each value and false allows none.
    if (n.kind == JsonKind::Bool) return n.boolean ? ANY_VALUE : NO_VALUE;
    // Past the depth limit a schema is no longer enforced, which ends the unrolling of one that
    // contains itself through its properties or items.
    if (n.kind != JsonKind::Object || depth > MAX_SCHEMA_DEPTH) return ANY_VALUE;
    const std::uint64_t k = key(node, depth, 0);
    if (auto it = values_.find(k); it != values_.end()) return it->second;
    // The key holds the depth, so this catches a schema that returns to itself at the same depth,
    // through references or combinators. One that returns through properties comes back one level
    // deeper and has another key.
    if (!busy_.insert(k).second) return CYCLE;
    // References and combinators nest without bound in the text's depth.
    if (nesting_ >= MAX_SCHEMA_NESTING) {
        // The key must leave busy_ on this way out too, or a later visit would be taken for a
        // cycle.
        busy_.erase(k);
        return ANY_VALUE;
    }
    ++nesting_;
    const std::uint32_t index = compile_node(node, depth);
    --nesting_;
    busy_.erase(k);
    charge(48);
    values_.emplace(k, index);
    return index;
}

std::optional<std::uint32_t> Compiler::count_of(std::uint32_t node, std::string_view k) const {
    const std::uint32_t m = doc_.member_of(node, k, JsonKind::Number);
    if (m == JSON_NONE) return std::nullopt;
    const std::optional<Decimal> d = parse_decimal(doc_.raw(m), 40);
    // A negative count is treated as if the keyword were absent.
    if (!d || d->negative) return std::nullopt;
    // Counts are whole numbers; a fraction rounds toward what the bound allows.
    Decimal whole = *d;
    // A minLength of 2.5 becomes 3, while a maxLength of 2.5 becomes 2 by leaving out the
    // fraction.
    if (!whole.fraction.empty() && k.starts_with("min")) {
        // ceil
        std::string w = whole.whole.empty() ? "0" : whole.whole;
        int carry = 1;
        // Adds one to the decimal text from the right: 199 becomes 200. A carry left over after
        // the loop needs a new leading 1, so 99 becomes 100.
        for (std::size_t i = w.size(); i-- > 0 && carry;) {
            if (w[i] == '9') {
                w[i] = '0';
            } else {
                ++w[i];
                carry = 0;
            }
        }
        if (carry) w.insert(w.begin(), '1');
        whole.whole = w;
    }
    // Nine digits always fit in 32 bits. Longer counts become the largest number that is not
    // NO_INDEX, since NO_INDEX stands for no limit.
    if (whole.whole.size() > 9) return NO_INDEX - 1;
    return whole.whole.empty() ? 0u : static_cast<std::uint32_t>(std::stoul(whole.whole));
}

std::uint32_t Compiler::spec(StringSpec sp) {
    // A spec without limits must come out as FREE_STRING, because the machine and the mask
    // recognise free strings by that index alone.
    if (sp.min_length == 0 && sp.max_length == NO_INDEX && sp.pattern == NO_INDEX) return FREE_STRING;
    const std::string key(reinterpret_cast<const char*>(&sp), sizeof(sp));
    auto [it, fresh] = same_specs_.emplace(key, static_cast<std::uint32_t>(s_.strings.size()));
    if (fresh) {
        charge(sizeof(StringSpec) + 64);
        s_.strings.push_back(sp);
    }
    return it->second;
}

// The string spec of a schema, NO_INDEX when its limits contradict each other.
std::uint32_t Compiler::string_spec(std::uint32_t node) {
    StringSpec sp;
    if (auto v = count_of(node, "minLength")) sp.min_length = *v;
    if (auto v = count_of(node, "maxLength")) sp.max_length = *v;
    if (sp.max_length != NO_INDEX && sp.min_length > sp.max_length) return NO_INDEX;
    const std::uint32_t pattern = doc_.member_of(node, "pattern", JsonKind::String);
    // A pattern is enforced only when no length limit is in force; with one, the lengths are kept
    // and the pattern is left aside.
    if (pattern != JSON_NONE && sp.min_length == 0 && sp.max_length == NO_INDEX) {
        const std::string text = doc_.string(pattern);
        // Charged before the parse, so a long pattern uses up the allowance before any work is
        // done on it.
        charge(text.size() * 64);
        // A pattern the parser refuses, or one whose automaton passes the limit, is not enforced,
        // and the string stays allowed.
        if (std::optional<Regex> re = parse_regex(text, 4096)) {
            if (std::optional<ByteDfa> dfa = regex_dfa(*re, 256)) {
                charge(dfa->next.size() * 4 + dfa->accept.size() * 4 + 512);
                std::vector<std::uint32_t> rest = dfa_costs(*dfa, string_byte_costs(every_byte()), FAR);
                // Differs from a pattern that is not enforced: here the automaton shows that no
                // text matches, so the string kind is left out.
                if (rest[dfa->start] >= FAR) return NO_INDEX;  // nothing matches
                sp.pattern = static_cast<std::uint32_t>(s_.patterns.size());
                // The two lists share their index, so both must grow together.
                s_.pattern_rest.push_back(std::move(rest));
                s_.patterns.push_back(std::move(*dfa));
            }
        }
    }
    return spec(sp);
}

std::uint32_t Compiler::range_of(NumberBounds b) {
    // NO_INDEX means numbers without enforced bounds, whether none were given or the automaton
    // would have been too big.
    if (b.unbounded()) return NO_INDEX;
    std::optional<NumberRange> r = build_number_range(b, 4 * MAX_BOUND_DIGITS + 64);
    if (!r) return NO_INDEX;
    charge(r->next.size() * 4 + r->rest.size() * 5);
    // The automaton and its bounds are pushed together to keep the two lists in step.
    s_.numbers.push_back(std::move(*r));
    bounds_.push_back(std::move(b));
    return static_cast<std::uint32_t>(s_.numbers.size() - 1);
}

// Adds the numbers of a schema to `d`; false when its bounds leave none.
bool Compiler::number_part(Draft& d, std::uint32_t node, bool integer) {
    NumberBounds b;
    b.integer = integer;
    // Looks for a number under the keyword, so a boolean exclusiveMinimum gives no bound here and
    // is read by flag instead.
    const auto bound = [&](std::string_view k) -> std::optional<Decimal> {
        const std::uint32_t m = doc_.member_of(node, k, JsonKind::Number);
        if (m == JSON_NONE) return std::nullopt;
        return parse_decimal(doc_.raw(m), MAX_BOUND_DIGITS);
    };
    const auto flag = [&](std::string_view k) {
        const std::uint32_t m = doc_.member_of(node, k, JsonKind::Bool);
        return m != JSON_NONE && doc_[m].boolean;
    };
    b.lo = bound("minimum");
    // The boolean form only makes an existing minimum strict; without a minimum it has no effect.
    b.lo_strict = b.lo && flag("exclusiveMinimum");
    if (std::optional<Decimal> x = bound("exclusiveMinimum")) {
        // With both forms given the tighter bound wins, and at equal values the strict one does:
        // minimum 5 with exclusiveMinimum 5 leaves numbers above 5.
        if (!b.lo || compare_decimal(*x, *b.lo) >= 0) {
            b.lo = x;
            b.lo_strict = true;
        }
    }
    b.hi = bound("maximum");
    b.hi_strict = b.hi && flag("exclusiveMaximum");
    if (std::optional<Decimal> x = bound("exclusiveMaximum")) {
        if (!b.hi || compare_decimal(*x, *b.hi) <= 0) {
            b.hi = x;
            b.hi_strict = true;
        }
    }
    const std::uint32_t range = range_of(b);
    // State 0 being unable to reach an end means the range is empty, as for integers above 3 and
    // below 4.
    if (range != NO_INDEX && s_.numbers[range].rest[0] >= FAR) return false;  // the bounds leave nothing
    NumberKind kind = integer ? NumberKind::Integer : NumberKind::Any;
    // A type list with both integer and number ends up with number, in whichever order the two are
    // named.
    if (d.v.number == NumberKind::None || (d.v.number == NumberKind::Integer && kind == NumberKind::Any)) {
        d.v.number = kind;
        d.v.number_range = range;
    }
    return true;
}

// Adds one kind to the draft. A kind whose limits contradict each other is passed over, so the
// others still count; if none is left, finish gives NO_VALUE.
void Compiler::add_kind(Draft& d, TypeName t, std::uint32_t node, std::size_t depth) {
    switch (t) {
        case TypeName::String: {
            if (d.v.string) break;
            const std::uint32_t sp = string_spec(node);
            if (sp == NO_INDEX) break;
            d.v.string = true;
            d.v.string_spec = sp;
            break;
        }
        case TypeName::Integer:
        case TypeName::Number: number_part(d, node, t == TypeName::Integer); break;
        case TypeName::Boolean:
            add_literal(d, "true");
            add_literal(d, "false");
            break;
        case TypeName::Null: add_literal(d, "null"); break;
        case TypeName::Array: {
            if (d.v.array != NO_INDEX) break;
            const std::uint32_t it = doc_.member(node, "items");
            std::uint32_t items = ANY_VALUE;
            // An items that is neither an object nor a boolean, such as a list of schemas, leaves
            // the items unrestricted.
            if (doc_.is(it, JsonKind::Object) || doc_.is(it, JsonKind::Bool)) {
                items = compile(it, depth + 1);
                // A list whose items lead back to this same schema takes any value at that point.
                if (items == CYCLE) items = ANY_VALUE;
            }
            const std::uint32_t lo = count_of(node, "minItems").value_or(0);
            const std::uint32_t hi = count_of(node, "maxItems").value_or(NO_INDEX);
            if (hi != NO_INDEX && lo > hi) break;
            d.v.array = items;
            d.v.min_items = lo;
            d.v.max_items = hi;
            break;
        }
        case TypeName::Object:
            if (d.v.object == NO_INDEX) d.v.object = shape(node, depth, false);
            break;
        case TypeName::Any:
            // Number stands for integers too, so Integer need not be named here.
            for (const TypeName k : {TypeName::String, TypeName::Number, TypeName::Array, TypeName::Object,
                                     TypeName::Boolean, TypeName::Null}) {
                add_kind(d, k, node, depth);
            }
            break;
    }
}

// What a schema's own keywords allow, without its combinators, references and
// fixed values. With no type: what it describes (properties: an object,
// items: an array) when it combines nothing, else any kind.
Draft Compiler::own_part(std::uint32_t node, std::size_t depth, const std::vector<TypeName>& types, bool combined) {
    Draft d;
    std::vector<TypeName> kinds = types;
    if (kinds.empty()) {
        if (!combined && doc_.member(node, "properties") != JSON_NONE) {
            kinds.push_back(TypeName::Object);
        } else if (!combined && doc_.member(node, "items") != JSON_NONE) {
            kinds.push_back(TypeName::Array);
        } else {
            kinds.push_back(TypeName::Any);
        }
    }
    // Kinds are added in the order listed.
    for (const TypeName t : kinds) add_kind(d, t, node, depth);
    return d;
}

// The values of an array schema whose enum lists no arrays (common in tool
// lists): arrays of those values.
std::uint32_t Compiler::enum_items(std::uint32_t node, std::size_t depth) {
    if (depth > MAX_SCHEMA_DEPTH) return ANY_VALUE;
    // Variant 1 keeps this result apart from the plain compile of the same node, which describes
    // the arrays and not their items.
    const std::uint64_t k = key(node, depth, 1);
    if (auto it = values_.find(k); it != values_.end()) return it->second;
    std::uint32_t it = doc_.member(node, "items");
    std::vector<TypeName> types;
    // The filter uses the types of the items, as the enum here lists single items: type array with
    // the enum "a", "b" gives arrays of those two strings.
    if (doc_.is(it, JsonKind::Object)) {
        if (const std::uint32_t t = doc_.member(it, "type"); t != JSON_NONE) {
            if (doc_.is(t, JsonKind::String)) {
                types.push_back(type_named(doc_.string(t)));
            } else if (doc_.is(t, JsonKind::Array)) {
                for (std::uint32_t i = doc_.first(t); i != JSON_NONE; i = doc_[i].next) {
                    types.push_back(doc_.is(i, JsonKind::String) ? type_named(doc_.string(i)) : TypeName::Any);
                }
            }
        }
    } else {
        // Without an items object there are no keywords to check the values against.
        it = JSON_NONE;
    }
    const std::uint32_t values =
        doc_.member(node, "const") != JSON_NONE ? doc_.member(node, "const") : doc_.member(node, "enum");
    const std::uint32_t index = fixed_values(it, depth, types, values, doc_.member(node, "const") != JSON_NONE);
    values_.emplace(k, index);
    return index;
}

// The literal values of enum / const: those of the declared types when any of
// them has one, less those that break the schema's other keywords.
std::uint32_t Compiler::fixed_values(std::uint32_t node, std::size_t, const std::vector<TypeName>& types,
                                     std::uint32_t values_node, bool single) {
    std::vector<std::uint32_t> fixed;
    if (single) {
        fixed.push_back(values_node);
    } else {
        for (std::uint32_t i = doc_.first(values_node); i != JSON_NONE; i = doc_[i].next) fixed.push_back(i);
    }
    // Keywords beyond the plain ones ask for a check of every value.
    bool check = false;
    if (node != JSON_NONE) {
        for (std::uint32_t m = doc_.first(node); m != JSON_NONE && !check; m = doc_[m].next) {
            // These keywords either describe only or are dealt with elsewhere, so a schema made of
            // them needs no checker.
            const std::string_view k = doc_.raw_key(m);
            check = k != "type" && k != "enum" && k != "const" && k != "description" && k != "title" &&
                    k != "default" && k != "examples" && k != "items" && k != "format";
        }
    }
    std::optional<SchemaChecker> checker;
    if (check) checker.emplace(doc_, root_, doc_);
    Draft d;
    // The first pass keeps values of a declared type. If none is left and no check was asked for,
    // the second takes them regardless: type string with the enum 1, 2 still allows 1 and 2.
    for (const bool filter : {true, false}) {
        for (const std::uint32_t v : fixed) {
            const bool typed = types.empty() || std::any_of(types.begin(), types.end(),
                                                            [&](TypeName t) { return has_type(doc_, v, t); });
            if (filter && !typed) continue;
            // Values that break another keyword stay out, so a checked enum can end with no value
            // at all.
            if (checker && !checker->valid(node, v, true)) continue;
            std::string text;
            write_json(doc_, v, text);
            charge(text.size() + 32);
            add_literal(d, std::move(text));
        }
        if (!d.literals.empty() || check) break;
    }
    // The checker's work counts against the allowance too, since a long enum under a costly schema
    // takes time without storing much.
    if (checker) charge(checker->steps() * 8);
    return finish(std::move(d));
}

// Compiles one schema object: fixed values settle it alone; otherwise its own keywords are met
// with the union of anyOf, the union of oneOf, each member of allOf and the target of $ref.
std::uint32_t Compiler::compile_node(std::uint32_t node, std::size_t depth) {
    std::vector<TypeName> types;
    if (const std::uint32_t t = doc_.member(node, "type"); t != JSON_NONE) {
        if (doc_.is(t, JsonKind::String)) {
            types.push_back(type_named(doc_.string(t)));
        } else if (doc_.is(t, JsonKind::Array)) {
            for (std::uint32_t i = doc_.first(t); i != JSON_NONE; i = doc_[i].next) {
                types.push_back(doc_.is(i, JsonKind::String) ? type_named(doc_.string(i)) : TypeName::Any);
            }
        }
    }
    // A type list names each type once (a longer list says nothing more).
    {
        std::vector<TypeName> once;
        for (const TypeName t : types) {
            if (std::find(once.begin(), once.end(), t) == once.end()) once.push_back(t);
        }
        types = std::move(once);
    }

    // enum / const: exactly those values.
    const std::uint32_t c = doc_.member(node, "const");
    const std::uint32_t e = doc_.member_of(node, "enum", JsonKind::Array);
    // An empty enum is passed over, and const comes before enum when both are given.
    if (c != JSON_NONE || (e != JSON_NONE && doc_[e].size != 0)) {
        const std::uint32_t values = c != JSON_NONE ? c : e;
        if (types.size() == 1 && types[0] == TypeName::Array) {
            // A const that is itself an array is a whole value, not a list of items.
            bool lists_arrays = doc_.is(values, JsonKind::Array) && c != JSON_NONE;
            if (c == JSON_NONE) {
                for (std::uint32_t i = doc_.first(values); i != JSON_NONE && !lists_arrays; i = doc_[i].next) {
                    lists_arrays = doc_.is(i, JsonKind::Array);
                }
            }
            if (!lists_arrays) {
                Draft d;
                // The items are one level below the array, as they are for an ordinary items
                // schema.
                d.v.array = enum_items(node, depth + 1);
                d.v.min_items = count_of(node, "minItems").value_or(0);
                d.v.max_items = count_of(node, "maxItems").value_or(NO_INDEX);
                if (d.v.max_items != NO_INDEX && d.v.min_items > d.v.max_items) return NO_VALUE;
                return finish(std::move(d));
            }
        }
        return fixed_values(node, depth, types, values, c != JSON_NONE);
    }

    const std::uint32_t any_of = doc_.member_of(node, "anyOf", JsonKind::Array);
    const std::uint32_t one_of = doc_.member_of(node, "oneOf", JsonKind::Array);
    const std::uint32_t all_of = doc_.member_of(node, "allOf", JsonKind::Array);
    const std::uint32_t ref = doc_.member_of(node, "$ref", JsonKind::String);
    const bool combined = (any_of != JSON_NONE && doc_[any_of].size != 0) ||
                          (one_of != JSON_NONE && doc_[one_of].size != 0) ||
                          (all_of != JSON_NONE && doc_[all_of].size != 0) || ref != JSON_NONE;
    Draft own = own_part(node, depth, types, combined);
    // Without combinators the schema's own keywords are the whole answer.
    if (!combined) return finish(std::move(own));

    // The schema allows what its own keywords and every combinator allow.
    std::uint32_t result = types.empty() && own.v.string && own.v.string_spec == FREE_STRING &&
                                   own.v.number == NumberKind::Any && own.v.number_range == NO_INDEX &&
                                   own.v.array == ANY_VALUE && own.v.min_items == 0 && own.v.max_items == NO_INDEX &&
                                   own.v.object == OPEN_OBJECT && own.literals.size() == 3
                               ? ANY_VALUE
                               : finish(std::move(own));
    // Each group is one union that the value must satisfy. oneOf is treated as anyOf, so a value
    // that fits two branches is allowed.
    for (const std::uint32_t branches : {any_of, one_of}) {
        if (branches == JSON_NONE || doc_[branches].size == 0) continue;
        Draft u;
        bool any = false;
        bool first = true;
        for (std::uint32_t b = doc_.first(branches); b != JSON_NONE; b = doc_[b].next) {
            std::uint32_t i = compile(b, depth);
            // A branch that leads back here adds no limit, so it counts as any value.
            if (i == CYCLE) i = ANY_VALUE;
            any = any || i == ANY_VALUE;
            if (first) {
                u = draft_of(i);
                first = false;
            } else {
                merge_into(u, draft_of(i));
            }
            std::size_t bytes = 0;
            // The merged literals are copied at each branch, so they are charged each time; many
            // branches with long enums would otherwise cost quadratic work for little charge.
            for (const std::string& lit : u.literals) bytes += lit.size() + 32;
            charge(bytes);
        }
        // One unrestricted branch makes the union unrestricted, and the merged draft is then
        // thrown away.
        result = meet(result, any ? ANY_VALUE : finish(std::move(u)));
    }
    if (all_of != JSON_NONE) {
        for (std::uint32_t m = doc_.first(all_of); m != JSON_NONE; m = doc_[m].next) {
            const std::uint32_t i = compile(m, depth);
            // A schema that must fit itself gains no new limit, so the cycle is skipped here
            // instead of being read as any value.
            if (i != CYCLE) result = meet(result, i);
        }
    }
    if (ref != JSON_NONE) {
        const std::uint32_t target = resolve_local_ref(doc_, root_, doc_.string(ref));
        // A reference that cannot be resolved within the tool's parameters is not enforced.
        if (target != JSON_NONE) {
            const std::uint32_t i = compile(target, depth);
            if (i != CYCLE) result = meet(result, i);
        }
    }
    return result;
}

std::uint32_t Compiler::make_shape(std::vector<Property> props, bool open, std::uint32_t open_value) {
    ObjectShape shape;
    shape.open = open;
    shape.open_value = open_value;
    if (props.size() > MAX_PROPERTIES) {
        // Required properties first, then the others in their order.
        std::stable_partition(props.begin(), props.end(), [](const Property& p) { return p.required; });
        // Properties beyond the limit cannot be offered, since a PropertySet has room for a fixed
        // number of bits.
        props.resize(MAX_PROPERTIES);
    }
    // The place in this order is the property's number from here on: the schema list, the required
    // and offered bits and the seen bits of a frame all use it.
    std::sort(props.begin(), props.end(), [](const Property& a, const Property& b) { return a.key < b.key; });
    std::string key(1, open ? 'o' : 'c');
    key.append(reinterpret_cast<const char*>(&open_value), sizeof(open_value));
    for (const Property& p : props) {
        key += p.required ? 'r' : 'p';
        // A fixed-width index followed by a key that ends in its quote keeps neighbouring entries
        // from running into each other.
        key.append(reinterpret_cast<const char*>(&p.schema), sizeof(p.schema));
        key += p.key;  // ends with its closing quote
    }
    auto [it, fresh] = same_shapes_.emplace(std::move(key), static_cast<std::uint32_t>(s_.objects.size()));
    if (!fresh) return it->second;
    std::vector<std::string> keys;
    std::size_t bytes = sizeof(ObjectShape) + it->first.size() + 64;
    for (std::size_t i = 0; i < props.size(); ++i) {
        keys.push_back(props[i].key);
        shape.property_schema.push_back(props[i].schema);
        if (props[i].required) set_bit(shape.required, i);
        // Each property starts as offered; settle takes the bit away when the key or its value
        // cannot be written.
        set_bit(shape.offered, i);
        bytes += props[i].key.size() + 20;
    }
    charge(bytes);
    shape.keys = make_sorted(keys, {});
    s_.objects.push_back(std::move(shape));
    return it->second;
}

std::uint32_t Compiler::shape(std::uint32_t node, std::size_t depth, bool flat) {
    // Flat parameters and an ordinary schema read the same node differently, so they are
    // remembered under separate variants.
    const std::uint64_t k = key(node, depth, flat ? 2 : 3);
    if (auto it = shapes_.find(k); it != shapes_.end()) return it->second;
    const std::uint32_t props = flat ? node : doc_.member_of(node, "properties", JsonKind::Object);
    const std::uint32_t req = flat ? JSON_NONE : doc_.member_of(node, "required", JsonKind::Array);
    const std::uint32_t extra = flat ? JSON_NONE : doc_.member(node, "additionalProperties");
    std::uint32_t index = OPEN_OBJECT;
    // An empty required list counts as no list at all.
    if (props == JSON_NONE && (req == JSON_NONE || doc_[req].size == 0)) {
        // No properties: any keys, unless additionalProperties says otherwise.
        if (doc_.is(extra, JsonKind::Bool) && !doc_[extra].boolean) {
            index = make_shape({}, false, ANY_VALUE);
        } else if (doc_.is(extra, JsonKind::Object)) {
            std::uint32_t v = compile(extra, depth + 1);
            if (v == CYCLE) v = ANY_VALUE;
            // Open with any value is the object already stored as OPEN_OBJECT, so no second copy
            // is made.
            index = v == ANY_VALUE ? OPEN_OBJECT : make_shape({}, true, v);
        }
    } else {
        // Declared properties in text order (a repeated key is one property,
        // its last value as readers keep it), then required ones not declared
        // (any value).
        std::vector<Property> list;
        std::unordered_map<std::string, std::size_t> at;
        for (std::uint32_t m = props == JSON_NONE ? JSON_NONE : doc_.first(props); m != JSON_NONE; m = doc_[m].next) {
            // In flat parameters a member that is not an object describes no property.
            if (flat && doc_[m].kind != JsonKind::Object) continue;
            std::string name = doc_.key(m);
            auto [it, fresh] = at.emplace(name, list.size());
            if (fresh) {
                Property p;
                write_json_string_body(name, p.key);
                p.key += '"';
                list.push_back(std::move(p));
            }
            // Overwritten on each repeat, so the last value wins while the property keeps its
            // first place.
            list[it->second].schema = m;  // the node for now
        }
        for (Property& p : list) {
            // Compiled only now that repeats are settled, so a value replaced by a later one is
            // never compiled.
            std::uint32_t v = compile(p.schema, depth + 1);
            p.schema = v == CYCLE ? ANY_VALUE : v;
        }
        for (std::uint32_t r = req == JSON_NONE ? JSON_NONE : doc_.first(req); r != JSON_NONE; r = doc_[r].next) {
            if (!doc_.is(r, JsonKind::String)) continue;
            std::string name = doc_.string(r);
            auto [it, fresh] = at.emplace(name, list.size());
            if (fresh) {
                Property p;
                write_json_string_body(name, p.key);
                p.key += '"';
                p.schema = ANY_VALUE;
                list.push_back(std::move(p));
            }
            list[it->second].required = true;
        }
        // As soon as something is declared or required the object is closed: other keys are not
        // offered, even where additionalProperties would permit them.
        index = make_shape(std::move(list), false, ANY_VALUE);
    }
    shapes_.emplace(k, index);
    return index;
}

bool Compiler::accepts(std::uint32_t schema, std::string_view text) {
    // One value in an array of them, fed to the machine.
    ValueSchema holder;
    holder.array = schema;
    // A temporary schema at the end of the list lets the array frame below refer to it; it is
    // popped again before returning, so it never shifts a later index.
    s_.values.push_back(holder);
    s_.value_min.push_back(2);
    CallState st;
    st.depth = 1;
    st.frames[0].kind = FrameKind::Array;
    st.frames[0].ref = static_cast<std::uint32_t>(s_.values.size() - 1);
    bool ok = true;
    for (const char c : text) {
        if (!(ok = call_feed(s_, st, static_cast<std::uint8_t>(c)))) break;
    }
    // The closing bracket also ends a number, which cannot know its own end. Depth 1 before it and
    // 0 after it show that the text was exactly one whole value.
    ok = ok && st.depth == 1 && call_feed(s_, st, ']') && st.depth == 0;
    s_.values.pop_back();
    s_.value_min.pop_back();
    return ok;
}

std::uint32_t Compiler::meet_shapes(std::uint32_t a, std::uint32_t b) {
    // An open object with any values restricts nothing, so the other shape is the answer.
    if (a == b || b == OPEN_OBJECT) return a;
    if (a == OPEN_OBJECT) return b;
    const auto k = std::make_pair(a, b);
    if (auto it = shape_meets_.find(k); it != shape_meets_.end()) return it->second;
    // Returns copies, because the meets and make_shape below add to s_.objects and could move what
    // a reference points to.
    const auto list_of = [&](std::uint32_t i) {
        std::vector<Property> out;
        const ObjectShape& sh = s_.objects[i];
        for (std::uint32_t p = 0; p < sh.keys.count(); ++p) {
            out.push_back(Property{std::string(sh.keys.text(p)), sh.property_schema[p], has_bit(sh.required, p)});
        }
        return out;
    };
    const bool open_a = s_.objects[a].open, open_b = s_.objects[b].open;
    const std::uint32_t va = s_.objects[a].open_value, vb = s_.objects[b].open_value;
    std::uint32_t index;
    if (open_a && open_b) {
        // Both take any key, so just the values have to fit both.
        index = make_shape({}, true, meet(va, vb));
    } else if (open_a || open_b) {
        // The open shape limits the values of keys it does not name, so its value schema is
        // applied to each property of the closed one.
        std::vector<Property> list = list_of(open_a ? b : a);
        const std::uint32_t v = open_a ? va : vb;
        for (Property& p : list) p.schema = meet(p.schema, v);
        index = make_shape(std::move(list), false, ANY_VALUE);
    } else {
        std::vector<Property> list = list_of(a);
        // Two closed shapes are joined, not intersected, as each describes part of one object: one
        // with a and one that requires b give an object offering both, with b required. A key in
        // both must fit both schemas.
        for (Property& q : list_of(b)) {
            auto it = std::find_if(list.begin(), list.end(), [&](const Property& p) { return p.key == q.key; });
            if (it == list.end()) {
                list.push_back(std::move(q));
            } else {
                it->schema = meet(it->schema, q.schema);
                it->required = it->required || q.required;
            }
        }
        index = make_shape(std::move(list), false, ANY_VALUE);
    }
    shape_meets_.emplace(k, index);
    return index;
}

// What both schemas allow (allOf).
std::uint32_t Compiler::meet(std::uint32_t i, std::uint32_t j) {
    // An unrestricted side leaves the other as it is, which also keeps such pairs out of the
    // table.
    if (i == j || j == ANY_VALUE) return i;
    if (i == ANY_VALUE) return j;
    if (i == NO_VALUE || j == NO_VALUE) return NO_VALUE;
    const auto k = std::make_pair(i, j);
    if (auto it = meets_.find(k); it != meets_.end()) return it->second;
    if (nesting_ >= MAX_SCHEMA_NESTING) return i;  // the other one is not enforced
    ++nesting_;
    const std::uint32_t index = meet_values(i, j);
    --nesting_;
    meets_.emplace(k, index);
    return index;
}

std::uint32_t Compiler::meet_values(std::uint32_t i, std::uint32_t j) {
    // Copies, since the nested meets can add to s_.values and move its storage.
    const ValueSchema a = s_.values[i], b = s_.values[j];
    Draft r;
    if (a.string && b.string) {
        const StringSpec x = s_.strings[a.string_spec], y = s_.strings[b.string_spec];
        StringSpec z;
        z.min_length = std::max(x.min_length, y.min_length);
        // No limit is NO_INDEX, the largest index value, so the smaller of the two is the limit in
        // force.
        z.max_length = std::min(x.max_length, y.max_length);
        z.pattern = x.pattern != NO_INDEX ? x.pattern : y.pattern;  // one pattern at a time
        // As in string_spec, length limits push the pattern aside.
        if (z.min_length != 0 || z.max_length != NO_INDEX) z.pattern = NO_INDEX;
        if (z.max_length == NO_INDEX || z.min_length <= z.max_length) {
            r.v.string = true;
            r.v.string_spec = spec(z);
        }
    }
    if (a.number != NumberKind::None && b.number != NumberKind::None) {
        // The bounds themselves are met and a new automaton is built from them. A side without a
        // range brings none, so the other side's bounds stand.
        NumberBounds x = a.number_range == NO_INDEX ? NumberBounds{} : bounds_[a.number_range];
        const NumberBounds y = b.number_range == NO_INDEX ? NumberBounds{} : bounds_[b.number_range];
        const bool integer = a.number == NumberKind::Integer || b.number == NumberKind::Integer;
        if (y.lo &&
            (!x.lo || compare_decimal(*y.lo, *x.lo) > 0 || (compare_decimal(*y.lo, *x.lo) == 0 && y.lo_strict))) {
            x.lo = y.lo;
            x.lo_strict = y.lo_strict;
        }
        if (y.hi &&
            (!x.hi || compare_decimal(*y.hi, *x.hi) < 0 || (compare_decimal(*y.hi, *x.hi) == 0 && y.hi_strict))) {
            x.hi = y.hi;
            x.hi_strict = y.hi_strict;
        }
        x.integer = integer;
        const std::uint32_t range = range_of(x);
        // A result without an automaton keeps the numbers without bounds, while an automaton with
        // no way to an end drops the number kind.
        if (range == NO_INDEX || s_.numbers[range].rest[0] < FAR) {
            r.v.number = integer ? NumberKind::Integer : NumberKind::Any;
            r.v.number_range = range;
        }
    }
    if (a.array != NO_INDEX && b.array != NO_INDEX) {
        const std::uint32_t lo = std::max(a.min_items, b.min_items);
        const std::uint32_t hi = std::min(a.max_items, b.max_items);
        if (hi == NO_INDEX || lo <= hi) {
            // An item schema that allows nothing is still stored; the empty array then remains
            // possible when min_items is 0.
            r.v.array = meet(a.array, b.array);
            r.v.min_items = lo;
            r.v.max_items = hi;
        }
    }
    if (a.object != NO_INDEX && b.object != NO_INDEX) r.v.object = meet_shapes(a.object, b.object);
    // A literal survives when the other schema accepts its text. Both directions are needed,
    // because a literal on one side may be covered by a general kind on the other, as "a" is by a
    // plain string.
    const auto keep = [&](const ValueSchema& from, std::uint32_t other) {
        if (from.literals == NO_INDEX) return;
        const SortedTexts& t = s_.literals[from.literals];
        for (std::uint32_t n = 0; n < t.count(); ++n) {
            const std::string text(t.text(n));
            charge(text.size() * 4 + 32);
            if (accepts(other, text)) add_literal(r, text);
        }
    };
    keep(a, j);
    keep(b, i);
    return finish(std::move(r));
}

// A tool's arguments: always an object. Parameters written flat (members
// that are objects, without "properties", "type" or combinators) are its
// properties.
std::uint32_t Compiler::arguments(std::uint32_t params) {
    // Only the object part is set, so the stored schema offers nothing but an object.
    ValueSchema v;
    if (params == JSON_NONE || !(doc_.is(params, JsonKind::Object) || doc_.is(params, JsonKind::Bool))) {
        v.object = OPEN_OBJECT;
    } else if (doc_.is(params, JsonKind::Bool)) {
        if (!doc_[params].boolean) return NO_VALUE;
        v.object = OPEN_OBJECT;
    } else if (flat_parameters(doc_, params)) {
        v.object = shape(params, 0, true);
    } else {
        std::uint32_t i = compile(params, 0);
        if (i == CYCLE) i = ANY_VALUE;
        if (i == NO_VALUE) return NO_VALUE;
        // Other kinds that the parameters allow are dropped here, and a schema that describes no
        // object gives an open one.
        const std::uint32_t object = s_.values[i].object;
        v.object = object != NO_INDEX ? object : OPEN_OBJECT;
    }
    return keep_value(v);
}

// ---------------------------------------------------------------------------
// Shortest ways on and what can be written at all

// One "key":value entry of property p at its shortest.
std::uint32_t entry_cost(const CallSchema& s, const ObjectShape& shape, std::size_t p) {
    // The key text already holds its closing quote, so 2 covers the opening quote and the colon:
    // "city":"" is 5 + 2 + 2 = 9 bytes.
    return add(text_size(shape.keys, static_cast<std::uint32_t>(p)) + 2, s.value_min[shape.property_schema[p]]);
}

// The unseen required entries at their shortest, joined by commas.
std::uint32_t required_cost(const CallSchema& s, const ObjectShape& shape, const PropertySet& seen) {
    std::uint32_t total = 0, count = 0;
    for (std::size_t w = 0; w < seen.size(); ++w) {
        std::uint64_t bits = shape.required[w] & ~seen[w];
        while (bits != 0) {
            const std::size_t p = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            // Clears the lowest set bit, so the loop runs once for each missing property instead
            // of once for each bit.
            bits &= bits - 1;
            total = add(total, entry_cost(s, shape, p));
            ++count;
        }
    }
    // Joining count entries takes count - 1 commas; the braces are left to the caller.
    return count == 0 ? 0 : add(total, count - 1);
}

// After a value inside an object: the unseen required entries, then '}'.
std::uint32_t object_close_cost(const CallSchema& s, const ObjectShape& shape, const PropertySet& seen) {
    const std::uint32_t r = required_cost(s, shape, seen);
    // The 2 is the comma before the first missing entry and the closing brace; with nothing
    // missing the brace alone is left.
    return r == 0 ? 1 : add(r, 2);
}

// A required property that is not offered can never be written, so the object could never be
// closed.
bool shape_satisfiable(const ObjectShape& shape) { return subset(shape.required, shape.offered); }

// Bytes of a string value at its shortest: quotes and content.
std::uint32_t string_min(const CallSchema& s, const ValueSchema& v) {
    if (!v.string) return FAR;
    const StringSpec& sp = s.strings[v.string_spec];
    if (sp.pattern != NO_INDEX) {
        const ByteDfa& dfa = s.patterns[sp.pattern];
        // The pattern's own cost counts the content, and the 2 adds the quotes.
        return add(s.pattern_rest[sp.pattern][dfa.start], 2);
    }
    return add(sp.min_length, 2);
}

std::uint32_t array_min(const CallSchema& s, const ValueSchema& v) {
    if (v.array == NO_INDEX) return FAR;
    // The empty array needs no item, so it works even when the items cannot be written.
    if (v.min_items == 0) return 2;
    const std::uint32_t m = s.value_min[v.array];
    if (m >= FAR) return FAR;
    // Items, commas and brackets: three one-byte items take 3 + 2 + 2 = 7 bytes, as in [0,0,0].
    return add(add(mul(v.min_items, m), v.min_items - 1), 2);
}

std::uint32_t number_min(const CallSchema& s, const ValueSchema& v) {
    if (v.number == NumberKind::None) return FAR;
    // Without bounds a single digit is a number.
    if (v.number_range == NO_INDEX) return 1;
    return s.numbers[v.number_range].rest[0];
}

std::uint32_t object_min(const CallSchema& s, const ValueSchema& v) {
    if (v.object == NO_INDEX) return FAR;
    const ObjectShape& shape = s.objects[v.object];
    if (!shape_satisfiable(shape)) return FAR;
    // Open shapes have no required keys, so {} will do.
    return shape.open ? 2 : add(required_cost(s, shape, PropertySet{}), 2);
}

std::uint32_t compute_min(const CallSchema& s, const ValueSchema& v) {
    // Takes the cheapest of the kinds allowed. The parts a schema refers to must have their minima
    // already.
    std::uint32_t m = std::min({string_min(s, v), number_min(s, v), array_min(s, v), object_min(s, v)});
    if (v.literals != NO_INDEX && s.literals[v.literals].count() != 0) {
        m = std::min(m, range_min(s.literals[v.literals], 0, s.literals[v.literals].count()));
    }
    return m;
}

// The cost of writing decoded byte b inside a string: itself, an escape, or
// never; `used` says which bytes the vocabulary can write.
std::array<std::uint32_t, 256> string_byte_costs(const std::array<bool, 256>& used) {
    std::array<std::uint32_t, 256> cost;
    cost.fill(FAR);
    // An escape takes two bytes, and the vocabulary must be able to write both the backslash and
    // the letter.
    const auto escape = [&](char letter) { return used['\\'] && used[static_cast<unsigned char>(letter)] ? 2u : FAR; };
    for (int b = 0; b < 256; ++b) {
        // Control bytes, the quote and the backslash may not stand bare in a JSON string, so they
        // stay at FAR until an escape below gives them a cost.
        if (b >= 0x20 && b != '"' && b != '\\') cost[b] = used[b] ? 1 : FAR;
    }
    cost['"'] = escape('"');
    cost['\\'] = escape('\\');
    // A slash may be written bare or escaped, so a vocabulary without the bare byte may still have
    // the escape.
    cost['/'] = std::min(cost['/'], escape('/'));
    cost[0x08] = escape('b');
    cost[0x0C] = escape('f');
    cost[0x0A] = escape('n');
    cost[0x0D] = escape('r');
    cost[0x09] = escape('t');
    return cost;
}

std::uint32_t names_extra(const CallSchema& s, std::uint32_t tool) {
    // What follows a name at its least: the middle part, the arguments and the last brace. With {}
    // as arguments this is 13 + 1 + 2 = 16, so {"name":"f","arguments":{}} takes 9 + 2 + 16 = 27
    // bytes.
    return add(MID_LEN + 1, s.value_min[s.tools[tool].arguments]);
}

void build_names(CallSchema& s, std::string_view only) {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    for (std::size_t i = 0; i < s.tools.size(); ++i) {
        const CallTool& t = s.tools[i];
        if (!only.empty() && t.name != only) continue;
        // Tools that share a snake name are called through the first of them, so that one's
        // arguments and writability decide.
        const CallTool& owner = s.tools[t.owner];
        if (!owner.writable || s.value_min[owner.arguments] >= FAR) continue;
        // The closing quote keeps one name from being the beginning of another, so get and get_all
        // part at the byte after the t.
        entries.emplace_back(t.snake_name + '"', t.owner);
    }
    // The first tool of a name wins.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.erase(
        std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        entries.end());
    std::vector<std::string> texts;
    std::vector<std::uint32_t> extra;
    s.name_tool.clear();
    for (auto& [text, tool] : entries) {
        texts.push_back(std::move(text));
        extra.push_back(names_extra(s, tool));
        // Runs parallel to the sorted names, so a place in names leads to its tool.
        s.name_tool.push_back(tool);
    }
    s.names = make_sorted(texts, extra);
}

bool writable_text(std::string_view text, const std::array<bool, 256>& used) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return used[static_cast<unsigned char>(c)]; });
}

// Works out, for the bytes `used` can write, what can be written at all and
// at its shortest: the patterns' ways to a match, which properties are
// offered, every schema's shortest value, and the offered names.
void settle(CallSchema& s, const std::array<bool, 256>& used) {
    // Runs once for all bytes after the compile and again for a vocabulary. It clears offered bits
    // and closes shapes but never restores them, so a schema can be narrowed but not widened
    // again.
    const std::array<std::uint32_t, 256> cost = string_byte_costs(used);
    s.pattern_rest.clear();
    for (const ByteDfa& dfa : s.patterns) s.pattern_rest.push_back(dfa_costs(dfa, cost, FAR));
    for (ObjectShape& shape : s.objects) {
        for (std::uint32_t p = 0; p < shape.keys.count(); ++p) {
            if (!writable_text(shape.keys.text(p), used)) set_bit(shape.unwritable, p);
        }
    }
    // Every schema refers only to schemas and shapes made before it, but for
    // the any-value schema, whose arrays and objects hold any values (and
    // whose shortest value is one byte anyway).
    s.value_min.assign(s.values.size(), FAR);
    std::vector<bool> shape_done(s.objects.size(), false);
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        const ValueSchema& v = s.values[i];
        // A shape is settled just before the first value that uses it, when the minima of its
        // properties are already known; shape_done keeps shared shapes from being gone through
        // again.
        if (v.object != NO_INDEX && v.object != OPEN_OBJECT && !shape_done[v.object]) {
            ObjectShape& shape = s.objects[v.object];
            for (std::uint32_t p = 0; p < shape.keys.count(); ++p) {
                const bool ok = !has_bit(shape.unwritable, p) && s.value_min[shape.property_schema[p]] < FAR;
                // An optional property is simply no longer offered, while a required one makes the
                // object impossible through shape_satisfiable.
                if (!ok) shape.offered[p / 64] &= ~(std::uint64_t{1} << (p % 64));
            }
            // With no value to give, an open object cannot take an entry. Closed and without keys,
            // it can still be written as {}.
            if (shape.open && s.value_min[shape.open_value] >= FAR) shape.open = false;  // only {}
            shape_done[v.object] = true;
        }
        s.value_min[i] = compute_min(s, v);
    }
    for (CallTool& t : s.tools) t.writable = writable_text(t.snake_name + '"', used);
}

// ---------------------------------------------------------------------------
// The machine

enum CallPhase : std::uint8_t { LEAD, OPEN, NAME, MID, ARGS, CLOSE, DONE };
enum StringPhase : std::uint8_t { BODY, ESC, HEX, U8 };
// A number may end in ZERO, INT, FRAC or EXP; the other phases still need a digit.
enum NumberPhase : std::uint8_t { MINUS, ZERO, INT, DOT, FRAC, EXP_MARK, EXP_SIGN, EXP };
// A_FIRST follows the opening bracket, A_AFTER an item and A_NEED a comma, where a closing bracket
// would be wrong.
enum ArrayPhase : std::uint8_t { A_FIRST, A_AFTER, A_NEED };
// The same idea for objects: O_NEED_KEY follows a comma and takes only a quote, while O_FIRST also
// takes the closing brace.
enum ObjectPhase : std::uint8_t { O_FIRST, O_KEY, O_COLON, O_VALUE, O_AFTER, O_NEED_KEY };

// String frame flags.
constexpr std::uint8_t HIGH_SURROGATE_LEAD = 1;  // the first hex digit of \u was d or D

// Ended means the value was whole before this byte and has not used it, so the container must read
// the byte next.
enum class Fed : std::uint8_t { Taken, Refused, Ended };

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

bool push(CallState& st, FrameKind kind, std::uint8_t phase, std::uint32_t ref) {
    // Nesting past the fixed stack is refused like a wrong byte.
    if (st.depth >= MAX_FRAMES) return false;
    Frame& f = st.frames[st.depth++];
    f.kind = kind;
    f.phase = phase;
    // These fields mean different things per kind. A string keeps its character count in lo and
    // its pattern state in hi, a ranged number its state in lo, an array its item count in lo, and
    // literals and keys keep their candidates in lo and hi with the bytes matched in node.
    f.aux = 0;
    f.flags = 0;
    f.ref = ref;
    f.node = 0;
    f.lo = 0;
    f.hi = 0;
    f.seen = PropertySet{};
    return true;
}

// The decoded byte a short escape letter stands for, or -1.
int escaped_byte(std::uint8_t letter) {
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return 0x08;
        case 'f': return 0x0C;
        case 'n': return 0x0A;
        case 'r': return 0x0D;
        case 't': return 0x09;
        default: return -1;
    }
}

constexpr std::uint8_t ESCAPE_LETTERS[] = {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'};

// The pattern's next state after decoded byte b, if it can still reach a match.
std::uint32_t pattern_step(const CallSchema& s, std::uint32_t pattern, std::uint32_t state, std::uint8_t b) {
    const std::uint32_t next = s.patterns[pattern].step(state, b);
    // Refusing a state that can no longer reach a match keeps the string from being led into a
    // dead end.
    if (next == DFA_NONE || s.pattern_rest[pattern][next] >= FAR) return NO_INDEX;
    return next;
}

// Picks the kind from the value's first byte and puts its frame on the stack. The calling frame
// must already be in the phase that follows the value, because a one-byte literal is finished here
// without a frame of its own.
bool begin_value(const CallSchema& s, CallState& st, std::uint32_t schema, std::uint8_t b) {
    const ValueSchema& v = s.values[schema];
    if (b == '"' && v.string) {
        const StringSpec& sp = s.strings[v.string_spec];
        if (sp.pattern != NO_INDEX && s.pattern_rest[sp.pattern][s.patterns[sp.pattern].start] >= FAR) return false;
        if (!push(st, FrameKind::String, BODY, v.string_spec)) return false;
        // For a pattern string hi holds the automaton's state, while lo goes on as the character
        // count.
        if (sp.pattern != NO_INDEX) st.frames[st.depth - 1].hi = s.patterns[sp.pattern].start;
        return true;
    }
    if ((b == '-' || is_digit(b)) && v.number != NumberKind::None) {
        if (v.number_range != NO_INDEX) {
            const NumberRange& r = s.numbers[v.number_range];
            // The start state is row 0, so the symbol alone is the index.
            const std::uint32_t next = r.next[number_symbol(b)];
            if (next == NO_INDEX) return false;
            if (!push(st, FrameKind::Number, 0, v.number_range)) return false;
            // A flag other than 0 tells feed_number and frame_rest to go by the automaton in ref,
            // with its state in lo, instead of by the phases.
            st.frames[st.depth - 1].flags = 1;
            st.frames[st.depth - 1].lo = next;
            return true;
        }
        if (!push(st, FrameKind::Number, b == '-' ? MINUS : b == '0' ? ZERO : INT, 0)) return false;
        // In a number without a range aux marks an integer, which takes neither a dot nor an
        // exponent.
        st.frames[st.depth - 1].aux = v.number == NumberKind::Integer ? 1 : 0;
        return true;
    }
    if (b == '[' && v.array != NO_INDEX) {
        // Refused early, because such an array could be opened but never closed.
        if (v.min_items > 0 && s.value_min[v.array] >= FAR) return false;
        // The array frame keeps the value schema, where the item limits are; the object frame
        // below keeps the shape instead.
        return push(st, FrameKind::Array, A_FIRST, schema);
    }
    if (b == '{' && v.object != NO_INDEX) {
        if (!shape_satisfiable(s.objects[v.object])) return false;
        return push(st, FrameKind::Object, O_FIRST, v.object);
    }
    if (v.literals == NO_INDEX) return false;
    const SortedTexts& lit = s.literals[v.literals];
    // Only literals that no general kind of this schema covers are left here, as finish dropped
    // the others.
    const auto [lo, hi] = narrow(lit, 0, lit.count(), 0, b);
    if (lo == hi) return false;
    if (hi - lo == 1 && text_size(lit, lo) == 1) return true;  // a one-byte value, finished
    if (!push(st, FrameKind::Literal, 0, v.literals)) return false;
    Frame& f = st.frames[st.depth - 1];
    f.lo = lo;
    f.hi = hi;
    // The byte just read counts as the first one matched.
    f.node = 1;
    return true;
}

// Starts a character of a limited string: false when the limit is reached.
bool start_char(const StringSpec& sp, Frame& f) {
    // Called at a character's first byte, so a character of several bytes or an escape counts
    // once.
    if (sp.max_length != NO_INDEX && f.lo >= sp.max_length) return false;
    ++f.lo;
    return true;
}

bool feed_string(const CallSchema& s, Frame& f, CallState& st, std::uint8_t b) {
    const bool free = f.ref == FREE_STRING;
    const StringSpec& sp = s.strings[f.ref];
    const bool pattern = sp.pattern != NO_INDEX;
    switch (f.phase) {
        case BODY:
            if (b == '"') {
                if (!free) {
                    // The quote is refused until enough characters are written and the pattern is
                    // in an accepting state.
                    if (f.lo < sp.min_length) return false;
                    if (pattern && !s.patterns[sp.pattern].accept[f.hi]) return false;
                }
                // The container is already in its after-value phase, so taking the frame off is
                // all there is to do.
                --st.depth;
                return true;
            }
            if (b == '\\') {
                if (!free && !start_char(sp, f)) return false;
                if (pattern) {
                    bool any = false;
                    // A backslash is taken only when some short escape carries the pattern on;
                    // otherwise the string would be stuck after it.
                    for (const std::uint8_t e : ESCAPE_LETTERS) {
                        any = any ||
                              pattern_step(s, sp.pattern, f.hi, static_cast<std::uint8_t>(escaped_byte(e))) != NO_INDEX;
                    }
                    if (!any) return false;
                }
                f.phase = ESC;
                return true;
            }
            if (b < 0x20) return false;
            if (b < 0x80) {
                if (!free && !start_char(sp, f)) return false;
                if (pattern) {
                    const std::uint32_t next = pattern_step(s, sp.pattern, f.hi, b);
                    if (next == NO_INDEX) return false;
                    f.hi = next;
                }
                return true;
            }
            {
                // The limits for the second byte follow the UTF-8 standard: after E0, ED, F0 and
                // F4 they are narrower, which shuts out overlong forms, surrogates and code points
                // above U+10FFFF.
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
                if (!free && !start_char(sp, f)) return false;
                if (pattern) {
                    const std::uint32_t next = pattern_step(s, sp.pattern, f.hi, b);
                    if (next == NO_INDEX) return false;
                    f.hi = next;
                }
                f.phase = U8;
                f.aux = rest;
                // Packs the limits of the next byte into node, the low one in the low 8 bits and
                // the high one above it.
                f.node = static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 8);
            }
            return true;
        case U8: {
            const auto lo = static_cast<std::uint8_t>(f.node & 0xFF);
            const auto hi = static_cast<std::uint8_t>(f.node >> 8);
            if (b < lo || b > hi) return false;
            if (pattern) {
                const std::uint32_t next = pattern_step(s, sp.pattern, f.hi, b);
                if (next == NO_INDEX) return false;
                f.hi = next;
            }
            // Just the second byte can have narrower limits, so the later ones take the full range
            // 80 to BF.
            f.node = 0x80u | (0xBFu << 8);
            if (--f.aux == 0) f.phase = BODY;
            return true;
        }
        case ESC:
            if (b == 'u') {
                if (pattern) return false;  // patterns read short escapes only
                f.phase = HEX;
                f.aux = 4;
                f.flags = 0;
                return true;
            }
            if (escaped_byte(b) >= 0) {
                if (pattern) {
                    const std::uint32_t next =
                        pattern_step(s, sp.pattern, f.hi, static_cast<std::uint8_t>(escaped_byte(b)));
                    if (next == NO_INDEX) return false;
                    f.hi = next;
                }
                f.phase = BODY;
                return true;
            }
            return false;
        case HEX:
            if (!(is_digit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'))) return false;
            if (!free) {
                // A counted string takes no surrogate escapes (a pair would count twice).
                if (f.aux == 4 && (b == 'd' || b == 'D')) f.flags |= HIGH_SURROGATE_LEAD;
                if (f.aux == 3 && (f.flags & HIGH_SURROGATE_LEAD) && !(b >= '0' && b <= '7')) return false;
            }
            if (--f.aux == 0) f.phase = BODY;
            return true;
    }
    return false;
}

Fed feed_number(const CallSchema& s, Frame& f, std::uint8_t b) {
    if (f.flags != 0) {
        const NumberRange& r = s.numbers[f.ref];
        const int sym = number_symbol(b);
        if (sym >= 0) {
            const std::uint32_t next = r.next[static_cast<std::size_t>(f.lo) * SYMBOLS + static_cast<std::size_t>(sym)];
            if (next != NO_INDEX) {
                f.lo = next;
                return Fed::Taken;
            }
        }
        // A byte the automaton cannot take ends the number if it lies within the bounds here. With
        // a minimum of 10, a comma after 1 is refused and after 12 it ends the number.
        return r.accept[f.lo] ? Fed::Ended : Fed::Refused;
    }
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
            // After a leading 0 a further digit falls through to Ended, and the container then
            // refuses it, so 01 is never accepted.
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
            // The sign of an exponent may be left out, so a digit is read here just as it is after
            // a sign.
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
    const SortedTexts& lit = s.literals[f.ref];
    // Of texts that share their first node bytes the shortest sorts first, so looking at the first
    // candidate is enough to know whether one ends here.
    const bool terminal = text_size(lit, f.lo) == f.node;
    const auto [lo, hi] = narrow(lit, f.lo, f.hi, f.node, b);
    // With the literals 1 and 12, a comma after 1 matches neither; 1 is whole, so the value has
    // ended and the container reads the comma.
    if (lo == hi) return terminal ? Fed::Ended : Fed::Refused;
    f.lo = lo;
    f.hi = hi;
    ++f.node;
    // The frame goes as soon as a single text is left and fully read. While a longer one is still
    // possible it stays until the next byte decides.
    if (hi - lo == 1 && text_size(lit, lo) == f.node) --st.depth;
    return Fed::Taken;
}

bool feed_array(const CallSchema& s, Frame& f, CallState& st, std::uint8_t b) {
    const ValueSchema& v = s.values[f.ref];
    // When no item can be written, both a first item and a comma are refused, as they would lead
    // nowhere.
    const bool items_ok = s.value_min[v.array] < FAR;
    switch (f.phase) {
        case A_FIRST:
            if (b == ']') {
                if (v.min_items > 0) return false;
                --st.depth;
                return true;
            }
            if (v.max_items == 0 || !items_ok) return false;
            // The phase and the count move on before the item starts, so the frame is already
            // right when the item ends.
            f.phase = A_AFTER;
            f.lo = 1;
            return begin_value(s, st, v.array, b);
        case A_AFTER:
            if (b == ',') {
                // At the item limit the comma itself is refused, because an item would have to
                // follow it.
                if ((v.max_items != NO_INDEX && f.lo >= v.max_items) || !items_ok) return false;
                f.phase = A_NEED;
                return true;
            }
            if (b == ']') {
                if (f.lo < v.min_items) return false;
                --st.depth;
                return true;
            }
            return false;
        case A_NEED:
            f.phase = A_AFTER;
            ++f.lo;
            return begin_value(s, st, v.array, b);
    }
    return false;
}

bool start_key(const ObjectShape& shape, Frame& f, CallState& st) {
    if (shape.open) {
        // The object waits for the colon while a free string frame on top reads the key. NO_INDEX
        // in node notes that the value follows open_value and not a declared property.
        f.phase = O_COLON;
        f.node = NO_INDEX;
        return push(st, FrameKind::String, BODY, FREE_STRING);
    }
    // The quote is taken only if some offered property is not yet written.
    if (!any_open_in(shape, f.seen, 0, shape.keys.count())) return false;
    f.phase = O_KEY;
    f.lo = 0;
    f.hi = shape.keys.count();
    f.node = 0;
    return true;
}

bool feed_object(const CallSchema& s, Frame& f, CallState& st, std::uint8_t b) {
    const ObjectShape& shape = s.objects[f.ref];
    switch (f.phase) {
        case O_FIRST:
        case O_NEED_KEY:
            if (b == '"') return start_key(shape, f, st);
            // A closing brace is valid here only in an empty object; after a comma a key must
            // follow.
            if (b == '}' && f.phase == O_FIRST && subset(shape.required, f.seen)) {
                --st.depth;
                return true;
            }
            return false;
        case O_KEY: {
            const auto [lo, hi] = narrow(shape.keys, f.lo, f.hi, f.node, b);
            // Candidates already written or not offered are no way on, so a key can neither repeat
            // nor lead to a value that cannot be written.
            if (lo == hi || !any_open_in(shape, f.seen, lo, hi)) return false;
            if (hi - lo == 1 && text_size(shape.keys, lo) == f.node + 1) {
                // Marked as seen once the key is whole, so the cost of what is left no longer
                // counts it.
                set_bit(f.seen, lo);
                f.phase = O_COLON;
                f.node = lo;
            } else {
                f.lo = lo;
                f.hi = hi;
                ++f.node;
            }
            return true;
        }
        case O_COLON:
            if (b != ':') return false;
            f.phase = O_VALUE;
            return true;
        case O_VALUE: {
            // Set before the value starts; begin_value may put a new frame on top or finish a
            // one-byte value at once.
            f.phase = O_AFTER;
            const std::uint32_t schema = f.node == NO_INDEX ? shape.open_value : shape.property_schema[f.node];
            return begin_value(s, st, schema, b);
        }
        case O_AFTER:
            // A comma promises another key, so a closed object needs one that is still open to
            // write.
            if (b == ',' && (shape.open || any_open_in(shape, f.seen, 0, shape.keys.count()))) {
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
            // Some blanks may come before the call; aux counts them so that they cannot go on for
            // ever.
            if (b == ' ' && f.aux < MAX_LEAD_BLANKS) {
                ++f.aux;
                return true;
            }
            if (b != '{') return false;
            f.phase = OPEN;
            // The opening brace was the first byte of CALL_OPEN, so matching goes on at its
            // second.
            f.node = 1;
            return true;
        case OPEN:
            if (b != static_cast<std::uint8_t>(CALL_OPEN[f.node])) return false;
            if (++f.node == CALL_OPEN.size()) {
                f.phase = NAME;
                f.node = 0;
                f.lo = 0;
                f.hi = s.names.count();
            }
            return true;
        case NAME: {
            const auto [lo, hi] = narrow(s.names, f.lo, f.hi, f.node, b);
            if (lo == hi) return false;
            ++f.node;
            if (hi - lo == 1 && text_size(s.names, lo) == f.node) {
                // From here on ref is the tool, and the arguments and the remaining cost are
                // looked up through it.
                f.ref = s.name_tool[lo];
                f.phase = MID;
                f.node = 0;
            } else {
                f.lo = lo;
                f.hi = hi;
            }
            return true;
        }
        case MID:
            if (b != static_cast<std::uint8_t>(CALL_MID[f.node])) return false;
            if (++f.node == CALL_MID.size()) f.phase = ARGS;
            return true;
        // Moves to CLOSE first, so the frame expects the last brace when the arguments end.
        case ARGS: f.phase = CLOSE; return begin_value(s, st, s.tools[f.ref].arguments, b);
        case CLOSE:
            if (b != '}') return false;
            f.phase = DONE;
            return true;
        default: return false;
    }
}

std::size_t compile_limit(std::size_t text_size) {
    // A floor for short texts and a share per input byte for longer ones, so the allowance grows
    // with the text in a straight line.
    return std::max(MAX_COMPILED_FLOOR, text_size * MAX_COMPILED_PER_BYTE);
}

}  // namespace

bool is_json_text(std::string_view tools_json, SchemaError* error) {
    JsonError e;
    if (json_well_formed(tools_json, &e)) return true;
    if (error) {
        error->not_json = true;
        error->message = e.message;
    }
    return false;
}

std::optional<CallSchema> compile_call_schema(std::string_view tools_json, SchemaError* error) {
    JsonError json_error;
    std::optional<JsonDoc> doc = parse_json(tools_json, &json_error);
    if (!doc) {
        if (error) {
            error->not_json = true;
            error->message = json_error.message;
        }
        return std::nullopt;
    }
    CallSchema s;
    {
        // These entries must come first and in this order, as ANY_VALUE, NO_VALUE, OPEN_OBJECT,
        // WORD_LITERALS and FREE_STRING are used as fixed indices into the tables.
        ValueSchema any;
        any.string = true;
        any.number = NumberKind::Any;
        any.array = ANY_VALUE;
        any.object = OPEN_OBJECT;
        any.literals = WORD_LITERALS;
        s.values.push_back(any);
        s.values.push_back(ValueSchema{});  // NO_VALUE
        ObjectShape open;
        open.open = true;
        s.objects.push_back(std::move(open));
        s.literals.push_back(make_sorted({"false", "null", "true"}, {}));
        s.strings.push_back(StringSpec{});
        // One byte for any value, since a single digit will do, and FAR for no value.
        s.value_min = {1, FAR};
    }
    const std::size_t limit = compile_limit(tools_json.size());
    // One compiler for the whole list, so the allowance is shared between the tools and equal
    // parts are stored once.
    Compiler c(*doc, s, limit);
    try {
        std::unordered_map<std::string, std::uint32_t> first_of;  // snake name -> first tool
        for (const ToolEntry& entry : tool_entries(*doc)) {
            const std::uint32_t name = entry.name;
            CallTool t;
            t.name = doc->string(name);
            t.raw_name = std::string(doc->raw(name));
            // Made from the raw text as it stands in the JSON, while name holds the decoded string
            // that force_tool compares with.
            t.snake_name = to_snake_case(t.raw_name);
            const std::uint32_t params = entry.params;
            c.set_root(params);
            t.arguments = c.arguments(params);
            // The index used is the place this tool is about to take. For a repeated snake name
            // emplace keeps the earlier entry, so owner is the first tool with it.
            t.owner = first_of.emplace(t.snake_name, static_cast<std::uint32_t>(s.tools.size())).first->second;
            c.charge(t.name.size() + t.raw_name.size() + t.snake_name.size() + sizeof(CallTool));
            s.tools.push_back(std::move(t));
        }
    } catch (const TooLarge&) {
        if (error) {
            error->not_json = false;
            error->message = "the tools' parameter schemas are too large to follow: compiling them passed " +
                             std::to_string(limit) + " bytes (" + std::to_string(MAX_COMPILED_PER_BYTE) +
                             " per byte of tools_json)";
        }
        return std::nullopt;
    }
    // Must come before build_names, which reads the writable marks and shortest arguments worked
    // out here.
    settle(s, every_byte());
    build_names(s, {});
    return s;
}

// Limits the offered names to one tool, compared by its decoded name. An unknown name changes
// nothing. A known tool that cannot be called leaves no names at all, which offers_a_tool then
// shows.
bool force_tool(CallSchema& schema, std::string_view name) {
    const bool known =
        std::any_of(schema.tools.begin(), schema.tools.end(), [&](const CallTool& t) { return t.name == name; });
    if (known) build_names(schema, name);
    return known;
}

// Rebuilds the names from the whole tool list, which lifts an earlier force_tool.
void offer_all_tools(CallSchema& schema) { build_names(schema, {}); }

// The names list holds only tools that can be called, so an empty one means no call can be made.
bool offers_a_tool(const CallSchema& schema) { return schema.names.count() != 0; }

namespace {

// Why value `v` has no value that can be written, in a few words.
std::string why_no_value(const CallSchema& s, std::uint32_t v, std::size_t depth) {
    if (v == NO_VALUE) return "its schema allows no value";
    const ValueSchema& x = s.values[v];
    // The depth limit keeps the message short and the recursion bounded.
    if (depth < 8 && x.object != NO_INDEX && !shape_satisfiable(s.objects[x.object])) {
        const ObjectShape& shape = s.objects[x.object];
        for (std::uint32_t p = 0; p < shape.keys.count(); ++p) {
            // Looks for the first property that is required but no longer offered, the one that
            // makes the object impossible.
            if (!has_bit(shape.required, p) || has_bit(shape.offered, p)) continue;
            std::string_view key = shape.keys.text(p);
            // Takes off the closing quote stored with the key.
            key.remove_suffix(1);
            if (has_bit(shape.unwritable, p)) {
                return "the vocabulary cannot write its required key \"" + std::string(key) + "\"";
            }
            // Each level puts its key in front, so the message reads as a path down to the cause.
            return "\"" + std::string(key) + "\": " + why_no_value(s, shape.property_schema[p], depth + 1);
        }
    }
    if (!x.string && x.number == NumberKind::None && x.array == NO_INDEX && x.object == NO_INDEX &&
        x.literals != NO_INDEX) {
        return "the vocabulary cannot write any of its allowed values";
    }
    return "its schema allows no value that can be written";
}

}  // namespace

// With an empty name this asks about the whole list: one tool that can be called gives an empty
// answer, and otherwise the reason for the first tool is returned.
std::string why_uncallable(const CallSchema& s, std::string_view name) {
    std::string reason;
    for (const CallTool& t : s.tools) {
        if (!name.empty() && t.name != name) continue;
        const CallTool& owner = s.tools[t.owner];
        if (owner.writable && s.value_min[owner.arguments] < FAR) return std::string();
        if (!reason.empty()) continue;
        reason = "tool \"" + t.name + "\" cannot be called: ";
        reason += !owner.writable ? "the vocabulary cannot write its name"
                                  : "its arguments: " + why_no_value(s, owner.arguments, 0);
    }
    return reason;
}

void fit_to_vocabulary(CallSchema& s, const CallVocabulary& vocab) {
    // Literals go first, because settle takes its minima from these lists.
    for (SortedTexts& set : s.literals) {
        std::vector<std::string> kept;
        bool dropped = false;
        for (std::uint32_t i = 0; i < set.count(); ++i) {
            if (writable_text(set.text(i), vocab.used)) {
                kept.emplace_back(set.text(i));
            } else {
                dropped = true;
            }
        }
        if (dropped) set = make_sorted(kept, {});
    }
    settle(s, vocab.used);
    // Names narrowed to one tool stay narrowed.
    std::vector<std::string> texts;
    std::vector<std::uint32_t> extra, tools;
    // Starts from the names offered now and not from the tool list, and works out their extra cost
    // again, since the shortest arguments may have grown.
    for (std::uint32_t i = 0; i < s.names.count(); ++i) {
        const std::uint32_t tool = s.name_tool[i];
        if (!s.tools[tool].writable || s.value_min[s.tools[tool].arguments] >= FAR) continue;
        texts.emplace_back(s.names.text(i));
        extra.push_back(names_extra(s, tool));
        tools.push_back(tool);
    }
    s.names = make_sorted(texts, extra);
    s.name_tool = std::move(tools);
}

CallState call_start() {
    CallState st;
    st.frames[0] = Frame{};
    return st;
}

// Feeds one byte and says whether it fits. After a refusal the state may be partly changed, as
// frames move on before their value starts, so a caller that goes on needs a copy from before.
bool call_feed(const CallSchema& s, CallState& st, std::uint8_t b) {
    // Without a tool no call can be completed, so none may be begun.
    if (s.names.count() == 0 && st.depth == 1 && st.frames[0].kind == FrameKind::Call) return false;
    while (true) {
        Frame& f = st.frames[st.depth - 1];
        Fed fed;
        switch (f.kind) {
            case FrameKind::Call: return feed_call(s, f, st, b);
            case FrameKind::String: return feed_string(s, f, st, b);
            case FrameKind::Array: return feed_array(s, f, st, b);
            case FrameKind::Object: return feed_object(s, f, st, b);
            case FrameKind::Number: fed = feed_number(s, f, b); break;
            case FrameKind::Literal: fed = feed_literal(s, f, st, b); break;
            default: return false;
        }
        if (fed != Fed::Ended) return fed == Fed::Taken;
        // In [12] the bracket first reaches the number, which has ended; its frame goes, and the
        // array reads the same byte on the next turn.
        --st.depth;  // the value ended before this byte; its container reads it
        // Nothing is left to read the byte, so it does not fit.
        if (st.depth == 0) return false;
    }
}

namespace {

// The rest of an array once `done` items are written (and the last is whole).
std::uint32_t array_close(const CallSchema& s, const ValueSchema& v, std::uint32_t done) {
    if (done >= v.min_items) return 1;
    // Each item still missing costs a comma and its shortest value, and the closing bracket comes
    // last.
    return add(mul(v.min_items - done, add(s.value_min[v.array], 1)), 1);
}

std::uint32_t string_rest(const CallSchema& s, const Frame& f) {
    if (f.ref == FREE_STRING) {
        switch (f.phase) {
            case BODY: return 1;
            case ESC: return 2;
            default: return f.aux + 1u;
        }
    }
    const StringSpec& sp = s.strings[f.ref];
    if (sp.pattern != NO_INDEX) {
        const std::vector<std::uint32_t>& rest = s.pattern_rest[sp.pattern];
        switch (f.phase) {
            case BODY: return add(rest[f.hi], 1);
            case ESC: {
                std::uint32_t best = FAR;
                // The backslash is already written, so the 2 is the escape letter and the closing
                // quote.
                for (const std::uint8_t e : ESCAPE_LETTERS) {
                    const std::uint32_t next =
                        pattern_step(s, sp.pattern, f.hi, static_cast<std::uint8_t>(escaped_byte(e)));
                    if (next != NO_INDEX) best = std::min(best, add(rest[next], 2));
                }
                return best;
            }
            case U8: {
                // The character's last bytes first: the automaton may not know
                // it is inside one (a search starts again at every byte).
                const ByteDfa& dfa = s.patterns[sp.pattern];
                const auto lo = static_cast<std::uint8_t>(f.node & 0xFF);
                const auto hi = static_cast<std::uint8_t>(f.node >> 8);
                // Tries the ways to finish the character and adds the pattern's cost from where
                // each one ends. Only the first of these bytes has the narrowed limits.
                const auto finish = [&](auto&& self, std::uint32_t state, std::uint32_t left, std::uint8_t a,
                                        std::uint8_t b) -> std::uint32_t {
                    if (left == 0) return rest[state];
                    std::uint32_t best = FAR;
                    std::vector<bool> seen(dfa.classes, false);
                    for (unsigned byte = a; byte <= b; ++byte) {
                        const std::uint8_t c = dfa.byte_class[byte];
                        // Bytes of one class lead to the same state, so one byte for each class is
                        // enough.
                        if (seen[c]) continue;
                        seen[c] = true;
                        const std::uint32_t next = dfa.step(state, static_cast<std::uint8_t>(byte));
                        if (next == DFA_NONE || rest[next] >= FAR) continue;
                        best = std::min(best, add(1, self(self, next, left - 1, 0x80, 0xBF)));
                    }
                    return best;
                };
                return add(finish(finish, f.hi, f.aux, lo, hi), 1);
            }
            default: return FAR;  // no \u escapes under a pattern
        }
    }
    // Each character still missing costs at least one byte. One begun by a backslash or a first
    // byte is already counted in lo.
    const std::uint32_t chars = f.lo >= sp.min_length ? 0 : sp.min_length - f.lo;
    switch (f.phase) {
        case BODY: return add(chars, 1);
        case ESC: return add(chars, 2);
        default: return add(chars, f.aux + 1u);
    }
}

// Counts the bytes this frame itself must still see, leaving out a value in progress above it,
// which has its own frame.
std::uint32_t frame_rest(const CallSchema& s, const Frame& f) {
    switch (f.kind) {
        case FrameKind::Call:
            switch (f.phase) {
                case LEAD:
                    return add(static_cast<std::uint32_t>(CALL_OPEN.size()), range_min(s.names, 0, s.names.count()));
                case OPEN:
                    return add(static_cast<std::uint32_t>(CALL_OPEN.size()) - f.node,
                               range_min(s.names, 0, s.names.count()));
                case NAME: {
                    const std::uint32_t m = range_min(s.names, f.lo, f.hi);
                    // The stored cost covers the whole name, so the bytes already matched are
                    // taken off.
                    return m >= FAR ? FAR : m - f.node;
                }
                case MID:
                    // The rest of the middle part, the arguments and the last brace.
                    return add(static_cast<std::uint32_t>(CALL_MID.size()) - f.node + 1,
                               s.value_min[s.tools[f.ref].arguments]);
                case ARGS: return add(1, s.value_min[s.tools[f.ref].arguments]);
                case CLOSE: return 1;
                default: return 0;
            }
        case FrameKind::String: return string_rest(s, f);
        case FrameKind::Number:
            if (f.flags != 0) return s.numbers[f.ref].rest[f.lo];
            // A number that can end here needs nothing more, because its end is marked by the
            // container's next byte; the four unfinished phases need one digit.
            return (f.phase == MINUS || f.phase == DOT || f.phase == EXP_MARK || f.phase == EXP_SIGN) ? 1 : 0;
        case FrameKind::Literal: {
            const std::uint32_t m = range_min(s.literals[f.ref], f.lo, f.hi);
            return m >= FAR ? FAR : m - f.node;
        }
        case FrameKind::Array: {
            const ValueSchema& v = s.values[f.ref];
            switch (f.phase) {
                case A_FIRST:
                    // Like array_min, but with the opening bracket already written, so 1 is added
                    // instead of 2.
                    return v.min_items == 0 ? 1 : add(add(mul(v.min_items, s.value_min[v.array]), v.min_items - 1), 1);
                case A_AFTER: return array_close(s, v, f.lo);
                // After a comma one item is due, and the close is then counted as if that item
                // were done.
                default: return add(s.value_min[v.array], array_close(s, v, f.lo + 1));
            }
        }
        case FrameKind::Object: {
            const ObjectShape& shape = s.objects[f.ref];
            if (shape.open) {
                const std::uint32_t vm = s.value_min[shape.open_value];
                switch (f.phase) {
                    case O_FIRST:
                    case O_AFTER: return 1;
                    case O_COLON: return add(vm, 2);  // :0}
                    case O_VALUE: return add(vm, 1);  // 0}
                    default: return add(vm, 4);       // "":0}
                }
            }
            switch (f.phase) {
                case O_FIRST: {
                    const std::uint32_t r = required_cost(s, shape, f.seen);
                    // With the opening brace written, what is left is the missing entries and the
                    // closing brace.
                    return r == 0 ? 1 : add(r, 1);
                }
                case O_KEY: {
                    std::uint32_t best = FAR;
                    for (std::uint32_t p = f.lo; p < f.hi; ++p) {
                        if (has_bit(f.seen, p) || !has_bit(shape.offered, p)) continue;
                        // A trial copy: choosing p fills it in, so the cost of closing must not
                        // count p among the missing required ones again.
                        PropertySet seen = f.seen;
                        set_bit(seen, p);
                        const std::uint32_t r =
                            add(text_size(shape.keys, p) - f.node + 1,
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
                    // The comma is already written, so the missing required entries follow at
                    // once, with 1 for the closing brace.
                    if (r != 0) return add(r, 1);
                    // With nothing required left, the comma still needs an entry, so the cheapest
                    // open one is counted.
                    std::uint32_t best = FAR;
                    for (std::uint32_t p = 0; p < shape.keys.count(); ++p) {
                        if (!has_bit(f.seen, p) && has_bit(shape.offered, p))
                            best = std::min(best, entry_cost(s, shape, p));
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
    // The frames simply add up, because a container moves to its after-value phase before the
    // value's frame is put on, and so counts no byte twice.
    for (std::uint32_t i = 0; i < st.depth; ++i) total = add(total, frame_rest(s, st.frames[i]));
    return total;
}

bool call_complete(const CallState& st) { return st.depth == 1 && st.frames[0].phase == DONE; }

bool call_not_started(const CallState& st) { return st.depth == 1 && st.frames[0].phase == LEAD; }

// ---------------------------------------------------------------------------
// Token mask

namespace {

TokenTrie make_token_trie(std::vector<std::pair<std::string_view, std::uint32_t>> entries) {
    // Sorted texts come in trie order, so the nodes can be written straight into arrays, parents
    // before children, and each node's subtree is one unbroken run.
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
            // A node left behind has its subtree complete, so skip gets the index just past it.
            t.skip[path.back()] = static_cast<std::uint32_t>(t.byte.size());
            path.pop_back();
        }
        for (std::size_t k = common; k < text.size(); ++k) {
            path.push_back(static_cast<std::uint32_t>(t.byte.size()));
            t.byte.push_back(static_cast<std::uint8_t>(text[k]));
            t.depth.push_back(static_cast<std::uint32_t>(k + 1));
            t.skip.push_back(0);
            // A node's ids are added right after it is made, so they run from its own id_begin to
            // that of the next node. For a with id 7 and ab with id 9, ids is 7, 9, id_begin is 0,
            // 1, 2 and skip is 2, 2.
            t.id_begin.push_back(static_cast<std::uint32_t>(t.ids.size()));
        }
        t.ids.push_back(id);
        t.max_depth = std::max(t.max_depth, static_cast<std::uint32_t>(text.size()));
        prev = text;
    }
    for (const std::uint32_t node : path) t.skip[node] = static_cast<std::uint32_t>(t.byte.size());
    // A last entry beyond the nodes, so the final node's ids have an end too.
    t.id_begin.push_back(static_cast<std::uint32_t>(t.ids.size()));
    // Forks on the way to each node: a node (or the root) forks when its
    // first child's subtree does not reach its own end.
    const std::size_t n = t.byte.size();
    std::vector<std::uint32_t> stack;  // forks up to the node at each depth
    const bool root_forks = n != 0 && t.skip[0] < n;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t d = t.depth[i];
        stack.resize(d);
        const std::uint32_t above = d == 1 ? (root_forks ? 1 : 0) : stack[d - 2];
        const bool forks = i + 1 < n && t.depth[i + 1] == d + 1 && t.skip[i + 1] < t.skip[i];
        stack[d - 1] = above + (forks ? 1 : 0);
        // Counts the forks strictly above a node, which is how many saved states walk_trie may
        // hold when it gets there.
        t.max_forks = std::max(t.max_forks, above);
    }
    return t;
}

// Whether `text` is made only of plain string content: read inside a free
// string it leaves the string where it was (no quote, backslash or control
// byte, whole UTF-8 sequences only).
bool plain_string_text(std::string_view text) {
    // feed_string looks only at the string specs, so a schema with the one free spec is enough
    // here.
    static const CallSchema none = [] {
        CallSchema s;
        s.strings.push_back(StringSpec{});
        return s;
    }();
    CallState st;
    // The string sits at depth 2, so a closing quote shows as a drop in depth even though
    // feed_string takes it.
    st.depth = 2;
    st.frames[1].kind = FrameKind::String;
    st.frames[1].phase = BODY;
    st.frames[1].ref = FREE_STRING;
    for (const char c : text) {
        if (!feed_string(none, st.frames[1], st, static_cast<std::uint8_t>(c)) || st.depth != 2) return false;
    }
    // A text that stops within a character ends in U8 and is not plain, since the next token would
    // then not be free.
    return st.frames[1].phase == BODY;
}

// Walks the trie from `state`, calling visit(i, st) for every node i whose
// bytes the machine takes (st: the state after them). A copy of the state is
// kept only where the trie forks, so the walk needs max_forks + 2 states
// whatever the length of the texts.
template <class Visit>
void walk_trie(const CallSchema& s, const TokenTrie& t, const CallState& state, CallMaskScratch& scratch,
               Visit&& visit) {
    const std::size_t n = t.byte.size();
    if (n == 0) return;
    CallState* saved = scratch.levels.data();  // [1 ..]: states at forks, by depth below
    std::vector<std::uint32_t>& at = scratch.depths;
    // The last slot is the working state and the slots from 0 up are the saved ones; the size set
    // in new_call_mask_scratch keeps the two from meeting.
    CallState& cur = scratch.levels.back();
    copy_state(saved[0], state);
    // at[k] is the trie depth of saved[k], with depth 0 for the state the walk starts from.
    at.assign(1, 0);
    std::uint32_t cur_depth = 0;
    bool valid = true;
    copy_state(cur, state);
    for (std::size_t i = 0; i < n;) {
        const std::uint32_t d = t.depth[i];
        if (!valid || cur_depth != d - 1) {
            while (at.back() > d - 1) at.pop_back();
            // Reached when this node is not a child of the last one taken. The parent's state was
            // saved when an earlier child was visited, and saves deeper than the parent have just
            // been dropped.
            copy_state(cur, saved[at.size() - 1]);
            cur_depth = d - 1;
            valid = true;
        }
        // Keep the parent's state when another child follows this one.
        const std::size_t after = t.skip[i];
        // Saved only if a sibling follows and the parent's state is not already on top, so a long
        // text without forks costs no copies.
        if (after < n && t.depth[after] == d && at.back() != d - 1) {
            copy_state(saved[at.size()], cur);
            at.push_back(d - 1);
        }
        if (!call_feed(s, cur, t.byte[i])) {
            valid = false;
            // Texts that begin with a refused piece are refused as well, so the whole subtree is
            // passed over.
            i = after;
            continue;
        }
        cur_depth = d;
        visit(i, cur);
        ++i;
    }
}

}  // namespace

CallVocabulary make_call_vocabulary(TokenTable table) {
    CallVocabulary v;
    v.size = table.size();
    std::vector<std::pair<std::string_view, std::uint32_t>> all, special;
    // The table moves into v before texts are read from it, so the views gathered below point into
    // storage that stays in place while the tries are built.
    v.texts = std::move(table);
    for (std::size_t id = 0; id < v.texts.size(); ++id) {
        const std::string_view text = v.texts.text(id);
        if (text.empty() || !is_text_id(id)) continue;
        const auto i = static_cast<std::uint32_t>(id);
        all.emplace_back(text, i);
        v.max_text = std::max(v.max_text, static_cast<std::uint32_t>(text.size()));
        // Collects each byte that some token holds; fit_to_vocabulary uses this set to decide what
        // can be written.
        for (const char c : text) v.used[static_cast<unsigned char>(c)] = true;
        if (plain_string_text(text)) {
            // Plain tokens leave a free string as it was, so the mask can add them together
            // without feeding them one by one.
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
    // Room for the start state, one state for each fork, and the working state at the end.
    s.levels.resize(static_cast<std::size_t>(std::max(vocab.all.max_forks, vocab.special.max_forks)) + 3);
    s.depths.reserve(s.levels.size());
    return s;
}

namespace {

bool in_free_string(const CallState& state) {
    const Frame& top = state.frames[state.depth - 1];
    // The phase must be BODY: within an escape or a character, plain text is not free to follow.
    return top.kind == FrameKind::String && top.phase == BODY && top.ref == FREE_STRING;
}

void check_scratch(const CallVocabulary& vocab, const CallMaskScratch& scratch) {
    check(scratch.levels.size() >= static_cast<std::size_t>(std::max(vocab.all.max_forks, vocab.special.max_forks)) + 3,
          "call mask scratch too small");
}

}  // namespace

void call_mask(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state, CallMaskScratch& scratch,
               std::vector<std::uint32_t>& allowed, std::uint32_t budget) {
    // The ids come out in text order, after the plain ones if the state is in a free string, so
    // they are not sorted by number.
    allowed.clear();
    check_scratch(vocab, scratch);
    const bool free = in_free_string(state);
    if (free) {
        // Plain string text leaves the state (and what is left to write) as it is.
        if (budget == NO_INDEX || call_rest(schema, state) <= budget) {
            allowed.insert(allowed.end(), vocab.plain.begin(), vocab.plain.end());
        }
    }
    const TokenTrie& t = free ? vocab.special : vocab.all;
    walk_trie(schema, t, state, scratch, [&](std::size_t i, const CallState& st) {
        // A node without ids is only a step on the way to longer texts.
        if (t.id_begin[i] == t.id_begin[i + 1]) return;
        // (A text that leaves too much to write may still lead to a longer one that does not.)
        if (budget == NO_INDEX || call_rest(schema, st) <= budget) {
            for (std::uint32_t k = t.id_begin[i]; k < t.id_begin[i + 1]; ++k) allowed.push_back(t.ids[k]);
        }
    });
}

std::uint32_t call_shortest_step(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state,
                                 CallMaskScratch& scratch, std::uint32_t* rest_after) {
    check_scratch(vocab, scratch);
    const bool free = in_free_string(state);
    const TokenTrie& t = free ? vocab.special : vocab.all;
    std::uint32_t best = NO_INDEX, best_rest = FAR;
    if (free && !vocab.plain.empty()) {
        // The plain tokens all leave the same rest, so the one with the lowest id stands for them.
        best = *std::min_element(vocab.plain.begin(), vocab.plain.end());
        best_rest = call_rest(schema, state);
    }
    walk_trie(schema, t, state, scratch, [&](std::size_t i, const CallState& st) {
        if (t.id_begin[i] == t.id_begin[i + 1]) return;
        const std::uint32_t r = call_rest(schema, st);
        for (std::uint32_t k = t.id_begin[i]; k < t.id_begin[i + 1]; ++k) {
            // At an equal rest the lower id wins, so the choice does not depend on the order of
            // the walk.
            if (r < best_rest || (r == best_rest && t.ids[k] < best)) {
                best = t.ids[k];
                best_rest = r;
            }
        }
    });
    // FAR here together with NO_INDEX as the result means that no token fits the state.
    if (rest_after) *rest_after = best_rest;
    return best;
}

std::uint32_t call_plan_length(const CallSchema& schema, const CallVocabulary& vocab, const CallState& state,
                               CallMaskScratch& scratch, std::uint32_t limit) {
    CallState st;
    // Works on a copy, so asking for a plan leaves the caller's state alone.
    copy_state(st, state);
    for (std::uint32_t n = 0; n <= limit; ++n) {
        if (call_complete(st)) return n;
        std::uint32_t rest = 0;
        const std::uint32_t id = call_shortest_step(schema, vocab, st, scratch, &rest);
        // Each step must lower what is left to write, or the loop could spend its turns without
        // getting nearer to the end.
        if (id == NO_INDEX || rest >= call_rest(schema, st)) break;  // stuck, or no progress
        for (const char c : vocab.texts.text(id)) call_feed(schema, st, static_cast<std::uint8_t>(c));
    }
    // One more than the limit says that the greedy plan did not finish a call within it.
    return limit + 1;
}

}  // namespace tovrel
