// The fast kernels: 8-row blocks in 256-bit vectors with one fused
// multiply-add per pair. Compiled with -mavx2 -mfma; only called after the
// processor probe found both. Nothing here may have external linkage apart
// from matmul_fast (see quant_kernels.hpp), and no standard-library template
// is instantiated here.
#include <immintrin.h>

#include <cstring>

#include "quant_kernels.hpp"

namespace tovrel::quant_detail {

namespace {

// The eight bytes of a block sign-extended to 32-bit lanes; the high nibble is
// the arithmetic shift by 4, the low nibble a shift left by 28 and back.
struct Block8 {
    __m256 lo, hi;
};

inline Block8 decode8(const std::uint8_t* bytes) {
    const __m256i b = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
    return {_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(b, 28), 28)),
            _mm256_cvtepi32_ps(_mm256_srai_epi32(b, 4))};
}

// m0 = f32(lo) * x0; t = fma(f32(hi), x1, m0); u = t * s; y = u + y.
inline __m256 update8(Block8 w, __m256 s, __m256 x0, __m256 x1, __m256 y) {
    const __m256 m0 = _mm256_mul_ps(w.lo, x0);
    const __m256 t = _mm256_fmadd_ps(w.hi, x1, m0);
    const __m256 u = _mm256_mul_ps(t, s);
    return _mm256_add_ps(u, y);
}

// R input rows (X rows at stride in, Y rows at stride out) against output
// rows [r0, r1) of the matrix, pair by pair in storage order; each block of
// weights is decoded once for the R rows. r0 is a multiple of 8, so blocks
// stay aligned to row 0; only a range ending at out holds the tail rows.
//
// With R > 1 the sums of the full blocks are kept in `acc`, block by block
// with the R rows' vectors side by side, and copied to Y at the end: the R
// rows of Y lie a multiple of the page size apart for the usual sizes, and
// streaming through them at once makes the cache sets and the store buffer
// collide. `acc` holds at least (r1 - r0) * R floats.
template <int R>
void tile(const KernelShape& s, const float* X, float* Y, std::uint64_t r0, std::uint64_t r1, float* acc) {
    const std::uint64_t O = s.out;
    const std::uint64_t b_end = r0 + (r1 - r0) / 8 * 8;
    const std::uint64_t q_end = r0 + (r1 - r0) / 4 * 4;
    // Where the sum of input row i for the block starting at row r lives.
    auto sum = [&](int i, std::uint64_t r) -> float* {
        if constexpr (R == 1) {
            return Y + r;
        } else {
            return acc + ((r - r0) / 8 * R + static_cast<std::uint64_t>(i)) * 8;
        }
    };
    if constexpr (R > 1) std::memset(acc, 0, (b_end - r0) * R * sizeof(float));
    for (int i = 0; i < R; ++i) {
        const std::uint64_t z0 = R == 1 ? r0 : b_end;
        std::memset(Y + i * O + z0, 0, (r1 - z0) * sizeof(float));
    }
    for (std::uint64_t g = 0; g < s.pairs; ++g) {
        const bool has0 = 2 * g < s.in, has1 = 2 * g + 1 < s.in;
        float x0[R], x1[R];
        __m256 vx0[R], vx1[R];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            x0[i] = has0 ? X[i * s.in + 2 * g] : 0.0f;
            x1[i] = has1 ? X[i * s.in + 2 * g + 1] : 0.0f;
            vx0[i] = _mm256_set1_ps(x0[i]);
            vx1[i] = _mm256_set1_ps(x1[i]);
        }
        const std::uint8_t* bytes = s.packed + g * O;
        const float* scales = s.scales + ((2 * g) / s.group) * O;
        for (std::uint64_t r = r0; r < b_end; r += 8) {
            const Block8 w = decode8(bytes + r);
            const __m256 sc = _mm256_loadu_ps(scales + r);
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                float* y = sum(i, r);
                _mm256_storeu_ps(y, update8(w, sc, vx0[i], vx1[i], _mm256_loadu_ps(y)));
            }
        }
        if (b_end == r1) continue;
        // The last out mod 8 rows: portable arithmetic.
        for (int i = 0; i < R; ++i) {
            float* y = Y + i * O;
            if (b_end < q_end) {
                _mm_storeu_ps(y + b_end, portable_step4(bytes + b_end, scales + b_end, _mm_set1_ps(x0[i]),
                                                        _mm_set1_ps(x1[i]), _mm_loadu_ps(y + b_end)));
            }
            portable_rows_scalar(bytes, scales, x0[i], x1[i], q_end, r1, y);
        }
    }
    if constexpr (R > 1) {
        for (std::uint64_t r = r0; r < b_end; r += 8) {
            for (int i = 0; i < R; ++i) _mm256_storeu_ps(Y + i * O + r, _mm256_loadu_ps(sum(i, r)));
        }
    }
}

}  // namespace

void matmul_fast(const KernelShape& s, const float* X, std::uint64_t rows, float* Y) {
    // Output rows in ranges whose sums stay in the first-level cache; within a
    // range every tile of input rows runs over the same slice of the weights,
    // which then stays in the second-level cache. A single row (matvec) up to
    // kRangeFloats outputs is one range: the weights are read once, in
    // storage order.
    constexpr int R = kFastTileRows;
    alignas(32) float acc[kRangeFloats];
    const std::uint64_t chunk = rows >= R ? kRangeFloats / R / 8 * 8 : kRangeFloats;
    for (std::uint64_t r0 = 0; r0 < s.out; r0 += chunk) {
        const std::uint64_t r1 = s.out - r0 > chunk ? r0 + chunk : s.out;
        std::uint64_t i = 0;
        for (; i + R <= rows; i += R) tile<R>(s, X + i * s.in, Y + i * s.out, r0, r1, acc);
        for (; i < rows; ++i) tile<1>(s, X + i * s.in, Y + i * s.out, r0, r1, acc);
    }
}

}  // namespace tovrel::quant_detail
