/*
 * Compiles a regular expression into an automaton that reads UTF-8 bytes, then searches text with
 * it or turns it into a table. Parser builds a syntax tree, and Builder turns the tree into linked
 * states, with code point ranges broken into byte ranges. regex_search follows the set of states
 * that are live after each byte, while regex_dfa numbers those sets in advance and dfa_costs
 * measures how far each one is from acceptance. Both searches share closure, and both look for a
 * match anywhere in the text unless ^ or $ ties it down. Parser and Builder report failure through
 * an `ok` flag that stays false once cleared, and parse_regex then returns nothing.
 */
#include "pattern.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace tovrel {

namespace {

constexpr std::uint32_t MAX_CODE_POINT = 0x10FFFF;

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // code point ranges, inclusive

// Sorted, merged, without surrogates.
Ranges normalised(Ranges r) {
    // Sorting by lower end lets one pass merge ranges that overlap or touch: 0-9 and the range
    // starting at the next code point become one.
    std::sort(r.begin(), r.end());
    Ranges out;
    for (auto [lo, hi] : r) {
        if (!out.empty() && lo <= out.back().second + 1) {
            out.back().second = std::max(out.back().second, hi);
        } else {
            out.emplace_back(lo, hi);
        }
    }
    // Surrogates have no UTF-8 encoding, so they are cut out here: D000..E100 becomes D000..D7FF
    // and E000..E100.
    Ranges cut;
    for (auto [lo, hi] : out) {
        if (hi < 0xD800 || lo > 0xDFFF) {
            cut.emplace_back(lo, hi);
            continue;
        }
        if (lo < 0xD800) cut.emplace_back(lo, 0xD7FF);
        if (hi > 0xDFFF) cut.emplace_back(0xE000, hi);
    }
    return cut;
}

// Collects the gaps between the sorted ranges: for 0-9 these are 0..0x2F and 0x3A to the end. The
// input has lost its surrogates, so they show up as a gap, and the last normalised call removes
// them again.
Ranges complement(const Ranges& r) {
    Ranges out;
    std::uint32_t next = 0;
    for (auto [lo, hi] : normalised(r)) {
        if (lo > next) out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    if (next <= MAX_CODE_POINT) out.emplace_back(next, MAX_CODE_POINT);
    return normalised(out);
}

const Ranges& digit_ranges() {
    static const Ranges r = {{'0', '9'}};
    return r;
}
const Ranges& word_ranges() {
    static const Ranges r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    return r;
}
const Ranges& space_ranges() {
    // ECMAScript's WhiteSpace and LineTerminator.
    static const Ranges r = normalised({{0x09, 0x0D},
                                        {0x20, 0x20},
                                        {0xA0, 0xA0},
                                        {0x1680, 0x1680},
                                        {0x2000, 0x200A},
                                        {0x2028, 0x2029},
                                        {0x202F, 0x202F},
                                        {0x205F, 0x205F},
                                        {0x3000, 0x3000},
                                        {0xFEFF, 0xFEFF}});
    return r;
}
const Ranges& dot_ranges() {
    static const Ranges r = complement({{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}});
    return r;
}

// The syntax tree of a pattern.
struct Node {
    enum class Kind : std::uint8_t { Empty, Class, Concat, Alt, Repeat, Start, End } kind = Kind::Empty;
    Ranges ranges;                             // Class
    std::vector<std::unique_ptr<Node>> items;  // Concat, Alt; Repeat: one
    std::uint32_t min = 0, max = 0;            // Repeat; max DFA_NONE: no limit
};

using NodePtr = std::unique_ptr<Node>;

NodePtr make(Node::Kind kind) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    return n;
}

// An empty set of ranges is valid and gives a class that matches nothing, as [] needs.
NodePtr make_class(Ranges r) {
    auto n = make(Node::Kind::Class);
    n->ranges = normalised(std::move(r));
    return n;
}

// Reads a pattern's code points (UTF-8) into a tree; fails on syntax outside
// the supported set.
struct Parser {
    std::string_view p;
    std::size_t at = 0;
    bool ok = true;

    bool done() const { return at >= p.size(); }

