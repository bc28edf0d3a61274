// Ordering floats by IEEE 754 totalOrder through unsigned keys (greedy
// choice of a token, ranking of scores).
#pragma once

#include <cstdint>
#include <cstring>

namespace tovrel {

// IEEE 754 totalOrder as an unsigned key: a <= b in totalOrder exactly when
// key(a) <= key(b).
inline std::uint32_t total_order_key(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
}

}  // namespace tovrel
