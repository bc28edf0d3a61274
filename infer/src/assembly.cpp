/*
 * Builds an Engine from a parsed weights container and a tokenizer. assemble reads the
 * configuration, then checks the embedding size and the model limits before it loads a single
 * layer; the layers, the final norms and the optional contrastive head follow, and the container
 * is released before the piece texts and token table are built. One ZeroFillBudget runs through
 * the whole load: bytes shared between tensors are charged first, and the matrix loads draw on
 * what remains. Defects travel as LoadError values through take, or as thrown LoadErrors that
 * assemble_engine turns into the same kind of result.
 */
#include "assembly.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "warning.hpp"
#include "weights.hpp"

namespace tovrel {

namespace {

// Decimal text of an unsigned 128-bit value (products of two 64-bit sizes).
std::string u128_text(unsigned __int128 v) {
    // The digit loop writes nothing for zero, so zero needs its own answer.
    if (v == 0) return "0";
    // The largest 128-bit value has 39 decimal digits, so 40 places are enough.
    char buf[40];
    std::size_t n = 0;
    while (v != 0) {
        buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::string out(n, '0');
    // The loop above stored the lowest digit first: 120 sits in buf as 0, 2, 1 and is turned round
    // here.
    for (std::size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
    return out;
}

// Builds a tensor name from a block name held as a view, which has no + with a literal; the exact
// reserve keeps it to one allocation.
std::string join(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a);
    s.append(b);
    return s;
}

// A normalisation weight vector as stored, or `n` zeros when absent.
std::vector<float> norm_or_zeros(const WeightsContainer& c, const std::string& name, std::uint64_t n) {
    // The length n matters only for an absent tensor; a stored vector comes back with the length
    // the file gave it.
    if (auto v = tensor_f32(c, name)) return std::move(*v);
    return std::vector<float>(n, 0.0f);
}

// A gate: the first stored value, or 0.0 when absent or empty.
float gate_or_zero(const WeightsContainer& c, const std::string& name) {
    auto v = tensor_f32(c, name);
    // The emptiness test has to come before the read of element 0.
    if (!v || v->empty()) return 0.0f;
    return (*v)[0];
}

// Tensors whose data ranges overlap are each converted on their own, so the
// bytes read more than once (the sum of the ranges less what they cover
// together) make weights the file does not back: two weights a byte at most
// (4-bit data), taken from the budget missing matrices use.
std::optional<LoadError> charge_shared_data(const WeightsContainer& c, ZeroFillBudget& budget) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [name, info] : c.tensors) {
        const auto [begin, end] = info.data_offsets;
        // An empty range shares nothing, and a range that is reversed or runs past the data is
        // left out of the sum.
        if (begin < end && end <= c.data.size()) ranges.emplace_back(begin, end);
    }
    // Sorting by start lets one sweep find the overlaps, with reach as the end of what is covered
    // so far.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t total = 0, covered = 0, reach = 0;
    for (const auto& [begin, end] : ranges) {
        // For ranges 0 to 10 and 4 to 12, total becomes 18; the second range adds only 12 - 10 = 2
        // to covered, which becomes 12, so 6 bytes are shared.
        total += end - begin;
        if (end > reach) {
            covered += end - std::max(begin, reach);
            reach = end;
        }
    }
    const std::uint64_t shared = total - covered;
    if (shared == 0) return std::nullopt;
    // Doubling in 128 bits cannot wrap, however large the 64-bit sum is.
    const unsigned __int128 weights = static_cast<unsigned __int128>(shared) * 2;
    if (weights > budget.weights_left) {
        return LoadError{"tensors share " + std::to_string(shared) +
                         " bytes of data: converted again for each tensor they would pass the limit of " +
                         std::to_string(MAX_ZERO_FILLED_WEIGHTS) + " weights per model that the file does not back"};
    }
    // The cast loses nothing, because weights was just found to be no larger than weights_left.
    budget.weights_left -= static_cast<std::uint64_t>(weights);
    return std::nullopt;
}

// Moves the loaded value into `out`, or gives back the error that stopped
// loading (then `out` is left as it was).
template <class T, class Out>
std::optional<LoadError> take(Loaded<T> loaded, Out& out) {
    // Callers chain these results: an empty optional means go on, and a set one ends the load with
    // that error.
    if (!loaded) return loaded.error();
    out = std::move(loaded).value();
    return std::nullopt;
}
}  // namespace

