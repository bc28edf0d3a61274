#include <gtest/gtest.h>

#include <functional>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "safetensors.hpp"

namespace tovrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A container whose 8-byte length field says `n`, followed by `rest`.
Bytes with_length(std::uint64_t n, std::string_view rest) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

Bytes container(std::string_view header, const Bytes& data = {}) {
    Bytes b = with_length(header.size(), header);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

WeightsContainer parse_ok(std::string_view header, const Bytes& data = {}) {
    Loaded<WeightsContainer> r = parse_container(container(header, data));
    EXPECT_TRUE(r.ok()) << header << " -> " << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r).value() : WeightsContainer{};
}

std::string parse_error(const Bytes& bytes) {
    Loaded<WeightsContainer> r = parse_container(bytes);
    return r.ok() ? std::string("<no error>") : r.error().message;
}

std::string tensor(std::string_view name, std::string_view body) {
    return "\"" + std::string(name) + "\":{" + std::string(body) + "}";
}

TEST(Container, FramingErrors) {
    EXPECT_EQ(parse_error(Bytes(7, 0)), "buffer too short");
    EXPECT_EQ(parse_error({}), "buffer too short");
    EXPECT_EQ(parse_error(with_length(0, "")), "expected JSON object");
    EXPECT_EQ(parse_error(with_length(3, "{}")), "truncated header");
    // Lengths whose 8 + N would wrap around 64 bits.
    for (std::uint64_t n : {UINT64_MAX, UINT64_MAX - 7, UINT64_MAX - 8, UINT64_MAX - 10, std::uint64_t{1} << 63})
        EXPECT_EQ(parse_error(with_length(n, "{}")), "truncated header") << n;
    EXPECT_EQ(parse_error(container("{\"a\xFF\":1}")), "invalid UTF-8 header");
    EXPECT_EQ(parse_error(container("{\"\xED\xA0\x80\":1}")), "invalid UTF-8 header");
    // A valid header followed by non-UTF-8 data bytes is fine.
    EXPECT_EQ(parse_error(container("{}", {0xFF, 0xC0})), "<no error>");
    for (const char* h : {"", "   ", "[]", "{", "}", "{} x", "x{}", "\"{}\"", "{}\x1F"})
        EXPECT_EQ(parse_error(container(h)), "expected JSON object") << '"' << h << '"';
}

TEST(Container, EmptyObjectAndSurroundingWhiteSpace) {
    const WeightsContainer c = parse_ok("{}", {1, 2, 3});
    EXPECT_TRUE(c.tensors.empty());
    EXPECT_TRUE(c.metadata.empty());
    EXPECT_EQ(c.data, (Bytes{1, 2, 3}));
    // Trailing padding inside N, and Unicode White_Space (U+3000, NEL, VT) at
    // both ends of the header.
    EXPECT_TRUE(parse_ok("{}      ").tensors.empty());
    const WeightsContainer d = parse_ok("\xE3\x80\x80\v {\"__metadata__\":{\"k\":\"v\"}}\xC2\x85 ", {9});
    EXPECT_EQ(metadata_value(d, "k"), "v");
    EXPECT_EQ(d.data, Bytes{9});
}

TEST(Container, MetadataAndTensorRecord) {
    const WeightsContainer c =
        parse_ok(R"({"__metadata__":{"d_model":"256","x":7},"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
                 Bytes(8, 0));
    EXPECT_EQ(c.metadata.size(), 2u);
    EXPECT_EQ(metadata_value(c, "d_model"), "256");
    EXPECT_EQ(metadata_value(c, "x"), "7");
    EXPECT_EQ(metadata_value(c, "X"), std::nullopt);
    EXPECT_EQ(metadata_value(c, "d_mode"), std::nullopt);
    ASSERT_EQ(c.tensors.size(), 1u);
    const TensorInfo& t = c.tensors.at("t");
    EXPECT_EQ(t.dtype, Dtype::F32);
    EXPECT_EQ(t.shape, std::vector<std::uint64_t>{2});
    EXPECT_EQ(t.data_offsets[0], 0u);
    EXPECT_EQ(t.data_offsets[1], 8u);
}

