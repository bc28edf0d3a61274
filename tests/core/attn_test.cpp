#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "attn.hpp"
#include "fault.hpp"
#include "kernels/table.hpp"
#include "layers.hpp"
#include "quant.hpp"
#include "support/random_data.hpp"

namespace tovrel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// n x n identity with every scale 1: a product with it is exact.
QuantMatrix identity(std::uint64_t n) {
    QuantMatrix m;
    m.in_features = m.out_features = n;
    const std::uint64_t g = std::min<std::uint64_t>(n, 32);
    m.n_groups = (n + g - 1) / g;
    m.packed.assign((g * m.n_groups + 1) / 2 * n, 0);
    m.scales.assign(m.n_groups * n, 1.0f);
    for (std::uint64_t r = 0; r < n; ++r) m.packed[(r / 2) * n + r] = r % 2 ? 0x10 : 0x01;
    return m;
}

std::vector<float> random_vector(std::size_t n, std::mt19937& rng, float sd = 1.0f) { return randoms(n, rng, sd); }

// Straightforward statement of one head's attention: scores summed in element
// order, maximum skipping NaN, reciprocal of the total, weighted sum in entry
// order.
std::vector<float> reference_attend(const std::vector<float>& q, const std::vector<float>& keys,
                                    const std::vector<float>& values, std::size_t m, std::size_t kv_dim,
                                    std::size_t kv_head, float scale) {
    const std::size_t hd = q.size();
    std::vector<float> w(m), out(hd, 0.0f);
    if (m == 0) return out;
    float mx = -kInf;
    for (std::size_t j = 0; j < m; ++j) {
        float s = 0.0f;
        for (std::size_t d = 0; d < hd; ++d) s = s + q[d] * keys[j * kv_dim + kv_head * hd + d];
        w[j] = s * scale;
        if (w[j] > mx) mx = w[j];
    }
    if (mx == -kInf) {
        for (float& x : w) x = 1.0f / static_cast<float>(m);
    } else {
        float total = 0.0f;
        for (float& x : w) {
            x = std::exp(x - mx);
            total = total + x;
        }
        if (total == 0.0f) {
            for (float& x : w) x = 1.0f / static_cast<float>(m);
        } else {
            const float inv = 1.0f / total;
            for (float& x : w) x = x * inv;
        }
    }
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t d = 0; d < hd; ++d) out[d] = values[j * kv_dim + kv_head * hd + d] * w[j] + out[d];
    return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<KernelPath> paths() {
    std::vector<KernelPath> p{KernelPath::Portable};
    if (fast_path_supported()) p.push_back(KernelPath::Fast);
    return p;
}

class Attention : public ::testing::Test {
protected:
    void TearDown() override { set_kernel_path(KernelPath::Unprobed); }
};

TEST_F(Attention, AttendMatchesTheInOrderStatementOnBothPaths) {
    std::mt19937 rng(7);
    for (KernelPath path : paths()) {
        set_kernel_path(path);
        for (std::size_t hd : {1u, 3u, 4u, 8u, 9u, 33u, 64u, 72u, 130u}) {
            for (std::size_t m : {1u, 3u, 4u, 7u, 8u, 9u, 17u, 40u}) {
                const std::size_t kv_dim = 3 * hd;
                const std::vector<float> q = random_vector(hd, rng);
                const std::vector<float> keys = random_vector(m * kv_dim, rng);
                const std::vector<float> values = random_vector(m * kv_dim, rng);
                const float scale = attention_scale(hd);
                std::vector<float> out(hd), scores(m);
                attend(q, keys, values, m, kv_dim, 1, scale, out, scores);
                EXPECT_TRUE(same_bits(out, reference_attend(q, keys, values, m, kv_dim, 1, scale)))
                    << "head_dim " << hd << " entries " << m << " path " << static_cast<int>(path);
            }
        }
    }
}

