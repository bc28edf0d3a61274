// Small text helpers shared by the container reader, the configuration reader
// and the tokenizer: UTF-8 checks, Unicode White_Space, and the two exact
// number syntaxes used in weights metadata and vocabulary scores.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrel {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// True for the code points with the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Length in bytes of the White_Space character starting at s[pos], or 0 when
// the bytes there are not one (including malformed UTF-8).
std::size_t white_space_len_at(std::string_view s, std::size_t pos);

// Length in bytes of the White_Space character ending just before s[end], or 0.
std::size_t white_space_len_before(std::string_view s, std::size_t end);

// `s` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// Optional single '+', then one or more ASCII digits and nothing else, with a
// value below 2^64. Nothing is trimmed.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Decimal floating-point syntax: optional sign, then digits with an optional
// decimal point (at least one digit on either side) and an optional exponent
// (e or E, optional sign, at least one digit); or, after the optional sign,
// inf, infinity or nan in any letter case. Nothing is trimmed. The result is
// the nearest f32 (overflow gives an infinity, underflow zero or a subnormal).
std::optional<float> parse_f32(std::string_view s);

}  // namespace tovrel
