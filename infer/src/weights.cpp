#include "weights.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "warning.hpp"

namespace tovrel {

namespace {

// a * b, or absent when it does not fit in 64 bits.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

LoadError size_overflow(std::string_view name, std::uint64_t in_features, std::uint64_t out_features) {
    return LoadError{"tensor " + std::string(name) + ": " + std::to_string(in_features) + " x " +
                     std::to_string(out_features) + " weights overflow 64 bits"};
}

// The matrix quantize makes of in_features x out_features zeros, built
// directly: every scale is the smallest one quantize gives (1e-8) and every
// packed nibble is 0, with the same group layout.
QuantMatrix zero_matrix(std::uint64_t in_features, std::uint64_t out_features) {
    check(in_features != 0, "quantize: in_features is 0");
    const std::uint64_t group = std::min<std::uint64_t>(in_features, 32);
    const std::uint64_t groups = in_features / group + (in_features % group != 0);
    const std::uint64_t padded = groups * group;
    QuantMatrix m;
    m.in_features = in_features;
    m.out_features = out_features;
    m.n_groups = groups;
    m.scales.assign(groups * out_features, 1e-8f);
    m.packed.assign((padded / 2 + padded % 2) * out_features, 0);
    return m;
}

// The matrix quantised from stored values (which must number exactly
// in_features x out_features), or the zero matrix when they are absent.
Loaded<QuantMatrix> quantize_values(std::string_view name, std::optional<std::vector<float>> values,
                                    std::uint64_t in_features, std::uint64_t out_features, ZeroFillBudget* budget) {
    const std::optional<std::uint64_t> count = product(in_features, out_features);
    if (!count) return size_overflow(name, in_features, out_features);
    if (values) {
        if (values->size() != *count) {
            return LoadError{"tensor " + std::string(name) + ": " + std::to_string(values->size()) +
                             " values stored, " + std::to_string(in_features) + " x " + std::to_string(out_features) +
                             " expected"};
        }
        return quantize(*values, in_features, out_features);
    }
    if (budget) {
        if (*count > budget->weights_left) {
            return LoadError{"tensor " + std::string(name) + " is missing and " + std::to_string(in_features) + " x " +
                             std::to_string(out_features) + " zeros for it would pass the limit of " +
                             std::to_string(MAX_ZERO_FILLED_WEIGHTS) + " zero-filled weights per model"};
        }
        budget->weights_left -= *count;
    }
    return zero_matrix(in_features, out_features);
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
    const std::optional<std::uint64_t> scales_needed = product(groups_needed, out_features);
    if (!scales_needed) return size_overflow(name, in_features, out_features);
    if (scale_count < *scales_needed) {
        return LoadError{"tensor " + std::string(name) + ".scale: " + std::to_string(*scales_needed) +
                         " scales expected, " + std::to_string(scale_count) + " stored"};
    }
    // scale_count / out_features groups of at most 32 inputs each: no wrap.
    const std::uint64_t width = group * (scale_count / out_features);
    const std::optional<std::uint64_t> bytes_needed = product(width / 2 + width % 2, out_features);
    if (!bytes_needed) return size_overflow(name, in_features, out_features);
    if (packed_bytes < *bytes_needed) {
        return LoadError{"tensor " + std::string(name) + ": " + std::to_string(*bytes_needed) +
                         " packed bytes expected, " + std::to_string(packed_bytes) + " stored"};
    }
    return std::nullopt;
}

}  // namespace

Loaded<QuantMatrix> load_matrix(const WeightsContainer& c, std::string_view name, std::uint64_t in_features,
                                std::uint64_t out_features, ZeroFillBudget* budget) {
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
                 " is not divisible by out_feat " + std::to_string(out_features) + "; falling back to re-quantize");
            return quantize_values(name, tensor_f32(c, name), in_features, out_features, budget);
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
    if (!values) warn("Warning: missing tensor " + std::string(name) + ", using zeros");
    return quantize_values(name, std::move(values), in_features, out_features, budget);
}

}  // namespace tovrel