TEST_F(Attention, SoftmaxEdgeCases) {
    struct Case {
        std::vector<float> keys;  // head_dim 1, q = 1, scale 1
        std::vector<float> want;  // weights seen through values e_j
    };
    const float third = 1.0f / 3.0f;
    const std::vector<Case> cases{
        {{5.0f}, {1.0f}},                                // one entry: weight exactly 1
        {{-kInf, -kInf, -kInf}, {third, third, third}},  // all -inf: uniform
        {{kNaN, -kInf, kNaN}, {third, third, third}},    // only NaN and -inf: uniform
        {{kInf, 1.0f, 2.0f}, {kNaN, kNaN, kNaN}},        // +inf: inf - inf poisons the total
        {{2.0f, 2.0f}, {0.5f, 0.5f}},                    // equal scores
    };
    for (KernelPath path : paths()) {
        set_kernel_path(path);
        for (const Case& c : cases) {
            const std::size_t m = c.keys.size();
            // Value entries are one-hot over m elements, so out[j] is weight j.
            std::vector<float> values(m * m, 0.0f);
            for (std::size_t j = 0; j < m; ++j) values[j * m + j] = 1.0f;
            std::vector<float> keys(m * m, 0.0f);
            for (std::size_t j = 0; j < m; ++j) keys[j * m] = c.keys[j];
            // head_dim m: the query reads only element 0 of each key.
            std::vector<float> q(m, 0.0f);
            q[0] = 1.0f;
            std::vector<float> out(m), scores(m);
            attend(q, keys, values, m, m, 0, 1.0f, out, scores);
            for (std::size_t j = 0; j < m; ++j) {
                if (std::isnan(c.want[j])) {
                    EXPECT_TRUE(std::isnan(out[j]));
                } else {
                    EXPECT_EQ(out[j], c.want[j]) << "case with " << m << " keys, entry " << j;
                }
            }
        }
    }
}

// One row of the softmax as stated: scaled scores, maximum skipping NaN,
// expf of the differences summed in order from +0, times the reciprocal.
std::vector<float> reference_softmax(std::vector<float> w, float scale) {
    const std::size_t m = w.size();
    float mx = -kInf;
    for (float& x : w) {
        x = x * scale;
        if (x > mx) mx = x;
    }
    const float uniform = 1.0f / static_cast<float>(m);
    if (mx == -kInf) return std::vector<float>(m, uniform);
    float total = 0.0f;
    for (float& x : w) {
        x = std::exp(x - mx);
        total = total + x;
    }
    if (total == 0.0f) return std::vector<float>(m, uniform);
    const float inv = 1.0f / total;
    for (float& x : w) x = x * inv;
    return w;
}

TEST_F(Attention, SoftmaxKernelMatchesTheRowStatementOnBothPaths) {
    // Groups of eight rows and short groups, lengths with and without a tail
    // of fewer than eight, rows of only -inf or NaN (uniform) among live ones,
    // +inf (NaN weights), NaN scores, scores far below the maximum (results
    // that underflow to subnormals and zero).
    struct Case {
        std::size_t rows, m;
    };
    std::mt19937 rng(31);
    for (KernelPath path : paths()) {
        set_kernel_path(path);
        for (const Case& c : {Case{1, 1}, Case{1, 7}, Case{2, 8}, Case{3, 9}, Case{8, 16}, Case{8, 21}, Case{9, 5},
                              Case{16, 320}, Case{12, 43}, Case{4, 200}, Case{17, 64}}) {
            std::vector<float> s = random_vector(c.rows * c.m, rng, 8.0f);
            for (std::size_t r = 0; r < c.rows; ++r) {
                float* row = s.data() + r * c.m;
                switch (r % 6) {
                    case 1: std::fill(row, row + c.m, -kInf); break;
                    case 2: row[c.m / 2] = kNaN; break;
                    case 3: row[c.m - 1] = r % 12 == 3 ? kInf : -200.0f; break;
                    case 4:
                        for (std::size_t j = 0; j < c.m; ++j) row[j] = j % 3 ? kNaN : -kInf;
                        break;
                    case 5:
                        for (std::size_t j = 0; j < c.m; ++j) row[j] = row[j] * 20.0f;
                        break;
                    default: break;
                }
            }
            const float scale = 0.125f + static_cast<float>(c.m % 5) * 0.1f;
            std::vector<float> want;
            for (std::size_t r = 0; r < c.rows; ++r) {
                const std::vector<float> row =
                    reference_softmax(std::vector<float>(s.begin() + static_cast<long>(r * c.m),
                                                         s.begin() + static_cast<long>((r + 1) * c.m)),
                                      scale);
                want.insert(want.end(), row.begin(), row.end());
            }
            kernels::table().softmax(s.data(), c.rows, c.m, scale);
            EXPECT_TRUE(same_bits(s, want)) << c.rows << " rows of " << c.m << ", path " << static_cast<int>(path);
        }
    }
}

