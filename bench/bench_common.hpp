// Pieces shared by the benches: thread processor time, best-of-trials timing,
// and the register-only "roof" loops of the quantised kernels' per-pair step.
//
// A roof loop runs the same per-step arithmetic as the kernel (nibble decode,
// conversions, products, scale, accumulation; for a tile one decode per block
// shared by the tile's input rows, as the kernel does) with the partial sums
// and scales in registers and enough independent sums to hide latency. The
// weight bytes come from one 64-byte line that stays in the first-level cache
// (the widening load is the decode's first instruction), and the fast tile's
// broadcast inputs from a small buffer, as in the kernel; nothing streams.
// Each loop returns a sum of its accumulators, to be stored in g_sink.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "kernels/quant_kernels.hpp"

namespace bench {

// Results land here so that the compiler keeps the work that made them.
inline volatile float g_sink;

// Processor time of this thread: time the scheduler gives to other programs
// on a shared machine does not count.
inline double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Minimum over `trials` of the mean time per call of `reps` calls in a row.
template <class F>
double best_seconds_per_call(F&& call, std::uint64_t reps, int trials) {
    double best = 1e30;
    for (int t = 0; t < trials; ++t) {
        const double t0 = thread_seconds();
        for (std::uint64_t i = 0; i < reps; ++i) call();
        const double dt = thread_seconds() - t0;
        best = std::min(best, dt / static_cast<double>(reps));
    }
    return best;
}

// Makes the compiler treat a value as changed, so that the work derived from
// it is redone every iteration; costs no instruction.
template <class T>
inline void opaque(T& v) {
    __asm__ volatile("" : "+x"(v));
}
template <class T>
inline void opaque_ptr(T*& p) {
    __asm__ volatile("" : "+r"(p));
}

inline constexpr std::uint64_t kRoofIters = 1 << 14;

// Weight bytes for the roofs: 64 bytes that stay in the first-level cache, read
// with the same load-and-widen instructions as the kernels (on the machines
// tried, the memory form of the widening is faster than the register form).
alignas(64) inline const std::uint8_t kRoofBytes[64] = {
    0x87, 0xF9, 0x12, 0x3C, 0x5A, 0x96, 0x17, 0xE4, 0x21, 0x7F, 0x08, 0x80, 0x44, 0xBB, 0x6D, 0xD6,
    0x31, 0x9A, 0x0F, 0xF0, 0x55, 0xAA, 0x73, 0xC8, 0x19, 0xE2, 0x4B, 0xB4, 0x66, 0x99, 0x2E, 0xD1,
    0x87, 0xF9, 0x12, 0x3C, 0x5A, 0x96, 0x17, 0xE4, 0x21, 0x7F, 0x08, 0x80, 0x44, 0xBB, 0x6D, 0xD6,
    0x31, 0x9A, 0x0F, 0xF0, 0x55, 0xAA, 0x73, 0xC8, 0x19, 0xE2, 0x4B, 0xB4, 0x66, 0x99, 0x2E, 0xD1};

// Pre-broadcast inputs of the tile roofs (one 32-byte vector per input and
// row), read as memory operands like the kernels do when a tile's inputs do
// not fit in registers.
alignas(32) inline float g_roof_x[2 * 8 * 8];

// Portable, batch 1: per iteration, eight times four rows of one pair; eight
// independent accumulators, all in registers.
__attribute__((noinline)) inline float roof_quant_portable_b1(std::uint64_t iters) {
    constexpr int C = 8;
    __m128 y[C];
    for (int j = 0; j < C; ++j) y[j] = _mm_setzero_ps();
    const __m128 x0 = _mm_set1_ps(0.25f), x1 = _mm_set1_ps(-0.5f), s = _mm_set1_ps(0.01f);
    const std::uint8_t* p = kRoofBytes;
    for (std::uint64_t it = 0; it < iters; ++it) {
        opaque_ptr(p);
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j)
            y[j] = tovrel::quant_detail::update4(tovrel::quant_detail::decode4(p + 4 * j), s, x0, x1, y[j]);
    }
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < C; ++j) acc = _mm_add_ps(acc, y[j]);
    return _mm_cvtss_f32(acc);
}

