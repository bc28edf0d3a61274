/*
 * Tests the grammar that holds a generated tool call to the JSON schemas of the tools.
 * compile_call_schema turns the tools text into a CallSchema, and call_feed moves a CallState
 * through it byte by byte, returning false for a byte that cannot follow. call_complete and
 * call_rest tell whether the call is finished and how many bytes it still needs. call_mask answers
 * the same question for whole vocabulary tokens and is held against feeding each token separately.
 * force_tool and fit_to_vocabulary narrow a schema in place, so their order matters. The last
 * tests bound the work for large tool lists and check finished arguments.
 */
#include "call_schema.hpp"
#include "generation.hpp"
#include "schema_check.hpp"
#include "tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tovrel {
namespace {

// Whole means that every byte was taken and the call is finished, Prefix that every byte was taken
// but more must follow, and Refused that some byte was turned down. Refused does not say which
// byte.
enum class Verdict { Whole, Prefix, Refused };

// Feeds `text` to a fresh machine for `tools`.
Verdict judge(const CallSchema& s, std::string_view text) {
    CallState st = call_start();
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up positive where char is signed, so UTF-8 text reaches
        // the machine as its plain byte values. Judging stops at the first refused byte, so a row
        // cut off at a doubtful byte claims that the refusal comes no later than there.
        if (!call_feed(s, st, static_cast<std::uint8_t>(c))) return Verdict::Refused;
    }
    return call_complete(st) ? Verdict::Whole : Verdict::Prefix;
}

CallSchema compiled(std::string_view tools) {
    SchemaError error;
    std::optional<CallSchema> s = compile_call_schema(tools, &error);
    EXPECT_TRUE(s.has_value()) << error.message;
    // The expectation above records a failure but does not stop the test. Returning an empty
    // schema lets the caller go on without reading an optional that holds nothing.
    return s ? std::move(*s) : CallSchema{};
}

// One tool with a property for each basic type, of which only "city" is required. Its name is in
// camel case on purpose: calls must write get_weather, and the name as declared here is refused.
const char* const WEATHER = R"([{"name":"getWeather","parameters":{"type":"object","properties":{
    "city":{"type":"string"},"unit":{"type":"string","enum":["celsius","fahrenheit"]},
    "days":{"type":"integer"},"lat":{"type":"number"},"exact":{"type":"boolean"},"note":{"type":"null"}},
    "required":["city"]}}])";

// The members point at string literals or at the constants around them, which live as long as the
// program, so a Case can be copied freely and owns nothing.
struct Case {
    const char* tools;
    const char* text;
    Verdict verdict;
};

// The empty schema for x sets no limits, so any JSON value fits, but the value must still be well
// formed: [1,] is refused.
const char* const ANY_ARG = R"([{"name":"f","parameters":{"type":"object","properties":{"x":{}},"required":["x"]}}])";
// Type names from other languages stand beside the standard ones: "dict" is taken as an object,
// "tuple" as an array, and "HashMap" as an object with free keys. Nothing is required at the top,
// but "o" needs its own "a", so {"o":{}} is refused while leaving "o" out is fine.
const char* const LIST = R"([{"name":"f","parameters":{"type":"dict","properties":{
    "xs":{"type":"array","items":{"type":"integer"}},"t":{"type":"tuple"},"o":{"type":"object","properties":{
    "a":{"type":"string"}},"required":["a"]},"free":{"type":"HashMap"}}}}])";
// Each property checks one spelling. "long" takes 7 but not 7.5, "Boolean" takes false but not 1,
// and an unknown type such as "mystery" sets no limit instead of making the tools unusable.
const char* const SPELLINGS = R"([{"name":"f","parameters":{"type":"dict","properties":{
    "s":{"type":"String"},"i":{"type":"long"},"n":{"type":"float"},"b":{"type":"Boolean"},
    "l":{"type":"ArrayList"},"u":{"type":"any"},"q":{"type":"mystery"}}}}])";
// Here a value has several ways to go on at once. After "e":1 the literal 1 may end, but a
// following 2 is refused because 12 is not in the enum. A const object is written exactly as
// declared, so {"k":[1]} fails where {"k":[1,2]} is due.
const char* const CHOICES = R"([{"name":"f","parameters":{"type":"object","properties":{
    "v":{"anyOf":[{"type":"integer"},{"type":"string","enum":["a","b"]},{"type":"null"}]},
    "w":{"type":["string","null"]},"c":{"const":{"k":[1,2]}},"e":{"enum":[1,"one",true]}}}}])";

