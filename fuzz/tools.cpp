// libFuzzer target for the tools scanner with compaction, renaming and
// restoring. Input: the tools JSON text, SEPARATOR, a generated text to
// restore names in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "rewrite.hpp"
#include "tool_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = tovrel_fuzz::split(data, size, 2);
    const std::vector<tovrel::ToolSpec> tools = tovrel::parse_tools(parts[0]);
    for (const tovrel::ToolSpec& t : tools) {
        if (t.snake_name != tovrel::to_snake_case(t.name)) tovrel_fuzz::finding();
        for (const std::string& p : t.param_names) {
            if (p.empty()) tovrel_fuzz::finding();
        }
    }
    const std::string compact = tovrel::compact_json(parts[0]);
    if (tovrel::compact_json(compact) != compact) tovrel_fuzz::finding();
    const std::string renamed = tovrel::rename_tool_names(compact, tools);
    (void)tovrel::restore_tool_names(renamed, tools);
    (void)tovrel::restore_tool_names(parts[1], tools);
    (void)tovrel::utf8_lossy(parts[1]);
    return 0;
}
