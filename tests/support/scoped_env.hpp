// One environment variable of this process set (or removed) for the length of a scope, and put
// back as it was afterwards.
#pragma once

#include <optional>
#include <string>

namespace tavrin::testing {

class ScopedEnv {
public:
    // `value` nullptr: the variable is removed.
    ScopedEnv(const char* name, const char* value);
    // `value` nullopt: the variable is removed.
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace tavrin::testing
