// Quantised matrices: size checks and quantisation. The kernels are in
// kernels/quant_portable.cpp and kernels/quant_avx2.cpp, chosen by
// kernels/table.cpp on the path of kernels/path.cpp.
#include "quant.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "fault.hpp"
#include "kernels/quant_kernels.hpp"
#include "kernels/table.hpp"

namespace tovrel {

using quant_detail::KernelShape;

namespace {

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) internal_fault(std::string(what) + ": size overflows 64 bits");
    return r;
}

[[noreturn]] void length_fault(const char* what, std::uint64_t have, std::uint64_t want) {
    internal_fault(std::string(what) + " has " + std::to_string(have) + " values, expected " + std::to_string(want));
}

// The shape every kernel works with, and the proof that its reads stay inside
// `packed` and `scales`.
KernelShape kernel_shape(const QuantMatrix& m) {
    KernelShape s;
    s.packed = m.packed.data();
    s.scales = m.scales.data();
    s.in = m.in_features;
    s.out = m.out_features;
    s.stride = m.out_features;
    s.group = std::min<std::uint64_t>(m.in_features, 32);
    const std::uint64_t stored_width = checked_mul(s.group, m.n_groups, "quantised matrix width");
    s.pairs = stored_width / 2 + stored_width % 2;
    if (s.pairs == 0) return s;
    const std::uint64_t packed_needed = checked_mul(s.pairs, s.out, "quantised matrix packed bytes");
    if (m.packed.size() < packed_needed) {
        internal_fault("quantised matrix: packed holds " + std::to_string(m.packed.size()) + " bytes, " +
                       std::to_string(packed_needed) + " needed");
    }
    const std::uint64_t groups_read = (2 * (s.pairs - 1)) / s.group + 1;
    const std::uint64_t scales_needed = checked_mul(groups_read, s.out, "quantised matrix scales");
    if (m.scales.size() < scales_needed) {
        internal_fault("quantised matrix: scales holds " + std::to_string(m.scales.size()) + " values, " +
                       std::to_string(scales_needed) + " needed");
    }
    return s;
}

void run(const QuantMatrix& m, const float* X, std::uint64_t rows, float* Y) {
    const KernelShape s = kernel_shape(m);
    if (s.pairs == 0) {
        std::fill(Y, Y + rows * s.out, 0.0f);
        return;
    }
    kernels::table().matmul(s, X, rows, Y);
}

// Output rows [r0, r1) of every input row: the same kernel over a part of the
// matrix (the buffers from row r0, the stride of the whole). r0 is a multiple
// of 8 and r1 one too or out_features, so that every output row is in the
// same 8-row block (or the same tail) as in the whole product, and gets the
// same arithmetic.
void run_part(const QuantMatrix& m, const float* X, std::uint64_t rows, float* Y, std::uint64_t r0, std::uint64_t r1) {
    KernelShape s = kernel_shape(m);
    if (s.pairs == 0) {
        for (std::uint64_t i = 0; i < rows; ++i) std::fill(Y + i * s.stride + r0, Y + i * s.stride + r1, 0.0f);
        return;
    }
    s.packed += r0;
    s.scales += r0;
    s.out = r1 - r0;
    kernels::table().matmul(s, X, rows, Y + r0);
}

// Batches of decode steps have fewer input rows than this; their products
// are split by output rows (each thread reads only its part of the weights),
// longer inputs (the encoder's) by input rows.
constexpr std::uint64_t kFewRows = 64;
// A part of a product split by output rows is worth a thread's wake-up from
// about this many multiply-adds on.
constexpr std::uint64_t kMinPartWork = 16384;

// quantise(z): nearest integer, halves away from zero, clamped to -8..7; NaN
// gives 0. The rounding adds the largest f32 below 0.5 and truncates.
int quantise_value(float z) {
    if (std::isnan(z)) return 0;
    const float r = std::trunc(z + std::copysign(0x1.fffffep-2f, z));
    if (r <= -8.0f) return -8;
    if (r >= 7.0f) return 7;
    return static_cast<int>(r);
}

}  // namespace

void set_kernel_path(KernelPath path) {
    check(path != KernelPath::Fast || fast_path_supported(),
          "fast kernel path requested on a processor without AVX2/FMA");
    kernels::store_kernel_path(path);
}

void matvec(const QuantMatrix& m, std::span<const float> x, std::span<float> y) {
    if (x.size() != m.in_features) length_fault("matvec: x", x.size(), m.in_features);
    if (y.size() != m.out_features) length_fault("matvec: y", y.size(), m.out_features);
    run(m, x.data(), 1, y.data());
}