// Rows for the envelope, keys, types and forms of the tools text. Many refused texts end right at
// the byte in question, which proves that the machine stops there and does not wait for the end:
// with "city" written once, "ci" already fails because no unused key starts so. Rows marked Whole
// are used again by the prefix test, so they must be complete calls and not merely acceptable
// beginnings.
const std::vector<Case> CASES = {
    // the envelope
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"Paris"}})", Verdict::Whole},
    {WEATHER, R"(  {"name":"get_weather","arguments":{"city":"Paris"}})", Verdict::Whole},
    {WEATHER, R"(   {"name")", Verdict::Refused},            // at most two blanks first
    {WEATHER, R"({"name":"getWeather")", Verdict::Refused},  // the model writes snake case
    {WEATHER, R"({"name":"get_weat)", Verdict::Prefix},
    {WEATHER, R"({"name": "get_weather")", Verdict::Refused},  // compact only
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"Paris"}} )", Verdict::Refused},
    {WEATHER, R"({"arguments":{},"name":"get_weather"})", Verdict::Refused},
    // keys: declared ones only, once each, required ones before the close
    {WEATHER, R"({"name":"get_weather","arguments":{}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"unit":"celsius")", Verdict::Prefix},
    {WEATHER, R"({"name":"get_weather","arguments":{"unit":"celsius"})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"country":"FR"})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"a","city")", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"a","ci)", Verdict::Refused},  // only "city" starts so
    {WEATHER, R"({"name":"get_weather","arguments":{"city","x"}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":})", Verdict::Refused},
    // values by type
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"P\u00e9 \"x\" \\ \/ é 東京 😀","days":3}})", Verdict::Whole},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"a\qb"}})", Verdict::Refused},
    {WEATHER, "{\"name\":\"get_weather\",\"arguments\":{\"city\":\"a\nb\"}}", Verdict::Refused},
    {WEATHER, "{\"name\":\"get_weather\",\"arguments\":{\"city\":\"\xC0\xAF\"}}", Verdict::Refused},
    {WEATHER, "{\"name\":\"get_weather\",\"arguments\":{\"city\":\"\xED\xA0\x80\"}}", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","unit":"kelvin"}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","unit":"fahrenheit"}})", Verdict::Whole},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","days":-12}})", Verdict::Whole},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","days":1.5}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","days":01}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","days":"3"}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","lat":-0.5e+3}})", Verdict::Whole},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","lat":1.}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","lat":-}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","exact":true,"note":null}})", Verdict::Whole},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","exact":"yes"}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","exact":tru}})", Verdict::Refused},
    {WEATHER, R"({"name":"get_weather","arguments":{"city":"x","note":0}})", Verdict::Refused},
    // no schema for a value: any JSON value
    {ANY_ARG, R"({"name":"f","arguments":{"x":{"k":[1,"a",{"z":null}],"k":false}}})", Verdict::Whole},
    {ANY_ARG, R"({"name":"f","arguments":{"x":[1,]}})", Verdict::Refused},
    {ANY_ARG, R"({"name":"f","arguments":{"x":{"k"}}})", Verdict::Refused},
    // arrays, nested objects, spellings from other languages
    {LIST, R"({"name":"f","arguments":{"xs":[1,2,-3],"t":["a",1],"o":{"a":"b"},"free":{"q":[]}}})", Verdict::Whole},
    {LIST, R"({"name":"f","arguments":{"xs":[1,"2"]}})", Verdict::Refused},
    {LIST, R"({"name":"f","arguments":{"xs":[]}})", Verdict::Whole},
    {LIST, R"({"name":"f","arguments":{"o":{}}})", Verdict::Refused},
    {LIST, R"({"name":"f","arguments":{"o":{"a":"b","c":1}}})", Verdict::Refused},
    {LIST, R"({"name":"f","arguments":{"t":{}}})", Verdict::Refused},
    {SPELLINGS, R"({"name":"f","arguments":{"s":"x","i":7,"n":2.5,"b":false,"l":[{}],"u":null,"q":[true]}})",
     Verdict::Whole},
    {SPELLINGS, R"({"name":"f","arguments":{"i":7.5}})", Verdict::Refused},
    {SPELLINGS, R"({"name":"f","arguments":{"b":1}})", Verdict::Refused},
    // anyOf, type lists, const and enum of any type
    {CHOICES, R"({"name":"f","arguments":{"v":3,"w":null,"c":{"k":[1,2]},"e":"one"}})", Verdict::Whole},
    {CHOICES, R"({"name":"f","arguments":{"v":"a"}})", Verdict::Whole},
    {CHOICES, R"({"name":"f","arguments":{"v":"c"}})", Verdict::Refused},
    {CHOICES, R"({"name":"f","arguments":{"v":null,"w":"text"}})", Verdict::Whole},
    {CHOICES, R"({"name":"f","arguments":{"v":true}})", Verdict::Refused},
    {CHOICES, R"({"name":"f","arguments":{"c":{"k":[1]}}})", Verdict::Refused},
    {CHOICES, R"({"name":"f","arguments":{"e":1}})", Verdict::Whole},
    {CHOICES, R"({"name":"f","arguments":{"e":12}})", Verdict::Refused},
    {CHOICES, R"({"name":"f","arguments":{"e":true}})", Verdict::Whole},
    // tools forms: one object, wrapped functions, flat parameters, none at all
    {R"({"name":"solo","parameters":{"properties":{"a":{"type":"integer"}}}})",
     R"({"name":"solo","arguments":{"a":1}})", Verdict::Whole},
    {R"([{"type":"function","function":{"name":"Send-Mail","parameters":{"type":"object","properties":{}}}}])",
     R"({"name":"send_mail","arguments":{}})", Verdict::Whole},
    {R"([{"name":"g","parameters":{"to":{"type":"string"},"n":{"type":"integer"}}}])",
     R"({"name":"g","arguments":{"n":"x"}})", Verdict::Refused},
    {R"([{"name":"g","parameters":{"to":{"type":"string"},"n":{"type":"integer"}}}])",
     R"({"name":"g","arguments":{"to":"x","n":2}})", Verdict::Whole},
    {R"([{"name":"g"}])", R"({"name":"g","arguments":{"any":[1]}})", Verdict::Whole},
    {R"([{"name":"g","parameters":{"type":"string"}}])", R"({"name":"g","arguments":"x"})", Verdict::Refused},
    {R"([{"description":"no name"},{"name":"h","parameters":{"type":"object","properties":{}}}])",
     R"({"name":"h","arguments":{}})", Verdict::Whole},
    // keys with characters that need escapes are written escaped
    {R"([{"name":"k","parameters":{"type":"object","properties":{"a\"b":{"type":"integer"}},"required":["a\"b"]}}])",
     R"({"name":"k","arguments":{"a\"b":1}})", Verdict::Whole},
    // an array with an enum of non-arrays: arrays of those values
    {R"([{"name":"m","parameters":{"type":"object","properties":{"p":{"type":"array","items":{"type":"string"},"enum":["a","b"]}}}}])",
     R"({"name":"m","arguments":{"p":["b","a"]}})", Verdict::Whole},
    {R"([{"name":"m","parameters":{"type":"object","properties":{"p":{"type":"array","items":{"type":"string"},"enum":["a","b"]}}}}])",
     R"({"name":"m","arguments":{"p":"a")", Verdict::Refused},
    // required but not described: any value; an object of required keys only takes those
    {R"([{"name":"r","parameters":{"type":"object","properties":{"p":{"type":"dict","required":["a"]}}}}])",
     R"({"name":"r","arguments":{"p":{"a":1}}})", Verdict::Whole},
    {R"([{"name":"r","parameters":{"type":"object","properties":{"p":{"type":"dict","required":["a"]}}}}])",
     R"({"name":"r","arguments":{"p":{"b":1)", Verdict::Refused},
    {R"([{"name":"r","parameters":{"type":"object","properties":{},"required":["z"]}}])",
     R"({"name":"r","arguments":{"z":[]}})", Verdict::Whole},
};

// Keywords beyond types, properties and enums (finding: "strict" ignored them).
const char* const REFS = R"J([{"name":"f","parameters":{"$defs":{"Unit":{"type":"string","enum":["c","f"]},
    "Point":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}},"required":["x","y"]},
    "Node":{"type":"object","properties":{"kids":{"type":"array","items":{"$ref":"#/$defs/Node"}}}}},
    "type":"object","properties":{"unit":{"$ref":"#/$defs/Unit"},"at":{"allOf":[{"$ref":"#/$defs/Point"}]},
    "tree":{"$ref":"#/$defs/Node"}},"required":["unit"]}}])J";
// The parts of an allOf hold together, although each limit stands in a part of its own. For n they
// leave 0 to 10: the first 1 of 11 is fine, the second is refused. For o one part describes "a"
// and the other requires it, so {} cannot close.
const char* const ALL_OF = R"J([{"name":"g","parameters":{"type":"object","properties":{
    "n":{"allOf":[{"type":"integer","minimum":0},{"maximum":10}]},"s":{"allOf":[{"type":"string"},{"minLength":2}]},
    "o":{"allOf":[{"properties":{"a":{"type":"integer"}}},{"required":["a"]}]}}}}])J";
const char* const COUNTS = R"J([{"name":"h","parameters":{"type":"object","properties":{
    "code":{"type":"string","minLength":3,"maxLength":3},
    "tags":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":2}},"required":["code"]}}])J";
// Limits act while the number is being written. For k the digit 2 is allowed, since 25 or 200 may
// follow, but closing after it is refused; 251 fails at its last digit. In "old" the boolean form
// of exclusiveMinimum turns the minimum of 1 into a strict one, so 2 is the smallest value that
// fits.
const char* const BOUNDS = R"J([{"name":"b","parameters":{"type":"object","properties":{
    "pct":{"type":"number","minimum":0,"maximum":100},"t":{"type":"number","exclusiveMinimum":-1.5,"exclusiveMaximum":2.25},
    "k":{"type":"integer","minimum":5,"maximum":250},"old":{"type":"integer","minimum":1,"exclusiveMinimum":true}}}}])J";
