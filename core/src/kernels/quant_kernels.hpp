// Internal interface between the quantised-matrix front end (quant.cpp, which
// checks sizes) and the kernels: the portable one (quant_portable.cpp) and the
// 256-bit one (quant_avx2.cpp, the only one compiled for 256-bit vectors and
// FMA, reached through the kernel table only after the processor probe said
// the instructions exist).
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace tovrel::quant_detail {

// Shape of a product, derived once from the matrix and checked against its
// buffers by the caller: every read the kernels make is inside `packed` and
// `scales`.
struct KernelShape {
    const std::uint8_t* packed = nullptr;  // the matrix's buffers, checked to be long enough
    const float* scales = nullptr;
    std::uint64_t in = 0;      // in_features: inputs at or beyond it count as 0
    std::uint64_t out = 0;     // output rows computed: out_features, or a part of them from `packed`
    std::uint64_t stride = 0;  // out_features: the stride of both buffers and of the rows of Y
    std::uint64_t group = 0;   // group size G = min(in_features, 32), never 0 when pairs > 0
    std::uint64_t pairs = 0;   // P2 = ceil(G * n_groups / 2)
};

// matmul_rows decodes each block of weights once for this many input rows
// (portable path); every output row still sees exactly the arithmetic of
// matvec.
constexpr int kPortableTileRows = 4;

// From kPanelTileRows input rows on, the fast kernel decodes a panel of
// kPanelBlocks blocks of 8 output rows over kPanelPairs pairs once for all
// input rows, and runs tiles of kPanelTileRows rows over it.
constexpr int kPanelTileRows = 8;
constexpr std::uint64_t kPanelBlocks = 32;
constexpr std::uint64_t kPanelPairs = 48;

// Output rows are processed in ranges of at most this many floats over all
// rows of a tile (16 KiB), so that the partial sums stay in the first-level
// cache while the weights stream past. A single vector (matvec) up to 4096
// outputs is one range: the weights are then read once in storage order.
constexpr std::uint64_t kRangeFloats = 4096;

// y = W x for `rows` input vectors X (row-major, rows x in) into Y (rows x out).
// Y is overwritten. Portable arithmetic: every operation rounded on its own.
void matmul_portable(const KernelShape& s, const float* X, std::uint64_t rows, float* Y);

// The same with 8-row blocks using one fused multiply-add per pair; the last
// out mod 8 rows use the portable arithmetic. Needs AVX2 and FMA. Fewer than
// kPanelTileRows rows go one by one; more share decoded panels of weights.
void matmul_fast(const KernelShape& s, const float* X, std::uint64_t rows, float* Y);

// The helpers below are static: quant_avx2.cpp is compiled for AVX2 and must not
// share out-of-line copies of anything with the portable translation unit (the
// linker would keep one copy, possibly the AVX2 one, for both). For the same
// reason that file uses no standard-library templates.

// Portable per-row update of rows [r0, r1) for one pair, shared by both paths
// for the rows outside full blocks: y[r] = ((f32(hi)*x1 + f32(lo)*x0) * s) + y[r],
// every operation rounded on its own.
static inline void portable_rows_scalar(const std::uint8_t* bytes, const float* scales, float x0, float x1,
                                        std::uint64_t r0, std::uint64_t r1, float* y) {
    for (std::uint64_t r = r0; r < r1; ++r) {
        const auto b = static_cast<std::int8_t>(bytes[r]);
        const int lo = static_cast<std::int8_t>(static_cast<std::uint8_t>(b << 4)) >> 4;
        const int hi = b >> 4;
        const float m0 = static_cast<float>(lo) * x0;
        const float m1 = static_cast<float>(hi) * x1;
        const float t = m1 + m0;
        const float u = t * scales[r];
        y[r] = u + y[r];
    }
}

// Four consecutive rows of the portable update with 128-bit vectors. The four
// bytes are widened so that each sits in the top byte of its 32-bit lane; an
// arithmetic shift then yields the signed high nibble, and a left shift by 4
// first yields the signed low nibble.
struct Block4 {
    __m128 lo, hi;
};

static inline Block4 decode4(const std::uint8_t* bytes) {
    std::int32_t word;
    std::memcpy(&word, bytes, 4);
    const __m128i zero = _mm_setzero_si128();
    __m128i b = _mm_cvtsi32_si128(word);
    b = _mm_unpacklo_epi8(zero, b);
    b = _mm_unpacklo_epi16(zero, b);
    return {_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(b, 4), 28)), _mm_cvtepi32_ps(_mm_srai_epi32(b, 28))};
}

// m0 = f32(lo) * x0; m1 = f32(hi) * x1; t = m1 + m0; u = t * s; y = u + y.
static inline __m128 update4(Block4 w, __m128 s, __m128 x0, __m128 x1, __m128 y) {
    const __m128 m0 = _mm_mul_ps(w.lo, x0);
    const __m128 m1 = _mm_mul_ps(w.hi, x1);
    const __m128 t = _mm_add_ps(m1, m0);
    const __m128 u = _mm_mul_ps(t, s);
    return _mm_add_ps(u, y);
}

static inline __m128 portable_step4(const std::uint8_t* bytes, const float* scales, __m128 x0, __m128 x1, __m128 y) {
    return update4(decode4(bytes), _mm_loadu_ps(scales), x0, x1, y);
}

}  // namespace tovrel::quant_detail