    // The code point at `at` (a byte that is not UTF-8 fails).
    std::uint32_t peek_cp(std::size_t* len) const {
        // The caller must have checked that a byte is left. A length of 0 reports a continuation
        // byte in first place, a sequence cut off by the end, or a wrong byte inside it.
        const auto b = static_cast<unsigned char>(p[at]);
        std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (n == 0 || at + n > p.size()) {
            *len = 0;
            return 0;
        }
        std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(p[at + k]);
            if ((c & 0xC0) != 0x80) {
                *len = 0;
                return 0;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        *len = n;
        return cp;
    }

    std::uint32_t take_cp() {
        std::size_t len = 0;
        const std::uint32_t cp = peek_cp(&len);
        if (len == 0) {
            ok = false;
            // Jumping to the end makes loops that test done() stop as well as those that test
            // `ok`.
            at = p.size();
            return 0;
        }
        at += len;
        return cp;
    }

    int hex_digits(std::size_t count) {
        // Moves `at` only when all the digits are good, so after -1 the position is unchanged.
        if (at + count > p.size()) return -1;
        int v = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const char c = p[at + k];
            int h = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        at += count;
        return v;
    }

    // After a backslash: the ranges the escape stands for, or none (with ok
    // cleared) for unsupported ones. `in_class`: \b is then a backspace.
    Ranges escape(bool in_class) {
        if (done()) {
            ok = false;
            return {};
        }
        const char c = p[at++];
        switch (c) {
            case 'd': return digit_ranges();
            case 'D': return complement(digit_ranges());
            case 'w': return word_ranges();
            case 'W': return complement(word_ranges());
            case 's': return space_ranges();
            case 'S': return complement(space_ranges());
            case 't': return {{0x09, 0x09}};
            case 'n': return {{0x0A, 0x0A}};
            case 'r': return {{0x0D, 0x0D}};
            case 'f': return {{0x0C, 0x0C}};
            case 'v': return {{0x0B, 0x0B}};
            case '0':
                // A digit after \0 would make it an octal escape, which is refused: the break
                // leads to the failure at the end.
                if (!done() && p[at] >= '0' && p[at] <= '9') break;
                return {{0, 0}};
            case 'b':
                if (in_class) return {{0x08, 0x08}};
                break;
            case 'x': {
                const int v = hex_digits(2);
                if (v < 0) break;
                return {{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v)}};
            }
            case 'u': {
                int v = hex_digits(4);
                if (v < 0) break;
                auto cp = static_cast<std::uint32_t>(v);
                // Two escapes that form a surrogate pair stand for one code point. When the second
                // is not a low surrogate the position is restored, and the lone first half then
                // fails below.
                if (cp >= 0xD800 && cp < 0xDC00 && at + 6 <= p.size() && p[at] == '\\' && p[at + 1] == 'u') {
                    const std::size_t save = at;
                    at += 2;
                    const int lo = hex_digits(4);
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
                    } else {
                        at = save;
                    }
                }
                if (cp >= 0xD800 && cp < 0xE000) break;  // a lone surrogate matches no code point
                return {{cp, cp}};
            }
            default:
                // Escaped punctuation stands for itself; escaped letters and
                // digits (backreferences, \p, \c, \k, ...) are not supported.
                if (static_cast<unsigned char>(c) >= 0x80 ||
                    !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
                    // Steps back so that take_cp reads the character whole, since it may be
                    // several bytes long.
                    --at;
                    const std::uint32_t cp = take_cp();
                    return {{cp, cp}};
                }
                break;
        }
        ok = false;
        return {};
    }