TEST_F(Attention, ScoreAndWeightedSumKernelsMatchTheirStatementsOnBothPaths) {
    // Every tile of queries or weight rows (1 to 13 of them: sixes, fours,
    // twos and ones), keys and values with and without a tail of fewer than
    // eight, odd head widths, strides wider than the data.
    struct Case {
        std::size_t nq, m, hd;
    };
    std::mt19937 rng(37);
    for (KernelPath path : paths()) {
        set_kernel_path(path);
        for (const Case& c :
             {Case{1, 1, 1}, Case{2, 7, 3}, Case{3, 16, 8}, Case{4, 9, 64}, Case{5, 33, 17}, Case{6, 16, 64},
              Case{7, 40, 12}, Case{8, 13, 16}, Case{12, 64, 32}, Case{13, 23, 9}, Case{6, 5, 130}, Case{12, 16, 40}}) {
            const std::size_t stride = c.hd + 3, kt_stride = (c.m + 7) / 8 * 8 + 8, os = c.m + 5, vs = c.hd + 2;
            const std::vector<float> q = random_vector(c.nq * c.hd, rng);
            const std::vector<float> rows = random_vector(c.m * stride, rng);
            std::vector<float> kt(c.hd * kt_stride, 0.0f);
            for (std::size_t j = 0; j < c.m; ++j)
                for (std::size_t d = 0; d < c.hd; ++d) kt[d * kt_stride + j] = rows[j * stride + d];
            std::vector<float> want(c.nq * os, -1.0f), got = want, got_t = want;
            for (std::size_t i = 0; i < c.nq; ++i)
                for (std::size_t j = 0; j < c.m; ++j) {
                    float acc = 0.0f;
                    for (std::size_t d = 0; d < c.hd; ++d) acc = acc + q[i * c.hd + d] * rows[j * stride + d];
                    want[i * os + j] = acc;
                }
            kernels::table().dots(q.data(), c.nq, c.hd, rows.data(), stride, c.m, got.data(), os);
            kernels::table().dots_t(q.data(), c.nq, c.hd, kt.data(), kt_stride, c.m, got_t.data(), os);
            EXPECT_TRUE(same_bits(got, want))
                << "dots " << c.nq << "x" << c.m << "x" << c.hd << " path " << static_cast<int>(path);
            EXPECT_TRUE(same_bits(got_t, want))
                << "dots_t " << c.nq << "x" << c.m << "x" << c.hd << " path " << static_cast<int>(path);

            // Weighted sums: nq weight rows of m against m value rows of hd.
            const std::vector<float> w = random_vector(c.nq * c.m, rng);
            const std::vector<float> v = random_vector(c.m * vs, rng);
            const std::size_t wos = c.hd + 1;
            std::vector<float> wsum(c.nq * wos, -1.0f), wgot = wsum;
            for (std::size_t r = 0; r < c.nq; ++r)
                for (std::size_t d = 0; d < c.hd; ++d) {
                    float acc = 0.0f;
                    for (std::size_t j = 0; j < c.m; ++j) acc = v[j * vs + d] * w[r * c.m + j] + acc;
                    wsum[r * wos + d] = acc;
                }
            kernels::table().weighted_sums(w.data(), c.nq, c.m, v.data(), vs, c.hd, wgot.data(), wos);
            EXPECT_TRUE(same_bits(wgot, wsum))
                << "weighted_sums " << c.nq << "x" << c.m << "x" << c.hd << " path " << static_cast<int>(path);
        }
    }
}

