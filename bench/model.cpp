// Encoder and decoder of the default model shape (d_model 512, 8 heads, 4
// key/value heads, 12 encoder and 8 decoder layers, vocabulary 8192) without
// and with a swiglu feed-forward block of width 2048, random weights made by
// quantize.
//
// For every figure the bench prints the machine's bound next to it:
//   memory bound  = bytes touched / measured read bandwidth
//   compute bound = multiply-adds / arithmetic roof
// The roofs are register-only loops (no loads or stores of data, enough
// independent accumulators to hide latency) running the same instructions as
// the code they bound: the quantised kernel's per-pair step (nibble decode,
// products, scale, accumulation; batch 1 for decoding, one decode shared by a
// tile of input rows for the encoder; on the fast path the encoder's roof is
// the arithmetic alone: mul, fused multiply-add, mul, add per pair and row,
// all in registers), an 8-lane fused multiply-add for the
// logits on the fast path, and a multiply plus an add per lane for attention
// (and for the logits on the portable path). A component's bound is the larger
// of its two bounds; a total's bound is the sum of its components' bounds (the
// components run one after another).
//
// Bandwidth is measured twice: over a buffer of the size of one decode step's
// working set, re-read (what a step sees, including whatever share of the
// last-level cache it gets), and over 1 GiB (main memory). The bound uses the
// first.
//
// Times are thread processor time, minimum over trials.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "attn.hpp"
#include "bench_common.hpp"
#include "kernels/quant_kernels.hpp"
#include "layers.hpp"
#include "model.hpp"
#include "quant.hpp"
#include "support/random_data.hpp"

using namespace tovrel;
using namespace bench;

namespace {

// Minimum over `trials` of the mean time per call, each trial lasting about
// `trial_seconds` (at least one call).
template <class F>
double seconds_per_call(F&& call, int trials = 5, double trial_seconds = 0.05) {
    const double t0 = thread_seconds();
    call();
    const double first = thread_seconds() - t0;
    const std::uint64_t reps =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(trial_seconds / std::max(first, 1e-9)));
    return best_seconds_per_call(call, reps, trials);
}

// ---- float arithmetic (one step = one vector operation pair)

// One multiply-add of each kind on 8 lanes.
struct Fma8 {
    // acc = fma(a, b, acc)
    __attribute__((target("avx2,fma"), always_inline)) static __m256 step(__m256 a, __m256 b, __m256 acc) {
        return _mm256_fmadd_ps(a, b, acc);
    }
};
struct MulAdd8 {
    // acc = acc + a * b, separately rounded
    __attribute__((target("avx2,fma"), always_inline)) static __m256 step(__m256 a, __m256 b, __m256 acc) {
        return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
    }
};

// Op::step on 8 lanes, 10 independent chains.
template <class Op>
__attribute__((target("avx2,fma"), noinline)) float roof_lanes8(std::uint64_t iters) {
    constexpr int C = 10;
    __m256 acc[C];
    for (int j = 0; j < C; ++j) acc[j] = _mm256_set1_ps(static_cast<float>(j));
    __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-3f);
    for (std::uint64_t it = 0; it < iters; ++it) {
        opaque(a);
        opaque(b);
#pragma GCC unroll 10
        for (int j = 0; j < C; ++j) acc[j] = Op::step(a, b, acc[j]);
    }
    __m256 r = _mm256_setzero_ps();
    for (int j = 0; j < C; ++j) r = _mm256_add_ps(r, acc[j]);
    return _mm256_cvtss_f32(r);
}

__attribute__((noinline)) float roof_muladd4(std::uint64_t iters) {
    constexpr int C = 10;
    __m128 acc[C];
    for (int j = 0; j < C; ++j) acc[j] = _mm_set1_ps(static_cast<float>(j));
    __m128 a = _mm_set1_ps(0.999f), b = _mm_set1_ps(1e-3f);
    for (std::uint64_t it = 0; it < iters; ++it) {
        opaque(a);
        opaque(b);
#pragma GCC unroll 10
        for (int j = 0; j < C; ++j) acc[j] = _mm_add_ps(acc[j], _mm_mul_ps(a, b));
    }
    __m128 r = _mm_setzero_ps();
    for (int j = 0; j < C; ++j) r = _mm_add_ps(r, acc[j]);
    return _mm_cvtss_f32(r);
}

double roof_step(float (*loop)(std::uint64_t), std::uint64_t steps_per_iter) {
    const double t = seconds_per_call([&] { g_sink = loop(kRoofIters); }, 5, 0.02);
    return t / static_cast<double>(kRoofIters * steps_per_iter);
}

