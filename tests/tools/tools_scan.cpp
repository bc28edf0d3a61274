// Reads a file of tools JSON texts, one per line, and prints for every line
// one JSON object: what parse_tools finds in the compacted line (raw names and
// parameter names, as JSON strings holding the raw bytes) and how many tools
// it finds in the line as written.
//
//   tool_tools_scan FILE
//   -> {"tools":[{"name":"...","snake":"...","params":["...",...]},...],"uncompacted":N}
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "rewrite.hpp"
#include "tool_io.hpp"
#include "tool_schema.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tool_tools_scan FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto tools = tovrel::parse_tools(tovrel::compact_json(line));
        const auto uncompacted = tovrel::parse_tools(line);
        out.clear();
        out += "{\"tools\":";
        tool_io::put_tools(out, tools);
        out += ",\"uncompacted\":" + std::to_string(uncompacted.size()) + "}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}
