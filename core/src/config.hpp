// Model hyper-parameters, read from the weights metadata with fixed defaults
// and validated.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "fault.hpp"

namespace tovrel {

// Feed-forward activation; `None` marks a layer without a feed-forward block
// and is never read from metadata.
enum class Activation : std::uint8_t { Relu = 0, SwiGlu = 1, GeGlu = 2, None = 3 };

struct ModelConfig {
    std::uint64_t max_enc_len = 1024;
    Activation activation = Activation::Relu;
    std::uint64_t d_model = 512;
    std::uint64_t num_heads = 8;
    std::uint64_t num_kv_heads = 4;
    std::uint64_t num_encoder_layers = 12;
    std::uint64_t num_decoder_layers = 8;
    std::uint64_t vocab_size = 8192;
    std::uint64_t max_dec_len = 512;
    std::uint64_t ffn_dim = 2048;
    bool no_feedforward = true;
    float rope_theta = 10000.0f;

    std::uint64_t head_dim() const { return d_model / num_heads; }
    std::uint64_t kv_dim() const { return num_kv_heads * head_dim(); }
};

// Looks a metadata key up; absent when the key is not there. The core layer
// knows nothing of the container, so the caller passes its lookup in.
using MetadataLookup = std::function<std::optional<std::string_view>(std::string_view key)>;

// Reads every value (absent or unreadable values take their defaults) and then
// runs the six validation checks in order.
Loaded<ModelConfig> config_from_metadata(const MetadataLookup& lookup);

// The limits on sizes that cost loading time or memory before any tensor data
// backs them: at most 1024 layers in each stack, at most 2^20 positions in
// max_enc_len and max_dec_len, and at most 2^23 entries (positions x half a
// head) in the rotary table, checked in that order. A value above its limit
// is the error, naming the key. The assembler checks them after the
// embedding, so every file refused before keeps its message.
std::optional<LoadError> check_limits(const ModelConfig& config);

// The most one request can cost, from the configuration alone: the
// multiply-adds of encoding max_enc_len tokens and decoding max_dec_len steps
// (projections, feed-forward blocks, attention over every position, the
// logits) and the bytes of its key/value caches and buffers.
struct RequestCost {
    unsigned __int128 work = 0;
    unsigned __int128 bytes = 0;
};
RequestCost request_cost(const ModelConfig& config);

// Each size alone is bounded by check_limits; their products bound what one
// request takes: at most MAX_REQUEST_BYTES of caches and buffers, and at most
// MAX_REQUEST_WORK multiply-adds plus MAX_REQUEST_WORK_PER_BYTE for every
// byte of tensor data in the file (a model's requests cost a few hundred to a
// few thousand a byte of its weights; a small file cannot ask for hours).
// Checked by the assembler once everything else is read (a file refused
// before keeps its message); the error names the limit.
inline constexpr std::uint64_t MAX_REQUEST_BYTES = std::uint64_t{1} << 28;
inline constexpr std::uint64_t MAX_REQUEST_WORK = std::uint64_t{1} << 31;
inline constexpr std::uint64_t MAX_REQUEST_WORK_PER_BYTE = std::uint64_t{1} << 12;
std::optional<LoadError> check_request_cost(const ModelConfig& config, std::uint64_t data_bytes);

}  // namespace tovrel
