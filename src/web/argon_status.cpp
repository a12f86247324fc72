// argon-status: follows the upstream Gemini 4 Argon pull requests and issue on GitHub.
#include "web/argon_status.hpp"

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/http.hpp"
#include "common/net.hpp"
#include "common/text.hpp"
#include "tavrin_config.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>
#include <utility>

namespace tavrin::web {

namespace {

using common::JsonValue;

using common::json_string_or;

// A package manifest is a few KiB; anything far larger is not the one we look for.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;

bool is_merged(const JsonValue& record) {
    return common::json_member_is_true(record, "merged");
}

bool state_is(const JsonValue& record, std::string_view state) {
    const auto* value = common::json_string_member(record, "state");
    return value && *value == state;
}

std::string origin_setting(const char* variable, const char* configured) {
    if (const auto value = common::env_var(variable)) {
        const auto trimmed = common::trim(*value);
        if (!trimmed.empty()) {
            return std::string(trimmed);
        }
    }
    return configured;
}

// The item's API answer, whatever its JSON shape; nothing when any step fails. The failure is
// never shown: the item falls back to its web page.
boost::asio::awaitable<std::optional<JsonValue>> fetch_item_api(common::HttpClient client,
                                                                std::string url) {
    common::HttpHeaders headers;
    headers.emplace_back("User-Agent", std::string(kBrowserIdentity));
    headers.emplace_back("Accept", std::string(kGithubApiMediaType));
    auto response =
        co_await common::http_get(std::move(client), std::move(url), std::move(headers));
    if (!response) {
        co_return std::nullopt;
    }
    auto checked = common::require_success_status(std::move(*response));
    if (!checked) {
        co_return std::nullopt;
    }
    const auto text = co_await common::read_text(std::move(*checked));
    if (!text) {
        co_return std::nullopt;
    }
    auto parsed = common::decode_json_body(*text);
    if (!parsed) {
        co_return std::nullopt;
    }
    co_return std::move(*parsed);
}

// The state word of the item's web page; "UNKNOWN" when the page cannot be fetched or read. The
// status is not examined: an error page is scanned like any other.
boost::asio::awaitable<std::string> scrape_item_state(common::HttpClient client, std::string url) {
    common::HttpHeaders headers;
    headers.emplace_back("User-Agent", std::string(kBrowserIdentity));
    auto response =
        co_await common::http_get(std::move(client), std::move(url), std::move(headers));
    if (!response) {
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
    return {origin_setting("TAVRIN_GITHUB_API", config::kGithubApiOrigin),
            origin_setting("TAVRIN_GITHUB_WEB", config::kGithubWebOrigin)};
}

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
        return configured;
    }
    if (tcp_port_answers("127.0.0.1", kLocalProxyPort, kLocalProxyProbeLimit)) {
        return std::string(kLocalProxyUrl);
    }
    return std::nullopt;
}

std::string state_word_from_page(std::string_view page) {
    constexpr std::string_view kMarker = "\"state\":\"";
    const auto marker = page.find(kMarker);
    if (marker == std::string_view::npos) {
        return "OPEN";
    }
    const auto start = marker + kMarker.size();
    const auto end = page.find('"', start);
    if (end == std::string_view::npos) {
        return "OPEN";
    }
    return common::ascii_upper(page.substr(start, end - start));
}

JsonValue synthesize_record(const TrackedItem& item,
                            const std::string& web_url,
                            std::string_view state_word) {
    JsonValue record = JsonValue::object();
    record["html_url"] = web_url;
    record["title"] = std::string(item.fallback_title);
    record["state"] = common::ascii_lower(state_word);
    if (item.kind == ItemKind::PullRequest) {
        record["merged"] = state_word == "MERGED";
    }
    return record;
}

std::string state_label(const JsonValue& record) {
    if (is_merged(record)) {
        return "ВМЕРЖЕН (MERGED)";
    }
    return "Статус: " + json_string_or(record, "state", "open");
}

std::string installed_version(const std::filesystem::path& manifest) {
    const auto text = common::read_regular_file(manifest, kMaxManifestBytes);
    if (!text) {
        return std::string(kFallbackVersion);
    }
    const auto parsed = common::parse_json(*text);
    if (!parsed) {
        return std::string(kFallbackVersion);
    }
    const auto* version = common::json_string_member(*parsed, "version");
    return version ? "v" + *version : std::string(kFallbackVersion);
}

std::string render_argon_report(const std::array<JsonValue, 3>& records, std::string_view version) {
    const auto item_line = [](std::string_view reference,
                              const JsonValue& record,
                              const std::string& tag) {
        return "  • [" + std::string(reference) + "](" + json_string_or(record, "html_url", "") +
               "): `" + tag + "` — *" + json_string_or(record, "title", "") + "*\n";
    };
    std::string report = "### \U0001F6F0 Мониторинг поддержки Gemini 4 Argon в апстриме\n\n";
    report += "**1. router-for-me/CLIProxyAPI:**\n";
    report += item_line("PR #6610", records[0], state_label(records[0]));
    report += item_line("PR #6627", records[1], state_label(records[1]));
    report += "\n**2. tolvane/antigravity-claude-proxy:**\n";
    report += item_line(
        "Issue #391", records[2], "[" + json_string_or(records[2], "state", "open") + "]");
    report += "  • Установленная версия: `" + std::string(version) + "`\n";

    const bool merged =
        is_merged(records[0]) || is_merged(records[1]) || state_is(records[2], "closed");
    const bool open = state_is(records[0], "open") || state_is(records[1], "open") ||
                      state_is(records[2], "open");
    if (merged) {
        report += "\n\U0001F389 **Внимание:** В апстриме обнаружены вмерженные изменения или "
                  "закрытые тикеты! Можно тестировать/обновлять.\n";
    } else if (open) {
        report += "\n\u23F3 **Статус:** Пулл-реквесты/тикеты по-прежнему открыты в апстриме.\n";
    } else {
        report += "\n\u2139\uFE0F **Статус:** PR закрыты без мержа в апстриме.\n";
    }
    return report;
}

boost::asio::awaitable<void> run_argon_status_with(ArgonSettings settings, std::ostream& out) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto client = common::make_http_client(settings.timeout, settings.proxy);
    if (!client) {
        throw client.error().to_tool_error();
    }
    std::array<std::string, 3> api_urls;
    std::array<std::string, 3> web_urls;
    for (std::size_t i = 0; i < kTrackedItems.size(); ++i) {
        api_urls[i] = settings.origins.api + std::string(kTrackedItems[i].api_path);
        web_urls[i] = settings.origins.web + std::string(kTrackedItems[i].web_path);
    }

    auto [first, second, third] =
        co_await (fetch_item_api(*client, api_urls[0]) && fetch_item_api(*client, api_urls[1]) &&
                  fetch_item_api(*client, api_urls[2]));
    std::array<std::optional<JsonValue>, 3> api_records = {
        std::move(first), std::move(second), std::move(third)};

    std::array<JsonValue, 3> records;
    for (std::size_t i = 0; i < kTrackedItems.size(); ++i) {
        if (api_records[i]) {
            records[i] = std::move(*api_records[i]);
            continue;
        }
        const auto word = co_await scrape_item_state(*client, web_urls[i]);
        records[i] = synthesize_record(kTrackedItems[i], web_urls[i], word);
    }
    out << render_argon_report(records, installed_version(settings.manifest));
}

boost::asio::awaitable<void> run_argon_status(const ArgonStatus&, std::ostream& out) {
    // The proxy probe blocks this thread for at most 250 ms, before any request exists.
    ArgonSettings settings;
    settings.origins = github_origins();
    settings.proxy = choose_proxy();
    co_await run_argon_status_with(settings, out);
}

} // namespace tavrin::web
