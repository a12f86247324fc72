// nostr-query: asks the local agent API for its audit status, else probes the peer's SSH port on
// every candidate LAN address at once.
#include "peers/nostr_query.hpp"

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/settings.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/tool_input.hpp"
#include "common/trace.hpp"
#include "common/verdict.hpp"
#include "common/wait_limit.hpp"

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

// Splits valid UTF-8 text at runs of White_Space characters, dropping empty fields.
std::vector<std::string> split_white_space(std::string_view text) {
    // For "a  b" the first space, at offset 1, ends field "a" and moves field_start to 2. The
    // second space is itself at offset 2, so nothing is added and field_start becomes 3, where "b"
    // begins.
    std::vector<std::string> fields;
    std::size_t field_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Kept because pos moves past the character before it is tested; a field must end in front
        // of its separator, which may be several bytes long.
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
    // Adds a last field that no separator follows. After trailing white space field_start equals
    // the size, so no empty field appears.
    if (text.size() > field_start) {
        fields.emplace_back(text.substr(field_start));
    }
    return fields;
}

} // namespace

// Each input is settled on its own: the argument first, then the payload's member, then the
// default given here. One call can therefore mix all three sources.
NostrInputs resolve_nostr_inputs(const NostrQuery& args, const common::JsonValue& payload) {
    return NostrInputs{common::input_text(args.action, payload, "action", "status"),
                       common::input_text(args.target, payload, "target", "all"),
                       common::input_text(args.reason, payload, "reason", "nostr peer query")};
}

// The inputs come from the caller, so they are made terminal-safe here. The JSON report takes the
// same values unaltered and leaves the escaping to the serializer.
std::string nostr_header(const NostrInputs& inputs) {
    return "=== NOSTR PEER QUERY ===\nAction: " + common::terminal_safe(inputs.action) +
           ", Target: " + common::terminal_safe(inputs.target) +
           ", Reason: " + common::terminal_safe(inputs.reason) + "\n";
}

std::string api_failure_note(std::string_view error_text) {
    return "Tavrin agent API query note: " + std::string(error_text) + "\n";
}

std::string api_status_note(std::uint16_t status) {
    return "Tavrin agent API query note: HTTP " + common::status_text(status) + "\n";
}

bool is_lan_address_target(std::string_view target) {
    boost::system::error_code error;
    // Strict dotted decimal: four parts, no leading zeros, no white space.
    const auto address = asio::ip::make_address_v4(std::string(target), error);
    if (error) {
        return false;
    }
    const auto bytes = address.to_bytes();
    return bytes[0] == 192 && bytes[1] == 168;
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
        // Searches the growing list, so an address already found by mDNS, or repeated among the
        // fallbacks, is probed once and keeps its earlier place. With {A} and fallbacks {B, A} the
        // result is {A, B}.
        if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
            candidates.push_back(address);
        }
    }
}

std::string lan_verdict(const std::vector<std::string>& candidates,
                        const std::vector<ProbeResult>& collected) {
    // Takes the first reachable entry in the order of `collected`, which check_peer_lan fills in
    // candidate order. The device named is thus the earliest candidate in the list, not the
    // fastest to answer.
    const auto reachable = std::find_if(
        collected.begin(), collected.end(), [](const ProbeResult& r) { return r.reachable; });
    if (reachable != collected.end()) {
        return "Device (" + common::terminal_safe(reachable->candidate) +
               ") SSH port 22 is ONLINE and reachable on LAN.\n";
    }
    // Built from the candidates rather than the results, so an address whose probe ended without
    // delivering a result is still listed as checked.
    std::string joined;
    for (const auto& candidate : candidates) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += common::terminal_safe(candidate);
    }
    return "Device unreachable on checked candidates: " + joined + ".\n";
}