TEST_F(Attention, OneEntryReturnsExactlyThatValueHead) {
    std::mt19937 rng(11);
    const std::vector<float> q = random_vector(64, rng, 30.0f);
    const std::vector<float> keys = random_vector(256, rng, 30.0f);
    const std::vector<float> values = random_vector(256, rng);
    std::vector<float> out(64), scores(1);
    attend(q, keys, values, 1, 256, 2, attention_scale(64), out, scores);
    EXPECT_TRUE(same_bits(out, std::vector<float>(values.begin() + 128, values.begin() + 192)));
}

TEST_F(Attention, AttendRangeChecks) {
    std::vector<float> q(4), out(4), scores(2), kv(2 * 8);
    EXPECT_NO_THROW(attend(q, kv, kv, 2, 8, 1, 1.0f, out, scores));
    EXPECT_THROW(attend(q, kv, kv, 3, 8, 1, 1.0f, out, scores), InternalFault);  // entries past the buffer
    EXPECT_THROW(attend(q, kv, kv, 2, 8, 2, 1.0f, out, scores), InternalFault);  // head past the entry
    EXPECT_THROW(attend(q, kv, kv, 2, 8, 1, 1.0f, out, std::span<float>(scores).first(1)), InternalFault);
    std::vector<float> out3(3);
    EXPECT_THROW(attend(q, kv, kv, 2, 8, 1, 1.0f, out3, scores), InternalFault);
}

TEST(HeadLayoutTest, FromTheConfigurationAndChecked) {
    ModelConfig c;  // d_model 512, 8 query heads, 4 key/value heads
    const HeadLayout l = head_layout(c);
    EXPECT_EQ(l.num_heads, 8u);
    EXPECT_EQ(l.num_kv_heads, 4u);
    EXPECT_EQ(l.head_dim, 64u);
    EXPECT_EQ(l.group(), 2u);
    EXPECT_EQ(l.q_dim(), 512u);
    EXPECT_EQ(l.kv_dim(), 256u);
    c.num_heads = 0;
    EXPECT_THROW(head_layout(c), InternalFault);
    EXPECT_NO_THROW(check_head_layout(HeadLayout{6, 3, 4}));
    EXPECT_THROW(check_head_layout(HeadLayout{6, 4, 4}), InternalFault);
    EXPECT_THROW(check_head_layout(HeadLayout{6, 0, 4}), InternalFault);
    // Caches take their layout; the model-free constructors size them from it.
    const std::vector<KvCache> self = new_self_caches(l, 3, 10), cross = new_cross_caches(l, 2, 7);
    ASSERT_EQ(self.size(), 3u);
    ASSERT_EQ(cross.size(), 2u);
    EXPECT_EQ(self[0].capacity, 10u);
    EXPECT_TRUE(self[0].keys.empty());
    EXPECT_GE(self[0].keys.capacity(), 10u * 256u);
    EXPECT_EQ(cross[1].capacity, 7u);
    EXPECT_EQ(cross[1].values.size(), 7u * 256u);
    EXPECT_EQ(cross[1].heads.group(), 2u);
}

TEST(KvCacheTest, AppendFillsInOrderAndAFullCacheIgnoresSilently) {
    KvCache c = new_kv_cache(3, HeadLayout{2, 2, 2});
    EXPECT_EQ(c.keys.size(), 12u);
    for (int i = 0; i < 5; ++i) {
        const float f = static_cast<float>(i);
        append(c, std::vector<float>{f, f, f, f}, std::vector<float>{-f, -f, -f, -f});
    }
    EXPECT_EQ(c.count, 3u);
    EXPECT_EQ(c.keys[11], 2.0f);
    EXPECT_EQ(c.values[8], -2.0f);
    KvCache d = new_kv_cache(3, HeadLayout{2, 2, 2});
    EXPECT_THROW(append(d, std::vector<float>(3), std::vector<float>(3)), InternalFault);
    EXPECT_THROW(append(d, std::vector<float>(4), std::vector<float>(5)), InternalFault);
    EXPECT_EQ(d.count, 0u);
}