// A pattern without anchors may match anywhere in the string, so "xAB-12y" fits code, while zip is
// anchored and takes exactly five digits. The doubled backslash is JSON's escape, so the
// expression itself contains \d+.
const char* const PATTERNS = R"J([{"name":"p","parameters":{"type":"object","properties":{
    "zip":{"type":"string","pattern":"^[0-9]{5}$"},"code":{"type":"string","pattern":"[A-Z]{2}-\\d+"},
    "any":{"type":"string","pattern":"(?=x)"}}}}])J";
// Four tools that test schemas which nothing, or not everything, can satisfy. In z the key "never"
// cannot even be begun, and "abcd" drops out of the enum because its 4 characters exceed maxLength
// 3. In q a required property has no possible value, so the tool's name is refused too. e takes no
// keys, and m takes keys of any name with integer values.
const char* const FALSE_SCHEMAS = R"J([{"name":"z","parameters":{"type":"object","properties":{"never":false,
    "ok":{"type":"integer"},"u":{"type":"string","enum":["ab","abcd"],"maxLength":3}}}},
    {"name":"q","parameters":{"type":"object","properties":{"x":false},"required":["x"]}},
    {"name":"e","parameters":{"type":"object","additionalProperties":false}},
    {"name":"m","parameters":{"type":"object","additionalProperties":{"type":"integer"}}}])J";

// The same kind of rows for the keywords above. A refused text often stops where the value would
// close, as in "k":2}, because the digits alone are still a fair beginning.
const std::vector<Case> KEYWORD_CASES = {
    {REFS, R"({"name":"f","arguments":{"unit":"c"}})", Verdict::Whole},
    {REFS, R"({"name":"f","arguments":{"unit":"k)", Verdict::Refused},
    {REFS, R"({"name":"f","arguments":{"unit":"c","at":{"x":1,"y":2}}})", Verdict::Whole},
    {REFS, R"({"name":"f","arguments":{"unit":"c","at":{"x":1})", Verdict::Refused},
    {REFS, R"({"name":"f","arguments":{"unit":"f","tree":{"kids":[{"kids":[]},{}]}}})", Verdict::Whole},
    {REFS, R"({"name":"f","arguments":{"unit":"f","tree":{"kids":[1)", Verdict::Refused},
    {ALL_OF, R"({"name":"g","arguments":{"n":10,"s":"ab","o":{"a":1}}})", Verdict::Whole},
    {ALL_OF, R"({"name":"g","arguments":{"n":11)", Verdict::Refused},
    {ALL_OF, R"({"name":"g","arguments":{"n":-1)", Verdict::Refused},
    {ALL_OF, R"({"name":"g","arguments":{"s":"a")", Verdict::Refused},
    {ALL_OF, R"({"name":"g","arguments":{"o":{})", Verdict::Refused},
    {COUNTS, R"({"name":"h","arguments":{"code":"abc","tags":["x"]}})", Verdict::Whole},
    {COUNTS, "{\"name\":\"h\",\"arguments\":{\"code\":\"\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x98\x80\"}}", Verdict::Whole},
    {COUNTS, R"({"name":"h","arguments":{"code":"\u00e9bc"}})", Verdict::Whole},
    {COUNTS, R"({"name":"h","arguments":{"code":"ab")", Verdict::Refused},
    {COUNTS, R"({"name":"h","arguments":{"code":"abcd)", Verdict::Refused},
    {COUNTS, R"({"name":"h","arguments":{"code":"\ud8)", Verdict::Refused},  // a surrogate would count twice
    {COUNTS, R"({"name":"h","arguments":{"code":"abc","tags":[])", Verdict::Refused},
    {COUNTS, R"({"name":"h","arguments":{"code":"abc","tags":["a","b",)", Verdict::Refused},
    {BOUNDS, R"({"name":"b","arguments":{"pct":100.0,"t":-1.49,"k":250}})", Verdict::Whole},
    {BOUNDS, R"({"name":"b","arguments":{"pct":0.001,"t":2.2499,"k":5,"old":2}})", Verdict::Whole},
    {BOUNDS, R"({"name":"b","arguments":{"pct":100.5)", Verdict::Refused},
    {BOUNDS, R"({"name":"b","arguments":{"pct":-0.5)", Verdict::Refused},
    {BOUNDS, R"({"name":"b","arguments":{"pct":1e)", Verdict::Refused},  // bounded numbers take no exponent
    {BOUNDS, R"({"name":"b","arguments":{"t":-1.5})", Verdict::Refused},
    {BOUNDS, R"({"name":"b","arguments":{"t":2.25})", Verdict::Refused},
    {BOUNDS, R"({"name":"b","arguments":{"k":251)", Verdict::Refused},
    {BOUNDS, R"({"name":"b","arguments":{"k":2})", Verdict::Refused},
    {BOUNDS, R"({"name":"b","arguments":{"old":1})", Verdict::Refused},
    {PATTERNS, R"({"name":"p","arguments":{"zip":"12345","code":"xAB-12y"}})", Verdict::Whole},
    {PATTERNS, R"({"name":"p","arguments":{"zip":"1234")", Verdict::Refused},
    {PATTERNS, R"({"name":"p","arguments":{"zip":"123456)", Verdict::Refused},
    {PATTERNS, R"({"name":"p","arguments":{"code":"AB-")", Verdict::Refused},
    {PATTERNS, R"({"name":"p","arguments":{"any":"whatever"}})", Verdict::Whole},  // lookahead: not enforced
    {FALSE_SCHEMAS, R"({"name":"z","arguments":{"ok":1,"u":"ab"}})", Verdict::Whole},
    {FALSE_SCHEMAS, R"({"name":"z","arguments":{"n)", Verdict::Refused},
    {FALSE_SCHEMAS, R"({"name":"z","arguments":{"u":"abcd)", Verdict::Refused},
    {FALSE_SCHEMAS, R"({"name":"q)", Verdict::Refused},  // a required property nothing fits: not offered
    {FALSE_SCHEMAS, R"({"name":"e","arguments":{}})", Verdict::Whole},
    {FALSE_SCHEMAS, R"({"name":"e","arguments":{")", Verdict::Refused},
    {FALSE_SCHEMAS, R"({"name":"m","arguments":{"a":1,"b":2}})", Verdict::Whole},
    {FALSE_SCHEMAS, R"({"name":"m","arguments":{"a":")", Verdict::Refused},
};

TEST(CallGrammar, KeywordTable) {
    for (const Case& c : KEYWORD_CASES) {
        // Each row compiles its tools anew, so a failing row points at its own schema and text and
        // owes nothing to the rows before it.
        const CallSchema s = compiled(c.tools);
        EXPECT_EQ(judge(s, c.text), c.verdict) << c.tools << "\n  " << c.text;
    }
}

TEST(CallGrammar, Table) {
    for (const Case& c : CASES) {
        const CallSchema s = compiled(c.tools);
        EXPECT_EQ(judge(s, c.text), c.verdict) << c.tools << "\n  " << c.text;
    }
}

