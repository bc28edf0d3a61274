// 4-bit quantised matrices: signed nibbles two per byte with one f32 scale per
// group of (normally) 32 inputs per output row, and their products with f32
// vectors. Two kernel paths: a portable one (128-bit vectors, every operation
// rounded on its own) and a 256-bit one with one fused multiply-add per pair;
// the path is chosen once per process from the processor's features.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/path.hpp"
#include "pool.hpp"

namespace tovrel {

struct QuantMatrix {
    // Byte g * out_features + r holds row r of input columns 2g (low nibble)
    // and 2g + 1 (high nibble).
    std::vector<std::uint8_t> packed;
    // Element k * out_features + r is the scale of row r in group k.
    std::vector<float> scales;
    std::uint64_t in_features = 0;
    std::uint64_t out_features = 0;
    std::uint64_t n_groups = 0;
};

// Forces a kernel path (tests and benchmarks compare the two; kernel_path and
// fast_path_supported are in kernels/path.hpp). Unprobed makes the next
// product choose again from the processor's features; Fast on a processor
// without them is an InternalFault.
void set_kernel_path(KernelPath path);

// y = W x. x has in_features values, y out_features; otherwise InternalFault.
void matvec(const QuantMatrix& m, std::span<const float> x, std::span<float> y);

// Row i of Y is matvec of row i of X, for `rows` rows stored back to back.
void matmul_rows(const QuantMatrix& m, std::span<const float> X, std::uint64_t rows, std::span<float> Y);

// The same split over a pool: fewer than 64 input rows (a batch of decode
// steps) by output rows in blocks of 8, each thread reading only its part of
// the weights; more (an encoder pass) by input rows in runs of whole kernel
// tiles. Every output element is computed by one thread as above, so the
// result has the same bits.
void matmul_rows(const QuantMatrix& m, std::span<const float> X, std::uint64_t rows, std::span<float> Y, Pool* pool);

// Builds a matrix from input-major values: values[c * out_features + r] = W[r][c].
QuantMatrix quantize(std::span<const float> values, std::uint64_t in_features, std::uint64_t out_features);

}  // namespace tovrel
