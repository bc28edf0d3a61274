#include "tokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fault.hpp"
#include "text.hpp"

namespace tovrel {

namespace {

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

// The text to encode: trimmed, with a leading marker and every run of
// White_Space replaced by one marker. Empty when nothing is left after trimming.
std::string normalise(std::string_view text) {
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

}  // namespace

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
    tk.build_index();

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

// The index is built from the pieces sorted backwards: consecutive texts
// share their longest common part, so each new text adds nodes only for the
// rest of it, and every node's children appear in byte order. The suffix
// links then follow in breadth-first order, as in any string-matching
// automaton. Sorting costs O(total bytes x log count) comparisons of bytes at
// most, and the links O(total bytes) child lookups, whatever the texts are.
void Tokenizer::build_index() {
    const std::size_t count = ends_.size();
    std::vector<std::string> reversed(count);
    for (std::size_t id = 0; id < count; ++id) {
        const std::string_view p = piece_at(id);
        reversed[id].assign(p.rbegin(), p.rend());
    }
    std::vector<std::uint32_t> order(count);
    for (std::size_t id = 0; id < count; ++id) order[id] = static_cast<std::uint32_t>(id);
    // Stable: among equal texts the later line comes last and wins.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return reversed[a] < reversed[b]; });

    std::vector<std::uint32_t> parent{EMPTY_SLOT};
    std::vector<unsigned char> byte{0};
    node_id_.assign(1, EMPTY_SLOT);
    std::vector<std::uint32_t> path{0};  // path[k]: node of the first k bytes of the previous text
    const std::string* previous = nullptr;
    for (const std::uint32_t id : order) {
        const std::string& r = reversed[id];
        std::size_t common = 0;
        if (previous) {
            const std::size_t limit = std::min(previous->size(), r.size());
            while (common < limit && (*previous)[common] == r[common]) ++common;
        }
        path.resize(common + 1);
        for (std::size_t k = common; k < r.size(); ++k) {
            check(node_id_.size() < EMPTY_SLOT, "vocabulary has more bytes than 32-bit node numbers can count");
            const auto node = static_cast<std::uint32_t>(node_id_.size());
            parent.push_back(path.back());
            byte.push_back(static_cast<unsigned char>(r[k]));
            node_id_.push_back(EMPTY_SLOT);
            path.push_back(node);
        }
        node_id_[path.back()] = id;
        previous = &r;
    }
    std::vector<std::string>().swap(reversed);

    const std::size_t nodes = node_id_.size();
    first_edge_.assign(nodes + 1, 0);
    for (std::size_t v = 1; v < nodes; ++v) ++first_edge_[parent[v] + 1];
    for (std::size_t v = 0; v < nodes; ++v) first_edge_[v + 1] += first_edge_[v];
    edge_byte_.assign(nodes - 1, 0);
    edge_child_.assign(nodes - 1, 0);
    {
        std::vector<std::uint32_t> next(first_edge_.begin(), first_edge_.end() - 1);
        for (std::size_t v = 1; v < nodes; ++v) {
            const std::uint32_t e = next[parent[v]]++;
            edge_byte_[e] = byte[v];
            edge_child_[e] = static_cast<std::uint32_t>(v);
        }
    }

    suffix_.assign(nodes, 0);
    best_node_.assign(nodes, EMPTY_SLOT);
    best_len_.assign(nodes, 0);
    std::vector<std::uint32_t> depth(nodes, 0);
    std::vector<std::uint32_t> queue{0};
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t u = queue[head];
        for (std::uint32_t e = first_edge_[u]; e < first_edge_[u + 1]; ++e) {
            const std::uint32_t v = edge_child_[e];
            const unsigned char b = edge_byte_[e];
            depth[v] = depth[u] + 1;
            std::uint32_t link = 0;
            if (u != 0) {
                std::uint32_t f = suffix_[u];
                while (true) {
                    const std::uint32_t c = child(f, b);
                    if (c != EMPTY_SLOT) {
                        link = c;
                        break;
                    }
                    if (f == 0) break;
                    f = suffix_[f];
                }
            }
            suffix_[v] = link;
            const std::uint32_t id = node_id_[v];
            if (id != EMPTY_SLOT && is_valid_utf8(piece_at(id))) {
                best_node_[v] = v;
                best_len_[v] = depth[v];
            } else {
                best_node_[v] = best_node_[link];
                best_len_[v] = best_len_[link];
            }
            queue.push_back(v);
        }
    }
}

std::uint32_t Tokenizer::child(std::uint32_t node, unsigned char byte) const {
    const auto begin = edge_byte_.begin() + first_edge_[node];
    const auto end = edge_byte_.begin() + first_edge_[node + 1];
    const auto it = std::lower_bound(begin, end, byte);
    if (it == end || *it != byte) return EMPTY_SLOT;
    return edge_child_[static_cast<std::size_t>(it - edge_byte_.begin())];
}

std::optional<std::uint32_t> Tokenizer::id_of(std::string_view text) const {
    if (text.size() > max_piece_len_ || node_id_.empty()) return std::nullopt;
    std::uint32_t node = 0;
    for (std::size_t i = text.size(); i > 0; --i) {
        node = child(node, static_cast<unsigned char>(text[i - 1]));
        if (node == EMPTY_SLOT) return std::nullopt;
    }
    if (node_id_[node] == EMPTY_SLOT) return std::nullopt;
    return node_id_[node];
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
    const std::string normalised = normalise(text);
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
        std::size_t prev;  // neighbours in the current sequence, NONE at the ends
        std::size_t next;  // of its stretch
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
        const auto id = id_of(text);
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
            const std::size_t pair =
                256 * static_cast<unsigned char>(work[begin - 1]) + static_cast<unsigned char>(work[begin]);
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
//
// Such a piece never holds a byte that is not part of a well-formed
// character, so the text splits into runs of well-formed characters and
// every piece lies inside one run. Reading a run backwards through the
// automaton of the reversed pieces gives, at each position, the longest
// piece starting there (the best suffix of the automaton's state), in time
// linear in the run. A piece must also not end just before a continuation
// byte: only the run's end can be such a place, and there the best proper
// suffix of the state is taken instead. The pieces are then taken greedily
// from the front.
void Tokenizer::encode_longest_match(std::string_view normalised, std::vector<std::uint32_t>& out) const {
    const std::size_t n = normalised.size();
    std::vector<std::uint32_t> match(n, EMPTY_SLOT);  // node of the longest piece starting at each byte
    std::size_t run = 0;
    while (run < n) {
        std::size_t end = run;
        while (end < n) {
            const std::size_t len = valid_char_len(normalised, end);
            if (len == 0) break;
            end += len;
        }
        const bool may_end_at_run_end = end == n || !is_continuation(normalised[end]);
        std::uint32_t state = 0;
        for (std::size_t i = end; i > run; --i) {
            const auto b = static_cast<unsigned char>(normalised[i - 1]);
            while (true) {
                const std::uint32_t c = node_id_.empty() ? EMPTY_SLOT : child(state, b);
                if (c != EMPTY_SLOT) {
                    state = c;
                    break;
                }
                if (state == 0) break;
                state = suffix_[state];
            }
            std::uint32_t best = node_id_.empty() ? EMPTY_SLOT : best_node_[state];
            if (best != EMPTY_SLOT && !may_end_at_run_end && best_len_[state] == end - (i - 1))
                best = best_node_[suffix_[state]];
            match[i - 1] = best;
        }
        run = std::max(end, run + 1);  // a byte that starts no well-formed character stands alone
    }
    std::size_t p = 0;
    while (p < n) {
        if (const std::uint32_t node = match[p]; node != EMPTY_SLOT) {
            const std::uint32_t id = node_id_[node];
            out.push_back(id);
            p += ends_[id] - (id == 0 ? 0 : ends_[id - 1]);
        } else {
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
