// Test tool: runs a weights file's model over given token ids and prints the
// logits of every decoder step (used to compare the engine's numbers with the
// PyTorch reference in tovrel.toolkit.reference).
//
//   tool_model_logits WEIGHTS_FILE VOCAB_FILE < REQUESTS
//
// Every input line is: encoder ids separated by blanks, a "|", then decoder
// input ids (the first is normally 1). For every decoder input id one output
// line holds the vocab_size logits of that step ("%.9g", separated by single
// spaces); an empty line follows each request.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "generation.hpp"
#include "retrieval.hpp"
#include "tool_io.hpp"

namespace {

std::vector<std::uint32_t> parse_ids(const std::string& text) {
    std::vector<std::uint32_t> ids;
    std::istringstream in(text);
    unsigned long v = 0;
    while (in >> v) ids.push_back(static_cast<std::uint32_t>(v));
    return ids;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tool_model_logits WEIGHTS_FILE VOCAB_FILE < REQUESTS\n");
        return 2;
    }
    std::string weights, vocab;
    if (!tool_io::read_file(argv[1], weights) || !tool_io::read_file(argv[2], vocab)) {
        std::fprintf(stderr, "tool_model_logits: cannot read the inputs\n");
        return 1;
    }
    auto container = tovrel::parse_container(std::vector<std::uint8_t>(weights.begin(), weights.end()));
    if (!container) {
        std::fprintf(stderr, "tool_model_logits: %s\n", container.error().message.c_str());
        return 1;
    }
    auto engine = tovrel::assemble_engine(std::move(container).value(), tovrel::from_vocab_text(vocab));
    if (!engine) {
        std::fprintf(stderr, "tool_model_logits: %s\n", engine.error().message.c_str());
        return 1;
    }
    const tovrel::Model& model = engine.value().model;
    std::string line;
    std::string out;
    char buf[32];
    while (std::getline(std::cin, line)) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        const std::vector<std::uint32_t> enc = parse_ids(line.substr(0, bar));
        const std::vector<std::uint32_t> dec = parse_ids(line.substr(bar + 1));
        if (enc.empty()) continue;
        std::vector<tovrel::KvCache> cross = tovrel::new_cross_caches(model, enc.size());
        std::vector<tovrel::KvCache> self = tovrel::new_self_caches(model);
        tovrel::encode(model, enc, cross);
        std::vector<float> logits(model.config.vocab_size);
        for (const std::uint32_t token : dec) {
            tovrel::decode_step(model, token, cross, self, logits);
            for (std::size_t v = 0; v < logits.size(); ++v) {
                std::snprintf(buf, sizeof buf, v ? " %.9g" : "%.9g", static_cast<double>(logits[v]));
                out += buf;
            }
            out += '\n';
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