// Seconds per multiply-add of each kind of work on one path.
struct Roofs {
    double quant_b1 = 0;    // per weight (one row, one input) in matvec
    double quant_tile = 0;  // per weight and input row in matmul_rows
    double logits = 0;      // per multiply-add of the output projection
    double attention = 0;   // per multiply-add of scores and weighted sums
};

Roofs measure_roofs(bool fast) {
    Roofs r;
    // One kernel step covers two inputs (a pair) of `lanes` rows.
    const double lanes = fast ? 8.0 : 4.0;
    r.quant_b1 = (fast ? roof_step(roof_quant_fast_b1, 8) : roof_step(roof_quant_portable_b1, 8)) / (2 * lanes);
    r.quant_tile = (fast ? roof_step(roof_quant_fast_arith, 8)
                         : roof_step(roof_quant_portable_tile, quant_detail::kPortableTileRows)) /
                   (2 * lanes);
    const double muladd = fast ? roof_step(roof_lanes8<MulAdd8>, 10) / 8 : roof_step(roof_muladd4, 10) / 4;
    r.logits = fast ? roof_step(roof_lanes8<Fma8>, 10) / 8 : muladd;
    r.attention = muladd;
    return r;
}

// ---- memory bandwidth

__attribute__((noinline)) float read_all(const float* p, std::size_t n) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
        a0 = _mm_add_ps(a0, _mm_load_ps(p + i));
        a1 = _mm_add_ps(a1, _mm_load_ps(p + i + 4));
        a2 = _mm_add_ps(a2, _mm_load_ps(p + i + 8));
        a3 = _mm_add_ps(a3, _mm_load_ps(p + i + 12));
    }
    return _mm_cvtss_f32(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
}

double read_bandwidth(std::size_t bytes) {
    const std::size_t n = bytes / sizeof(float) / 16 * 16;
    float* buf = static_cast<float*>(std::aligned_alloc(64, n * sizeof(float)));
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<float>(i & 7);
    const double t = seconds_per_call([&] { g_sink = read_all(buf, n); }, 5, 0.1);
    std::free(buf);
    return static_cast<double>(n * sizeof(float)) / t;
}

// ---- model

// The weights of the benched model have deviation 0.05.
constexpr float kWeightSd = 0.05f;

AttentionBlock random_block(const ModelConfig& c, std::mt19937& rng) { return tovrel::random_block(c, rng, kWeightSd); }

template <class Layer>
void random_ffn(Layer& l, const ModelConfig& c, std::mt19937& rng) {
    if (c.no_feedforward) return;
    l.ffn = random_feed_forward(c, rng, kWeightSd);
    l.ffn_norm = randoms(c.d_model, rng, 0.1f);
    l.activation = c.activation;
}

Model random_model(const ModelConfig& c) {
    std::mt19937 rng(42);
    std::vector<EncoderLayer> enc(c.num_encoder_layers);
    for (EncoderLayer& l : enc) {
        l.self_attn = random_block(c, rng);
        l.self_attn_norm = randoms(c.d_model, rng, 0.1f);
        random_ffn(l, c, rng);
    }
    std::vector<DecoderLayer> dec(c.num_decoder_layers);
    for (DecoderLayer& l : dec) {
        l.self_attn = random_block(c, rng);
        l.self_attn_norm = randoms(c.d_model, rng, 0.1f);
        l.cross_attn = random_block(c, rng);
        l.cross_attn_norm = randoms(c.d_model, rng, 0.1f);
        random_ffn(l, c, rng);
    }
    return make_model(c, randoms(c.vocab_size * c.d_model, rng, 1.0f), std::move(enc), std::move(dec),
                      randoms(c.d_model, rng, 0.1f), randoms(c.d_model, rng, 0.1f));
}

std::uint64_t matrix_bytes(const QuantMatrix& m) { return m.packed.size() + m.scales.size() * sizeof(float); }
double macs(const QuantMatrix& m) { return static_cast<double>(m.in_features * m.out_features); }

// The matrices one decode step multiplies, in order.
std::vector<const QuantMatrix*> decode_matrices(const Model& m) {
    std::vector<const QuantMatrix*> v;
    for (const DecoderLayer& l : m.decoder_layers) {
        for (const QuantMatrix* q :
             {&l.self_attn.wq, &l.self_attn.wk, &l.self_attn.wv, &l.self_attn.wo, &l.cross_attn.wq, &l.cross_attn.wo}) {
            v.push_back(q);
        }
        if (l.ffn) {
            v.push_back(&l.ffn->gate_proj);
            v.push_back(&l.ffn->up_proj);
            v.push_back(&l.ffn->down_proj);
        }
    }
    return v;
}