LanCheckSettings default_lan_settings() {
    LanCheckSettings settings;
    settings.mdns_host = common::setting(common::SettingId::PeerMdnsHost).value;
    settings.fallback_addresses = common::peer_fallback_addresses();
    settings.mdns_limit = common::wait_limit(settings.mdns_limit);
    settings.probe_limit = common::wait_limit(settings.probe_limit);
    return settings;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Connects once; false on any failure. Cancelled (and so closed) when the probe's limit passes.
asio::awaitable<bool> connect_once(const std::string& host, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code error;
    // A literal address, IPv4 or IPv6, is connected to directly and needs no name lookup. The
    // error left by a failed parse is harmless, since the resolver call below overwrites the same
    // variable.
    const auto literal = asio::ip::make_address(host, error);
    if (!error) {
        const asio::ip::tcp::endpoint endpoint(literal, port);
        // redirect_error stores a refused or unreachable connection in `error` instead of
        // throwing, so an ordinary failure becomes a false result. The socket is local and closes
        // on return; nothing is sent over it.
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
        co_return !error;
    }
    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(
        host, std::to_string(port), asio::redirect_error(asio::use_awaitable, error));
    if (error || endpoints.empty()) {
        co_return false;
    }
    // Tries the resolved endpoints one after another until one accepts. All attempts together
    // share the single limit set by probe_ssh_port.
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
    // `candidate` is taken by value so that it lives in this coroutine's frame: connect_once holds
    // only a reference to it across its suspensions.
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(limit);
    // The first side to finish without an exception wins and the other is cancelled. connect_once
    // reports failure as a value, so a connection refused after 5 ms ends the probe at once
    // instead of waiting out the limit.
    const auto first =
        co_await (connect_once(candidate, port) || deadline.async_wait(asio::use_awaitable));
    // Index 0 means the connection attempt finished, and its bool still has to be checked; index 1
    // means the timer ran out, which counts as unreachable.
    const bool reachable = first.index() == 0 && std::get<0>(first);
    co_return ProbeResult{std::move(candidate), reachable};
}

asio::awaitable<LanCheck> check_peer_lan(std::string target, const LanCheckSettings& settings) {
    LanCheck lan;
    if (is_lan_address_target(target)) {
        lan.candidates.push_back(std::move(target));
    } else {
        std::vector<std::string> lookup_args{"-4", settings.mdns_host};
        const auto lookup = co_await common::run_with_deadline(
            "avahi-resolve-host-name", std::move(lookup_args), settings.mdns_limit);
        if (const auto* done = std::get_if<common::ChildCompleted>(&lookup);
            done != nullptr && done->exit_code == 0) {
            if (auto address = mdns_address_from_output(done->stdout_text)) {
                lan.mdns_address = *address;
                lan.candidates.push_back(std::move(*address));
            }
        }
        common::trace("mDNS: ",
                      settings.mdns_host,
                      lan.mdns_address ? " is " + *lan.mdns_address : std::string(" not resolved"),
                      "; the fallback addresses follow");
        append_fallback_candidates(lan.candidates, settings.fallback_addresses);
    }

    // Every probe starts before any is awaited, so their limits overlap; the handles are awaited
    // in list order, so the named candidate does not depend on which probe answers first.
    const auto executor = co_await asio::this_coro::executor;
    const common::progress::Wait waiting(
        executor, "the LAN probe of port " + std::to_string(settings.port) + " on the peer");
    std::vector<std::shared_ptr<ProbeChannel>> handles;
    handles.reserve(lan.candidates.size());
    for (const auto& candidate : lan.candidates) {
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
    for (const auto& handle : handles) {
        auto [error, result] = co_await handle->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!error && result) {
            common::trace("LAN probe ",
                          result->candidate,
                          ":",
                          settings.port,
                          result->reachable ? ": reachable" : ": not reachable");
            lan.collected.push_back(std::move(*result));
        }
    }
    co_return lan;
}

std::string render_lan_check(const LanCheck& lan, std::string_view mdns_host) {
    std::string text = "Checking local configuration and active Nostr peers...\n";
    if (lan.mdns_address) {
        text += "mDNS resolved " + std::string(mdns_host) + " -> " +
                common::terminal_safe(*lan.mdns_address) + "\n";
    }
    return text + lan_verdict(lan.candidates, lan.collected);
}

std::string render_nostr_text(const NostrReport& report) {
    std::string text = nostr_header(report.inputs);
    // At most one of the three API outcomes is printed; ask_audit_api sets exactly one of them
    // whenever it returns.
    if (report.api.audit) {
        text +=
            "Tavrin Agent API Audit Status:\n" + common::to_json_pretty(*report.api.audit) + "\n";
    } else if (report.api.status) {
        text += api_status_note(*report.api.status);
    } else if (report.api.error_text) {
        text += api_failure_note(*report.api.error_text);
    }
    if (report.lan) {
        text += render_lan_check(*report.lan, report.mdns_host);
    }
    return text + "Nostr peer query completed successfully.\n";
}

std::string render_nostr_json(const NostrReport& report) {
    using common::JsonValue;
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? JsonValue(*text) : JsonValue(nullptr);
    };
    JsonValue api = JsonValue::object();
    api["url"] = kAuditApiUrl;
    api["error"] = text_or_null(report.api.error_text);
    api["status"] = report.api.status ? JsonValue(*report.api.status) : JsonValue(nullptr);
    api["status_text"] =
        report.api.status ? JsonValue(common::status_text(*report.api.status)) : JsonValue(nullptr);
    JsonValue object = JsonValue::object();
    object["action"] = report.inputs.action;
    object["target"] = report.inputs.target;
    object["reason"] = report.inputs.reason;
    object["audit_api"] = std::move(api);
    object["audit"] = report.api.audit ? *report.api.audit : JsonValue(nullptr);
    if (report.lan) {
        const auto& lan = *report.lan;
        JsonValue candidates = JsonValue::array();
        std::optional<std::string> reachable;
        for (const auto& candidate : lan.candidates) {
            const auto probe =
                std::find_if(lan.collected.begin(), lan.collected.end(), [&](const ProbeResult& r) {
                    return r.candidate == candidate;
                });
            const bool up = probe != lan.collected.end() && probe->reachable;
            if (up && !reachable) {
                reachable = candidate;
            }
            candidates.push_back({{"address", candidate}, {"reachable", up}});
        }
        object["lan_check"] = {{"mdns_host", report.mdns_host},
                               {"mdns_address", text_or_null(lan.mdns_address)},
                               {"candidates", std::move(candidates)},
                               {"reachable_address", text_or_null(reachable)}};
    } else {
        object["lan_check"] = nullptr;
    }
    return common::json_report_line(std::move(object));
}

