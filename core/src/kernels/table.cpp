/*
 * Binds the numerical operations to two constant sets of functions and hands out the set that
 * matches the process's kernel path. Small wrappers adapt kernels to the table's signatures or
 * choose per call between a vector form and the portable one. The fast entries built on
 * exponentials consult exp_matches_library() first, so a caller holding the fast table can still
 * end up in scalar code.
 */
#include "table.hpp"

#include <cmath>

#include "activation_kernels.hpp"
#include "attn_kernels.hpp"
#include "exp_kernels.hpp"
#include "norm_kernels.hpp"
#include "path.hpp"
#include "rope_kernels.hpp"

namespace tovrel::kernels {

namespace {

void exp_scalar(const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

void exp_fast(const float* x, float* y, std::size_t n) {
    // The length test comes first, so inputs under 8 values go to the scalar loop without
    // consulting the comparison.
    if (n >= 8 && exp_matches_library()) {
        detail::exp_avx2(x, y, n);
    } else {
        exp_scalar(x, y, n);
    }
}

void swiglu_portable(float* a, const float* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float g = a[i];
        const float e = std::exp(-g);
        // A very negative g is harmless: for g = -100 the exponential overflows to infinity, sg
        // becomes 0 and the product is -0, not NaN.
        const float sg = 1.0f / (e + 1.0f);
        const float t = sg * g;
        a[i] = t * b[i];
    }
}

void swiglu_fast(float* a, const float* b, std::size_t n) {
    if (exp_matches_library()) {
        detail::swiglu_avx2(a, b, n);
    } else {
        swiglu_portable(a, b, n);
    }
}

void softmax_portable(float* s, std::size_t rows, std::size_t m, float scale) {
    detail::softmax_rows_portable(s, rows, m, scale, exp_scalar);
}

// The vector form computes its exponentials with the library's bits only
// once the first-use comparison passed; otherwise the library's expf runs.
void softmax_fast(float* s, std::size_t rows, std::size_t m, float scale) {
    if (exp_matches_library()) {
        detail::softmax_rows_avx2(s, rows, m, scale);
    } else {
        softmax_portable(s, rows, m, scale);
    }
}

void logits_portable(const float* h, std::size_t d, const float* rows, std::size_t n_rows, float* out) {
    detail::dots_portable(h, 1, d, rows, d, n_rows, out, n_rows);
}

// Rows shorter than one vector keep the portable order.
void logits_fast(const float* h, std::size_t d, const float* rows, std::size_t n_rows, float* out) {
    if (d >= 8) {
        detail::logits_fma_avx2(h, d, rows, n_rows, out);
    } else {
        logits_portable(h, d, rows, n_rows, out);
    }
}

// The initialiser is positional: entries must follow the field order of Table, in both tables
// alike.
const Table kPortable{quant_detail::matmul_portable,
                      detail::dots_portable,
                      detail::dots_t_portable,
                      detail::weighted_sums_portable,
                      softmax_portable,
                      logits_portable,
                      detail::rms_norm_rows_portable,
                      swiglu_portable,
                      detail::rotate_heads_portable,
                      exp_scalar};
const Table kFast{quant_detail::matmul_fast,
                  detail::dots_avx2,
                  detail::dots_t_avx2,
                  detail::weighted_sums_avx2,
                  softmax_fast,
                  logits_fast,
                  detail::rms_norm_rows_avx2,
                  swiglu_fast,
                  detail::rotate_heads_avx2,
                  exp_fast};

}  // namespace

// The path is read again on each call, so a path stored later affects the next call, while a
// reference already held keeps its old table.
const Table& table() { return kernel_path() == KernelPath::Fast ? kFast : kPortable; }

}  // namespace tovrel::kernels