// The matrices encode multiplies (each with all n rows).
std::vector<const QuantMatrix*> encode_matrices(const Model& m) {
    std::vector<const QuantMatrix*> v;
    for (const EncoderLayer& l : m.encoder_layers) {
        for (const QuantMatrix* q : {&l.self_attn.wq, &l.self_attn.wk, &l.self_attn.wv, &l.self_attn.wo})
            v.push_back(q);
        if (l.ffn) {
            v.push_back(&l.ffn->gate_proj);
            v.push_back(&l.ffn->up_proj);
            v.push_back(&l.ffn->down_proj);
        }
    }
    for (const DecoderLayer& l : m.decoder_layers) {
        v.push_back(&l.cross_attn.wk);
        v.push_back(&l.cross_attn.wv);
    }
    return v;
}

struct Row {
    std::string name;
    double time = 0;
    double macs = 0;
    double bytes = 0;
    double compute_bound = 0;
    double memory_bound = 0;
    double bound() const { return std::max(compute_bound, memory_bound); }
};

void print_header() {
    std::printf("  %-22s %10s %6s %9s %9s %10s %10s %10s %8s\n", "", "time", "share", "MMAC", "MB", "compute", "memory",
                "bound", "t/bound");
}

void print_row(const Row& r, double total) {
    std::printf("  %-22s %8.3f ms %5.1f%% %9.1f %9.2f %7.3f ms %7.3f ms %7.3f ms %7.2fx\n", r.name.c_str(),
                r.time * 1e3, 100.0 * r.time / total, r.macs * 1e-6, r.bytes * 1e-6, r.compute_bound * 1e3,
                r.memory_bound * 1e3, r.bound() * 1e3, r.time / r.bound());
}

void print_total(const std::string& name, double time, const std::vector<Row>& parts) {
    double bound = 0, macs_sum = 0, bytes = 0, cb = 0, mb = 0;
    for (const Row& r : parts) {
        bound += r.bound();
        macs_sum += r.macs;
        bytes += r.bytes;
        cb += r.compute_bound;
        mb += r.memory_bound;
    }
    std::printf("  %-22s %8.3f ms %6s %9.1f %9.2f %7.3f ms %7.3f ms %7.3f ms %7.2fx\n", name.c_str(), time * 1e3, "",
                macs_sum * 1e-6, bytes * 1e-6, cb * 1e3, mb * 1e3, bound * 1e3, time / bound);
}

// Wall-clock laps by category (steady clock: a lap costs a few tens of ns).
struct Laps {
    enum Kind { Logits, Products, Attention, Rest, Count };
    double t[Count] = {};
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    void lap(Kind k) {
        const auto now = std::chrono::steady_clock::now();
        t[k] += std::chrono::duration<double>(now - last).count();
        last = now;
    }
};

// decode_step written out with the public operations, timing each kind of
// work inside a real step (so each part sees the caches as the step leaves
// them). Its logits must equal decode_step's bit for bit.
struct StepBuffers {
    std::vector<float> h, x, o, q, k, v, heads, scores, fa, fb;
};

