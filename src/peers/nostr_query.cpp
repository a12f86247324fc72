// nostr-query: asks the local agent API for its audit status, else probes the peer's SSH port on
// every candidate LAN address at once.
#include "peers/nostr_query.hpp"

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "tavrin_config.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

namespace tavrin::peers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLanPrefix = "192.168.";

// Splits valid UTF-8 text at runs of White_Space characters, dropping empty fields.
std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t field_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto cp_start = pos;
        const auto c = common::decode_utf8(text, pos);
        pos += c.length;
        if (common::is_white_space(c.code_point)) {
            if (cp_start > field_start) {
                fields.emplace_back(text.substr(field_start, cp_start - field_start));
            }
            field_start = pos;
        }
    }
    if (text.size() > field_start) {
        fields.emplace_back(text.substr(field_start));
    }
    return fields;
}

} // namespace

NostrInputs resolve_nostr_inputs(const NostrQuery& args, const common::JsonValue& payload) {
    return NostrInputs{common::input_text(args.action, payload, "action", "status"),
                       common::input_text(args.target, payload, "target", "all"),
                       common::input_text(args.reason, payload, "reason", "nostr peer query")};
}

std::string nostr_header(const NostrInputs& inputs) {
    return "=== NOSTR PEER QUERY ===\nAction: " + inputs.action + ", Target: " + inputs.target +
           ", Reason: " + inputs.reason + "\n";
}

std::string api_failure_note(std::string_view error_text) {
    return "Tavrin agent API query note: " + std::string(error_text) + "\n";
}

std::string api_status_note(std::uint16_t status) {
    return "Tavrin agent API query note: HTTP " + common::status_text(status) + "\n";
}

bool is_lan_address_target(std::string_view target) {
    return target.starts_with(kLanPrefix);
}

std::optional<std::string> mdns_address_from_output(std::string_view stdout_bytes) {
    auto fields = split_white_space(common::lossy_utf8(stdout_bytes));
    if (fields.size() < 2) {
        return std::nullopt;
    }
    return std::move(fields[1]);
}

void append_fallback_candidates(std::vector<std::string>& candidates,
                                const std::vector<std::string>& fallbacks) {
    for (const auto& address : fallbacks) {
        if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
            candidates.push_back(address);
        }
    }
}

std::string lan_verdict(const std::vector<std::string>& candidates,
                        const std::vector<ProbeResult>& collected) {
    const auto reachable = std::find_if(
        collected.begin(), collected.end(), [](const ProbeResult& r) { return r.reachable; });
    if (reachable != collected.end()) {
        return "Device (" + reachable->candidate +
               ") SSH port 22 is ONLINE and reachable on LAN.\n";
    }
    std::string joined;
    for (const auto& candidate : candidates) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += candidate;
    }
    return "Device unreachable on checked candidates: " + joined + ".\n";
}

