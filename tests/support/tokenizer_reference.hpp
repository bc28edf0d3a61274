// The tokenizer's two encodings written the plain, slow way, for tests and
// fuzzing to compare against: score merging rescans every pair after each
// merge, longest match tries every end at every position.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.hpp"
#include "tokenizer.hpp"

namespace tovrel {

// The encoding rules written out directly (quadratic, no cleverness), to check
// the tokenizer against on many small random cases.
struct DirectEncoder {
    // Held by reference, so the tokenizer must outlive this encoder.
    const Tokenizer& tk;
    // What the cases exercised: merges, passes with a tie for the best score,
    // and adjacent pairs whose piece scores -inf or NaN.
    mutable std::size_t merges = 0;
    // Mutable because encoding is const. The counters add up over all calls and nothing here
    // resets them.
    mutable std::size_t ties = 0;
    mutable std::size_t unmergeable = 0;

    // Trims the ends, puts one marker in front and turns each inner run of white space into one
    // marker, so " a  b " becomes marker, a, marker, b. Text of white space alone gives an empty
    // string without a marker.
    static std::string normalise(std::string_view text) {
        const std::string_view t = trim_white_space(text);
        if (t.empty()) return "";
        std::string out(WORD_MARKER);
        std::size_t i = 0;
        while (i < t.size()) {
            if (white_space_len_at(t, i) == 0) {
                out += t[i++];
                continue;
            }
            while (std::size_t n = white_space_len_at(t, i)) i += n;
            out += WORD_MARKER;
        }
        return out;
    }

    static std::string byte_token(unsigned char b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        return buf;
    }

    std::uint32_t fallback(unsigned char b) const { return tk.id_of(byte_token(b)).value_or(UNK_ID); }

    // Characters are the well-formed UTF-8 sequences; any other byte stands alone.
    static std::size_t char_len(std::string_view s, std::size_t i) {
        if (static_cast<unsigned char>(s[i]) < 0xC0) return 1;
        // The shortest valid length is the whole character, since a lead byte with too few
        // followers is not valid: E2 82 AC fails at 2 and passes at 3.
        for (std::size_t n = 2; n <= 4 && i + n <= s.size(); ++n)
            if (is_valid_utf8(s.substr(i, n))) return n;
        return 1;
    }

    std::vector<std::uint32_t> by_scores(std::string_view norm) const {
        std::vector<std::pair<std::string, std::uint32_t>> syms;
        for (std::size_t i = 0; i < norm.size();) {
            const std::size_t n = char_len(norm, i);
            const std::string ch(norm.substr(i, n));
            if (const auto found = tk.id_of(ch)) {
                syms.emplace_back(ch, *found);
            } else {
                // A character without a piece becomes one symbol per byte. Its text is the
                // spelled-out token such as "<0xE2>", not the raw byte, and later pair lookups
                // join that spelling.
                for (const char c : ch)
                    syms.emplace_back(byte_token(static_cast<unsigned char>(c)),
                                      fallback(static_cast<unsigned char>(c)));
            }
            i += n;
        }
        while (syms.size() >= 2) {
            float best = -INFINITY;
            std::size_t best_at = SIZE_MAX;
            std::uint32_t best_id = 0;
            for (std::size_t i = 0; i + 1 < syms.size(); ++i) {
                const auto found = tk.id_of(syms[i].first + syms[i + 1].first);
                if (!found) continue;
                // Written as a negated comparison so that NaN counts along with -inf. Neither can
                // pass the strict test below, so such pairs are never merged.
                if (!(tk.score(*found) > -INFINITY)) ++unmergeable;
                // Must come before the update, or each new best would tie with itself. It counts
                // pairs equal to the best so far: scores 2, 2, 2 add two.
                if (best_at != SIZE_MAX && tk.score(*found) == best) ++ties;
                // Strictly greater keeps the leftmost of equal pairs: in "aaa" with a piece "aa",
                // the first two letters merge.
                if (tk.score(*found) > best) {
                    best = tk.score(*found);
                    best_at = i;
                    best_id = *found;
                }
            }
            if (best_at == SIZE_MAX) break;
            ++merges;
            // The joined text is built before the right-hand symbol is erased. Each pass shortens
            // the list by one, so the loop ends.
            syms[best_at] = {syms[best_at].first + syms[best_at + 1].first, best_id};
            syms.erase(syms.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
        }
        std::vector<std::uint32_t> out;
        for (const auto& s : syms) out.push_back(s.second);
        return out;
    }

    std::vector<std::uint32_t> longest_match(std::string_view norm) const {
        const auto cont = [&](std::size_t i) { return (static_cast<unsigned char>(norm[i]) & 0xC0) == 0x80; };
        std::vector<std::uint32_t> out;
        std::size_t p = 0;
        while (p < norm.size()) {
            std::size_t e = std::min(p + tk.max_piece_len(), norm.size());
            // Moves a cut inside a character back to its start. At the very end there is no byte
            // to look at, so `cont` must not be called.
            if (e < norm.size())
                while (e > p && cont(e)) --e;
            bool matched = false;
            while (e > p) {
                const std::string_view cand = norm.substr(p, e - p);
                if (is_valid_utf8(cand) && tk.id_of(cand)) {
                    out.push_back(*tk.id_of(cand));
                    p = e;
                    matched = true;
                    break;
                }
                // Steps back one whole character: after "a" and a three-byte character, the end
                // goes from 4 to 1.
                do --e;
                while (e > p && cont(e));
            }
            // Consumes a single byte, so the loop always advances; a character without a piece
            // yields one id per byte.
            if (!matched) out.push_back(fallback(static_cast<unsigned char>(norm[p++])));
        }
        return out;
    }

    std::vector<std::uint32_t> encode(std::string_view text) const {
        const std::string norm = normalise(text);
        if (norm.empty()) return {};
        // Both paths expect normalised text.
        return tk.has_scores() ? by_scores(norm) : longest_match(norm);
    }
};

}  // namespace tovrel
