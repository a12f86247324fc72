// The tool input of this invocation: an explicit payload or TOOL_INPUT_JSON, and the rule that
// picks each optional text from the argument, the payload or a default.
#pragma once

#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::common {

// The explicit payload when it is non-blank JSON, else TOOL_INPUT_JSON when it parses, else {}.
JsonValue tool_input_payload(const std::optional<std::string>& explicit_payload);

// The rule every subcommand applies to its optional texts: the argument when given, else the
// payload's member `name` when the payload is an object and the member a JSON string, else
// `fallback`.
std::string input_text(const std::optional<std::string>& argument,
                       const JsonValue& payload,
                       std::string_view name,
                       std::string_view fallback);

} // namespace tavrin::common
