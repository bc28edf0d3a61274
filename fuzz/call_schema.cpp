// libFuzzer target for the schema-following call grammar.
//
// The input is a tools text and an output text separated by the first NUL
// byte. The tools text must compile or give an error; then the output is fed
// byte by byte. Every state reached must still have a way on (call_rest
// finite, and 0 exactly for a whole call), and the token mask of the last
// state must equal feeding every token of a small fixed vocabulary on its
// own. Anything else (a crash, a sanitizer report, an exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "call_schema.hpp"
#include "tokenizer.hpp"

namespace {

const std::vector<std::string>& pieces() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> v = {"", "", "", "", " ", "", "{\"name\":\"", "\",\"arguments\":{\"", "\":\"",
                                      "\":", "\",\"", "\"}", "\"}}", "}}", "true", "null", "-1.5e3", "\\u00e9",
                                      "\xC3\xA9", "\xE6\x9D\xB1", "\x01", "\xFF"};
        for (int c = 0x20; c < 0x7F; ++c) v.emplace_back(1, static_cast<char>(c));
        return v;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view tools = input.substr(0, cut);
    const std::string_view output = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    tovrel::SchemaError error;
    const std::optional<tovrel::CallSchema> schema = tovrel::compile_call_schema(tools, &error);
    if (!schema) {
        if (error.message.empty()) std::abort();
        return 0;
    }
    tovrel::CallState st = tovrel::call_start();
    for (const char c : output) {
        if (!tovrel::call_feed(*schema, st, static_cast<std::uint8_t>(c))) break;
        const std::uint32_t rest = tovrel::call_rest(*schema, st);
        if (rest >= 0x3FFFFFFFu || (rest == 0) != tovrel::call_complete(st)) std::abort();
    }

    static const tovrel::TokenTable table = tovrel::make_token_table(std::span<const std::string>(pieces()));
    static const tovrel::CallVocabulary vocab = tovrel::make_call_vocabulary(table);
    tovrel::CallMaskScratch scratch = tovrel::new_call_mask_scratch(vocab);
    std::vector<std::uint32_t> allowed;
    tovrel::call_mask(*schema, vocab, st, scratch, allowed);
    std::vector<bool> in_mask(table.size(), false);
    for (const std::uint32_t id : allowed) in_mask[id] = true;
    for (std::size_t id = 0; id < table.size(); ++id) {
        const std::string_view text = table.text(id);
        bool ok = !text.empty() && tovrel::is_text_id(id);
        tovrel::CallState next;
        tovrel::copy_state(next, st);
        for (std::size_t i = 0; ok && i < text.size(); ++i) {
            ok = tovrel::call_feed(*schema, next, static_cast<std::uint8_t>(text[i]));
        }
        if (ok != in_mask[id]) std::abort();
    }
    return 0;
}
