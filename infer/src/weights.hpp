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

// Weights one model may have that its file does not back: the zeros of
// missing matrices, and the weights of data that tensors share (see the
// assembler). A file that leaves its projections out, or points many tensors
// at one range, costs nothing per weight, so without a cap a few kilobytes
// could ask for gigabytes; no real model misses a projection or shares data.
inline constexpr std::uint64_t MAX_ZERO_FILLED_WEIGHTS = std::uint64_t{1} << 27;

struct ZeroFillBudget {
    std::uint64_t weights_left = MAX_ZERO_FILLED_WEIGHTS;
};

// The matrix `name` with in_features inputs and out_features outputs.
//
// Stored path: the tensor's bytes and `name` + ".scale" both present. The
// scales are taken as n_groups x out_features values; a count that is not a
// multiple of out_features warns and re-quantises the tensor's f32 values
// instead. A scale list with fewer groups than in_features needs, or a packed
// block shorter than the groups need, is a LoadError naming the tensor and the
// sizes, as is out_features 0 with stored scales.
//
// Otherwise the tensor's f32 values go through quantize; a value count other
// than in_features x out_features is a LoadError naming the tensor. A missing
// tensor (with a warning) becomes the matrix quantize makes of zeros, built
// directly in packed form; when `budget` is given, its zeros are taken from it
// and a matrix that does not fit is a LoadError. in_features 0 on either of
// these paths is an InternalFault. Sizes whose products overflow 64 bits are
// a LoadError; reading the tensors may throw one (see raw_bytes).
Loaded<QuantMatrix> load_matrix(const WeightsContainer& c, std::string_view name, std::uint64_t in_features,
                                std::uint64_t out_features, ZeroFillBudget* budget = nullptr);

}  // namespace tovrel
