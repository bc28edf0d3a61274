#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "text.hpp"

namespace tovrel {
namespace {

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                       0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Not White_Space, although some C libraries or other tables treat them so.
    for (char32_t c : {0x1Cu, 0x1Fu, 0x08u, 0x180Eu, 0x200Bu, 0xFEFFu, 0x2581u, 0x00u})
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    // U+3000 IDEOGRAPHIC SPACE, U+00A0, U+0085 and U+2029 around the text.
    const std::string s = "\xE3\x80\x80\xC2\xA0 {x}\t\xC2\x85\xE2\x80\xA9";
    EXPECT_EQ(trim_white_space(s), "{x}");
    EXPECT_EQ(trim_white_space(" \v\f\r\n"), "");
    EXPECT_EQ(trim_white_space("a b"), "a b");
    // U+200B ZERO WIDTH SPACE is not White_Space and stays.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "a"),
              "\xE2\x80\x8B"
              "a");
    // Malformed bytes are not white space and never read past the text.
    EXPECT_EQ(trim_white_space("\xE3\x80"), "\xE3\x80");
    EXPECT_EQ(trim_white_space("\x80 "), "\x80");
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x96"));          // truncated
}

TEST(Text, UnsignedSyntax) {
    EXPECT_EQ(parse_u64("768"), 768u);
    EXPECT_EQ(parse_u64("+768"), 768u);
    EXPECT_EQ(parse_u64("0007"), 7u);
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-", "-768", "++1", " 1", "1 ", "768.0", "7.68e2", "18446744073709551616",
                            "99999999999999999999", "0x10"})
        EXPECT_FALSE(parse_u64(bad).has_value()) << bad;
}

TEST(Text, FloatSyntaxGivesTheNearestSingle) {
    EXPECT_EQ(parse_f32("1e6"), 1000000.0f);
    EXPECT_EQ(parse_f32("10000"), 10000.0f);
    EXPECT_EQ(parse_f32("+.5"), 0.5f);
    EXPECT_EQ(parse_f32("5."), 5.0f);
    EXPECT_EQ(parse_f32("-2.5E-1"), -0.25f);
    // Rounded once to single precision, not through double: this decimal lies
    // just above the midpoint between 1 and the next single.
    EXPECT_EQ(parse_f32("1.00000005960464477539062500000000001"), std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(parse_f32("1e39"), INFINITY);
    EXPECT_EQ(parse_f32("-1e39"), -INFINITY);
    EXPECT_EQ(parse_f32("1e-50"), 0.0f);
    EXPECT_EQ(parse_f32("InFiNiTy"), INFINITY);
    EXPECT_EQ(parse_f32("-inf"), -INFINITY);
    EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
    for (const char* bad :
         {"", "ten", ".", "e5", "1e", "1e+", " 1", "1 ", "0x1p3", "1,5", "nan(1)", "infinit", "--1", "1.2.3"})
        EXPECT_FALSE(parse_f32(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tovrel