void instrumented_step(const Model& m, std::uint32_t token, std::span<const KvCache> cross, std::span<KvCache> self,
                       std::span<float> logits, StepBuffers& b, Laps& laps) {
    const std::uint64_t d = m.d_model, hd = m.heads.head_dim, kv = m.heads.kv_dim();
    const HeadLayout& layout = m.heads;
    const float scale = attention_scale(hd);
    const auto norm_heads = [&](std::span<float> x, std::uint64_t n, const std::vector<float>& w) {
        for (std::uint64_t i = 0; i < n; ++i) rms_norm(x.subspan(i * hd, hd), w);
    };
    laps.lap(Laps::Rest);
    for (std::uint64_t i = 0; i < d; ++i) b.h[i] = m.embedding[token * d + i] * m.embed_scale;
    for (std::size_t l = 0; l < m.decoder_layers.size(); ++l) {
        const DecoderLayer& L = m.decoder_layers[l];
        KvCache& c = self[l];
        b.x = b.h;
        rms_norm(b.x, L.self_attn_norm);
        laps.lap(Laps::Rest);
        matvec(L.self_attn.wq, b.x, b.q);
        matvec(L.self_attn.wk, b.x, b.k);
        matvec(L.self_attn.wv, b.x, b.v);
        laps.lap(Laps::Products);
        norm_heads(b.q, m.heads.num_heads, L.self_attn.q_norm);
        norm_heads(b.k, m.heads.num_kv_heads, L.self_attn.k_norm);
        apply_rope(m.rope, b.q, 1, m.heads.num_heads, hd, c.count);
        apply_rope(m.rope, b.k, 1, m.heads.num_kv_heads, hd, c.count);
        append(c, b.k, b.v);
        laps.lap(Laps::Rest);
        attend_heads(b.q, c.keys, c.values, c.count, layout, scale, b.heads, b.scores);
        laps.lap(Laps::Attention);
        matvec(L.self_attn.wo, b.heads, b.o);
        laps.lap(Laps::Products);
        gated_residual_add(b.h, b.o, L.self_attn_gate);
        b.x = b.h;
        rms_norm(b.x, L.cross_attn_norm);
        laps.lap(Laps::Rest);
        matvec(L.cross_attn.wq, b.x, b.q);
        laps.lap(Laps::Products);
        norm_heads(b.q, m.heads.num_heads, L.cross_attn.q_norm);
        laps.lap(Laps::Rest);
        attend_heads(b.q, cross[l].keys, cross[l].values, cross[l].count, layout, scale, b.heads, b.scores);
        laps.lap(Laps::Attention);
        matvec(L.cross_attn.wo, b.heads, b.o);
        laps.lap(Laps::Products);
        gated_residual_add(b.h, b.o, L.cross_attn_gate);
        if (L.ffn && L.ffn_norm && L.activation == Activation::SwiGlu) {
            b.x = b.h;
            rms_norm(b.x, *L.ffn_norm);
            laps.lap(Laps::Rest);
            matvec(L.ffn->gate_proj, b.x, b.fa);
            matvec(L.ffn->up_proj, b.x, b.fb);
            laps.lap(Laps::Products);
            for (std::size_t i = 0; i < b.fa.size(); ++i) {
                const float g = b.fa[i];
                const float e = std::exp(-g);
                b.fa[i] = ((1.0f / (e + 1.0f)) * g) * b.fb[i];
            }
            laps.lap(Laps::Rest);
            matvec(L.ffn->down_proj, b.fa, b.o);
            laps.lap(Laps::Products);
            gated_residual_add(b.h, b.o, L.ffn_gate);
        }
    }
    rms_norm(b.h, m.decoder_final_norm);
    laps.lap(Laps::Rest);
    compute_logits(m, b.h, logits);
    laps.lap(Laps::Logits);
    (void)kv;
}

