// The portable quantised-matrix kernel: 128-bit vectors, every operation
// rounded on its own.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "quant_kernels.hpp"

namespace tovrel::quant_detail {

namespace {

// R input rows (X rows at stride in, Y rows at stride out) against output
// rows [r0, r1) of the matrix, pair by pair in storage order; each group of
// four bytes is decoded once for the R rows. With R > 1 the sums of the full
// 4-row blocks are kept side by side in `acc` (at least (r1 - r0) * R floats)
// and copied to Y at the end, as in the fast kernels: the R rows of Y are
// usually a multiple of the page size apart.
template <int R>
void tile(const KernelShape& s, const float* X, float* Y, std::uint64_t r0, std::uint64_t r1, float* acc) {
    const std::uint64_t O = s.stride;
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
        for (; i + R <= rows; i += R) tile<R>(s, X + i * s.in, Y + i * s.stride, r0, r1, acc);
        for (; i < rows; ++i) tile<1>(s, X + i * s.in, Y + i * s.stride, r0, r1, acc);
    }
}

}  // namespace tovrel::quant_detail