TEST(Container, IndentedHeaderWithReorderedKeysAndExtras) {
    const WeightsContainer c = parse_ok(
        "{\r\n  \"w\" : {\n\t\"data_offsets\" : [ 4 , 10 ],\n\t\"extra\": {\"a\": [1, {\"b\": 2}]},\n"
        "\t\"shape\" :\t[ 3, 2 ],\n\t\"dtype\" :  \"BF16\"\n  },\n  \"__metadata__\" : { \"format\" : \"pt\" }\n}\n");
    ASSERT_EQ(c.tensors.count("w"), 1u);
    const TensorInfo& w = c.tensors.at("w");
    EXPECT_EQ(w.dtype, Dtype::BF16);
    EXPECT_EQ(w.shape, (std::vector<std::uint64_t>{3, 2}));
    EXPECT_EQ(w.data_offsets[0], 4u);
    EXPECT_EQ(w.data_offsets[1], 10u);
    EXPECT_EQ(metadata_value(c, "format"), "pt");
}

TEST(Container, DtypeTable) {
    const std::vector<std::pair<std::string, Dtype>> cases = {
        {"F32", Dtype::F32}, {"BF16", Dtype::BF16}, {"F16", Dtype::F16}, {"I8", Dtype::I8}, {"I4", Dtype::I4}};
    for (const auto& [text, code] : cases) {
        const WeightsContainer c =
            parse_ok("{" + tensor("t", "\"dtype\":\"" + text + "\",\"shape\":[1],\"data_offsets\":[0,0]") + "}");
        ASSERT_EQ(c.tensors.count("t"), 1u) << text;
        EXPECT_EQ(c.tensors.at("t").dtype, code) << text;
    }
}

TEST(Container, IndexLists) {
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
        {"[ 2 , 3 ]", {2, 3}},
        {"[+2]", {2}},
        {"[007]", {7}},
        {"[\xC2\xA0"
         "5\xE3\x80\x80]",
         {5}},  // Unicode White_Space trimmed from pieces
        {"[0, 18446744073709551615]", {0, UINT64_MAX}},
    };
    for (const auto& [list, expected] : cases) {
        const WeightsContainer c =
            parse_ok("{" + tensor("t", "\"dtype\":\"F32\",\"shape\":" + list + ",\"data_offsets\":[0,0]") + "}");
        ASSERT_EQ(c.tensors.count("t"), 1u) << list;
        EXPECT_EQ(c.tensors.at("t").shape, expected) << list;
    }
}

