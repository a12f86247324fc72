// The run's limit for fixed waits.
#include "common/wait_limit.hpp"

namespace tavrin::common {

namespace {

// Turns timeout text into seconds and holds one optional limit for the process. While it is empty,
// wait_limit returns the caller's own default; once set, it replaces that default, longer or
// shorter.
std::optional<std::chrono::seconds>& limit_set() noexcept {
    static std::optional<std::chrono::seconds> limit;
    return limit;
}

} // namespace

TimeoutParse parse_timeout_seconds(std::string_view text) {
    // Drops a single plus: "+30" gives 30, while "++30" fails in the digit loop.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the
    // loop below cannot wrap. Leading zeros count towards the length.
    if (text.empty() || text.size() > 19) {
        return {std::nullopt,
                text.starts_with('-') ? "must be at least 1 second"
                                      : "not a whole number of seconds"};
    }
    if (text.starts_with('-')) {
        return {std::nullopt, "must be at least 1 second"};
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return {std::nullopt, "not a whole number of seconds"};
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0) {
        return {std::nullopt, "must be at least 1 second"};
    }
    if (value > kMaxTimeoutSeconds) {
        return {std::nullopt, "must be at most 86400 seconds"};
    }
    return {std::chrono::seconds{value}, {}};
}

void set_wait_limit(std::chrono::seconds limit) noexcept {
    limit_set() = limit;
}

std::optional<std::chrono::seconds> run_wait_limit() noexcept {
    return limit_set();
}

std::chrono::milliseconds wait_limit(std::chrono::milliseconds fixed) noexcept {
    const auto& limit = limit_set();
    return limit ? std::chrono::milliseconds{*limit} : fixed;
}

} // namespace tavrin::common
