// Longest-match encoding written the plain way, for comparing the tokenizer
// against: at each position every candidate end is tried, longest first, and
// looked up with id_of. Quadratic in the worst case; for tests and fuzzing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"
#include "tokenizer.hpp"

namespace tovrel {

inline std::vector<std::uint32_t> longest_match_reference(const Tokenizer& tk, std::string_view text) {
    const std::string s = normalise_for_encoding(text);
    const auto is_continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    std::vector<std::uint32_t> out;
    std::size_t p = 0;
    while (p < s.size()) {
        bool matched = false;
        for (std::size_t e = std::min(s.size(), p + tk.max_piece_len()); e > p && !matched; --e) {
            if (e < s.size() && is_continuation(e)) continue;
            const std::string_view candidate = std::string_view(s).substr(p, e - p);
            if (!is_valid_utf8(candidate)) continue;
            if (const auto id = tk.id_of(candidate)) {
                out.push_back(*id);
                p = e;
                matched = true;
            }
        }
        if (!matched) {
            static const char* const hex = "0123456789ABCDEF";
            const auto b = static_cast<unsigned char>(s[p]);
            const std::string byte_token = std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">";
            out.push_back(tk.id_of(byte_token).value_or(UNK_ID));
            ++p;
        }
    }
    return out;
}

}  // namespace tovrel