TEST(Container, TensorErrors) {
    const std::string ok_shape = "\"shape\":[2]";
    const std::string ok_offsets = "\"data_offsets\":[0,8]";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{" + tensor("t", "\"dtype\":\"F32\",\"shape\":[]," + ok_offsets) + "}", "missing shape for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\",\"shape\":[2,]," + ok_offsets) + "}", "missing shape for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\",\"shape\":[-2]," + ok_offsets) + "}", "missing shape for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\",\"shape\":[2.0]," + ok_offsets) + "}", "missing shape for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\",\"shape\":[18446744073709551616]," + ok_offsets) + "}",
         "missing shape for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\"," + ok_offsets + ",\"shape\":2") + "}", "missing shape for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\"," + ok_offsets) + "}", "missing shape for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\"," + ok_shape) + "}", "missing data_offsets for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\"," + ok_shape + ",\"data_offsets\":[0,x]") + "}",
         "missing data_offsets for t"},
        {"{" + tensor("t", "\"dtype\":\"F32\"," + ok_shape + ",\"data_offsets\":[0,1,2]") + "}",
         "data_offsets must have 2 elements"},
        {"{" + tensor("t", "\"dtype\":\"F32\"," + ok_shape + ",\"data_offsets\":[0]") + "}",
         "data_offsets must have 2 elements"},
        {"{" + tensor("t", "\"dtype\":\"F64\"," + ok_shape + "," + ok_offsets) + "}", "unknown dtype F64"},
        {"{" + tensor("t", "\"dtype\":\"f32\"," + ok_shape + "," + ok_offsets) + "}", "unknown dtype f32"},
        {"{" + tensor("t", "\"dtype\":\"\"," + ok_shape + "," + ok_offsets) + "}", "unknown dtype "},
        {"{" + tensor("t", ok_shape + "," + ok_offsets) + "}", "missing dtype for t"},
        {"{" + tensor("t", "\"dtype\":F32," + ok_shape + "," + ok_offsets) + "}", "missing dtype for t"},
        {"{" + tensor("t", "\"dtype\":\"F32") + "}", "missing dtype for t"},  // no closing quote
        // The checks run in order: shape and offsets before the element type.
        {"{" + tensor("t", "\"dtype\":\"F64\"," + ok_offsets) + "}", "missing shape for t"},
        {"{" + tensor("t", "\"dtype\":\"F64\"," + ok_shape + ",\"data_offsets\":[1]") + "}",
         "data_offsets must have 2 elements"},
        // Bare values and arrays are tensor entries like any other.
        {R"({"n":5})", "missing dtype for n"},
        {R"({"n":[1,2]})", "missing dtype for n"},
        {R"({"n":"F32"})", "missing dtype for n"},
        // Brackets count inside strings: the object ends at the "}" of "note".
        {"{" + tensor("t", "\"note\":\"}\",\"dtype\":\"F32\"," + ok_shape + "," + ok_offsets) + "}",
         "missing dtype for t"},
        // The first bad entry ends the parse.
        {"{" + tensor("a", "\"dtype\":\"I8\"," + ok_shape + "," + ok_offsets) + "," +
             tensor("b", "\"dtype\":\"U8\"," + ok_shape + "," + ok_offsets) + "," +
             tensor("c", "\"dtype\":\"F64\"," + ok_shape + "," + ok_offsets) + "}",
         "unknown dtype U8"},
    };
    for (const auto& [header, message] : cases) EXPECT_EQ(parse_error(container(header)), message) << header;
}

TEST(Container, FieldsAreFoundWhereverTheyStand) {
    // Each search takes the first quoted key anywhere in the entry's text,
    // nested objects included, and starts again at the entry's beginning.
    const WeightsContainer c = parse_ok(
        "{" + tensor("t", R"("extra":{"shape":[7,7],"dtype":"I4"},"data_offsets":[1,2],"shape":[2],"dtype":"F32")") +
        "}");
    ASSERT_EQ(c.tensors.count("t"), 1u);
    EXPECT_EQ(c.tensors.at("t").dtype, Dtype::I4);
    EXPECT_EQ(c.tensors.at("t").shape, (std::vector<std::uint64_t>{7, 7}));
    EXPECT_EQ(c.tensors.at("t").data_offsets[1], 2u);
    // The list is the first "[" after the key, even one of a later member.
    const WeightsContainer d = parse_ok("{" + tensor("t", R"("dtype":"F32","shape":2,"data_offsets":[0,8])") + "}");
    ASSERT_EQ(d.tensors.count("t"), 1u);
    EXPECT_EQ(d.tensors.at("t").shape, (std::vector<std::uint64_t>{0, 8}));
}

TEST(Container, LaterDuplicatesReplaceEarlierOnes) {
    const WeightsContainer c = parse_ok("{" + tensor("t", R"("dtype":"F32","shape":[1],"data_offsets":[0,4])") + "," +
                                        R"("__metadata__":{"a":"1","b":"2","a":"3"},)" +
                                        tensor("t", R"("dtype":"I8","shape":[2],"data_offsets":[4,6])") + "," +
                                        R"("__metadata__":{"c":"4"}})");
    ASSERT_EQ(c.tensors.size(), 1u);
    EXPECT_EQ(c.tensors.at("t").dtype, Dtype::I8);
    EXPECT_EQ(c.tensors.at("t").data_offsets[0], 4u);
    // Only the later metadata object's pairs remain.
    EXPECT_EQ(c.metadata.size(), 1u);
    EXPECT_EQ(metadata_value(c, "c"), "4");
    EXPECT_EQ(metadata_value(c, "a"), std::nullopt);

    const WeightsContainer d = parse_ok(R"({"__metadata__":{"a":"1","a":"3"}})");
    EXPECT_EQ(metadata_value(d, "a"), "3");
}

