// Regular expressions as JSON Schema's `pattern` writes them: ECMAScript
// syntax, searched anywhere in the string unless anchored. Supported:
// literals, `.`, classes `[...]` with ranges and negation, the escapes \d \D
// \w \W \s \S \t \n \r \f \v \0 \xHH \uHHHH (surrogate pairs joined) and
// escaped punctuation, groups `(...)`, `(?:...)`, `(?<name>...)`,
// alternation, the quantifiers * + ? {n} {n,} {n,m} (lazy or not: the same
// strings match), and the anchors ^ and $. Not supported (the pattern is then
// refused): backreferences, lookaround, \b \B, \p{...}, \cX and other escaped
// letters. Characters are Unicode code points, matched on their UTF-8 bytes
// (as Python's `re` matches them; `.` takes one code point and no line
// terminator).
//
// A pattern becomes a Thompson automaton over bytes; regex_search runs it on
// a text, and regex_dfa turns it into a deterministic automaton over bytes
// for the call grammar (or refuses when it needs too many states).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovrel {

inline constexpr std::uint32_t DFA_NONE = 0xFFFFFFFFu;

struct Regex {
    enum class Kind : std::uint8_t { Bytes, Split, Start, End, Match };
    struct State {
        Kind kind = Kind::Match;
        std::uint8_t lo = 0, hi = 0;  // Bytes: the byte range taken
        std::uint32_t out = DFA_NONE;
        std::uint32_t out2 = DFA_NONE;  // Split: the second way
    };
    std::vector<State> states;
    std::uint32_t start = 0;
};

// The automaton of `pattern`, or none when it uses syntax outside the
// supported set or would need more than `max_states` automaton states.
std::optional<Regex> parse_regex(std::string_view pattern, std::size_t max_states = 20000);

// Whether `pattern` matches somewhere in the UTF-8 text `text`.
bool regex_search(const Regex& regex, std::string_view text);

// A deterministic automaton over bytes. A state is accepting when the bytes
// read so far hold a match; MATCHED (once a match needs nothing after it)
// takes every byte.
struct ByteDfa {
    std::array<std::uint8_t, 256> byte_class{};
    std::uint32_t classes = 0;
    std::vector<std::uint32_t> next;  // state * classes + class, or DFA_NONE
    std::vector<std::uint8_t> accept;
    std::uint32_t start = 0;

    std::uint32_t step(std::uint32_t state, std::uint8_t byte) const {
        return next[static_cast<std::size_t>(state) * classes + byte_class[byte]];
    }
};

// The automaton of `regex`, or none past `max_states` states.
std::optional<ByteDfa> regex_dfa(const Regex& regex, std::size_t max_states);

// Per state, the least total cost of bytes leading to an accepting state
// (`far` when none does); `cost[b]` is the cost of byte b (`far`: never taken).
std::vector<std::uint32_t> dfa_costs(const ByteDfa& dfa, const std::array<std::uint32_t, 256>& cost, std::uint32_t far);

}  // namespace tovrel
