// doctor --online: one bounded attempt at each service and peer a run would use, all at once.
#include "bin/tavrin_tools/doctor_online.hpp"

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/net.hpp"
#include "common/process.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "peers/nostr_query.hpp"
#include "web/argon_status.hpp"
#include "web/slskd_search.hpp"
#include "web/verify_links.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <system_error>
#include <utility>

namespace tavrin::cli {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Every probe ends by itself a little before the overall limit: the slowest decides the whole.
constexpr auto kProbeLimit = std::chrono::milliseconds{9000};
constexpr auto kMessengerConnectLimit = std::chrono::milliseconds{500};

// The last non-blank line of a child's standard error, safe for a terminal.
std::string last_line(const std::string& text) {
    const auto shown = common::lossy_utf8(text);
    std::string_view rest = common::trim(shown);
    const auto newline = rest.rfind('\n');
    if (newline != std::string_view::npos) {
        rest.remove_prefix(newline + 1);
    }
    return common::terminal_safe(std::string(common::trim(rest)));
}

asio::awaitable<DoctorItem> ssh_login_item(std::string alias) {
    DoctorItem item{"ssh_login_" + alias, "ssh login to " + alias, false, "", ""};
    std::vector<std::string> arguments{
        "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", alias, "true"};
    const auto outcome =
        co_await common::run_with_deadline("ssh", std::move(arguments), kProbeLimit);
    if (std::holds_alternative<common::ChildStartFailed>(outcome)) {
        item.hint = "ssh cannot be started (is openssh-client installed?)";
    } else if (std::holds_alternative<common::ChildTimedOut>(outcome)) {
        item.hint = "no answer within 9 s";
    } else if (const auto& done = std::get<common::ChildCompleted>(outcome); done.exit_code == 0) {
        item.ok = true;
        item.hint = "key login works (BatchMode, no prompt)";
    } else {
        const auto why = last_line(done.stderr_text);
        item.hint = "ssh exited with status " + std::to_string(done.exit_code) +
                    (why.empty() ? std::string() : ": " + why);
    }
    co_return item;
}

// "no answer: <why>" for a request that got no response head.
std::string no_answer(const common::HttpError& error) {
    std::string text = "no answer";
    if (!error.causes().empty()) {
        text += ": " + common::terminal_safe(error.causes().back());
    }
    return text;
}

// A service that answers a GET: ✓ for 2xx, else ✗ with the status or the transport's reason.
asio::awaitable<DoctorItem> http_item(common::HttpClient client,
                                      std::string key,
                                      std::string title,
                                      std::string url,
                                      common::HttpHeaders headers) {
    DoctorItem item{std::move(key), std::move(title), false, url, ""};
    auto response = co_await common::http_get(client, std::move(url), std::move(headers));
    if (!response) {
        item.hint = no_answer(response.error());
        co_return item;
    }
    const auto status = response->status();
    item.ok = status >= 200 && status < 300;
    item.hint = "answers HTTP " + common::status_text(status);
    co_return item;
}

asio::awaitable<DoctorItem> slskd_item(common::HttpClient client) {
    // environment: SLSKD_API_KEY
    const auto key = web::slskd_api_key(common::env_var(web::kSlskdApiKeyVariable));
    common::HttpHeaders headers;
    if (key) {
        headers.emplace_back("X-API-Key", *key);
    }
    auto item = co_await http_item(std::move(client),
                                   "slskd_online",
                                   "slskd",
                                   std::string(web::kSlskdBaseUrl) + "/api/v0/application",
                                   std::move(headers));
    if (item.hint == "answers HTTP 401 Unauthorized" || item.hint == "answers HTTP 403 Forbidden") {
        item.hint += key ? ": the daemon refuses the key in SLSKD_API_KEY"
                         : ": set SLSKD_API_KEY to the daemon's API key";
    } else if (item.ok) {
        item.hint += key ? " (with the key from SLSKD_API_KEY)" : " (no key set)";
    }
    co_return item;
}

asio::awaitable<DoctorItem> github_item(common::HttpClient client, bool token_set) {
    DoctorItem item{"github_rate_limit", "GitHub rate limit", false, "", ""};
    const auto url = web::github_origins().api + "/rate_limit";
    item.value = url;
    common::HttpHeaders headers;
    headers.emplace_back("User-Agent", std::string(web::kBrowserIdentity));
    headers.emplace_back("Accept", std::string(web::kGithubApiMediaType));
    if (const auto token = web::github_token()) {
        headers.emplace_back("Authorization", "Bearer " + *token);
    }
    auto response = co_await common::http_get(client, url, std::move(headers));
    if (!response) {
        item.hint = no_answer(response.error());
        co_return item;
    }
    const auto status = response->status();
    auto body = co_await common::read_json(std::move(*response));
    const common::JsonValue* rate = body ? common::json_member(*body, "rate") : nullptr;
    const auto* remaining = rate != nullptr ? common::json_member(*rate, "remaining") : nullptr;
    const auto* limit = rate != nullptr ? common::json_member(*rate, "limit") : nullptr;
    const std::string whose = token_set ? "with the token" : "without a token";
    if (status != 200 || remaining == nullptr || limit == nullptr ||
        !remaining->is_number_integer() || !limit->is_number_integer()) {
        item.hint = "answers HTTP " + common::status_text(status) + " " + whose +
                    (status == 401 ? ": the token in GITHUB_TOKEN or GH_TOKEN is refused" : "");
        co_return item;
    }
    const auto left = remaining->get<std::int64_t>();
    item.ok = left > 0;
    item.hint = std::to_string(left) + " of " + std::to_string(limit->get<std::int64_t>()) +
                " API requests left " + whose;
    co_return item;
}

// The messenger speaks its own line protocol: a connection is all that can be tried.
asio::awaitable<DoctorItem> messenger_item() {
    DoctorItem item{"messenger_online",
                    "messenger",
                    false,
                    "127.0.0.1:" + std::to_string(common::kMessengerPort),
                    ""};
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer limit(executor);
    limit.expires_after(kMessengerConnectLimit);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                           common::kMessengerPort);
    boost::system::error_code error;
    const auto first = co_await (
        socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error)) ||
        limit.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        item.hint = "no connection: " + std::make_error_code(std::errc::timed_out).message();
    } else if (error) {
        item.hint = "no connection: " + error.message();
    } else {
        item.ok = true;
        item.hint = "accepts connections";
    }
    co_return item;
}

} // namespace

