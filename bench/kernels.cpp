// Quantised-matrix kernels: time per call of matvec (batch 1) and matmul_rows
// (batch 64) on the shapes of the model, on both kernel paths, against the
// arithmetic roof of this machine.
//
// The roof is a loop that runs the same per-step arithmetic as the kernel
// (nibble decode, conversions, products, scale, accumulation; for batch 64 one
// decode per block shared by a tile of input rows, as the kernel does) with
// the partial sums and scales in registers and enough independent sums to
// hide latency. The weight bytes come from one 64-byte line that stays in the
// first-level cache (the widening load is the decode's first instruction),
// and the fast tile's broadcast inputs from a small buffer, as in the kernel;
// nothing streams. "roof" is that loop's time for the steps one call
// performs; "of roof" = roof / time per call.
//
// Columns: time per call; GMAC/s = batch x in x out multiply-adds per
// second; GB/s = packed weight bytes per call / time per call.
//
// Weights stay in cache (the same matrix is multiplied again and again).
// Times are processor time of this thread, minimum over several trials: the
// most stable figures on a shared machine.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "quant.hpp"
#include "quant_kernels.hpp"

using namespace tovrel;

namespace {

volatile float g_sink;

// Processor time of this thread: time the scheduler gives to other programs
// on a shared machine does not count.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Minimum over `trials` of the mean time per call, each trial lasting about
// `trial_seconds`.
template <class F>
double seconds_per_call(F&& call, int trials = 7, double trial_seconds = 0.03) {
    call();
    std::uint64_t reps = 1;
    for (;;) {
        const double t0 = thread_seconds();
        for (std::uint64_t i = 0; i < reps; ++i) call();
        const double dt = thread_seconds() - t0;
        if (dt >= trial_seconds / 4) {
            reps = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(reps) * trial_seconds / dt));
            break;
        }
        reps *= 4;
    }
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

constexpr std::uint64_t kRoofIters = 1 << 14;

// Weight bytes for the roofs: 64 bytes that stay in the first-level cache, read
// with the same load-and-widen instructions as the kernels (on the machines
// tried, the memory form of the widening is faster than the register form).
alignas(64) const std::uint8_t kRoofBytes[64] = {
    0x87, 0xF9, 0x12, 0x3C, 0x5A, 0x96, 0x17, 0xE4, 0x21, 0x7F, 0x08, 0x80, 0x44, 0xBB, 0x6D, 0xD6,
    0x31, 0x9A, 0x0F, 0xF0, 0x55, 0xAA, 0x73, 0xC8, 0x19, 0xE2, 0x4B, 0xB4, 0x66, 0x99, 0x2E, 0xD1,
    0x87, 0xF9, 0x12, 0x3C, 0x5A, 0x96, 0x17, 0xE4, 0x21, 0x7F, 0x08, 0x80, 0x44, 0xBB, 0x6D, 0xD6,
    0x31, 0x9A, 0x0F, 0xF0, 0x55, 0xAA, 0x73, 0xC8, 0x19, 0xE2, 0x4B, 0xB4, 0x66, 0x99, 0x2E, 0xD1};

// Pre-broadcast inputs of the tile roofs (one 32-byte vector per input and
// row), read as memory operands like the kernels do when a tile's inputs do
// not fit in registers.
alignas(32) float g_roof_x[2 * 8 * 8];

// Portable, batch 1: one step = four rows of one pair; eight independent
// accumulators, all in registers.
__attribute__((noinline)) float roof_portable_b1(std::uint64_t iters) {
    constexpr int C = 8;
    __m128 y[C];
    for (int j = 0; j < C; ++j) y[j] = _mm_setzero_ps();
    const __m128 x0 = _mm_set1_ps(0.25f), x1 = _mm_set1_ps(-0.5f), s = _mm_set1_ps(0.01f);
    const std::uint8_t* p = kRoofBytes;
    for (std::uint64_t it = 0; it < iters; ++it) {
        opaque_ptr(p);
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) y[j] = quant_detail::update4(quant_detail::decode4(p + 4 * j), s, x0, x1, y[j]);
    }
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < C; ++j) acc = _mm_add_ps(acc, y[j]);
    return _mm_cvtss_f32(acc);
}

// Portable, batch 64: one step = four rows of one pair decoded once and
// applied to a tile of input rows.
__attribute__((noinline)) float roof_portable_tile(std::uint64_t iters) {
    constexpr int R = quant_detail::kPortableTileRows;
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
        const quant_detail::Block4 w = quant_detail::decode4(p);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) y[i] = quant_detail::update4(w, s, x0[i], x1[i], y[i]);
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

__attribute__((target("avx2,fma"), always_inline)) inline __m256 fast_update(Decoded8 w, __m256 s, __m256 x0,
                                                                             __m256 x1, __m256 y) {
    const __m256 m0 = _mm256_mul_ps(w.lo, x0);
    const __m256 t = _mm256_fmadd_ps(w.hi, x1, m0);
    const __m256 u = _mm256_mul_ps(t, s);
    return _mm256_add_ps(u, y);
}

