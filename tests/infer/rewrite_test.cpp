#include "rewrite.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tovrel {
namespace {

ToolSpec spec(std::string name, std::string snake) { return ToolSpec{std::move(name), std::move(snake), {}}; }

TEST(RenameToolNames, SnakeCaseNamesLeaveTextUntouched) {
    const std::string text = "[{\"name\" : \"get_weather\", \"parameters\": {}}]";
    const std::vector<ToolSpec> same = {spec("get_weather", "get_weather")};
    EXPECT_EQ(rename_tool_names(text, same), text);
    EXPECT_EQ(restore_tool_names(text, same), text);
    EXPECT_EQ(rename_tool_names(text, {}), text);
}

TEST(RenameToolNames, Cases) {
    const std::vector<ToolSpec> tools = {spec("getWeather", "get_weather"), spec("Get-Time", "get_time")};
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Blanks around the colon of a name key go; blanks elsewhere stay.
        {R"([{"name" : "getWeather", "parameters": {"x": 1}}])", R"([{"name":"get_weather", "parameters": {"x": 1}}])"},
        {"{\"name\"\t\n:\r \"Get-Time\"}", R"({"name":"get_time"})"},
        // Every name key is treated, also inside parameter schemas.
        {R"({"name":"getWeather","parameters":{"properties":{"name":{"type":"string"}},"x":{"name":"Get-Time"}}})",
         R"({"name":"get_weather","parameters":{"properties":{"name":{"type":"string"}},"x":{"name":"get_time"}}})"},
        // A value that is no tool name is copied.
        {R"({"name": "other"})", R"({"name":"other"})"},
        // A value that is not a string keeps its value; blanks after the key and around the colon go.
        {R"({"name" : 12, "b": 1})", R"({"name":12, "b": 1})"},
        {R"({"name" : {"name" : "getWeather"}})", R"({"name":{"name":"get_weather"}})"},
        {R"({"name" , "x"})", R"({"name", "x"})"},
        // Escapes are not decoded, and an escaped quote does not end a value.
        {R"({"name":"get\"Weather","n":"getWeather"})", R"({"name":"get\"Weather","n":"getWeather"})"},
        // The key at the very end: blanks after it are dropped, nothing more written.
        {"{\"name\"  ", "{\"name\""},
        {"{\"name\" :  ", "{\"name\":"},
        // A value running to the end of the text: replaced only on an exact match, no closing quote added.
        {"{\"name\":\"getWeather", "{\"name\":\"get_weather"},
        {"{\"name\":\"getWea", "{\"name\":\"getWea"},
        {"{\"name\":\"ab\\", "{\"name\":\"ab\\"},
        // The name key inside another string is found when its six bytes occur.
        {R"({"d":"say "name":"getWeather" here"})", R"({"d":"say "name":"get_weather" here"})"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(rename_tool_names(in, tools), out) << in;
    }
}

TEST(RenameToolNames, ThenCompact) {
    const std::string tools_json =
        "[{\"name\": \"getWeather\", \"parameters\": {\"properties\": {\"city name\": {}}}}]";
    const std::vector<ToolSpec> tools = parse_tools(compact_json(tools_json));
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].snake_name, "get_weather");
    EXPECT_EQ(compact_json(rename_tool_names(tools_json, tools)),
              R"([{"name":"get_weather","parameters":{"properties":{"city name":{}}}}])");
}

TEST(RestoreToolNames, Cases) {
    const std::vector<ToolSpec> tools = {spec("getWeather", "get_weather"), spec("GetWeather", "get_weather"),
                                         spec("getW", "get_w"), spec("x.y", "x_y")};
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The first listed tool wins among equal snake names; arguments stay untouched.
        {R"({"name":"get_weather","arguments":{"city":"get_weather"}})",
         R"({"name":"getWeather","arguments":{"city":"get_weather"}})"},
        // An argument whose key is "name" is a name key too.
        {R"({"name":"x_y","arguments":{"name":"get_w"}})", R"({"name":"x.y","arguments":{"name":"getW"}})"},
        // Generation cut off inside a name value.
        {"{\"name\":\"get_wea", "{\"name\":\"get_wea"},
        {"{\"name\":\"get_w", "{\"name\":\"getW"},
        {"{\"name\":\"get_w\\", "{\"name\":\"get_w\\"},
        {"get_weather", "get_weather"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(restore_tool_names(in, tools), out) << in;
    }
}

