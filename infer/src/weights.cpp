#include "weights.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tovrel {

namespace {

void warn(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) internal_fault("load_matrix: size overflows 64 bits");
    return r;
}

QuantMatrix quantize_values(std::optional<std::vector<float>> values, std::uint64_t in_features,
                            std::uint64_t out_features) {
    if (!values) values.emplace(checked_mul(in_features, out_features), 0.0f);
    return quantize(*values, in_features, out_features);
}

// A matrix taken over from storage must hold every byte and scale the kernels
// read: at least ceil(I / G) groups of scales, and the packed pairs of all
// stored groups.
std::optional<LoadError> check_stored_sizes(std::string_view name, std::uint64_t packed_bytes,
                                            std::uint64_t scale_count, std::uint64_t in_features,
                                            std::uint64_t out_features) {
    const std::uint64_t group = std::min<std::uint64_t>(in_features, 32);
    if (group == 0) return std::nullopt;  // no inputs: nothing is ever read
    const std::uint64_t groups_needed = in_features / group + (in_features % group != 0);
    const std::uint64_t scales_needed = checked_mul(groups_needed, out_features);
    if (scale_count < scales_needed) {
        return LoadError{"tensor " + std::string(name) + ".scale: " + std::to_string(scales_needed) +
                         " scales expected, " + std::to_string(scale_count) + " stored"};
    }
    const std::uint64_t width = checked_mul(group, scale_count / out_features);
    const std::uint64_t bytes_needed = checked_mul(width / 2 + width % 2, out_features);
    if (packed_bytes < bytes_needed) {
        return LoadError{"tensor " + std::string(name) + ": " + std::to_string(bytes_needed) +
                         " packed bytes expected, " + std::to_string(packed_bytes) + " stored"};
    }
    return std::nullopt;
}

}  // namespace

Loaded<QuantMatrix> load_matrix(const WeightsContainer& c, std::string_view name, std::uint64_t in_features,
                                std::uint64_t out_features) {
    const std::string scale_name = std::string(name) + ".scale";
    const std::optional<std::span<const std::uint8_t>> packed = raw_bytes(c, name);
    std::optional<std::vector<float>> scales = tensor_f32(c, scale_name);

    if (packed && scales) {
        if (out_features == 0) {
            return LoadError{"tensor " + std::string(name) + ": " + std::to_string(scales->size()) +
                             " scales stored for 0 output features"};
        }
        if (scales->size() % out_features != 0) {
            warn("Warning: " + scale_name + " length " + std::to_string(scales->size()) +
                 " is not divisible by out_feat " + std::to_string(out_features) + "; falling back to re-quantize\n");
            return quantize_values(tensor_f32(c, name), in_features, out_features);
        }
        if (auto error = check_stored_sizes(name, packed->size(), scales->size(), in_features, out_features)) {
            return *error;
        }
        QuantMatrix m;
        m.packed.assign(packed->begin(), packed->end());
        m.n_groups = scales->size() / out_features;
        m.scales = std::move(*scales);
        m.in_features = in_features;
        m.out_features = out_features;
        return m;
    }

    std::optional<std::vector<float>> values = tensor_f32(c, name);
    if (!values) warn("Warning: missing tensor " + std::string(name) + ", using zeros\n");
    return quantize_values(std::move(values), in_features, out_features);
}

}  // namespace tovrel
