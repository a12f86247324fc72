// verify-links: asks antigravity-proxy for its account limits and lists the accounts.
#include "web/verify_links.hpp"

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/terminal.hpp"
#include "common/trace.hpp"
#include "common/verdict.hpp"
#include "common/wait_limit.hpp"

#include <utility>
#include <variant>

namespace tavrin::web {

namespace {

using common::JsonValue;

// The first of the three spellings that is present decides alone, even when it is not a string.
std::string verify_link(const JsonValue& account) {
    // Returning inside the loop is what makes the first match final: with "verifyUrl" set to 5 and
    // "verificationUrl" holding a text, the result is "" and the second name is not looked at.
    for (const char* name : {"verifyUrl", "verificationUrl", "verify_url"}) {
        if (const auto* link = common::json_member(account, name)) {
            return link->is_string() ? link->get<std::string>() : std::string();
        }
    }
    return {};
}

// A missing "accounts" and one that is not an array both give null, so callers need a single
// check. The pointer refers into `body` and must not outlive it.
const JsonValue* accounts_array(const JsonValue& body) {
    const auto* accounts = common::json_member(body, "accounts");
    return accounts != nullptr && accounts->is_array() ? accounts : nullptr;
}

} // namespace

std::size_t account_count(const JsonValue& body) {
    const auto* accounts = accounts_array(body);
    return accounts ? accounts->size() : 0;
}

// Fields that are absent or not strings fall back one by one: email and invalid_reason stay unset,
// which the renderers show in their own ways, while status becomes "ok".
AccountEntry account_entry(const JsonValue& account) {
    const auto* email = common::json_string_member(account, "email");
    const auto* status = common::json_string_member(account, "status");
    const auto* reason = common::json_string_member(account, "invalidReason");
    AccountEntry entry;
    if (email) {
        entry.email = *email;
    }
    // The default matters beyond display: run_verify_links_with compares this value with "ok", so
    // an account without a status text does not count as bad news.
    entry.status = status ? *status : "ok";
    entry.link = verify_link(account);
    if (reason) {
        entry.invalid_reason = *reason;
    }
    return entry;
}

// `total` counts the whole list while `accounts` holds at most kAccountLinesShown entries from its
// front, so the two may differ.
AccountReport build_account_report(std::uint16_t status, std::string url, const JsonValue& body) {
    AccountReport report;
    report.status = status;
    report.url = common::url_without_user_info(url);
    report.total = account_count(body);
    if (const auto* accounts = accounts_array(body)) {
        for (const auto& account : *accounts) {
            // Tested before the push, so a list of exactly kAccountLinesShown accounts is kept
            // whole and a longer one stops at that size.
            if (report.accounts.size() == kAccountLinesShown) {
                break;
            }
            report.accounts.push_back(account_entry(account));
        }
    }
    return report;
}

// A link takes precedence over the reason, and a reason is shown only when the status is not "ok".
// With no email, status "invalid", reason "expired" and no link the line reads "  • ?: invalid
// (expired)"; with a link it ends in " | verify=" and the link, and the reason is dropped.
std::string account_line(const AccountEntry& account) {
    // These texts come from the answer's body, so each one passes through terminal_safe before it
    // joins the line.
    const auto safe = [](const std::string& text) { return common::terminal_safe(text); };
    const std::string reason = account.invalid_reason.value_or("");
    std::string line =
        "  \u2022 " + safe(account.email.value_or("?")) + ": " + safe(account.status);
    if (!account.link.empty()) {
        line += " | verify=" + safe(account.link);
    } else if (!reason.empty() && account.status != "ok") {
        line += " (" + safe(reason) + ")";
    }
    line += '\n';
    return line;
}

std::string render_account_report(const AccountReport& report) {
    std::string text = "HTTP " + common::status_text(report.status) +
                       " | Total accounts: " + std::to_string(report.total) + "\n";
    for (const auto& account : report.accounts) {
        text += account_line(account);
    }
    return text;
}

// Unlike the text form, this gives link and reason side by side whatever the status, and an unset
// email is null rather than "?".
std::string render_account_json(const AccountReport& report) {
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? JsonValue(*text) : JsonValue(nullptr);
    };
    JsonValue accounts = JsonValue::array();
    for (const auto& account : report.accounts) {
        JsonValue entry = JsonValue::object();
        entry["email"] = text_or_null(account.email);
        entry["status"] = account.status;
        // An empty link means absent, empty or not a string; all three become null.
        entry["verifyUrl"] = account.link.empty() ? JsonValue(nullptr) : JsonValue(account.link);
        entry["invalidReason"] = text_or_null(account.invalid_reason);
        accounts.push_back(std::move(entry));
    }
    JsonValue object = JsonValue::object();
    object["status"] = report.status;
    object["status_text"] = common::status_text(report.status);
    object["url"] = report.url;
    object["total_accounts"] = static_cast<std::uint64_t>(report.total);
    object["accounts"] = std::move(accounts);
    return common::json_report_line(std::move(object));
}

