// verify-links: asks antigravity-proxy for its account limits and lists the accounts.
#include "web/verify_links.hpp"

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"

#include <utility>
#include <variant>

namespace tavrin::web {

namespace {

using common::JsonValue;

// The first of the three spellings that is present decides alone, even when it is not a string.
std::string verify_link(const JsonValue& account) {
    for (const char* name : {"verifyUrl", "verificationUrl", "verify_url"}) {
        if (const auto* link = common::json_member(account, name)) {
            return link->is_string() ? link->get<std::string>() : std::string();
        }
    }
    return {};
}

const JsonValue* accounts_array(const JsonValue& body) {
    const auto* accounts = common::json_member(body, "accounts");
    return accounts != nullptr && accounts->is_array() ? accounts : nullptr;
}

} // namespace

std::size_t account_count(const JsonValue& body) {
    const auto* accounts = accounts_array(body);
    return accounts ? accounts->size() : 0;
}

std::string account_line(const JsonValue& account) {
    const auto* email_member = common::json_string_member(account, "email");
    const auto* status_member = common::json_string_member(account, "status");
    const auto* reason_member = common::json_string_member(account, "invalidReason");
    const std::string email = email_member ? *email_member : "?";
    const std::string status = status_member ? *status_member : "ok";
    const std::string link = verify_link(account);
    const std::string reason = reason_member ? *reason_member : std::string();

    std::string line = "  \u2022 " + email + ": " + status;
    if (!link.empty()) {
        line += " | verify=" + link;
    } else if (!reason.empty() && status != "ok") {
        line += " (" + reason + ")";
    }
    line += '\n';
    return line;
}

std::string render_account_report(std::string_view status_text, const JsonValue& body) {
    std::string report = "HTTP ";
    report += status_text;
    report += " | Total accounts: " + std::to_string(account_count(body)) + "\n";
    if (const auto* accounts = accounts_array(body)) {
        std::size_t shown = 0;
        for (const auto& account : *accounts) {
            if (shown++ == kAccountLinesShown) {
                break;
            }
            report += account_line(account);
        }
    }
    return report;
}

boost::asio::awaitable<void> run_verify_links_with(const VerifyLinks& args,
                                                   std::chrono::milliseconds timeout,
                                                   std::ostream& out) {
    auto client = common::make_http_client(timeout);
    if (!client) {
        throw client.error().to_tool_error();
    }
    auto outcome = co_await common::fetch_json(*client, args.url);
    if (const auto* failure = std::get_if<common::HttpError>(&outcome)) {
        // Only the default address has a second instance to ask; a spelling that differs in any
        // byte is taken as deliberate.
        if (args.url != kAccountLimitsPrimaryUrl) {
            throw failure->to_tool_error();
        }
        auto alternate =
            co_await common::fetch_json(*client, std::string(kAccountLimitsAlternateUrl));
        if (std::holds_alternative<common::HttpError>(alternate)) {
            throw failure->to_tool_error();
        }
        outcome = std::move(alternate);
    }
    const auto& fetched = std::get<common::FetchedJson>(outcome);
    if (!fetched.json) {
        throw fetched.json.error().to_tool_error();
    }
    out << render_account_report(common::status_text(fetched.status), *fetched.json);
}

boost::asio::awaitable<void> run_verify_links(const VerifyLinks& args, std::ostream& out) {
    co_await run_verify_links_with(args, kAccountLimitsTimeout, out);
}

} // namespace tavrin::web
