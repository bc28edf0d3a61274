/*
 * Does the trigonometry once, then reuses it for each rotation. make_rope_table fills one row per
 * position, and apply_rope checks the bounds, picks the row for each position and passes it with
 * that position's heads to the rotate_heads kernel, which is given raw pointers.
 */
#include "rope.hpp"

#include <cmath>

#include "fault.hpp"
#include "kernels/table.hpp"

namespace tovrel {

RopeTable make_rope_table(std::uint64_t rows, std::uint64_t half, std::uint64_t head_dim, float rope_theta) {
    std::uint64_t entries = 0;
    // A wrapped product would size the vectors too small, and the loops below would write past
    // their ends.
    if (__builtin_mul_overflow(rows, half, &entries)) internal_fault("make_rope_table: rows x half overflows 64 bits");
    RopeTable t;
    t.rows = rows;
    t.half = half;
    t.cos.assign(entries, 0.0f);
    t.sin.assign(entries, 0.0f);
    const float hd = static_cast<float>(head_dim);
    // The frequencies depend on k alone: computed once per column, the same
    // values as per entry.
    std::vector<float> freq(half);
    // With head_dim 8 and rope_theta 10000, columns 0 to 3 get exponents 0, 0.25, 0.5 and 0.75, so
    // divisors of about 1, 10, 100 and 1000.
    for (std::uint64_t k = 0; k < half; ++k) {
        const float e = (static_cast<float>(k) * 2.0f) / hd;
        freq[k] = std::pow(rope_theta, e);
    }
    for (std::uint64_t p = 0; p < rows; ++p) {
        const float pf = static_cast<float>(p);
        for (std::uint64_t k = 0; k < half; ++k) {
            const float angle = pf / freq[k];
            t.cos[p * half + k] = std::cos(angle);
            t.sin[p * half + k] = std::sin(angle);
        }
    }
    return t;
}

void apply_rope(const RopeTable& table, std::span<float> x, std::uint64_t n_pos, std::uint64_t n_heads,
                std::uint64_t head_dim, std::uint64_t start) {
    const std::uint64_t half = table.half;
    // Pairs (k, k + half) must stay inside one head.
    check(half <= head_dim / 2, "apply_rope: table half-width exceeds the head");
    for (std::uint64_t i = 0; i < n_pos; ++i) {
        const std::uint64_t p = start + i;
        check(p < table.rows && (p + 1) * half <= table.cos.size() && (p + 1) * half <= table.sin.size(),
              "apply_rope: position beyond the rotary table");
        const float* c = table.cos.data() + p * half;
        const float* s = table.sin.data() + p * half;
        const std::uint64_t off = head_dim * n_heads * i;
        // Testing off first keeps the unsigned subtraction from wrapping.
        check(off <= x.size() && head_dim * n_heads <= x.size() - off, "apply_rope: head outside the vector");
        kernels::table().rotate_heads(x.data() + off, n_heads, head_dim, half, c, s);
    }
}

}  // namespace tovrel
