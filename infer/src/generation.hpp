// Generation: a query and a JSON tools text to a tool-call text by greedy
// decoding under the tool-call grammar.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assembly.hpp"  // Engine

namespace tovrel {

// The encoder input of a request: the first ids of the query (at most
// max_enc_len - 2 of them), SEPARATOR_ID, then tool-text ids up to max_enc_len
// ids in all. Empty when both id lists are empty or max_enc_len is 0: such a
// request ends with the empty text without running the model.
std::vector<std::uint32_t> encoder_input(std::span<const std::uint32_t> query_ids,
                                         std::span<const std::uint32_t> tool_ids, std::uint64_t max_enc_len);

// Everything generate derives from its texts before the model runs: the tools
// (read from the compacted tools text), and the encoder input built from the
// query and the tools text with snake-case names and no blanks outside strings.
struct PreparedRequest {
    std::vector<ToolSpec> tools;
    std::vector<std::uint32_t> input;
};
PreparedRequest prepare_request(const Engine& engine, std::string_view query, std::string_view tools_json);

// Called once per chosen token (not for END_ID), before the id is recorded.
using TokenHook = std::function<void(std::uint32_t id, std::string_view piece)>;

// The final tool-call text. Never fails on input text; InternalFault propagates;
// std::bad_alloc propagates (the binding turns it into MemoryError).
std::string generate(const Engine& engine, std::string_view query, std::string_view tools_json,
                     const TokenHook* on_token = nullptr);

}  // namespace tovrel
