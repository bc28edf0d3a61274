/*
 * Checks how a Tokenizer is built from vocabulary text, how it turns text into ids and how it
 * turns ids back into text. A vocabulary line becomes one entry whose id is its line index, and a
 * tab on one line switches the whole vocabulary to scores. That switch picks the encoder: scored
 * vocabularies merge neighbouring symbols by score, unscored ones take the longest piece at the
 * current position. Both work on text whose white space has become markers, and decoding turns
 * markers back into spaces. Tables worked out by hand pin the rules, then seeded random
 * vocabularies compare the tokenizer with DirectEncoder on the same input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "fault.hpp"
#include "support/tokenizer_reference.hpp"
#include "text.hpp"
#include "tokenizer.hpp"

namespace tovrel {
namespace {

// A std::vector moves its elements when it grows if their move constructor cannot throw, and
// otherwise copies them where it can. Losing noexcept here could therefore turn a cheap move into
// a copy of a whole vocabulary, so it fails the build.
static_assert(std::is_nothrow_move_constructible_v<Tokenizer>);
static_assert(std::is_nothrow_move_assignable_v<Tokenizer>);

// One character, U+2581, but three bytes in UTF-8. This is why a vocabulary with no piece for it
// yields three ids per marker in the fallback tests.
const std::string M = "\xE2\x96\x81";  // the word marker

using Ids = std::vector<std::uint32_t>;

// Ids are dense from 0, so the index in the result equals the id. Duplicate and empty pieces keep
// their own slots.
std::vector<std::string> pieces_of(const Tokenizer& tk) {
    std::vector<std::string> out;
    for (std::uint32_t id = 0; id < tk.piece_count(); ++id) out.emplace_back(tk.piece(id));
    return out;
}

// EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a miss the caller goes on with UINT32_MAX, which no small test
// vocabulary hands out. For a duplicated piece this gives the last id, not the first.
std::uint32_t id(const Tokenizer& tk, const std::string& piece) {
    const auto found = tk.id_of(piece);
    EXPECT_TRUE(found.has_value()) << "no piece " << piece;
    return found.value_or(UINT32_MAX);
}

// ---------------------------------------------------------------- vocabulary text

TEST(VocabText, LinesBecomeEntries) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
        bool has_scores;
    };
    // A line feed ends a line rather than starting a new one: "a\nb" and "a\nb\n" both give two
    // entries, while "\n" gives one empty entry and "" gives none. The first tab ends the piece,
    // so "x\t1\t2" is the piece "x", and a tab with nothing after it still makes the vocabulary a
    // scored one.
    const Case cases[] = {
        {"", {}, false},
        {"a\nb\n", {"a", "b"}, false},
        {"a\nb", {"a", "b"}, false},
        {"a\n\nb\n", {"a", "", "b"}, false},
        {"\n", {""}, false},
        {"\n\n", {"", ""}, false},
        // A carriage return goes only together with the line feed after it.
        {"a\r\nb\r\n", {"a", "b"}, false},
        {"a\r\nb\r", {"a", "b\r"}, false},
        {"a\rb\n", {"a\rb"}, false},
        {"a\r\r\n", {"a\r"}, false},
        {"\r", {"\r"}, false},
        // Pieces are taken as written: spaces stay, nothing is trimmed.
        {"two words \n", {"two words "}, false},
        {" x \t1\n", {" x "}, true},
        {"x\t\n", {"x"}, true},
        {"x\t1\t2\ny", {"x", "y"}, true},
        {"\t5\n", {""}, true},
        {M + "the\t-3.25\r\n", {M + "the"}, true},
    };
    for (const Case& c : cases) {
        const Tokenizer tk = from_vocab_text(c.text);
        EXPECT_EQ(pieces_of(tk), c.pieces) << testing::PrintToString(c.text);
        EXPECT_EQ(tk.has_scores(), c.has_scores) << testing::PrintToString(c.text);
    }
}

TEST(VocabText, ScoreSyntax) {
    const float inf = INFINITY;
    struct Case {
        std::string after_tab;
        float score;  // NAN: expect a NaN
    };
    // The whole field must be a number once the white space around it is trimmed. A valid start is
    // not enough: "1.5f" and "1e" read as 0, not as 1.5 or 1. A value out of range is still a
    // number, so "1e+39" becomes infinity instead of 0.
    const Case cases[] = {
        {"-3.25", -3.25f},
        {"  2.5  ", 2.5f},
        {"\xE3\x80\x80"
         "1e3\xC2\xA0",
         1000.0f},  // Unicode White_Space around is trimmed
        {"+.5", 0.5f},
        {"5.", 5.0f},
        {"7E-1", 0.7f},
        {"0.1", 0.1f},
        {"1e+39", inf},  // out of f32 range: the nearest is an infinity
        {"1e-50", 0.0f},
        {"inf", inf},
        {"-Infinity", -inf},
        {"+INF", inf},
        {"nan", NAN},
        {"-NaN", NAN},
        // Not numbers: each reads as 0.
        {"", 0.0f},
        {"   ", 0.0f},
        {"1.5\tjunk", 0.0f},
        {"1,5", 0.0f},
        {"1 000", 0.0f},
        {"1_000", 0.0f},
        {"0x1p3", 0.0f},
        {".", 0.0f},
        {"1e", 0.0f},
        {"e5", 0.0f},
        {"+-1", 0.0f},
        {"infin", 0.0f},
        {"nan(1)", 0.0f},
        {"1.5f", 0.0f},
    };
    for (const Case& c : cases) {
        // The score field runs from the first tab to the end of the line, so in "p\t1.5\tjunk" the
        // second tab belongs to the score and spoils it.
        const Tokenizer tk = from_vocab_text("p\t" + c.after_tab + "\n");
        // Stops the test here, since piece(0) would throw on a vocabulary with no entries.
        ASSERT_EQ(tk.piece_count(), 1u);
        EXPECT_EQ(tk.piece(0), "p");
        // NaN compares unequal to itself, so EXPECT_EQ could not accept an expected NaN.
        if (std::isnan(c.score))
            EXPECT_TRUE(std::isnan(tk.score(0))) << c.after_tab;
        else
            EXPECT_EQ(tk.score(0), c.score) << testing::PrintToString(c.after_tab);
    }
}

TEST(VocabText, OneTabGivesEveryEntryAScore) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "p" + std::to_string(i) + (i == 617 ? "\t-7.5" : "") + "\n";
    const Tokenizer tk = from_vocab_text(text);
    ASSERT_EQ(tk.piece_count(), 1000u);
    ASSERT_TRUE(tk.has_scores());
    for (std::uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(tk.score(i), i == 617 ? -7.5f : 0.0f);
    EXPECT_EQ(tk.piece(617), "p617");

    const Tokenizer plain = from_vocab_text("a\nb\n");
    EXPECT_FALSE(plain.has_scores());
    // An id in range has a score even in an unscored vocabulary: it is 0 and not a fault.
    EXPECT_EQ(plain.score(1), 0.0f);
}

TEST(VocabText, LookupAndDuplicates) {
    // The same piece on lines 3 and 8 (ids 2 and 7); the empty piece twice.
    const Tokenizer tk = from_vocab_text("a\nb\nsame\nc\n\nd\n\nsame\ne\n");
    // The last line wins a lookup, yet both ids keep their text. The lines get the ids a=0, b=1,
    // same=2, c=3, ""=4, d=5, ""=6, same=7, e=8.
    EXPECT_EQ(tk.id_of("same"), 7u);
    EXPECT_EQ(tk.piece(2), "same");
    EXPECT_EQ(tk.piece(7), "same");
    EXPECT_EQ(tk.id_of(""), 6u);
    EXPECT_EQ(tk.id_of("a"), 0u);
    EXPECT_EQ(tk.id_of("e"), 8u);
    // A lookup needs the whole piece: neither a prefix of "same" nor "same" with one more letter
    // may match.
    EXPECT_FALSE(tk.id_of("sam").has_value());
    EXPECT_FALSE(tk.id_of("samee").has_value());
    EXPECT_EQ(tk.max_piece_len(), 4u);

    const Tokenizer scored = from_vocab_text("x\t1\nx\t2\n");
    EXPECT_EQ(scored.id_of("x"), 1u);
    // Taking the score through id_of shows that the later line brings its own score along: 2, not
    // the 1 of the first "x".
    EXPECT_EQ(scored.score(*scored.id_of("x")), 2.0f);

    // Lookup stays exact with many entries.
    std::string text;
    // 7919 shares no factor with 5000, so the products modulo 5000 visit each number from 0 to
    // 4999 once in scrambled order: 0, 2919, 838 and so on. With no duplicates, every piece must
    // find its own id again.
    for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919 % 5000) + "\n";
    const Tokenizer big = from_vocab_text(text);
    for (std::uint32_t i = 0; i < 5000; ++i) EXPECT_EQ(big.id_of(big.piece(i)), i);
    EXPECT_FALSE(big.id_of("5000").has_value());
}

TEST(VocabText, EmptyVocabularyAndBounds) {
    const Tokenizer tk = from_vocab_text("");
    EXPECT_EQ(tk.piece_count(), 0u);
    EXPECT_FALSE(tk.has_scores());
    EXPECT_EQ(tk.max_piece_len(), 0u);
    // The empty piece exists only if a blank line put it there, so an empty vocabulary does not
    // find it.
    EXPECT_FALSE(tk.id_of("").has_value());
    EXPECT_THROW((void)tk.piece(0), InternalFault);
    // A default-constructed Tokenizer behaves like one built from empty text.
    EXPECT_EQ(Tokenizer().piece_count(), 0u);

    const Tokenizer one = from_vocab_text(M + "the\t-3.25\n");
    EXPECT_EQ(one.max_piece_len(), 6u);  // bytes, not characters
    EXPECT_EQ(one.score(0), -3.25f);
    // The first id past the end is 1 here, equal to piece_count(). All three accessors must reject
    // it with InternalFault instead of reading beyond the entries.
    EXPECT_THROW((void)one.piece(1), InternalFault);
    EXPECT_THROW((void)one.score(1), InternalFault);
    EXPECT_THROW((void)one.piece_text(1), InternalFault);
}

// ---------------------------------------------------------------- encoding

// Entries 0..5 hold the fixed-role pieces; scored vocabularies get "\t0" there.
std::string vocab_lines(const std::vector<std::string>& lines, bool scored) {
    std::string text;
    // These six lines must come first and in this order, because an id is a line index and UNK_ID,
    // PREFIX_ID and END_ID refer to these places. With scored set, their tabs alone make the
    // vocabulary a scored one, so lines passed without a tab score 0.
    for (const char* fixed : {"<pad>", "</s>", "<s>", "<unk>", "<prefix>", "<sep>"})
        text += std::string(fixed) + (scored ? "\t0" : "") + "\n";
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(Encode, EmptyAndWhiteSpaceTexts) {
    // Both kinds of vocabulary are tried because each selects a different encoder, and the
    // handling of white space must not depend on which one runs.
    for (const bool scored : {false, true}) {
        const Tokenizer tk = from_vocab_text(vocab_lines({M + (scored ? "\t-1" : ""), "a", "b"}, scored));
        // The last text is U+3000 followed by U+0085, white space outside ASCII. Blank text must
        // not even give the leading marker, although the vocabulary has a piece for it.
        for (const char* blank : {"", " ", "\t\n\r ", "\xE3\x80\x80\xC2\x85"})
            EXPECT_TRUE(tk.encode_text(blank).empty()) << testing::PrintToString(blank);
        EXPECT_EQ(tk.decode_ids({}), "");
    }
}

TEST(Encode, WhiteSpaceRunsBecomeOneMarker) {
    for (const bool scored : {false, true}) {
        const std::string s = scored ? "\t-1" : "";
        const Tokenizer tk = from_vocab_text(vocab_lines({M + s, "a" + s, "b" + s, M + "a" + s, M + "b" + s}, scored));
        const Ids expected = {id(tk, M + "a"), id(tk, M + "b")};
        // The text becomes marker, a, marker, b. The marker in front is added although the text
        // does not start with a space.
        EXPECT_EQ(tk.encode_text("a b"), expected);
        EXPECT_EQ(tk.encode_text("a  b"), expected);
        EXPECT_EQ(tk.encode_text("\n\t a \t   \r\nb \n"), expected);
        // The literal is split because a hex escape takes in every hex digit after it: "\xA0b"
        // would be read as one escape. The same holds for the other split literals here.
        EXPECT_EQ(tk.encode_text("a\xE2\x80\x83\xC2\xA0"
                                 "b"),
                  expected);  // em space + no-break space
        // A marker already in the text is an ordinary character.
        EXPECT_EQ(tk.encode_text("a" + M + "b"), expected);
        // Three markers come before or between the letters at the front: one added at the start,
        // the one written in the text and the one made from the space. The last of them joins "a",
        // the other two stay alone.
        EXPECT_EQ(tk.encode_text(M + " a b"), (Ids{id(tk, M), id(tk, M), id(tk, M + "a"), id(tk, M + "b")}));
    }
}

// Scored encoding starts with one symbol per character and keeps joining the neighbouring pair
// whose joined text is the best-scoring piece, until no pair qualifies. Equal scores go to the
// leftmost pair.
TEST(Encode, ScoreMergingRules) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;  // after the six fixed lines
        std::string text;
        std::vector<std::string> pieces;  // expected, as pieces
    };
    const std::string m = M;
    // Traced for "merges build on merges": marker, a, b, c first joins "bc" (-1), ahead of marker
    // + "a" (-3). That opens "abc" (-2), which again beats -3, and then marker + "abc" (-9) is the
    // only pair left and joins despite its low score. In the first case "bc" (-1) beats "ab" (-2),
    // and "a" then stays alone because no piece "abc" exists.
    const Case cases[] = {
        {"highest score first", {m + "\t0", "a\t0", "b\t0", "c\t0", "ab\t-2", "bc\t-1"}, "abc", {m, "a", "bc"}},
        {"leftmost of equal scores", {m + "\t0", "a\t0", "b\t0", "c\t0", "ab\t-1", "bc\t-1"}, "abc", {m, "ab", "c"}},
        {"equal scores far apart", {m + "\t0", "a\t0", "b\t0", "ab\t-1", m + "a\t-1"}, "ab", {m + "a", "b"}},
        {"merges build on merges",
         {m + "\t0", "a\t0", "b\t0", "c\t0", "bc\t-1", m + "a\t-3", m + "abc\t-9", "abc\t-2"},
         "abc",
         {m + "abc"}},
        {"nan never merged", {m + "\t0", "a\t0", "b\t0", "ab\tnan", m + "a\t-5"}, "ab", {m + "a", "b"}},
        {"-inf never merged", {m + "\t0", "a\t0", "b\t0", "ab\t-inf", "b" + m + "\t-9"}, "ab", {m, "a", "b"}},
        {"+inf merged first", {m + "\t0", "a\t0", "b\t0", "ab\t9", m + "a\tinf"}, "ab", {m + "a", "b"}},
        {"-0 and +0 tie", {m + "\t0", "a\t0", "b\t0", m + "a\t-0", "ab\t0"}, "ab", {m + "a", "b"}},
        {"an initial symbol may score nan", {m + "\tnan", "a\t-inf", "b\t0"}, "ab", {m, "a", "b"}},
        {"merges cross word markers",
         {m + "\t0", "a\t0", "b\t0", "a" + m + "\t-1", m + "a" + m + "\t-2"},
         "a b",
         {m + "a" + m, "b"}},
        {"a piece longer than the text", {m + "\t0", "a\t0", m + "abc\t5"}, "a", {m, "a"}},
    };
    // Expected results are written as pieces and looked up here, so adding a line to a case does
    // not mean renumbering ids.
    for (const Case& c : cases) {
        const Tokenizer tk = from_vocab_text(vocab_lines(c.lines, true));
        Ids expected;
        for (const std::string& p : c.pieces) expected.push_back(id(tk, p));
        EXPECT_EQ(tk.encode_text(c.text), expected) << c.what;
    }
}

TEST(Encode, ByteFallbackWithScores) {
    // "é" is C3 A9; the marker is E2 96 81.
    const Tokenizer tk = from_vocab_text(vocab_lines({M + "\t0", "a\t0", "<0xC3>\t0", "<0xA9>\t0", "<0xE2>\t0"}, true));
    const std::uint32_t c3 = id(tk, "<0xC3>");
    const std::uint32_t a9 = id(tk, "<0xA9>");
    // "é" has no piece, so its two bytes become one id each, while the marker has a piece and
    // stays whole.
    EXPECT_EQ(tk.encode_text("\xC3\xA9"), (Ids{id(tk, M), c3, a9}));
    // Missing byte tokens give UNK_ID; a malformed byte is a character of its own.
    EXPECT_EQ(tk.encode_text("\xC3\xA9\xFF"
                             "a"),
              (Ids{id(tk, M), c3, a9, UNK_ID, id(tk, "a")}));
    // None of the bytes E6, 97 and A5 has a token, so one character gives three UNK_ID, not one.
    EXPECT_EQ(tk.encode_text("\xE6\x97\xA5"), (Ids{id(tk, M), UNK_ID, UNK_ID, UNK_ID}));

    // Without a piece for the marker it starts as its three byte tokens.
    const Tokenizer bytes = from_vocab_text(vocab_lines({"a\t0", "<0xE2>\t0", "<0x96>\t0", "<0x81>\t0"}, true));
    EXPECT_EQ(bytes.encode_text("a"),
              (Ids{id(bytes, "<0xE2>"), id(bytes, "<0x96>"), id(bytes, "<0x81>"), id(bytes, "a")}));
    const Tokenizer none = from_vocab_text(vocab_lines({"a\t0"}, true));
    EXPECT_EQ(none.encode_text("a"), (Ids{UNK_ID, UNK_ID, UNK_ID, id(none, "a")}));

    // Byte-fallback symbols carry the byte token text: they merge only with
    // a piece holding that text, even when the token itself is missing.
    const Tokenizer merging = from_vocab_text(
        vocab_lines({M + "\t0", "<0xC3>\t0", M + "<0xC3>\t-1", "<0xA9>a\t-2", "a\t0", M + "\xC3\xA9\t5"}, true));
    // The symbols are the marker, "<0xC3>", "<0xA9>" and "a". The marker joins "<0xC3>" at -1,
    // then "<0xA9>" joins "a" at -2, although "<0xA9>" has no entry of its own. The piece made of
    // the marker and the real bytes of "é" never matches despite its score of 5.
    EXPECT_EQ(merging.encode_text("\xC3\xA9"
                                  "a"),
              (Ids{id(merging, M + "<0xC3>"), id(merging, "<0xA9>a")}));
    // A character with a piece of its own does not fall back.
    const Tokenizer whole = from_vocab_text(vocab_lines({M + "\t0", "\xC3\xA9\t0", "<0xC3>\t0"}, true));
    EXPECT_EQ(whole.encode_text("\xC3\xA9"), (Ids{id(whole, M), id(whole, "\xC3\xA9")}));
}

TEST(Encode, LongestMatch) {
    // Without tabs the encoder walks from left to right, takes the longest piece that starts at
    // the current position and never goes back on a choice. The order of the lines does not
    // matter: marker + "a" stands before marker + "ab" here and still loses to it.
    const Tokenizer tk =
        from_vocab_text(vocab_lines({M + "a", "b", M + "ab", M, "a", "\xC3\xA9", "<0xC3>", "<0xA9>", "<0xFF>"}, false));
    ASSERT_FALSE(tk.has_scores());
    EXPECT_EQ(tk.encode_text("ab"), (Ids{id(tk, M + "ab")}));
    // The normalised text is marker, a, b, b, marker, a. The first step takes marker + "ab", the
    // second "b" stands alone, and the last step takes marker + "a".
    EXPECT_EQ(tk.encode_text("abb a"), (Ids{id(tk, M + "ab"), id(tk, "b"), id(tk, M + "a")}));
    EXPECT_EQ(tk.encode_text("\xC3\xA9"), (Ids{id(tk, M), id(tk, "\xC3\xA9")}));
    // A malformed byte falls back; the bytes after it are matched again.
    EXPECT_EQ(tk.encode_text("\xFF"
                             "b"),
              (Ids{id(tk, M), id(tk, "<0xFF>"), id(tk, "b")}));
    EXPECT_EQ(tk.encode_text("\xC3"
                             "b"),
              (Ids{id(tk, M), id(tk, "<0xC3>"), id(tk, "b")}));
    // A character without a piece becomes byte tokens (or UNK_ID) byte by byte.
    EXPECT_EQ(tk.encode_text("\xC3\xA8"), (Ids{id(tk, M), id(tk, "<0xC3>"), UNK_ID}));

    // With max_piece_len 1 every multi-byte character falls back, the marker too.
    const Tokenizer small = from_vocab_text("a\nb\nc\nd\ne\n");
    ASSERT_EQ(small.max_piece_len(), 1u);
    // Three UNK_ID for the marker, id 0 for "a", two for "é". This vocabulary has no fixed lines,
    // so its first line holds id 0.
    EXPECT_EQ(small.encode_text("a\xC3\xA9"), (Ids{UNK_ID, UNK_ID, UNK_ID, 0, UNK_ID, UNK_ID}));

    // The empty vocabulary: every byte of the normalised text gives UNK_ID.
    EXPECT_EQ(from_vocab_text("").encode_text("ab"), Ids(5, UNK_ID));
    EXPECT_EQ(Tokenizer().encode_text("ab"), Ids(5, UNK_ID));
}

TEST(Encode, HostileVocabulariesMatchTheDirectRule) {
    // Texts that once cost query length x longest piece (a long piece that
    // almost matches everywhere), pieces that end just before a stray
    // continuation byte, and pieces that share long tails (one index path).
    const std::string a200(200, 'a');
    std::string tails;
    // Builds 300 pieces, "0" to "299", each followed by the same 60 letters z. They differ in
    // their first bytes alone.
    for (int i = 0; i < 300; ++i) tails += std::to_string(i) + std::string(60, 'z') + "\n";
    struct Case {
        std::string vocab;
        std::string text;
    };
    // In the last case the text holds 61 letters z after "299". The piece takes 60 of them, and
    // the one left over has neither a piece nor a byte token.
    const std::vector<Case> cases = {
        {M + "\na\n" + a200 + "b\n", std::string(1000, 'a')},
        {M + "\na\n" + a200 + "b\n", a200 + "b" + a200 + "ab"},
        {M + "\na\naa\n" + M + "a\n", "aaaaa aaa"},
        {M + "\nab\na\nb\n<0x80>\n", "ab\x80ab"},
        {M + "\n\xC3\xA9\n\xC3\n" + M + "\xC3\xA9\n", "\xC3\xA9\x80\xC3\xA9\xA9 \xC3"},
        {M + "\n" + tails, "1" + std::string(60, 'z') + "299" + std::string(61, 'z')},
    };
    for (const Case& c : cases) {
        const Tokenizer tk = from_vocab_text(c.vocab);
        ASSERT_FALSE(tk.has_scores());
        EXPECT_EQ(tk.encode_text(c.text), DirectEncoder{tk}.encode(c.text)) << testing::PrintToString(c.text);
    }
    // The long piece never matches a text of a's only: each a on its own.
    const Tokenizer tk = from_vocab_text(cases[0].vocab);
    // 1000 single letters and the leading marker.
    EXPECT_EQ(tk.encode_text(cases[0].text).size(), 1001u);
    const Tokenizer t = from_vocab_text(M + "\n" + tails);
    // Starts at 1 because entry 0 is the marker. The remaining pieces are all distinct, so each
    // one must lead back to its own id, and their shared tail alone must not be found.
    for (std::uint32_t i = 1; i < t.piece_count(); ++i) EXPECT_EQ(t.id_of(t.piece(i)), i);
    EXPECT_FALSE(t.id_of(std::string(60, 'z')).has_value());
}

TEST(Encode, LongestMatchStopsOnCharacterBoundaries) {
    // max_piece_len is 4 ("abcd"), so at the marker the first candidate ends
    // inside the following "é" and is moved back to the boundary.
    const Tokenizer tk = from_vocab_text(M + "\nabcd\n\xC3\xA9\n" + M + "\xC3\n");
    ASSERT_EQ(tk.max_piece_len(), 4u);
    EXPECT_EQ(tk.encode_text("\xC3\xA9"
                             "abcd"),
              (Ids{id(tk, M), id(tk, "\xC3\xA9"), id(tk, "abcd")}));
}

// ---------------------------------------------------------------- decoding

TEST(Decode, PiecesAndIds) {
    const Tokenizer tk = from_vocab_text(vocab_lines({M + "Hello", M + "world", "<0x0A>", "x" + M + M + "y",
                                                      "\xE3\x80\x80"
                                                      "z",
                                                      " end "},
                                                     false));
    const std::uint32_t hello = id(tk, M + "Hello");
    const std::uint32_t world = id(tk, M + "world");
    // The pieces join to " Hello world" and the white space in front is dropped.
    EXPECT_EQ(tk.decode_ids(Ids{hello, world}), "Hello world");
    // A single piece keeps its leading space. The trimming belongs to decode_ids, so joining the
    // results of piece_text would differ at the front.
    EXPECT_EQ(tk.piece_text(hello), " Hello");
    EXPECT_EQ(tk.piece_text(id(tk, "x" + M + M + "y")), "x  y");
    // A byte token keeps its written form in decoding too and does not become a line feed.
    EXPECT_EQ(tk.piece_text(id(tk, "<0x0A>")), "<0x0A>");
    EXPECT_EQ(tk.piece_text(PREFIX_ID), "<prefix>");
    const auto count = static_cast<std::uint32_t>(tk.piece_count());
    // Ids from piece_count() upwards add nothing and raise no fault, unlike in piece(). Of the
    // five ids here, two leave text.
    EXPECT_EQ(tk.decode_ids(Ids{count, hello, count + 7, UINT32_MAX, id(tk, "<0x0A>")}), "Hello<0x0A>");
    // Leading White_Space of the whole text goes (any kind); trailing stays.
    EXPECT_EQ(tk.decode_ids(Ids{id(tk,
                                   "\xE3\x80\x80"
                                   "z"),
                                id(tk, " end ")}),
              "z end ");
    EXPECT_EQ(tk.decode_ids(Ids{hello, hello}), "Hello Hello");
    // The piece for END_ID is written out like any other, so a caller that does not want it must
    // leave the id out.
    EXPECT_EQ(tk.decode_ids(Ids{id(tk, " end "), END_ID}), "end </s>");
}

TEST(Decode, RoundTripsThroughEncodingWhenPiecesCover) {
    const Tokenizer tk =
        from_vocab_text(vocab_lines({M + "\t0", "a\t0", "b\t0", "\xC3\xA9\t0", "ab\t1", M + "ab\t2"}, true));
    // These texts survive because they have no outer or repeated blanks and every character has a
    // piece. For "é ab ba" the symbols end as marker, é, marker + "ab", marker, b, a, which decode
    // to the same text once the space in front is gone. "a  b" would come back as "a b".
    for (const char* text : {"ab", "a b", "\xC3\xA9 ab ba", "b\xC3\xA9"})
        EXPECT_EQ(tk.decode_ids(tk.encode_text(text)), text) << text;
}

// ---------------------------------------------------------------- randomised checks

using Direct = DirectEncoder;

// Small alphabets and vocabularies full of overlapping pieces, equal scores,
// -inf and NaN, duplicate lines and partial byte-token coverage.
struct RandomCase {
    // Every choice draws from this one generator, so one extra draw changes all later cases and
    // with them the totals checked at the end. The standard fixes the output of mt19937 but not
    // how the distribution uses it, so the cases can differ between standard libraries.
    std::mt19937 rng;
    explicit RandomCase(std::uint32_t seed) : rng(seed) {}

    // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    std::string unit() {
        // Repeated entries raise the odds: "a", "b" and the marker each come up 2 times in 17,
        // which makes overlapping pieces and duplicate lines likely.
        static const std::vector<std::string> units = {
            "a",      "b",      "a",      "b",      "c",      M,        M,      "\xC3\xA9", "\xE6\x97\xA5",
            "<0xC3>", "<0xA9>", "<0xE2>", "<0x96>", "<0x81>", "<0xFF>", "\xC3", "\xFF"};  // malformed pieces too
        return units[pick(units.size())];
    }

    std::string text() {
        // No entry begins with a continuation byte, so a lone C3 stays malformed whatever is drawn
        // after it. The double space and the mixed blanks form runs that must shrink to one
        // marker.
        static const std::vector<std::string> chars = {
            "a", "b", "c", "a", "b", " ", "  ", "\t", M, "\xC3\xA9", "\xE6\x97\xA5", "\xFF", "\xC3", "\xE3\x80\x80"};
        std::string t;
        // 0 to 19 entries, so the empty text occurs as well.
        const std::size_t n = pick(20);
        for (std::size_t i = 0; i < n; ++i) t += chars[pick(chars.size())];
        return t;
    }

    std::string vocab(bool scored) {
        // "-1" and "-2" stand twice, and "0" equals "-0", to make ties frequent.
        static const std::vector<std::string> scores = {"0", "-1", "-1", "-2", "-2", "-0", "1.5", "-inf", "nan", "inf"};
        std::string v;
        const std::size_t n = 6 + pick(60);
        // Half of the vocabularies hold the marker only at the start of a
        // piece, as trained ones do; the others anywhere.
        const bool marker_leads_only = pick(2) == 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::string p;
            // The first 12 lines hold one unit each, which gives many characters a piece of their
            // own. Later lines have 1 to 4 units: 1, plus 0 or 1, plus 0 to 2.
            const std::size_t len = i < 12 ? 1 : 1 + pick(2) + pick(2) * pick(3);
            for (std::size_t k = 0; k < len; ++k) {
                std::string u = unit();
                while (marker_leads_only && k > 0 && u == M) u = unit();
                p += u;
            }
            // No unit contains a tab or a line feed, so each pass adds exactly one entry, possibly
            // a duplicate.
            v += p;
            // About one line in eight gets no tab and so scores 0 through the rule that one tab is
            // enough. An unscored vocabulary makes neither draw.
            if (scored && pick(8) != 0) v += "\t" + scores[pick(scores.size())];
            v += "\n";
        }
        return v;
    }
};

TEST(Encode, ScoreMergingMatchesTheDirectRule) {
    RandomCase r(12345);
    std::size_t merges = 0, ties = 0, unmergeable = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string vocab = r.vocab(true);
        const Tokenizer tk = from_vocab_text(vocab);
        // If every line missed its tab, the vocabulary would select the longest-match encoder,
        // which has a test of its own.
        if (!tk.has_scores()) continue;
        const Direct direct{tk};
        for (int t = 0; t < 8; ++t) {
            const std::string text = r.text();
            ASSERT_EQ(tk.encode_text(text), direct.encode(text)) << "vocab:\n"
                                                                 << vocab << "text: " << testing::PrintToString(text);
        }
        // The counters belong to one Direct and build up over its 8 texts, so they are added once
        // per vocabulary, after the inner loop.
        merges += direct.merges;
        ties += direct.ties;
        unmergeable += direct.unmergeable;
    }
    // The cases must exercise what they are for, not just fallback.
    EXPECT_GT(merges, 7000u);
    // These floors guard the generator. If a change to RandomCase made ties or unmergeable pairs
    // rare, the comparison above would still pass but prove little.
    EXPECT_GT(ties, 2500u);
    EXPECT_GT(unmergeable, 3000u);
    std::printf("%zu merges, %zu passes with tied best scores, %zu -inf/NaN pairs\n", merges, ties, unmergeable);
}

TEST(Encode, LongestMatchMatchesTheDirectRule) {
    RandomCase r(777);
    for (int round = 0; round < 2000; ++round) {
        const std::string vocab = r.vocab(false);
        const Tokenizer tk = from_vocab_text(vocab);
        // vocab(false) writes no tab, so every round reaches the longest-match encoder and none is
        // skipped: 2000 vocabularies with 8 texts each.
        ASSERT_FALSE(tk.has_scores());
        const Direct direct{tk};
        for (int t = 0; t < 8; ++t) {
            const std::string text = r.text();
            ASSERT_EQ(tk.encode_text(text), direct.encode(text)) << "vocab:\n"
                                                                 << vocab << "text: " << testing::PrintToString(text);
        }
    }
}

}  // namespace
}  // namespace tovrel
