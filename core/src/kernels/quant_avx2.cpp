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

// One input row x against output rows [r0, r1) of the matrix into y, pair by
// pair in storage order. r0 is a multiple of 8, so blocks stay aligned to row
// 0; only a range ending at out holds the tail rows.
void row_range(const KernelShape& s, const float* x, float* y, std::uint64_t r0, std::uint64_t r1) {
    const std::uint64_t O = s.stride;
    const std::uint64_t b_end = r0 + (r1 - r0) / 8 * 8;
    const std::uint64_t q_end = r0 + (r1 - r0) / 4 * 4;
    std::memset(y + r0, 0, (r1 - r0) * sizeof(float));
    for (std::uint64_t g = 0; g < s.pairs; ++g) {
        const float x0 = 2 * g < s.in ? x[2 * g] : 0.0f;
        const float x1 = 2 * g + 1 < s.in ? x[2 * g + 1] : 0.0f;
        const __m256 vx0 = _mm256_set1_ps(x0), vx1 = _mm256_set1_ps(x1);
        const std::uint8_t* bytes = s.packed + g * O;
        const float* scales = s.scales + ((2 * g) / s.group) * O;
        for (std::uint64_t r = r0; r < b_end; r += 8) {
            _mm256_storeu_ps(
                y + r, update8(decode8(bytes + r), _mm256_loadu_ps(scales + r), vx0, vx1, _mm256_loadu_ps(y + r)));
        }
        if (b_end == r1) continue;
        // The last out mod 8 rows: portable arithmetic.
        if (b_end < q_end) {
            _mm_storeu_ps(y + b_end, portable_step4(bytes + b_end, scales + b_end, _mm_set1_ps(x0), _mm_set1_ps(x1),
                                                    _mm_loadu_ps(y + b_end)));
        }
        portable_rows_scalar(bytes, scales, x0, x1, q_end, r1, y);
    }
}

// Many input rows: the weights of a panel of output rows and a chunk of pairs
// are decoded once into floats and used by every input row, and each tile of
// input rows has its inputs broadcast once per chunk. The inner loop then keeps
// one sum per input row in a register for the whole chunk (8 output rows of
// kPanelTileRows input rows) and does nothing but the pair's arithmetic. Sums
// go to Y between chunks, which changes no bits: every output still adds its
// pairs' terms in storage order from +0.
struct alignas(32) Decoded8 {
    float lo[8], hi[8];
};

// Buffers of one product on the heap (too large for a thread's stack), freed
// on every way out. No standard-library container here (see above).
struct PanelScratch {
    Decoded8* panel = nullptr;
    __m256* xb = nullptr;
    PanelScratch()
        : panel(new Decoded8[kPanelPairs * kPanelBlocks]), xb(new __m256[kPanelPairs * 2 * kPanelTileRows]) {}
    ~PanelScratch() {
        delete[] panel;
        delete[] xb;
    }
    PanelScratch(const PanelScratch&) = delete;
    PanelScratch& operator=(const PanelScratch&) = delete;
};

inline void decode_into(const std::uint8_t* bytes, Decoded8* w) {
    const Block8 b = decode8(bytes);
    _mm256_store_ps(w->lo, b.lo);
    _mm256_store_ps(w->hi, b.hi);
}

// xb[(g - g0) * 2R + 2i + k] = input 2g + k of row i, broadcast (0 at or
// beyond in).
template <int R>
void broadcast_inputs(const KernelShape& s, const float* X, std::uint64_t g0, std::uint64_t g1, __m256* xb) {
    for (std::uint64_t g = g0; g < g1; ++g) {
        __m256* to = xb + (g - g0) * 2 * R;
        const bool has0 = 2 * g < s.in, has1 = 2 * g + 1 < s.in;
        for (int i = 0; i < R; ++i) {
            to[2 * i] = _mm256_set1_ps(has0 ? X[i * s.in + 2 * g] : 0.0f);
            to[2 * i + 1] = _mm256_set1_ps(has1 ? X[i * s.in + 2 * g + 1] : 0.0f);
        }
    }
}