    // Reads a bracket class, gathering its items unsorted in `r`; make_class or complement puts
    // them in order at the end. After a failure the node returned is of no use, as parse_regex
    // discards the tree.
    NodePtr class_node() {
        ++at;  // [
        bool negate = false;
        if (!done() && p[at] == '^') {
            negate = true;
            ++at;
        }
        Ranges r;
        bool first = true;
        while (ok) {
            if (done()) {
                ok = false;
                break;
            }
            if (p[at] == ']' && !first) {
                ++at;
                break;
            }
            if (p[at] == ']' && first) {
                // ECMAScript: [] matches nothing and [^] anything.
                ++at;
                if (negate) r = {{0, MAX_CODE_POINT}};
                return make_class(negate ? r : Ranges{});
            }
            first = false;
            Ranges lo_set;
            bool single = true;
            std::uint32_t lo = 0;
            if (p[at] == '\\') {
                ++at;
                lo_set = escape(true);
                // Only a single code point can begin a range. In [\d-z] the \d is a set, so the
                // hyphen is then read as a plain character, followed by z.
                single = lo_set.size() == 1 && lo_set[0].first == lo_set[0].second;
                if (single) lo = lo_set[0].first;
            } else {
                lo = take_cp();
                lo_set = {{lo, lo}};
            }
            if (!ok) break;
            // A hyphen right before the closing bracket is literal, so [a-] holds a and the
            // hyphen.
            if (single && at + 1 < p.size() && p[at] == '-' && p[at + 1] != ']') {
                ++at;
                std::uint32_t hi = 0;
                if (p[at] == '\\') {
                    ++at;
                    const Ranges h = escape(true);
                    // The upper end must be one code point too, so [a-\d] is refused.
                    if (!ok || h.size() != 1 || h[0].first != h[0].second) {
                        ok = false;
                        break;
                    }
                    hi = h[0].first;
                } else {
                    hi = take_cp();
                }
                if (hi < lo) {
                    ok = false;
                    break;
                }
                r.emplace_back(lo, hi);
            } else {
                r.insert(r.end(), lo_set.begin(), lo_set.end());
            }
        }
        return make_class(negate ? complement(r) : r);
    }

    // {n}, {n,}, {n,m} at `at`; false (and `at` unchanged) when it is not one.
    bool braces(std::uint32_t& min, std::uint32_t& max) {
        // Scans with its own index and moves `at` only on success, so the caller can go on to read
        // the brace as a plain character.
        std::size_t k = at + 1;
        auto number = [&](std::uint32_t& v) {
            const std::size_t s = k;
            std::uint64_t n = 0;
            while (k < p.size() && p[k] >= '0' && p[k] <= '9') {
                // Clamped at 2^20 so that a long count cannot overflow.
                n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(p[k] - '0'), 1u << 20);
                ++k;
            }
            v = static_cast<std::uint32_t>(n);
            return k > s;
        };
        if (!number(min)) return false;
        max = min;
        // {3} gives 3 and 3, {3,} gives 3 and no limit, {3,5} gives 3 and 5.
        if (k < p.size() && p[k] == ',') {
            ++k;
            if (!number(max)) max = DFA_NONE;
        }
        if (k >= p.size() || p[k] != '}') return false;
        at = k + 1;
        return true;
    }

    // Reads one unit that a quantifier can apply to. The caller must have checked that the pattern
    // is not at its end.
    NodePtr atom() {
        const char c = p[at];
        if (c == '(') {
            ++at;
            if (!done() && p[at] == '?') {
                // Plain, (?:...) and named groups are treated alike: the automaton answers whether
                // there is a match, not what a group captured, so the name is skipped.
                if (at + 1 < p.size() && p[at + 1] == ':') {
                    at += 2;
                } else if (at + 2 < p.size() && p[at + 1] == '<' && p[at + 2] != '=' && p[at + 2] != '!') {
                    const std::size_t close = p.find('>', at);
                    if (close == std::string_view::npos) {
                        ok = false;
                        return make(Node::Kind::Empty);
                    }
                    at = close + 1;
                } else {
                    ok = false;  // lookaround and flags
                    return make(Node::Kind::Empty);
                }
            }
            NodePtr inner = alternation();
            if (done() || p[at] != ')') {
                ok = false;
                return inner;
            }
            ++at;
            return inner;
        }
        if (c == '[') return class_node();
        if (c == '.') {
            ++at;
            return make_class(dot_ranges());
        }
        if (c == '^') {
            ++at;
            return make(Node::Kind::Start);
        }
        if (c == '$') {
            ++at;
            return make(Node::Kind::End);
        }
        if (c == '\\') {
            ++at;
            return make_class(escape(false));
        }
        if (c == '*' || c == '+' || c == '?' || c == ')' || c == '|') {
            ok = false;
            return make(Node::Kind::Empty);
        }
        // A brace that does not form a quantifier is an ordinary character: {a} matches itself,
        // while a leading {2} is refused.
        if (c == '{') {
            std::uint32_t a = 0, b = 0;
            const std::size_t save = at;
            if (braces(a, b)) {  // a quantifier with nothing before it
                at = save;
                ok = false;
                return make(Node::Kind::Empty);
            }
        }
        const std::uint32_t cp = take_cp();
        return make_class({{cp, cp}});
    }

    NodePtr piece() {
        NodePtr a = atom();
        // Each quantifier wraps what was read so far, so they nest: a{2}{3} becomes a repeat of a
        // repeat and stands for six a's.
        while (ok && !done()) {
            std::uint32_t min = 0, max = 0;
            const char c = p[at];
            if (c == '*') {
                min = 0, max = DFA_NONE;
                ++at;
            } else if (c == '+') {
                min = 1, max = DFA_NONE;
                ++at;
            } else if (c == '?') {
                min = 0, max = 1;
                ++at;
            } else if (c == '{' && braces(min, max)) {
                if (max < min) {
                    ok = false;
                    break;
                }
            } else {
                break;
            }
            if (!done() && p[at] == '?') ++at;  // lazy: the same strings
            // Refuses a quantifier on ^ or $.
            if (a->kind == Node::Kind::Start || a->kind == Node::Kind::End) {
                ok = false;
                break;
            }
            auto r = make(Node::Kind::Repeat);
            r->min = min;
            r->max = max;
            r->items.push_back(std::move(a));
            a = std::move(r);
        }
        return a;
    }

    NodePtr sequence() {
        // Stops at | or ) without consuming it, leaving that to alternation or to the group in
        // atom. With nothing read the Concat stays empty and matches the empty string, as the
        // second branch of a| does.
        auto seq = make(Node::Kind::Concat);
        while (ok && !done() && p[at] != '|' && p[at] != ')') seq->items.push_back(piece());
        return seq;
    }

    NodePtr alternation() {
        auto alt = make(Node::Kind::Alt);
        alt->items.push_back(sequence());
        while (ok && !done() && p[at] == '|') {
            ++at;
            alt->items.push_back(sequence());
        }
        return alt;
    }
};