boost::asio::awaitable<void> run_verify_links_with(const VerifyLinks& args,
                                                   std::chrono::milliseconds timeout,
                                                   std::ostream& out) {
    auto client = common::value_or_throw(common::make_http_client(timeout));
    // Follows the address that actually answered, so that the report's url names the alternate
    // after a fallback.
    std::string answered = args.url;
    auto outcome = co_await common::fetch_json(client, args.url);
    if (const auto* failure = std::get_if<common::HttpError>(&outcome)) {
        // Only the default address has a second instance to ask; a spelling that differs in any
        // byte is taken as deliberate.
        if (args.url != kAccountLimitsPrimaryUrl) {
            if (failure->kind() == common::HttpErrorKind::Builder) {
                std::vector<std::string> causes{"--url '" + common::terminal_safe(args.url) +
                                                "' is not a usable URL"};
                causes.insert(causes.end(), failure->causes().begin(), failure->causes().end());
                throw common::ToolError(failure->display_text(), std::move(causes));
            }
            throw failure->to_tool_error();
        }
        answered = kAccountLimitsAlternateUrl;
        common::trace("fallback: ", args.url, " failed, asking ", answered, " next");
        auto alternate = co_await common::fetch_json(client, answered);
        if (const auto* second = std::get_if<common::HttpError>(&alternate)) {
            // The first failure leads; the second says that the other instance failed too.
            auto causes = failure->causes();
            causes.push_back(std::string(kAccountLimitsAlternateUrl) +
                             " was tried next and failed too: " + second->display_text());
            causes.insert(causes.end(), second->causes().begin(), second->causes().end());
            throw common::ToolError(failure->display_text(), std::move(causes));
        }
        // `failure` points into `outcome`, so this assignment must stay after its last use.
        outcome = std::move(alternate);
    }
    const auto& fetched = std::get<common::FetchedJson>(outcome);
    // Only an HttpError leads to the alternate address; a failure held in `fetched.json` is thrown
    // here, whichever instance answered.
    const auto& json = common::value_or_throw(fetched.json);
    const auto report = build_account_report(fetched.status, std::move(answered), json);
    // Walks the full list rather than report.accounts, which is cut at kAccountLinesShown: an
    // account beyond the cut with a status other than "ok" must still turn the verdict. The
    // comparison is exact, so "OK" counts as bad news too.
    if (const auto* list = common::json_member(json, "accounts");
        list != nullptr && list->is_array()) {
        for (const auto& account : *list) {
            if (account_entry(account).status != "ok") {
                common::note_verdict(common::Verdict::BadNews);
            }
        }
    }
    common::write_since_last(out,
                             "verify-links",
                             args.json ? "json" : "text",
                             args.json ? render_account_json(report)
                                       : render_account_report(report),
                             args.since_last);
}

boost::asio::awaitable<void> run_verify_links(const VerifyLinks& args, std::ostream& out) {
    co_await run_verify_links_with(args, common::wait_limit(kAccountLimitsTimeout), out);
}

} // namespace tavrin::web
