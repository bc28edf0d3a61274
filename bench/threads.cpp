// Threads and batches at the two shapes of bench/peers (random weights):
//
//   default  d_model 512, 8 heads, 4 kv heads, 12 + 8 layers, no feed-forward,
//            vocabulary 8192; a request = 320 encoder ids + 40 decode steps
//   demo     d_model 128, 4 heads, 2 kv heads, 4 + 3 layers, SwiGLU 384,
//            vocabulary 1661; a request = 603 encoder ids + 30 decode steps
//
// For each shape: one request (encoder pass + decode steps) with no pool and
// with pools of 2 threads; the decode step of a batch of 16 requests
// (decode_steps) against 16 steps one request at a time, with no pool and with
// 2 threads (a batch's products split by output rows); and 32 requests
// decoded one at a time against in batches of 16. Times are wall time
// (threads run in parallel), medians over rounds; on a shared machine only
// the ratios within one run mean much.
//
//   bench_threads [rounds] [default|demo|all]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model.hpp"
#include "pool.hpp"
#include "support/random_data.hpp"

using namespace tovrel;
using Clock = std::chrono::steady_clock;

namespace {

struct Shape {
    const char* name;
    ModelConfig config;
    std::size_t input_ids;
    std::size_t steps;
};

Shape default_shape() {
    ModelConfig c;  // the default configuration
    c.max_enc_len = 320;
    c.max_dec_len = 40;
    return {"default", c, 320, 40};
}

Shape demo_shape() {
    ModelConfig c;
    c.d_model = 128;
    c.num_heads = 4;
    c.num_kv_heads = 2;
    c.num_encoder_layers = 4;
    c.num_decoder_layers = 3;
    c.vocab_size = 1661;
    c.ffn_dim = 384;
    c.no_feedforward = false;
    c.activation = Activation::SwiGlu;
    c.max_enc_len = 603;
    c.max_dec_len = 30;
    return {"demo", c, 603, 30};
}

Model random_model(const ModelConfig& c, unsigned seed) {
    std::mt19937 rng(seed);
    const float sd = 0.05f;
    std::vector<EncoderLayer> enc(c.num_encoder_layers);
    for (EncoderLayer& l : enc) {
        l.self_attn = random_block(c, rng, sd);
        l.self_attn_norm = randoms(c.d_model, rng, 0.1f);
        l.self_attn_gate = 0.3f;
        if (!c.no_feedforward) {
            l.ffn = random_feed_forward(c, rng, sd);
            l.ffn_norm = randoms(c.d_model, rng, 0.1f);
            l.ffn_gate = 0.2f;
        }
        l.activation = c.no_feedforward ? Activation::None : c.activation;
    }
    std::vector<DecoderLayer> dec(c.num_decoder_layers);
    for (DecoderLayer& l : dec) {
        l.self_attn = random_block(c, rng, sd);
        l.self_attn_norm = randoms(c.d_model, rng, 0.1f);
        l.cross_attn = random_block(c, rng, sd);
        l.cross_attn_norm = randoms(c.d_model, rng, 0.1f);
        l.self_attn_gate = 0.3f;
        l.cross_attn_gate = 0.4f;
        if (!c.no_feedforward) {
            l.ffn = random_feed_forward(c, rng, sd);
            l.ffn_norm = randoms(c.d_model, rng, 0.1f);
            l.ffn_gate = 0.2f;
        }
        l.activation = c.no_feedforward ? Activation::None : c.activation;
    }
    return make_model(c, randoms(c.vocab_size * c.d_model, rng, 0.5f), std::move(enc), std::move(dec),
                      randoms(c.d_model, rng, 0.1f), randoms(c.d_model, rng, 0.1f));
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<std::uint32_t> input_ids(std::size_t n, std::size_t vocab, unsigned seed) {
    std::vector<std::uint32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((seed * 7919u + i * 104729u) % vocab);
    return ids;
}

// One request's state: caches, logits, the token fed next (greedy).
struct Request {
    std::vector<KvCache> cross, self;
    std::vector<float> logits;
    std::uint32_t next = 0;
};

Request start(const Model& m, const Shape& s, unsigned seed, Pool* pool, double* encode_ms = nullptr) {
    Request r;
    const std::vector<std::uint32_t> ids = input_ids(s.input_ids, m.config.vocab_size, seed);
    r.cross = new_cross_caches(m, ids.size());
    const auto t0 = Clock::now();
    encode(m, ids, r.cross, pool);
    if (encode_ms) *encode_ms = ms_since(t0);
    r.self = new_self_caches(m);
    r.logits.assign(m.config.vocab_size, 0.0f);
    r.next = 1;
    return r;
}

std::uint32_t greedy(const std::vector<float>& logits) {
    return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// Encoder ms, decode ms per step, request ms of one request alone.
struct Alone {
    double encode_ms, step_ms, request_ms;
};

Alone one_request(const Model& m, const Shape& s, Pool* pool) {
    const auto t0 = Clock::now();
    double enc = 0;
    Request r = start(m, s, 1, pool, &enc);
    DecodeWorkspace ws = new_decode_workspace(m);
    const auto t1 = Clock::now();
    for (std::size_t i = 0; i < s.steps; ++i) {
        decode_step(m, r.next, r.cross, r.self, r.logits, ws, pool);
        r.next = greedy(r.logits);
    }
    const double dec = ms_since(t1);
    return {enc, dec / static_cast<double>(s.steps), ms_since(t0)};
}

// Decode ms per request per step: `batch` requests stepped together for
// s.steps steps (batch 0: the same requests one at a time).
double decode_per_request_step(const Model& m, const Shape& s, std::size_t batch, Pool* pool) {
    const std::size_t n = std::max<std::size_t>(batch, 1);
    std::vector<Request> reqs;
    for (std::size_t i = 0; i < n; ++i) reqs.push_back(start(m, s, static_cast<unsigned>(i + 2), pool));
    const auto t0 = Clock::now();
    if (batch == 0) {
        DecodeWorkspace ws = new_decode_workspace(m);
        for (Request& r : reqs) {
            for (std::size_t i = 0; i < s.steps; ++i) {
                decode_step(m, r.next, r.cross, r.self, r.logits, ws, pool);
                r.next = greedy(r.logits);
            }
        }
    } else {
        BatchWorkspace ws;
        std::vector<StepRow> rows;
        for (std::size_t i = 0; i < s.steps; ++i) {
            rows.clear();
            for (Request& r : reqs) rows.push_back(StepRow{r.next, r.cross, r.self, r.logits});
            decode_steps(m, rows, ws, pool);
            for (Request& r : reqs) r.next = greedy(r.logits);
        }
    }
    return ms_since(t0) / static_cast<double>(n * s.steps);
}

// Requests per second of `count` whole requests, in batches of `batch` (1:
// one at a time).
double throughput(const Model& m, const Shape& s, std::size_t count, std::size_t batch, Pool* pool) {
    const auto t0 = Clock::now();
    BatchWorkspace bws;
    DecodeWorkspace ws = new_decode_workspace(m);
    for (std::size_t done = 0; done < count; done += batch) {
        const std::size_t n = std::min(batch, count - done);
        std::vector<Request> reqs;
        for (std::size_t i = 0; i < n; ++i) reqs.push_back(start(m, s, static_cast<unsigned>(done + i + 40), pool));
        for (std::size_t i = 0; i < s.steps; ++i) {
            if (n == 1) {
                decode_step(m, reqs[0].next, reqs[0].cross, reqs[0].self, reqs[0].logits, ws, pool);
                reqs[0].next = greedy(reqs[0].logits);
                continue;
            }
            std::vector<StepRow> rows;
            for (Request& r : reqs) rows.push_back(StepRow{r.next, r.cross, r.self, r.logits});
            decode_steps(m, rows, bws, pool);
            for (Request& r : reqs) r.next = greedy(r.logits);
        }
    }
    return static_cast<double>(count) / (ms_since(t0) / 1000.0);
}

void run_shape(const Shape& s, int rounds) {
    const Model m = random_model(s.config, 11);
    Pool two(2);
    std::vector<double> enc1, step1, req1, enc2, step2, req2, alone, batched, alone_2, batched_2, tp1, tp16, tp1_2,
        tp16_2;
    for (int r = 0; r < rounds; ++r) {
        const Alone a1 = one_request(m, s, nullptr);
        const Alone a2 = one_request(m, s, &two);
        enc1.push_back(a1.encode_ms), step1.push_back(a1.step_ms), req1.push_back(a1.request_ms);
        enc2.push_back(a2.encode_ms), step2.push_back(a2.step_ms), req2.push_back(a2.request_ms);
        alone.push_back(decode_per_request_step(m, s, 0, nullptr));
        batched.push_back(decode_per_request_step(m, s, 16, nullptr));
        alone_2.push_back(decode_per_request_step(m, s, 0, &two));
        batched_2.push_back(decode_per_request_step(m, s, 16, &two));
        tp1.push_back(throughput(m, s, 32, 1, nullptr));
        tp16.push_back(throughput(m, s, 32, 16, nullptr));
        tp1_2.push_back(throughput(m, s, 32, 1, &two));
        tp16_2.push_back(throughput(m, s, 32, 16, &two));
    }
    std::printf(
        "\n### %s: d_model %llu, %llu+%llu layers, vocab %llu; request = %zu encoder ids + %zu decode steps\n\n",
        s.name, static_cast<unsigned long long>(s.config.d_model),
        static_cast<unsigned long long>(s.config.num_encoder_layers),
        static_cast<unsigned long long>(s.config.num_decoder_layers),
        static_cast<unsigned long long>(s.config.vocab_size), s.input_ids, s.steps);
    std::printf(
        "| one request | encoder ms | decode ms/step | request ms | request / 1 thread |\n|---|---:|---:|---:|---:|\n");
    std::printf("| 1 thread (no pool) | %.2f | %.3f | %.1f | 1.00 |\n", median(enc1), median(step1), median(req1));
    std::printf("| 2 threads | %.2f | %.3f | %.1f | %.2f |\n", median(enc2), median(step2), median(req2),
                median(req2) / median(req1));
    std::printf(
        "\n| decode | ms per request per step, 1 thread | / alone | 2 threads | / alone, 1 thread |\n"
        "|---|---:|---:|---:|---:|\n");
    std::printf("| one request at a time | %.3f | 1.00 | %.3f | %.2f |\n", median(alone), median(alone_2),
                median(alone_2) / median(alone));
    std::printf("| batch of 16 | %.3f | %.2f | %.3f | %.2f |\n", median(batched), median(batched) / median(alone),
                median(batched_2), median(batched_2) / median(alone));
    std::printf("\n| 32 requests | requests/s, 1 thread | requests/s, 2 threads |\n|---|---:|---:|\n");
    std::printf("| one at a time | %.1f | %.1f |\n", median(tp1), median(tp1_2));
    std::printf("| batches of 16 | %.1f | %.1f |\n", median(tp16), median(tp16_2));
    std::printf("| batched / one at a time | %.2f | %.2f |\n", median(tp16) / median(tp1),
                median(tp16_2) / median(tp1_2));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string which = argc > 2 ? argv[2] : "all";
    std::printf("bench_threads: %d rounds, wall time, medians\n", rounds);
    if (which == "demo" || which == "all") run_shape(demo_shape(), rounds);
    if (which == "default" || which == "all") run_shape(default_shape(), rounds);
    return 0;
}