TEST(CallGrammar, EveryProperPrefixOfAWholeCallIsAPrefix) {
    std::vector<Case> all = CASES;
    all.insert(all.end(), KEYWORD_CASES.begin(), KEYWORD_CASES.end());
    for (const Case& c : all) {
        if (c.verdict != Verdict::Whole) continue;
        const CallSchema s = compiled(c.tools);
        const std::string text = c.text;
        // Starts with the empty text and stops one byte short of the whole call. It shows that a
        // call never counts as finished early, and because the cut also falls inside characters of
        // several bytes and inside escapes, that the machine can rest at those places.
        for (std::size_t n = 0; n < text.size(); ++n) {
            EXPECT_EQ(judge(s, text.substr(0, n)), Verdict::Prefix) << text.substr(0, n);
        }
    }
}

TEST(CallGrammar, ForcedToolAndNameSharing) {
    CallSchema s = compiled(R"([{"name":"getWeather","parameters":{"properties":{"a":{"type":"integer"}}}},
        {"name":"get_weather","parameters":{"properties":{"b":{"type":"string"}}}},
        {"name":"other","parameters":{}}])");
    // Both tools with the same snake name are kept as entries of their own; sharing only decides
    // whose schema a written name stands for.
    ASSERT_EQ(s.tools.size(), 3u);
    EXPECT_EQ(s.tools[0].snake_name, "get_weather");
    EXPECT_EQ(s.tools[0].raw_name, "getWeather");
    // Both snake to get_weather; names are restored to the first, so its schema applies.
    EXPECT_EQ(judge(s, R"({"name":"get_weather","arguments":{"a":1}})"), Verdict::Whole);
    EXPECT_EQ(judge(s, R"({"name":"get_weather","arguments":{"b":"x"}})"), Verdict::Refused);
    // Narrows s itself, so the judgements below depend on this call. Only "other" can be written
    // from here until offer_all_tools lifts the limit.
    ASSERT_TRUE(force_tool(s, "other"));
    EXPECT_EQ(judge(s, R"({"name":"get_weather")"), Verdict::Refused);
    EXPECT_EQ(judge(s, R"({"name":"other","arguments":{}})"), Verdict::Whole);
    // An unknown name returns false and leaves the earlier choice in force. It neither clears the
    // choice nor leaves the schema with no tool to offer.
    EXPECT_FALSE(force_tool(s, "nothing"));
    EXPECT_EQ(judge(s, R"({"name":"other","arguments":{}})"), Verdict::Whole);  // unchanged
    offer_all_tools(s);
    EXPECT_EQ(judge(s, R"({"name":"get_weather","arguments":{"a":1}})"), Verdict::Whole);
}

TEST(CallGrammar, ToolsWithoutANameOfferNoCallToBegin) {
    // Found by fuzzing: with no usable tool the machine took '{"name":"',
    // a state from which no call can be completed.
    for (const char* tools : {"[]", R"([{"*name":"getWeather","parameters":{}}])", R"([{"name":7}])"}) {
        SchemaError error;
        const std::optional<CallSchema> s = compile_call_schema(tools, &error);
        // A list without a usable tool is not an error: the empty array, the misspelt key and the
        // number as a name all compile. The difference shows only at the first byte, where '{' is
        // refused.
        ASSERT_TRUE(s.has_value()) << tools;
        CallState st = call_start();
        EXPECT_FALSE(call_feed(*s, st, '{')) << tools;
    }
}

TEST(CallGrammar, NotJsonIsAnErrorWithAPosition) {
    // Positions count bytes from 0. In [1,] the bracket at byte 3 is the unexpected one, and in
    // [01] the number ends after its 0, so the 1 at byte 2 stands where a comma or bracket should.
    // For a bad escape the position is that of the character after the backslash.
    const std::vector<std::pair<const char*, const char*>> bad = {
        {"", "unexpected end of text at byte 0"},
        {"[1,]", "unexpected character at byte 3"},
        {"{\"a\" 1}", "expected ':' at byte 5"},
        {"[\"a\\x\"]", "bad escape in string at byte 4"},
        {"[] []", "text after the value at byte 3"},
        {"[01]", "expected ',' or ']' at byte 2"},
        {"\"\x01\"", "control character in string at byte 1"},
    };
    for (const auto& [text, message] : bad) {
        SchemaError error;
        EXPECT_FALSE(compile_call_schema(text, &error).has_value()) << text;
        EXPECT_TRUE(error.not_json) << text;
        EXPECT_EQ(error.message, message) << text;
        // The plain JSON check must agree with the schema compiler on both verdict and message, so
        // a caller can use either and report the same thing.
        EXPECT_FALSE(is_json_text(text, &error)) << text;
        EXPECT_EQ(error.message, message) << text;
    }
    // The 300 brackets are never closed either, so the depth limit must be what stops the reader
    // before it gets to the end of the text. Searching backwards from position 0 tests only
    // whether the message begins with these words.
    std::string deep(300, '[');
    SchemaError error;
    EXPECT_FALSE(compile_call_schema(deep, &error).has_value());
    EXPECT_EQ(error.message.rfind("nesting too deep", 0), 0u);
}

TEST(JsonValue, ReadsAndWritesCompactly) {
    JsonError error;
    const auto v = parse_json(" {\"a\" : [1, -2.5e3, true, null, \"x\\u00e9\\ud83d\\ude00\\n\"], \"a\": {}} ", &error);
    ASSERT_TRUE(v.has_value()) << error.message;
    // Values are addressed by index within the document, with 0 for the root, and JSON_NONE means
    // that there is no such member.
    const std::uint32_t a = v->member(0, "a");
    ASSERT_NE(a, JSON_NONE);
    EXPECT_EQ((*v)[a].kind, JsonKind::Object);  // the last of repeated keys
    std::string out;
    write_json(*v, 0, out);
    // Looking up "a" gives the last of the two members, but writing keeps both in their order. The
    // number stays as it was spelt, the surrogate pair becomes one character of 4 bytes, and the
    // line break is escaped again because JSON allows no raw one in a string.
    EXPECT_EQ(out, "{\"a\":[1,-2.5e3,true,null,\"x\xC3\xA9\xF0\x9F\x98\x80\\n\"],\"a\":{}}");
    const std::uint32_t list = v->first(0);
    std::uint32_t text = v->first(list);
    // The first child of the root is the array, whose first child is 1. Four steps along the
    // siblings pass -2.5e3, true and null and end at the string.
    for (int k = 0; k < 4; ++k) text = (*v)[text].next;
    // raw gives the text between the quotes with its escapes as read, and string gives it decoded.
    // Code that compares contents needs the second, since one character can be spelt in several
    // ways.
    EXPECT_EQ(v->raw(text), "x\\u00e9\\ud83d\\ude00\\n");
    EXPECT_EQ(v->string(text), "x\xC3\xA9\xF0\x9F\x98\x80\n");
}

// ---------------------------------------------------------------------------
// Token mask: the same ids as feeding every token's text on its own