// Queries and output use num_heads * head_dim as their width, keys and values use kv_dim. The four
// loads run in a fixed order and stop at the first error, so that order also decides which missing
// matrix draws on the budget first.
Loaded<AttentionBlock> load_attention(const WeightsContainer& container, std::string_view block,
                                      const ModelConfig& config, ZeroFillBudget* budget) {
    const std::uint64_t d = config.d_model;
    const std::uint64_t h = config.head_dim();
    const std::uint64_t q = config.num_heads * h;
    const std::uint64_t kv = config.kv_dim();
    AttentionBlock out;
    std::optional<LoadError> error = take(load_matrix(container, join(block, ".wq"), d, q, budget), out.wq);
    if (!error) error = take(load_matrix(container, join(block, ".wk"), d, kv, budget), out.wk);
    if (!error) error = take(load_matrix(container, join(block, ".wv"), d, kv, budget), out.wv);
    if (!error) error = take(load_matrix(container, join(block, ".wo"), q, d, budget), out.wo);
    if (error) return std::move(*error);
    // Both norms are head_dim long, the width of one head, not the full query width.
    out.q_norm = norm_or_zeros(container, join(block, ".q_norm"), h);
    out.k_norm = norm_or_zeros(container, join(block, ".k_norm"), h);
    return out;
}

// Works like load_attention: the first failing matrix stops the others, and its error is the
// result.
Loaded<FeedForward> load_feed_forward(const WeightsContainer& container, std::string_view block, std::uint64_t d_model,
                                      std::uint64_t ffn_dim, ZeroFillBudget* budget) {
    FeedForward out;
    std::optional<LoadError> error =
        take(load_matrix(container, join(block, ".gate_proj"), d_model, ffn_dim, budget), out.gate_proj);
    if (!error) error = take(load_matrix(container, join(block, ".up_proj"), d_model, ffn_dim, budget), out.up_proj);
    if (!error) {
        error = take(load_matrix(container, join(block, ".down_proj"), ffn_dim, d_model, budget), out.down_proj);
    }
    if (error) return std::move(*error);
    return out;
}