// Fast, batch 1: one step = eight rows of one pair; eight accumulators.
__attribute__((target("avx2,fma"), noinline)) float roof_fast_b1(std::uint64_t iters) {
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

// Fast, batch 64: one step = eight rows of one pair decoded once and applied
// to a tile of input rows.
__attribute__((target("avx2,fma"), noinline)) float roof_fast_tile(std::uint64_t iters) {
    constexpr int R = quant_detail::kFastTileRows;
    __m256 y[R];
    for (int i = 0; i < R; ++i) y[i] = _mm256_setzero_ps();
    for (int i = 0; i < 2 * R * 8; ++i) g_roof_x[i] = 0.25f + static_cast<float>(i % 13);
    __m256 s = _mm256_set1_ps(0.01f);
    const std::uint8_t* p = kRoofBytes;
    const float* xs = g_roof_x;
    for (std::uint64_t it = 0; it < iters; ++it) {
        opaque_ptr(p);
        opaque_ptr(xs);
        opaque(s);
        const Decoded8 w = fast_decode(p);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            y[i] = fast_update(w, s, _mm256_load_ps(xs + 16 * i), _mm256_load_ps(xs + 16 * i + 8), y[i]);
        }
    }
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < R; ++i) acc = _mm256_add_ps(acc, y[i]);
    return _mm256_cvtss_f32(acc);
}

// Seconds per step of a roof loop.
double roof_step(float (*loop)(std::uint64_t), std::uint64_t steps_per_iter) {
    const double t = seconds_per_call([&] { g_sink = loop(kRoofIters); }, 5, 0.02);
    return t / static_cast<double>(kRoofIters * steps_per_iter);
}

struct Shape {
    std::uint64_t in, out;
};

struct Row {
    bool fast;
    Shape shape;
    std::uint64_t batch, steps, packed_bytes;
    double seconds;
};

}  // namespace

int main() {
    const Shape shapes[] = {{512, 512}, {512, 256}, {2048, 512}, {512, 2048}};
    const std::uint64_t batches[] = {1, 64};
    std::vector<KernelPath> paths;
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    paths.push_back(KernelPath::Portable);

    // Seconds per roof step, [fast][batch 64]; re-measured before every shape
    // and the minimum kept, so one unlucky measurement does not skew a column.
    double roof[2][2] = {{1e30, 1e30}, {1e30, 1e30}};
    std::vector<Row> rows;
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (KernelPath path : paths) {
        set_kernel_path(path);
        const bool fast = path == KernelPath::Fast;
        const std::uint64_t lanes = fast ? 8 : 4;
        const std::uint64_t tile_rows = fast ? quant_detail::kFastTileRows : quant_detail::kPortableTileRows;
        for (const Shape& sh : shapes) {
            roof[fast][0] = std::min(roof[fast][0], fast ? roof_step(roof_fast_b1, 8) : roof_step(roof_portable_b1, 8));
            roof[fast][1] = std::min(roof[fast][1], fast ? roof_step(roof_fast_tile, 1) : roof_step(roof_portable_tile, 1));
            std::vector<float> w(sh.in * sh.out);
            for (auto& v : w) v = normal(rng);
            const QuantMatrix m = quantize(w, sh.in, sh.out);
            const std::uint64_t pairs = m.packed.size() / sh.out;
            const std::uint64_t blocks = (sh.out + lanes - 1) / lanes;
            for (std::uint64_t batch : batches) {
                std::vector<float> X(batch * sh.in), Y(batch * sh.out);
                for (auto& v : X) v = normal(rng);
                double t;
                if (batch == 1) {
                    t = seconds_per_call([&] { matvec(m, X, Y); });
                } else {
                    t = seconds_per_call([&] { matmul_rows(m, X, batch, Y); });
                }
                g_sink = Y[0];
                const std::uint64_t steps = pairs * blocks * (batch == 1 ? 1 : batch / tile_rows);
                rows.push_back({fast, sh, batch, steps, m.packed.size(), t});
            }
        }
    }
    set_kernel_path(KernelPath::Unprobed);

    std::printf("fast path supported: %s; matmul_rows tiles: %d input rows (fast), %d (portable)\n",
                fast_path_supported() ? "yes" : "no", quant_detail::kFastTileRows, quant_detail::kPortableTileRows);
    std::printf("%-8s %-10s %5s %12s %9s %9s %12s %8s\n", "path", "in x out", "batch", "time/call", "GMAC/s",
                "GB/s", "roof", "of roof");
    for (const Row& r : rows) {
        const double roof_seconds = roof[r.fast][r.batch == 1 ? 0 : 1] * static_cast<double>(r.steps);
        const double macs = static_cast<double>(r.batch * r.shape.in * r.shape.out);
        char shape[32];
        std::snprintf(shape, sizeof shape, "%llux%llu", static_cast<unsigned long long>(r.shape.in),
                      static_cast<unsigned long long>(r.shape.out));
        std::printf("%-8s %-10s %5llu %10.2f us %9.2f %9.2f %9.2f us %7.0f%%\n", r.fast ? "fast" : "portable", shape,
                    static_cast<unsigned long long>(r.batch), r.seconds * 1e6, macs / r.seconds * 1e-9,
                    static_cast<double>(r.packed_bytes) / r.seconds * 1e-9, roof_seconds * 1e6,
                    100.0 * roof_seconds / r.seconds);
    }
    return 0;
}
