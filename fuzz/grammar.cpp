// libFuzzer target for the tool-call grammar fed token streams. Input: the
// tools JSON text, SEPARATOR, token texts one a line, SEPARATOR, the stream
// (each byte picks the next token id).
//
// Each step computes the mask, then feeds the chosen token's text; the mask
// must have one entry per token and only the two bias values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "grammar.hpp"
#include "tool_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = tovrel_fuzz::split(data, size, 3);
    const std::vector<tovrel::ToolSpec> tools = tovrel::parse_tools(parts[0]);
    std::vector<std::string> texts;
    std::size_t pos = 0;
    while (pos <= parts[1].size() && texts.size() < 512) {
        std::size_t lf = parts[1].find('\n', pos);
        if (lf == std::string_view::npos) lf = parts[1].size();
        texts.emplace_back(parts[1].substr(pos, lf - pos));
        pos = lf + 1;
    }
    const tovrel::TokenTable table = tovrel::make_token_table(std::span<const std::string>(texts));
    tovrel::ToolCallConstraint c = tovrel::new_constraint(tools, table);
    std::vector<float> mask;
    for (const char b : parts[2].substr(0, 256)) {
        tovrel::allowed_mask(c, table.size(), mask);
        if (mask.size() != table.size()) tovrel_fuzz::finding();
        for (const float m : mask) {
            if (m != 0.0f && m != tovrel::DISALLOWED_BIAS) tovrel_fuzz::finding();
        }
        const auto id = static_cast<std::uint32_t>(static_cast<unsigned char>(b)) % (table.size() + 1);
        if (const auto text = tovrel::token_text(c, id)) {
            tovrel::advance_text(c, *text);
        } else {
            tovrel::advance(c, static_cast<std::uint8_t>(b));
        }
    }
    return 0;
}
