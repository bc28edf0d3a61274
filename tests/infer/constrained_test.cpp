/*
 * Checks the path from tool definitions in JSON-like text to the masks that steer token choice.
 * Scanner tests cover how names and parameter keys are read from raw text and turned into snake
 * case, along with the Unicode tables. Grammar tests then build a constraint from tool specs and a
 * token table, feed it output byte by byte, and look at its mode, depth and buffers before asking
 * for a mask. Text has to be fed before the mask is taken, because the mask depends on the state
 * left by the bytes so far. Two randomized tests close the gaps: one compares masks with a slow
 * reference, the other checks scanner results against their input.
 */
#include "constrained.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "unicode_props.hpp"

namespace tovrel {
namespace {

// Holds the three compared parts of a ToolSpec in a local type, so that equality and failure
// printing can be defined here without touching ToolSpec itself.
struct ToolView {
    std::string name;
    std::string snake;
    std::vector<std::string> params;
};

// Keeps the order and the duplicates of the input, so comparing two results also checks the
// sequence in which tools were found.
std::vector<ToolView> view(const std::vector<ToolSpec>& tools) {
    std::vector<ToolView> out;
    for (const auto& t : tools) out.push_back({t.name, t.snake_name, t.param_names});
    return out;
}

// Vector comparison finds this operator through argument-dependent lookup, so it has to stay in
// the same namespace as ToolView.
bool operator==(const ToolView& a, const ToolView& b) {
    return a.name == b.name && a.snake == b.snake && a.params == b.params;
}

// GoogleTest picks this overload up by argument-dependent lookup when an EXPECT_EQ on ToolView
// values fails. Without it the message would show the raw bytes of the struct.
void PrintTo(const ToolView& t, std::ostream* os) {
    *os << "{" << t.name << " / " << t.snake << " [";
    for (const auto& p : t.params) *os << p << ",";
    *os << "]}";
}

// ---------------------------------------------------------------------------
// parse_tools

struct ParseCase {
    // Streamed into the failure message, since a table-driven loop would otherwise not tell which
    // row broke.
    const char* label;
    std::string json;
    std::vector<ToolView> expected;
};

TEST(ParseTools, Cases) {
    // Expected names are the raw bytes between the quotes: a\"b keeps its backslash, and the snake
    // form folds backslash and quote into one underscore, giving a_b. The name must follow its
    // colon directly, while blanks are accepted before the object after "parameters" or
    // "properties". Without a usable properties object, the keys of the parameters object itself
    // count, but just those whose values are objects, so "type":"dict" gives no parameter and
    // "city":{...} does.
    const std::vector<ParseCase> cases = {
        {"empty text", "", {}},
        {"no brace or bracket", "just words, \"name\":\"x\"", {}},
        {"single object", R"({"name":"getWeather","parameters":{"properties":{"city":{}}}})",
         {{"getWeather", "get_weather", {"city"}}}},
        {"array with commas and line breaks",
         "[\n {\"name\":\"a\"},\r\n\t{\"name\":\"b\"}\f,\n]  {\"name\":\"after_end\"}",
         {{"a", "a", {}}, {"b", "b", {}}}},
        {"text before the array is ignored", "xx [{\"name\":\"a\"}]", {{"a", "a", {}}}},
        {"string element: a ] inside it ends the list",
         R"([{"name":"a"},"x]",{"name":"b"}])",
         {{"a", "a", {}}}},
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
        {"escaped backslash ends before the quote",
         R"([{"name":"a\\","x":"y"}])",
         {{"a\\\\", "a", {}}}},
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
        {"vertical tab is not a separator, it is stepped over",
         "[\v{\"name\":\"a\"}]",
         {{"a", "a", {}}}},
    };
    for (const auto& c : cases) {
        // Whole lists are compared, so an extra, missing or reordered tool fails the row.
        EXPECT_EQ(view(parse_tools(c.json)), c.expected) << c.label;
    }
}

// ---------------------------------------------------------------------------
// find_object_value and skip_json_value

TEST(FindObjectValue, Cases) {
    struct Case {
        std::string text;
        std::string key;
        std::optional<std::string> expected;
    };
    // The key is matched with its quotes and colon as one run of bytes, with no regard for
    // nesting. In the row where x holds an inner a, the inner {"n":1} is therefore returned
    // although a top-level a follows.
    const std::vector<Case> cases = {
        {R"({"a":{"b":1},"c":2})", "a", std::string(R"({"b":1})")},
        {"{\"a\":\u3000\n {\"b\":1}}", "a", std::string(R"({"b":1})")},  // Unicode white space skipped
        {R"({"a" :{"b":1}})", "a", std::nullopt},                         // blank before colon hides it
        {R"({"a":[{"b":1}]})", "a", std::nullopt},                        // not an object
        {R"({"a":"x","a":{}})", "a", std::nullopt},                       // only the first occurrence counts
        {R"({"x":{"a":{"n":1}},"a":{"top":1}})", "a", std::string(R"({"n":1})")},  // nested comes first
        {R"({"a":{"s":"}{"},"z":1})", "a", std::string(R"({"s":"}{"})")},
        {R"({"a":{"b":{"c":1})", "a", std::string(R"({"b":{"c":1})")},   // unclosed: to the end
        {R"({"a":)", "a", std::nullopt},
        {"", "a", std::nullopt},
        {R"({"a.b":{}})", "a.b", std::string("{}")},
    };
    for (const auto& c : cases) {
        const auto got = find_object_value(c.text, c.key);
        // ASSERT stops the test on a mismatch, which keeps the dereference of c.expected below
        // from reading an empty optional.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            // The result is turned into a std::string so that both sides of the comparison have
            // the same type.
            EXPECT_EQ(std::string(*got), *c.expected) << c.text;
        }
    }
}

