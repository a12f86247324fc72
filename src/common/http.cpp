// HTTP JSON client on libcurl's multi-socket interface, driven by the program's one Asio runtime:
// the public operations. The transfer engine is in http_transfer.cpp.
//
// libcurl (and through it the TLS stack) is loaded with dlopen on first use (curl_api.cpp), so
// that subcommands that never speak HTTP do not pay for loading it; curl/curl.h is included for
// types only. Trusted roots are parsed once per client into one OpenSSL certificate store that
// every TLS connection shares (tls_roots.cpp; libcurl would parse the whole bundle again for each
// new connection). The proxy rules are in proxy.cpp, the failure values in http_error.cpp.
#include "common/http.hpp"

#include "common/curl_api.hpp"
#include "common/environment.hpp"
#include "common/http_transfer.hpp"
#include "common/settings.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <cstdlib>

namespace tavrin::common {

namespace {

namespace asio = boost::asio;

using detail::builder_error;

// Starts one request and waits for its final head.
asio::awaitable<Result<HttpResponse, HttpError>> perform(HttpClient client,
                                                         std::string url_text,
                                                         HttpHeaders headers,
                                                         std::optional<std::string> post_body,
                                                         std::string method = {}) {
    // Offers the JSON client's public operations: making a client, sending requests and turning
    // responses into text, JSON or errors. make_http_client loads libcurl, settles proxy and
    // trusted roots, and builds the shared client state. The request functions funnel into this
    // coroutine, which yields a response once the head is there; read_json and read_text then
    // consume that response for its body. Clients, strings and responses are passed by value so
    // that each coroutine frame owns what it uses while suspended.
    auto transfer = co_await detail::perform(client.impl(),
                                             std::move(url_text),
                                             std::move(headers),
                                             std::move(post_body),
                                             std::move(method));
    if (!transfer) {
        co_return unexpected(std::move(transfer.error()));
    }
    co_return HttpResponse(std::move(*transfer));
}

// Waits for the whole body of a response.
asio::awaitable<Result<std::string, HttpError>> read_body(HttpResponse response) {
    // The response parameter lives in this coroutine's frame and so keeps the transfer alive until
    // the body is complete.
    co_return co_await detail::read_body(response.transfer());
}

} // namespace

std::string url_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and give a bad table index
        // below. As unsigned, 0xC3 splits into 12 and 3 and becomes "%C3".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    // A segment of dots alone would still step up the path.
    if (out == "." || out == "..") {
        out = out == "." ? "%2E" : "%2E%2E";
    }
    return out;
}

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;
// A moved-from response holds no transfer, so this and the other accessors must be called before
// the response is handed to a body reader.
std::uint16_t HttpResponse::status() const noexcept {
    return transfer_->status;
}
const std::string& HttpResponse::reason_phrase() const noexcept {
    return transfer_->reason;
}
const std::string& HttpResponse::url() const noexcept {
    return transfer_->url;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const auto wanted = ascii_lower(name);
    for (const auto& [key, value] : transfer_->headers) {
        if (ascii_lower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

// proxy_name stays empty on this path, so the error for a bad proxy carries the parser's reason
// without naming where the value came from.
Result<HttpClient, HttpError> make_http_client(std::chrono::milliseconds timeout,
                                               std::optional<std::string> proxy) {
    HttpClientConfig config;
    config.timeout = timeout;
    config.proxy = std::move(proxy);
    return make_http_client(std::move(config));
}

namespace {

// The proxy variables as they stand now.
detail::ProxyEnvironment read_proxy_environment(const CurlApi& api) {
    detail::ProxyEnvironment env;
    // Takes the first name whose value is set, non-empty and parses as a proxy, and records that
    // name in source. With HTTPS_PROXY empty and https_proxy valid, source becomes "https_proxy".
    // A bad value is only traced, whereas a bad explicit proxy makes make_http_client fail.
    const auto first_usable = [&](std::initializer_list<const char*> names, std::string& source) {
        for (const char* name : names) {
            // environment: HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy
            const auto value = env_var(name);
            if (!value || value->empty()) {
                continue;
            }
            auto proxy = normalize_proxy(api, *value);
            if (proxy) {
                source = name;
                return std::optional<std::string>(std::move(*proxy));
            }
            trace(name, " is passed over: ", proxy.error());
        }
        return std::optional<std::string>();
    };
    // A CGI program's HTTP_PROXY may come from the client's "Proxy:" request header.
    if (std::getenv("REQUEST_METHOD") == nullptr) {
        env.http = first_usable({"HTTP_PROXY", "http_proxy"}, env.http_source);
    } else if (trace_enabled() && (env_var("HTTP_PROXY") || env_var("http_proxy"))) {
        trace("HTTP_PROXY and http_proxy are passed over: REQUEST_METHOD is set");
    }
    env.https = first_usable({"HTTPS_PROXY", "https_proxy"}, env.https_source);
    // The fallback for both schemes, and so also for http URLs when REQUEST_METHOD has left
    // env.http empty.
    env.all = first_usable({"ALL_PROXY", "all_proxy"}, env.all_source);
    // Unlike the proxy variables, a value is taken here even if it is empty, and no_proxy is then
    // not looked at.
    if (auto value = env_var("NO_PROXY")) {
        env.no_proxy = std::move(*value);
    } else if (auto lower_value = env_var("no_proxy")) {
        env.no_proxy = std::move(*lower_value);
    }
    return env;
}

HttpError curl_load_error(const std::string& why) {
    // Causes run from the general to the specific: what failed first, then the loader's own
    // reason.
    std::vector<std::string> causes{
        std::string("the HTTP library ") + kCurlLibraryNames[0] + " cannot be loaded", why};
    return HttpError(HttpErrorKind::Builder, std::nullopt, std::move(causes));
}

} // namespace

Result<HttpClient, HttpError> make_http_client(HttpClientConfig config) {
    // The library comes first because normalize_proxy below needs its functions.
    const auto api = load_curl();
    if (!api) {
        return unexpected(curl_load_error(api.error()));
    }
    if (config.proxy) {
        auto proxy = normalize_proxy(**api, *config.proxy);
        if (!proxy) {
            auto error = builder_error(std::nullopt, proxy.error());
            // Puts a line naming the setting and its value ahead of the parser's causes. They are
            // copied into the new list before error, which owns them, is overwritten.
            if (!config.proxy_name.empty()) {
                std::vector<std::string> causes{config.proxy_name + " '" +
                                                terminal_safe(*config.proxy) +
                                                "' is not a valid proxy URL"};
                causes.insert(causes.end(), error.causes().begin(), error.causes().end());
                error = HttpError(HttpErrorKind::Builder, std::nullopt, std::move(causes));
            }
            return unexpected(std::move(error));
        }
        config.proxy = std::move(*proxy);
    }
    // Roots given by the caller win: ca_roots is not consulted then, so its failures cannot affect
    // such a client.
    if (config.ca_bundle_pem.empty()) {
        auto roots = ca_roots();
        if (!roots) {
            return unexpected(builder_error(std::nullopt, roots.error()));
        }
        config.ca_bundle_pem = std::move(roots->file_pem); // empty: the compiled-in bundle
    }
    detail::ProxyEnvironment env;
    // With an explicit proxy env stays empty, its no_proxy list included, so NO_PROXY exempts no
    // host from that proxy. proxy_for_url follows the same rule by returning before its no_proxy
    // check.
    if (!config.proxy) {
        env = read_proxy_environment(**api);
    }
    return HttpClient(
        std::make_shared<detail::HttpClientImpl>(**api, std::move(config), std::move(env)));
}

Result<std::string, std::string> http_library_check() {
    const auto api = load_curl();
    if (!api) {
        return unexpected(api.error());
    }
    // Not curl_version(): its text names the LDAP library, which it initialises, and that looks
    // up this host's name.
    const auto* info = (*api)->version_info(CURLVERSION_NOW);
    std::string text = "libcurl/" + std::string(info->version != nullptr ? info->version : "?");
    if (info->ssl_version != nullptr) {
        text += " " + std::string(info->ssl_version);
    }
    return text;
}

Result<ProxyChoice, std::string> proxy_for_url(const std::string& url,
                                               const std::optional<std::string>& explicit_proxy) {
    const auto api = load_curl();
    if (!api) {
        return unexpected(api.error());
    }
    // Parsed before the explicit proxy is considered, so an invalid URL is an error in either
    // case.
    auto target = parse_url(**api, url);
    if (!target) {
        return unexpected("invalid URL: " + target.error());
    }
    if (explicit_proxy) {
        auto proxy = normalize_proxy(**api, *explicit_proxy);
        if (!proxy) {
            return unexpected(proxy.error());
        }
        return ProxyChoice{std::move(*proxy), ""};
    }
    const auto env = read_proxy_environment(**api);
    const bool https = target->scheme == "https";
    // Any scheme other than https uses the http entry. For an https URL with only ALL_PROXY set,
    // specific is empty, chosen is env.all and source is "ALL_PROXY"; both choices must test the
    // same specific, or the name would not match the value.
    const auto& specific = https ? env.https : env.http;
    const auto& source = specific ? (https ? env.https_source : env.http_source) : env.all_source;
    const auto& chosen = specific ? specific : env.all;
    // Tested before the exemption list, so "NO_PROXY" is reported only when there was a proxy to
    // bypass.
    if (!chosen) {
        return ProxyChoice{};
    }
    if (no_proxy_matches(env.no_proxy, target->host)) {
        return ProxyChoice{"", "NO_PROXY"};
    }
    return ProxyChoice{*chosen, source};
}

asio::awaitable<Result<HttpResponse, HttpError>>
http_get(HttpClient client, std::string url, HttpHeaders headers) {
    // nullopt means no body at all, which differs from the present but empty body that
    // http_request sends for some methods.
    co_return co_await perform(std::move(client), std::move(url), std::move(headers), std::nullopt);
}

asio::awaitable<Result<HttpResponse, HttpError>>
http_post_json(HttpClient client, std::string url, JsonValue body, HttpHeaders headers) {
    std::optional<std::string> text = to_json_compact(body);
    co_return co_await perform(
        std::move(client), std::move(url), std::move(headers), std::move(text));
}

asio::awaitable<Result<HttpResponse, HttpError>>
http_request(HttpClient client, std::string method, std::string url, HttpHeaders headers) {
    // PUT and POST announce their empty body (Content-Length: 0), as some servers require.
    std::optional<std::string> body;
    // An engaged but empty string stands for a body of length 0; for other methods, such as
    // DELETE, body stays nullopt.
    if (method == "PUT" || method == "POST" || method == "PATCH") {
        body.emplace();
    }
    co_return co_await perform(
        std::move(client), std::move(url), std::move(headers), std::move(body), std::move(method));
}

Result<HttpResponse, HttpError> require_success_status(HttpResponse response) {
    const auto status = response.status();
    // Redirect codes pass as well, so a 304 reaches the caller as a normal response.
    if (status < 400 || status >= 600) {
        return response;
    }
    const auto standard = standard_reason_phrase(status);
    std::string reason = response.reason_phrase();
    // A phrase that only repeats the standard one adds nothing: 404 "Not Found" is stored with an
    // empty reason, while 404 "No such project" keeps its text.
    if (standard && reason == *standard) {
        reason.clear();
    }
    const auto kind = status < 500 ? HttpErrorKind::ClientStatus : HttpErrorKind::ServerStatus;
    return unexpected(HttpError(kind, response.url(), {}, status, std::move(reason)));
}

asio::awaitable<Result<JsonValue, HttpError>> read_json(HttpResponse response) {
    // Read now because the next line moves the response away.
    const auto status = response.status();
    auto body = co_await read_body(std::move(response));
    if (!body) {
        co_return unexpected(std::move(body.error()));
    }
    auto json = decode_json_body(*body);
    // An HTML page sent with a 502 fails to parse and gains the status as its last cause; bad JSON
    // with a 200 keeps the parser's message alone. Valid JSON is returned whatever the status, so
    // callers who care must check it first, for instance with require_success_status.
    if (!json && (status < 200 || status > 299)) {
        // An error page in place of JSON: its status says more than the parser can.
        auto causes = json.error().causes();
        causes.push_back("HTTP status " + status_text(status));
        co_return unexpected(HttpError(HttpErrorKind::Decode, std::nullopt, std::move(causes)));
    }
    co_return json;
}

asio::awaitable<Result<std::string, HttpError>> read_text(HttpResponse response) {
    auto body = co_await read_body(std::move(response));
    if (!body) {
        co_return unexpected(std::move(body.error()));
    }
    co_return lossy_utf8(*body);
}

Result<JsonValue, HttpError> decode_json_body(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) {
        std::vector<std::string> causes{std::move(parsed.error().message)};
        return unexpected(HttpError(HttpErrorKind::Decode, std::nullopt, std::move(causes)));
    }
    return std::move(*parsed);
}

asio::awaitable<FetchOutcome> fetch_json(HttpClient client, std::string url) {
    auto response = co_await http_get(std::move(client), std::move(url));
    if (!response) {
        co_return FetchOutcome(std::move(response.error()));
    }
    // Saved before read_json consumes the response. A body that cannot be read or parsed stays
    // inside FetchedJson, so the caller still learns the status; the HttpError alternative means
    // that no response arrived.
    const auto status = response->status();
    auto json = co_await read_json(std::move(*response));
    co_return FetchOutcome(FetchedJson{status, std::move(json)});
}

} // namespace tavrin::common