asio::awaitable<std::vector<DoctorItem>> collect_online_items() {
    std::vector<DoctorItem> items;
    auto local = common::make_http_client(kProbeLimit);
    auto github = common::make_http_client(kProbeLimit, web::choose_proxy());
    if (!local || !github) {
        const auto& error = local ? github.error() : local.error();
        items.push_back({"http_online", "HTTP checks", false, "", error.display_text()});
        items.push_back(co_await messenger_item());
        co_return items;
    }
    const bool token_set = web::github_token().has_value();
    const std::string primary(web::kAccountLimitsPrimaryUrl);
    const std::string alternate(web::kAccountLimitsAlternateUrl);
    const std::string audit(peers::kAuditApiUrl);
    auto [pixel7, braskor, proxy_primary, proxy_alternate, slskd, agent, messenger, rate] =
        co_await (
            ssh_login_item("pixel7") && ssh_login_item("braskor") &&
            http_item(*local,
                      "proxy_8085",
                      "antigravity-proxy on 8085",
                      primary,
                      common::HttpHeaders()) &&
            http_item(*local,
                      "proxy_18085",
                      "antigravity-proxy on 18085",
                      alternate,
                      common::HttpHeaders()) &&
            slskd_item(*local) &&
            http_item(*local, "agent_api_online", "agent API", audit, common::HttpHeaders()) &&
            messenger_item() && github_item(*github, token_set));
    // verify-links asks 18085 only when 8085 fails: while 8085 answers, 18085 is not needed.
    if (proxy_primary.ok && !proxy_alternate.ok) {
        proxy_alternate.ok = true;
        proxy_alternate.hint += "; not needed while 8085 answers";
    }
    for (auto* item :
         {&pixel7, &braskor, &proxy_primary, &proxy_alternate, &slskd, &agent, &messenger, &rate}) {
        items.push_back(std::move(*item));
    }
    co_return items;
}

} // namespace tavrin::cli