TEST(SkipJsonValue, Cases) {
    struct Case {
        std::string text;
        std::size_t pos;
        std::size_t expected;
    };
    // The first byte selects the walk. A string runs to its unescaped closing quote, so "ab\"c"
    // ends at 7. An object or array counts its own bracket kind outside strings, so [1,[2],"]"]
    // ends at 11. Other values stop before a delimiter such as a comma or closing bracket. A start
    // on a delimiter, or at or past the end, returns the position unchanged, so a loop over this
    // function can't count on progress.
    const std::vector<Case> cases = {
        {"\"ab\\\"c\",x", 0, 7},
        {"\"abc", 0, 4},
        {"{\"a\":\"}\"},x", 0, 9},
        {"{{}", 0, 3},
        {"[1,[2],\"]\"],", 0, 11},
        {"[{]", 0, 3},      // braces do not count inside an array walk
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
    // A word starts at an uppercase letter that follows a lowercase letter or a number, or that
    // follows an uppercase letter and precedes a lowercase one. In HTTPServer2Go the S follows P
    // and precedes e, and the G follows 2, giving http_server2_go. Runs of separators collapse to
    // one underscore, and none is left at either end. Some literals below are split in two because
    // a following b would be read as part of the hex escape.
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
        {"x²y", "x²y"},            // U+00B2 is No
        {"ⅫTool", "Ⅻ_tool"},       // U+216B is Nl and Uppercase
        {"a€b", "a_b"},            // currency sign is a separator
        {"a\xFF" "b", "a_b"},      // ill-formed byte is one separator
        {"a\xE2\x82" "b", "a_b"},  // truncated sequence is one separator
        {"A\xC3", "a"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(to_snake_case(in), out) << in;
    }
}

// Samples come from places where a simple general-category check would go wrong: the Other_
// properties, titlecase letters, the non-decimal number categories and ranges listed by just their
// first and last characters.
TEST(UnicodeProps, TablesMatchKnownCharacters) {
    EXPECT_TRUE(is_alphabetic(U'A'));
    EXPECT_TRUE(is_alphabetic(U'\u4E00'));
    EXPECT_TRUE(is_alphabetic(U'\u0345'));  // combining ypogegrammeni: Other_Alphabetic
    EXPECT_FALSE(is_alphabetic(U'0'));
    EXPECT_FALSE(is_alphabetic(U'_'));
    EXPECT_TRUE(is_alphabetic(U'\U00020000'));  // CJK Extension B, a First/Last range in the data
    EXPECT_TRUE(is_numeric(U'7'));
    EXPECT_TRUE(is_numeric(U'\u0663'));   // Arabic-Indic three, Nd
    EXPECT_TRUE(is_numeric(U'\u00BD'));   // one half, No
    EXPECT_TRUE(is_numeric(U'\u3007'));   // ideographic zero, Nl
    EXPECT_FALSE(is_numeric(U'x'));
    EXPECT_TRUE(is_uppercase(U'\u00C9'));
    EXPECT_TRUE(is_uppercase(U'\u24B6'));  // circled A: Other_Uppercase
    EXPECT_FALSE(is_uppercase(U'\u01C5'));  // titlecase Dz is neither
    EXPECT_FALSE(is_lowercase(U'\u01C5'));
    EXPECT_TRUE(is_lowercase(U'\u00AA'));  // feminine ordinal: Other_Lowercase
    // The highest code point there is, which exercises a lookup at the very end of the code space.
    EXPECT_FALSE(is_lowercase(U'\U0010FFFF'));
    // Pins the data version, so regenerating the tables from other Unicode data has to be a
    // deliberate change here too.
    EXPECT_STREQ(UNICODE_PROPS_VERSION, "15.0.0");
}

// ---------------------------------------------------------------------------
// Prefix trie and token table

TEST(PrefixTrie, InsertAndWalk) {
    // Node 0 is the root and children are reached by index. The three strings share the a node, so
    // the trie has root, a, b and c: 4 nodes. Inserting "a" last adds no node and just marks the
    // existing one terminal.
    PrefixTrie t;
    EXPECT_FALSE(t.nodes[0].terminal);
    trie_insert(t, "ab");
    trie_insert(t, "ac");
    trie_insert(t, "a");
    const std::uint32_t a = trie_child(t, 0, 'a');
    ASSERT_NE(a, NO_NODE);
    EXPECT_TRUE(t.nodes[a].terminal);
    EXPECT_EQ(t.nodes[a].children.size(), 2u);
    EXPECT_EQ(trie_child(t, 0, 'b'), NO_NODE);
    EXPECT_TRUE(t.nodes[trie_child(t, a, 'c')].terminal);
    EXPECT_EQ(t.nodes.size(), 4u);
    // An empty string ends at the root, so it sets the root's terminal flag and leaves the node
    // count at 4.
    trie_insert(t, "");
    EXPECT_TRUE(t.nodes[0].terminal);
    EXPECT_EQ(t.nodes.size(), 4u);
}

TEST(TokenTable, FromPairs) {
    // Ids index the table directly: the highest id, 3, gives 4 entries, and the unused ids 0 and 2
    // read as empty text.
    const std::vector<std::pair<std::uint32_t, std::string>> pairs = {{3, "c"}, {1, "a"}, {3, "d"}};
    const TokenTable t = make_token_table(pairs);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t.text(0), "");
    EXPECT_EQ(t.text(1), "a");
    EXPECT_EQ(t.text(2), "");
    EXPECT_EQ(t.text(3), "d");  // later pair replaces earlier

    // The span is spelled out with its type so that the call says which kind of input is empty.
    // Even then the table keeps one entry, id 0 with empty text.
    const TokenTable none = make_token_table(std::span<const std::pair<std::uint32_t, std::string>>{});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none.text(0), "");

    const ToolCallConstraint c = new_constraint({}, t);
    EXPECT_EQ(token_text(c, 3), std::optional<std::string_view>("d"));
    EXPECT_EQ(token_text(c, 2), std::optional<std::string_view>(""));
    // An id past the end gives nullopt, while the gap at id 2 gives an empty text. Callers can
    // tell an unknown id from a token without text.
    EXPECT_EQ(token_text(c, 4), std::nullopt);
    EXPECT_EQ(token_text(c, 0xFFFFFFFFu), std::nullopt);
}

