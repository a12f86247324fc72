// The tool input payload and the texts read from it.
#include "common/tool_input.hpp"

#include "common/environment.hpp"
#include "common/text.hpp"

namespace tavrin::common {

JsonValue tool_input_payload(const std::optional<std::string>& explicit_payload) {
    const auto parse_trimmed = [](const std::string& text) -> std::optional<JsonValue> {
        const auto trimmed = trim(text);
        if (trimmed.empty()) {
            return std::nullopt;
        }
        auto parsed = parse_json(trimmed);
        if (!parsed) {
            return std::nullopt;
        }
        return std::move(*parsed);
    };
    if (explicit_payload) {
        if (auto value = parse_trimmed(*explicit_payload)) {
            return std::move(*value);
        }
    }
    if (auto env = env_var("TOOL_INPUT_JSON")) {
        if (auto value = parse_trimmed(*env)) {
            return std::move(*value);
        }
    }
    return JsonValue::object();
}

std::string input_text(const std::optional<std::string>& argument,
                       const JsonValue& payload,
                       std::string_view name,
                       std::string_view fallback) {
    if (argument) {
        return *argument;
    }
    return json_string_or(payload, name, fallback);
}

} // namespace tavrin::common