// R input rows against the 8 output rows from r for pairs [g0, g1): w walks
// the panel's column of this block, srow holds each pair's row of scales.
template <int R>
void panel_block(const Decoded8* w, const __m256* xb, const float* const* srow, std::uint64_t O, float* Y,
                 std::uint64_t r, std::uint64_t g0, std::uint64_t g1) {
    __m256 acc[R];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) acc[i] = g0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(Y + i * O + r);
    for (std::uint64_t g = g0; g < g1; ++g, w += kPanelBlocks, xb += 2 * R) {
        const __m256 lo = _mm256_load_ps(w->lo);
        const __m256 hi = _mm256_load_ps(w->hi);
        const __m256 sc = _mm256_loadu_ps(srow[g - g0] + r);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) acc[i] = update8(Block8{lo, hi}, sc, xb[2 * i], xb[2 * i + 1], acc[i]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) _mm256_storeu_ps(Y + i * O + r, acc[i]);
}

// Rows [i0, i0 + R) against the decoded panel of nb blocks from output row p0.
template <int R>
void panel_rows(const KernelShape& s, const float* X, float* Y, std::uint64_t i0, const Decoded8* panel,
                std::uint64_t nb, std::uint64_t p0, std::uint64_t g0, std::uint64_t g1, const float* const* srow,
                __m256* xb) {
    broadcast_inputs<R>(s, X + i0 * s.in, g0, g1, xb);
    for (std::uint64_t b = 0; b < nb; ++b)
        panel_block<R>(panel + b, xb, srow, s.stride, Y + i0 * s.stride, p0 + 8 * b, g0, g1);
}

void matmul_panels(const KernelShape& s, const float* X, std::uint64_t rows, float* Y) {
    const std::uint64_t O = s.stride;
    const std::uint64_t N = s.out;
    const std::uint64_t b_end = N / 8 * 8;
    PanelScratch scratch;
    const float* srow[kPanelPairs];
    for (std::uint64_t g0 = 0; g0 < s.pairs; g0 += kPanelPairs) {
        const std::uint64_t g1 = s.pairs - g0 > kPanelPairs ? g0 + kPanelPairs : s.pairs;
        for (std::uint64_t g = g0; g < g1; ++g) srow[g - g0] = s.scales + ((2 * g) / s.group) * O;
        for (std::uint64_t p0 = 0; p0 < b_end; p0 += 8 * kPanelBlocks) {
            const std::uint64_t nb = (b_end - p0) / 8 < kPanelBlocks ? (b_end - p0) / 8 : kPanelBlocks;
            for (std::uint64_t g = g0; g < g1; ++g) {
                for (std::uint64_t b = 0; b < nb; ++b) {
                    decode_into(s.packed + g * O + p0 + 8 * b, scratch.panel + (g - g0) * kPanelBlocks + b);
                }
            }
            std::uint64_t i = 0;
            for (; i + kPanelTileRows <= rows; i += kPanelTileRows) {
                panel_rows<kPanelTileRows>(s, X, Y, i, scratch.panel, nb, p0, g0, g1, srow, scratch.xb);
            }
            for (; i + 4 <= rows; i += 4) panel_rows<4>(s, X, Y, i, scratch.panel, nb, p0, g0, g1, srow, scratch.xb);
            for (; i < rows; ++i) panel_rows<1>(s, X, Y, i, scratch.panel, nb, p0, g0, g1, srow, scratch.xb);
        }
    }
    // The last out mod 8 rows, row by row (portable arithmetic).
    if (b_end == N) return;
    for (std::uint64_t i = 0; i < rows; ++i) row_range(s, X + i * s.in, Y + i * O, b_end, N);
}

}  // namespace

void matmul_fast(const KernelShape& s, const float* X, std::uint64_t rows, float* Y) {
    if (rows >= kPanelTileRows) {
        matmul_panels(s, X, rows, Y);
        return;
    }
    // Few rows (a single one when decoding): each block of weights is decoded
    // where it is used, and the weights are read once per row in storage order,
    // in ranges of kRangeFloats outputs whose sums stay in the first-level
    // cache.
    for (std::uint64_t r0 = 0; r0 < s.out; r0 += kRangeFloats) {
        const std::uint64_t r1 = s.out - r0 > kRangeFloats ? r0 + kRangeFloats : s.out;
        for (std::uint64_t i = 0; i < rows; ++i) row_range(s, X + i * s.in, Y + i * s.stride, r0, r1);
    }
}

}  // namespace tovrel::quant_detail
