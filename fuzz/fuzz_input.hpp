// Shared pieces of the fuzz targets: splitting one input into parts, and the
// rule that a file's defect is a load error while anything else the engine
// throws is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tovrel_fuzz {

// Parts are separated by this line (it is in every dictionary).
inline constexpr std::string_view SEPARATOR = "\n=====\n";

// The input cut at each SEPARATOR into at most `count` parts; missing parts
// are empty.
inline std::vector<std::string_view> split(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const std::size_t at = rest.find(SEPARATOR);
        if (at == std::string_view::npos) break;
        parts.push_back(rest.substr(0, at));
        rest.remove_prefix(at + SEPARATOR.size());
    }
    parts.push_back(rest);
    parts.resize(count);
    return parts;
}

// Stops the run with a report: libFuzzer saves the input as a crash.
[[noreturn]] inline void finding() { std::abort(); }

}  // namespace tovrel_fuzz
