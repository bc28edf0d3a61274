// Quantised matrices: size checks, path selection, the portable kernels and
// quantisation. The 256-bit kernels are in quant_avx2.cpp.
#include "quant.hpp"

#include <cpuid.h>
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "fault.hpp"
#include "quant_kernels.hpp"

namespace tovrel {

using quant_detail::KernelShape;

namespace {

// 0 not yet probed, 1 fast, 2 portable. One byte for the whole process; two
// first users could only store the same value.
std::atomic<std::uint8_t> g_kernel_path{0};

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

bool cpu_has_fast_path() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool fma = (c & (1u << 12)) != 0;
    const bool osxsave = (c & (1u << 27)) != 0;
    if (!fma || !osxsave) return false;
    // The operating system must save and restore the XMM and YMM state.
    std::uint32_t xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6u) != 0x6u) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
}

void run(const QuantMatrix& m, const float* X, std::uint64_t rows, float* Y) {
    const KernelPath path = kernel_path();
    const KernelShape s = kernel_shape(m);
    if (s.pairs == 0) {
        std::fill(Y, Y + rows * s.out, 0.0f);
        return;
    }
    if (path == KernelPath::Fast) {
        quant_detail::matmul_fast(s, X, rows, Y);
    } else {
        quant_detail::matmul_portable(s, X, rows, Y);
    }
}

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

bool fast_path_supported() {
    static const bool supported = cpu_has_fast_path();
    return supported;
}

KernelPath kernel_path() {
    std::uint8_t p = g_kernel_path.load(std::memory_order_relaxed);
    if (p == 0) {
        p = static_cast<std::uint8_t>(fast_path_supported() ? KernelPath::Fast : KernelPath::Portable);
        g_kernel_path.store(p, std::memory_order_relaxed);
    }
    return p == 1 ? KernelPath::Fast : KernelPath::Portable;
}

void set_kernel_path(KernelPath path) {
    check(path != KernelPath::Fast || fast_path_supported(), "fast kernel path requested on a processor without AVX2/FMA");
    g_kernel_path.store(static_cast<std::uint8_t>(path), std::memory_order_relaxed);
}

void matvec(const QuantMatrix& m, std::span<const float> x, std::span<float> y) {
    if (x.size() != m.in_features) length_fault("matvec: x", x.size(), m.in_features);
    if (y.size() != m.out_features) length_fault("matvec: y", y.size(), m.out_features);
    run(m, x.data(), 1, y.data());
}

void matmul_rows(const QuantMatrix& m, std::span<const float> X, std::uint64_t rows, std::span<float> Y) {
    const std::uint64_t x_len = checked_mul(rows, m.in_features, "matmul_rows: X");
    const std::uint64_t y_len = checked_mul(rows, m.out_features, "matmul_rows: Y");
    if (X.size() != x_len) length_fault("matmul_rows: X", X.size(), x_len);
    if (Y.size() != y_len) length_fault("matmul_rows: Y", Y.size(), y_len);
    if (rows == 0) return;
    run(m, X.data(), rows, Y.data());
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

namespace quant_detail {

namespace {

// R input rows (X rows at stride in, Y rows at stride out) against output
// rows [r0, r1) of the matrix, pair by pair in storage order; each group of
// four bytes is decoded once for the R rows. With R > 1 the sums of the full
// 4-row blocks are kept side by side in `acc` (at least (r1 - r0) * R floats)
// and copied to Y at the end, as in the fast kernels: the R rows of Y are
// usually a multiple of the page size apart.
template <int R>
void tile(const KernelShape& s, const float* X, float* Y, std::uint64_t r0, std::uint64_t r1, float* acc) {
    const std::uint64_t O = s.out;
    const std::uint64_t q_end = r0 + (r1 - r0) / 4 * 4;
    auto sum = [&](int i, std::uint64_t r) -> float* {
        if constexpr (R == 1) {
            return Y + r;
        } else {
            return acc + ((r - r0) / 4 * R + static_cast<std::uint64_t>(i)) * 4;
        }
    };
    if constexpr (R > 1) std::fill(acc, acc + (q_end - r0) * R, 0.0f);
    for (int i = 0; i < R; ++i) std::fill(Y + i * O + (R == 1 ? r0 : q_end), Y + i * O + r1, 0.0f);
    for (std::uint64_t g = 0; g < s.pairs; ++g) {
        const bool has0 = 2 * g < s.in, has1 = 2 * g + 1 < s.in;
        float x0[R], x1[R];
        __m128 vx0[R], vx1[R];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            x0[i] = has0 ? X[i * s.in + 2 * g] : 0.0f;
            x1[i] = has1 ? X[i * s.in + 2 * g + 1] : 0.0f;
            vx0[i] = _mm_set1_ps(x0[i]);
            vx1[i] = _mm_set1_ps(x1[i]);
        }
        const std::uint8_t* bytes = s.packed + g * O;
        const float* scales = s.scales + ((2 * g) / s.group) * O;
        for (std::uint64_t r = r0; r < q_end; r += 4) {
            const Block4 w = decode4(bytes + r);
            const __m128 sc = _mm_loadu_ps(scales + r);
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                float* y = sum(i, r);
                _mm_storeu_ps(y, update4(w, sc, vx0[i], vx1[i], _mm_loadu_ps(y)));
            }
        }
        if (q_end == r1) continue;
        for (int i = 0; i < R; ++i) portable_rows_scalar(bytes, scales, x0[i], x1[i], q_end, r1, Y + i * O);
    }
    if constexpr (R > 1) {
        for (std::uint64_t r = r0; r < q_end; r += 4) {
            for (int i = 0; i < R; ++i) _mm_storeu_ps(Y + i * O + r, _mm_loadu_ps(sum(i, r)));
        }
    }
}

}  // namespace

void matmul_portable(const KernelShape& s, const float* X, std::uint64_t rows, float* Y) {
    // Output rows in ranges whose sums stay in the first-level cache; within a
    // range every tile of input rows runs over the same slice of the weights,
    // which then stays in the second-level cache. A single row (matvec) up to
    // kRangeFloats outputs is one range: the weights are read once, in
    // storage order.
    constexpr int R = kPortableTileRows;
    alignas(16) float acc[kRangeFloats];
    const std::uint64_t chunk = rows >= R ? kRangeFloats / R / 8 * 8 : kRangeFloats;
    for (std::uint64_t r0 = 0; r0 < s.out; r0 += chunk) {
        const std::uint64_t r1 = s.out - r0 > chunk ? r0 + chunk : s.out;
        std::uint64_t i = 0;
        for (; i + R <= rows; i += R) tile<R>(s, X + i * s.in, Y + i * s.out, r0, r1, acc);
        for (; i < rows; ++i) tile<1>(s, X + i * s.in, Y + i * s.out, r0, r1, acc);
    }
}

}  // namespace quant_detail

}  // namespace tovrel
