/*
 * Checks and scans text strictly, one UTF-8 character at a time. decode_at is the base: validation
 * walks forward with it, and the white-space helpers use it to test single characters, which
 * trimming repeats from both ends. The number parsers work on ASCII bytes alone and return nullopt
 * unless the whole string fits the syntax.
 */
#include "text.hpp"

#include <locale.h>
#include <clocale>
#include <cstdlib>
#include <string>

namespace tovrel {

namespace {

// Decodes one well-formed UTF-8 character at s[pos]. Returns its length, or 0
// when the bytes there are malformed or truncated.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const std::size_t n = s.size();
    // Read before any length check, so callers must pass pos < s.size().
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // C0 and C1 are refused as lead bytes because they could only start overlong forms of ASCII;
    // F5 and above would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n - pos < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead byte alone doesn't rule out these cases: E0 9F BF decodes to 0x7FF, below the
    // three-byte minimum 0x800, and ED A0 80 gives the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Folds only `a`, so `lower` must already be in lower case.
bool ascii_iequal(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    char32_t cp;
    while (pos < s.size()) {
        const std::size_t len = decode_at(s, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_len_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return 0;
    char32_t cp;
    const std::size_t len = decode_at(s, pos, cp);
    return (len != 0 && is_white_space(cp)) ? len : 0;
}

std::size_t white_space_len_before(std::string_view s, std::size_t end) {
    // White_Space characters are at most 3 bytes long in UTF-8.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        // The match must end exactly at `end`. For C2 A0, length 1 sees a lone A0, which is
        // malformed, and length 2 finds U+00A0.
        if (white_space_len_at(s, end - len) == len) return len;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (std::size_t len = white_space_len_at(s, begin)) begin += len;
    while (end > begin) {
        const std::size_t len = white_space_len_before(s, end);
        if (len == 0 || end - len < begin) break;
        end -= len;
    }
    return s.substr(begin, end - begin);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '+') ++i;
    if (i == s.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(s[i] - '0');
        // Tests for overflow before multiplying. At value 1844674407370955161 a next digit of 5
        // passes and gives UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::optional<float> parse_f32(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view body = s.substr(i);
    if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity") || ascii_iequal(body, "nan")) {
        // strtof reads these words the same way, sign included.
    } else {
        // Counts digits on both sides of the point together, so "5." and ".5" pass but "." does
        // not.
        std::size_t digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && is_digit(s[i])) ++i, ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
            if (exp_digits == 0) return std::nullopt;
        }
        // Refuses leftovers such as the "x10" of "0x10", which strtof would otherwise read as
        // hexadecimal.
        if (i != s.size()) return std::nullopt;
    }
    // The syntax is checked above; strtof gives the correctly rounded f32,
    // infinities on overflow and zero or a subnormal on underflow. The "C"
    // locale keeps '.' the decimal point whatever the host program set.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // strtof_l needs a terminating NUL, which a string_view does not promise, hence the copy.
    const std::string text(s);
    return strtof_l(text.c_str(), nullptr, c_locale);
}

}  // namespace tovrel
