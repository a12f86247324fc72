// The tool input payload and the texts read from it.
#include "common/tool_input.hpp"

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace tavrin::common {

JsonValue tool_input_payload(const std::optional<std::string>& explicit_payload) {
    // A blank text is no payload; any other text must be JSON: input that cannot be read is
    // refused, never replaced by the defaults.
    const auto parse_given = [](const std::string& text,
                                const char* input) -> std::optional<JsonValue> {
        const auto trimmed = trim(text);
        if (trimmed.empty()) {
            return std::nullopt;
        }
        auto parsed = parse_json(trimmed);
        if (!parsed) {
            throw ToolError(std::string(input) + " is not valid JSON", {parsed.error().message});
        }
        return std::move(*parsed);
    };
    if (explicit_payload) {
        if (auto value = parse_given(*explicit_payload, "PAYLOAD")) {
            return std::move(*value);
        }
    }
    if (auto env = env_var("TOOL_INPUT_JSON")) {
        if (auto value = parse_given(*env, "TOOL_INPUT_JSON")) {
            return std::move(*value);
        }
    }
    return JsonValue::object();
}

std::string input_text(const std::optional<std::string>& argument,
                       const JsonValue& payload,
                       std::string_view name,
                       std::string_view fallback) {
    // An empty word holds a place on the command line so that a later one can be given.
    if (argument && !argument->empty()) {
        return *argument;
    }
    const auto* member = json_member(payload, name);
    if (member == nullptr || member->is_null()) {
        return std::string(fallback);
    }
    if (!member->is_string()) {
        throw ToolError("The payload member \"" + std::string(name) + "\" must be a string, not " +
                        json_kind_phrase(*member));
    }
    return member->get<std::string>();
}

} // namespace tavrin::common
