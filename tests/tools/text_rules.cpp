// Test tool: the engine's text rules on given texts, for comparison with their
// Python statement (tovrel.toolkit.text_rules).
//
//   tool_text_rules props          the Unicode property tables, one line per
//                                  property: its name, then "LO-HI" ranges (hex)
//                                  found by testing every code point
//   tool_text_rules snake < TEXTS  to_snake_case of every text
//   tool_text_rules tools < TEXTS  for every tools text one JSON line:
//       {"compact":..., "tools":[{"name":...,"snake":...,"params":[...]},...],
//        "tools_raw":[...], "renamed":..., "restored":...}
//     tools: parse_tools(compact_json(text)); tools_raw: parse_tools(text);
//     renamed: rename_tool_names(text, tools); restored:
//     restore_tool_names(compact_json(renamed), tools)
//   tool_text_rules scores VOCAB   the score of every vocabulary entry as the
//                                  8 hex digits of its bits, one line per id
//
// TEXTS on standard input are separated by NUL bytes; snake prints its results
// separated by NUL bytes, tools one line per text. Strings in JSON output hold
// the raw bytes (only quote, backslash and control bytes escaped).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite.hpp"
#include "tokenizer.hpp"
#include "tool_io.hpp"
#include "tool_schema.hpp"
#include "unicode_props.hpp"

namespace {

std::vector<std::string_view> split_nul(std::string_view input) {
    std::vector<std::string_view> texts;
    std::size_t pos = 0;
    while (pos < input.size()) {
        std::size_t end = input.find('\0', pos);
        if (end == std::string_view::npos) end = input.size();
        texts.push_back(input.substr(pos, end - pos));
        pos = end + 1;
    }
    return texts;
}

void print_props() {
    const struct {
        const char* name;
        bool (*test)(char32_t);
    } props[] = {{"alphabetic", tovrel::is_alphabetic},
                 {"numeric", tovrel::is_numeric},
                 {"uppercase", tovrel::is_uppercase},
                 {"lowercase", tovrel::is_lowercase}};
    for (const auto& p : props) {
        std::string line = p.name;
        char32_t lo = 0;
        bool open = false;
        for (char32_t c = 0; c <= 0x110000; ++c) {
            const bool in = c < 0x110000 && p.test(c);
            if (in && !open) {
                lo = c;
                open = true;
            } else if (!in && open) {
                char buf[32];
                std::snprintf(buf, sizeof buf, " %X-%X", static_cast<unsigned>(lo), static_cast<unsigned>(c - 1));
                line += buf;
                open = false;
            }
        }
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (mode == "props" && argc == 2) {
        print_props();
        return 0;
    }
    if (mode == "scores" && argc == 3) {
        std::string vocab;
        if (!tool_io::read_file(argv[2], vocab)) {
            std::fprintf(stderr, "tool_text_rules: cannot read %s\n", argv[2]);
            return 1;
        }
        const tovrel::Tokenizer tk = tovrel::from_vocab_text(vocab);
        for (std::uint32_t id = 0; id < tk.piece_count(); ++id) {
            const float s = tk.score(id);
            std::uint32_t bits;
            std::memcpy(&bits, &s, sizeof bits);
            std::printf("%08X\n", static_cast<unsigned>(bits));
        }
        return 0;
    }
    if ((mode == "snake" || mode == "tools") && argc == 2) {
        const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::string out;
        for (const std::string_view text : split_nul(input)) {
            if (mode == "snake") {
                out += tovrel::to_snake_case(text);
                out += '\0';
                continue;
            }
            const std::string compact = tovrel::compact_json(text);
            const auto tools = tovrel::parse_tools(compact);
            const std::string renamed = tovrel::rename_tool_names(text, tools);
            out += "{\"compact\":";
            tool_io::put_json_string(out, compact);
            out += ",\"tools\":";
            tool_io::put_tools(out, tools);
            out += ",\"tools_raw\":";
            tool_io::put_tools(out, tovrel::parse_tools(text));
            out += ",\"renamed\":";
            tool_io::put_json_string(out, renamed);
            out += ",\"restored\":";
            tool_io::put_json_string(out, tovrel::restore_tool_names(tovrel::compact_json(renamed), tools));
            out += "}\n";
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: tool_text_rules props | snake < TEXTS | tools < TEXTS | scores VOCAB\n");
    return 2;
}