// ---------------------------------------------------------------------------
// Grammar machine

ToolSpec tool(std::string snake, std::vector<std::string> params) {
    // Uses one string as both the original and the snake name, because the grammar tests work with
    // the snake form. Tests that need the two to differ build ToolSpec directly.
    return ToolSpec{snake, snake, std::move(params)};
}

// Also verifies that entries hold one of two exact values, zero or DISALLOWED_BIAS. The exact
// float comparison is meant: these values are assigned, not computed.
std::vector<std::size_t> allowed_ids(const std::vector<float>& mask) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] == 0.0f) {
            out.push_back(i);
        } else {
            EXPECT_EQ(mask[i], DISALLOWED_BIAS);
        }
    }
    return out;
}

// True for an empty mask as well. A mask of zeros means either that no restriction applies or that
// every id in range happens to fit, so this alone doesn't prove the machine is unrestricted.
bool all_zero(const std::vector<float>& mask) {
    for (float v : mask) {
        if (v != 0.0f) return false;
    }
    return true;
}

TEST(Grammar, DisallowedBiasBits) {
    // The bit pattern is that of the float -1e9, so this catches a change of sign, magnitude or
    // rounding.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(DISALLOWED_BIAS), 0xCE6E6B28u);
    EXPECT_EQ(NAME_MARKER.size(), 8u);
    // Ties the window length to the arguments marker. Changing one without the other fails here.
    EXPECT_EQ(ARGS_MARKER.size(), RECENT_LEN);
}