LanCheckSettings default_lan_settings() {
    LanCheckSettings settings;
    settings.mdns_host = config::kPeerMdnsHost;
    settings.fallback_addresses = {config::kPeerFallbackAddresses[0],
                                   config::kPeerFallbackAddresses[1]};
    return settings;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Connects once; false on any failure. Cancelled (and so closed) when the probe's limit passes.
asio::awaitable<bool> connect_once(const std::string& host, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code error;
    const auto literal = asio::ip::make_address(host, error);
    if (!error) {
        const asio::ip::tcp::endpoint endpoint(literal, port);
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
        co_return !error;
    }
    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(
        host, std::to_string(port), asio::redirect_error(asio::use_awaitable, error));
    if (error || endpoints.empty()) {
        co_return false;
    }
    co_await asio::async_connect(
        socket, endpoints, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

// The handle of one spawned probe: it delivers the result once, or nothing when the task ended
// abnormally.
using ProbeChannel =
    asio::experimental::channel<void(boost::system::error_code, std::optional<ProbeResult>)>;

} // namespace

asio::awaitable<ProbeResult>
probe_ssh_port(std::string candidate, std::uint16_t port, std::chrono::milliseconds limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(limit);
    const auto first =
        co_await (connect_once(candidate, port) || deadline.async_wait(asio::use_awaitable));
    const bool reachable = first.index() == 0 && std::get<0>(first);
    co_return ProbeResult{std::move(candidate), reachable};
}

asio::awaitable<void>
check_peer_lan(std::string target, std::ostream& out, const LanCheckSettings& settings) {
    out << "Checking local configuration and active Nostr peers...\n";
    std::vector<std::string> candidates;
    if (is_lan_address_target(target)) {
        candidates.push_back(std::move(target));
    } else {
        std::vector<std::string> lookup_args{"-4", settings.mdns_host};
        const auto lookup = co_await common::run_with_deadline(
            "avahi-resolve-host-name", std::move(lookup_args), settings.mdns_limit, &out);
        if (const auto* done = std::get_if<common::ChildCompleted>(&lookup);
            done != nullptr && done->exit_code == 0) {
            if (auto address = mdns_address_from_output(done->stdout_text)) {
                out << "mDNS resolved " << settings.mdns_host << " -> " << *address << "\n";
                candidates.push_back(std::move(*address));
            }
        }
        append_fallback_candidates(candidates, settings.fallback_addresses);
    }

    // Every probe starts before any is awaited, so their limits overlap; the handles are awaited
    // in list order, so the named candidate does not depend on which probe answers first.
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<ProbeChannel>> handles;
    handles.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        auto handle = std::make_shared<ProbeChannel>(executor, 1);
        asio::co_spawn(executor,
                       probe_ssh_port(candidate, settings.port, settings.probe_limit),
                       [handle](const std::exception_ptr& failure, ProbeResult result) {
                           std::optional<ProbeResult> delivered;
                           if (!failure) {
                               delivered = std::move(result);
                           }
                           handle->try_send(boost::system::error_code{}, std::move(delivered));
                       });
        handles.push_back(std::move(handle));
    }
    std::vector<ProbeResult> collected;
    for (const auto& handle : handles) {
        auto [error, result] = co_await handle->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!error && result) {
            collected.push_back(std::move(*result));
        }
    }
    out << lan_verdict(candidates, collected);
}

namespace {

constexpr auto kAuditApiTimeout = std::chrono::seconds{3};
constexpr std::string_view kAuditApiUrl = "http://127.0.0.1:9477/api/v1/audit";

// Asks the local agent API; prints its audit answer and returns true, or prints the note and
// returns false when there is no usable answer. Throws when a successful answer is not JSON.
asio::awaitable<bool> report_audit_status(std::ostream& out) {
    auto client = common::make_http_client(kAuditApiTimeout);
    if (!client) {
        throw client.error().to_tool_error();
    }
    auto response = co_await common::http_get(*client, std::string(kAuditApiUrl));
    if (!response) {
        out << api_failure_note(response.error().display_text());
        co_return false;
    }
    const auto status = response->status();
    if (status < 200 || status > 299) {
        out << api_status_note(status);
        co_return false;
    }
    auto audit = co_await common::read_json(std::move(*response));
    if (!audit) {
        throw audit.error().to_tool_error();
    }
    out << "Tavrin Agent API Audit Status:\n" << common::to_json_pretty(*audit) << "\n";
    co_return true;
}

} // namespace

boost::asio::awaitable<void> run_nostr_query(const NostrQuery& args, std::ostream& out) {
    const auto inputs = resolve_nostr_inputs(args, common::tool_input_payload(args.payload));
    out << nostr_header(inputs);
    if (!co_await report_audit_status(out)) {
        co_await check_peer_lan(inputs.target, out, default_lan_settings());
    }
    out << "Nostr peer query completed successfully.\n";
}

} // namespace tavrin::peers
