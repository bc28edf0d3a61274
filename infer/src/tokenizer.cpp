#include "tokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fault.hpp"
#include "text.hpp"

namespace tovrel {

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

// FNV-1a over bytes: fixed (no seed), and easy to extend one byte at a time,
// which longest match uses to hash all prefixes at a position in one pass.
inline std::uint64_t hash_step(std::uint64_t h, char c) {
    return (h ^ static_cast<unsigned char>(c)) * FNV_PRIME;
}

std::uint64_t hash_bytes(std::string_view s) {
    std::uint64_t h = FNV_OFFSET;
    for (char c : s) h = hash_step(h, c);
    return h;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 character at s[pos], or 0 when the bytes
// there are not one (malformed, or cut off by the end of `s`).
std::size_t valid_char_len(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return 1;
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || n > s.size() - pos || !is_valid_utf8(s.substr(pos, n))) return 0;
    return n;
}

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Writes the byte token text "<0xHH>" of `b`.
void append_byte_token(std::string& out, unsigned char b) {
    out += "<0x";
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 15];
    out += '>';
}

}  // namespace

std::string normalise_for_encoding(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    std::string out;
    if (t.empty()) return out;
    out.reserve(t.size() + WORD_MARKER.size());
    out += WORD_MARKER;
    std::size_t pos = 0;
    while (pos < t.size()) {
        std::size_t run = pos;
        while (std::size_t len = white_space_len_at(t, run)) run += len;
        if (run != pos) {
            out += WORD_MARKER;
            pos = run;
            continue;
        }
        // Copy up to the next byte that could start a White_Space character:
        // ASCII blanks and controls 09..0D and 20, or the lead bytes C2, E1, E2, E3.
        std::size_t end = pos + 1;
        while (end < t.size()) {
            const auto b = static_cast<unsigned char>(t[end]);
            if (b == 0x20 || (b >= 0x09 && b <= 0x0D) || b == 0xC2 || (b >= 0xE1 && b <= 0xE3)) break;
            ++end;
        }
        out.append(t, pos, end - pos);
        pos = end;
    }
    return out;
}


Tokenizer::Tokenizer() {
    byte_ids_.fill(UNK_ID);
    ascii_ids_.fill(EMPTY_SLOT);
}

Tokenizer from_vocab_text(std::string_view text) {
    Tokenizer tk;
    bool any_tab = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::string_view line;
        const std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            line = text.substr(pos);  // a carriage return at the very end stays
            pos = text.size();
        } else {
            line = text.substr(pos, lf - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = lf + 1;
        }
        std::string_view piece = line;
        float score = 0.0f;
        const std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos) {
            any_tab = true;
            piece = line.substr(0, tab);
            score = parse_f32(trim_white_space(line.substr(tab + 1))).value_or(0.0f);
        }
        tk.bytes_ += piece;
        tk.ends_.push_back(tk.bytes_.size());
        tk.scores_.push_back(score);
        if (piece.size() > tk.max_piece_len_) tk.max_piece_len_ = piece.size();
    }
    if (!any_tab) {
        tk.scores_.clear();
        tk.scores_.shrink_to_fit();
    }

    const std::size_t count = tk.ends_.size();
    // Ids are 32-bit and EMPTY_SLOT is reserved; a text with this many lines
    // would be over 4 GiB.
    check(count < Tokenizer::EMPTY_SLOT, "vocabulary has more entries than 32-bit token ids can number");
    if (count > 0) {
        std::size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        tk.table_.assign(capacity, Tokenizer::Slot{Tokenizer::EMPTY_SLOT, 0});
        const std::size_t mask = capacity - 1;
        for (std::size_t id = 0; id < count; ++id) {
            const std::string_view p = tk.piece_at(id);
            const std::uint64_t h = hash_bytes(p);
            const auto tag = static_cast<std::uint32_t>(h >> 32);
            std::size_t i = static_cast<std::size_t>(h) & mask;
            while (true) {
                Tokenizer::Slot& slot = tk.table_[i];
                if (slot.id == Tokenizer::EMPTY_SLOT) {
                    slot = {static_cast<std::uint32_t>(id), tag};
                    break;
                }
                if (slot.tag == tag && tk.piece_at(slot.id) == p) {
                    slot.id = static_cast<std::uint32_t>(id);  // a later line wins
                    break;
                }
                i = (i + 1) & mask;
            }
        }
    }

    tk.inner_pairs_.assign(65536 / 64, 0);
    for (std::size_t id = 0; id < count; ++id) {
        const std::string_view p = tk.piece_at(id);
        for (std::size_t i = 1; i < p.size(); ++i) {
            const std::size_t pair = 256 * static_cast<unsigned char>(p[i - 1]) + static_cast<unsigned char>(p[i]);
            tk.inner_pairs_[pair / 64] |= std::uint64_t{1} << (pair % 64);
        }
    }
    if (tk.id_of(WORD_MARKER)) {
        tk.merges_stop_at_markers_ = true;
        for (std::size_t id = 0; id < count && tk.merges_stop_at_markers_; ++id) {
            const std::string_view p = tk.piece_at(id);
            if (p.size() > 1 && p.find(WORD_MARKER, 1) != std::string_view::npos) tk.merges_stop_at_markers_ = false;
        }
    }

    for (unsigned c = 0; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        tk.ascii_ids_[c] = tk.id_of(std::string_view(&ch, 1)).value_or(Tokenizer::EMPTY_SLOT);
    }
    std::string token;
    for (unsigned b = 0; b < 256; ++b) {
        token.clear();
        append_byte_token(token, static_cast<unsigned char>(b));
        tk.byte_ids_[b] = tk.id_of(token).value_or(UNK_ID);
    }
    return tk;
}

