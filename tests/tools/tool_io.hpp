// Input and output helpers shared by the test tools in this folder.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tool_schema.hpp"

namespace tool_io {

// The whole file at `path` in `out`; false when it cannot be read.
inline bool read_file(const char* path, std::string& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream s;
    s << file.rdbuf();
    out = s.str();
    return true;
}

// `s` as a JSON string holding its raw bytes: only quote, backslash and
// control bytes are escaped.
inline void put_json_string(std::string& out, std::string_view s) {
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

// [{"name":...,"snake":...,"params":[...]},...] of scanned tools.
inline void put_tools(std::string& out, const std::vector<tovrel::ToolSpec>& tools) {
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

}  // namespace tool_io
