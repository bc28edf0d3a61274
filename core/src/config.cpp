#include "config.hpp"

#include <algorithm>
#include <string>
#include <tuple>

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

// Sizes read from the file bound how long loading runs and how much it builds
// before any tensor data backs it. Models of this kind have a dozen layers,
// sequences of a few thousand positions and rotary tables well under a
// million entries; the limits sit far above that, yet keep what a tiny file
// can ask for to a few milliseconds and at most 64 MB of rotary table.
constexpr std::uint64_t MAX_LAYERS = 1024;
constexpr std::uint64_t MAX_SEQUENCE_LENGTH = std::uint64_t{1} << 20;
constexpr std::uint64_t MAX_ROTARY_ENTRIES = std::uint64_t{1} << 23;

// Decimal text of an unsigned 128-bit value.
std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v != 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}

std::optional<LoadError> above_limit(std::string_view key, std::uint64_t value, std::uint64_t limit) {
    if (value <= limit) return std::nullopt;
    return LoadError{std::string(key) + " " + std::to_string(value) + " is above the limit of " +
                     std::to_string(limit)};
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
        if (*a == "swiglu")
            c.activation = Activation::SwiGlu;
        else if (*a == "geglu")
            c.activation = Activation::GeGlu;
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

std::optional<LoadError> check_limits(const ModelConfig& c) {
    for (const auto& [key, value, limit] : {
             std::tuple<std::string_view, std::uint64_t, std::uint64_t>{"num_encoder_layers", c.num_encoder_layers,
                                                                        MAX_LAYERS},
             {"num_decoder_layers", c.num_decoder_layers, MAX_LAYERS},
             {"max_enc_len", c.max_enc_len, MAX_SEQUENCE_LENGTH},
             {"max_dec_len", c.max_dec_len, MAX_SEQUENCE_LENGTH},
         }) {
        if (std::optional<LoadError> error = above_limit(key, value, limit)) return error;
    }
    // The rotary table has one row per position of the longer sequence and
    // half a head of columns.
    const std::uint64_t rows = std::max(c.max_enc_len, c.max_dec_len);
    std::uint64_t entries = 0;
    const bool wraps = __builtin_mul_overflow(rows, c.head_dim() / 2, &entries);
    if (wraps || entries > MAX_ROTARY_ENTRIES) {
        const std::string_view key = c.max_enc_len >= c.max_dec_len ? "max_enc_len" : "max_dec_len";
        return LoadError{std::string(key) + " " + std::to_string(rows) + " with head_dim " +
                         std::to_string(c.head_dim()) + " needs a rotary table of " +
                         (wraps ? std::string("more than 2^64") : std::to_string(entries)) +
                         " entries, above the limit of " + std::to_string(MAX_ROTARY_ENTRIES)};
    }
    return std::nullopt;
}

RequestCost request_cost(const ModelConfig& c) {
    // Every size is at most 2^64 and each term a product of at most four of
    // them after check_limits (layers and lengths at most 2^20): 128 bits hold it.
    using U = unsigned __int128;
    const U d = c.d_model, q = static_cast<U>(c.num_heads) * c.head_dim(), kv = c.kv_dim();
    const U f = c.no_feedforward ? 0 : c.ffn_dim;
    const U enc = c.max_enc_len, dec = c.max_dec_len, le = c.num_encoder_layers, ld = c.num_decoder_layers;
    const U vocab = c.vocab_size, heads = c.num_heads;
    RequestCost r;
    // Encoding: per token and layer the four projections, the feed-forward
    // block and attention to every token; then each decoder layer's keys and
    // values of every token.
    r.work += enc * le * (2 * d * q + 2 * d * kv + 3 * d * f + 2 * enc * q);
    r.work += ld * enc * 2 * d * kv;
    // Decoding: per step and layer self- and cross-attention projections, the
    // feed-forward block and attention to every step and every token; then
    // the logits.
    r.work += dec * (ld * (4 * d * q + 2 * d * kv + 3 * d * f + 2 * (dec + enc) * q) + vocab * d);
    // Floats held: the decoder's self and cross caches, the encoder's rows
    // (states and their normalised copy; projections, heads, outputs and
    // feed-forward rows when it has layers; the keys and values of the
    // tokens for the cross caches) and one step's buffers.
    U floats = ld * (dec + enc) * kv * 2 + enc * 2 * d;
    if (le != 0) floats += enc * (2 * q + 2 * kv + d + (f != 0 ? d + 2 * f : 0));
    if (ld != 0) floats += enc * 2 * kv;
    floats += vocab + 3 * d + 2 * f + 3 * q + heads * (enc > dec ? enc : dec);
    r.bytes = floats * 4;
    return r;
}

std::optional<LoadError> check_request_cost(const ModelConfig& c, std::uint64_t data_bytes) {
    const RequestCost r = request_cost(c);
    if (r.bytes > MAX_REQUEST_BYTES) {
        return LoadError{"one request would hold " + u128_text(r.bytes) +
                         " bytes of key/value caches and buffers (num_decoder_layers x (max_enc_len + max_dec_len) x "
                         "key/value width, and the encoder's rows), above the per-request limit of " +
                         std::to_string(MAX_REQUEST_BYTES)};
    }
    const unsigned __int128 limit =
        MAX_REQUEST_WORK + static_cast<unsigned __int128>(MAX_REQUEST_WORK_PER_BYTE) * data_bytes;
    if (r.work > limit) {
        return LoadError{"one request would take " + u128_text(r.work) +
                         " multiply-adds (layers x max_enc_len and max_dec_len x widths), above the per-request limit "
                         "of " +
                         u128_text(limit) + " for " + std::to_string(data_bytes) + " bytes of tensor data (" +
                         std::to_string(MAX_REQUEST_WORK) + " plus " + std::to_string(MAX_REQUEST_WORK_PER_BYTE) +
                         " a byte)"};
    }
    return std::nullopt;
}

}  // namespace tovrel