TEST(Container, MetadataThatIsNotAnObjectIsEmpty) {
    for (const char* h :
         {R"({"__metadata__":{"a":"1"},"__metadata__":"text"})", R"({"__metadata__":{"a":"1"},"__metadata__":5})",
          R"({"__metadata__":{"a":"1"},"__metadata__":["x"]})", R"({"__metadata__":"{\"a\":\"1\"}"})"}) {
        const WeightsContainer c = parse_ok(h);
        EXPECT_TRUE(c.metadata.empty()) << h;
        EXPECT_TRUE(c.tensors.empty()) << h;
    }
    // Only the exact 12-byte key is metadata; anything else is a tensor entry.
    EXPECT_EQ(parse_error(container(R"({"__metadata__ ":{"a":"1"}})")), "missing dtype for __metadata__ ");
}

TEST(Container, MetadataValueTexts) {
    const WeightsContainer c = parse_ok(
        R"({"__metadata__":{"q":"256" , "n":256 ,"o":{"x":[1]},"t":true,"e":"","one":"\"","s":"a\"b","u":"\u00e9"}})");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"q", "256"},                                             // quotes removed
        {"n", "256 "},                                            // bare value keeps its trailing blank
        {"o", "{\"x\":[1]}"},                                     // object kept whole
        {"t", "true"},        {"e", ""},        {"one", "\\\""},  // the escaped quote stays raw
        {"s", "a\\\"b"},      {"u", "\\u00e9"},                   // escapes are never decoded
    };
    for (const auto& [key, value] : cases) EXPECT_EQ(metadata_value(c, key), value) << key;
    // Last member before the closing brace.
    EXPECT_EQ(metadata_value(parse_ok(R"({"__metadata__":{"d_model":"256" }})"), "d_model"), "256");
    EXPECT_EQ(metadata_value(parse_ok(R"({"__metadata__":{"d_model":256 }})"), "d_model"), "256 ");
    EXPECT_EQ(metadata_value(parse_ok(R"({"__metadata__":{"d_model":256}})"), "d_model"), "256");
}

TEST(Container, EscapedQuotesStayInNamesAndKeys) {
    const WeightsContainer c =
        parse_ok(R"({"a\"b":{"dtype":"F32","shape":[1],"data_offsets":[0,0]},"__metadata__":{"k\"ey":"v"}})");
    ASSERT_EQ(c.tensors.size(), 1u);
    EXPECT_EQ(c.tensors.count(std::string("a\\\"b")), 1u);  // a, backslash, quote, b
    EXPECT_EQ(metadata_value(c, "k\\\"ey"), "v");
    EXPECT_EQ(metadata_value(c, "k\"ey"), std::nullopt);
    // The byte after a backslash never ends a string, even a backslash.
    const WeightsContainer d = parse_ok(R"({"__metadata__":{"p":"c:\\","q":"x"}})");
    EXPECT_EQ(metadata_value(d, "p"), "c:\\\\");
    EXPECT_EQ(metadata_value(d, "q"), "x");
}

