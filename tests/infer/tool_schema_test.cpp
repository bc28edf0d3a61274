/*
 * Checks a forgiving scanner that pulls tool names and parameter names out of JSON-like text
 * without parsing it strictly. parse_tools yields one entry per object that has a readable name,
 * with the raw name, its snake_case form and the parameter keys in text order. find_object_value,
 * skip_json_value, to_snake_case, the Unicode property lookups and utf8_lossy are also tested
 * directly. Many tables record what happens on broken or oddly spaced input, so they fix exact
 * behaviour and not just valid JSON. A seeded random test then checks that results stay consistent
 * with the text they came from.
 */
#include "tool_schema.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "unicode_props.hpp"

namespace tovrel {
namespace {

// Holds just the fields of a ToolSpec that these tests compare, so the expected values can be
// written as short brace lists.
struct ToolView {
    std::string name;
    std::string snake;
    std::vector<std::string> params;
};

std::vector<ToolView> view(const std::vector<ToolSpec>& tools) {
    std::vector<ToolView> out;
    for (const auto& t : tools) out.push_back({t.name, t.snake_name, t.param_names});
    return out;
}

// GoogleTest compares the vectors with this operator and prints them with PrintTo. Both are found
// through the namespace of ToolView, so they must stay in the same one. The order of the
// parameters counts.
bool operator==(const ToolView& a, const ToolView& b) {
    return a.name == b.name && a.snake == b.snake && a.params == b.params;
}

void PrintTo(const ToolView& t, std::ostream* os) {
    *os << "{" << t.name << " / " << t.snake << " [";
    // Leaves a comma after the last name too, as in {getWeather / get_weather [city,]}.
    for (const auto& p : t.params) *os << p << ",";
    *os << "]}";
}

// ---------------------------------------------------------------------------
// parse_tools

struct ParseCase {
    const char* label;
    // Members are found by their exact spelling. A blank before the colon hides any of them. After
    // the colon, "parameters" may be followed by blanks, but the quote that opens a name must
    // follow at once, so {"name": "a"} yields no tool.
    std::string json;
    // Names and keys are expected raw: an escaped quote keeps its backslash in the name, while in
    // the snake form the backslash and the quote together become one underscore.
    std::vector<ToolView> expected;
};

// The first "name" member in the text of an object counts, even a nested one: with "inner" deep in
// the parameters and "outer" after them, the tool is called "inner".
TEST(ParseTools, Cases) {
    // Quotes matter inside an object but not between objects. In [{"name":"a"},"x]",{"name":"b"}]
    // the bracket in the string ends the list, so "b" is lost, whereas a brace in a description
    // string does not close its object. Parameter keys come from "properties" when that is an
    // object, whatever their values are. Otherwise the members of "parameters" itself are read,
    // and those with an object as value count: "type":"dict" is left out, "city":{...} is kept.
    const std::vector<ParseCase> cases = {
        {"empty text", "", {}},
        {"no brace or bracket", "just words, \"name\":\"x\"", {}},
        {"single object",
         R"({"name":"getWeather","parameters":{"properties":{"city":{}}}})",
         {{"getWeather", "get_weather", {"city"}}}},
        {"array with commas and line breaks",
         "[\n {\"name\":\"a\"},\r\n\t{\"name\":\"b\"}\f,\n]  {\"name\":\"after_end\"}",
         {{"a", "a", {}}, {"b", "b", {}}}},
        {"text before the array is ignored", "xx [{\"name\":\"a\"}]", {{"a", "a", {}}}},
        {"string element: a ] inside it ends the list", R"([{"name":"a"},"x]",{"name":"b"}])", {{"a", "a", {}}}},
        {"string element: a { inside it starts an object",
         R"([{"name":"a"},"x{"name":"b"}"])",
         {{"a", "a", {}}, {"b", "b", {}}}},
        {"number and bare words between objects are stepped over",
         R"([{"name":"a"},12,true,{"name":"b"}])",
         {{"a", "a", {}}, {"b", "b", {}}}},
        {"blank after the name colon drops the tool",
         R"([{"name": "a","parameters":{"properties":{"x":1}}},{"name":"b"}])",
         {{"b", "b", {}}}},
        {"blank after the parameters colon is fine",
         "[{\"name\":\"a\",\"parameters\": \u00a0{\"properties\":\n{\"x\":1}}}]",
         {{"a", "a", {"x"}}}},
        {"blank before a colon hides the member",
         R"([{"name":"a","parameters" :{"properties":{"x":1}}}])",
         {{"a", "a", {}}}},
        {"escaped quote in the name stays raw",
         R"([{"name":"a\"b","parameters":{"properties":{"k\"q":1}}}])",
         {{"a\\\"b", "a_b", {"k\\\"q"}}}},
        {"escaped backslash ends before the quote", R"([{"name":"a\\","x":"y"}])", {{"a\\\\", "a", {}}}},
        {"properties keys whatever their values",
         R"({"name":"t","parameters":{"type":"object","properties":{"o":{"type":"string","enum":["a,}"]},"s":"x,}","a":[1,{"z":2}],"n":-1.5e3,"b":true}}})",
         {{"t", "t", {"o", "s", "a", "n", "b"}}}},
        {"blanks around property keys and values",
         "{\"name\":\"t\",\"parameters\":{\"properties\":{ \"a\" : {} ,\n\"b\"\t:\t\"v\" }}}",
         {{"t", "t", {"a", "b"}}}},
        {"flat schema keeps object-valued members only",
         R"({"name":"t","parameters":{"type":"dict","city":{"type":"string"},"req":["x"],"n":3,"unit":{"enum":["a"]}}})",
         {{"t", "t", {"city", "unit"}}}},
        {"nested objects inside a property schema add no keys",
         R"({"name":"t","parameters":{"properties":{"loc":{"type":"object","properties":{"lat":{},"lon":{}}},"when":{}}}})",
         {{"t", "t", {"loc", "when"}}}},
        {"empty keys are not parameters, duplicates stay",
         R"({"name":"t","parameters":{"properties":{"":{},"a":{},"a":{}}}})",
         {{"t", "t", {"a", "a"}}}},
        {"two tools with the same name", R"([{"name":"x"},{"name":"x"}])", {{"x", "x", {}}, {"x", "x", {}}}},
        {"empty name accepted", R"([{"name":""}])", {{"", "", {}}}},
        {"object without a name member is skipped", R"([{"title":"x"},{"name":"b"}])", {{"b", "b", {}}}},
        {"name value never closed is skipped", R"([{"name":"ab\"}])", {}},
        {"name value may hold braces", R"([{"name":"a},{"},{"name":"b"}])", {{"a},{", "a", {}}, {"b", "b", {}}}},
        {"nested name member found first",
         R"({"parameters":{"properties":{"q":{"name":"inner"}}},"name":"outer"})",
         {{"inner", "inner", {"q"}}}},
        {"unclosed object still gives its tool",
         R"([{"name":"t","parameters":{"properties":{"a":{},"b":{"type":)",
         {{"t", "t", {"a", "b"}}}},
        {"unclosed key at the end is not a parameter",
         R"({"name":"t","parameters":{"properties":{"a":{},"b)",
         {{"t", "t", {"a"}}}},
        {"properties that is not an object switches to the flat reading",
         R"({"name":"t","parameters":{"properties":"none","p":{}}})",
         {{"t", "t", {"p"}}}},
        {"parameters that is not an object gives no parameters",
         R"({"name":"t","parameters":"x","properties":{"a":{}}})",
         {{"t", "t", {}}}},
        {"braces inside strings do not count",
         R"([{"name":"t","description":"a } b { c","parameters":{"properties":{"a":{"d":"}"}}}},{"name":"u"}])",
         {{"t", "t", {"a"}}, {"u", "u", {}}}},
        {"vertical tab is not a separator, it is stepped over", "[\v{\"name\":\"a\"}]", {{"a", "a", {}}}},
    };
    for (const auto& c : cases) {
        // Compares the whole list, so a missing, extra or reordered tool fails the case.
        EXPECT_EQ(view(parse_tools(c.json)), c.expected) << c.label;
    }
}

