#include "safetensors.hpp"

#include <emmintrin.h>

#include <cstring>
#include <string>
#include <utility>

#include "text.hpp"
#include "warning.hpp"

namespace tovrel {

namespace {

// ---------------------------------------------------------------------------
// Header scanner.
//
// The header is not read with a general JSON parser: the object is split into
// members whose values are kept as raw text, and the three fields of a tensor
// record are found in that text by searching for their quoted names. Escape
// sequences are never decoded.

// Only these five count as blanks between members (not VT, not Unicode).
bool is_scanner_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Scans a string body starting just after its opening quote. Returns the
// position of the closing quote, or a position >= t.size() when the string is
// still open at the end of `t`: exactly t.size() when the last byte was an
// ordinary one, t.size() + 1 when it was a backslash (whose escaped byte would
// lie past the end).
std::size_t scan_string(std::string_view t, std::size_t pos) {
    const std::size_t n = t.size();
    while (pos < n) {
        const char c = t[pos];
        if (c == '\\') {
            pos += 2;
        } else if (c == '"') {
            return pos;
        } else {
            ++pos;
        }
    }
    return pos;
}

struct Entry {
    std::string_view key;
    std::string_view value;  // raw text; a string value keeps its quotes
};

std::vector<Entry> split_entries(std::string_view t) {
    std::vector<Entry> out;
    const std::size_t n = t.size();
    std::size_t pos = 0;
    while (true) {
        while (pos < n && (is_scanner_space(t[pos]) || t[pos] == ',')) ++pos;
        if (pos >= n) break;
        if (t[pos] != '"') break;  // the rest of the text is ignored

        const std::size_t key_begin = pos + 1;
        const std::size_t key_end = scan_string(t, key_begin);
        if (key_end == n) break;  // key still open: no pair from it
        if (key_end > n) load_failure("container header: key ends in a lone backslash at the end of the text");
        const std::string_view key = t.substr(key_begin, key_end - key_begin);

        const std::size_t colon = t.find(':', key_end + 1);
        if (colon == std::string_view::npos) break;
        std::size_t v = colon + 1;
        while (v < n && is_scanner_space(t[v])) ++v;
        if (v >= n) break;

        std::string_view value;
        std::size_t next;
        if (t[v] == '"') {
            const std::size_t close = scan_string(t, v + 1);
            if (close >= n) {
                load_failure("container header: string value of key \"" + std::string(key) +
                             "\" still open at the end of the text");
            }
            value = t.substr(v, close + 1 - v);
            next = close + 1;
        } else if (t[v] == '{') {
            // Brackets count wherever they stand, inside strings too.
            std::size_t depth = 0;
            std::size_t i = v;
            bool closed = false;
            for (; i < n; ++i) {
                const char c = t[i];
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (depth <= 1) {
                        closed = true;
                        break;
                    }
                    --depth;
                }
            }
            if (closed) {
                value = t.substr(v, i + 1 - v);
                next = i + 1;
            } else {
                value = t.substr(v);
                next = n;
            }
        } else {
            // A bare value (number, literal, array...) runs up to the first
            // ',' or '}', trailing blanks included.
            std::size_t end = t.find_first_of(",}", v);
            if (end == std::string_view::npos) end = n;
            value = t.substr(v, end - v);
            next = end;
        }
        out.push_back(Entry{key, value});
        pos = next;
        if (pos >= n) break;
    }
    return out;
}

// Unicode White_Space is skipped after the colon of a field.
std::size_t skip_white_space(std::string_view t, std::size_t pos) {
    while (std::size_t len = white_space_len_at(t, pos)) pos += len;
    return pos;
}

std::optional<std::string_view> find_string_field(std::string_view v, std::string_view quoted_key) {
    const std::size_t k = v.find(quoted_key);
    if (k == std::string_view::npos) return std::nullopt;
    const std::size_t colon = v.find(':', k + quoted_key.size());
    if (colon == std::string_view::npos) return std::nullopt;
    const std::size_t q = skip_white_space(v, colon + 1);
    if (q >= v.size() || v[q] != '"') return std::nullopt;
    const std::size_t close = v.find('"', q + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return v.substr(q + 1, close - (q + 1));
}

std::optional<std::vector<std::uint64_t>> find_index_list(std::string_view v, std::string_view quoted_key) {
    const std::size_t k = v.find(quoted_key);
    if (k == std::string_view::npos) return std::nullopt;
    const std::size_t open = v.find('[', k + quoted_key.size());
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = v.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = v.substr(open + 1, close - (open + 1));
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = inner.find(',', start);
        const std::string_view piece =
            inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::optional<std::uint64_t> value = parse_u64(trim_white_space(piece));
        if (!value) return std::nullopt;
        out.push_back(*value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<Dtype> dtype_from_text(std::string_view s) {
    if (s == "F32") return Dtype::F32;
    if (s == "BF16") return Dtype::BF16;
    if (s == "F16") return Dtype::F16;
    if (s == "I8") return Dtype::I8;
    if (s == "I4") return Dtype::I4;
    return std::nullopt;
}

std::unordered_map<std::string, std::string> read_metadata(std::string_view raw) {
    std::unordered_map<std::string, std::string> table;
    const std::string_view v = trim_white_space(raw);
    if (v.size() < 2 || v.front() != '{' || v.back() != '}') return table;
    for (const Entry& e : split_entries(v.substr(1, v.size() - 2))) {
        std::string_view value = e.value;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        table.insert_or_assign(std::string(e.key), std::string(value));
    }
    return table;
}

// Reads one tensor entry into `out`; an error message otherwise.
std::optional<LoadError> read_tensor(std::string_view name, std::string_view v, TensorInfo& out) {
    const std::optional<std::string_view> dtype_text = find_string_field(v, "\"dtype\"");
    if (!dtype_text) return LoadError{"missing dtype for " + std::string(name)};
    std::optional<std::vector<std::uint64_t>> shape = find_index_list(v, "\"shape\"");
    if (!shape) return LoadError{"missing shape for " + std::string(name)};
    const std::optional<std::vector<std::uint64_t>> offsets = find_index_list(v, "\"data_offsets\"");
    if (!offsets) return LoadError{"missing data_offsets for " + std::string(name)};
    if (offsets->size() != 2) return LoadError{"data_offsets must have 2 elements"};
    const std::optional<Dtype> dtype = dtype_from_text(*dtype_text);
    if (!dtype) return LoadError{"unknown dtype " + std::string(*dtype_text)};
    out.dtype = *dtype;
    out.shape = std::move(*shape);
    out.data_offsets = {(*offsets)[0], (*offsets)[1]};
    return std::nullopt;
}

// Parses `buf` and, on success, takes its storage over as the data area: the
// header bytes in front are moved out of the way, so the file is never held
// twice.
Loaded<WeightsContainer> parse_owned(std::vector<std::uint8_t>& buf) {
    if (buf.size() < 8) return LoadError{"buffer too short"};
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | buf[static_cast<std::size_t>(i)];
    // Compared without forming 8 + n, which could wrap around.
    if (n > buf.size() - 8) return LoadError{"truncated header"};
    const std::size_t header_len = static_cast<std::size_t>(n);
    const std::string_view header(reinterpret_cast<const char*>(buf.data()) + 8, header_len);
    if (!is_valid_utf8(header)) return LoadError{"invalid UTF-8 header"};
    const std::string_view object = trim_white_space(header);
    if (object.size() < 2 || object.front() != '{' || object.back() != '}') return LoadError{"expected JSON object"};

    WeightsContainer c;
    for (const Entry& e : split_entries(object.substr(1, object.size() - 2))) {
        if (e.key == "__metadata__") {
            c.metadata = read_metadata(e.value);
            continue;
        }
        TensorInfo info;
        if (std::optional<LoadError> err = read_tensor(e.key, e.value, info)) return std::move(*err);
        c.tensors.insert_or_assign(std::string(e.key), std::move(info));
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(8 + header_len));
    c.data = std::move(buf);
    return c;
}

// ---------------------------------------------------------------------------
// Element conversions. Each writes exactly `count` floats; the vector loops
// handle whole 16-byte blocks and a scalar tail finishes.

float bits_to_float(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void convert_bf16(const std::uint8_t* src, std::size_t count, float* dst) {
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        // Interleaving zeros below each half puts it in the upper 16 bits.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi16(zero, h));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), _mm_unpackhi_epi16(zero, h));
    }
    for (; i < count; ++i) dst[i] = bits_to_float(static_cast<std::uint32_t>(load_u16(src + 2 * i)) << 16);
}

// Exact half -> single: normal halves re-biased, exponent 31 kept as all ones
// with the fraction (infinities and NaN payloads), exponent 0 as f * 2^-24.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = h & 0x7C00u;
    const std::uint32_t em = h & 0x7FFFu;
    std::uint32_t bits;
    if (exp == 0x7C00u) {
        bits = (em << 13) | 0x7F800000u;
    } else if (exp != 0) {
        bits = (em << 13) + (112u << 23);
    } else {
        // f < 2^10, so the conversion and the power-of-two scaling are exact.
        float mag = static_cast<float>(em) * 0x1p-24f;
        std::memcpy(&bits, &mag, sizeof bits);
    }
    return bits_to_float(sign | bits);
}

__m128i half_to_float_bits(__m128i h) {
    const __m128i exp_mask = _mm_set1_epi32(0x7C00);
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
    const __m128i em = _mm_and_si128(h, _mm_set1_epi32(0x7FFF));
    const __m128i exp = _mm_and_si128(h, exp_mask);
    const __m128i shifted = _mm_slli_epi32(em, 13);
    const __m128i normal = _mm_add_epi32(shifted, _mm_set1_epi32(112 << 23));
    const __m128i special = _mm_or_si128(shifted, _mm_set1_epi32(0x7F800000));
    const __m128i sub = _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(em), _mm_set1_ps(0x1p-24f)));
    const __m128i is_special = _mm_cmpeq_epi32(exp, exp_mask);
    const __m128i is_sub = _mm_cmpeq_epi32(exp, _mm_setzero_si128());
    __m128i r = _mm_or_si128(_mm_and_si128(is_special, special), _mm_andnot_si128(is_special, normal));
    r = _mm_or_si128(_mm_and_si128(is_sub, sub), _mm_andnot_si128(is_sub, r));
    return _mm_or_si128(r, sign);
}

void convert_f16(const std::uint8_t* src, std::size_t count, float* dst) {
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), half_to_float_bits(_mm_unpacklo_epi16(h, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), half_to_float_bits(_mm_unpackhi_epi16(h, zero)));
    }
    for (; i < count; ++i) dst[i] = half_to_float(load_u16(src + 2 * i));
}