// Block on d_model = num_heads * head_dim with identity projections (so q = x
// and the output is the per-head attention result) and zero norms.
AttentionBlock identity_block(std::uint64_t num_heads, std::uint64_t num_kv_heads, std::uint64_t hd) {
    AttentionBlock b;
    const std::uint64_t d = num_heads * hd;
    b.wq = identity(d);
    b.wo = identity(d);
    // wk, wv: the first kv_dim inputs.
    b.wk = identity(d);
    b.wk.out_features = num_kv_heads * hd;
    std::vector<std::uint8_t> packed;
    for (std::uint64_t g = 0; g < b.wq.packed.size() / d; ++g)
        for (std::uint64_t r = 0; r < num_kv_heads * hd; ++r) packed.push_back(b.wq.packed[g * d + r]);
    b.wk.packed = packed;
    b.wk.scales.assign(b.wk.n_groups * b.wk.out_features, 1.0f);
    b.wv = b.wk;
    b.q_norm.assign(hd, 0.0f);
    b.k_norm.assign(hd, 0.0f);
    return b;
}

TEST_F(Attention, GroupedHeadsReadTheirOwnKeyValueHead) {
    // 8 query heads, 2 key/value heads of 2 elements: heads 0-3 read kv head
    // 0, which prefers entry 0; heads 4-7 read kv head 1, which prefers entry 1.
    const AttentionBlock b = identity_block(8, 2, 2);
    KvCache cache = new_kv_cache(2, HeadLayout{8, 2, 2});
    append(cache, std::vector<float>{10, 10, -10, -10}, std::vector<float>{1, 1, 3, 3});
    append(cache, std::vector<float>{-10, -10, 10, 10}, std::vector<float>{2, 2, 4, 4});
    for (KernelPath path : paths()) {
        set_kernel_path(path);
        const std::vector<float> o = cross_attention_step(b, cache, std::vector<float>(16, 1.0f));
        for (int h = 0; h < 8; ++h) {
            const float want = h < 4 ? 1.0f : 4.0f;
            EXPECT_NEAR(o[2 * h], want, 1e-5f) << "head " << h;
            EXPECT_NEAR(o[2 * h + 1], want, 1e-5f) << "head " << h;
        }
    }
}

TEST_F(Attention, CrossStepMatchesPerHeadAttend) {
    // Eight query heads share one key/value head (the widest grouping); head
    // sizes up to 128 score from transposed chunks of keys, 136 from
    // in-register transposes.
    std::mt19937 rng(5);
    for (KernelPath path : paths()) {
        set_kernel_path(path);
        for (std::uint64_t hd : {9u, 64u, 136u}) {
            const AttentionBlock b = identity_block(8, 1, hd);
            KvCache cache = new_kv_cache(21, HeadLayout{8, 1, hd});
            for (int i = 0; i < 21; ++i) append(cache, random_vector(hd, rng), random_vector(hd, rng));
            const std::vector<float> x = random_vector(8 * hd, rng);
            const std::vector<float> o = cross_attention_step(b, cache, x);
            for (std::uint64_t h = 0; h < 8; ++h) {
                std::vector<float> q(x.begin() + static_cast<long>(h * hd),
                                     x.begin() + static_cast<long>((h + 1) * hd));
                rms_norm(q, b.q_norm);
                const std::vector<float> want =
                    reference_attend(q, cache.keys, cache.values, 21, hd, 0, attention_scale(hd));
                EXPECT_TRUE(same_bits(std::vector<float>(o.begin() + static_cast<long>(h * hd),
                                                         o.begin() + static_cast<long>((h + 1) * hd)),
                                      want))
                    << "head " << h << " head_dim " << hd;
            }
        }
    }
}

TEST_F(Attention, BlockAndCacheOfDifferentLayoutsFault) {
    // Two query heads in the block, four in the cache's layout.
    const AttentionBlock b = identity_block(2, 1, 4);
    const RopeTable rope = make_rope_table(4, 2, 4, 10000.0f);
    KvCache cache = new_kv_cache(3, HeadLayout{4, 1, 4});
    EXPECT_THROW(cross_attention_step(b, cache, std::vector<float>(8, 1.0f)), InternalFault);
    EXPECT_THROW(self_attention_step(b, cache, rope, std::vector<float>(8, 1.0f)), InternalFault);
    EXPECT_EQ(cache.count, 0u);
}

