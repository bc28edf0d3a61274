/*
 * Drives a grammar machine that reads tool-call JSON byte by byte and, from its state, gives a
 * bias per token id: 0 for allowed, DISALLOWED_BIAS for the rest. Tests build a token table, pass
 * it with the tool specs to new_constraint, feed output through advance or advance_text, then
 * check the state fields and allowed_mask. Names are matched against one trie and argument keys
 * against the selected tool's trie; elsewhere the mask is all zeros, as it is when no token would
 * fit. The final test repeats the mask rule in a plain form and compares both on random states.
 */
#include "grammar.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tovrel {
namespace {

// ---------------------------------------------------------------------------
// Prefix trie and token table

TEST(PrefixTrie, InsertAndWalk) {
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
    // Shared prefixes share nodes: root, "a", "ab" and "ac" make four. Inserting "a" last added
    // nothing and just marked its existing node as terminal.
    EXPECT_EQ(t.nodes.size(), 4u);
    // The empty string ends at the root, so it sets the root's terminal flag and creates no node.
    trie_insert(t, "");
    EXPECT_TRUE(t.nodes[0].terminal);
    EXPECT_EQ(t.nodes.size(), 4u);
}

TEST(TokenTable, FromPairs) {
    const std::vector<std::pair<std::uint32_t, std::string>> pairs = {{3, "c"}, {1, "a"}, {3, "d"}};
    const TokenTable t = make_token_table(pairs);
    // The size is the highest id plus one, here 3 + 1 = 4, and the ids without a pair (0 and 2)
    // read as empty text.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t.text(0), "");
    EXPECT_EQ(t.text(1), "a");
    EXPECT_EQ(t.text(2), "");
    EXPECT_EQ(t.text(3), "d");  // later pair replaces earlier

    // Without pairs the table still has one entry, id 0 with empty text.
    const TokenTable none = make_token_table(std::span<const std::pair<std::uint32_t, std::string>>{});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none.text(0), "");

    const ToolCallConstraint c = new_constraint({}, t);
    // A gap inside the table gives an empty text, while an id at or past the size gives nullopt.
    // Callers can thus tell a token without text from an id that does not exist.
    EXPECT_EQ(token_text(c, 3), std::optional<std::string_view>("d"));
    EXPECT_EQ(token_text(c, 2), std::optional<std::string_view>(""));
    EXPECT_EQ(token_text(c, 4), std::nullopt);
    EXPECT_EQ(token_text(c, 0xFFFFFFFFu), std::nullopt);
}

// ---------------------------------------------------------------------------
// Grammar machine

ToolSpec tool(std::string snake, std::vector<std::string> params) { return ToolSpec{snake, snake, std::move(params)}; }

// Collects the ids whose bias is exactly 0 and fails the test if another entry is not exactly
// DISALLOWED_BIAS, so a half-written mask cannot pass unnoticed.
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

// Recognises the unrestricted mask. It is also true for an empty vector, so a test that cares
// about the length must check that separately.
bool all_zero(const std::vector<float>& mask) {
    for (float v : mask) {
        if (v != 0.0f) return false;
    }
    return true;
}

TEST(Grammar, DisallowedBiasBits) {
    // Comparing the bits pins the constant exactly, where a float comparison with a decimal
    // literal would hide rounding.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(DISALLOWED_BIAS), 0xCE6E6B28u);
    EXPECT_EQ(NAME_MARKER.size(), 8u);
    // The argument marker is exactly RECENT_LEN bytes long, so a change to either one has to keep
    // the two equal.
    EXPECT_EQ(ARGS_MARKER.size(), RECENT_LEN);
}