std::vector<std::uint32_t> brute_mask(const CallSchema& s, const TokenTable& table, const CallState& state) {
    // The plain reference for call_mask: slow, but with nothing shared between tokens. It returns
    // ids in rising order, so a mask must be sorted before the two are compared.
    std::vector<std::uint32_t> ids;
    for (std::size_t id = 0; id < table.size(); ++id) {
        const std::string_view text = table.text(id);
        // An empty text would pass without feeding anything and then count as allowed although it
        // moves the call nowhere. Ids that do not stand for text are left out whatever their table
        // entry says.
        if (text.empty() || !is_text_id(id)) continue;
        CallState st;
        // Each token starts from its own copy of the state, because call_feed changes the state it
        // is given and a token may fail after some of its bytes were taken.
        copy_state(st, state);
        bool ok = true;
        for (const char c : text) {
            if (!call_feed(s, st, static_cast<std::uint8_t>(c))) {
                ok = false;
                break;
            }
        }
        if (ok) ids.push_back(static_cast<std::uint32_t>(id));
    }
    return ids;
}

// call_rest is the length of the shortest completion: no byte shortens it
// by more than one, some byte shortens it by exactly one, and it is 0 only
// for a whole call.
void check_rest(const CallSchema& s, const CallState& st) {
    const std::uint32_t rest = call_rest(s, st);
    ASSERT_EQ(rest == 0, call_complete(st));
    bool shortened = false;
    for (int b = 0; b < 256; ++b) {
        CallState next;
        copy_state(next, st);
        if (!call_feed(s, next, static_cast<std::uint8_t>(b))) continue;
        const std::uint32_t after = call_rest(s, next);
        // Written as a sum so that nothing is subtracted from an unsigned zero. With a string open
        // and "}} still to come, rest is 3: a letter leaves it at 3 and the quote takes it to 2,
        // but a byte leaving 1 would mean that the 3 was too high.
        ASSERT_GE(after + 1, rest) << "byte " << b;
        shortened = shortened || after + 1 == rest;
    }
    // If no byte brought the end nearer, the length would be too low or the state a dead end. A
    // finished call is excepted, since it has nothing left to shorten.
    ASSERT_TRUE(shortened || rest == 0);
}

TEST(CallGrammar, RestIsTheShortestCompletion) {
    const CallSchema s = compiled(WEATHER);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"({"name":"get_weather","arguments":{"city":""}})"},
        {R"({"name":"get_weather","arguments":{"unit":"cel)", R"(sius","city":""}})"},
        {R"({"name":"get_weather","arguments":{"city":"x","days":-)", R"(0}})"},
        {R"({"name":"get_weather","arguments":{"city":"x","exact":f)", R"(alse}})"},
        {R"({"name":"get_weather","arguments":{"city":"x",")", R"(lat":0}})"},
        {R"({"name":"get_weather","arguments":{"city":"\u00)", R"(00"}})"},
    };
    for (const auto& [fed, rest] : cases) {
        CallState st = call_start();
        for (const char c : fed) ASSERT_TRUE(call_feed(s, st, static_cast<std::uint8_t>(c))) << fed;
        EXPECT_EQ(call_rest(s, st), rest.size()) << fed;
        // Feeding the ending proves that it is a real completion, and the length check before it
        // proves that call_rest counted no more and no less.
        for (const char c : rest) ASSERT_TRUE(call_feed(s, st, static_cast<std::uint8_t>(c))) << fed << rest;
        EXPECT_TRUE(call_complete(st)) << fed << rest;
    }
}

TEST(CallMask, MatchesFeedingEveryTokenAlongRandomWalks) {
    // The first six entries take the ids with fixed roles, of which only id 4, the blank, counts
    // as text. The rest are chosen to cut the grammar at awkward places: tokens that cross from a
    // value into the next key, halves of literals and escapes, the two bytes of é on their own,
    // and a control character that no string may contain.
    const std::vector<std::string> pieces = {"",
                                             "",
                                             "",
                                             "",
                                             " ",
                                             "",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             "\"",
                                             ":",
                                             ",",
                                             "{\"",
                                             "\":",
                                             "\",\"",
                                             "\"}",
                                             "\"}}",
                                             "}}",
                                             "{\"name\":\"",
                                             "\",\"arguments\":{\"",
                                             "\":\"",
                                             "name",
                                             "get",
                                             "_",
                                             "weather",
                                             "get_weather",
                                             "city",
                                             "unit",
                                             "days",
                                             "lat",
                                             "exact",
                                             "note",
                                             "celsius",
                                             "fahrenheit",
                                             "cel",
                                             "Paris",
                                             " Paris",
                                             "0",
                                             "1",
                                             "12",
                                             "-",
                                             ".",
                                             "5",
                                             "e",
                                             "E+",
                                             "true",
                                             "false",
                                             "null",
                                             "tr",
                                             "ue",
                                             "n",
                                             "\\",
                                             "\\\"",
                                             "\\u00e9",
                                             "u",
                                             "00",
                                             "e9",
                                             "\xC3",
                                             "\xA9",
                                             "\xC3\xA9",
                                             "東京",
                                             "\x01",
                                             "\":[",
                                             "],\"",
                                             "\":{\"",
                                             "xs",
                                             "a",
                                             "o",
                                             "free",
                                             "q",
                                             "t",
                                             "s"};
    // Every printable ASCII character on its own too, so that every key can be spelled.
    std::vector<std::string> texts = pieces;
    // Some of these repeat a piece from the list above, so one text can have two ids, and the mask
    // must report both.
    for (char c = 0x20; c < 0x7F; ++c) texts.emplace_back(1, c);
    const TokenTable table = make_token_table(std::span<const std::string>(texts));
    const CallVocabulary vocab = make_call_vocabulary(table);
    // One scratch serves every schema, walk and step, so anything left in it from an earlier mask
    // would show up as a difference from brute_mask.
    CallMaskScratch scratch = new_call_mask_scratch(vocab);
    std::vector<std::uint32_t> allowed;
    // A fixed seed makes each run take the same walks, so a failure can be repeated from the walk
    // and step in its message.
    std::mt19937 rng(7);
    std::size_t whole = 0, steps = 0;
    for (const char* tools :
         {WEATHER, LIST, ANY_ARG, CHOICES, SPELLINGS, REFS, ALL_OF, COUNTS, BOUNDS, PATTERNS, FALSE_SCHEMAS}) {
        const CallSchema s = compiled(tools);
        for (int walk = 0; walk < 40; ++walk) {
            CallState st = call_start();
            std::string text;
            for (int step = 0; step < 60; ++step) {
                call_mask(s, vocab, st, scratch, allowed);
                std::vector<std::uint32_t> got = allowed;
                // The order of the ids in the mask is not part of what is tested, so a copy is
                // sorted to match the rising order of brute_mask.
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, brute_mask(s, table, st)) << tools << " walk " << walk << " step " << step;
                ++steps;
                if (call_complete(st)) {
                    ++whole;
                    break;
                }
                // Every state reached still has a way on.
                ASSERT_FALSE(got.empty()) << tools << " walk " << walk << " step " << step;
                check_rest(s, st);
                // A fatal assertion inside check_rest leaves only that helper, not this test.
                // Asking for failures here stops the walk and reports the text that led to the bad
                // state.
                if (::testing::Test::HasFailure()) {
                    ADD_FAILURE() << tools << " walk " << walk << " text " << text;
                    return;
                }
                // Picking only among allowed ids keeps the walk inside the grammar, which is why
                // feeding the chosen token below must succeed for every byte.
                const std::uint32_t id = got[rng() % got.size()];
                for (const char c : table.text(id)) ASSERT_TRUE(call_feed(s, st, static_cast<std::uint8_t>(c)));
                text += table.text(id);
            }
        }
    }
    // Guards against a test that passes by doing little: 11 schemas of 40 walks with up to 60
    // steps give at most 26400 masks, and walks that all ended at once would fall short of 4000.
    // At least one walk must also finish a call.
    EXPECT_GT(steps, 4000u);
    EXPECT_GT(whole, 0u);
}