TEST_F(Attention, EmptyCrossCacheContributesZero) {
    const AttentionBlock b = identity_block(2, 1, 4);
    const KvCache cache = new_kv_cache(5, HeadLayout{2, 1, 4});
    const std::vector<float> o = cross_attention_step(b, cache, std::vector<float>(8, 3.0f));
    EXPECT_EQ(o, std::vector<float>(8, 0.0f));
}

TEST_F(Attention, SelfStepSeesItselfFirstAndAFullCacheKeepsAnswering) {
    const RopeTable rope = make_rope_table(8, 2, 4, 10000.0f);
    const AttentionBlock b = identity_block(2, 1, 4);
    std::mt19937 rng(9);
    KvCache cache = new_kv_cache(3, HeadLayout{2, 1, 4});
    std::vector<std::vector<float>> xs;
    std::vector<std::vector<float>> outs;
    for (int i = 0; i < 3; ++i) {
        xs.push_back(random_vector(8, rng));
        outs.push_back(self_attention_step(b, cache, rope, xs.back()));
    }
    EXPECT_EQ(cache.count, 3u);
    // First step: only itself, weight 1, so the output is its own value head.
    EXPECT_TRUE(same_bits(std::vector<float>(outs[0].begin(), outs[0].begin() + 4),
                          std::vector<float>(xs[0].begin(), xs[0].begin() + 4)));
    // A full cache drops the new entry without a fault and attends to the
    // three held, so the same input gives the same answer again.
    const std::vector<float> keys = cache.keys;
    const std::vector<float> x = random_vector(8, rng);
    const std::vector<float> o1 = self_attention_step(b, cache, rope, x);
    const std::vector<float> o2 = self_attention_step(b, cache, rope, x);
    EXPECT_EQ(cache.count, 3u);
    EXPECT_EQ(cache.keys, keys);
    EXPECT_TRUE(same_bits(o1, o2));
}

TEST_F(Attention, FillCrossCacheReplacesEntries) {
    const AttentionBlock b = identity_block(2, 1, 4);
    std::mt19937 rng(13);
    const std::vector<float> E = random_vector(3 * 8, rng);
    KvCache cache = new_kv_cache(3, HeadLayout{2, 1, 4});
    fill_cross_cache(b, E, 3, cache);
    const std::vector<float> keys = cache.keys;
    fill_cross_cache(b, E, 3, cache);
    EXPECT_EQ(cache.count, 3u);
    EXPECT_EQ(cache.keys, keys);
    // Values are the first kv_dim inputs, unnormalised; keys are normalised.
    for (int i = 0; i < 3; ++i) {
        for (int d = 0; d < 4; ++d)
            EXPECT_EQ(cache.values[static_cast<std::size_t>(4 * i + d)], E[static_cast<std::size_t>(8 * i + d)]);
    }
    std::vector<float> k0(E.begin(), E.begin() + 4);
    rms_norm(k0, b.k_norm);
    EXPECT_EQ(std::vector<float>(keys.begin(), keys.begin() + 4), k0);
}

TEST_F(Attention, EncoderAttendsToEveryTokenIncludingLaterOnes) {
    const RopeTable rope = make_rope_table(8, 2, 4, 10000.0f);
    const AttentionBlock b = identity_block(2, 1, 4);
    std::mt19937 rng(17);
    std::vector<float> X = random_vector(5 * 8, rng);
    const std::vector<float> O = encoder_self_attention(b, X, 5, rope, HeadLayout{2, 1, 4});
    X[4 * 8 + 1] += 1.0f;  // change the last token only
    const std::vector<float> P = encoder_self_attention(b, X, 5, rope, HeadLayout{2, 1, 4});
    for (int t = 0; t < 5; ++t) {
        bool differs = false;
        for (int d = 0; d < 8; ++d)
            differs |= O[static_cast<std::size_t>(8 * t + d)] != P[static_cast<std::size_t>(8 * t + d)];
        EXPECT_TRUE(differs) << "token " << t << " did not see the change";
    }
    EXPECT_THROW(encoder_self_attention(b, X, 5, rope, HeadLayout{2, 2, 4}), InternalFault);
    // Five positions need five rotary rows.
    EXPECT_THROW(encoder_self_attention(b, X, 5, make_rope_table(4, 2, 4, 1.0f), HeadLayout{2, 1, 4}), InternalFault);
}

