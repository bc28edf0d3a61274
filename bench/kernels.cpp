// Quantised-matrix kernels: time per call of matvec (batch 1) and matmul_rows
// (batch 64) on the shapes of the model, on both kernel paths, against the
// arithmetic roof of this machine.
//
// The roof is the register-only loop of bench_common.hpp that runs the same
// per-step arithmetic as the kernel with nothing streaming (for batch 64 on
// the fast path the arithmetic alone, since the kernel decodes each weight
// once for all rows; on the portable path one decode per block shared by a
// tile of input rows, as that kernel does). "roof"
// is that loop's time for the steps one call performs; "of roof" = roof /
// time per call.
//
// Columns: time per call; GMAC/s = batch x in x out multiply-adds per
// second; GB/s = packed weight bytes per call / time per call.
//
// Weights stay in cache (the same matrix is multiplied again and again).
// Times are processor time of this thread, minimum over several trials: the
// most stable figures on a shared machine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_common.hpp"
#include "kernels/quant_kernels.hpp"
#include "quant.hpp"

using namespace tovrel;
using namespace bench;

namespace {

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
            reps =
                std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(reps) * trial_seconds / dt));
            break;
        }
        reps *= 4;
    }
    return best_seconds_per_call(call, reps, trials);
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
        // Steps per input row in a batch: the fast kernel decodes once for all
        // rows and its roof step is one row's arithmetic; the portable one
        // decodes once per tile of rows and its roof step is the whole tile.
        const std::uint64_t tile_rows = fast ? 1 : quant_detail::kPortableTileRows;
        for (const Shape& sh : shapes) {
            roof[fast][0] =
                std::min(roof[fast][0], fast ? roof_step(roof_quant_fast_b1, 8) : roof_step(roof_quant_portable_b1, 8));
            roof[fast][1] = std::min(
                roof[fast][1], fast ? roof_step(roof_quant_fast_arith, 8) : roof_step(roof_quant_portable_tile, 1));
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

    std::printf("fast path supported: %s; matmul_rows tiles: %d input rows over decoded panels (fast), %d (portable)\n",
                fast_path_supported() ? "yes" : "no", quant_detail::kPanelTileRows, quant_detail::kPortableTileRows);
    std::printf("%-8s %-10s %5s %12s %9s %9s %12s %8s\n", "path", "in x out", "batch", "time/call", "GMAC/s", "GB/s",
                "roof", "of roof");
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