void bench_decode(const Model& m, const Roofs& roofs, double bw, std::uint64_t n_enc, std::uint64_t pos) {
    std::vector<KvCache> cross = new_cross_caches(m, n_enc);
    std::vector<std::uint32_t> ids(n_enc);
    for (std::uint64_t i = 0; i < n_enc; ++i) ids[i] = static_cast<std::uint32_t>((i * 37 + 11) % m.config.vocab_size);
    encode(m, ids, cross);
    std::vector<KvCache> self = new_self_caches(m);
    DecodeWorkspace ws = new_decode_workspace(m);
    std::vector<float> logits(m.config.vocab_size);
    for (std::uint64_t p = 0; p < pos; ++p)
        decode_step(m, static_cast<std::uint32_t>(p % 100), cross, self, logits, ws);

    const double step = seconds_per_call([&] {
        for (KvCache& c : self) c.count = pos;
        decode_step(m, 7, cross, self, logits, ws);
    });

    // The split: per kind, the minimum over repeated instrumented steps.
    const std::uint64_t d = m.d_model, kv = m.heads.kv_dim();
    StepBuffers b;
    b.h.resize(d);
    b.o.resize(d);
    b.q.resize(d);
    b.heads.resize(d);
    b.k.resize(kv);
    b.v.resize(kv);
    b.scores.resize(m.heads.num_heads * std::max<std::uint64_t>(n_enc, m.config.max_dec_len));
    b.fa.resize(m.config.no_feedforward ? 0 : m.config.ffn_dim);
    b.fb.resize(b.fa.size());
    std::vector<float> mirror(m.config.vocab_size);
    double best[Laps::Count];
    std::fill(best, best + Laps::Count, 1e30);
    for (int r = 0; r < 60; ++r) {
        for (KvCache& c : self) c.count = pos;
        Laps laps;
        instrumented_step(m, 7, cross, self, mirror, b, laps);
        for (int k = 0; k < Laps::Count; ++k) best[k] = std::min(best[k], laps.t[k]);
    }
    if (mirror != logits) std::printf(" !! instrumented step differs from decode_step\n");
    double split_sum = 0;
    for (double t : best) split_sum += t;

    Row lg{"logits"}, mv{"matrix products"}, at{"attention"};
    lg.time = best[Laps::Logits];
    mv.time = best[Laps::Products];
    at.time = best[Laps::Attention];
    lg.macs = static_cast<double>(m.config.vocab_size * m.d_model);
    lg.bytes = lg.macs * sizeof(float);
    for (const QuantMatrix* q : decode_matrices(m)) {
        mv.macs += macs(*q);
        mv.bytes += static_cast<double>(matrix_bytes(*q));
    }
    const double entries = static_cast<double>(pos + 1 + n_enc) * static_cast<double>(m.decoder_layers.size());
    at.macs = 2.0 * entries * static_cast<double>(m.heads.q_dim());
    at.bytes = 2.0 * entries * static_cast<double>(kv) * sizeof(float);
    for (Row* r : {&lg, &mv, &at}) r->memory_bound = r->bytes / bw;
    lg.compute_bound = lg.macs * roofs.logits;
    mv.compute_bound = mv.macs * roofs.quant_b1;
    at.compute_bound = at.macs * roofs.attention;

    std::printf(" decode step at position %llu, %llu encoder tokens (split measured inside the step, sum %.3f ms):\n",
                static_cast<unsigned long long>(pos), static_cast<unsigned long long>(n_enc), split_sum * 1e3);
    print_header();
    for (const Row& r : {lg, mv, at}) print_row(r, split_sum);
    std::printf("  %-22s %8.3f ms %5.1f%%\n", "rest (norms, rope, ...)", best[Laps::Rest] * 1e3,
                100.0 * best[Laps::Rest] / split_sum);
    print_total("step", step, {lg, mv, at});
}

void bench_encode(const Model& m, const Roofs& roofs, double bw, std::uint64_t n) {
    std::vector<KvCache> cross = new_cross_caches(m, n);
    std::vector<std::uint32_t> ids(n);
    for (std::uint64_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 53 + 5) % m.config.vocab_size);
    const double total = seconds_per_call([&] { g_sink = encode(m, ids, cross)[0]; }, 3, 0.2);

    // Parts run on their own with the encoder's shapes (everything they touch
    // stays in cache either way).
    std::mt19937 rng(4);
    const std::vector<const QuantMatrix*> mats = encode_matrices(m);
    const std::uint64_t widest = m.config.no_feedforward ? m.d_model : std::max(m.d_model, m.config.ffn_dim);
    std::vector<float> X = randoms(n * widest, rng, 1.0f), Y(n * widest);
    Row mm{"matrix products"};
    for (const QuantMatrix* q : mats) {
        mm.macs += macs(*q) * static_cast<double>(n);
        mm.bytes += static_cast<double>(matrix_bytes(*q));
    }
    mm.time = seconds_per_call(
        [&] {
            for (const QuantMatrix* q : mats) {
                matmul_rows(*q, std::span<const float>(X).first(n * q->in_features), n,
                            std::span<float>(Y).first(n * q->out_features));
            }
        },
        3, 0.2);

    const HeadLayout& layout = m.heads;
    const std::uint64_t kv_dim = layout.kv_dim();
    std::vector<float> Q = randoms(n * m.d_model, rng, 1.0f), K = randoms(n * kv_dim, rng, 1.0f),
                       V = randoms(n * kv_dim, rng, 1.0f), heads(n * m.d_model);
    for (std::uint64_t i = 0; i < n * m.heads.num_heads; ++i) {
        rms_norm(std::span<float>(Q).subspan(i * m.heads.head_dim, m.heads.head_dim), std::vector<float>{});
    }
    for (std::uint64_t i = 0; i < n * m.heads.num_kv_heads; ++i) {
        rms_norm(std::span<float>(K).subspan(i * m.heads.head_dim, m.heads.head_dim), std::vector<float>{});
    }
    Row at{"attention"};
    const double layers = static_cast<double>(m.encoder_layers.size());
    at.macs = 2.0 * static_cast<double>(n * n * m.heads.q_dim()) * layers;
    at.bytes = 2.0 * static_cast<double>(n * kv_dim * sizeof(float)) * layers;
    // The encoder's scratch is made once per pass and reused by every layer.
    EncoderScratch scratch;
    at.time = seconds_per_call([&] { encoder_attend(Q, K, V, n, layout, heads, scratch); }, 3, 0.2) * layers;

    for (Row* r : {&mm, &at}) r->memory_bound = r->bytes / bw;
    mm.compute_bound = mm.macs * roofs.quant_tile;
    at.compute_bound = at.macs * roofs.attention;
    std::printf(" encoder, %llu tokens:\n", static_cast<unsigned long long>(n));
    print_header();
    print_row(mm, total);
    print_row(at, total);
    const double rest = total - mm.time - at.time;
    std::printf("  %-22s %8.3f ms %5.1f%%\n", "rest (norms, rope, ...)", rest * 1e3, 100.0 * rest / total);
    print_total("encode", total, {mm, at});
}

}  // namespace