// ---------------------------------------------------------------------------
// Thompson construction

void encode_utf8(std::uint32_t cp, std::uint8_t* out, std::size_t n) {
    // `n` must be the encoded length that fits `cp`, and `out` must have room for n bytes; neither
    // is checked.
    if (n == 1) {
        out[0] = static_cast<std::uint8_t>(cp);
    } else if (n == 2) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else if (n == 3) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else {
        out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
        out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    }
}

using ByteSeq = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

// The byte-range sequences of the code points lo..hi, all of UTF-8 length n:
// split until every byte after the first takes whole continuation ranges.
void utf8_split(std::uint32_t lo, std::uint32_t hi, std::size_t n, std::vector<ByteSeq>& out) {
    for (std::size_t i = 1; i < n; ++i) {
        // Covers the low `i` continuation bytes, six bits each: 0x3F, 0xFFF, 0x3FFFF. If the ends
        // differ above the mask, the part below it has to run from all zeros to all ones, or the
        // range is split. U+00E9..U+0143 becomes E9..FF, 100..13F and 140..143, that is C3 A9..BF,
        // C4 80..BF and C5 80..83.
        const std::uint32_t m = (1u << (6 * i)) - 1;
        if ((lo & ~m) != (hi & ~m)) {
            if ((lo & m) != 0) {
                utf8_split(lo, lo | m, n, out);
                utf8_split((lo | m) + 1, hi, n, out);
                return;
            }
            if ((hi & m) != m) {
                utf8_split(lo, (hi & ~m) - 1, n, out);
                utf8_split(hi & ~m, hi, n, out);
                return;
            }
        }
    }
    // After the splitting, the bytes at one position vary independently of the others, so pairing
    // the encoded ends byte by byte covers exactly lo..hi.
    std::uint8_t a[4], b[4];
    encode_utf8(lo, a, n);
    encode_utf8(hi, b, n);
    ByteSeq seq;
    for (std::size_t k = 0; k < n; ++k) seq.emplace_back(a[k], b[k]);
    out.push_back(std::move(seq));
}