// The compact call {"name":"get_weather","arguments":{"city":"Paris"}}, byte by
// byte, with the machine's state after each group of bytes.
TEST(Grammar, WorkedTrace) {
    // The position in this list is the token id, and the expected id lists below refer to it. Id 0
    // has empty text, which fits at any point of a name or key and so turns up in each restricted
    // mask here.
    const std::vector<std::string> texts = {"", "get", "_weather", "city", "\"", "x", " g", "\",", "ci", "cityx"};
    const TokenTable table = make_token_table(texts);
    const std::vector<ToolSpec> tools = {tool("get_weather", {"city", "country"}), tool("get_time", {"zone"})};
    ToolCallConstraint c = new_constraint(tools, table);
    const std::size_t n = texts.size();

    EXPECT_TRUE(all_zero(allowed_mask(c, n)));
    advance(c, '{');
    EXPECT_EQ(c.depth, 1u);
    // Stops one byte short of the marker to show that the mode does not change until its last
    // byte, the opening quote of the name, arrives.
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
    // After "get" just "_weather" (id 2) continues a name. The quote tokens 4 and 7 stay out
    // because "get" alone is not one of these tools' names.
    EXPECT_EQ(allowed_ids(allowed_mask(c, n)), (std::vector<std::size_t>{0, 2}));
    advance_text(c, "_weather");
    // Complete name: a quote (alone or followed by a comma) may close it.
    EXPECT_EQ(allowed_ids(allowed_mask(c, n)), (std::vector<std::size_t>{0, 4, 7}));
    advance(c, '"');
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    // The closing quote moves the collected name into selected_tool and clears field_buf, which is
    // then free to collect argument keys.
    EXPECT_EQ(c.selected_tool, "get_weather");
    EXPECT_TRUE(c.field_buf.empty());
    EXPECT_TRUE(all_zero(allowed_mask(c, n)));

    advance(c, ',');
    for (std::size_t i = 0; i + 1 < ARGS_MARKER.size(); ++i) advance(c, static_cast<std::uint8_t>(ARGS_MARKER[i]));
    EXPECT_FALSE(c.in_args);
    EXPECT_EQ(c.depth, 1u);
    // This brace does two things: it raises the depth to 2 and completes the arguments marker.
    // args_depth takes the depth after the increase, so it is 2 and not 1.
    advance(c, '{');
    EXPECT_EQ(c.depth, 2u);
    EXPECT_TRUE(c.in_args);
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

    advance(c, ':');
    EXPECT_FALSE(c.in_string);
    // A quote after the colon opens a value, not a key, so the mode stays Structural and argument
    // values are left unrestricted.
    advance(c, '"');
    EXPECT_TRUE(c.in_string);
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    advance_text(c, "Paris");
    EXPECT_TRUE(c.in_string);
    advance(c, '"');
    EXPECT_FALSE(c.in_string);
    // Dropping from depth 2 to 1 goes below args_depth, and that ends the arguments state.
    advance(c, '}');
    EXPECT_EQ(c.depth, 1u);
    EXPECT_FALSE(c.in_args);
    advance(c, '}');
    EXPECT_EQ(c.depth, 0u);
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    // The selected name outlives the end of the call; it changes when another name is read.
    EXPECT_EQ(c.selected_tool, "get_weather");
}

// Feeds `text` and returns the mask afterwards.
std::vector<float> mask_after(const std::vector<ToolSpec>& tools, const std::vector<std::string>& texts,
                              std::string_view fed, std::size_t n) {
    // The table is a local that outlives the constraint using it, and the mask is returned by
    // value, so nothing refers to the table afterwards.
    const TokenTable table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    advance_text(c, fed);
    return allowed_mask(c, n);
}

TEST(Grammar, MaskRules) {
    // Worked for the first case: id 5 is judged on "get_weather" alone, so the x after its quote
    // does not matter. Id 6 fails at its x, id 3 at its leading space, and id 0 because an empty
    // name is not complete.
    const std::vector<ToolSpec> tools = {tool("get_weather", {"city"}), tool("get", {"q"})};
    // Tokens: quote alone; quote followed by more text; text then quote; word marker shown as a space.
    const std::vector<std::string> texts = {"\"", "\",\"arguments\"", "get\"", " get",
                                            "ge", "get_weather\"x",   "gex",   "get_weather_x"};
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
        // The all-zero result needs its own check: allowed_ids would list each id for it, which
        // looks like the opposite of "nothing fits".
        if (cs.allowed.empty()) {
            EXPECT_TRUE(all_zero(mask)) << cs.label;
        } else {
            EXPECT_EQ(allowed_ids(mask), cs.allowed) << cs.label;
        }
    }
}