TEST(Container, ScannerStopsAndCuts) {
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
        // An array is cut at its first comma; the scan goes on only when the
        // next element begins with a quote (and is then read as a key).
        {R"({"__metadata__":{"a":[1,2],"b":"c"}})", {{"a", "[1"}}},
        {R"({"__metadata__":{"a":[1, "b":"c"]}})", {{"a", "[1"}, {"b", "c"}}},
        // Something other than a quote where a key should start ends the scan.
        {R"({"__metadata__":{"a":"1", x "b":"2"}})", {{"a", "1"}}},
        // A key without a colon after it ends the scan.
        {R"({"__metadata__":{"a":"1","b"}})", {{"a", "1"}}},
        // Anything between a key and its colon is skipped.
        {R"({"__metadata__":{"a" junk : "1"}})", {{"a", "1"}}},
        // A key still open at the end of the text gives no pair and no fault.
        {R"({"__metadata__":{"a":"1","b}})", {{"a", "1"}}},
        // Nothing after the colon.
        {R"({"__metadata__":{"a":"1","b": }})", {{"a", "1"}}},
        // Commas and scanner blanks between members are skipped; VT is not a
        // scanner blank, so the scan stops there.
        {"{\"__metadata__\":{,, \"a\":\"1\" ,\t,\n\"b\":\"2\"}}", {{"a", "1"}, {"b", "2"}}},
        {"{\"__metadata__\":{\"a\":\"1\",\v\"b\":\"2\"}}", {{"a", "1"}}},
        // A bare value starting with a comma is empty.
        {R"({"__metadata__":{"a":,"b":"2"}})", {{"a", ""}, {"b", "2"}}},
        // Inside an object value, a closing bracket at depth 1 ends it.
        {R"({"__metadata__":{"a":{"x":1]}})", {{"a", "{\"x\":1]"}}},
    };
    for (const auto& [header, pairs] : cases) {
        const WeightsContainer c = parse_ok(header);
        EXPECT_EQ(c.metadata.size(), pairs.size()) << header;
        for (const auto& [key, value] : pairs) EXPECT_EQ(metadata_value(c, key), value) << header << " " << key;
    }
    // At the top level an unclosed object value runs to the end of the text.
    const WeightsContainer d = parse_ok(R"({"t":{"dtype":"F16","shape":[1],"data_offsets":[0,2]})", {0, 0x3C});
    ASSERT_EQ(d.tensors.count("t"), 1u);
    EXPECT_EQ(d.tensors.at("t").dtype, Dtype::F16);
    // Only the first tensor survives when the scan stops after it.
    EXPECT_EQ(parse_ok("{" + tensor("a", R"("dtype":"F32","shape":[1],"data_offsets":[0,0])") + " ; " +
                       tensor("b", R"("dtype":"F64")") + "}")
                  .tensors.size(),
              1u);
}

TEST(Container, OpenStringsAreLoadErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // string value open at the end of the header
        {R"({"t":"abc})", "container header: string value of key \"t\" still open at the end of the text"},
        // ... of the metadata text
        {R"({"__metadata__":{"a":"1}})",
         "container header: string value of key \"a\" still open at the end of the text"},
        // key ending in a backslash at the end
        {R"({"__metadata__":{"a":"1","b\}})", "container header: key ends in a lone backslash at the end of the text"},
        {"{\"t\\}", "container header: key ends in a lone backslash at the end of the text"},  // top level
        // escaped last byte leaves the value open
        {R"({"a":"x\})", "container header: string value of key \"a\" still open at the end of the text"},
    };
    for (const auto& [h, message] : cases) {
        const Loaded<WeightsContainer> r = parse_container(container(h));
        ASSERT_FALSE(r.ok()) << h;
        EXPECT_EQ(r.error().message, message) << h;
    }
}

TEST(Container, InputBufferIsTakenOver) {
    Bytes input = container(R"({"t":{"dtype":"I8","shape":[3],"data_offsets":[0,3]}})", {5, 6, 7});
    const std::uint8_t* storage = input.data();
    Loaded<WeightsContainer> r = parse_container(std::move(input));
    EXPECT_EQ(input.capacity(), 0u);
    ASSERT_TRUE(r.ok());
    // The data area is exactly the bytes after the header, kept in the
    // buffer's own storage (the file is never held twice).
    EXPECT_EQ(r.value().data, (Bytes{5, 6, 7}));
    EXPECT_EQ(r.value().data.data(), storage);
}

// A container built directly, for the conversions.
WeightsContainer one_tensor(Dtype dtype, Bytes data, std::vector<std::uint64_t> shape = {1}) {
    WeightsContainer c;
    TensorInfo t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    t.data_offsets = {0, data.size()};
    c.data = std::move(data);
    c.tensors.emplace("t", std::move(t));
    return c;
}

