// libFuzzer target for the whole load path from bytes: container, vocabulary
// and assembly, as TovrelEngine.from_bytes runs them. Input: the weights
// bytes, SEPARATOR, the vocabulary text.
//
// Every input must end in an engine or a load error, within the time and
// memory limits scripts/fuzz sets (a small file may never cost more than a
// second or 256 MB); an internal fault or a crash is a finding. A loaded
// engine also tokenizes a short text.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "assembly.hpp"
#include "fuzz_input.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = tovrel_fuzz::split(data, size, 2);
    std::vector<std::uint8_t> weights(parts[0].begin(), parts[0].end());
    auto container = tovrel::parse_container(std::move(weights));
    if (!container) return 0;
    if (!tovrel::is_valid_utf8(parts[1])) return 0;  // the binding refuses such a vocabulary first
    try {
        auto engine = tovrel::assemble_engine(std::move(container).value(), tovrel::from_vocab_text(parts[1]));
        if (!engine) {
            if (engine.error().message.empty()) tovrel_fuzz::finding();
            return 0;
        }
        const std::vector<std::uint32_t> ids = engine.value().tokenizer.encode_text("what is the weather in Paris");
        for (const std::uint32_t id : ids) {
            if (id >= engine.value().tokenizer.piece_count() && id != tovrel::UNK_ID) tovrel_fuzz::finding();
        }
    } catch (const std::bad_alloc&) {
        // Memory that cannot be had is MemoryError for the caller; the limits
        // of the run catch the sizes that should never be asked for.
    }
    return 0;
}