TEST_F(Attention, EncoderMatchesPerHeadStatementOnBothPaths) {
    // Identity projections: queries are the normalised, rotated inputs; keys
    // and values the first kv_dim inputs. 41 tokens cover full blocks of keys
    // and a remainder; groups of 1, 2, 3, 4 and 6 query heads per key/value
    // head (tokens are attended several at a time, the last batch short);
    // heads of 8 to 64 elements, whole and partial value slices. One encoder
    // scratch serves every case in turn, as it serves every layer: what an
    // earlier, larger or differently shaped case left in it must not matter.
    struct Case {
        std::uint64_t heads, kv_heads, hd, n;
    };
    std::mt19937 rng(23);
    EncoderScratch shared;
    for (KernelPath path : paths()) {
        set_kernel_path(path);
        for (const Case& c : {Case{4, 2, 12, 41}, Case{6, 2, 8, 37}, Case{2, 2, 64, 9}, Case{3, 3, 20, 17},
                              Case{8, 2, 24, 50}, Case{6, 1, 40, 33}}) {
            const std::uint64_t d = c.heads * c.hd, kv_dim = c.kv_heads * c.hd;
            const RopeTable rope = make_rope_table(c.n, c.hd / 2, c.hd, 10000.0f);
            const AttentionBlock b = identity_block(c.heads, c.kv_heads, c.hd);
            const std::vector<float> X = random_vector(c.n * d, rng);
            const std::vector<float> O = encoder_self_attention(b, X, c.n, rope, HeadLayout{c.heads, c.kv_heads, c.hd});
            const std::span<const float> reused =
                encoder_self_attention(b, X, c.n, rope, HeadLayout{c.heads, c.kv_heads, c.hd}, shared);
            ASSERT_TRUE(same_bits(std::vector<float>(reused.begin(), reused.end()), O)) << "case heads " << c.heads;
            std::vector<float> Q = X, K(c.n * kv_dim), V(c.n * kv_dim);
            for (std::uint64_t j = 0; j < c.n; ++j) {
                for (std::uint64_t e = 0; e < kv_dim; ++e) K[j * kv_dim + e] = V[j * kv_dim + e] = X[j * d + e];
                for (std::uint64_t h = 0; h < c.heads; ++h)
                    rms_norm(std::span<float>(Q).subspan(j * d + h * c.hd, c.hd), b.q_norm);
                for (std::uint64_t h = 0; h < c.kv_heads; ++h)
                    rms_norm(std::span<float>(K).subspan(j * kv_dim + h * c.hd, c.hd), b.k_norm);
            }
            apply_rope(rope, Q, c.n, c.heads, c.hd, 0);
            apply_rope(rope, K, c.n, c.kv_heads, c.hd, 0);
            const std::uint64_t group = c.heads / c.kv_heads;
            for (std::uint64_t i = 0; i < c.n; ++i) {
                for (std::uint64_t h = 0; h < c.heads; ++h) {
                    const auto at = [&](const std::vector<float>& v, std::uint64_t off) {
                        return std::vector<float>(v.begin() + static_cast<long>(off),
                                                  v.begin() + static_cast<long>(off + c.hd));
                    };
                    const std::vector<float> want =
                        reference_attend(at(Q, i * d + h * c.hd), K, V, c.n, kv_dim, h / group, attention_scale(c.hd));
                    ASSERT_TRUE(same_bits(at(O, i * d + h * c.hd), want))
                        << "token " << i << " head " << h << " case heads " << c.heads << " path "
                        << static_cast<int>(path);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tovrel