// The compact call {"name":"get_weather","arguments":{"city":"Paris"}}, byte by
// byte, with the machine's state after each group of bytes.
TEST(Grammar, WorkedTrace) {
    // Ids are positions in this list: 0 is the empty text, 1 get, 2 _weather, 3 city, 4 a lone
    // quote, 7 a quote and comma, 8 ci. The expected id lists below refer to these.
    const std::vector<std::string> texts = {"", "get", "_weather", "city", "\"", "x", " g", "\",", "ci", "cityx"};
    const TokenTable table = make_token_table(texts);
    const std::vector<ToolSpec> tools = {tool("get_weather", {"city", "country"}), tool("get_time", {"zone"})};
    ToolCallConstraint c = new_constraint(tools, table);
    const std::size_t n = texts.size();

    // Before any output the mode is Structural and nothing is restricted.
    EXPECT_TRUE(all_zero(allowed_mask(c, n)));
    advance(c, '{');
    EXPECT_EQ(c.depth, 1u);
    // Stops one byte short of the full marker, showing that a partial match changes nothing. The
    // final byte, the opening quote, is fed separately below.
    for (std::size_t i = 0; i + 1 < NAME_MARKER.size(); ++i) {
        advance(c, static_cast<std::uint8_t>(NAME_MARKER[i]));
        EXPECT_EQ(c.mode, GrammarMode::Structural);
    }
    advance(c, '"');
    EXPECT_EQ(c.mode, GrammarMode::ToolName);
    // Start of a name: empty text and "get" continue a known name.
    EXPECT_EQ(allowed_ids(allowed_mask(c, n)), (std::vector<std::size_t>{0, 1}));

    advance_text(c, "get");
    EXPECT_EQ(c.field_buf, "get");
    // From the node for get, _weather leads on towards get_weather. A quote isn't allowed, because
    // get is no complete name in this tool set.
    EXPECT_EQ(allowed_ids(allowed_mask(c, n)), (std::vector<std::size_t>{0, 2}));
    advance_text(c, "_weather");
    // Complete name: a quote (alone or followed by a comma) may close it.
    EXPECT_EQ(allowed_ids(allowed_mask(c, n)), (std::vector<std::size_t>{0, 4, 7}));
    // Closing the name moves the buffer into selected_tool and empties it, so the same buffer can
    // collect argument keys later.
    advance(c, '"');
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    EXPECT_EQ(c.selected_tool, "get_weather");
    EXPECT_TRUE(c.field_buf.empty());
    EXPECT_TRUE(all_zero(allowed_mask(c, n)));

    advance(c, ',');
    // Again leaves out the last marker byte, here the opening brace, so the state can be checked
    // on both sides of the transition.
    for (std::size_t i = 0; i + 1 < ARGS_MARKER.size(); ++i) advance(c, static_cast<std::uint8_t>(ARGS_MARKER[i]));
    EXPECT_FALSE(c.in_args);
    EXPECT_EQ(c.depth, 1u);
    advance(c, '{');
    EXPECT_EQ(c.depth, 2u);
    EXPECT_TRUE(c.in_args);
    // The brace is counted before the depth is recorded, so args_depth is the depth inside the
    // arguments object: 1 becomes 2, and 2 is stored.
    EXPECT_EQ(c.args_depth, 2u);
    EXPECT_EQ(c.mode, GrammarMode::Structural);

    advance(c, '"');
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);
    // Parameter names of the selected tool only: "cityx" runs off the trie.
    EXPECT_EQ(allowed_ids(allowed_mask(c, n)), (std::vector<std::size_t>{0, 3, 8}));
    advance_text(c, "city");
    EXPECT_EQ(allowed_ids(allowed_mask(c, n)), (std::vector<std::size_t>{0, 4, 7}));
    advance(c, '"');
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    EXPECT_TRUE(c.field_buf.empty());

    // The colon decides how the next quote is read: here it opens a string value, where without
    // the colon it would open a key at this depth.
    advance(c, ':');
    EXPECT_FALSE(c.in_string);
    advance(c, '"');
    EXPECT_TRUE(c.in_string);
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    advance_text(c, "Paris");
    EXPECT_TRUE(c.in_string);
    advance(c, '"');
    EXPECT_FALSE(c.in_string);
    // Depth falls from 2 to 1, below args_depth, and that ends the arguments state.
    advance(c, '}');
    EXPECT_EQ(c.depth, 1u);
    EXPECT_FALSE(c.in_args);
    advance(c, '}');
    EXPECT_EQ(c.depth, 0u);
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    // The selected tool outlives the call, since closing braces don't reset it.
    EXPECT_EQ(c.selected_tool, "get_weather");
}

// Feeds `text` and returns the mask afterwards.
std::vector<float> mask_after(const std::vector<ToolSpec>& tools, const std::vector<std::string>& texts,
                              std::string_view fed, std::size_t n) {
    // Table and constraint are locals here; the mask is returned by value and can be used after
    // both are gone.
    const TokenTable table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    advance_text(c, fed);
    return allowed_mask(c, n);
}