std::vector<ByteSeq> utf8_sequences(const Ranges& ranges) {
    static const std::uint32_t bands[4][2] = {{0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xFFFF}, {0x10000, MAX_CODE_POINT}};
    std::vector<ByteSeq> out;
    for (auto [lo, hi] : ranges) {
        // Clips the range to the code points of one encoded length at a time, because utf8_split
        // needs both ends to have the same number of bytes.
        for (std::size_t n = 1; n <= 4; ++n) {
            const std::uint32_t a = std::max(lo, bands[n - 1][0]);
            const std::uint32_t b = std::min(hi, bands[n - 1][1]);
            if (a <= b) utf8_split(a, b, n, out);
        }
    }
    return out;
}

// Turns the syntax tree into states linked by index into re.states. Once the state limit is hit
// `ok` is false and returned indexes may be placeholders, so code that follows an index tests `ok`
// first.
struct Builder {
    Regex& re;
    std::size_t max_states;
    bool ok = true;

    struct Frag {
        std::uint32_t in, exit;  // exit: a Split whose `out` is still open (out2 stays DFA_NONE)
    };

    std::uint32_t add(Regex::Kind kind, std::uint32_t out = DFA_NONE, std::uint32_t out2 = DFA_NONE) {
        if (re.states.size() >= max_states) {
            ok = false;
            return 0;
        }
        Regex::State s;
        s.kind = kind;
        s.out = out;
        s.out2 = out2;
        re.states.push_back(s);
        return static_cast<std::uint32_t>(re.states.size() - 1);
    }

    // One Split serves as both entry and exit, a fragment that matches the empty string and can be
    // extended by join.
    Frag epsilon() {
        const std::uint32_t e = add(Regex::Kind::Split);
        return {e, e};
    }

    void join(Frag& a, const Frag& b) {
        if (!ok) return;
        // Links the open exit of `a` to the entry of `b`, after which the exit of `b` is the open
        // end of the whole.
        re.states[a.exit].out = b.in;
        a.exit = b.exit;
    }