std::vector<std::uint32_t> f32_bits(const WeightsContainer& c, std::string_view name = "t") {
    const std::optional<std::vector<float>> v = tensor_f32(c, name);
    EXPECT_TRUE(v.has_value());
    std::vector<std::uint32_t> bits;
    if (v) {
        for (float f : *v) bits.push_back(std::bit_cast<std::uint32_t>(f));
    }
    return bits;
}

TEST(Tensor, ByteRanges) {
    WeightsContainer c = one_tensor(Dtype::I8, {1, 2, 3, 4, 5});
    EXPECT_EQ(raw_bytes(c, "missing"), std::nullopt);
    EXPECT_EQ(tensor_f32(c, "missing"), std::nullopt);
    const std::vector<std::pair<std::array<std::uint64_t, 2>, std::vector<float>>> good = {
        {{1, 4}, {2, 3, 4}}, {{0, 5}, {1, 2, 3, 4, 5}}, {{5, 5}, {}}, {{2, 2}, {}}};
    for (const auto& [offsets, values] : good) {
        c.tensors.at("t").data_offsets = offsets;
        const auto raw = raw_bytes(c, "t");
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->size(), offsets[1] - offsets[0]);
        if (!raw->empty()) {
            EXPECT_EQ(raw->data(), c.data.data() + offsets[0]);
        }
        EXPECT_EQ(tensor_f32(c, "t"), values);  // present, possibly empty
    }
    // Reversed, past the end, or so large that begin + length would wrap.
    for (const std::array<std::uint64_t, 2> bad : std::vector<std::array<std::uint64_t, 2>>{
             {3, 2}, {0, 6}, {5, 6}, {6, 6}, {1, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}, {UINT64_MAX, 2}}) {
        c.tensors.at("t").data_offsets = bad;
        const std::string message =
            bad[0] > bad[1] ? "tensor t: data_offsets begin after end" : "tensor t: data_offsets past the data area";
        for (const auto& read : {std::function<void()>([&] { (void)raw_bytes(c, "t"); }),
                                 std::function<void()>([&] { (void)tensor_f32(c, "t"); })}) {
            try {
                read();
                ADD_FAILURE() << bad[0] << "," << bad[1];
            } catch (const LoadError& e) {
                EXPECT_EQ(e.message, message) << bad[0] << "," << bad[1];
            }
        }
    }
}

TEST(Tensor, OffsetsFromTheHeaderAreCheckedOnRead) {
    const WeightsContainer c = parse_ok(
        R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,12]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})",
        Bytes(8, 0));
    EXPECT_THROW(tensor_f32(c, "a"), LoadError);
    EXPECT_THROW(tensor_f32(c, "b"), LoadError);
}