namespace {

// The feed-forward part of a layer (the same for encoder and decoder layers).
struct FfnPart {
    // Both optionals stay empty when the configuration turns feed-forward off, which is how a
    // layer without the block is told from one whose weights are zeros.
    std::optional<FeedForward> ffn;
    std::optional<std::vector<float>> norm;
    float gate = 0.0f;
    Activation activation = Activation::None;
};

// With no_feedforward set, the defaults are returned before the container is looked at, so
// feed-forward tensors in the file are then ignored without a word.
Loaded<FfnPart> load_ffn_part(const WeightsContainer& c, const std::string& prefix, const ModelConfig& config,
                              ZeroFillBudget& budget) {
    FfnPart part;
    if (config.no_feedforward) return part;
    if (auto error = take(load_feed_forward(c, prefix + ".ffn", config.d_model, config.ffn_dim, &budget), part.ffn)) {
        return std::move(*error);
    }
    part.gate = gate_or_zero(c, prefix + ".ffn_gate");
    part.norm = norm_or_zeros(c, prefix + ".ffn_norm", config.d_model);
    part.activation = config.activation;
    return part;
}

// The feed-forward part into an encoder or decoder layer.
template <class Layer>
void put_ffn(Layer& layer, FfnPart&& part) {
    // A template, because encoder and decoder layers are separate types that share these four
    // field names.
    layer.ffn = std::move(part.ffn);
    layer.ffn_norm = std::move(part.norm);
    layer.ffn_gate = part.gate;
    layer.activation = part.activation;
}

// The head is optional: an absent tensor gives no head silently, and shapes that do not fit give a
// warning and no head, never a load error.
std::optional<ContrastiveHead> load_contrastive_head(const WeightsContainer& c, std::uint64_t d_model) {
    auto proj = tensor_f32(c, "contrastive_proj_kernel");
    if (!proj) return std::nullopt;
    auto hidden = tensor_f32(c, "contrastive_hidden_kernel");
    if (!hidden) return std::nullopt;
    auto bias = tensor_f32(c, "contrastive_hidden_bias");
    if (!bias) return std::nullopt;
    const std::uint64_t n = bias->size();
    // The bias length sets the hidden width n, and n != 0 must be tested before the divisions.
    // With d_model 4, a bias of 8 needs a hidden kernel of 32 values, and a projection of 40
    // values then gives out_dim 5. Dividing instead of multiplying keeps huge sizes from wrapping.
    const bool ok = n != 0 && hidden->size() % n == 0 && hidden->size() / n == d_model && proj->size() % n == 0;
    if (!ok) {
        warn("[tovrel] contrastive head shape mismatch \xE2\x80\x94 skipping");
        return std::nullopt;
    }
    ContrastiveHead head;
    head.hidden_dim = n;
    head.out_dim = proj->size() / n;
    head.hidden_kernel = std::move(*hidden);
    head.hidden_bias = std::move(*bias);
    head.proj_kernel = std::move(*proj);
    return head;
}

// Takes the container and tokenizer by reference and moves out of both; assemble_engine owns them,
// so they are released on an error return as well.
Loaded<Engine> assemble(WeightsContainer& container, Tokenizer& tokenizer, const InterruptCheck* interrupt) {
    ModelConfig config;
    const auto lookup = [&container](std::string_view key) { return metadata_value(container, key); };
    if (auto error = take(config_from_metadata(lookup), config)) return std::move(*error);
    const std::uint64_t d = config.d_model;

    auto embedding = tensor_f32(container, "embedding");
    if (!embedding) return LoadError{"missing embedding tensor"};
    // Both factors are 64-bit values from the configuration, so the product is formed in 128 bits
    // and printed by u128_text.
    const unsigned __int128 expected = static_cast<unsigned __int128>(config.vocab_size) * d;
    if (static_cast<unsigned __int128>(embedding->size()) != expected) {
        return LoadError{"embedding size mismatch: got " + std::to_string(embedding->size()) + ", expected " +
                         u128_text(expected)};
    }

    // Feed-forward blocks of width 0 cannot be built (a matrix needs inputs);
    // say so instead of failing inside the quantiser.
    if (!config.no_feedforward && config.ffn_dim == 0 &&
        (config.num_encoder_layers != 0 || config.num_decoder_layers != 0)) {
        return LoadError{"ffn_dim must be > 0 when feed-forward blocks are enabled"};
    }
    // Must run before the layer loops, which take their counts and matrix sizes from the
    // configuration.
    if (std::optional<LoadError> error = check_limits(config)) return std::move(*error);

    // One budget for the whole model; a fresh one for each layer would let missing matrices add up
    // without a common limit.
    ZeroFillBudget budget;
    if (std::optional<LoadError> error = charge_shared_data(container, budget)) return std::move(*error);
    std::vector<EncoderLayer> encoder;
    for (std::uint64_t i = 0; i < config.num_encoder_layers; ++i) {
        poll_interrupt(interrupt);
        const std::string prefix = "encoder." + std::to_string(i);
        FfnPart ffn;
        // The feed-forward part is read before the attention block, so its defects are the ones
        // reported when both have some.
        if (auto error = take(load_ffn_part(container, prefix, config, budget), ffn)) return std::move(*error);
        EncoderLayer layer;
        const std::string self_attn = prefix + ".self_attn";
        if (auto error = take(load_attention(container, self_attn, config, &budget), layer.self_attn)) {
            return std::move(*error);
        }
        layer.self_attn_gate = gate_or_zero(container, prefix + ".self_attn_gate");
        // The encoder stores this norm under .norm, while the decoder uses .self_attn_norm.
        layer.self_attn_norm = norm_or_zeros(container, prefix + ".norm", d);
        put_ffn(layer, std::move(ffn));
        encoder.push_back(std::move(layer));
    }

    std::vector<DecoderLayer> decoder;
    for (std::uint64_t i = 0; i < config.num_decoder_layers; ++i) {
        poll_interrupt(interrupt);
        const std::string prefix = "decoder." + std::to_string(i);
        FfnPart ffn;
        if (auto error = take(load_ffn_part(container, prefix, config, budget), ffn)) return std::move(*error);
        DecoderLayer layer;
        const std::string self_attn = prefix + ".self_attn";
        if (auto error = take(load_attention(container, self_attn, config, &budget), layer.self_attn)) {
            return std::move(*error);
        }
        layer.self_attn_gate = gate_or_zero(container, prefix + ".self_attn_gate");
        layer.self_attn_norm = norm_or_zeros(container, prefix + ".self_attn_norm", d);
        const std::string cross_attn = prefix + ".cross_attn";
        // Cross attention has the same shapes as self attention and differs only in its tensor
        // names, so one loader serves both.
        if (auto error = take(load_attention(container, cross_attn, config, &budget), layer.cross_attn)) {
            return std::move(*error);
        }
        layer.cross_attn_gate = gate_or_zero(container, prefix + ".cross_attn_gate");
        layer.cross_attn_norm = norm_or_zeros(container, prefix + ".cross_attn_norm", d);
        put_ffn(layer, std::move(ffn));
        decoder.push_back(std::move(layer));
    }

    auto encoder_final_norm = norm_or_zeros(container, "encoder_final_norm", d);
    auto decoder_final_norm = norm_or_zeros(container, "decoder_final_norm", d);

    Model model = make_model(config, std::move(*embedding), std::move(encoder), std::move(decoder),
                             std::move(encoder_final_norm), std::move(decoder_final_norm));

    // The head reads from the container, so it must be loaded before the container is released
    // below.
    std::optional<ContrastiveHead> head = load_contrastive_head(container, d);

    // What one request may cost is checked last, so that every file refused
    // before keeps its message (loading itself is bounded by the limits above).
    if (std::optional<LoadError> error = check_request_cost(config, container.data.size())) return std::move(*error);

    // Release the container before the vocabulary-derived tables are built.
    { WeightsContainer released = std::move(container); }

    std::vector<std::string> piece_texts;
    const std::size_t pieces = tokenizer.piece_count();
    piece_texts.reserve(pieces);
    // Ids run from 0 without gaps, so the position in piece_texts is the id, which the token table
    // relies on as well.
    for (std::size_t id = 0; id < pieces; ++id)
        piece_texts.push_back(tokenizer.piece_text(static_cast<std::uint32_t>(id)));
    TokenTable table = make_token_table(std::span<const std::string>(piece_texts));

    // The configuration was handed to make_model without a move, so max_dec_len can still be read
    // from it.
    return Engine{std::move(model),   std::move(tokenizer),   std::move(head),
                  config.max_dec_len, std::move(piece_texts), std::move(table)};
}

}  // namespace

// Only LoadError is turned into a result; exceptions of other types pass through to the caller.
Loaded<Engine> assemble_engine(WeightsContainer container, Tokenizer tokenizer, const InterruptCheck* interrupt) {
    try {
        // A size beyond what a vector can hold (for example an enormous
        // ffn_dim) is memory that cannot be had.
        return length_errors_as_bad_alloc([&] { return assemble(container, tokenizer, interrupt); });
    } catch (LoadError& error) {
        // A defect found while reading a tensor (see load_failure).
        return std::move(error);
    }
}

}  // namespace tovrel