// Portable, batch > 1: per iteration, four rows of one pair decoded once and
// applied to a tile of input rows.
__attribute__((noinline)) inline float roof_quant_portable_tile(std::uint64_t iters) {
    constexpr int R = tovrel::quant_detail::kPortableTileRows;
    __m128 y[R], x0[R], x1[R];
    for (int i = 0; i < R; ++i) {
        y[i] = _mm_setzero_ps();
        x0[i] = _mm_set1_ps(0.25f + static_cast<float>(i));
        x1[i] = _mm_set1_ps(-0.5f - static_cast<float>(i));
    }
    __m128 s = _mm_set1_ps(0.01f);
    const std::uint8_t* p = kRoofBytes;
    for (std::uint64_t it = 0; it < iters; ++it) {
        opaque_ptr(p);
        opaque(s);
        const tovrel::quant_detail::Block4 w = tovrel::quant_detail::decode4(p);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) y[i] = tovrel::quant_detail::update4(w, s, x0[i], x1[i], y[i]);
    }
    __m128 acc = _mm_setzero_ps();
    for (int i = 0; i < R; ++i) acc = _mm_add_ps(acc, y[i]);
    return _mm_cvtss_f32(acc);
}

struct Decoded8 {
    __m256 lo, hi;
};

__attribute__((target("avx2,fma"), always_inline)) inline Decoded8 fast_decode(const std::uint8_t* bytes) {
    const __m256i b = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
    return {_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(b, 28), 28)),
            _mm256_cvtepi32_ps(_mm256_srai_epi32(b, 4))};
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 fast_update(Decoded8 w, __m256 s, __m256 x0, __m256 x1,
                                                                             __m256 y) {
    const __m256 m0 = _mm256_mul_ps(w.lo, x0);
    const __m256 t = _mm256_fmadd_ps(w.hi, x1, m0);
    const __m256 u = _mm256_mul_ps(t, s);
    return _mm256_add_ps(u, y);
}

// Fast, batch 1: per iteration, eight times eight rows of one pair; eight
// accumulators.
__attribute__((target("avx2,fma"), noinline)) inline float roof_quant_fast_b1(std::uint64_t iters) {
    constexpr int C = 8;
    __m256 y[C];
    for (int j = 0; j < C; ++j) y[j] = _mm256_setzero_ps();
    const __m256 x0 = _mm256_set1_ps(0.25f), x1 = _mm256_set1_ps(-0.5f), s = _mm256_set1_ps(0.01f);
    const std::uint8_t* p = kRoofBytes;
    for (std::uint64_t it = 0; it < iters; ++it) {
        opaque_ptr(p);
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) y[j] = fast_update(fast_decode(p + 8 * j), s, x0, x1, y[j]);
    }
    __m256 acc = _mm256_setzero_ps();
    for (int j = 0; j < C; ++j) acc = _mm256_add_ps(acc, y[j]);
    return _mm256_cvtss_f32(acc);
}

// The arithmetic of the 256-bit product alone: per step, for each of C
// independent sums, m0 = lo * x0, t = fma(hi, x1, m0), u = t * s, y = u + y on
// 8 lanes, everything in registers (no decode, no loads). The best any
// product with this order of operations can do; matmul_rows is reported
// against it.
__attribute__((target("avx2,fma"), noinline)) inline float roof_quant_fast_arith(std::uint64_t iters) {
    constexpr int C = 8;
    __m256 y[C], x0[C], x1[C];
    for (int i = 0; i < C; ++i) {
        y[i] = _mm256_setzero_ps();
        x0[i] = _mm256_set1_ps(0.25f + static_cast<float>(i));
        x1[i] = _mm256_set1_ps(-0.5f - static_cast<float>(i));
    }
    __m256 lo = _mm256_set1_ps(3.0f), hi = _mm256_set1_ps(-5.0f), s = _mm256_set1_ps(0.01f);
    for (std::uint64_t it = 0; it < iters; ++it) {
        opaque(lo);
        opaque(hi);
        opaque(s);
#pragma GCC unroll 8
        for (int i = 0; i < C; ++i) {
            const __m256 m0 = _mm256_mul_ps(lo, x0[i]);
            const __m256 t = _mm256_fmadd_ps(hi, x1[i], m0);
            const __m256 u = _mm256_mul_ps(t, s);
            y[i] = _mm256_add_ps(u, y[i]);
        }
    }
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < C; ++i) acc = _mm256_add_ps(acc, y[i]);
    return _mm256_cvtss_f32(acc);
}

}  // namespace bench
