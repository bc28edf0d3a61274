// Retrieval: texts embedded with the contrastive head, and tool descriptions
// ranked by cosine similarity to a query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assembly.hpp"   // Engine
#include "interrupt.hpp"  // InterruptCheck

namespace tovrel {

// Absent without a contrastive head; out_dim zeros for a text without tokens.
// A text of more than max_enc_len tokens is embedded from its first
// max_enc_len tokens.
std::optional<std::vector<float>> embed_contrastive(const Engine& engine, std::string_view text);

struct ScoredTool {
    std::uint64_t index;
    float score;
};
// Best first, at most top_k entries; empty without a contrastive head.
// Polls `interrupt` before every description.
std::vector<ScoredTool> rank_tools(const Engine& engine, std::string_view query,
                                   std::span<const std::string> descriptions, std::uint64_t top_k,
                                   const InterruptCheck* interrupt = nullptr);

// out_dim of the head, 0 without one.
std::uint64_t contrastive_dim(const Engine& engine);

}  // namespace tovrel
