// nostr-query: local audit API status, else a LAN reachability check of the peer.
#pragma once

#include "common/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::peers {

// The local agent API asked for its audit status.
inline constexpr std::string_view kAuditApiUrl = "http://127.0.0.1:9477/api/v1/audit";
// The limit of the request to the audit API.
inline constexpr auto kAuditApiTimeout = std::chrono::seconds{3};

struct NostrQuery {
    std::optional<std::string> action;
    std::optional<std::string> target;
    std::optional<std::string> reason;
    std::optional<std::string> payload;
    bool json = false; // print the report as one JSON object instead of text lines
};

// Runs on the runtime as its top-level task; throws ToolError on failure.
boost::asio::awaitable<void> run_nostr_query(const NostrQuery& args, std::ostream& out);

// The three texts the run works with: each argument, else the payload's string member of the same
// name, else its default ("status", "all", "nostr peer query").
struct NostrInputs {
    std::string action;
    std::string target;
    std::string reason;
};

// `payload` is what tool_input_payload made of the payload argument (so TOOL_INPUT_JSON applies).
// A payload that is not an object, or a null member, counts as absent; a member of another type
// than string is refused (ToolError naming it). An empty argument holds its place only.
NostrInputs resolve_nostr_inputs(const NostrQuery& args, const nlohmann::json& payload);

// "=== NOSTR PEER QUERY ===" and the "Action: ..., Target: ..., Reason: ..." line.
std::string nostr_header(const NostrInputs& inputs);

// The note printed when the audit API request failed before any answer; `error_text` is the
// display text of the HTTP error.
std::string api_failure_note(std::string_view error_text);

// The note printed when the audit API answered with a status outside 200..299.
std::string api_status_note(std::uint16_t status);

// True when the target is a literal IPv4 address in 192.168.0.0/16 (dotted decimal, four parts):
// such a target is probed alone. A name, even one beginning with "192.168.", is not.
bool is_lan_address_target(std::string_view target);

// The address in the output of `avahi-resolve-host-name -4 HOST` ("HOST<tab>ADDRESS"): the
// output decoded lossily as UTF-8 and split at Unicode White_Space; the second field, if any.
std::optional<std::string> mdns_address_from_output(std::string_view stdout_bytes);

// Appends the fallback addresses that are not in `candidates` yet, in their order.
void append_fallback_candidates(std::vector<std::string>& candidates,
                                const std::vector<std::string>& fallbacks);

// What one port probe found.
struct ProbeResult {
    std::string candidate;
    bool reachable = false;
};

// The closing line of the LAN check: the earliest reachable result in `collected` (kept in
// candidate order), else every candidate of the list, joined by ", ".
std::string lan_verdict(const std::vector<std::string>& candidates,
                        const std::vector<ProbeResult>& collected);

// The LAN check's fixed limits: the mDNS lookup, then the probes (all at once).
inline constexpr auto kMdnsLookupLimit = std::chrono::milliseconds{2000};
inline constexpr auto kLanProbeLimit = std::chrono::milliseconds{1200};

// How the LAN check looks for the peer; the defaults are the deployment values and the fixed
// limits.
struct LanCheckSettings {
    std::string mdns_host;
    std::vector<std::string> fallback_addresses;
    std::uint16_t port = 22;
    std::chrono::milliseconds mdns_limit = kMdnsLookupLimit;
    std::chrono::milliseconds probe_limit = kLanProbeLimit;
};
LanCheckSettings default_lan_settings();

// What the LAN check found: the mDNS answer (when the lookup gave one), the candidates in list
// order and the results of the probes that finished normally, in the same order.
struct LanCheck {
    std::optional<std::string> mdns_address;
    std::vector<std::string> candidates;
    std::vector<ProbeResult> collected;
};

// What the audit API request gave: an answer with a 2xx status read as JSON, else a note (the
// transport error's display text, or the status outside 200..299).
struct AuditApiOutcome {
    std::optional<common::JsonValue> audit;
    std::optional<std::string> error_text;
    std::optional<std::uint16_t> status;
};

// Everything one run reports, built once and rendered as text or as JSON.
struct NostrReport {
    NostrInputs inputs;
    AuditApiOutcome api;
    std::string mdns_host;
    std::optional<LanCheck> lan; // absent when the audit API answered
};

// The text report, byte for byte as the lines are defined above; texts from outside (the inputs,
// the mDNS answer) are made safe for a terminal.
std::string render_nostr_text(const NostrReport& report);

// The same facts as one compact JSON object with "schema_version", and a line feed.
std::string render_nostr_json(const NostrReport& report);

// One TCP connection attempt to `candidate` (an IP address, or a name that is looked up) on
// `port`, bounded by `limit` from its start; the connection is closed at once. Never throws for a
// network failure: it is simply not reachable. Awaited on the runtime.
boost::asio::awaitable<ProbeResult>
probe_ssh_port(std::string candidate, std::uint16_t port, std::chrono::milliseconds limit);

// The LAN check: works out the candidates (the target alone when it is a LAN address, else the
// mDNS answer and the fallbacks) and probes them all at once. Never fails; the probe phase lasts
// at most about `probe_limit`.
boost::asio::awaitable<LanCheck> check_peer_lan(std::string target,
                                                const LanCheckSettings& settings);

// The lines of the LAN check: the heading, the mDNS line when there was an answer, the verdict.
std::string render_lan_check(const LanCheck& lan, std::string_view mdns_host);

} // namespace tavrin::peers