    Frag build(const Node& n) {
        if (!ok) return {0, 0};
        switch (n.kind) {
            case Node::Kind::Empty: return epsilon();
            case Node::Kind::Start:
            case Node::Kind::End: {
                // The exit is made first so that the assertion can point to it; closure follows
                // that link only where the assertion holds.
                const std::uint32_t e = add(Regex::Kind::Split);
                const std::uint32_t a = add(n.kind == Node::Kind::Start ? Regex::Kind::Start : Regex::Kind::End, e);
                return {a, e};
            }
            case Node::Kind::Class: {
                const std::uint32_t exit = add(Regex::Kind::Split);
                std::uint32_t entry = DFA_NONE;  // a chain of splits, one per sequence
                for (const ByteSeq& seq : utf8_sequences(n.ranges)) {
                    std::uint32_t next = exit;
                    // Built from the last byte to the first, so that a state's successor already
                    // exists when it is added.
                    for (std::size_t k = seq.size(); k > 0 && ok; --k) {
                        const std::uint32_t b = add(Regex::Kind::Bytes, next);
                        if (!ok) break;
                        re.states[b].lo = seq[k - 1].first;
                        re.states[b].hi = seq[k - 1].second;
                        next = b;
                    }
                    // A new Split offers this sequence or the chain built so far. The sequences
                    // share one exit, so the class remains a single fragment.
                    entry = entry == DFA_NONE ? next : add(Regex::Kind::Split, next, entry);
                    if (!ok) return {0, 0};
                }
                if (entry == DFA_NONE) entry = add(Regex::Kind::Split, DFA_NONE);  // matches nothing
                return {entry, exit};
            }
            case Node::Kind::Concat: {
                // Starting from an empty fragment makes an empty Concat match the empty string
                // without a special case.
                Frag f = epsilon();
                for (const auto& item : n.items) {
                    const Frag g = build(*item);
                    join(f, g);
                }
                return f;
            }
            case Node::Kind::Alt: {
                if (n.items.size() == 1) return build(*n.items[0]);
                const std::uint32_t exit = add(Regex::Kind::Split);
                std::uint32_t entry = DFA_NONE;
                for (const auto& item : n.items) {
                    const Frag g = build(*item);
                    if (!ok) return {0, 0};
                    // Whichever branch is taken ends at the shared exit, so what follows the
                    // alternation needs to be linked just once.
                    re.states[g.exit].out = exit;
                    entry = entry == DFA_NONE ? g.in : add(Regex::Kind::Split, g.in, entry);
                }
                return {entry, exit};
            }
            case Node::Kind::Repeat: {
                const Node& item = *n.items[0];
                Frag f = epsilon();
                // The item is built anew for each copy, since a state has one fixed successor. For
                // a{2,4} this makes the two required copies, and the branch for a limited count
                // adds two optional ones.
                for (std::uint32_t k = 0; k < n.min && ok; ++k) join(f, build(item));
                if (n.max == DFA_NONE) {
                    const Frag g = build(item);
                    if (!ok) return {0, 0};
                    const std::uint32_t exit = add(Regex::Kind::Split);
                    // The loop state chooses between the item and the exit, and the item's exit
                    // leads back to it. a+ is thus one required copy followed by a loop that may
                    // be left at once.
                    const std::uint32_t loop = add(Regex::Kind::Split, g.in, exit);
                    if (!ok) return {0, 0};
                    re.states[g.exit].out = loop;
                    join(f, Frag{loop, exit});
                } else {
                    // Each optional copy may be skipped straight to the end.
                    const std::uint32_t exit = add(Regex::Kind::Split);
                    for (std::uint32_t k = n.min; k < n.max && ok; ++k) {
                        const Frag g = build(item);
                        if (!ok) return {0, 0};
                        const std::uint32_t choice = add(Regex::Kind::Split, g.in, exit);
                        if (!ok) return {0, 0};
                        join(f, Frag{choice, g.exit});
                    }
                    if (!ok) return {0, 0};
                    // After the last optional copy there is nothing more to choose, so it leads to
                    // the same exit as the skips. With min equal to max, the required copies link
                    // straight to it.
                    re.states[f.exit].out = exit;
                    f.exit = exit;
                }
                return f;
            }
        }
        return {0, 0};
    }
};

// Every state reachable from `set` without reading a byte; Start and End are
// passed only at the text's start and end.
void closure(const Regex& re, std::vector<std::uint32_t>& set, bool at_start, bool at_end,
             std::vector<std::uint32_t>& mark, std::uint32_t stamp) {
    // `mark` needs one entry per state, and `stamp` must be a value not used with it before:
    // comparing against a new stamp spares clearing the marks between calls.
    std::vector<std::uint32_t> stack(set.begin(), set.end());
    set.clear();
    while (!stack.empty()) {
        const std::uint32_t s = stack.back();
        stack.pop_back();
        // Expanding a state once per call is also what ends the cycles of empty loops, such as
        // those of (a*)*. DFA_NONE is an absent link.
        if (s == DFA_NONE || mark[s] == stamp) continue;
        mark[s] = stamp;
        const Regex::State& st = re.states[s];
        switch (st.kind) {
            case Regex::Kind::Split:
                stack.push_back(st.out);
                stack.push_back(st.out2);
                break;
            // An assertion that does not hold here stays in the set, so that
            // it can hold later (the end of the text is known only at the end).
            case Regex::Kind::Start:
                set.push_back(s);
                if (at_start) stack.push_back(st.out);
                break;
            case Regex::Kind::End:
                set.push_back(s);
                if (at_end) stack.push_back(st.out);
                break;
            default: set.push_back(s); break;
        }
    }
    // The order lets regex_dfa recognise equal sets by comparing vectors.
    std::sort(set.begin(), set.end());
}