std::optional<std::uint32_t> Tokenizer::find(std::string_view text, std::uint64_t hash) const {
    if (table_.empty() || text.size() > max_piece_len_) return std::nullopt;
    const std::size_t mask = table_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const Slot& slot = table_[i];
        if (slot.id == EMPTY_SLOT) return std::nullopt;
        if (slot.tag == tag && piece_at(slot.id) == text) return slot.id;
    }
}

std::optional<std::uint32_t> Tokenizer::id_of(std::string_view text) const {
    if (text.size() > max_piece_len_) return std::nullopt;
    return find(text, hash_bytes(text));
}

std::string_view Tokenizer::piece(std::uint32_t id) const {
    check(id < ends_.size(), "token id outside the vocabulary");
    return piece_at(id);
}

float Tokenizer::score(std::uint32_t id) const {
    check(id < ends_.size(), "token id outside the vocabulary");
    return scores_.empty() ? 0.0f : scores_[id];
}

std::vector<std::uint32_t> Tokenizer::encode_text(std::string_view text) const {
    std::vector<std::uint32_t> out;
    const std::string normalised = normalise_for_encoding(text);
    if (normalised.empty()) return out;
    if (has_scores())
        encode_by_scores(normalised, out);
    else
        encode_longest_match(normalised, out);
    return out;
}

