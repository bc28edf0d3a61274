// Rotary position embedding: a table of cosines and sines built once, and the
// in-place rotation of query/key heads by position. Element k of a head turns
// together with element k + half; an odd head keeps its last element.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tovrel {

struct RopeTable {
    std::vector<float> cos;  // rows x half, cos[p * half + k]
    std::vector<float> sin;  // same shape
    std::uint64_t rows = 0;
    std::uint64_t half = 0;
};

// angle(p, k) = f32(p) / powf(theta, (f32(k) * 2) / f32(head_dim)).
RopeTable make_rope_table(std::uint64_t rows, std::uint64_t half, std::uint64_t head_dim, float rope_theta);

// x holds n_pos x n_heads x head_dim values (position, then head, then
// element); every head of position i is rotated by table row start + i. A row
// outside the table or a head outside x is an InternalFault.
void apply_rope(const RopeTable& table, std::span<float> x, std::uint64_t n_pos, std::uint64_t n_heads,
                std::uint64_t head_dim, std::uint64_t start);

}  // namespace tovrel
