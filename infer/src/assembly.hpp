// The engine: a loaded model with its tokenizer and optional contrastive
// head, assembled from a parsed weights container.
//
// assemble_engine turns a parsed weights container and a tokenizer into an
// Engine (reading the configuration, every layer's tensors under a fixed
// naming scheme and the optional contrastive head). An Engine never changes
// after assembly; every request keeps its own state, so requests (also nested
// ones, from a token hook) only read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"        // InternalFault, LoadError, Loaded<T>
#include "grammar.hpp"      // TokenTable
#include "interrupt.hpp"    // InterruptCheck
#include "model.hpp"        // Model
#include "safetensors.hpp"  // WeightsContainer, parse_container
#include "tokenizer.hpp"    // Tokenizer, from_vocab_text
#include "weights.hpp"      // ZeroFillBudget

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
// Every defect of the file is the LoadError result, never an exception; the
// missing matrices of one model share one ZeroFillBudget. Polls `interrupt`
// before every layer.
Loaded<Engine> assemble_engine(WeightsContainer container, Tokenizer tokenizer,
                               const InterruptCheck* interrupt = nullptr);

// The four projections and two head norms of one attention block named
// `block` (for example "decoder.3.cross_attn"). Missing matrices become zeros
// with a warning line (taken from `budget` when given, see load_matrix);
// missing norms become head_dim zeros.
Loaded<AttentionBlock> load_attention(const WeightsContainer& container, std::string_view block,
                                      const ModelConfig& config, ZeroFillBudget* budget = nullptr);

// The three projections of one feed-forward block named `block` (for example
// "encoder.0.ffn"): gate_proj and up_proj d_model -> ffn_dim, down_proj back.
Loaded<FeedForward> load_feed_forward(const WeightsContainer& container, std::string_view block, std::uint64_t d_model,
                                      std::uint64_t ffn_dim, ZeroFillBudget* budget = nullptr);

}  // namespace tovrel
