/*
 * Saves an environment variable's value on construction, changes it, and restores it on
 * destruction, removing it if it was unset before.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace tavrin::testing {
namespace {

void set_or_remove(const std::string& name, const char* value) {
    if (value != nullptr) {
        ::setenv(name.c_str(), value, 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, since setenv may overwrite the storage getenv points to.
    if (const char* old = std::getenv(name)) {
        old_ = old;
    }
    set_or_remove(name_, value);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : ScopedEnv(name, value ? value->c_str() : nullptr) {}

ScopedEnv::~ScopedEnv() {
    set_or_remove(name_, old_ ? old_->c_str() : nullptr);
}

} // namespace tavrin::testing