// Score merging. The rule: while two or more symbols remain, merge the
// adjacent pair whose concatenation is a piece with the highest score (the
// leftmost among equal scores; -inf and NaN never), one merge at a time.
//
// Rescanning all pairs after every merge is quadratic. Instead every adjacent
// pair that forms a mergeable piece sits in a priority queue ordered by score,
// then by position. A merge changes only the two adjacencies around the new
// symbol; those are pushed, and entries whose symbols have since changed are
// recognised as stale when they reach the top and dropped. The score of a pair
// depends only on its text, so the queue's best live entry is always the pair
// the rule picks, and the merges happen in the same order.
//
// Some boundaries between symbols can never be merged across: the start of
// a marker symbol when no piece holds the marker's bytes after its start
// (merges_stop_at_markers_), and any boundary between two bytes that never
// stand side by side inside a piece (inner_pairs_). The stretches between
// such boundaries never interact: the merges inside one stretch, in their
// global order, are exactly the merges the rule makes on that stretch alone.
// So each stretch is merged and emitted as soon as it has been read, which
// keeps the queue and the working memory small.
void Tokenizer::encode_by_scores(std::string_view normalised, std::vector<std::uint32_t>& out) const {
    check(inner_pairs_.size() == 65536 / 64, "score merging on a tokenizer without its pair table");
    constexpr std::size_t NONE = SIZE_MAX;
    struct Symbol {
        std::size_t begin;  // text is work[begin, end)
        std::size_t end;
        std::size_t prev;   // neighbours in the current sequence, NONE at the ends
        std::size_t next;   // of its stretch
        std::uint32_t id;
        bool alive;
    };
    struct Candidate {
        std::size_t left;     // index of the left symbol; indices grow from left to right
        std::uint32_t order;  // the score as an unsigned key (score_key)
        std::uint32_t id;     // id of the concatenation
    };
    // Heap order, best at the top: highest score, then the leftmost pair.
    const auto lower = [](const Candidate& a, const Candidate& b) {
        if (a.order != b.order) return a.order < b.order;
        return a.left > b.left;
    };
    // Maps scores other than NaN to integers of the same order; -0 and +0
    // compare equal as floats, so they get one key.
    const auto score_key = [](float s) {
        std::uint32_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        if (bits == 0x80000000u) bits = 0;
        return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    };

    // The symbols of the current stretch. Their texts are laid out side by
    // side in `work`, so that the text of two adjacent symbols is one
    // contiguous span. A character without a piece contributes the byte token
    // text of each of its bytes.
    std::string work;
    std::vector<Symbol> symbols;
    std::vector<Candidate> heap;

    // The candidate for the pair (left, right), if its concatenation is a
    // piece that may be merged.
    const auto candidate = [&](std::size_t left, std::size_t right) -> std::optional<Candidate> {
        const std::size_t begin = symbols[left].begin;
        const std::size_t length = symbols[right].end - begin;
        if (length > max_piece_len_) return std::nullopt;
        const std::string_view text = std::string_view(work).substr(begin, length);
        const auto id = find(text, hash_bytes(text));
        if (!id) return std::nullopt;
        const float s = scores_[*id];
        if (!(s > -INFINITY)) return std::nullopt;  // -inf and NaN are never merged
        return Candidate{left, score_key(s), *id};
    };
    const auto push = [&](std::size_t left, std::size_t right) {
        if (left == NONE || right == NONE) return;
        if (const auto c = candidate(left, right)) {
            heap.push_back(*c);
            std::push_heap(heap.begin(), heap.end(), lower);
        }
    };
    // Merges the current stretch to the end, emits its ids and starts a new one.
    const auto finish_stretch = [&] {
        heap.clear();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
            if (const auto c = candidate(i, i + 1)) heap.push_back(*c);
        std::make_heap(heap.begin(), heap.end(), lower);
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), lower);
            const Candidate c = heap.back();
            heap.pop_back();
            Symbol& left = symbols[c.left];
            // Stale unless the pair is unchanged: a symbol merged into its left
            // neighbour is dead, and a merge on either side makes the
            // concatenation longer than the piece (a live symbol keeps its start).
            if (!left.alive || left.next == NONE) continue;
            Symbol& right = symbols[left.next];
            if (right.end - left.begin != ends_[c.id] - (c.id == 0 ? 0 : ends_[c.id - 1])) continue;
            left.end = right.end;
            left.id = c.id;
            left.next = right.next;
            right.alive = false;
            if (left.next != NONE) symbols[left.next].prev = c.left;
            push(left.prev, c.left);
            push(c.left, left.next);
        }
        for (const Symbol& sym : symbols)
            if (sym.alive) out.push_back(sym.id);
        symbols.clear();
        work.clear();
    };
    // Appends a symbol whose text was just written at work[begin, end), or
    // first finishes the stretch when no merge can join it to the previous
    // symbol: it is a marker and markers split, or the two bytes on either
    // side of the boundary never stand side by side inside a piece.
    const auto add_symbol = [&](std::size_t begin, std::uint32_t id, bool is_marker) {
        if (!symbols.empty()) {
            const std::size_t pair = 256 * static_cast<unsigned char>(work[begin - 1]) + static_cast<unsigned char>(work[begin]);
            if ((is_marker && merges_stop_at_markers_) || !((inner_pairs_[pair / 64] >> (pair % 64)) & 1)) {
                const std::string text = work.substr(begin);
                finish_stretch();
                work = text;
                begin = 0;
            }
        }
        const std::size_t index = symbols.size();
        symbols.push_back({begin, work.size(), index == 0 ? NONE : index - 1, NONE, id, true});
        if (index > 0) symbols[index - 1].next = index;
    };
    for (std::size_t pos = 0; pos < normalised.size();) {
        const auto lead = static_cast<unsigned char>(normalised[pos]);
        if (lead < 0x80 && ascii_ids_[lead] != EMPTY_SLOT) {
            const std::size_t begin = work.size();
            work += static_cast<char>(lead);
            add_symbol(begin, ascii_ids_[lead], false);
            ++pos;
            continue;
        }
        // A malformed byte counts as a character of its own.
        const std::size_t len = std::max<std::size_t>(valid_char_len(normalised, pos), 1);
        const std::string_view ch = normalised.substr(pos, len);
        if (const auto id = id_of(ch)) {
            const std::size_t begin = work.size();
            work += ch;
            add_symbol(begin, *id, ch == WORD_MARKER);
        } else {
            for (const char c : ch) {
                const std::size_t begin = work.size();
                const auto b = static_cast<unsigned char>(c);
                append_byte_token(work, b);
                add_symbol(begin, byte_ids_[b], false);
            }
        }
        pos += len;
    }
    finish_stretch();
}