// With no tools the name trie is a bare root that is not terminal, so neither a letter nor a quote
// fits. If the table has no empty text either, the mask falls back to all zeros.
TEST(Grammar, NoToolsAllowsOnlyEmptyTexts) {
    const std::vector<std::string> with_empty = {"a", "", "\""};
    EXPECT_EQ(allowed_ids(mask_after({}, with_empty, "{\"name\":\"", 3)), (std::vector<std::size_t>{1}));
    const std::vector<std::string> without = {"a", "\"", "b"};
    EXPECT_TRUE(all_zero(mask_after({}, without, "{\"name\":\"", 3)));
}

TEST(Grammar, EmptySnakeNameMakesRootTerminal) {
    // The trie holds the snake name, the second field. Being empty here, it lets a quote close the
    // name at once, so ids 0 and 3 pass; "b" fails because no name starts with it.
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
    EXPECT_TRUE(all_zero(allowed_mask(c, 3)));
    // An unknown name is still stored as the selected tool and the arguments are still followed;
    // only the restriction falls away.
    advance_text(c, "\",\"arguments\":{\"");
    EXPECT_EQ(c.selected_tool, "zz");
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);
    EXPECT_TRUE(all_zero(allowed_mask(c, 3)));  // no parameter trie for zz
}

TEST(Grammar, BlankAfterNameColonIsNotRecognised) {
    const std::vector<ToolSpec> tools = {tool("ab", {"k"})};
    const std::vector<std::string> texts = {"a", "k", "\""};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // The marker is matched on exact bytes, so the blank before the quote means the name is never
    // collected and selected_tool stays empty.
    advance_text(c, "{\"name\": \"");
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    EXPECT_TRUE(all_zero(allowed_mask(c, 3)));
    advance_text(c, "ab\",\"arguments\":{\"");
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);
    EXPECT_TRUE(c.selected_tool.empty());
    EXPECT_TRUE(all_zero(allowed_mask(c, 3)));
    // ...unless some tool's snake name is empty.
    const std::vector<ToolSpec> with_empty = {tool("ab", {"k"}), ToolSpec{"-", "", {"k"}}};
    // The empty selected_tool is used as a lookup key like any other name, so it finds the
    // parameters of the tool whose snake name is empty and allows "k", id 1.
    EXPECT_EQ(allowed_ids(mask_after(with_empty, texts, "{\"name\": \"ab\",\"arguments\":{\"", 3)),
              (std::vector<std::size_t>{1}));
}

TEST(Grammar, ArgumentKeysOnlyAtTheArgumentsDepth) {
    const std::vector<ToolSpec> tools = {tool("t", {"a", "b"})};
    const std::vector<std::string> texts = {"a", "b", "z", "\""};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // The depth goes 1 for the call, 2 for the arguments and 3 for the value of "a". Keys are
    // restricted only where the depth equals args_depth, which is 2 here.
    advance_text(c, "{\"name\":\"t\",\"arguments\":{\"a\":{\"");
    // A key of a nested object is not restricted.
    EXPECT_EQ(c.mode, GrammarMode::Structural);
    EXPECT_EQ(c.depth, 3u);
    // The closing brace brings the depth back from 3 to 2, so the next quote opens a restricted
    // key again.
    advance_text(c, "z\":1},\"");
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);
    EXPECT_EQ(allowed_ids(allowed_mask(c, 4)), (std::vector<std::size_t>{0, 1}));
    advance_text(c, "b\":[1,\"x\"],\"");
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);  // after an array value, back at the arguments depth
    advance_text(c, "a\":2}");
    EXPECT_FALSE(c.in_args);
    advance_text(c, ",\"");
    EXPECT_EQ(c.mode, GrammarMode::Structural);
}

TEST(Grammar, RepeatedArgsMarkerMovesArgsDepth) {
    const std::vector<ToolSpec> tools = {tool("t", {"a"})};
    const std::vector<std::string> texts = {"a", "z"};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // Four objects are open at the end, so the second marker overwrites args_depth 2 with 4. The
    // old value is not stacked, which is why closing the inner object does not bring back the
    // outer restriction.
    advance_text(c, "{\"name\":\"t\",\"arguments\":{\"a\":1,\"x\":{\"arguments\":{");
    EXPECT_TRUE(c.in_args);
    EXPECT_EQ(c.args_depth, 4u);
    advance(c, '"');
    EXPECT_EQ(c.mode, GrammarMode::ArgKey);  // the inner object's keys are now the restricted ones
    advance_text(c, "q\":1}");
    EXPECT_EQ(c.depth, 3u);
    EXPECT_FALSE(c.in_args);  // closing the inner object leaves the arguments state
    advance_text(c, ",\"");
    EXPECT_EQ(c.mode, GrammarMode::Structural);
}

