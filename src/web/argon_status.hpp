// argon-status: Russian status report of the tracked upstream PRs and issue.
#pragma once

#include "common/json.hpp"
#include "common/state_file.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrin::web {

struct ArgonStatus {
    std::string mode;  // parsed, never used
    bool json = false; // print the report as one JSON object instead of Markdown
    common::SinceLast since_last = common::SinceLast::Off;
};

enum class ItemKind { PullRequest, Issue };

struct TrackedItem {
    ItemKind kind;
    std::string_view repository;
    unsigned number;
    std::string_view reference; // as the report names it
    std::string_view api_path;
    std::string_view web_path;
    std::string_view fallback_title;
};

// Report order: two pull requests, then the issue.
inline constexpr std::array<TrackedItem, 3> kTrackedItems = {{
    {ItemKind::PullRequest,
     "router-for-me/CLIProxyAPI",
     6610,
     "PR #6610",
     "/repos/router-for-me/CLIProxyAPI/pulls/6610",
     "/router-for-me/CLIProxyAPI/pull/6610",
     "fix(antigravity): use cli user-agent to enable Gemini 4 Argon availability"},
    {ItemKind::PullRequest,
     "router-for-me/CLIProxyAPI",
     6627,
     "PR #6627",
     "/repos/router-for-me/CLIProxyAPI/pulls/6627",
     "/router-for-me/CLIProxyAPI/pull/6627",
     "feat(antigravity): support gemini-4-argon low/medium/high tiers"},
    {ItemKind::Issue,
     "tolvane/antigravity-claude-proxy",
     391,
     "Issue #391",
     "/repos/tolvane/antigravity-claude-proxy/issues/391",
     "/tolvane/antigravity-claude-proxy/issues/391",
     "[Feature Request] Add support for Gemini 4 Argon"},
}};

inline constexpr std::string_view kBrowserIdentity =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0.0.0 Safari/537.36";
inline constexpr std::string_view kGithubApiMediaType = "application/vnd.github.v3+json";
inline constexpr std::string_view kLocalProxyUrl = "http://127.0.0.1:10809";
inline constexpr std::uint16_t kLocalProxyPort = 10809;
inline constexpr auto kLocalProxyProbeLimit = std::chrono::milliseconds{250};
// Each request (the three API requests at once, then each web page in turn) is limited to this.
inline constexpr auto kArgonRequestTimeout = std::chrono::milliseconds{10000};
inline constexpr std::string_view kInstalledManifest = "/home/user/antigravity-proxy/package.json";
inline constexpr std::string_view kFallbackVersion = "v2.8.7";

struct GithubOrigins {
    std::string api; // e.g. "https://api.github.com", no trailing slash
    std::string web; // e.g. "https://github.com"
};

enum class ReportFormat { Text, Json };

// Everything a run depends on besides the network; run_argon_status uses the defaults below.
struct ArgonSettings {
    GithubOrigins origins;
    std::optional<std::string> proxy; // already chosen; nullopt: direct or the proxy variables
    std::filesystem::path manifest{std::string(kInstalledManifest)};
    std::chrono::milliseconds timeout = kArgonRequestTimeout; // per request
    // Sent as "Authorization: Bearer ..." on the three API requests only; never shown.
    std::optional<std::string> token;
    ReportFormat format = ReportFormat::Text;
    common::SinceLast since_last = common::SinceLast::Off;
};

// Runs on the runtime as its top-level task; throws ToolError only when the client cannot be
// configured (an unusable ARGON_PROXY). `args.mode` is ignored.
boost::asio::awaitable<void> run_argon_status(const ArgonStatus& args, std::ostream& out);

// The whole run with explicit settings: three API requests together, web fallbacks one by one,
// the manifest, then the report. Nothing is printed before everything has finished.
// `out` must outlive the coroutine.
boost::asio::awaitable<void> run_argon_status_with(ArgonSettings settings, std::ostream& out);

// GITHUB_TOKEN, else GH_TOKEN, trimmed, when one of them holds a non-blank text.
std::optional<std::string> github_token();

// Where an item's record came from: its API answer, its web page, or neither (the page could not
// be fetched or read either, so its state is not known).
enum class ItemSource { Api, Page, Unknown };

// The verdict at the end of the report. Unknown: neither merged nor open, and at least one item's
// state could not be determined.
enum class ArgonVerdict { Merged, Open, ClosedWithoutMerge, Unknown };

// Everything the report says, built once and rendered as Markdown or as JSON.
struct ArgonReport {
    std::array<common::JsonValue, 3> records; // in item order
    std::array<ItemSource, 3> sources{ItemSource::Api, ItemSource::Api, ItemSource::Api};
    std::string version;
    bool version_from_manifest = false; // else the fallback version
    bool rate_limited = false;          // an API request was refused by GitHub's rate limit
    bool token_used = false;            // a token went with the API requests
};

// Whether a GitHub API answer is a rate-limit refusal: 403 or 429 with no requests remaining or
// a Retry-After.
bool github_rate_limited(std::uint16_t status,
                         const std::optional<std::string>& remaining,
                         const std::optional<std::string>& retry_after);

ArgonVerdict argon_verdict(const ArgonReport& report);
// How many items have ItemSource::Unknown.
std::size_t unknown_items(const ArgonReport& report);

// The origins in effect: the GithubApiOrigin and GithubWebOrigin settings (whose aliases
// TAVRIN_GITHUB_API and TAVRIN_GITHUB_WEB come first).
GithubOrigins github_origins();

// ARGON_PROXY's value unchanged when it is set and not blank; else the local proxy URL when a TCP
// connection to 127.0.0.1:10809 succeeds within 250 ms (blocking); else nothing.
std::optional<std::string> choose_proxy();

// The variable's value unchanged when it holds a non-blank text.
std::optional<std::string> usable_proxy_setting(const std::optional<std::string>& value);

// Blocking TCP connect to an IPv4 address, closed at once; false on refusal, error or time-out.
bool tcp_port_answers(const char* ipv4, std::uint16_t port, std::chrono::milliseconds limit);

// The state word picked out of an item page: the text after the first "state":" up to the next
// double quote, in ASCII upper case; "UNKNOWN" when there is no marker or no closing quote.
std::string state_word_from_page(std::string_view page);

// The record of an item whose API answer is missing, built from its page's state word.
common::JsonValue
synthesize_record(const TrackedItem& item, const std::string& web_url, std::string_view state_word);

// "ВМЕРЖЕН (MERGED)" for a merged pull request, else "Статус: " and the state ("open" if none).
std::string state_label(const common::JsonValue& record);

// The state as the report shows it: the record's "state" ("open" if none), with ": not planned"
// after "closed" when its "state_reason" is "not_planned".
std::string shown_state(const common::JsonValue& record);

// "v" + the manifest's string "version"; the fallback version when it cannot be read that way
// (only a regular file of at most 1 MiB is read).
std::string installed_version(const std::filesystem::path& manifest);

// installed_version, and whether it came from the manifest (else it is the fallback version).
struct InstalledVersion {
    std::string text;
    bool from_manifest = false;
};
InstalledVersion read_installed_version(const std::filesystem::path& manifest);

// The Markdown report. Text from GitHub and the manifest is made safe for a terminal.
std::string render_argon_report(const ArgonReport& report);

// The same facts as one compact JSON object with "schema_version", and a line feed.
std::string render_argon_json(const ArgonReport& report);

} // namespace tavrin::web