void convert_i8(const std::uint8_t* src, std::size_t count, float* dst) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // Sign extension by duplicating each byte and shifting arithmetically.
        const __m128i lo16 = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
        const __m128i hi16 = _mm_srai_epi16(_mm_unpackhi_epi8(b, b), 8);
        const __m128i parts[4] = {
            _mm_srai_epi32(_mm_unpacklo_epi16(lo16, lo16), 16),
            _mm_srai_epi32(_mm_unpackhi_epi16(lo16, lo16), 16),
            _mm_srai_epi32(_mm_unpacklo_epi16(hi16, hi16), 16),
            _mm_srai_epi32(_mm_unpackhi_epi16(hi16, hi16), 16),
        };
        for (int k = 0; k < 4; ++k) _mm_storeu_ps(dst + i + 4 * k, _mm_cvtepi32_ps(parts[k]));
    }
    for (; i < count; ++i) dst[i] = static_cast<float>(static_cast<std::int8_t>(src[i]));
}

float nibble_value(unsigned n) { return static_cast<float>(n >= 8 ? static_cast<int>(n) - 16 : static_cast<int>(n)); }

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i != 0) s += ", ";
        s += std::to_string(shape[i]);
    }
    s += "]";
    return s;
}

}  // namespace

Loaded<WeightsContainer> parse_container(std::vector<std::uint8_t> bytes) {
    // Owned by this frame so that it is released before the result reaches
    // the caller on every other path (errors and internal faults included).
    std::vector<std::uint8_t> buf = std::move(bytes);
    try {
        return parse_owned(buf);
    } catch (LoadError& error) {
        return std::move(error);
    }
}