TEST(Grammar, MaskRules) {
    const std::vector<ToolSpec> tools = {tool("get_weather", {"city"}), tool("get", {"q"})};
    // Tokens: quote alone; quote followed by more text; text then quote; word marker shown as a space.
    const std::vector<std::string> texts = {"\"", "\",\"arguments\"", "get\"", " get", "ge", "get_weather\"x",
                                            "gex", "get_weather_x"};
    struct Case {
        const char* label;
        std::string fed;
        std::vector<std::size_t> allowed;  // empty: the mask must be all zeros
    };
    const std::vector<Case> cases = {
        // A quote needs a complete name; a text is judged up to its first quote.
        {"at the start of the name", "{\"name\":\"", {2, 4, 5}},
        {"after get, a complete name", "{\"name\":\"get", {0, 1}},
        // Only "t" continues "ge" and no token starts with it: nothing would be allowed.
        {"after ge, nothing fits", "{\"name\":\"ge", {}},
    };
    for (const auto& cs : cases) {
        const auto mask = mask_after(tools, texts, cs.fed, texts.size());
        // Expecting no allowed id can't be written as an empty list of zeros, because a mask that
        // would forbid everything is replaced by one that forbids nothing.
        if (cs.allowed.empty()) {
            EXPECT_TRUE(all_zero(mask)) << cs.label;
        } else {
            EXPECT_EQ(allowed_ids(mask), cs.allowed) << cs.label;
        }
    }
}

TEST(Grammar, NoToolsAllowsOnlyEmptyTexts) {
    const std::vector<std::string> with_empty = {"a", "", "\""};
    // Without tools the name trie is a bare, non-terminal root: a has no child to follow and the
    // quote has no complete name to close, which leaves the empty text at id 1.
    EXPECT_EQ(allowed_ids(mask_after({}, with_empty, "{\"name\":\"", 3)), (std::vector<std::size_t>{1}));
    const std::vector<std::string> without = {"a", "\"", "b"};
    // With no empty text in the table nothing fits, so the fallback to an unrestricted mask
    // applies.
    EXPECT_TRUE(all_zero(mask_after({}, without, "{\"name\":\"", 3)));
}

TEST(Grammar, EmptySnakeNameMakesRootTerminal) {
    // The empty snake name makes the root terminal, so a quote may close the name at once. Id 3
    // passes for the same reason, being judged at its first byte, while b fails because ab starts
    // with a.
    const std::vector<ToolSpec> tools = {ToolSpec{"--", "", {"k"}}, tool("ab", {})};
    const std::vector<std::string> texts = {"\"", "a", "b", "\"}"};
    EXPECT_EQ(allowed_ids(mask_after(tools, texts, "{\"name\":\"", 4)), (std::vector<std::size_t>{0, 1, 3}));
}

TEST(Grammar, NameOffTheTrieIsUnrestricted) {
    const std::vector<ToolSpec> tools = {tool("ab", {"k"})};
    const std::vector<std::string> texts = {"a", "b", "\""};
    // A token completing the marker and going on is fed without any test.
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    advance_text(c, "{\"name\":\"zz");
    EXPECT_EQ(c.mode, GrammarMode::ToolName);
    EXPECT_EQ(c.field_buf, "zz");
    // Once the buffer has left the trie there is no node to judge tokens from, so the mask stops
    // restricting instead of blocking all output.
    EXPECT_TRUE(all_zero(allowed_mask(c, 3)));
    advance_text(c, "\",\"arguments\":{\"");
    // The name is taken as written, even though no tool has it.
    EXPECT_EQ(c.selected_tool, "zz");
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);
    EXPECT_TRUE(all_zero(allowed_mask(c, 3)));  // no parameter trie for zz
}

TEST(Grammar, BlankAfterNameColonIsNotRecognised) {
    const std::vector<ToolSpec> tools = {tool("ab", {"k"})};
    const std::vector<std::string> texts = {"a", "k", "\""};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // The blank breaks the exact byte run of the marker, so the quote after it doesn't start a
    // name.
    advance_text(c, "{\"name\": \"");
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    EXPECT_TRUE(all_zero(allowed_mask(c, 3)));
    // The arguments marker is recognised on its own, without a selected tool. Keys are then looked
    // up under an empty tool name, for which there is no parameter trie.
    advance_text(c, "ab\",\"arguments\":{\"");
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);
    EXPECT_TRUE(c.selected_tool.empty());
    EXPECT_TRUE(all_zero(allowed_mask(c, 3)));
    // ...unless some tool's snake name is empty.
    const std::vector<ToolSpec> with_empty = {tool("ab", {"k"}), ToolSpec{"-", "", {"k"}}};
    // The empty selected_tool now matches the tool whose snake name is empty, and its parameter k
    // is token 1.
    EXPECT_EQ(allowed_ids(mask_after(with_empty, texts, "{\"name\": \"ab\",\"arguments\":{\"", 3)),
              (std::vector<std::size_t>{1}));
}

