// Weights containers built in memory, for the tests and the benches: tensors
// appended one after another to the data, as a file would hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "safetensors.hpp"

namespace tovrel {

// Appends `size` bytes at `bytes` as tensor `name` of the given type and shape.
inline void add_raw(WeightsContainer& c, const std::string& name, Dtype dtype, std::vector<std::uint64_t> shape,
                    const void* bytes, std::size_t size) {
    const std::uint64_t begin = c.data.size();
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    c.data.insert(c.data.end(), p, p + size);
    TensorInfo info;
    info.dtype = dtype;
    info.shape = std::move(shape);
    info.data_offsets = {begin, begin + size};
    c.tensors[name] = info;
}

// Appends `values` as the one-dimensional F32 tensor `name`.
inline void add_f32(WeightsContainer& c, const std::string& name, const std::vector<float>& values) {
    add_raw(c, name, Dtype::F32, {values.size()}, values.data(), values.size() * sizeof(float));
}

}  // namespace tovrel