std::optional<std::span<const std::uint8_t>> raw_bytes(const WeightsContainer& c, std::string_view name) {
    const auto it = c.tensors.find(std::string(name));
    if (it == c.tensors.end()) return std::nullopt;
    const std::uint64_t begin = it->second.data_offsets[0];
    const std::uint64_t end = it->second.data_offsets[1];
    if (begin > end) load_failure("tensor " + std::string(name) + ": data_offsets begin after end");
    if (end > c.data.size()) load_failure("tensor " + std::string(name) + ": data_offsets past the data area");
    return std::span<const std::uint8_t>(c.data.data() + begin, static_cast<std::size_t>(end - begin));
}

std::optional<std::string_view> metadata_value(const WeightsContainer& c, std::string_view key) {
    const auto it = c.metadata.find(std::string(key));
    if (it == c.metadata.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::optional<std::vector<float>> tensor_f32(const WeightsContainer& c, std::string_view name) {
    const std::optional<std::span<const std::uint8_t>> raw = raw_bytes(c, name);
    if (!raw) return std::nullopt;
    const TensorInfo& info = c.tensors.find(std::string(name))->second;
    const std::uint8_t* src = raw->data();
    const std::size_t b = raw->size();
    std::vector<float> out;
    switch (info.dtype) {
        case Dtype::F32:
            out.resize(b / 4);
            if (!out.empty()) std::memcpy(out.data(), src, out.size() * 4);
            break;
        case Dtype::BF16:
            out.resize(b / 2);
            convert_bf16(src, out.size(), out.data());
            break;
        case Dtype::F16:
            out.resize(b / 2);
            convert_f16(src, out.size(), out.data());
            break;
        case Dtype::I8:
            out.resize(b);
            convert_i8(src, out.size(), out.data());
            break;
        case Dtype::I4: {
            // The product of the shape; one that overflows 64 bits can never
            // equal the element count, whatever it wraps to.
            std::uint64_t volume = 1;
            bool overflow = false;
            for (const std::uint64_t d : info.shape) {
                std::uint64_t next;
                if (__builtin_mul_overflow(volume, d, &next)) overflow = true;
                volume = next;
            }
            const std::uint64_t elements = 2 * static_cast<std::uint64_t>(b);
            if (overflow || elements != volume) {
                warn("[tovrel] I4 tensor shape mismatch: bytes*2=" + std::to_string(elements) +
                     " but shape=" + shape_text(info.shape) + " (vol=" + std::to_string(volume) + "); returning empty");
                return std::nullopt;
            }
            out.resize(2 * b);
            for (std::size_t i = 0; i < b; ++i) {
                out[2 * i] = nibble_value(src[i] & 0x0Fu);
                out[2 * i + 1] = nibble_value(src[i] >> 4);
            }
            break;
        }
        default: internal_fault("tensor " + std::string(name) + ": unknown element type code");
    }
    return out;
}

Loaded<ModelConfig> config_from_metadata(const WeightsContainer& c) {
    return config_from_metadata(MetadataLookup([&c](std::string_view key) { return metadata_value(c, key); }));
}

}  // namespace tovrel
