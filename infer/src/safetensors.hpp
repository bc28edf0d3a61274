// Weights container: the bytes of a safetensors file turned into its data
// area, a table of tensor records and the header's metadata strings; and
// the conversion of stored tensors to 32-bit floats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config.hpp"
#include "fault.hpp"

namespace tovrel {

enum class Dtype : std::uint8_t { F32 = 0, BF16 = 1, F16 = 2, I8 = 3, I4 = 4 };

struct TensorInfo {
    Dtype dtype = Dtype::F32;
    std::vector<std::uint64_t> shape;             // never empty
    std::array<std::uint64_t, 2> data_offsets{};  // [begin, end) inside `data`
};

struct WeightsContainer {
    std::vector<std::uint8_t> data;  // the data area (the bytes after the header)
    std::unordered_map<std::string, TensorInfo> tensors;
    std::unordered_map<std::string, std::string> metadata;
};

// Parses a whole container. Takes the buffer over: on success its storage
// becomes the data area (no second copy of the file), otherwise it is released
// before returning. A string value or key still open at the end
// of the text it is scanned in is a LoadError like any other defect.
Loaded<WeightsContainer> parse_container(std::vector<std::uint8_t> bytes);

// The bytes data[begin, end) of the named tensor; absent when there is no such
// tensor. Reversed offsets or offsets past the data area throw a LoadError
// naming the tensor (see load_failure); so does tensor_f32, which reads
// through this.
std::optional<std::span<const std::uint8_t>> raw_bytes(const WeightsContainer& c, std::string_view name);

// The stored metadata text for exactly `key`, or absent.
std::optional<std::string_view> metadata_value(const WeightsContainer& c, std::string_view key);

// The named tensor converted to f32; absent when the name is unknown or when
// an I4 tensor fails its size check (a line on standard error says so).
std::optional<std::vector<float>> tensor_f32(const WeightsContainer& c, std::string_view name);

// The model configuration read from the container's metadata (see config.hpp).
Loaded<ModelConfig> config_from_metadata(const WeightsContainer& c);

}  // namespace tovrel