int main(int argc, char** argv) {
    // --portable also runs the portable path; --shape default|ffn|bundled runs
    // one shape only.
    bool also_portable = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--portable") {
            also_portable = true;
        } else if (a == "--shape" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_model [--portable] [--shape default|ffn|bundled]\n");
            return 2;
        }
    }
    std::vector<KernelPath> paths;
    if (fast_path_supported()) paths.push_back(KernelPath::Fast);
    if (also_portable || paths.empty()) paths.push_back(KernelPath::Portable);

    ModelConfig base;  // defaults: d_model 512, 8/4 heads, 12 + 8 layers, vocab 8192
    ModelConfig ffn = base;
    ffn.no_feedforward = false;
    ffn.activation = Activation::SwiGlu;
    ffn.ffn_dim = 2048;

    // The bundled models' shape, at the median encoder input of real tool lists
    // with their vocabulary (603 ids).
    ModelConfig small = ffn;
    small.d_model = 128;
    small.num_heads = 4;
    small.num_kv_heads = 2;
    small.num_encoder_layers = 4;
    small.num_decoder_layers = 3;
    small.ffn_dim = 384;
    small.vocab_size = 1661;
    small.max_enc_len = 1024;

    for (const ModelConfig& cfg : {base, ffn, small}) {
        const char* name = cfg.d_model == small.d_model ? "bundled" : cfg.no_feedforward ? "default" : "ffn";
        if (!only.empty() && only != name) continue;
        const Model m = random_model(cfg);
        // Working set of one decode step at position 200 with 320 encoder
        // tokens: weights, embedding, caches.
        double ws_bytes = static_cast<double>(cfg.vocab_size * cfg.d_model * sizeof(float));
        for (const QuantMatrix* q : decode_matrices(m)) ws_bytes += static_cast<double>(matrix_bytes(*q));
        ws_bytes += static_cast<double>(cfg.num_decoder_layers * 2 * (201 + 320) * cfg.kv_dim() * sizeof(float));
        const double bw = read_bandwidth(static_cast<std::size_t>(ws_bytes));
        const double bw_dram = read_bandwidth(std::size_t{1} << 30);
        for (KernelPath path : paths) {
            set_kernel_path(path);
            const Roofs roofs = measure_roofs(path == KernelPath::Fast);
            const bool is_small = cfg.d_model == small.d_model;
            std::printf("\n== %s, %s path ==\n",
                        is_small             ? "bundled models' shape (d_model 128, 4 + 3 layers, swiglu ffn 384)"
                        : cfg.no_feedforward ? "default model (no feed-forward)"
                                             : "default model + swiglu ffn 2048",
                        path == KernelPath::Fast ? "fast" : "portable");
            std::printf(
                " read bandwidth %.1f GB/s over %.1f MB (bound), %.1f GB/s over 1 GiB; roofs: matvec %.2f, "
                "matmul_rows %.2f, logits %.2f, attention %.2f GMAC/s\n",
                bw * 1e-9, ws_bytes * 1e-6, bw_dram * 1e-9, 1e-9 / roofs.quant_b1, 1e-9 / roofs.quant_tile,
                1e-9 / roofs.logits, 1e-9 / roofs.attention);
            for (std::uint64_t n : is_small ? std::vector<std::uint64_t>{603u} : std::vector<std::uint64_t>{64u, 320u})
                bench_encode(m, roofs, bw, n);
            for (std::uint64_t pos : {0u, 200u}) bench_decode(m, roofs, bw, 320, pos);
        }
    }
    set_kernel_path(KernelPath::Unprobed);
    return 0;
}