TEST(CallMask, ABudgetKeepsOnlyTokensLeavingLittleEnough) {
    const CallSchema s = compiled(WEATHER);
    const std::vector<std::string> pieces = {"", "", "", "", " ", "", "Paris", "\"", "\"}", "\"}}", "}", "x\"}}", ","};
    const TokenTable table = make_token_table(std::span<const std::string>(pieces));
    const CallVocabulary vocab = make_call_vocabulary(table);
    CallMaskScratch scratch = new_call_mask_scratch(vocab);
    CallState st = call_start();
    for (const char c : std::string(R"({"name":"get_weather","arguments":{"city":")")) {
        ASSERT_TRUE(call_feed(s, st, static_cast<std::uint8_t>(c)));
    }
    // The string for city is open, so the shortest ending is the quote and two braces. The budgets
    // below are measured against these 3 bytes.
    ASSERT_EQ(call_rest(s, st), 3u);
    std::vector<std::uint32_t> allowed;
    // A token stays only if the call can end within the budget after it. The quote (id 7) leaves 2
    // bytes, the quote with one brace (8) leaves 1, and ids 9 and 11 leave none. So budget 2 drops
    // the tokens that stay inside the string and still need 3, and budget 0 keeps only 9 and 11.
    // NO_INDEX sets no limit.
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> cases = {
        {NO_INDEX, {4, 6, 7, 8, 9, 10, 11, 12}},  // " ", "Paris", "}" and "," stay inside the string
        {3, {4, 6, 7, 8, 9, 10, 11, 12}},        {2, {7, 8, 9, 11}}, {1, {8, 9, 11}}, {0, {9, 11}},
    };
    for (const auto& [budget, ids] : cases) {
        call_mask(s, vocab, st, scratch, allowed, budget);
        std::sort(allowed.begin(), allowed.end());
        EXPECT_EQ(allowed, ids) << budget;
    }
    std::uint32_t rest = 0;
    EXPECT_EQ(call_shortest_step(s, vocab, st, scratch, &rest), 9u);  // the lowest id leaving nothing
    EXPECT_EQ(rest, 0u);
    // The plan counts tokens, not bytes: one token holds all 3 remaining bytes. The last argument
    // is the limit, and a result of limit + 1, as in the next line, means that no ending was found
    // within it.
    EXPECT_EQ(call_plan_length(s, vocab, st, scratch, 5), 1u);
    EXPECT_EQ(call_plan_length(s, vocab, call_start(), scratch, 100), 101u);  // no way to write the name

    // With one byte a token the plan is the shortest completion, byte by byte.
    std::vector<std::string> bytes(6);
    // Six empty texts fill the ids with fixed roles, and the 95 printable characters follow from
    // id 6 on.
    for (char c = 0x20; c < 0x7F; ++c) bytes.emplace_back(1, c);
    const TokenTable byte_table = make_token_table(std::span<const std::string>(bytes));
    const CallVocabulary byte_vocab = make_call_vocabulary(byte_table);
    CallMaskScratch byte_scratch = new_call_mask_scratch(byte_vocab);
    const CallState start = call_start();
    EXPECT_EQ(call_plan_length(s, byte_vocab, start, byte_scratch, 100), call_rest(s, start));
    // The full call needs far more than 10 tokens of one byte each, so the answer is the limit
    // plus one and not the true length.
    EXPECT_EQ(call_plan_length(s, byte_vocab, start, byte_scratch, 10), 11u);
}

TEST(CallMask, VocabularyTrieHoldsEveryNonEmptyText) {
    // The fixed-role ids 0-5 but the prefix token are left out whatever their texts.
    const std::vector<std::string> pieces = {"<pad>", "</s>", "<s>", "<unk>", " ",   "<sep>", "ab",
                                             "a",     "ab",   "b\"", "",      "abc", "\xFF"};
    const TokenTable table = make_token_table(std::span<const std::string>(pieces));
    const CallVocabulary v = make_call_vocabulary(table);
    // The size counts every id of the table, including those left out of the trie, so it can serve
    // as the bound for ids.
    EXPECT_EQ(v.size, pieces.size());
    std::vector<std::uint32_t> ids = v.all.ids;
    std::sort(ids.begin(), ids.end());
    // Id 10 is missing because its text is empty. Ids 6 and 8 have the same text and are both
    // kept, so a repeated piece loses none of its ids.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{4, 6, 7, 8, 9, 11, 12}));
    EXPECT_EQ(v.all.max_depth, 3u);
    // Plain and special divide the ids between them. Id 9 contains a quote, which can end a
    // string, and id 12 is a byte that is not valid UTF-8 by itself, so neither can be treated as
    // simple string content.
    EXPECT_EQ(v.plain, (std::vector<std::uint32_t>{4, 6, 7, 8, 11}));  // no quote, no stray byte
    std::vector<std::uint32_t> special = v.special.ids;
    std::sort(special.begin(), special.end());
    EXPECT_EQ(special, (std::vector<std::uint32_t>{9, 12}));
    // Preorder: a subtree ends where its skip points.
    for (std::size_t i = 0; i < v.all.byte.size(); ++i) {
        // Every node before the skip target lies deeper than node i and so belongs to its subtree.
        // A walk that meets a refused byte can therefore jump to skip[i] and pass over all texts
        // that begin the same way, without losing others.
        for (std::size_t j = i + 1; j < v.all.skip[i]; ++j) EXPECT_GT(v.all.depth[j], v.all.depth[i]);
        // For a subtree that reaches the end of the arrays the skip equals their size, and there
        // is no node to read there.
        if (v.all.skip[i] < v.all.byte.size()) {
            EXPECT_LE(v.all.depth[v.all.skip[i]], v.all.depth[i]);
        }
    }
}

}  // namespace
}  // namespace tovrel