TEST(RestoreToolNames, LongestFirstKeepsListOrderAmongEqualLengths) {
    // Same snake name: the first tool in the list wins, whatever the order of
    // pairs of other lengths around it.
    const std::vector<ToolSpec> tools = {spec("aB", "a_b"), spec("LongName", "long_name"), spec("A-B", "a_b")};
    EXPECT_EQ(restore_tool_names(R"({"name":"a_b"})", tools), R"({"name":"aB"})");
    const std::vector<ToolSpec> swapped = {spec("A-B", "a_b"), spec("LongName", "long_name"), spec("aB", "a_b")};
    EXPECT_EQ(restore_tool_names(R"({"name":"a_b"})", swapped), R"({"name":"A-B"})");
    EXPECT_EQ(restore_tool_names(R"({"name":"long_name"})", swapped), R"({"name":"LongName"})");
}

TEST(Rewrite, ManyToolsFirstWins) {
    // Thousands of renamed tools, each snake name given twice (the second
    // time by a later tool): both directions use the first tool's pair.
    std::vector<ToolSpec> tools;
    for (int i = 0; i < 4000; ++i)
        tools.push_back(spec("tool" + std::to_string(i) + "X", "tool" + std::to_string(i) + "_x"));
    for (int i = 0; i < 4000; ++i)
        tools.push_back(spec("Tool" + std::to_string(i) + "-X", "tool" + std::to_string(i) + "_x"));
    for (const int i : {0, 1, 1234, 3999}) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(restore_tool_names(R"({"name":"tool)" + n + R"(_x"})", tools), R"({"name":"tool)" + n + R"(X"})");
        EXPECT_EQ(rename_tool_names(R"({"name":"Tool)" + n + R"(-X"})", tools), R"({"name":"tool)" + n + R"(_x"})");
    }
    EXPECT_EQ(restore_tool_names(R"({"name":"tool4000_x"})", tools), R"({"name":"tool4000_x"})");
}

TEST(CompactJson, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" [ 1 ,\t2 ,\r\n3 ] ", "[1,2,3]"},
        {R"({ "a key" : "a value" , "b" : [ "x y" ] })", R"({"a key":"a value","b":["x y"]})"},
        // An escaped quote does not end the string, so the blank after it stays.
        {R"({ "a" : "q\" b" , "c" : 1 })", R"({"a":"q\" b","c":1})"},
        {R"({ "a" : "q\\" , "c" : 1 })", R"({"a":"q\\","c":1})"},
        // Only the four blanks are removed.
        {"{\f\"a\":\xC2\xA0"
         "1}",
         "{\f\"a\":\xC2\xA0"
         "1}"},
        // Unbalanced quote: everything after it is kept.
        {R"({ "a" : "open , x : 1 })", R"({"a":"open , x : 1 })"},
        {"\"ends with backslash\\", "\"ends with backslash\\"},
        {"a b\tc", "abc"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(compact_json(in), out) << in;
    }
}

TEST(Rewrite, RandomTexts) {
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"{",
                                             "}",
                                             ":",
                                             ",",
                                             "\"",
                                             "\\",
                                             " ",
                                             "\t",
                                             "\n",
                                             "a",
                                             "get_w",
                                             "getW",
                                             "\"name\"",
                                             "\"nam",
                                             "\"name\" : \"getW",
                                             "\"name\":\"getW\""};
    const std::vector<ToolSpec> tools = {spec("getW", "get_w")};
    int renamed_count = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t i = rng() % 30; i > 0; --i) text += pieces[rng() % pieces.size()];
        const std::string once = compact_json(text);
        EXPECT_EQ(compact_json(once), once) << text;
        EXPECT_LE(once.size(), text.size());
        const std::string renamed = rename_tool_names(text, tools);
        if (text.find("\"name\"") == std::string::npos) {
            EXPECT_EQ(renamed, text);
        }
        // Restoring undoes renaming when no value was a snake name already;
        // what remains is the blanks dropped after name keys (a pair that
        // never matches applies only that).
        if (text.find("get_w") == std::string::npos) {
            const std::string normalised = rename_tool_names(text, {spec("never", "never_x")});
            EXPECT_EQ(restore_tool_names(renamed, tools), normalised) << text;
            if (renamed != normalised) ++renamed_count;
        }
    }
    EXPECT_GT(renamed_count, 20);  // names were really rewritten in some texts
}

}  // namespace
}  // namespace tovrel