// ---------------------------------------------------------------------------
// find_object_value and skip_json_value

TEST(FindObjectValue, Cases) {
    struct Case {
        std::string text;
        std::string key;
        // No value means that the key was not found in the needed form or that its value is not an
        // object. An empty object is a result of its own, "{}".
        std::optional<std::string> expected;
    };
    // The first occurrence of the key decides, with no second try: {"a":"x","a":{}} gives nothing
    // although a later "a" holds an object. An object that is never closed runs to the end of the
    // text. The search does not follow nesting, so an inner "a" that comes first beats the outer
    // one.
    const std::vector<Case> cases = {
        {R"({"a":{"b":1},"c":2})", "a", std::string(R"({"b":1})")},
        {"{\"a\":\u3000\n {\"b\":1}}", "a", std::string(R"({"b":1})")},            // Unicode white space skipped
        {R"({"a" :{"b":1}})", "a", std::nullopt},                                  // blank before colon hides it
        {R"({"a":[{"b":1}]})", "a", std::nullopt},                                 // not an object
        {R"({"a":"x","a":{}})", "a", std::nullopt},                                // only the first occurrence counts
        {R"({"x":{"a":{"n":1}},"a":{"top":1}})", "a", std::string(R"({"n":1})")},  // nested comes first
        {R"({"a":{"s":"}{"},"z":1})", "a", std::string(R"({"s":"}{"})")},
        {R"({"a":{"b":{"c":1})", "a", std::string(R"({"b":{"c":1})")},  // unclosed: to the end
        {R"({"a":)", "a", std::nullopt},
        {"", "a", std::nullopt},
        {R"({"a.b":{}})", "a.b", std::string("{}")},
    };
    for (const auto& c : cases) {
        const auto got = find_object_value(c.text, c.key);
        // Must come before the comparison below: it ends the test when just one side has a value,
        // so *c.expected is read only if it is set.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(std::string(*got), *c.expected) << c.text;
        }
    }
}