namespace tovrel {
namespace {

// ---------------------------------------------------------------------------
// Hostile tool lists: each row the smallest input that showed a fault

std::string nested_type_lists(int width, int depth) {
    // Builds the schema from the inside out: it begins with {} and each round wraps it as property
    // "a" of an object whose type list names "object" width times. The text grows only in step
    // with width times depth, while compiling each entry separately would take width to the power
    // of depth, 3^24 or about 282 billion here.
    std::string s = "{}";
    std::string types = "[";
    for (int i = 0; i < width; ++i) types += std::string(i ? "," : "") + "\"object\"";
    types += "]";
    for (int d = 0; d < depth; ++d) s = R"({"type":)" + types + R"(,"properties":{"a":)" + s + "}}";
    return R"([{"name":"f","parameters":)" + s + "}]";
}

TEST(HostileTools, EachSubschemaCompilesOnceAndTheSizeIsBounded) {
    // Type lists nested level after level compiled each entry again (3 wide
    // and 24 deep never ended); repeated tools repeat no compiled part.
    const CallSchema deep = compiled(nested_type_lists(3, 24));
    // With 24 levels the bound leaves room for only two or three values a level, so the entries of
    // a type list must share what they compile to.
    EXPECT_LT(deep.values.size(), 64u);
    EXPECT_EQ(judge(deep, R"({"name":"f","arguments":{"a":{"a":{}}}})"), Verdict::Whole);
    std::string many = "[";
    for (int i = 0; i < 1000; ++i) {
        many += std::string(i ? "," : "") + R"({"name":"t)" + std::to_string(i) +
                R"(","parameters":{"type":"object","properties":{"u":{"enum":["a","b"]},"n":{"type":"integer"}}}})";
    }
    many += "]";
    const CallSchema repeated = compiled(many);
    // The 1000 tools differ only in name. Even one compiled part for each of them would go far
    // past 16, so equal parameters must be stored once.
    EXPECT_LT(repeated.values.size() + repeated.objects.size() + repeated.literals.size(), 16u);
    // A large enum taken by many properties, each with one value of its own:
    // every property's values are a new set, so the compiled form grows with
    // the product; past the bound it is an error.
    std::string values;
    for (int k = 0; k < 1000; ++k) values += std::string(k ? "," : "") + "\"value " + std::to_string(k) + "\"";
    std::string props;
    for (int i = 0; i < 1000; ++i) {
        // The const differs from property to property, so no two sets of allowed values are equal
        // and sharing cannot help. 1000 properties with 1001 alternatives each come to about a
        // million entries from a text that is itself fairly small.
        props += std::string(i ? "," : "") + "\"p" + std::to_string(i) +
                 R"(":{"anyOf":[{"$ref":"#/$defs/v"},{"const":)" + std::to_string(i) + "}]}";
    }
    const std::string growing = R"([{"name":"g","parameters":{"type":"object","$defs":{"v":{"enum":[)" + values +
                                R"(]}},"properties":{)" + props + "}}}]";
    SchemaError error;
    EXPECT_FALSE(compile_call_schema(growing, &error).has_value());
    // The text is well-formed JSON, so the caller must be able to tell this error from a syntax
    // error.
    EXPECT_FALSE(error.not_json);
    EXPECT_EQ(error.message.rfind("the tools' parameter schemas are too large to follow", 0), 0u) << error.message;
}

TEST(HostileTools, ReferenceChainsAreFollowedToABoundedNesting) {
    // Builds n definitions in which each refers to the one before: for n = 3, x refers to d2, d2
    // to d1, and d1 to d0, where the maximum of 3 stands. Whether the value 5 is refused thus
    // shows whether the chain was followed to its end.
    const auto chain = [](int n) {
        std::string defs = R"({"d0":{"type":"integer","maximum":3})";
        for (int i = 1; i < n; ++i) {
            defs += ",\"d" + std::to_string(i) + R"(":{"$ref":"#/$defs/d)" + std::to_string(i - 1) + "\"}";
        }
        return R"([{"name":"g","parameters":{"type":"object","$defs":)" + defs +
               R"(},"properties":{"x":{"$ref":"#/$defs/d)" + std::to_string(n - 1) + R"("}}}}])";
    };
    EXPECT_EQ(judge(compiled(chain(100)), R"({"name":"g","arguments":{"x":5)"), Verdict::Refused);
    // Past MAX_SCHEMA_NESTING the value is not enforced (the compiler's own
    // stack stays bounded).
    EXPECT_EQ(judge(compiled(chain(20000)), R"({"name":"g","arguments":{"x":5}})"), Verdict::Whole);
}

TEST(HostileTools, ManyToolsOfOneSnakeNameShareOneName) {
    // Each tool looked for an earlier one of its snake name (quadratic).
    std::string tools = "[";
    // The two spellings alternate, so neighbouring tools differ in their raw names while all 20000
    // share the snake name search.
    for (int i = 0; i < 20000; ++i) {
        tools += std::string(i ? "," : "") + (i % 2 ? R"({"name":"Search"})" : R"({"name":"search"})");
    }
    tools += "]";
    CallSchema s = compiled(tools);
    ASSERT_EQ(s.names.count(), 1u);
    EXPECT_EQ(s.name_tool[0], 0u);
    // The last tool points directly at the first one of its name, not at a neighbour, so finding
    // the owner takes one step however many tools share it.
    EXPECT_EQ(s.tools[19999].owner, 0u);
    ASSERT_TRUE(force_tool(s, "Search"));
    EXPECT_EQ(s.name_tool, std::vector<std::uint32_t>{0});  // the schema of the first of the name
}

TEST(HostileTools, ALongKeyCostsItsLengthOnceAndIsNotBegunWithoutRoom) {
    const std::string key(100000, 'k');
    const CallSchema s =
        compiled(R"([{"name":"f","parameters":{"type":"object","properties":{")" + key + R"(":{"type":"string"}}}}])");
    CallState st = call_start();
    for (const char c : std::string(R"({"name":"f","arguments":{"kkk)"))
        ASSERT_TRUE(call_feed(s, st, static_cast<std::uint8_t>(c)));
    // Three of the 100000 letters are written, so 99997 remain, and the six bytes that close the
    // key, give an empty string and end the call make 100003.
    EXPECT_EQ(call_rest(s, st), key.size() - 3 + std::string(R"(":""}})").size());
    // With the steps the walk has, the key can never be finished: the call is
    // written without it (it was begun, and the step limit cut the call).
    std::vector<std::string> texts(6);
    for (char c = 0x20; c < 0x7F; ++c) texts.emplace_back(1, c);
    texts.push_back("kkkkkkkk");
    const CallVocabulary vocab = make_call_vocabulary(make_token_table(std::span<const std::string>(texts)));
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        // Even with the piece of eight letters the key takes 12500 tokens, and only 60 steps are
        // allowed. The property is optional, so the call without it, 27 tokens of one byte each,
        // is the only one that fits, whatever the seed.
        EXPECT_EQ(random_call(s, vocab, seed, 60, false), R"({"name":"f","arguments":{}})") << seed;
    }
}

