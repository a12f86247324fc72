// Blocking TCP for the few local services the tool talks to without HTTP, and the messenger
// notification it sends over it.
#pragma once

#include "common/fd.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::common {

// Connects a TCP socket to `ipv4` (dotted quad) and `port`, waiting at most `limit` (blocking).
// The socket comes back connected and in blocking mode. An address that is not an IPv4 literal
// fails with EINVAL, a limit that passes with ETIMEDOUT, a refusal with ECONNREFUSED.
Result<UniqueFd, std::error_code>
connect_tcp(const char* ipv4, std::uint16_t port, std::chrono::milliseconds limit);

// The port of the messenger on this machine.
inline constexpr std::uint16_t kMessengerPort = 5233;

// The messenger's "send" request: one compact JSON object with the members action ("send"), text,
// thread_id and to, in that order; the messenger reads one such object per line.
std::string
messenger_request(std::string_view text, std::string_view thread_id, std::string_view owner);

struct NotifyLimits {
    std::chrono::milliseconds connect{1500};
    std::chrono::milliseconds send{1500}; // per blocked write
};

// Writes `line` over one new TCP connection to 127.0.0.1:`port`, then closes it without reading.
// True only when the connection was made and every byte was written; never throws. Blocking.
bool deliver_notification(std::uint16_t port, std::string_view line, NotifyLimits limits = {});

} // namespace tavrin::common