TEST(SkipJsonValue, Cases) {
    struct Case {
        std::string text;
        std::size_t pos;
        // The index just past the value, or pos itself when nothing is there to skip.
        std::size_t expected;
    };
    // In the first text the escaped quote at index 4 does not end the string. The closing quote is
    // at 6, so the result is 7, the comma. An unclosed string or brace runs to the end: "{{}"
    // gives 3. A bare word stops before a comma or a closing brace, so "12.5}" gives 4. A closing
    // bracket at the start is not consumed, and a position past the end comes back unchanged, 9
    // for "abc".
    const std::vector<Case> cases = {
        {"\"ab\\\"c\",x", 0, 7},
        {"\"abc", 0, 4},
        {"{\"a\":\"}\"},x", 0, 9},
        {"{{}", 0, 3},
        {"[1,[2],\"]\"],", 0, 11},
        {"[{]", 0, 3},  // braces do not count inside an array walk
        {"12.5}", 0, 4},
        {"true,", 0, 4},
        {"null", 0, 4},
        {"abc", 3, 3},
        {"abc", 9, 9},
        {"x]y", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(skip_json_value(c.text, c.pos), c.expected) << c.text << " @" << c.pos;
    }
}

// ---------------------------------------------------------------------------
// to_snake_case

TEST(ToSnakeCase, Cases) {
    // A capital starts a word after a small letter or a digit, or when it ends a run of capitals
    // and a small letter follows. In "parseXMLFile" the X follows "e" and the F comes before "i",
    // which gives parse_xml_file. A digit starts no word, so "Server2Go" splits before G only.
    // Runs of separators shrink to one underscore and vanish at both ends, so "___" becomes empty.
    // In "日本語Tool" the T follows a letter without case, so no word starts there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"getWeather", "get_weather"},
        {"parseXMLFile", "parse_xml_file"},
        {"XMLParser", "xml_parser"},
        {"ABC", "abc"},
        {"v2Api", "v2_api"},
        {"get-weather", "get_weather"},
        {"Get-Weather", "get_weather"},
        {"a__b", "a_b"},
        {" -get weather- ", "get_weather"},
        {"", ""},
        {"___", ""},
        {"math.factorial", "math_factorial"},
        {"ChaDri.change_drink", "cha_dri_change_drink"},
        {"already_snake", "already_snake"},
        {"a\\\"b", "a_b"},
        {"HTTPServer2Go", "http_server2_go"},
        {"x9Y", "x9_y"},
        {"aB_C", "a_b_c"},
        {"AbC", "ab_c"},
        // Non-ASCII: only ASCII letters are lowered; Unicode case decides word starts.
        {"getÜber", "get_Über"},
        {"ÉtéParis", "Été_paris"},
        {"caféBar", "café_bar"},
        {"ΑΒΓδ", "ΑΒ_Γδ"},
        {"日本語Tool", "日本語tool"},
        {"x²y", "x²y"},       // U+00B2 is No
        {"ⅫTool", "Ⅻ_tool"},  // U+216B is Nl and Uppercase
        {"a€b", "a_b"},       // currency sign is a separator
        {"a\xFF"
         "b",
         "a_b"},  // ill-formed byte is one separator
        {"a\xE2\x82"
         "b",
         "a_b"},  // truncated sequence is one separator
        {"A\xC3", "a"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(to_snake_case(in), out) << in;
    }
}

TEST(UnicodeProps, TablesMatchKnownCharacters) {
    EXPECT_TRUE(is_alphabetic(U'A'));
    // U+4E00 opens the main block of CJK ideographs, which the Unicode data gives as a range
    // instead of one line per character.
    EXPECT_TRUE(is_alphabetic(U'\u4E00'));
    EXPECT_TRUE(is_alphabetic(U'\u0345'));  // combining ypogegrammeni: Other_Alphabetic
    EXPECT_FALSE(is_alphabetic(U'0'));
    EXPECT_FALSE(is_alphabetic(U'_'));
    EXPECT_TRUE(is_alphabetic(U'\U00020000'));  // CJK Extension B, a First/Last range in the data
    EXPECT_TRUE(is_numeric(U'7'));
    EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three, Nd
    EXPECT_TRUE(is_numeric(U'\u00BD'));  // one half, No
    EXPECT_TRUE(is_numeric(U'\u3007'));  // ideographic zero, Nl
    EXPECT_FALSE(is_numeric(U'x'));
    EXPECT_TRUE(is_uppercase(U'\u00C9'));
    EXPECT_TRUE(is_uppercase(U'\u24B6'));   // circled A: Other_Uppercase
    // Both checks on U+01C5 are needed: a table that filed titlecase letters under either case
    // would change where words start.
    EXPECT_FALSE(is_uppercase(U'\u01C5'));  // titlecase Dz is neither
    EXPECT_FALSE(is_lowercase(U'\u01C5'));
    EXPECT_TRUE(is_lowercase(U'\u00AA'));  // feminine ordinal: Other_Lowercase
    // The last valid code point, which tests the lookup at the upper end of its range.
    EXPECT_FALSE(is_lowercase(U'\U0010FFFF'));
    // The tables follow one Unicode version. Tables built from another version need this line
    // changed, and the expected results above checked again.
    EXPECT_STREQ(UNICODE_PROPS_VERSION, "15.0.0");
}

// Random JSON-like texts: the scanner never fails, and what it returns is
// consistent with the text.
TEST(ParseTools, RandomTexts) {
    // Uses the raw generator output with % instead of a distribution. The standard fixes the
    // sequence of mt19937, so the same texts appear on every platform.
    std::mt19937 rng(99);
    // The member names are whole fragments because the single characters here could never spell
    // them. The first one ends inside an open string, so whatever is drawn next becomes the tool's
    // name.
    const std::vector<std::string> pieces = {"{",
                                             "}",
                                             "[",
                                             "]",
                                             ":",
                                             ",",
                                             "\"",
                                             "\\",
                                             " ",
                                             "\t",
                                             "a",
                                             "B",
                                             "-",
                                             "\xC3\xA9",
                                             "\xFF",
                                             "\"name\":\"",
                                             "\"parameters\":",
                                             "\"properties\":",
                                             "{\"x\":{}}",
                                             "\"k\":1"};
    std::size_t tools_seen = 0, params_seen = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // The count is drawn once, when the loop starts: 0 to 39 fragments.
        for (std::size_t i = rng() % 40; i > 0; --i) text += pieces[rng() % pieces.size()];
        for (const ToolSpec& t : parse_tools(text)) {
            ++tools_seen;
            // The name is returned raw, so it must stand in the text directly after its key and
            // opening quote. The closing quote is not part of the search.
            EXPECT_NE(text.find("\"name\":\"" + t.name), std::string::npos) << text;
            EXPECT_EQ(t.snake_name, to_snake_case(t.name));
            // A name made up of separators has an empty snake form, and front() and back() must
            // not be called on an empty string, so that test comes first.
            EXPECT_TRUE(t.snake_name.empty() || (t.snake_name.front() != '_' && t.snake_name.back() != '_'));
            for (const std::string& p : t.param_names) {
                ++params_seen;
                EXPECT_FALSE(p.empty());
                // A parameter must appear with both quotes, since a key cut off by the end of the
                // text does not count.
                EXPECT_NE(text.find("\"" + p + "\""), std::string::npos) << text;
            }
        }
        // Goes up to one past the size, so positions at and beyond the end are tried. The steps of
        // 1 to 4 also land in the middle of strings and characters.
        for (std::size_t pos = 0; pos <= text.size() + 1; pos += 1 + rng() % 4) {
            const std::size_t end = skip_json_value(text, pos);
            // The result never lies before pos, so a caller that loops over values cannot run
            // backwards. It may exceed the size only where pos already did, and then it equals
            // pos.
            EXPECT_TRUE(end >= pos && (end <= text.size() || end == pos)) << text << " @" << pos;
        }
    }
    // Without these floors the loops above could pass without having seen a single tool or
    // parameter.
    EXPECT_GT(tools_seen, 100u);
    EXPECT_GT(params_seen, 10u);
}

TEST(Utf8Lossy, MaximalSubparts) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    // EF BF BD is U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ(utf8_lossy("\xFF"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE2\x82z"), "\xEF\xBF\xBDz");  // truncated 3-byte sequence: one replacement
    // A0 may not follow ED, so the sequence breaks off after its first byte, and the two bytes
    // left over are stray continuation bytes.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate: three
    // Three bytes of a valid four-byte sequence count as one cut-off character, so one replacement
    // stands for all of them.
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
    // C0 can never begin a valid sequence, so AF is not joined to it and each byte is replaced
    // alone.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

}  // namespace
}  // namespace tovrel
