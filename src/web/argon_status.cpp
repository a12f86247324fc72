// argon-status: follows the upstream Gemini 4 Argon pull requests and issue on GitHub.
#include "web/argon_status.hpp"

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/http.hpp"
#include "common/net.hpp"
#include "common/settings.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/verdict.hpp"
#include "common/wait_limit.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>
#include <utility>

namespace tavrin::web {

namespace {

using common::JsonValue;

using common::json_string_member;
using common::json_string_or;

// A package manifest is a few KiB; anything far larger is not the one we look for.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;

// The flag is meaningful for pull requests only: synthesize_record leaves it out of issue records,
// and render_argon_json writes null for them.
bool is_merged(const JsonValue& record) {
    return common::json_member_is_true(record, "merged");
}

// The comparison is exact and case-sensitive, which is why synthesize_record lower-cases the state
// it stores. A record without a string state matches no state at all.
bool state_is(const JsonValue& record, std::string_view state) {
    const auto* value = json_string_member(record, "state");
    return value && *value == state;
}

// Closed as something other than done: an issue closed as not planned.
bool closed_not_planned(const JsonValue& record) {
    const auto* reason = json_string_member(record, "state_reason");
    return state_is(record, "closed") && reason && *reason == "not_planned";
}

// These words are part of the JSON output. Unknown leaves the switch and shares the final return,
// so each path returns a value, and with no default label a compiler can warn about an enumerator
// that was not handled.
std::string_view source_name(ItemSource source) {
    switch (source) {
    case ItemSource::Api:
        return "api";
    case ItemSource::Page:
        return "page";
    case ItemSource::Unknown:
        break;
    }
    return "unknown";
}

std::string_view verdict_name(ArgonVerdict verdict) {
    switch (verdict) {
    case ArgonVerdict::Merged:
        return "merged";
    case ArgonVerdict::Open:
        return "open";
    case ArgonVerdict::ClosedWithoutMerge:
        return "closed_without_merge";
    case ArgonVerdict::Unknown:
        break;
    }
    return "unknown";
}

// What one API request gave: the record, or nothing; and whether GitHub's rate limit refused it.
struct ApiOutcome {
    // Empty after any failed step, which is what sends run_argon_status_with to the item's web
    // page.
    std::optional<JsonValue> record;
    bool rate_limited = false;
};

// The item's API answer, whatever its JSON shape; nothing when any step fails. The failure is
// never shown: the item falls back to its web page (a rate limit is only noted).
boost::asio::awaitable<ApiOutcome>
fetch_item_api(common::HttpClient client, std::string url, std::optional<std::string> token) {
    common::HttpHeaders headers;
    headers.emplace_back("User-Agent", std::string(kBrowserIdentity));
    headers.emplace_back("Accept", std::string(kGithubApiMediaType));
    // Without a token the request goes out anonymously rather than with an empty Authorization
    // header.
    if (token) {
        headers.emplace_back("Authorization", "Bearer " + *token);
    }
    auto response =
        co_await common::http_get(std::move(client), std::move(url), std::move(headers));
    if (!response) {
        co_return ApiOutcome{};
    }
    // The headers must be examined here, because the next step moves the response away and its
    // error result is not used to recover them.
    const bool rate_limited = github_rate_limited(response->status(),
                                                  response->header("x-ratelimit-remaining"),
                                                  response->header("retry-after"));
    auto checked = common::require_success_status(std::move(*response));
    if (!checked) {
        // The one return that can carry a true flag: github_rate_limited accepts only 403 and 429,
        // and the earlier and later failures say nothing about the limit.
        co_return ApiOutcome{std::nullopt, rate_limited};
    }
    const auto text = co_await common::read_text(std::move(*checked));
    if (!text) {
        co_return ApiOutcome{};
    }
    auto parsed = common::decode_json_body(*text);
    if (!parsed) {
        co_return ApiOutcome{};
    }
    co_return ApiOutcome{std::move(*parsed), false};
}

// The state word of the item's web page; "UNKNOWN" when the page cannot be fetched or read, or
// answers with a status other than 2xx: an error page (a rate limit, a missing page) says nothing
// about the item, whatever text it holds.
boost::asio::awaitable<std::string> scrape_item_state(common::HttpClient client, std::string url) {
    common::HttpHeaders headers;
    headers.emplace_back("User-Agent", std::string(kBrowserIdentity));
    auto response =
        co_await common::http_get(std::move(client), std::move(url), std::move(headers));
    if (!response || response->status() < 200 || response->status() > 299) {
        co_return "UNKNOWN";
    }
    const auto text = co_await common::read_text(std::move(*response));
    if (!text) {
        co_return "UNKNOWN";
    }
    co_return state_word_from_page(*text);
}

} // namespace

GithubOrigins github_origins() {
    using common::SettingId;
    return {common::setting(SettingId::GithubApiOrigin).value,
            common::setting(SettingId::GithubWebOrigin).value};
}

// Blank text counts as unset, so choose_proxy goes on to its local probe. Trimming serves the test
// only; a usable value is returned exactly as it was given.
std::optional<std::string> usable_proxy_setting(const std::optional<std::string>& value) {
    if (!value || common::trim(*value).empty()) {
        return std::nullopt;
    }
    return value;
}

bool tcp_port_answers(const char* ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
    return common::connect_tcp(ipv4, port, limit).has_value();
}

std::optional<std::string> choose_proxy() {
    if (auto configured = usable_proxy_setting(common::env_var("ARGON_PROXY"))) {
        common::trace("proxy: ", *configured, " (ARGON_PROXY)");
        return configured;
    }
    if (tcp_port_answers("127.0.0.1", kLocalProxyPort, kLocalProxyProbeLimit)) {
        common::trace("proxy: ",
                      kLocalProxyUrl,
                      " (ARGON_PROXY unset; 127.0.0.1:",
                      kLocalProxyPort,
                      " accepts a connection)");
        return std::string(kLocalProxyUrl);
    }
    common::trace("proxy: none from ARGON_PROXY (unset; nothing accepts a connection on 127.0.0.1:",
                  kLocalProxyPort,
                  " within ",
                  kLocalProxyProbeLimit,
                  "); the proxy variables apply");
    return std::nullopt;
}

std::string state_word_from_page(std::string_view page) {
    constexpr std::string_view kMarker = "\"state\":\"";
    // A page without a readable marker is not the item page we know how to read (an error
    // page, a changed layout): its state is not known.
    const auto marker = page.find(kMarker);
    if (marker == std::string_view::npos) {
        return "UNKNOWN";
    }
    const auto start = marker + kMarker.size();
    const auto end = page.find('"', start);
    if (end == std::string_view::npos) {
        return "UNKNOWN";
    }
    return common::ascii_upper(page.substr(start, end - start));
}

// Builds a record with the member names the API records use, so the verdict and both renderers
// need not know where it came from. The word "MERGED" on a pull request becomes state "merged"
// with merged true; "UNKNOWN" becomes state "unknown", which counts as neither open nor closed.
JsonValue synthesize_record(const TrackedItem& item,
                            const std::string& web_url,
                            std::string_view state_word) {
    JsonValue record = JsonValue::object();
    record["html_url"] = web_url;
    record["title"] = std::string(item.fallback_title);
    record["state"] = common::ascii_lower(state_word);
    if (item.kind == ItemKind::PullRequest) {
        // Compared with the upper-case word as state_word_from_page returns it, not with the
        // lower-cased state stored above.
        record["merged"] = state_word == "MERGED";
    }
    return record;
}

// The merged flag is tested before the state, because the API reports a merged pull request with
// the state "closed", which would hide the merge.
std::string state_label(const JsonValue& record) {
    if (is_merged(record)) {
        return "ВМЕРЖЕН (MERGED)";
    }
    return "Статус: " + shown_state(record);
}

// Adds the reason only for an issue closed as not planned, giving "closed: not planned"; any other
// state is shown as it stands.
std::string shown_state(const JsonValue& record) {
    const auto state = json_string_or(record, "state", "open");
    return closed_not_planned(record) ? state + ": not planned" : state;
}

std::optional<std::string> github_token() {
    if (auto token = common::trimmed_env("GITHUB_TOKEN")) {
        common::trace("GitHub token: from GITHUB_TOKEN, sent to the API only");
        return token;
    }
    auto token = common::trimmed_env("GH_TOKEN");
    common::trace("GitHub token: ",
                  token ? "from GH_TOKEN, sent to the API only"
                        : "none (GITHUB_TOKEN, GH_TOKEN unset)");
    return token;
}

// A 403 can also be a plain refusal, so the status alone is not enough. With 403, a remaining
// count of "0" or any retry-after header means the limit was hit, while a remaining count of "57"
// and no retry-after does not.
bool github_rate_limited(std::uint16_t status,
                         const std::optional<std::string>& remaining,
                         const std::optional<std::string>& retry_after) {
    if (status != 403 && status != 429) {
        return false;
    }
    return (remaining && common::trim(*remaining) == "0") || retry_after.has_value();
}

// Relies on the order of the records: 0 and 1 are judged by their merged flag, 2 by being closed
// as done. The outcomes are tested by priority, so one merged pull request gives Merged even while
// the other two items are open.
ArgonVerdict argon_verdict(const ArgonReport& report) {
    const auto& r = report.records;
    const bool merged = is_merged(r[0]) || is_merged(r[1]) ||
                        (state_is(r[2], "closed") && !closed_not_planned(r[2]));
    const bool open = state_is(r[0], "open") || state_is(r[1], "open") || state_is(r[2], "open");
    if (merged) {
        return ArgonVerdict::Merged;
    }
    // One open item is enough, whatever is known of the others: one open and two unknown still
    // give Open.
    if (open) {
        return ArgonVerdict::Open;
    }
    // "Closed without merge" is a claim about all three: only when every state is known.
    return unknown_items(report) > 0 ? ArgonVerdict::Unknown : ArgonVerdict::ClosedWithoutMerge;
}

// Counts by source, not by the state text, so the number agrees with the "source" members of the
// JSON report.
std::size_t unknown_items(const ArgonReport& report) {
    std::size_t count = 0;
    for (const auto source : report.sources) {
        count += source == ItemSource::Unknown ? 1 : 0;
    }
    return count;
}

InstalledVersion read_installed_version(const std::filesystem::path& manifest) {
    InstalledVersion fallback{std::string(kFallbackVersion), false};
    const auto text = common::read_regular_file(manifest, kMaxManifestBytes);
    if (!text) {
        return fallback;
    }
    const auto parsed = common::parse_json(*text);
    if (!parsed) {
        return fallback;
    }
    const auto* version = json_string_member(*parsed, "version");
    return version ? InstalledVersion{"v" + *version, true} : fallback;
}

std::string installed_version(const std::filesystem::path& manifest) {
    return read_installed_version(manifest).text;
}

// Builds the Markdown text for a terminal. Titles, states, links and the version pass through
// terminal_safe because they come from outside the program; the references are constants and are
// inserted directly.
std::string render_argon_report(const ArgonReport& report) {
    const auto& records = report.records;
    const auto safe = [](const std::string& text) { return common::terminal_safe(text); };
    const auto link = [&](const JsonValue& record) {
        // A synthesized link starts with the configured web origin, which may carry a user name
        // and password, so that part is removed before printing.
        return safe(common::url_without_user_info(json_string_or(record, "html_url", "")));
    };
    const auto item_line = [&](std::size_t i, const std::string& tag) {
        return "  • [" + std::string(kTrackedItems[i].reference) + "](" + link(records[i]) +
               "): `" + safe(tag) + "` — *" + safe(json_string_or(records[i], "title", "")) + "*\n";
    };
    std::string text = "### \U0001F6F0 Мониторинг поддержки Gemini 4 Argon в апстриме\n\n";
    text += "**1. router-for-me/CLIProxyAPI:**\n";
    text += item_line(0, state_label(records[0]));
    text += item_line(1, state_label(records[1]));
    text += "\n**2. tolvane/antigravity-claude-proxy:**\n";
    // The third item gets its bare state in brackets instead of state_label, as it has no merged
    // flag to announce.
    text += item_line(2, "[" + shown_state(records[2]) + "]");
    text += "  • Установленная версия: `" + safe(report.version) + "`\n";

    switch (argon_verdict(report)) {
    case ArgonVerdict::Merged:
        text += "\n\U0001F389 **Внимание:** В апстриме обнаружены вмерженные изменения или "
                "закрытые тикеты! Можно тестировать/обновлять.\n";
        break;
    case ArgonVerdict::Open:
        text += "\n\u23F3 **Статус:** Пулл-реквесты/тикеты по-прежнему открыты в апстриме.\n";
        break;
    case ArgonVerdict::ClosedWithoutMerge:
        text += "\n\u2139\uFE0F **Статус:** PR закрыты без мержа в апстриме.\n";
        break;
    case ArgonVerdict::Unknown:
        text += "\n\u26A0\uFE0F **Статус:** Не удалось проверить статус в апстриме (неизвестно: " +
                std::to_string(unknown_items(report)) + " из 3).\n";
        break;
    }
    // This note is independent of the verdict: items may have been read from their pages after the
    // refusal. The hint to set a token appears only when none was used.
    if (report.rate_limited) {
        text += report.token_used
                    ? "\n\u26A0\uFE0F *GitHub API: лимит запросов исчерпан, статус взят с "
                      "веб-страниц.*\n"
                    : "\n\u26A0\uFE0F *GitHub API: лимит запросов исчерпан, статус взят с "
                      "веб-страниц. Задайте GITHUB_TOKEN или GH_TOKEN.*\n";
    }
    return text;
}

std::string render_argon_json(const ArgonReport& report) {
    JsonValue items = JsonValue::array();
    for (std::size_t i = 0; i < kTrackedItems.size(); ++i) {
        const auto& item = kTrackedItems[i];
        const auto& record = report.records[i];
        JsonValue entry = JsonValue::object();
        entry["kind"] = item.kind == ItemKind::PullRequest ? "pull_request" : "issue";
        entry["repository"] = std::string(item.repository);
        entry["number"] = std::uint64_t{item.number};
        entry["html_url"] = common::url_without_user_info(json_string_or(record, "html_url", ""));
        entry["title"] = json_string_or(record, "title", "");
        entry["state"] = json_string_or(record, "state", "open");
        const auto* reason = json_string_member(record, "state_reason");
        entry["state_reason"] = reason ? JsonValue(*reason) : JsonValue(nullptr);
        // An unknown state says nothing about a merge either.
        const bool merge_known =
            item.kind == ItemKind::PullRequest && report.sources[i] != ItemSource::Unknown;
        entry["merged"] = merge_known ? JsonValue(is_merged(record)) : JsonValue(nullptr);
        entry["source"] = std::string(source_name(report.sources[i]));
        items.push_back(std::move(entry));
    }
    JsonValue object = JsonValue::object();
    object["items"] = std::move(items);
    object["installed_version"] = report.version;
    object["installed_version_source"] = report.version_from_manifest ? "package.json" : "fallback";
    object["verdict"] = std::string(verdict_name(argon_verdict(report)));
    object["unknown_items"] = static_cast<std::uint64_t>(unknown_items(report));
    object["rate_limited"] = report.rate_limited;
    return common::json_report_line(std::move(object));
}

boost::asio::awaitable<void> run_argon_status_with(ArgonSettings settings, std::ostream& out) {
    using namespace boost::asio::experimental::awaitable_operators;
    common::HttpClientConfig config;
    config.timeout = settings.timeout;
    config.proxy = settings.proxy;
    // Only ARGON_PROXY can hold an unusable value: the local proxy URL is fixed.
    config.proxy_name = "ARGON_PROXY";
    auto client = common::value_or_throw(common::make_http_client(std::move(config)));
    std::array<std::string, 3> api_urls;
    std::array<std::string, 3> web_urls;
    for (std::size_t i = 0; i < kTrackedItems.size(); ++i) {
        api_urls[i] = settings.origins.api + std::string(kTrackedItems[i].api_path);
        web_urls[i] = settings.origins.web + std::string(kTrackedItems[i].web_path);
    }

    // The token goes to the API only: never to the web pages, which may sit behind other hosts.
    auto [first, second, third] = co_await (fetch_item_api(client, api_urls[0], settings.token) &&
                                            fetch_item_api(client, api_urls[1], settings.token) &&
                                            fetch_item_api(client, api_urls[2], settings.token));
    std::array<ApiOutcome, 3> api = {std::move(first), std::move(second), std::move(third)};

    ArgonReport report;
    report.token_used = settings.token.has_value();
    for (std::size_t i = 0; i < kTrackedItems.size(); ++i) {
        report.rate_limited = report.rate_limited || api[i].rate_limited;
        if (api[i].record) {
            report.records[i] = std::move(*api[i].record);
            report.sources[i] = ItemSource::Api;
            continue;
        }
        common::trace("fallback: no record from ",
                      api_urls[i],
                      api[i].rate_limited ? " (rate limited)" : "",
                      ", reading its page ",
                      web_urls[i]);
        const auto word = co_await scrape_item_state(client, web_urls[i]);
        report.records[i] = synthesize_record(kTrackedItems[i], web_urls[i], word);
        report.sources[i] = word == "UNKNOWN" ? ItemSource::Unknown : ItemSource::Page;
    }
    auto installed = read_installed_version(settings.manifest);
    common::trace("installed version: ",
                  installed.text,
                  installed.from_manifest ? " from " : " (fallback: no version in ",
                  settings.manifest.string(),
                  installed.from_manifest ? "" : ")");
    report.version = std::move(installed.text);
    report.version_from_manifest = installed.from_manifest;
    switch (argon_verdict(report)) {
    case ArgonVerdict::Open:
        common::note_verdict(common::Verdict::BadNews);
        break;
    case ArgonVerdict::Unknown:
        common::note_verdict(common::Verdict::CouldNotCheck);
        break;
    case ArgonVerdict::Merged:
    case ArgonVerdict::ClosedWithoutMerge:
        break;
    }
    const bool json = settings.format == ReportFormat::Json;
    common::write_since_last(out,
                             "argon-status",
                             json ? "json" : "text",
                             json ? render_argon_json(report) : render_argon_report(report),
                             settings.since_last);
}

boost::asio::awaitable<void> run_argon_status(const ArgonStatus& args, std::ostream& out) {
    // The proxy probe blocks this thread for at most 250 ms, before any request exists.
    ArgonSettings settings;
    settings.origins = github_origins();
    settings.proxy = choose_proxy();
    settings.token = github_token();
    settings.format = args.json ? ReportFormat::Json : ReportFormat::Text;
    settings.since_last = args.since_last;
    settings.timeout = common::wait_limit(settings.timeout);
    co_await run_argon_status_with(settings, out);
}

} // namespace tavrin::web
