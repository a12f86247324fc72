// The tool input of this invocation: an explicit payload or TOOL_INPUT_JSON, and the rule that
// picks each optional text from the argument, the payload or a default.
#pragma once

#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::common {

// The explicit payload when it is not blank, else TOOL_INPUT_JSON when it is set and not blank,
// else {}. Throws ToolError naming PAYLOAD or TOOL_INPUT_JSON, with the parser's message as cause,
// when the text it takes is not one JSON document (the other one is then not looked at).
JsonValue tool_input_payload(const std::optional<std::string>& explicit_payload);

// The rule every subcommand applies to its optional texts: the argument when given and not empty
// (an empty word only holds a place), else the payload's member `name` when the payload is an
// object holding it as a JSON string, else `fallback` (also for a null member). Throws ToolError
// naming the member when it holds another type.
std::string input_text(const std::optional<std::string>& argument,
                       const JsonValue& payload,
                       std::string_view name,
                       std::string_view fallback);

} // namespace tavrin::common
