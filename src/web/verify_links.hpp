// verify-links: reports the accounts of the local antigravity-proxy service.
#pragma once

#include "common/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrin::web {

struct VerifyLinks {
    std::string url;
};

inline constexpr std::string_view kAccountLimitsPrimaryUrl = "http://127.0.0.1:8085/account-limits";
inline constexpr std::string_view kAccountLimitsAlternateUrl =
    "http://127.0.0.1:18085/account-limits";
inline constexpr std::size_t kAccountLinesShown = 20;
inline constexpr auto kAccountLimitsTimeout = std::chrono::milliseconds{10000};

// Runs on the runtime as its top-level task; throws ToolError on failure. When the URL is exactly
// the primary endpoint and it gives no response, the alternate endpoint is asked once.
boost::asio::awaitable<void> run_verify_links(const VerifyLinks& args, std::ostream& out);

// The same with another per-request time limit.
boost::asio::awaitable<void>
run_verify_links_with(const VerifyLinks& args, std::chrono::milliseconds timeout, std::ostream& out);

// Number of elements of the body's "accounts" array; 0 when the body has no such array.
std::size_t account_count(const common::JsonValue& body);

// One report line (with its line feed) for one element of "accounts"; any JSON value is accepted.
std::string account_line(const common::JsonValue& account);

// The whole report: "HTTP {status_text} | Total accounts: N" and at most 20 account lines.
// `status_text` is the status code's text form, e.g. "200 OK".
std::string render_account_report(std::string_view status_text, const common::JsonValue& body);

} // namespace tavrin::web
