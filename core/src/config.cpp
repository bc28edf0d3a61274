#include "config.hpp"

#include "text.hpp"

namespace tovrel {

namespace {

// A present value that is not an exact unsigned integer counts as absent.
std::optional<std::uint64_t> read_u64(const MetadataLookup& lookup, std::string_view key) {
    const std::optional<std::string_view> text = lookup(key);
    if (!text) return std::nullopt;
    return parse_u64(*text);
}

void read_u64_into(const MetadataLookup& lookup, std::string_view key, std::uint64_t& field) {
    if (const std::optional<std::uint64_t> v = read_u64(lookup, key)) field = *v;
}

}  // namespace

Loaded<ModelConfig> config_from_metadata(const MetadataLookup& lookup) {
    ModelConfig c;

    if (std::optional<std::uint64_t> v = read_u64(lookup, "max_enc_len")) {
        c.max_enc_len = *v;
    } else if ((v = read_u64(lookup, "max_seq_len"))) {
        c.max_enc_len = *v;
    }

    if (const std::optional<std::string_view> a = lookup("activation")) {
        if (*a == "swiglu") c.activation = Activation::SwiGlu;
        else if (*a == "geglu") c.activation = Activation::GeGlu;
    }

    read_u64_into(lookup, "d_model", c.d_model);
    read_u64_into(lookup, "num_heads", c.num_heads);
    read_u64_into(lookup, "num_kv_heads", c.num_kv_heads);
    read_u64_into(lookup, "num_encoder_layers", c.num_encoder_layers);
    read_u64_into(lookup, "num_decoder_layers", c.num_decoder_layers);
    read_u64_into(lookup, "vocab_size", c.vocab_size);
    read_u64_into(lookup, "max_dec_len", c.max_dec_len);
    read_u64_into(lookup, "ffn_dim", c.ffn_dim);

    // Absent means no feed-forward blocks; present, only these texts do.
    if (const std::optional<std::string_view> f = lookup("no_feedforward"))
        c.no_feedforward = (*f == "1" || *f == "true" || *f == "True");

    if (const std::optional<std::string_view> r = lookup("rope_theta")) {
        if (const std::optional<float> theta = parse_f32(*r)) c.rope_theta = *theta;
    }

    if (c.num_heads == 0) return LoadError{"num_heads must be > 0"};
    if (c.num_kv_heads == 0) return LoadError{"num_kv_heads must be > 0"};
    if (c.d_model == 0) return LoadError{"d_model must be > 0"};
    if (c.d_model % c.num_heads != 0) return LoadError{"d_model must be divisible by num_heads"};
    if (c.num_heads % c.num_kv_heads != 0) return LoadError{"num_heads must be divisible by num_kv_heads"};
    if (c.vocab_size == 0) return LoadError{"vocab_size must be > 0"};
    return c;
}

}  // namespace tovrel
