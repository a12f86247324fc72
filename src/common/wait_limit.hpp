// One time limit for the fixed waits of a run (HTTP requests, the slskd window, ssh jobs, LAN
// probes, the document-search server's answer), set by --timeout or TAVRIN_TIMEOUT_SECONDS.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::common {

inline constexpr const char* kTimeoutVariable = "TAVRIN_TIMEOUT_SECONDS";
inline constexpr std::uint64_t kMaxTimeoutSeconds = 86400;

// Whole seconds from 1 to kMaxTimeoutSeconds, or why not: "must be at least 1 second", "must be
// at most 86400 seconds", "not a whole number of seconds".
struct TimeoutParse {
    std::optional<std::chrono::seconds> seconds;
    std::string reason;
};
TimeoutParse parse_timeout_seconds(std::string_view text);

// Sets the limit of every fixed wait for the rest of the run. One thread; set once, at the top.
void set_wait_limit(std::chrono::seconds limit) noexcept;
// The limit set for this run, else `fixed` (the wait's own default).
std::chrono::milliseconds wait_limit(std::chrono::milliseconds fixed) noexcept;
// The limit set for this run, if one was.
std::optional<std::chrono::seconds> run_wait_limit() noexcept;

} // namespace tavrin::common