TEST(Grammar, NameMarkerInsideArgumentsIsIgnored) {
    const std::vector<ToolSpec> tools = {tool("t", {"name"}), tool("u", {})};
    const std::vector<std::string> texts = {"x"};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // The "name" key here is an ordinary parameter. Were its value taken as a new name, the
    // remaining keys would be checked against the wrong tool.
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
        // The braces, the bracket and the escaped quote all lie inside a tracked string, so only
        // the outer brace counts and the depth stays 1.
        advance_text(c, "{\"k\":\"a{[\\\"}\",");  // braces and an escaped quote inside a string value
        EXPECT_EQ(c.depth, 1u);
        EXPECT_FALSE(c.in_string);
    }
    {
        ToolCallConstraint c = new_constraint({}, table);
        // The outer brace, the bracket and the brace inside the untracked string each add one,
        // giving 3.
        advance_text(c, "{\"k\":[\"a{\",");  // a string in an array is not tracked
        EXPECT_EQ(c.depth, 3u);
        advance(c, ']');
        EXPECT_EQ(c.depth, 2u);  // brackets and braces share one count
        // Five closing braces from depth 2 stop at 0 and do not wrap the unsigned count.
        advance_text(c, "}}}}}");
        EXPECT_EQ(c.depth, 0u);  // never below zero
    }
}

TEST(Grammar, SameSnakeNameLaterToolWins) {
    const std::vector<ToolSpec> tools = {ToolSpec{"getX", "get_x", {"a"}}, ToolSpec{"GetX", "get_x", {"b"}}};
    const std::vector<std::string> texts = {"a", "b"};
    // The later tool's parameters replace the earlier ones and are not merged with them: "b" (id
    // 1) is allowed and "a" is not.
    EXPECT_EQ(allowed_ids(mask_after(tools, texts, "{\"name\":\"get_x\",\"arguments\":{\"", 2)),
              (std::vector<std::size_t>{1}));
}

TEST(Grammar, SelectedToolIsLossyUtf8) {
    const std::vector<ToolSpec> tools = {ToolSpec{"x", "a\xEF\xBF\xBD", {"k"}}};
    const std::vector<std::string> texts = {"k", "z"};
    const auto table = make_token_table(texts);
    ToolCallConstraint c = new_constraint(tools, table);
    // The lone byte C3 is an incomplete UTF-8 sequence, so closing the name turns it into U+FFFD
    // (EF BF BD). The parameter lookup uses the converted name and therefore finds the tool
    // declared with that character.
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
    // The mask length follows the requested count, not the table size of 2: 0 gives an empty
    // vector, 5 gives five entries.
    EXPECT_TRUE(allowed_mask(c, 0).empty());
    EXPECT_EQ(allowed_ids(allowed_mask(c, 5)), (std::vector<std::size_t>{0}));  // ids 2..4 stay disallowed
    EXPECT_EQ(allowed_mask(c, 5)[4], DISALLOWED_BIAS);
    // With one id the mask covers just "a", which starts "ab", so its single entry is 0.
    EXPECT_TRUE(all_zero(allowed_mask(c, 1)) && allowed_mask(c, 1).size() == 1);
    // Reusing one buffer gives the same masks as fresh vectors.
    std::vector<float> buf(100, 7.0f);
    // The buffer starts longer than needed and full of 7s, so the call has to both resize it and
    // overwrite what was there.
    allowed_mask(c, 5, buf);
    EXPECT_EQ(buf, allowed_mask(c, 5));
    advance_text(c, "zz");
    // The name has now left the trie. This unrestricted path must clear the biases left in the
    // buffer by the previous call.
    allowed_mask(c, 5, buf);
    EXPECT_EQ(buf, std::vector<float>(5, 0.0f));
}

