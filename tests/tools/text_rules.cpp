// Test tool: the engine's text rules on given texts, for comparison with their
// Python statement (tovrel.text).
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
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "constrained.hpp"
#include "rewrite.hpp"
#include "tokenizer.hpp"
#include "unicode_props.hpp"

namespace {

void put_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

void put_tools(std::string& out, const std::vector<tovrel::ToolSpec>& tools) {
    out += '[';
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i) out += ',';
        out += "{\"name\":";
        put_json_string(out, tools[i].name);
        out += ",\"snake\":";
        put_json_string(out, tools[i].snake_name);
        out += ",\"params\":[";
        for (std::size_t k = 0; k < tools[i].param_names.size(); ++k) {
            if (k) out += ',';
            put_json_string(out, tools[i].param_names[k]);
        }
        out += "]}";
    }
    out += ']';
}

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
        std::ifstream file(argv[2], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "tool_text_rules: cannot read %s\n", argv[2]);
            return 1;
        }
        std::ostringstream vocab;
        vocab << file.rdbuf();
        const tovrel::Tokenizer tk = tovrel::from_vocab_text(vocab.str());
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
            put_json_string(out, compact);
            out += ",\"tools\":";
            put_tools(out, tools);
            out += ",\"tools_raw\":";
            put_tools(out, tovrel::parse_tools(text));
            out += ",\"renamed\":";
            put_json_string(out, renamed);
            out += ",\"restored\":";
            put_json_string(out, tovrel::restore_tool_names(tovrel::compact_json(renamed), tools));
            out += "}\n";
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: tool_text_rules props | snake < TEXTS | tools < TEXTS | scores VOCAB\n");
    return 2;
}
