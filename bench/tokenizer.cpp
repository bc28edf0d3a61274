// Encoding speed of the tokenizer: MB/s of input text and tokens/s, for an
// English text and a mixed-script text of 100 KB each, with one 8000-piece
// vocabulary used in both modes (with scores: score merging; the same pieces
// without scores: longest match). Texts and vocabulary are generated here,
// from fixed seeds, so every run measures the same work.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text.hpp"
#include "tokenizer.hpp"

namespace {

using tovrel::WORD_MARKER;

const std::vector<std::string> ENGLISH_WORDS = {
    "the",        "of",         "and",       "to",         "a",           "in",          "is",        "it",
    "you",        "that",       "he",        "was",        "for",         "on",          "are",       "with",
    "as",         "I",          "his",       "they",       "be",          "at",          "one",       "have",
    "this",       "from",       "or",        "had",        "by",          "hot",         "word",      "but",
    "what",       "some",       "we",        "can",        "out",         "other",       "were",      "all",
    "there",      "when",       "up",        "use",        "your",        "how",         "said",      "an",
    "each",       "she",        "which",     "do",         "their",       "time",        "if",        "will",
    "way",        "about",      "many",      "then",       "them",        "write",       "would",     "like",
    "so",         "these",      "her",       "long",       "make",        "thing",       "see",       "him",
    "two",        "has",        "look",      "more",       "day",         "could",       "go",        "come",
    "did",        "number",     "sound",     "no",         "most",        "people",      "my",        "over",
    "know",       "water",      "than",      "call",       "first",       "who",         "may",       "down",
    "side",       "been",       "now",       "find",       "weather",     "forecast",    "schedule",  "meeting",
    "tomorrow",   "restaurant", "booking",   "flight",     "temperature", "Celsius",     "London",    "Paris",
    "calculate",  "distance",   "between",   "cities",     "convert",     "currency",    "dollars",   "euros",
    "translate",  "sentence",   "German",    "recipe",     "vegetarian",  "dinner",      "reminder",  "appointment",
    "dentist",    "Thursday",   "afternoon", "search",     "latest",      "news",        "about",     "electric",
    "vehicles",   "stock",      "price",     "company",    "quarterly",   "report",      "send",      "email",
    "colleague",  "project",    "deadline",  "extended",   "until",       "Friday",      "playlist",  "music",
    "volume",     "lights",     "kitchen",   "thermostat", "degrees",     "information", "available", "function",
    "parameters", "required",   "optional",  "string",     "integer",     "description", "location",  "units",
    "format",     "result"};

// Words of several scripts: accented Latin, Cyrillic, Greek, Arabic, Hebrew,
// Devanagari, Thai, Han, kana, Hangul, and a few emoji.
const std::vector<std::string> MIXED_WORDS = {
    "caf\xC3\xA9",
    "na\xC3\xAFve",
    "\xC3\xBC"
    "ber",
    "Stra\xC3\x9F"
    "e",
    "se\xC3\xB1or",
    "fa\xC3\xA7"
    "ade",
    "d\xC3\xA9j\xC3\xA0",
    "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
    "\xD0\xBC\xD0\xB8\xD1\x80",
    "\xD0\xBF\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB4\xD0\xB0",
    "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
    "\xD0\xB2\xD1\x80\xD0\xB5\xD0\xBC\xD1\x8F",
    "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1",
    "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5",
    "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
    "\xD8\xA7\xD9\x84\xD8\xB7\xD9\x82\xD8\xB3",
    "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
    "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
    "\xE0\xA4\xAE\xE0\xA5\x8C\xE0\xA4\xB8\xE0\xA4\xAE",
    "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",
    "\xE5\xA4\xA9\xE6\xB0\x94\xE9\xA2\x84\xE6\x8A\xA5",
    "\xE5\x8C\x97\xE4\xBA\xAC",
    "\xE6\x98\x8E\xE5\xA4\xA9\xE4\xB8\x8B\xE5\x8D\x88",
    "\xE4\xBC\x9A\xE8\xAE\xAE\xE5\xAE\xA4",
    "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF",
    "\xE6\x9D\xB1\xE4\xBA\xAC",
    "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
    "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94",
    "\xEC\x84\x9C\xEC\x9A\xB8",
    "\xF0\x9F\x98\x80",
    "\xF0\x9F\x8C\xA7\xEF\xB8\x8F",
    "\xF0\x9F\x9A\x80",
    "weather",
    "forecast",
    "Berlin",
    "2024-05-01",
    "42",
    "\xE2\x82\xAC"
    "15",
    "OK"};

// Made-up words from English-like syllables: the long tail of a real text,
// which gives the vocabulary enough distinct pieces.
std::vector<std::string> with_rare_words(std::vector<std::string> words, std::size_t extra, std::uint32_t seed) {
    static const char* const syllables[] = {"con", "ver", "sa",    "tion", "pro", "cess", "ing", "ed",   "ly", "ment",
                                            "re",  "in",  "ter",   "na",   "al",  "de",   "vel", "op",   "er", "s",
                                            "un",  "der", "stand", "ab",   "le",  "ty",   "com", "pu",   "ta", "ble",
                                            "mis", "tra", "ck",    "qu",   "ick", "fr",   "ame", "work", "ex", "port"};
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < extra; ++i) {
        std::string w;
        const std::size_t n = 2 + rng() % 3;
        for (std::size_t k = 0; k < n; ++k) w += syllables[rng() % std::size(syllables)];
        words.push_back(w);
    }
    return words;
}

