// libFuzzer target for compiling tool lists into the call grammar.
//
// The input is a tools text, optionally followed by a separator line and the
// arguments of a call. The tools text must compile, or give a one-line error
// (not JSON exactly when the JSON reader refuses it); compiling is bounded in
// time and memory by the limits scripts/fuzz sets, which is what a schema that
// compiles its parts again and again runs into. A compiled schema that offers
// a tool must have a finite shortest call, and writing it byte by byte (each
// byte the one that leaves the least to write) must take exactly that many
// bytes and give JSON, with every byte and with ASCII bytes only. The
// arguments are checked against the first tool's parameters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "call_schema.hpp"
#include "fuzz_input.hpp"
#include "json_value.hpp"
#include "schema_check.hpp"

namespace {

using tovrel_fuzz::finding;

tovrel::CallVocabulary bytes_vocabulary(int last) {
    std::vector<std::string> texts(6);  // the fixed-role ids take no text
    for (int b = 0; b <= last; ++b) texts.emplace_back(1, static_cast<char>(b));
    return tovrel::make_call_vocabulary(tovrel::make_token_table(std::span<const std::string>(texts)));
}

// Writes the shortest call one byte at a time; every byte must shorten what
// is left by exactly one.
void write_shortest(const tovrel::CallSchema& s, const tovrel::CallVocabulary& vocab) {
    if (!tovrel::offers_a_tool(s)) return;
    tovrel::CallState st = tovrel::call_start();
    const std::uint32_t rest = tovrel::call_rest(s, st);
    if (rest >= tovrel::FAR) finding();
    if (rest > 2000) return;
    tovrel::CallMaskScratch scratch = tovrel::new_call_mask_scratch(vocab);
    std::string text;
    for (std::uint32_t left = rest; left > 0; --left) {
        std::uint32_t after = 0;
        const std::uint32_t id = tovrel::call_shortest_step(s, vocab, st, scratch, &after);
        if (id == tovrel::NO_INDEX || after + 1 != left) finding();
        for (const char c : vocab.texts.text(id)) {
            if (!tovrel::call_feed(s, st, static_cast<std::uint8_t>(c))) finding();
        }
        text += vocab.texts.text(id);
    }
    if (!tovrel::call_complete(st) || !tovrel::json_well_formed(text, nullptr)) finding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = tovrel_fuzz::split(data, size, 2);
    const std::string_view tools = parts[0];
    tovrel::SchemaError error;
    std::optional<tovrel::CallSchema> schema = tovrel::compile_call_schema(tools, &error);
    if (!schema) {
        if (error.message.empty() || error.not_json == tovrel::json_well_formed(tools, nullptr)) finding();
        return 0;
    }
    static const tovrel::CallVocabulary every_byte = bytes_vocabulary(255);
    static const tovrel::CallVocabulary ascii = bytes_vocabulary(0x7F);
    write_shortest(*schema, every_byte);
    if (!schema->tools.empty()) {
        tovrel::force_tool(*schema, schema->tools[0].name);
        tovrel::fit_to_vocabulary(*schema, ascii);
        write_shortest(*schema, ascii);
        if (!tovrel::offers_a_tool(*schema) && tovrel::why_uncallable(*schema, schema->tools[0].name).empty())
            finding();
    }

    const std::optional<tovrel::JsonDoc> doc = tovrel::parse_json(tools, nullptr);
    const std::optional<tovrel::JsonDoc> args = tovrel::parse_json(parts[1], nullptr);
    if (!doc || !args) return 0;
    const std::vector<tovrel::ToolEntry> entries = tovrel::tool_entries(*doc);
    if (!entries.empty()) (void)tovrel::check_arguments(*doc, entries[0].params, *args, 0);
    return 0;
}