TEST(Grammar, ArgumentKeysOnlyAtTheArgumentsDepth) {
    const std::vector<ToolSpec> tools = {tool("t", {"a", "b"})};
    const std::vector<std::string> texts = {"a", "b", "z", "\""};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // The three opening braces bring the depth to 3 while args_depth is 2, so the last quote opens
    // a key one level too deep to be restricted.
    advance_text(c, "{\"name\":\"t\",\"arguments\":{\"a\":{\"");
    // A key of a nested object is not restricted.
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    EXPECT_EQ(c.depth, 3u);
    // The closing brace returns to depth 2, and the quote after the comma opens a restricted key
    // again.
    advance_text(c, "z\":1},\"");
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);
    EXPECT_EQ(allowed_ids(allowed_mask(c, 4)), (std::vector<std::size_t>{0, 1}));
    // The bracket raises the shared depth to 3, so the quote before x isn't taken for a key. The
    // closing bracket restores 2 in time for the next one.
    advance_text(c, "b\":[1,\"x\"],\"");
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);  // after an array value, back at the arguments depth
    advance_text(c, "a\":2}");
    // Leaving the arguments object ends key restriction, so the quote fed next stays Structural
    // although a comma precedes it.
    EXPECT_FALSE(c.in_args);
    advance_text(c, ",\"");
    EXPECT_EQ(c.mode, GrammarMode::Structural);
}

TEST(Grammar, RepeatedArgsMarkerMovesArgsDepth) {
    const std::vector<ToolSpec> tools = {tool("t", {"a"})};
    const std::vector<std::string> texts = {"a", "z"};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // Depth runs 1 for the call, 2 for the arguments, 3 for x and 4 for the inner arguments
    // object. The second marker overwrites args_depth with 4.
    advance_text(c, "{\"name\":\"t\",\"arguments\":{\"a\":1,\"x\":{\"arguments\":{");
    EXPECT_TRUE(c.in_args);
    EXPECT_EQ(c.args_depth, 4u);
    advance(c, '"');
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);  // the inner object's keys are now the restricted ones
    advance_text(c, "q\":1}");
    EXPECT_EQ(c.depth, 3u);
    // One depth is remembered, not a stack, so the outer arguments object isn't resumed and its
    // later keys go unrestricted.
    EXPECT_FALSE(c.in_args);  // closing the inner object leaves the arguments state
    advance_text(c, ",\"");
    EXPECT_EQ(c.mode, GrammarMode::Structural);
}

TEST(Grammar, NameMarkerInsideArgumentsIsIgnored) {
    const std::vector<ToolSpec> tools = {tool("t", {"name"}), tool("u", {})};
    const std::vector<std::string> texts = {"x"};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // Inside the arguments, name is an ordinary parameter key. Treating its value as a tool name
    // would replace t in the middle of the call.
    advance_text(c, "{\"name\":\"t\",\"arguments\":{\"name\":\"u\"}");
    EXPECT_EQ(c.selected_tool, "t");
    EXPECT_FALSE(c.in_args);
    // After the arguments a new name member starts a new name.
    advance_text(c, ",\"name\":\"u\"");
    EXPECT_EQ(c.selected_tool, "u");
}

TEST(Grammar, StringsOnlyTrackedAfterAColon) {
    const std::vector<std::string> texts = {"x"};
    const auto table = make_token_table(texts);
    {
        ToolCallConstraint c = new_constraint({}, table);
        // Depth stays 1 only if the brackets within the value are skipped and the escaped quote
        // doesn't end it; otherwise the { and [ would be counted.
        advance_text(c, "{\"k\":\"a{[\\\"}\",");  // braces and an escaped quote inside a string value
        EXPECT_EQ(c.depth, 1u);
        EXPECT_FALSE(c.in_string);
    }
    {
        ToolCallConstraint c = new_constraint({}, table);
        // The quote follows a bracket, not a colon, so no string is entered and the brace in "a{"
        // is counted: 1, 2, then 3.
        advance_text(c, "{\"k\":[\"a{\",");  // a string in an array is not tracked
        EXPECT_EQ(c.depth, 3u);
        advance(c, ']');
        EXPECT_EQ(c.depth, 2u);  // brackets and braces share one count
        // Five closing braces arrive at depth 2, so the last three have to be absorbed without the
        // unsigned counter wrapping around.
        advance_text(c, "}}}}}");
        EXPECT_EQ(c.depth, 0u);  // never below zero
    }
}

TEST(Grammar, SameSnakeNameLaterToolWins) {
    const std::vector<ToolSpec> tools = {ToolSpec{"getX", "get_x", {"a"}}, ToolSpec{"GetX", "get_x", {"b"}}};
    const std::vector<std::string> texts = {"a", "b"};
    // The second tool's parameters replace the first one's under the shared key get_x; they aren't
    // merged, so a is refused and b allowed.
    EXPECT_EQ(allowed_ids(mask_after(tools, texts, "{\"name\":\"get_x\",\"arguments\":{\"", 2)),
              (std::vector<std::size_t>{1}));
}

