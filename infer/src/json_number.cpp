/*
 * Holds a number as digit strings on either side of the point, so that values compare exactly,
 * without floating point. parse_decimal folds the exponent into the position of the point and
 * strips needless zeros. compare_decimal depends on that form, because it takes the longer integer
 * part as the larger number.
 */
#include "json_number.hpp"

#include <cstdint>

namespace tovrel {

std::optional<Decimal> parse_decimal(std::string_view t, std::size_t max_digits) {
    std::size_t p = 0;
    Decimal d;
    if (p < t.size() && t[p] == '-') {
        d.negative = true;
        ++p;
    }
    std::string digits;  // every digit, the point after `point` of them
    std::int64_t point = 0;
    const std::size_t int_start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') digits += t[p++];
    if (p == int_start) return std::nullopt;
    point = static_cast<std::int64_t>(digits.size());
    if (p < t.size() && t[p] == '.') {
        ++p;
        const std::size_t s = p;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') digits += t[p++];
        if (p == s) return std::nullopt;
    }
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
        ++p;
        bool neg = false;
        if (p < t.size() && (t[p] == '+' || t[p] == '-')) neg = t[p++] == '-';
        const std::size_t s = p;
        std::int64_t e = 0;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
            // Stops growing once it reaches 2^40, so a long exponent cannot overflow; its
            // remaining digits are still consumed, and the range check below refuses the value.
            if (e < (std::int64_t{1} << 40)) e = e * 10 + (t[p] - '0');
            ++p;
        }
        if (p == s) return std::nullopt;
        point += neg ? -e : e;
    }
    if (p != t.size()) return std::nullopt;
    // Leading and trailing zeros say nothing.
    std::size_t first = digits.find_first_not_of('0');
    // Zero loses its sign and exponent here, before the range check, so -0.00 and 0e999999 both
    // give the plain zero.
    if (first == std::string::npos) return Decimal{};
    const std::size_t last = digits.find_last_not_of('0');
    // For "0.05" the digits are "005" with point 1; dropping two zeros leaves "5" with point -1,
    // which becomes the fraction "05".
    point -= static_cast<std::int64_t>(first);
    digits = digits.substr(first, last - first + 1);
    const auto n = static_cast<std::int64_t>(digits.size());
    const auto limit = static_cast<std::int64_t>(max_digits);
    // Must come before the padding below, or a short text such as 1e1000000000 would build a
    // gigabyte of zeros.
    if (point > limit || point < -limit) return std::nullopt;
    if (point >= n) {
        d.whole = digits + std::string(static_cast<std::size_t>(point - n), '0');
    } else if (point > 0) {
        d.whole = digits.substr(0, static_cast<std::size_t>(point));
        d.fraction = digits.substr(static_cast<std::size_t>(point));
    } else {
        d.fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
    }
    if (d.fraction.size() > max_digits) return std::nullopt;
    return d;
}

namespace {

int compare_magnitude(const Decimal& a, const Decimal& b) {
    if (a.whole.size() != b.whole.size()) return a.whole.size() < b.whole.size() ? -1 : 1;
    if (const int c = a.whole.compare(b.whole); c != 0) return c < 0 ? -1 : 1;
    const std::size_t n = std::max(a.fraction.size(), b.fraction.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A missing digit counts as 0, so .5 is below .51.
        const char x = i < a.fraction.size() ? a.fraction[i] : '0';
        const char y = i < b.fraction.size() ? b.fraction[i] : '0';
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

int compare_decimal(const Decimal& a, const Decimal& b) {
    const bool an = a.negative && !a.zero();
    const bool bn = b.negative && !b.zero();
    if (an != bn) return an ? -1 : 1;
    const int m = compare_magnitude(a, b);
    // Between two negatives the larger magnitude is the smaller number.
    return an ? -m : m;
}

std::string decimal_text(const Decimal& d) {
    std::string s;
    if (d.negative && !d.zero()) s += '-';
    s += d.whole.empty() ? "0" : d.whole;
    if (!d.fraction.empty()) {
        s += '.';
        s += d.fraction;
    }
    return s;
}

}  // namespace tovrel