// The set must hold real state indexes; the {DFA_NONE} marker of regex_dfa would index out of
// range here.
bool holds_match(const Regex& re, const std::vector<std::uint32_t>& set) {
    return std::any_of(set.begin(), set.end(),
                       [&](std::uint32_t s) { return re.states[s].kind == Regex::Kind::Match; });
}

}  // namespace

std::optional<Regex> parse_regex(std::string_view pattern, std::size_t max_states) {
    Parser parser{pattern};
    NodePtr tree = parser.done() ? make(Node::Kind::Empty) : parser.alternation();
    // A closing parenthesis without an opening one stops the outermost alternation early, so
    // leftover text also means a bad pattern.
    if (!parser.ok || !parser.done()) return std::nullopt;
    Regex re;
    Builder b{re, max_states};
    Builder::Frag f = b.build(*tree);
    const std::uint32_t match = b.add(Regex::Kind::Match);
    if (!b.ok) return std::nullopt;
    // Linked only after the test of `ok`, because on failure f.exit may be a placeholder.
    re.states[f.exit].out = match;
    re.start = f.in;
    return re;
}

// Follows all possible matches at once instead of backtracking, so the time grows with the text
// length times the number of states, whatever the pattern.
bool regex_search(const Regex& re, std::string_view text) {
    std::vector<std::uint32_t> mark(re.states.size(), 0);
    std::uint32_t stamp = 1;
    std::vector<std::uint32_t> cur{re.start}, next;
    // The empty text is at its start and its end at the same time, which lets ^$ match it.
    closure(re, cur, true, text.empty(), mark, stamp++);
    for (std::size_t p = 0;; ++p) {
        // Tested before a byte is read, so a pattern that can match the empty string succeeds at
        // once, and tested once more after the last byte before giving up.
        if (holds_match(re, cur)) return true;
        if (p == text.size()) return false;
        const auto b = static_cast<std::uint8_t>(text[p]);
        next.clear();
        for (const std::uint32_t s : cur) {
            const Regex::State& st = re.states[s];
            if (st.kind == Regex::Kind::Bytes && b >= st.lo && b <= st.hi) next.push_back(st.out);
        }
        next.push_back(re.start);  // a match may start at the next byte
        // The start state is expanded with at_start false, so a pattern beginning with ^ cannot
        // begin later; $ is let through only after the last byte.
        closure(re, next, false, p + 1 == text.size(), mark, stamp++);
        std::swap(cur, next);
    }
}

