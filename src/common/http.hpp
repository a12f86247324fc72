// The HTTP JSON client shared by the web subcommands: one configured client per run, a few request
// operations, body readers, and the failure values they show to the user.
//
// Every operation that does I/O is a coroutine on the program's single-threaded runtime. Several
// requests of one client may be in flight together; each has its own total time limit covering
// connecting, TLS, sending, the response head, redirects and the body. Failures are values
// (`HttpError`) that callers branch on; nothing here prints, retries or throws for a failed
// request.
#pragma once

#include "common/http_error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::common {

namespace detail {
struct HttpClientImpl;
struct HttpTransfer;
} // namespace detail

// Request headers in the order they are sent: (name, value).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether a NO_PROXY list (comma-separated) exempts `host`: "*" exempts all; an IPv4 address or
// CIDR block matches addresses; a domain, with or without a leading dot, matches itself and its
// subdomains.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The most a response body may hold, counted after decompression.
inline constexpr std::size_t kHttpMaxBodyBytes = std::size_t{32} << 20;

// Settings of a client. `timeout` is the total limit of one request.
struct HttpClientConfig {
    std::chrono::milliseconds timeout{std::chrono::seconds{10}};
    // A body (decompressed) that grows past this ends its request with a Body failure naming the
    // limit, as soon as it does: an endless body or a gzip bomb costs no more than this.
    std::size_t max_body_bytes = kHttpMaxBodyBytes;
    // One proxy for every request, http and https alike (https is tunnelled with CONNECT); a value
    // without "://" means "http://" + value. Absent: the proxy environment variables apply
    // (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY, also lower case; HTTP_PROXY and http_proxy
    // are ignored when REQUEST_METHOD is set), read when the client is made.
    std::optional<std::string> proxy;
    // Where `proxy` came from ("ARGON_PROXY"), named with the value when the value is unusable.
    std::string proxy_name;
    // PEM roots to trust. Empty: the file TAVRIN_CA_BUNDLE names, else the compiled-in bundle.
    std::string ca_bundle_pem;
};

// One configured client, shared by reference: copies refer to the same client and connection pool.
// Create it once per run, use it for every request, drop it when done. Must be used on one
// runtime (io_context) only, the one of its first request, and dropped (with its responses)
// before that runtime is destroyed, or by its destruction (a coroutine frame holding it).
class HttpClient {
public:
    explicit HttpClient(std::shared_ptr<detail::HttpClientImpl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<detail::HttpClientImpl>& impl() const noexcept { return impl_; }

private:
    std::shared_ptr<detail::HttpClientImpl> impl_;
};

// A received response head; the body keeps arriving in the background until a body reader takes
// it. Dropping a response unread ends its transfer.
class HttpResponse {
public:
    explicit HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse();

    std::uint16_t status() const noexcept;
    // The phrase of the status line as the server sent it ("" when it sent none).
    const std::string& reason_phrase() const noexcept;
    // The first value of a header, matched without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
    // The URL that answered, after redirects.
    const std::string& url() const noexcept;

    const std::shared_ptr<detail::HttpTransfer>& transfer() const noexcept { return transfer_; }

private:
    std::shared_ptr<detail::HttpTransfer> transfer_;
};

// Makes a client. Fails (kind Builder) only when the proxy value is not a usable proxy URL, when
// TAVRIN_CA_BUNDLE names a file that cannot be read or holds no certificate, or when the HTTP
// library (libcurl.so.4) cannot be loaded; it is loaded here, on first use.
Result<HttpClient, HttpError> make_http_client(std::chrono::milliseconds timeout,
                                               std::optional<std::string> proxy = std::nullopt);
Result<HttpClient, HttpError> make_http_client(HttpClientConfig config);

// Loads the HTTP library (dlopen only, nothing is sent): its version text, or why it cannot be
// loaded.
Result<std::string, std::string> http_library_check();

// The proxy a client made now would use for `url`: "" for a direct connection. `source` names the
// variable it came from ("HTTPS_PROXY", ...), "NO_PROXY" when that list exempts the host, or ""
// for an explicit proxy or when no variable is set. Reads the environment; does no I/O.
struct ProxyChoice {
    std::string proxy;
    std::string source;
};
Result<ProxyChoice, std::string> proxy_for_url(const std::string& url,
                                               const std::optional<std::string>& explicit_proxy);

// GET `url` with `headers` added to this request only. Completes when the final response head has
// arrived (after redirects), or with Builder / Request / Redirect failures. The status is not
// examined. Defaults added when the request lacks them: Accept "*/*", Accept-Encoding "gzip"
// (unless Range is set). No User-Agent unless given.
boost::asio::awaitable<Result<HttpResponse, HttpError>>
http_get(HttpClient client, std::string url, HttpHeaders headers = {});

// POST `body` as compact JSON with Content-Type "application/json" (unless `headers` carry a
// Content-Type). Otherwise as http_get.
boost::asio::awaitable<Result<HttpResponse, HttpError>>
http_post_json(HttpClient client, std::string url, JsonValue body, HttpHeaders headers = {});

// Sends `method` ("PUT", "DELETE", ...) with no body (PUT, POST and PATCH send Content-Length 0).
// Otherwise as http_get: with a method that may not be redirected as it is, use only with URLs
// that do not redirect.
boost::asio::awaitable<Result<HttpResponse, HttpError>>
http_request(HttpClient client, std::string method, std::string url, HttpHeaders headers = {});

// `text` percent-encoded as one URL path segment: every byte but the unreserved ones
// (A-Z a-z 0-9 - . _ ~) becomes %XX, so "/" and "?" and ".." cannot change the path.
std::string url_path_segment(std::string_view text);

// Passes a response below 400 or from 600 on; 400..499 becomes ClientStatus, 500..599
// ServerStatus (the body is dropped unread). Does no I/O.
Result<HttpResponse, HttpError> require_success_status(HttpResponse response);

// Reads the whole body (within the request's time limit) and parses it as one JSON document:
// white space around one value only, at most 128 levels, valid UTF-8, integers as u64/i64 when they
// fit. Fails with Body (read failed or timed out) or Decode (bad JSON, corrupt gzip).
boost::asio::awaitable<Result<JsonValue, HttpError>> read_json(HttpResponse response);

// Reads the whole body and decodes it as UTF-8 with U+FFFD for invalid bytes. Fails only when
// the body cannot be read (Body, or Decode for a corrupt compressed body).
boost::asio::awaitable<Result<std::string, HttpError>> read_text(HttpResponse response);

// The JSON rules of read_json applied to text already read (Decode failure on bad input).
Result<JsonValue, HttpError> decode_json_body(std::string_view text);

// A response to fetch_json: its status code (never judged) and the outcome of read_json.
struct FetchedJson {
    std::uint16_t status = 0;
    Result<JsonValue, HttpError> json;
};

// Either the transport failure of http_get (no response received) or a response. Result<...> is
// not default-constructible: to co_spawn a request or combine requests with `&&`, wrap them in a
// coroutine of your own that returns what you keep.
using FetchOutcome = std::variant<HttpError, FetchedJson>;

// http_get without extra headers, then read_json whatever the status.
boost::asio::awaitable<FetchOutcome> fetch_json(HttpClient client, std::string url);

} // namespace tavrin::common
