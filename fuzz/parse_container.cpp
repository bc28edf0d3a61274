// libFuzzer target for the weights container reader.
//
// Any byte sequence must end in a container or a load error; anything else (a
// crash, a sanitizer report, an internal fault, another exception) is a
// finding. Every parsed tensor is then read back through raw_bytes and
// tensor_f32 so that arbitrary data_offsets, element types and shapes are
// exercised too; reading a defective tensor throws the LoadError the
// assembler turns into its result. The I4 size-mismatch line goes to standard
// error as usual; scripts/fuzz filters it out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    tovrel::Loaded<tovrel::WeightsContainer> result = tovrel::parse_container(std::move(bytes));
    if (!result.ok()) {
        if (result.error().message.empty()) tovrel_fuzz::finding();
        return 0;
    }

    const tovrel::WeightsContainer& c = result.value();
    for (const auto& [name, info] : c.tensors) {
        (void)info;
        try {
            const auto raw = tovrel::raw_bytes(c, name);
            const auto values = tovrel::tensor_f32(c, name);
            // Reading inside the data area only: every byte of the span is
            // touched so the sanitizer sees an overrun.
            std::uint32_t sum = 0;
            if (raw) {
                for (const std::uint8_t b : *raw) sum += b;
            }
            if (values) sum += static_cast<std::uint32_t>(values->size());
            volatile std::uint32_t sink = sum;
            (void)sink;
        } catch (const tovrel::LoadError&) {
        }
    }
    for (const auto& [key, value] : c.metadata) {
        if (tovrel::metadata_value(c, key) != std::string_view(value)) tovrel_fuzz::finding();
    }
    const tovrel::Loaded<tovrel::ModelConfig> config = tovrel::config_from_metadata(c);
    if (config.ok()) (void)tovrel::check_limits(config.value());
    return 0;
}