std::optional<ByteDfa> regex_dfa(const Regex& re, std::size_t max_states) {
    ByteDfa dfa;
    // Byte classes: bytes no range boundary separates behave alike.
    std::array<bool, 257> cut{};
    cut[0] = true;
    for (const Regex::State& st : re.states) {
        if (st.kind != Regex::Kind::Bytes) continue;
        cut[st.lo] = true;
        // The array has 257 entries because a range ending at 255 cuts at 256.
        cut[st.hi + 1u] = true;
    }
    std::uint32_t cls = 0;
    std::vector<std::uint8_t> representative;
    for (int b = 0; b < 256; ++b) {
        // A cut opens a new class: for [a-c] the cuts at 0, a and d give three classes, the bytes
        // before a, a to c, and the rest.
        if (cut[b] && b != 0) ++cls;
        if (b == 0 || cut[b]) representative.push_back(static_cast<std::uint8_t>(b));
        dfa.byte_class[b] = static_cast<std::uint8_t>(cls);
    }
    dfa.classes = cls + 1;

    std::vector<std::uint32_t> mark(re.states.size(), 0);
    std::uint32_t stamp = 1;
    // A state is its set of automaton states; the first state (before any
    // byte) is apart, since only there ^ holds. MATCHED is the set {match}.
    std::map<std::pair<bool, std::vector<std::uint32_t>>, std::uint32_t> ids;
    std::vector<std::vector<std::uint32_t>> sets;
    const auto intern = [&](bool first, std::vector<std::uint32_t> set) -> std::uint32_t {
        // Once a match is found later bytes cannot undo it, so sets containing a match become one
        // state. Clearing `first` gives it the same key whether the match came at the start or
        // later.
        if (holds_match(re, set)) {
            first = false;
            set = {DFA_NONE};
        }
        auto key = std::make_pair(first, set);
        auto it = ids.find(key);
        if (it != ids.end()) return it->second;
        // Ids are positions in `sets`, given in order of discovery; the loop below fills accept
        // and next in that same order, so an id is also its row.
        const auto id = static_cast<std::uint32_t>(sets.size());
        ids.emplace(std::move(key), id);
        sets.push_back(std::move(set));
        return id;
    };
    std::vector<std::uint32_t> start{re.start};
    // Whether the text ends here is not known yet, so pending $ states stay in the set and are
    // settled when acceptance is computed.
    closure(re, start, true, false, mark, stamp++);
    dfa.start = intern(true, start);
    for (std::size_t i = 0; i < sets.size(); ++i) {
        if (sets.size() > max_states) return std::nullopt;
        // A copy, because intern may grow `sets` and move its elements while this one is still in
        // use.
        const std::vector<std::uint32_t> set = sets[i];
        const bool matched = set.size() == 1 && set[0] == DFA_NONE;
        const bool first = i == dfa.start;
        // Acceptance asks whether the text may end here: expanding again with at_end true lets
        // pending $ states through. `first` is passed along so that ^ after $ also holds on empty
        // text.
        std::vector<std::uint32_t> at_end = set;
        if (!matched) closure(re, at_end, first, true, mark, stamp++);
        // `matched` has to be tested first, since the marker set must not reach holds_match.
        dfa.accept.push_back(matched || holds_match(re, at_end) ? 1 : 0);
        for (std::uint32_t c = 0; c < dfa.classes; ++c) {
            if (matched) {
                dfa.next.push_back(static_cast<std::uint32_t>(i));
                continue;
            }
            // The bytes of a class pass the same range tests, so one of them decides the
            // transition for the class.
            const std::uint8_t b = representative[c];
            std::vector<std::uint32_t> next;
            for (const std::uint32_t s : set) {
                const Regex::State& st = re.states[s];
                if (st.kind == Regex::Kind::Bytes && b >= st.lo && b <= st.hi) next.push_back(st.out);
            }
            // Adding the start state at every step lets a match begin at any byte, as regex_search
            // does.
            next.push_back(re.start);
            closure(re, next, false, false, mark, stamp++);
            dfa.next.push_back(intern(false, std::move(next)));
        }
    }
    return dfa;
}

// Gives for each state the least total byte cost of reaching an accepting state: 0 if it accepts
// already, `far` if there is no way or the way costs that much. `next` is read as rows of
// `classes` entries, the layout regex_dfa writes.
std::vector<std::uint32_t> dfa_costs(const ByteDfa& dfa, const std::array<std::uint32_t, 256>& cost,
                                     std::uint32_t far) {
    const std::size_t n = dfa.accept.size();
    std::vector<std::uint32_t> class_cost(dfa.classes, far);
    for (int b = 0; b < 256; ++b) {
        // A step can use whichever byte of the class is cheapest, so a class costs the minimum
        // over its bytes.
        std::uint32_t& c = class_cost[dfa.byte_class[b]];
        c = std::min(c, cost[b]);
    }
    std::vector<std::uint32_t> dist(n, far);
    for (std::size_t s = 0; s < n; ++s) {
        if (dfa.accept[s]) dist[s] = 0;
    }
    // Few states: relax until nothing changes.
    for (bool changed = true; changed;) {
        // Works backwards from the accepting states: a state improves when a successor does. The
        // loop ends because the costs only go down and cannot pass below 0.
        changed = false;
        for (std::size_t s = 0; s < n; ++s) {
            for (std::uint32_t c = 0; c < dfa.classes; ++c) {
                const std::uint32_t t = dfa.next[s * dfa.classes + c];
                if (t == DFA_NONE || class_cost[c] >= far || dist[t] >= far) continue;
                const std::uint32_t d = std::min(far, dist[t] + class_cost[c]);
                if (d < dist[s]) {
                    dist[s] = d;
                    changed = true;
                }
            }
        }
    }
    return dist;
}

}  // namespace tovrel