// ---------------------------------------------------------------------------
// The fast mask against a direct transcription of the mask rule, on random
// names, token texts and machine states.

std::vector<float> reference_mask(const ToolCallConstraint& c, std::size_t n) {
    // Tests each token on its own by walking the trie from the current node; slow, but simple
    // enough to check by eye against the rule.
    const PrefixTrie* trie = nullptr;
    if (c.mode == GrammarMode::Structural) return std::vector<float>(n, 0.0f);
    if (c.mode == GrammarMode::ToolName) {
        trie = &c.name_trie;
    } else {
        // A selected tool without a parameter trie means no restriction, not that every key is
        // forbidden.
        if (c.param_tries.empty() || !c.param_tries.count(c.selected_tool)) return std::vector<float>(n, 0.0f);
        trie = &c.param_tries.at(c.selected_tool);
    }
    // Finds the current position by replaying the collected bytes from the root; falling off the
    // trie lifts the restriction.
    std::uint32_t node = 0;
    for (char ch : c.field_buf) {
        node = trie_child(*trie, node, static_cast<std::uint8_t>(ch));
        if (node == NO_NODE) return std::vector<float>(n, 0.0f);
    }
    // Starting from disallowed keeps ids beyond the table forbidden, since the loop below never
    // reaches them.
    std::vector<float> mask(n, DISALLOWED_BIAS);
    bool any = false;
    for (std::size_t id = 0; id < n && id < c.token_texts->size(); ++id) {
        const std::string_view text = c.token_texts->text(id);
        bool allowed = text.empty();
        std::uint32_t at = node;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The first quote settles the token: it fits if the bytes before it complete an entry,
            // and what follows it is not looked at.
            if (text[i] == '"') {
                allowed = trie->nodes[at].terminal;
                break;
            }
            at = trie_child(*trie, at, static_cast<std::uint8_t>(text[i]));
            if (at == NO_NODE) {
                allowed = false;
                break;
            }
            // A token without a quote fits once its last byte is still on the trie, even if the
            // entry is not complete yet.
            if (i + 1 == text.size()) allowed = true;
        }
        if (allowed) {
            mask[id] = 0.0f;
            any = true;
        }
    }
    // If no id fits, forbidding all of them would leave nothing to choose, so the mask is lifted.
    // With n of 0 the vector is empty either way.
    if (n != 0 && !any) return std::vector<float>(n, 0.0f);
    return mask;
}

TEST(Grammar, FastMaskMatchesReference) {
    // The fixed seed makes each run draw the same sequence, so a reported round can be reproduced.
    std::mt19937 rng(1234);
    // Besides name bytes the alphabet has a quote, a blank and a comma, so random tokens also
    // close names early or run off the trie.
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
        // Zero to three tools with names of zero to four bytes, so runs without tools, empty names
        // and duplicate names can all come up.
        const std::size_t tool_count = rng() % 4;
        for (std::size_t t = 0; t < tool_count; ++t) {
            std::string name;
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
        const std::vector<std::string> pieces = {"{",
                                                 "}",
                                                 "[",
                                                 "]",
                                                 ":",
                                                 ",",
                                                 "\"",
                                                 "\\",
                                                 "a",
                                                 "b",
                                                 "c",
                                                 "_",
                                                 " ",
                                                 std::string(NAME_MARKER),
                                                 std::string(ARGS_MARKER),
                                                 tools.empty() ? "x" : tools[0].snake_name};
        std::string fed;
        for (int step = 0; step < 30; ++step) {
            const std::string& piece = pieces[rng() % pieces.size()];
            advance_text(c, piece);
            fed += piece;
            // Up to 49 ids against at most 39 texts, so the mask may be shorter or longer than the
            // table.
            const std::size_t n = rng() % 50;
            const auto got = allowed_mask(c, n);
            ASSERT_EQ(got, reference_mask(c, n)) << "round " << round << " after " << fed;
            // Counts masks that forbid at least one id. Of the 200 * 30 = 6000 comparisons many
            // are plain zeros, which alone would prove little.
            if (!all_zero(got)) ++restricted;
        }
    }
    EXPECT_GT(restricted, 200u);  // the comparison covered restricted masks, not only zeros
}

}  // namespace
}  // namespace tovrel
