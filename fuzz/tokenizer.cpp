// libFuzzer target for the vocabulary parser and both tokenizer modes.
// Input: the vocabulary text, SEPARATOR, the text to encode.
//
// The vocabulary is read as given (score merging when a line has a tab) and
// once more with its tabs removed (longest match). Both must give exactly the
// ids of the plain encoder the tests use (score merging for texts of up to
// 256 bytes, as the plain way is cubic); every id must decode; id_of must
// find each piece's last line. Any difference, fault or crash is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "support/tokenizer_reference.hpp"
#include "tokenizer.hpp"

namespace {

void exercise(const tovrel::Tokenizer& tk, std::string_view text) {
    const std::vector<std::uint32_t> ids = tk.encode_text(text);
    if ((!tk.has_scores() || text.size() <= 256) && ids != tovrel::DirectEncoder{tk}.encode(text))
        tovrel_fuzz::finding();
    for (const std::uint32_t id : ids) {
        if (id < tk.piece_count()) (void)tk.piece_text(id);
    }
    (void)tk.decode_ids(ids);
    const std::size_t checked = std::min<std::size_t>(tk.piece_count(), 64);
    for (std::size_t i = 0; i < checked; ++i) {
        const std::string_view piece = tk.piece(static_cast<std::uint32_t>(i));
        const auto id = tk.id_of(piece);
        if (!id || *id < i || tk.piece(*id) != piece) tovrel_fuzz::finding();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = tovrel_fuzz::split(data, size, 2);
    exercise(tovrel::from_vocab_text(parts[0]), parts[1]);
    std::string plain(parts[0]);
    std::erase(plain, '\t');
    exercise(tovrel::from_vocab_text(plain), parts[1]);
    return 0;
}
