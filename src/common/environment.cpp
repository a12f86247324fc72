// Environment lookups.
#include "common/environment.hpp"

#include "common/text.hpp"

#include <cstdlib>

namespace tavrin::common {

// A variable set to the empty string comes back as an empty string, not as nothing; callers that
// want the two treated alike use trimmed_env.
std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    const auto trimmed = trim(*value);
    // Only the ends are trimmed: " a b " gives "a b", while " " gives nothing.
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

std::optional<std::string> trimmed_env(const char* name) {
    return non_blank(env_var(name));
}

} // namespace tavrin::common
