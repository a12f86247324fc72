// verify-links: reports the accounts of the local antigravity-proxy service.
#pragma once

#include "common/json.hpp"
#include "common/state_file.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::web {

struct VerifyLinks {
    std::string url;
    bool json = false; // print the report as one JSON object instead of text lines
    common::SinceLast since_last = common::SinceLast::Off;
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
boost::asio::awaitable<void> run_verify_links_with(const VerifyLinks& args,
                                                   std::chrono::milliseconds timeout,
                                                   std::ostream& out);

// One element of "accounts" as the report reads it; any JSON value is accepted.
struct AccountEntry {
    std::optional<std::string> email; // a string "email", else nothing (shown as "?")
    std::string status;               // a string "status", else "ok"
    std::string link;                 // the verification link; empty when there is none
    std::optional<std::string> invalid_reason;
};

AccountEntry account_entry(const common::JsonValue& account);

// Everything the report says, built once and rendered as text or as JSON.
struct AccountReport {
    std::uint16_t status = 0;
    std::string url;                    // the endpoint that answered
    std::size_t total = 0;              // every element of "accounts"; 0 without such an array
    std::vector<AccountEntry> accounts; // the first 20 of them
};

AccountReport
build_account_report(std::uint16_t status, std::string url, const common::JsonValue& body);

// Number of elements of the body's "accounts" array; 0 when the body has no such array.
std::size_t account_count(const common::JsonValue& body);

// One report line (with its line feed); the service's texts are made safe for a terminal.
std::string account_line(const AccountEntry& account);

// The text report: "HTTP {status text} | Total accounts: N" and at most 20 account lines.
std::string render_account_report(const AccountReport& report);

// The same facts as one compact JSON object with "schema_version", and a line feed.
std::string render_account_json(const AccountReport& report);

} // namespace tavrin::web