TEST(Tensor, FloatConversionsExact) {
    struct Case {
        Dtype dtype;
        Bytes bytes;
        std::vector<std::uint32_t> bits;
    };
    const std::vector<Case> cases = {
        // F32 bit for bit (NaN payload and -0 included); 1-3 trailing bytes ignored.
        {Dtype::F32, {0, 0, 0x80, 0x3F, 0x01, 0, 0xC0, 0xFF, 9, 9}, {0x3F800000, 0xFFC00001}},
        {Dtype::F32, {0, 0, 0, 0x80, 7, 7, 7}, {0x80000000}},
        // BF16: upper 16 bits; a trailing odd byte ignored.
        {Dtype::BF16, {0x80, 0x3F, 0x80, 0xBF, 0x81, 0x7F, 0x7F}, {0x3F800000, 0xBF800000, 0x7F810000}},
        // F16: normals, subnormals, zeros, infinities, NaN payloads.
        {Dtype::F16,
         {0x00, 0x3C, 0x01, 0x00, 0x00, 0x7C, 0x00, 0xFC, 0x00, 0x80, 0x00, 0x7E, 0x01, 0x7C,
          0xFF, 0x03, 0x00, 0x04, 0xFF, 0x7B, 0x01, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x55},
         {0x3F800000,  // 1.0
          0x33800000,  // 2^-24
          0x7F800000,  // +inf
          0xFF800000,  // -inf
          0x80000000,  // -0
          0x7FC00000,  // quiet NaN
          0x7F802000,  // signalling NaN, payload kept
          0x387FC000,  // largest subnormal half, 1023 * 2^-24
          0x38800000,  // smallest normal half, 2^-14
          0x477FE000,  // 65504
          0xB3800000,  // -2^-24
          0xFFFFE000,  // negative NaN, all payload bits
          0x00000000}},
        // I8: the signed byte.
        {Dtype::I8, {0xFF, 0x80, 0x7F, 0x00}, {0xBF800000, 0xC3000000, 0x42FE0000, 0}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(f32_bits(one_tensor(k.dtype, k.bytes)), k.bits) << static_cast<int>(k.dtype);
    }
    // An F32 tensor of 10 bytes gives 2 values.
    EXPECT_EQ(tensor_f32(one_tensor(Dtype::F32, Bytes(10, 0)), "t")->size(), 2u);
}

// Reference half -> single, written independently of the library: the value
// through double arithmetic for finite halves, the bit pattern for the rest.
std::uint32_t reference_half(std::uint16_t h) {
    const unsigned s = h >> 15, e = (h >> 10) & 31u, f = h & 1023u;
    if (e == 31) return (s << 31) | 0x7F800000u | (f << 13);
    const double mag = e == 0 ? std::ldexp(static_cast<double>(f), -24)
                              : std::ldexp(static_cast<double>(1024 + f), static_cast<int>(e) - 25);
    return std::bit_cast<std::uint32_t>(static_cast<float>(s ? -mag : mag));
}

TEST(Tensor, EveryHalfAndBfloatValueInVectorAndScalarPaths) {
    Bytes data(2 * 65536);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        data[2 * h] = static_cast<std::uint8_t>(h);
        data[2 * h + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    for (Dtype dtype : {Dtype::F16, Dtype::BF16}) {
        WeightsContainer c = one_tensor(dtype, data);
        const auto expected = [dtype](std::uint32_t h) {
            return dtype == Dtype::F16 ? reference_half(static_cast<std::uint16_t>(h)) : h << 16;
        };
        // Whole tensor: blocks of eight through the vector loop.
        const std::vector<std::uint32_t> all = f32_bits(c);
        ASSERT_EQ(all.size(), 65536u);
        for (std::uint32_t h = 0; h < 65536; ++h) ASSERT_EQ(all[h], expected(h)) << std::hex << h;
        // Seven values at a time never fill a vector block: the scalar tail.
        for (std::uint32_t h = 0; h < 65536; h += 7) {
            const std::uint64_t n = std::min<std::uint64_t>(7, 65536 - h);
            c.tensors.at("t").data_offsets = {2 * h, 2 * (h + n)};
            const std::vector<std::uint32_t> part = f32_bits(c);
            ASSERT_EQ(part.size(), n);
            for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(part[i], expected(h + i)) << std::hex << h + i;
        }
    }
}

TEST(Tensor, EverySignedByteInVectorAndScalarPaths) {
    Bytes data(256 + 3);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const std::optional<std::vector<float>> v = tensor_f32(one_tensor(Dtype::I8, data), "t");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ((*v)[i], static_cast<float>(static_cast<std::int8_t>(data[i]))) << i;
    const std::optional<std::vector<float>> tail =
        tensor_f32(one_tensor(Dtype::I8, {0x80, 0x81, 0xFE, 0xFF, 0, 1, 0x7F}), "t");
    EXPECT_EQ(tail, (std::vector<float>{-128, -127, -2, -1, 0, 1, 127}));
}

TEST(Tensor, FourBitValuesLowNibbleFirst) {
    EXPECT_EQ(tensor_f32(one_tensor(Dtype::I4, {0x87, 0xF9}, {4}), "t"), (std::vector<float>{7, -8, -7, -1}));
    Bytes all(256);
    for (std::size_t i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::optional<std::vector<float>> v = tensor_f32(one_tensor(Dtype::I4, all, {16, 4, 8}), "t");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), 512u);
    const auto nibble = [](unsigned n) {
        return static_cast<float>(n < 8 ? static_cast<int>(n) : static_cast<int>(n) - 16);
    };
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_EQ((*v)[2 * i], nibble(i & 15u)) << i;
        EXPECT_EQ((*v)[2 * i + 1], nibble(i >> 4)) << i;
    }
}