// Words drawn with a Zipf-like bias, joined by spaces and some punctuation.
std::string make_text(const std::vector<std::string>& words, std::size_t bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<double> weights;
    for (std::size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 10));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> sentence(4, 18);
    std::string text;
    while (text.size() < bytes) {
        const int n = sentence(rng);
        for (int i = 0; i < n; ++i) {
            if (i > 0) text += ' ';
            text += words[pick(rng)];
        }
        text += (rng() % 3 == 0) ? "?\n" : ". ";
    }
    // Cut on a character boundary.
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string normalised(std::string_view text) {
    std::string out(WORD_MARKER);
    for (std::size_t i = 0; i < text.size();) {
        if (tovrel::white_space_len_at(text, i) != 0) {
            while (const std::size_t m = tovrel::white_space_len_at(text, i)) i += m;
            out += WORD_MARKER;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::size_t char_len(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// 8000 pieces: the six fixed-role entries, 256 byte tokens, every character
// of the texts, then the most frequent substrings of 2 to 8 characters of
// the normalised texts. Scores fall with rank, as in a trained vocabulary.
// Like a trained vocabulary, pieces hold the marker only at their start;
// with `cross_words` they may also run across markers.
std::vector<std::string> make_pieces(const std::vector<std::string>& texts, std::size_t count, bool cross_words) {
    std::vector<std::string> pieces = {"<pad>", "</s>", "<s>", "<unk>", "<prefix>", "<sep>"};
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        pieces.emplace_back(buf);
    }
    std::unordered_map<std::string, std::size_t> seen_chars;
    std::unordered_map<std::string, std::size_t> freq;
    for (const std::string& t : texts) {
        const std::string n = normalised(t);
        for (std::size_t i = 0; i < n.size(); i += char_len(n, i)) {
            seen_chars[n.substr(i, char_len(n, i))]++;
            std::size_t end = i + char_len(n, i);
            for (int k = 2; k <= 8 && end < n.size(); ++k) {
                if (!cross_words && std::string_view(n).substr(end).starts_with(WORD_MARKER)) break;
                end += char_len(n, end);
                freq[n.substr(i, end - i)]++;
            }
        }
    }
    for (const auto& [c, n] : seen_chars) pieces.push_back(c);
    std::sort(pieces.begin() + 262, pieces.end());
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (auto& [s, n] : freq) ranked.emplace_back(n * s.size(), s);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (const auto& r : ranked) {
        if (pieces.size() >= count) break;
        pieces.push_back(r.second);
    }
    return pieces;
}

std::string vocab_text(const std::vector<std::string>& pieces, bool scored) {
    std::string v;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        v += pieces[i];
        if (scored) v += "\t-" + std::to_string(i < 262 ? 0 : i - 262) + ".5";
        v += '\n';
    }
    return v;
}

struct Measure {
    double mb_per_s;
    double tokens_per_s;
    std::size_t tokens;
};

// Processor time of this process, so that other programs sharing the
// machine distort the figures less than they would wall-clock time.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Measure measure(const tovrel::Tokenizer& tk, const std::string& text) {
    std::size_t tokens = tk.encode_text(text).size();  // warm-up
    std::size_t runs = 0;
    const double start = cpu_seconds();
    double seconds = 0;
    do {
        tokens = tk.encode_text(text).size();
        ++runs;
        seconds = cpu_seconds() - start;
    } while (seconds < 0.5);
    const double per_run = seconds / static_cast<double>(runs);
    return {static_cast<double>(text.size()) / per_run / 1e6, static_cast<double>(tokens) / per_run, tokens};
}

}  // namespace

int main() {
    const std::vector<std::string> english_words = with_rare_words(ENGLISH_WORDS, 3000, 4);
    const std::string english = make_text(english_words, 100 * 1000, 1);
    const std::string mixed = make_text(with_rare_words(MIXED_WORDS, 300, 5), 100 * 1000, 2);
    // A bigger English text, to show how the cost per byte grows with length.
    const std::string english_1m = make_text(english_words, 1000 * 1000, 3);
    const std::vector<std::string> pieces = make_pieces({english, mixed}, 8000, false);
    const std::vector<std::string> cross_pieces = make_pieces({english, mixed}, 8000, true);
    const tovrel::Tokenizer scored = tovrel::from_vocab_text(vocab_text(pieces, true));
    const tovrel::Tokenizer plain = tovrel::from_vocab_text(vocab_text(pieces, false));
    const tovrel::Tokenizer cross_scored = tovrel::from_vocab_text(vocab_text(cross_pieces, true));
    const tovrel::Tokenizer cross_plain = tovrel::from_vocab_text(vocab_text(cross_pieces, false));

    std::printf(
        "vocabularies: %zu pieces (longest %zu bytes), marker only at the start of a piece"
        " (\"words\") or anywhere (\"cross\")\n\n",
        scored.piece_count(), scored.max_piece_len());
    std::printf("| text | vocabulary | mode | bytes | tokens | MB/s | tokens/s |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|\n");
    struct Row {
        const char* name;
        const std::string* text;
        bool cross;
    };
    for (const Row row : {Row{"English 100 KB", &english, false}, Row{"mixed-script 100 KB", &mixed, false},
                          Row{"English 1 MB", &english_1m, false}, Row{"English 100 KB", &english, true},
                          Row{"mixed-script 100 KB", &mixed, true}}) {
        for (const bool with_scores : {true, false}) {
            const tovrel::Tokenizer& tk =
                row.cross ? (with_scores ? cross_scored : cross_plain) : (with_scores ? scored : plain);
            const Measure m = measure(tk, *row.text);
            std::printf("| %s | %s | %s | %zu | %zu | %.2f | %.0f |\n", row.name, row.cross ? "cross" : "words",
                        with_scores ? "score merging" : "longest match", row.text->size(), m.tokens, m.mb_per_s,
                        m.tokens_per_s);
        }
    }
    return 0;
}
