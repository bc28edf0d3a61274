// Projection matrices from the weights container: a stored 4-bit matrix with
// its ".scale" companion is taken over byte for byte; anything else is
// converted to f32 and quantised. Missing tensors become zero matrices with a
// warning line on standard error.
#pragma once

#include <cstdint>
#include <string_view>

#include "fault.hpp"
#include "quant.hpp"
#include "safetensors.hpp"

namespace tovrel {

// The matrix `name` with in_features inputs and out_features outputs.
//
// Stored path: the tensor's bytes and `name` + ".scale" both present. The
// scales are taken as n_groups x out_features values; a count that is not a
// multiple of out_features warns and re-quantises the tensor's f32 values
// instead. A scale list with fewer groups than in_features needs, or a packed
// block shorter than the groups need, is a LoadError naming the tensor and the
// sizes, as is out_features 0 with stored scales.
//
// Otherwise the tensor's f32 values (or zeros, with a warning, when it is
// missing) go through quantize, which treats a value count other than
// in_features x out_features, and in_features 0, as an InternalFault.
Loaded<QuantMatrix> load_matrix(const WeightsContainer& c, std::string_view name, std::uint64_t in_features,
                                std::uint64_t out_features);

}  // namespace tovrel
