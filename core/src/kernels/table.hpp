// The one dispatch point of the numerical kernels: a table of the functions
// of one path (portable 128-bit, or 256-bit with FMA), the process's kernel
// path (path.hpp: chosen once from the processor probe, or forced). Every
// entry of both tables gives the same bits as the scalar statement of its
// operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quant_kernels.hpp"

namespace tovrel::kernels {

struct Table {
    // Y = W X for `rows` input rows (quant_kernels.hpp).
    void (*matmul)(const quant_detail::KernelShape& s, const float* X, std::uint64_t rows, float* Y);
    // Attention scores, rows stored entry-major or transposed, and the
    // weighted sums of value rows (attn_kernels.hpp).
    void (*dots)(const float* q, std::size_t nq, std::size_t hd, const float* rows, std::size_t row_stride,
                 std::size_t m, float* out, std::size_t out_stride);
    void (*dots_t)(const float* q, std::size_t nq, std::size_t hd, const float* kt, std::size_t kt_stride,
                   std::size_t m, float* out, std::size_t out_stride);
    void (*weighted_sums)(const float* w, std::size_t nw, std::size_t m, const float* rows, std::size_t row_stride,
                          std::size_t hd, float* out, std::size_t out_stride);
    // Scores of `rows` rows of m entries into attention weights, in place
    // (attn_kernels.hpp).
    void (*softmax)(float* s, std::size_t rows, std::size_t m, float scale);
    // Output projection: out[v] = dot(h, row v) for v < n_rows.
    void (*logits)(const float* h, std::size_t d, const float* rows, std::size_t n_rows, float* out);
    // rms_norm_row of `rows` rows of n floats at x + r * n with weights w[0..m),
    // m <= n (norm_kernels.hpp).
    void (*norm_rows)(float* x, std::size_t rows, std::size_t n, const float* w, std::size_t m);
    // SwiGLU in place: a[i] = ((1 / (expf(-a[i]) + 1)) * a[i]) * b[i]
    // (activation_kernels.hpp).
    void (*swiglu)(float* a, const float* b, std::size_t n);
    // Rotary rotation of the n_heads heads of one position
    // (rope_kernels.hpp).
    void (*rotate_heads)(float* x, std::size_t n_heads, std::size_t head_dim, std::size_t half, const float* c,
                         const float* s);
    // y[i] = expf(x[i]) (exp_kernels.hpp: the vector form runs only after
    // its first-use comparison with the library passed).
    void (*exp)(const float* x, float* y, std::size_t n);
};

// The table of the current path, probing the processor on first use.
const Table& table();

}  // namespace tovrel::kernels
