// libFuzzer target for the weights container reader.
//
// Any byte sequence must end in a container, a load error or an internal
// fault; anything else (a crash, a sanitizer report, another exception) is a
// finding. Every parsed tensor is then read back through raw_bytes and
// tensor_f32 so that arbitrary data_offsets, element types and shapes are
// exercised too. The I4 size-mismatch line goes to standard error as usual;
// filter it out of the fuzzer's output (see README).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    tovrel::Loaded<tovrel::WeightsContainer> result = [&]() -> tovrel::Loaded<tovrel::WeightsContainer> {
        try {
            return tovrel::parse_container(std::move(bytes));
        } catch (const tovrel::InternalFault&) {
            return tovrel::LoadError{"internal fault"};
        }
    }();
    if (!result.ok()) return 0;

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
        } catch (const tovrel::InternalFault&) {
        }
    }
    for (const auto& [key, value] : c.metadata) {
        if (tovrel::metadata_value(c, key) != std::string_view(value)) __builtin_trap();
    }
    (void)tovrel::config_from_metadata(c);
    return 0;
}
