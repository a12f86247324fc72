// Reading environment variables: the one place that calls getenv for the tool's own variables.
#pragma once

#include <optional>
#include <string>

namespace tavrin::common {

// The value of an environment variable when it is present and valid UTF-8.
std::optional<std::string> env_var(const char* name);

// The value trimmed, or nothing when it is missing or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& value);

// The variable trimmed when it is set and not blank.
std::optional<std::string> trimmed_env(const char* name);

} // namespace tavrin::common
