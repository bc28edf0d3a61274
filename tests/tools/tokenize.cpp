// Test tool: encodes texts with a vocabulary file and prints the ids.
//
//   tool_tokenize VOCAB_FILE [-0] < TEXTS
//
// Reads the vocabulary text from VOCAB_FILE and the texts from standard
// input, one per line (a line feed ends a text), or separated by NUL bytes
// with -0 so that texts may hold line feeds. For every text prints one line:
// its ids in decimal, separated by single spaces (an empty line for none).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tokenizer.hpp"
#include "tool_io.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "-0")) {
        std::fprintf(stderr, "usage: tool_tokenize VOCAB_FILE [-0] < TEXTS\n");
        return 2;
    }
    std::string vocab;
    if (!tool_io::read_file(argv[1], vocab)) {
        std::fprintf(stderr, "tool_tokenize: cannot read %s\n", argv[1]);
        return 1;
    }
    const tovrel::Tokenizer tk = tovrel::from_vocab_text(vocab);
    const char separator = argc == 3 ? '\0' : '\n';

    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string out;
    std::size_t pos = 0;
    while (pos < input.size()) {
        std::size_t end = input.find(separator, pos);
        if (end == std::string::npos) end = input.size();
        bool first = true;
        for (const std::uint32_t id : tk.encode_text(std::string_view(input).substr(pos, end - pos))) {
            if (!first) out += ' ';
            out += std::to_string(id);
            first = false;
        }
        out += '\n';
        pos = end + 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