TEST(Grammar, SelectedToolIsLossyUtf8) {
    const std::vector<ToolSpec> tools = {ToolSpec{"x", "a\xEF\xBF\xBD", {"k"}}};
    const std::vector<std::string> texts = {"k", "z"};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // The lone lead byte C3 is incomplete when the quote arrives, and it becomes U+FFFD in
    // selected_tool. That string equals the tool's snake name, so the parameter trie is found even
    // though the raw bytes had left the name trie.
    advance_text(c, "{\"name\":\"a\xC3\"");
    EXPECT_EQ(c.selected_tool, "a\xEF\xBF\xBD");
    advance_text(c, ",\"arguments\":{\"");
    EXPECT_EQ(allowed_ids(allowed_mask(c, 2)), (std::vector<std::size_t>{0}));
}

TEST(Grammar, MaskLengthAgainstTable) {
    const std::vector<ToolSpec> tools = {tool("ab", {})};
    const std::vector<std::string> texts = {"a", "b"};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    advance_text(c, "{\"name\":\"");
    // A length of zero gives an empty mask, not an error.
    EXPECT_TRUE(allowed_mask(c, 0).empty());
    EXPECT_EQ(allowed_ids(allowed_mask(c, 5)), (std::vector<std::size_t>{0}));  // ids 2..4 stay disallowed
    EXPECT_EQ(allowed_mask(c, 5)[4], DISALLOWED_BIAS);
    // Cut to one entry, the mask covers just the allowed token a and so looks unrestricted.
    EXPECT_TRUE(all_zero(allowed_mask(c, 1)) && allowed_mask(c, 1).size() == 1);
    // Reusing one buffer gives the same masks as fresh vectors.
    std::vector<float> buf(100, 7.0f);
    allowed_mask(c, 5, buf);
    EXPECT_EQ(buf, allowed_mask(c, 5));
    // Leaves the trie, so the early unrestricted path must resize and clear the reused buffer as
    // well.
    advance_text(c, "zz");
    allowed_mask(c, 5, buf);
    EXPECT_EQ(buf, std::vector<float>(5, 0.0f));
}

// ---------------------------------------------------------------------------
// The fast mask against a direct transcription of the mask rule, on random
// names, token texts and machine states.

std::vector<float> reference_mask(const ToolCallConstraint& c, std::size_t n) {
    const PrefixTrie* trie = nullptr;
    if (c.mode == GrammarMode::Structural) return std::vector<float>(n, 0.0f);
    if (c.mode == GrammarMode::ToolName) {
        trie = &c.name_trie;
    } else {
        // A tool without a parameter trie is unrestricted. This check also keeps the at() call
        // below from throwing.
        if (c.param_tries.empty() || !c.param_tries.count(c.selected_tool)) return std::vector<float>(n, 0.0f);
        trie = &c.param_tries.at(c.selected_tool);
    }
    std::uint32_t node = 0;
    for (char ch : c.field_buf) {
        node = trie_child(*trie, node, static_cast<std::uint8_t>(ch));
        // The field typed so far is no prefix of a known word, so there is no node to continue
        // from.
        if (node == NO_NODE) return std::vector<float>(n, 0.0f);
    }
    std::vector<float> mask(n, DISALLOWED_BIAS);
    bool any = false;
    // Bounded by both lengths: ids beyond the table keep DISALLOWED_BIAS, and texts beyond the
    // mask are ignored.
    for (std::size_t id = 0; id < n && id < c.token_texts->size(); ++id) {
        const std::string_view text = c.token_texts->text(id);
        // The loop below doesn't run for an empty text, so its answer is settled here: it changes
        // nothing and is allowed.
        bool allowed = text.empty();
        std::uint32_t at = node;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '"') {
                // The first quote closes the field, so the verdict rests on whether the word is
                // complete at this node. Bytes after the quote belong to later states.
                allowed = trie->nodes[at].terminal;
                break;
            }
            at = trie_child(*trie, at, static_cast<std::uint8_t>(text[i]));
            if (at == NO_NODE) {
                allowed = false;
                break;
            }
            // The whole text stayed on the trie without a quote, so it is a valid continuation
            // even if the word isn't complete yet.
            if (i + 1 == text.size()) allowed = true;
        }
        if (allowed) {
            mask[id] = 0.0f;
            any = true;
        }
    }
    // Blocking every token would leave nothing to choose, so the restriction is dropped. The n
    // check merely skips this for an empty mask.
    if (n != 0 && !any) return std::vector<float>(n, 0.0f);
    return mask;
}

