// Checking JSON values against JSON Schema (the keywords of drafts 4 to
// 2020-12 that tool lists use), for the finished call and for the enum values
// the call grammar offers.
//
// Checked: type (with the spellings of other languages the call grammar
// reads), enum, const, properties, required, additionalProperties,
// patternProperties, propertyNames, minProperties, maxProperties,
// dependentRequired, dependentSchemas, items (one schema or a tuple),
// prefixItems, additionalItems, contains, minContains, maxContains, minItems,
// maxItems, uniqueItems, minLength, maxLength (Unicode characters), pattern
// (see pattern.hpp), minimum, maximum, exclusiveMinimum, exclusiveMaximum
// (both forms), multipleOf, allOf, anyOf, oneOf, not, if / then / else and
// local $ref. A keyword that cannot be checked (a $ref that is not local, a
// pattern outside the supported syntax, $dynamicRef, unevaluated*, a
// multipleOf past 18 digits, or a check past MAX_CHECK_STEPS) is reported as
// "<keyword> (not checked)". `format` is an annotation and is not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json_value.hpp"
#include "pattern.hpp"

namespace tovrel {

enum class TypeName : std::uint8_t { String, Integer, Number, Boolean, Null, Array, Object, Any };

// The type a tool list means by `name`: JSON Schema's names and the spellings
// of other languages found in tool lists (dict, float, tuple, String,
// HashMap, ArrayList<...>, ...). Anything else allows any value.
TypeName type_named(std::string_view name);

// The node a local reference ("#", "#/$defs/x", "#/definitions/x", any JSON
// pointer, percent-escapes allowed) names inside the schema `root`, or
// JSON_NONE when it is not local or names nothing.
std::uint32_t resolve_local_ref(const JsonDoc& doc, std::uint32_t root, std::string_view ref);

inline constexpr std::size_t MAX_CHECK_STEPS = 1'000'000;
inline constexpr std::size_t MAX_REPORTED = 64;

// Checks values of one document against schemas of another (or the same),
// with local references resolved inside `root`. Results of a schema on a
// value are kept, so a check costs at most schemas x values steps.
class SchemaChecker {
public:
    SchemaChecker(const JsonDoc& schemas, std::uint32_t root, const JsonDoc& values);
    ~SchemaChecker();

    // Whether `value` fits `schema`. With skip_fixed the schema's own type,
    // enum and const are not applied. What cannot be checked counts as fitting.
    bool valid(std::uint32_t schema, std::uint32_t value, bool skip_fixed = false);

    // Appends every violation as "<path>: <keyword>" (and what could not be
    // checked as "<path>: <keyword> (not checked)"), at most MAX_REPORTED.
    void report(std::uint32_t schema, std::uint32_t value, const std::string& path, std::vector<std::string>& out);

    std::size_t steps() const { return steps_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t steps_ = 0;
};

// The arguments of a call (`args` in `values`) checked against a tool's
// parameters (`params` in `tools`, JSON_NONE for none); parameters written
// flat (object members and no schema keyword) are its properties, as the call
// grammar reads them. Paths start at "arguments".
std::vector<std::string> check_arguments(const JsonDoc& tools, std::uint32_t params, const JsonDoc& values,
                                         std::uint32_t args);

// Whether parameters are written flat (see check_arguments).
bool flat_parameters(const JsonDoc& doc, std::uint32_t params);

struct ToolEntry {
    std::uint32_t name = JSON_NONE;    // the string node of its name
    std::uint32_t params = JSON_NONE;  // its parameters, JSON_NONE when it has none
};

// The tools of a tools document in text order: an array of tool objects, or
// one tool object; a tool is {"name", "parameters"} or {"type":"function",
// "function":{...}}. Entries without a string name are left out.
std::vector<ToolEntry> tool_entries(const JsonDoc& doc);

}  // namespace tovrel
