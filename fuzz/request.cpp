// libFuzzer target for a whole request on a tiny model: query and tools
// text from the input (query, SEPARATOR, tools JSON), run through generate
// with a token hook, then as a strict call that must call a tool: a returned
// call is JSON, and the pieces the hook saw are the call as written before
// the tool names were restored (so JSON too). The model (d_model 8, one layer
// each side, random weights, a vocabulary of letters, JSON punctuation, a few
// words and a byte piece for a letter it has no piece for) is built once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "generation.hpp"
#include "json_value.hpp"

namespace {

void add_f32(tovrel::WeightsContainer& c, const std::string& name, std::size_t count, std::mt19937& rng, float scale) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(count);
    for (float& v : values) v = normal(rng);
    tovrel::TensorInfo info;
    info.dtype = tovrel::Dtype::F32;
    info.shape = {count};
    info.data_offsets = {c.data.size(), c.data.size() + 4 * count};
    c.data.resize(c.data.size() + 4 * count);
    std::memcpy(c.data.data() + info.data_offsets[0], values.data(), 4 * count);
    c.tensors[name] = info;
}

tovrel::Engine build_engine() {
    std::vector<std::string> pieces = {"<pad>", "</s>", "<s>", "<unk>", "<call>", "<sep>", "\xE2\x96\x81"};
    for (char ch = 'a'; ch <= 'z'; ++ch) pieces.emplace_back(1, ch);
    for (const char* p : {"{", "}", "[", "]", "\"", ":", ",", "_", "name", "arguments", "\"name\":\"",
                          "\"arguments\":{", "\xE2\x96\x81weather", "\xE2\x96\x81in", "city", "<0x41>"})
        pieces.emplace_back(p);
    std::string vocab;
    for (const std::string& p : pieces) vocab += p + "\n";

    const std::size_t d = 8, kv = 4, ffn = 16;
    tovrel::WeightsContainer c;
    c.metadata = {{"d_model", "8"},
                  {"num_heads", "2"},
                  {"num_kv_heads", "1"},
                  {"num_encoder_layers", "1"},
                  {"num_decoder_layers", "1"},
                  {"vocab_size", std::to_string(pieces.size())},
                  {"max_enc_len", "64"},
                  {"max_dec_len", "12"},
                  {"ffn_dim", "16"},
                  {"no_feedforward", "false"},
                  {"activation", "swiglu"}};
    std::mt19937 rng(7);
    add_f32(c, "embedding", pieces.size() * d, rng, 1.0f);
    for (const std::string layer : {"encoder.0", "decoder.0"}) {
        for (const std::string block : {".self_attn", ".cross_attn"}) {
            if (layer == "encoder.0" && block == ".cross_attn") continue;
            add_f32(c, layer + block + ".wq", d * d, rng, 0.4f);
            add_f32(c, layer + block + ".wk", d * kv, rng, 0.4f);
            add_f32(c, layer + block + ".wv", d * kv, rng, 0.4f);
            add_f32(c, layer + block + ".wo", d * d, rng, 0.4f);
        }
        add_f32(c, layer + ".ffn.gate_proj", d * ffn, rng, 0.4f);
        add_f32(c, layer + ".ffn.up_proj", d * ffn, rng, 0.4f);
        add_f32(c, layer + ".ffn.down_proj", ffn * d, rng, 0.4f);
    }
    tovrel::Loaded<tovrel::Engine> e = tovrel::assemble_engine(std::move(c), tovrel::from_vocab_text(vocab));
    if (!e) tovrel_fuzz::finding();
    return std::move(e).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tovrel::Engine engine = build_engine();
    const std::vector<std::string_view> parts = tovrel_fuzz::split(data, size, 2);
    std::size_t tokens = 0;
    const tovrel::TokenHook hook = [&tokens](std::uint32_t, std::string_view) { ++tokens; };
    const std::string out = tovrel::generate(engine, parts[0], parts[1], &hook);
    if (tokens > engine.max_dec_len) tovrel_fuzz::finding();
    (void)out;

    static const tovrel::CallVocabulary vocab = tovrel::call_vocabulary(engine);
    tovrel::CallOptions options;
    options.choice = tovrel::ToolChoice::Required;
    auto planned = tovrel::plan_call(engine, parts[0], parts[1], options, &vocab);
    if (const auto* error = std::get_if<tovrel::RequestError>(&planned)) {
        if (error->message.empty()) tovrel_fuzz::finding();
        return 0;
    }
    std::string written;
    const tovrel::TokenHook pieces = [&written](std::uint32_t, std::string_view piece) { written += piece; };
    const tovrel::CallOutcome outcome =
        tovrel::generate_call(engine, vocab, std::get<tovrel::CallPlan>(planned), &pieces);
    if (outcome.error && outcome.error->empty()) tovrel_fuzz::finding();
    if (outcome.text) {
        const std::size_t lead = written.find_first_not_of(' ');
        if (!tovrel::json_well_formed(*outcome.text, nullptr) ||
            !tovrel::json_well_formed(written.substr(lead == std::string::npos ? 0 : lead), nullptr))
            tovrel_fuzz::finding();
    }
    return 0;
}