TEST(Grammar, FastMaskMatchesReference) {
    // A fixed seed with plain remainders, not library distributions, whose algorithms the standard
    // leaves open, makes a failing round repeatable.
    std::mt19937 rng(1234);
    // Few letters make matches with the equally small name set frequent. The quote, comma and
    // space produce texts that close a field midway or fail on a blank.
    const std::string alphabet = "abc_\" ,";
    auto random_text = [&](std::size_t max_len) {
        std::string s;
        const std::size_t len = rng() % (max_len + 1);
        for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    std::size_t restricted = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<ToolSpec> tools;
        const std::size_t tool_count = rng() % 4;
        for (std::size_t t = 0; t < tool_count; ++t) {
            std::string name;
            // The start value is drawn once, giving 0 to 4 letters, so empty and duplicate names
            // turn up among the tools.
            for (std::size_t i = rng() % 5; i > 0; --i) name += "abc_"[rng() % 4];
            std::vector<std::string> params;
            for (std::size_t p = rng() % 3; p > 0; --p) params.push_back(random_text(3));
            tools.push_back(ToolSpec{name, name, params});
        }
        std::vector<std::string> texts;
        for (std::size_t i = rng() % 40; i > 0; --i) texts.push_back(random_text(4));
        const TokenTable table = make_token_table(texts);
        ToolCallConstraint c = new_constraint(tools, table);
        // Random output made of JSON pieces, markers and name bytes, with the
        // mask compared after every piece.
        const std::vector<std::string> pieces = {"{", "}", "[", "]", ":", ",", "\"", "\\", "a", "b", "c", "_", " ",
                                                 std::string(NAME_MARKER), std::string(ARGS_MARKER),
                                                 tools.empty() ? "x" : tools[0].snake_name};
        // Kept for the failure message, which then shows the exact input that led to the mismatch.
        std::string fed;
        for (int step = 0; step < 30; ++step) {
            const std::string& piece = pieces[rng() % pieces.size()];
            advance_text(c, piece);
            fed += piece;
            // Drawn from 0 to 49 independently of the table size, so masks shorter and longer than
            // the table are both compared.
            const std::size_t n = rng() % 50;
            const auto got = allowed_mask(c, n);
            ASSERT_EQ(got, reference_mask(c, n)) << "round " << round << " after " << fed;
            if (!all_zero(got)) ++restricted;
        }
    }
    // Out of 200 rounds of 30 steps, 6000 comparisons in all.
    EXPECT_GT(restricted, 200u);  // the comparison covered restricted masks, not only zeros
}

// Random JSON-like texts: the scanner never fails, and what it returns is
// consistent with the text.
TEST(ParseTools, RandomTexts) {
    std::mt19937 rng(99);
    // Mixes lone delimiters, which produce broken nesting, with whole markers that make real tools
    // likely. The byte FF is ill-formed UTF-8 and C3 A9 is a valid two-byte letter.
    const std::vector<std::string> pieces = {"{", "}", "[", "]", ":", ",", "\"", "\\", " ", "\t", "a", "B", "-",
                                             "\xC3\xA9", "\xFF", "\"name\":\"", "\"parameters\":",
                                             "\"properties\":", "{\"x\":{}}", "\"k\":1"};
    std::size_t tools_seen = 0, params_seen = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t i = rng() % 40; i > 0; --i) text += pieces[rng() % pieces.size()];
        for (const ToolSpec& t : parse_tools(text)) {
            ++tools_seen;
            // Names are reported raw, so each must occur in the input right behind its key and
            // colon.
            EXPECT_NE(text.find("\"name\":\"" + t.name), std::string::npos) << text;
            EXPECT_EQ(t.snake_name, to_snake_case(t.name));
            EXPECT_TRUE(t.snake_name.empty() || (t.snake_name.front() != '_' && t.snake_name.back() != '_'));
            for (const std::string& p : t.param_names) {
                ++params_seen;
                EXPECT_FALSE(p.empty());
                // Keys must be closed by a quote in the input, which is why both quotes are part
                // of the search.
                EXPECT_NE(text.find("\"" + p + "\""), std::string::npos) << text;
            }
        }
        // Runs to one past the end of the text, so starting at the end and beyond it are both
        // within reach.
        for (std::size_t pos = 0; pos <= text.size() + 1; pos += 1 + rng() % 4) {
            const std::size_t end = skip_json_value(text, pos);
            // The end may not lie before the start, nor past the text, except when the start
            // itself was already outside and comes back unchanged.
            EXPECT_TRUE(end >= pos && (end <= text.size() || end == pos)) << text << " @" << pos;
        }
    }
    // Guards against a vacuous pass: if the random texts stopped yielding tools, the checks inside
    // the loops would never run.
    EXPECT_GT(tools_seen, 100u);
    EXPECT_GT(params_seen, 10u);
}

TEST(Utf8Lossy, MaximalSubparts) {
    // Well-formed text passes through byte for byte.
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8_lossy("\xFF"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE2\x82z"), "\xEF\xBF\xBDz");           // truncated 3-byte sequence: one replacement
    // After ED a valid second byte is at most 9F, so A0 can't extend it. All three bytes are
    // therefore replaced one by one.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate: three
    // These three bytes are a valid start of a four-byte character, so together they count as one
    // error.
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
    // C0 can't begin any valid sequence and AF is a stray continuation byte, which makes two
    // separate errors.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

}  // namespace
}  // namespace tovrel