TEST(HostileTools, ALongVocabularyPieceNeedsNoStateForEachOfItsBytes) {
    // The mask kept one 1 KB state per byte of the longest piece.
    std::vector<std::string> texts = {
        "",  "", "", "", " ", "", "{", "}", "\"", ":", ",", std::string(1 << 20, 'a'), std::string(1 << 20, 'a') + "\"",
        "ab"};
    const CallVocabulary vocab = make_call_vocabulary(make_token_table(std::span<const std::string>(texts)));
    CallMaskScratch scratch = new_call_mask_scratch(vocab);
    // The longest piece has 2^20 + 1 bytes, so a number of levels that followed the piece length
    // would pass this bound by far.
    EXPECT_LE(scratch.levels.size(), 8u);
    const CallSchema s = compiled(WEATHER);
    CallState st = call_start();
    for (const char c : std::string(R"({"name":"get_weather","arguments":{"city":")")) {
        ASSERT_TRUE(call_feed(s, st, static_cast<std::uint8_t>(c)));
    }
    std::vector<std::uint32_t> allowed;
    call_mask(s, vocab, st, scratch, allowed);
    std::sort(allowed.begin(), allowed.end());
    // Inside an open string every text with an id that counts is allowed, braces and commas
    // included. The long piece ending in a quote must be followed to its last byte, where it
    // closes the string.
    EXPECT_EQ(allowed, (std::vector<std::uint32_t>{4, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(HostileTools, WhatTheVocabularyCannotWriteIsNotOffered) {
    // A vocabulary without the degree sign (and no byte piece for it).
    std::vector<std::string> texts(6);
    for (char c = 0x20; c < 0x7F; ++c) texts.emplace_back(1, c);
    const CallVocabulary vocab = make_call_vocabulary(make_token_table(std::span<const std::string>(texts)));
    struct Row {
        const char* tools;
        const char* forced;
        bool offered;
        const char* why;
    };
    // The pairs show what makes a tool uncallable. An enum with no writable value rules it out
    // only if the property is required and no other value is left: K saves the second row. A key
    // that cannot be written matters only when it is required. For an offered tool the reason is
    // empty.
    const std::vector<Row> rows = {
        {R"([{"name":"t","parameters":{"type":"object","properties":{"u":{"enum":["°C","°F"]}},"required":["u"]}}])",
         "t", false,
         "tool \"t\" cannot be called: its arguments: \"u\": the vocabulary cannot write any of its allowed values"},
        {R"([{"name":"t","parameters":{"type":"object","properties":{"u":{"enum":["°C","K"]}},"required":["u"]}}])",
         "t", true, ""},
        {R"([{"name":"tü"}])", "tü", false, "tool \"tü\" cannot be called: the vocabulary cannot write its name"},
        {R"([{"name":"t°"}])", "t°", true, ""},  // written as its snake name, t
        {R"([{"name":"t","parameters":{"type":"object","properties":{"°x":{}},"required":["°x"]}}])", "t", false,
         "tool \"t\" cannot be called: its arguments: the vocabulary cannot write its required key \"°x\""},
        {R"([{"name":"t","parameters":{"type":"object","properties":{"°x":{},"y":{}}}}])", "t", true, ""},
    };
    for (const Row& r : rows) {
        CallSchema s = compiled(r.tools);
        // The tool is chosen by its name as declared, before the fitting, so what is offered
        // afterwards depends on this one tool alone.
        ASSERT_TRUE(force_tool(s, r.forced)) << r.tools;
        // Fitting changes the schema in place and leaves out what the tokens cannot spell. Without
        // it a walk could enter a value that no token is able to finish.
        fit_to_vocabulary(s, vocab);
        EXPECT_EQ(offers_a_tool(s), r.offered) << r.tools;
        EXPECT_EQ(why_uncallable(s, r.forced), r.why) << r.tools;
    }
    CallSchema s = compiled(rows[1].tools);
    fit_to_vocabulary(s, vocab);
    EXPECT_EQ(judge(s, R"({"name":"t","arguments":{"u":"K"}})"), Verdict::Whole);
    // 0xC2 is the first byte of the degree sign in UTF-8. The schema itself now refuses it, so the
    // value is gone from the grammar and not merely absent from the mask.
    EXPECT_EQ(judge(s, "{\"name\":\"t\",\"arguments\":{\"u\":\"\xC2"), Verdict::Refused);
}

// ---------------------------------------------------------------------------
// The finished call checked against what the grammar leaves unenforced

TEST(CheckArguments, EveryBrokenKeywordIsReported) {
    struct Row {
        const char* schema;
        const char* args;
        // Compared as a whole list, so the order counts as well as the content, and an empty list
        // means that the arguments pass.
        std::vector<std::string> violations;
    };
    // Numbers compare by value: 1 and 1.0 are duplicates, 0.30 is a multiple of 0.1 although
    // binary fractions cannot hold 0.1 exactly, and 0.35 is not. The value 1 fits both parts of
    // the oneOf and fails, while 1.5 fits one and passes. Paths count items from 0. A reference or
    // pattern that cannot be followed is reported as not checked, so the caller does not take
    // silence for a pass.
    const std::vector<Row> rows = {
        {R"({"type":"object","properties":{"x":{"not":{"type":"null"}}}})", R"({"x":null})", {"arguments/x: not"}},
        {R"({"properties":{"x":{"oneOf":[{"type":"integer"},{"type":"number"}]}}})",
         R"({"x":1})",
         {"arguments/x: oneOf"}},
        {R"({"properties":{"x":{"oneOf":[{"type":"integer"},{"type":"number"}]}}})", R"({"x":1.5})", {}},
        {R"({"properties":{"x":{"uniqueItems":true}}})", R"({"x":[1,1.0]})", {"arguments/x: uniqueItems"}},
        {R"({"properties":{"x":{"multipleOf":0.1}}})", R"({"x":0.30})", {}},
        {R"({"properties":{"x":{"multipleOf":0.1}}})", R"({"x":0.35})", {"arguments/x: multipleOf"}},
        {R"({"properties":{"x":{"prefixItems":[{"type":"string"}],"items":{"type":"integer"}}}})",
         R"({"x":["a",2,"c"]})",
         {"arguments/x/2: type"}},
        {R"({"properties":{"x":{"contains":{"const":3},"maxContains":1}}})",
         R"({"x":[3,3]})",
         {"arguments/x: maxContains"}},
        {R"({"patternProperties":{"^n_":{"type":"integer"}}})", R"({"n_a":"x","m":1})", {"arguments/n_a: type"}},
        {R"({"propertyNames":{"maxLength":2},"minProperties":2})",
         R"({"abc":1})",
         {"arguments: propertyNames", "arguments: minProperties"}},
        {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", {"arguments: dependentRequired"}},
        {R"({"if":{"required":["a"]},"then":{"required":["b"]}})", R"({"a":1})", {"arguments: required (b)"}},
        {R"({"properties":{"x":{"$ref":"https://example.com/s.json"}}})",
         R"({"x":1})",
         {"arguments/x: $ref (not checked)"}},
        {R"({"properties":{"x":{"pattern":"(?=a)b"}}})", R"({"x":"b"})", {"arguments/x: pattern (not checked)"}},
        {R"({"$defs":{"n":{"type":"integer","maximum":3}},"properties":{"x":{"$ref":"#/$defs/n"}},"required":["y"]})",
         R"({"x":4})",
         {"arguments/x: maximum", "arguments: required (y)"}},
        {R"({"properties":{"x":{"type":"string","minLength":2,"pattern":"^a"}},"additionalProperties":false})",
         R"({"x":"é","z":0})",
         {"arguments/x: minLength", "arguments/x: pattern", "arguments: additionalProperties (z)"}},
        {R"({"q":{"type":"integer"}})", R"({"q":"x","other":1})", {"arguments/q: type"}},  // flat parameters
    };
    for (const Row& r : rows) {
        // Parsing without an error object is enough here, because failure already shows as an
        // empty optional, which is tested before either document is read.
        const std::optional<JsonDoc> schema = parse_json(r.schema, nullptr);
        const std::optional<JsonDoc> args = parse_json(r.args, nullptr);
        ASSERT_TRUE(schema && args) << r.schema;
        // The two zeros are the root values of their documents. The rows expect faults inside a
        // property before those of the object around it: in the $defs row the maximum of x comes
        // before the missing y.
        EXPECT_EQ(check_arguments(*schema, 0, *args, 0), r.violations) << r.schema << " " << r.args;
    }
}

}  // namespace
}  // namespace tovrel
