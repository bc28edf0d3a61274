// The engine: a loaded model with its tokenizer and optional contrastive
// head, and the requests it answers.
//
// assemble_engine turns a parsed weights container and a tokenizer into an
// Engine (reading the configuration, every layer's tensors under a fixed
// naming scheme and the optional contrastive head). generate turns a query
// and a JSON tools text into a tool-call text by greedy decoding under the
// tool-call grammar. embed_contrastive and rank_tools embed texts with the
// contrastive head and rank tool descriptions by cosine similarity.
//
// An Engine never changes after assembly; every request keeps its own state,
// so requests (also nested ones, from a token hook) only read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "constrained.hpp"  // TokenTable
#include "fault.hpp"        // InternalFault, LoadError, Loaded<T>
#include "model.hpp"        // Model
#include "safetensors.hpp"  // WeightsContainer, parse_container
#include "tokenizer.hpp"    // Tokenizer, from_vocab_text

namespace tovrel {

struct ContrastiveHead {
    std::vector<float> hidden_kernel;  // d_model x hidden_dim, input-major
    std::vector<float> hidden_bias;    // hidden_dim
    std::vector<float> proj_kernel;    // hidden_dim x out_dim, input-major
    std::uint64_t hidden_dim = 0;
    std::uint64_t out_dim = 0;
};

struct Engine {
    Model model;
    Tokenizer tokenizer;
    std::optional<ContrastiveHead> contrastive_head;
    std::uint64_t max_dec_len = 0;
    // Computed once from the vocabulary by assemble_engine:
    // piece_texts[id] = tokenizer.piece_text(id) for every id below piece_count.
    std::vector<std::string> piece_texts;
    // The grammar's view of the same texts (shared by every request).
    TokenTable token_table;
};

// Takes both inputs over (releases them on failure too). Warnings go to stderr.
Loaded<Engine> assemble_engine(WeightsContainer container, Tokenizer tokenizer);

// The four projections and two head norms of one attention block named
// `block` (for example "decoder.3.cross_attn"). Missing matrices become zeros
// with a warning line; missing norms become head_dim zeros.
Loaded<AttentionBlock> load_attention(const WeightsContainer& container, std::string_view block,
                                      const ModelConfig& config);

// The three projections of one feed-forward block named `block` (for example
// "encoder.0.ffn"): gate_proj and up_proj d_model -> ffn_dim, down_proj back.
Loaded<FeedForward> load_feed_forward(const WeightsContainer& container, std::string_view block,
                                      std::uint64_t d_model, std::uint64_t ffn_dim);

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

// Absent without a contrastive head; out_dim zeros for a text without tokens.
// A text of more than max_enc_len tokens is embedded from its first
// max_enc_len tokens.
std::optional<std::vector<float>> embed_contrastive(const Engine& engine, std::string_view text);

struct ScoredTool {
    std::uint64_t index;
    float score;
};
// Best first, at most top_k entries; empty without a contrastive head.
std::vector<ScoredTool> rank_tools(const Engine& engine, std::string_view query,
                                   std::span<const std::string> descriptions, std::uint64_t top_k);

// out_dim of the head, 0 without one.
std::uint64_t contrastive_dim(const Engine& engine);

}  // namespace tovrel
