// Subword tokenizer built from a plain-text vocabulary: one entry per line,
// the 0-based line number being the token id, with an optional score after a
// tab. Text becomes ids by score merging (when the vocabulary has scores) or
// by longest match (when it has none); bytes without a piece of their own
// become byte tokens "<0xHH>" or UNK_ID. Ids become text by concatenating the
// pieces with the word marker shown as a space.
//
// A Tokenizer is built once and never changes afterwards; every operation is
// const and none of them can fail on any input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// Ids with a fixed role; the vocabulary must place matching pieces on these lines.
inline constexpr std::uint32_t END_ID = 1;        // first decoder input, end of generation
inline constexpr std::uint32_t UNK_ID = 3;        // a byte without a byte token
inline constexpr std::uint32_t PREFIX_ID = 4;     // its display text is stripped from output
inline constexpr std::uint32_t SEPARATOR_ID = 5;  // between query ids and tool-text ids

// U+2581 LOWER ONE EIGHTH BLOCK: starts every encoded text and replaces every
// run of White_Space; shown as one space by piece_text.
inline constexpr std::string_view WORD_MARKER = "\xE2\x96\x81";

class Tokenizer;

// Builds the tokenizer from the vocabulary text. Every text is accepted,
// the empty one included (no entries).
Tokenizer from_vocab_text(std::string_view text);

class Tokenizer {
public:
    // The empty vocabulary, the same as from_vocab_text("").
    Tokenizer();

    // Number of entries (lines) of the vocabulary.
    std::size_t piece_count() const { return ends_.size(); }

    // The raw piece text of `id`; id < piece_count(), else an InternalFault.
    std::string_view piece(std::uint32_t id) const;

    // The id of the last line whose piece is exactly `text`.
    std::optional<std::uint32_t> id_of(std::string_view text) const;

    // The score of `id` (0 when the vocabulary has no scores);
    // id < piece_count(), else an InternalFault.
    float score(std::uint32_t id) const;

    // True when at least one line of the vocabulary had a tab; encoding then
    // uses score merging, otherwise longest match.
    bool has_scores() const { return !scores_.empty(); }

    // Greatest byte length of a piece; 0 for the empty vocabulary.
    std::size_t max_piece_len() const { return max_piece_len_; }

    // Token ids of `text` (possibly none). No length limit is applied.
    std::vector<std::uint32_t> encode_text(std::string_view text) const;

    // The piece of `id` with every WORD_MARKER replaced by one space;
    // id < piece_count(), else an InternalFault.
    std::string piece_text(std::uint32_t id) const;

    // piece_text of every id below piece_count(), concatenated, with leading
    // White_Space removed. Other ids are skipped.
    std::string decode_ids(std::span<const std::uint32_t> ids) const;

private:
    friend Tokenizer from_vocab_text(std::string_view text);

    static constexpr std::uint32_t EMPTY_SLOT = UINT32_MAX;  // no id, no node

    std::string_view piece_at(std::size_t id) const {
        const std::size_t begin = id == 0 ? 0 : ends_[id - 1];
        return std::string_view(bytes_).substr(begin, ends_[id] - begin);
    }
    // The child of `node` along `byte`, or EMPTY_SLOT.
    std::uint32_t child(std::uint32_t node, unsigned char byte) const;
    void build_index();
    void encode_by_scores(std::string_view normalised, std::vector<std::uint32_t>& out) const;
    void encode_longest_match(std::string_view normalised, std::vector<std::uint32_t>& out) const;

    std::string bytes_;              // every piece, back to back
    std::vector<std::size_t> ends_;  // end of piece i in bytes_; it starts at ends_[i - 1]
    std::vector<float> scores_;      // one per entry, or empty

    // The piece index: a trie of the pieces read backwards (node 0 is the
    // empty text), its edges stored per node in byte order, with the suffix
    // links of a string-matching automaton over it. Building and searching
    // it cost the same whatever the piece texts are.
    std::vector<std::uint32_t> node_id_;     // id of the last line with this text, or EMPTY_SLOT
    std::vector<std::uint32_t> first_edge_;  // edges of node v: [first_edge_[v], first_edge_[v + 1])
    std::vector<unsigned char> edge_byte_;
    std::vector<std::uint32_t> edge_child_;
    std::vector<std::uint32_t> suffix_;  // node of the longest proper suffix that is a node
    // Among the node's text and its suffixes that are nodes: the longest that
    // is a whole piece of valid UTF-8 (EMPTY_SLOT when none), and its length.
    std::vector<std::uint32_t> best_node_;
    std::vector<std::uint32_t> best_len_;
    std::size_t max_piece_len_ = 0;
    // Score merging splits the text where no merge can ever reach across
    // (same result, small queues): before a marker symbol when no piece holds
    // the marker's bytes after its start, and between two bytes that never
    // stand side by side inside a piece.
    bool merges_stop_at_markers_ = false;
    std::vector<std::uint64_t> inner_pairs_;    // bit 256 * a + b: bytes a, b adjacent in some piece
    std::array<std::uint32_t, 256> byte_ids_;   // id of "<0xHH>" for every byte, or UNK_ID
    std::array<std::uint32_t, 128> ascii_ids_;  // id of every one-byte piece, or EMPTY_SLOT
};

}  // namespace tovrel