// Longest match over the bytes of the normalised text: at each position the
// longest piece ending on a character boundary whose bytes are valid UTF-8,
// else the byte fallback for one byte.
void Tokenizer::encode_longest_match(std::string_view normalised, std::vector<std::uint32_t>& out) const {
    const std::size_t n = normalised.size();
    // prefix_hash[k] is the hash of normalised[p, p + k).
    std::vector<std::uint64_t> prefix_hash(max_piece_len_ + 1);
    std::size_t p = 0;
    while (p < n) {
        const std::size_t limit = std::min(max_piece_len_, n - p);
        // [p, valid_end) is the longest run of whole, well-formed characters
        // within the limit; a candidate [p, e) is valid UTF-8 exactly when e
        // is a character boundary no further than valid_end.
        std::size_t valid_end = p;
        while (valid_end < p + limit) {
            const std::size_t len = valid_char_len(normalised, valid_end);
            if (len == 0 || valid_end + len > p + limit) break;
            valid_end += len;
        }
        prefix_hash[0] = FNV_OFFSET;
        for (std::size_t k = 0; k < valid_end - p; ++k)
            prefix_hash[k + 1] = hash_step(prefix_hash[k], normalised[p + k]);

        std::size_t e = p + limit;
        while (e < n && e > p && is_continuation(normalised[e])) --e;
        bool matched = false;
        while (e > p) {
            if (e <= valid_end) {
                const std::string_view candidate = normalised.substr(p, e - p);
                if (const auto id = find(candidate, prefix_hash[e - p])) {
                    out.push_back(*id);
                    p = e;
                    matched = true;
                    break;
                }
            }
            do --e;
            while (e > p && is_continuation(normalised[e]));
        }
        if (!matched) {
            out.push_back(byte_ids_[static_cast<unsigned char>(normalised[p])]);
            ++p;
        }
    }
}

namespace {

// Appends the display text of a piece: every word marker shown as a space.
void append_display(std::string& out, std::string_view p) {
    std::size_t pos = 0;
    while (true) {
        const std::size_t m = p.find(WORD_MARKER, pos);
        if (m == std::string_view::npos) break;
        out.append(p, pos, m - pos);
        out += ' ';
        pos = m + WORD_MARKER.size();
    }
    out.append(p, pos);
}

}  // namespace

std::string Tokenizer::piece_text(std::uint32_t id) const {
    const std::string_view p = piece(id);
    std::string out;
    out.reserve(p.size());
    append_display(out, p);
    return out;
}

std::string Tokenizer::decode_ids(std::span<const std::uint32_t> ids) const {
    std::string out;
    for (const std::uint32_t id : ids) {
        if (id >= piece_count()) continue;
        append_display(out, piece_at(id));
    }
    std::size_t lead = 0;
    while (std::size_t len = white_space_len_at(out, lead)) lead += len;
    out.erase(0, lead);
    return out;
}

}  // namespace tovrel
