// Unicode character properties used to normalise tool names, from range
// tables generated out of the Unicode Character Database by
// scripts/gen_unicode_props.py (infer/src/unicode_props.cpp is the generated
// file). Used only inside infer and by its tests, so it lives in
// infer/internal, which the layers above do not see.
#pragma once

namespace tovrel {

// Version of the Unicode Character Database the tables were generated from.
extern const char* const UNICODE_PROPS_VERSION;

// Derived core property Alphabetic.
bool is_alphabetic(char32_t c);
// General category N (Nd, Nl or No).
bool is_numeric(char32_t c);
// Derived core property Uppercase.
bool is_uppercase(char32_t c);
// Derived core property Lowercase.
bool is_lowercase(char32_t c);

}  // namespace tovrel