void matmul_rows(const QuantMatrix& m, std::span<const float> X, std::uint64_t rows, std::span<float> Y) {
    matmul_rows(m, X, rows, Y, nullptr);
}

void matmul_rows(const QuantMatrix& m, std::span<const float> X, std::uint64_t rows, std::span<float> Y, Pool* pool) {
    const std::uint64_t x_len = checked_mul(rows, m.in_features, "matmul_rows: X");
    const std::uint64_t y_len = checked_mul(rows, m.out_features, "matmul_rows: Y");
    if (X.size() != x_len) length_fault("matmul_rows: X", X.size(), x_len);
    if (Y.size() != y_len) length_fault("matmul_rows: Y", Y.size(), y_len);
    if (rows == 0) return;
    if (rows < kFewRows && m.in_features > 0) {
        const std::uint64_t per_row = rows * m.in_features;
        const std::uint64_t min_rows = std::max<std::uint64_t>(8, (kMinPartWork / per_row + 7) / 8 * 8);
        split_run(pool, m.out_features, min_rows, 8,
                  [&](std::size_t b, std::size_t e, std::size_t) { run_part(m, X.data(), rows, Y.data(), b, e); });
        return;
    }
    // Parts of whole panel tiles, so that each part runs the kernel's tiled
    // form as the whole would.
    constexpr std::size_t tile = static_cast<std::size_t>(quant_detail::kPanelTileRows);
    split_run(pool, rows, tile, tile, [&](std::size_t b, std::size_t e, std::size_t) {
        run(m, X.data() + b * m.in_features, e - b, Y.data() + b * m.out_features);
    });
}

QuantMatrix quantize(std::span<const float> values, std::uint64_t in_features, std::uint64_t out_features) {
    check(in_features != 0, "quantize: in_features is 0");
    const std::uint64_t count = checked_mul(in_features, out_features, "quantize: values");
    if (values.size() != count) length_fault("quantize: values", values.size(), count);

    const std::uint64_t G = std::min<std::uint64_t>(in_features, 32);
    const std::uint64_t S = in_features + (G - in_features % G) % G;
    const std::uint64_t n_groups = S / G;
    const std::uint64_t pairs = S / 2 + S % 2;
    const std::uint64_t O = out_features;

    QuantMatrix m;
    m.in_features = in_features;
    m.out_features = out_features;
    m.n_groups = n_groups;
    m.scales.assign(checked_mul(n_groups, O, "quantize: scales"), 0.0f);
    m.packed.assign(checked_mul(pairs, O, "quantize: packed"), 0);

    // Running maxima per row, column by column, so that `values` is read in
    // storage order.
    for (std::uint64_t k = 0; k < n_groups; ++k) {
        float* scale = m.scales.data() + k * O;
        const std::uint64_t c_end = std::min(in_features, (k + 1) * G);
        for (std::uint64_t c = k * G; c < c_end; ++c) {
            const float* col = values.data() + c * O;
            for (std::uint64_t r = 0; r < O; ++r) {
                const float a = std::fabs(col[r]);
                if (a > scale[r]) scale[r] = a;  // NaN never compares greater
            }
        }
        for (std::uint64_t r = 0; r < O; ++r) {
            const float q = scale[r] / 7.0f;
            scale[r] = q > 1e-8f ? q : 1e-8f;
        }
    }

    for (std::uint64_t g = 0; g < pairs; ++g) {
        const float* scale = m.scales.data() + ((2 * g) / G) * O;
        const bool has0 = 2 * g < in_features;
        const bool has1 = 2 * g + 1 < in_features;
        const float* col0 = has0 ? values.data() + (2 * g) * O : nullptr;
        const float* col1 = has1 ? values.data() + (2 * g + 1) * O : nullptr;
        std::uint8_t* out = m.packed.data() + g * O;
        for (std::uint64_t r = 0; r < O; ++r) {
            const float w0 = has0 ? col0[r] : 0.0f;
            const float w1 = has1 ? col1[r] : 0.0f;
            const int q0 = quantise_value(w0 / scale[r]);
            const int q1 = quantise_value(w1 / scale[r]);
            out[r] = static_cast<std::uint8_t>((static_cast<unsigned>(q1) << 4) | (static_cast<unsigned>(q0) & 15u));
        }
    }
    return m;
}

}  // namespace tovrel