TEST(Tensor, FourBitShapeMismatchLine) {
    const std::vector<std::tuple<Bytes, std::vector<std::uint64_t>, std::string>> cases = {
        {Bytes(2), {3}, "[tovrel] I4 tensor shape mismatch: bytes*2=4 but shape=[3] (vol=3); returning empty\n"},
        {Bytes(5),
         {64, 32},
         "[tovrel] I4 tensor shape mismatch: bytes*2=10 but shape=[64, 32] (vol=2048); returning empty\n"},
        {Bytes(0), {1, 0, 2}, "", /* 0 bytes, volume 0: consistent, an empty list */},
        {Bytes(0), {1}, "[tovrel] I4 tensor shape mismatch: bytes*2=0 but shape=[1] (vol=1); returning empty\n"},
        // A product past 2^64 never matches, even where it wraps to the count
        // (2^32 * 2^32 * 4 wraps to 0, and the tensor holds 0 elements).
        {Bytes(0),
         {4294967296, 4294967296, 4},
         "[tovrel] I4 tensor shape mismatch: bytes*2=0 but shape=[4294967296, 4294967296, 4] (vol=0); "
         "returning empty\n"},
    };
    for (const auto& [bytes, shape, line] : cases) {
        const WeightsContainer c = one_tensor(Dtype::I4, bytes, shape);
        testing::internal::CaptureStderr();
        const std::optional<std::vector<float>> v = tensor_f32(c, "t");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, line);
        if (line.empty()) {
            ASSERT_TRUE(v.has_value());
            EXPECT_TRUE(v->empty());
        } else {
            EXPECT_EQ(v, std::nullopt);
        }
    }
}

TEST(Tensor, ZeroByteTensorsArePresentAndEmpty) {
    for (Dtype dtype : {Dtype::F32, Dtype::BF16, Dtype::F16, Dtype::I8}) {
        const std::optional<std::vector<float>> v = tensor_f32(one_tensor(dtype, {}), "t");
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(v->empty());
    }
}

TEST(Tensor, ConversionsReadTheirOwnRangeOnly) {
    // Two F16 tensors side by side, the second starting at an odd offset.
    const WeightsContainer c = parse_ok(
        R"({"a":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},"b":{"dtype":"F16","shape":[1],"data_offsets":[5,7]}})",
        {0x00, 0x3C, 0x00, 0xC0, 0xEE, 0x00, 0x7C, 0xEE});
    EXPECT_EQ(tensor_f32(c, "a"), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(tensor_f32(c, "b"), (std::vector<float>{INFINITY}));
}

TEST(Container, ConfigurationFromMetadata) {
    const WeightsContainer c =
        parse_ok(R"({"__metadata__":{"d_model":768,"num_heads":"12","max_seq_len":"256","activation":"swiglu",)"
                 R"("no_feedforward":"false","rope_theta":"1e6"}})");
    const Loaded<ModelConfig> r = config_from_metadata(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().d_model, 768u);  // a bare JSON number is kept as its text
    EXPECT_EQ(r.value().num_heads, 12u);
    EXPECT_EQ(r.value().max_enc_len, 256u);
    EXPECT_EQ(r.value().activation, Activation::SwiGlu);
    EXPECT_FALSE(r.value().no_feedforward);
    EXPECT_EQ(r.value().rope_theta, 1000000.0f);
    // A bare number before the closing brace keeps a blank and is unreadable.
    const Loaded<ModelConfig> s = config_from_metadata(parse_ok(R"({"__metadata__":{"d_model":768 }})"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().d_model, 512u);
    const Loaded<ModelConfig> t = config_from_metadata(parse_ok(R"({"__metadata__":{"num_kv_heads":"0"}})"));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message, "num_kv_heads must be > 0");
}

}  // namespace
}  // namespace tovrel