namespace {

// Asks the local agent API. Throws when a successful answer is not JSON.
asio::awaitable<AuditApiOutcome> ask_audit_api() {
    auto client = common::value_or_throw(common::make_http_client(common::wait_limit(
        std::chrono::duration_cast<std::chrono::milliseconds>(kAuditApiTimeout))));
    AuditApiOutcome outcome;
    auto response = co_await common::http_get(client, std::string(kAuditApiUrl));
    if (!response) {
        outcome.error_text = response.error().display_text();
        co_return outcome;
    }
    const auto status = response->status();
    if (status < 200 || status > 299) {
        outcome.status = status;
        co_return outcome;
    }
    auto audit = common::value_or_throw(co_await common::read_json(std::move(*response)));
    outcome.audit = std::move(audit);
    co_return outcome;
}

} // namespace

boost::asio::awaitable<void> run_nostr_query(const NostrQuery& args, std::ostream& out) {
    NostrReport report;
    report.inputs = resolve_nostr_inputs(args, common::tool_input_payload(args.payload));
    const auto settings = default_lan_settings();
    report.mdns_host = settings.mdns_host;
    std::exception_ptr failure;
    try {
        report.api = co_await ask_audit_api();
    } catch (const common::ToolError&) {
        failure = std::current_exception();
    }
    if (failure) {
        // The text report has shown its header by the time the answer turns out unreadable.
        if (!args.json) {
            out << nostr_header(report.inputs);
        }
        std::rethrow_exception(failure);
    }
    if (!report.api.audit) {
        common::trace("fallback: no audit from ",
                      kAuditApiUrl,
                      ", probing the peer's port ",
                      settings.port,
                      " on the LAN");
        report.lan = co_await check_peer_lan(report.inputs.target, settings);
        const auto& collected = report.lan->collected;
        if (std::none_of(collected.begin(), collected.end(), [](const ProbeResult& probe) {
                return probe.reachable;
            })) {
            common::note_verdict(common::Verdict::CouldNotCheck);
        }
    }
    out << (args.json ? render_nostr_json(report) : render_nostr_text(report));
}

} // namespace tavrin::peers
