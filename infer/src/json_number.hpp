// JSON numbers as exact decimals: parsing a number's text into its digits and
// comparing two of them, whatever their exponents, without rounding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

// sign, integer digits (no leading zeros; empty below 1) and fraction digits
// (no trailing zeros); zero is positive with no digits.
struct Decimal {
    bool negative = false;
    std::string whole;
    std::string fraction;

    bool zero() const { return whole.empty() && fraction.empty(); }
    bool integral() const { return fraction.empty(); }
};

// The value of a JSON number text, or none when it is not one or when its
// exponent would put more than `max_digits` digits on either side of the point.
std::optional<Decimal> parse_decimal(std::string_view text, std::size_t max_digits);

// -1, 0 or 1 as a is below, equal to or above b.
int compare_decimal(const Decimal& a, const Decimal& b);

// The number's text as a plain decimal (no exponent).
std::string decimal_text(const Decimal& d);

}  // namespace tovrel
