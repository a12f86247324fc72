// JSON reading and writing with the program's conventions. nlohmann::json is the value model;
// this module adds what it lacks: strict reading (no BOM, at most 128 levels) and a writer with
// keys in byte order, shortest round-trip doubles with ".0", null for non-finite numbers and
// lossy handling of invalid UTF-8.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::common {

using JsonValue = nlohmann::json;

inline constexpr int kJsonMaxDepth = 128;

struct JsonError {
    std::string message; // e.g. "syntax error while parsing value - invalid literal; ..."
};

// Reads exactly one JSON value surrounded only by space, tab, LF or CR. Never throws.
Result<JsonValue, JsonError> parse_json(std::string_view text);

// Member access that never throws: every accessor answers "absent" for a value that is not an
// object, a missing member, or (for the typed ones) a member of another JSON type.
const JsonValue* json_member(const JsonValue& value, std::string_view name) noexcept;
const std::string* json_string_member(const JsonValue& value, std::string_view name) noexcept;
// The member's text when it is a JSON string, else `fallback`.
std::string
json_string_or(const JsonValue& value, std::string_view name, std::string_view fallback);
// True only for a member that is the JSON literal true.
bool json_member_is_true(const JsonValue& value, std::string_view name) noexcept;
// The value's JSON type with its article, for messages: "a number", "an array", "a boolean".
std::string json_kind_phrase(const JsonValue& value);

// No white space between tokens.
std::string to_json_compact(const JsonValue& value);
// Two spaces per level, ": " after keys, "{}" and "[]" for empty containers.
std::string to_json_pretty(const JsonValue& value);

// The version of the objects the subcommands print with --json, their member "schema_version". It
// grows when a member changes meaning or goes away; new members alone leave it as it is.
inline constexpr int kReportSchemaVersion = 1;

// Whether a report that is JSON in its default form too carries "schema_version": with --json it
// does; without, its bytes stay those of the default form.
enum class SchemaVersion { Omitted, Included };

// A report as one line: `report` (an object), with "schema_version" unless omitted, compact, and a
// line feed.
std::string json_report_line(JsonValue report, SchemaVersion version = SchemaVersion::Included);

// The double as JSON writes it: "1.0", "0.1", "1e16", "1.5e-7"; null when not finite.
std::string format_json_double(double value);

} // namespace tavrin::common
