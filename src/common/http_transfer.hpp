// The transfer engine of the HTTP client, private to the HTTP layer (http.cpp, http_transfer.cpp):
// the client's multi handle with its socket and timer glue, and one transfer per request. The
// engine hands back transfers and never builds the public response type; http.cpp wraps them.
#pragma once

#include "common/curl_api.hpp"
#include "common/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::common::detail {

namespace asio = boost::asio;

struct SocketWatch;

// The proxy environment as it stood when the client was made.
struct ProxyEnvironment {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> all;
    std::string no_proxy;
    // The variables the values above came from.
    std::string http_source;
    std::string https_source;
    std::string all_source;
};

struct HttpClientImpl : std::enable_shared_from_this<HttpClientImpl> {
    HttpClientImpl(const CurlApi& curl, HttpClientConfig settings, ProxyEnvironment environment)
        : api(curl), config(std::move(settings)), env(std::move(environment)) {}
    ~HttpClientImpl();

    // Creates the multi handle on the runtime of the first request. Returns false when libcurl
    // cannot create one.
    bool bind(const asio::any_io_executor& runtime);
    void socket_action(curl_socket_t fd, int events);
    void drain_messages();
    void arm(const std::shared_ptr<SocketWatch>& watch);

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* client, void* socket);
    static int on_timer(CURLM* multi, long timeout_ms, void* client);
    static CURLcode on_ssl_context(CURL* easy, void* ssl_context, void* client);

    // The trusted roots as one PEM bundle: the configured one, or the compiled-in one.
    curl_blob roots_blob() const;
    // Whether a transfer can take the shared root store instead of the bundle. The store is
    // parsed at the first HTTPS request, or at the first TLS connection of a plain HTTP request
    // that is redirected to HTTPS. When an HTTPS request finds that the bundle does not parse, it
    // and every later request hand libcurl the bundle itself, which reports it as it always has.
    bool use_shared_roots(bool https);
    // The shared store, parsed on first use; nothing when the bundle does not parse.
    X509Store* roots_store();

    const CurlApi& api;
    HttpClientConfig config; // proxy already normalised
    ProxyEnvironment env;
    std::optional<asio::any_io_executor> executor;
    CURLM* multi = nullptr;
    std::unique_ptr<asio::steady_timer> timer;
    std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
    bool roots_tried = false;
    X509Store* shared_roots = nullptr; // one reference held here, one per TLS context using it
};

struct SocketWatch {
    SocketWatch(const asio::any_io_executor& executor, curl_socket_t socket)
        : fd(socket), descriptor(executor, socket) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor; // never closes: libcurl owns the socket
    int what = 0;
    bool read_pending = false;
    bool write_pending = false;
    bool removed = false;
};

struct HttpTransfer {
    HttpTransfer(std::shared_ptr<HttpClientImpl> owner, const asio::any_io_executor& executor)
        : client(std::move(owner)), signal(executor) {}
    ~HttpTransfer();

    void notify() { signal.cancel(); }
    std::string effective_url() const;
    std::string failure_detail() const;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

    std::shared_ptr<HttpClientImpl> client;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    bool in_multi = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string request_url;
    std::string post_body;
    std::string method; // only when it is neither GET nor the POST of a body
    std::string proxy;  // the proxy URL the request goes through; empty: direct
    std::chrono::steady_clock::time_point started; // for the trace

    // The response being received; `hop_*` describe the current hop until its head is complete.
    std::uint16_t hop_status = 0;
    std::string hop_reason;
    HttpHeaders hop_headers;
    std::uint16_t status = 0;
    std::string reason;
    HttpHeaders headers;
    std::string url;
    std::string body;
    bool head_done = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    // The request's own end: checked again while data arrives, since libcurl looks at its time
    // limit only between reads, and one read of a compressed body can expand for a long time.
    std::chrono::steady_clock::time_point deadline;
    std::size_t max_body_bytes = 0;
    // Why a callback stopped the transfer (libcurl then reports a write error).
    enum class Abort { None, TimedOut, BodyTooLarge };
    Abort aborted = Abort::None;

    asio::steady_timer signal; // cancelled to wake the coroutine waiting on this transfer
};

HttpError builder_error(std::optional<std::string> url, std::string cause);

// Starts one request and waits for its final head.
// `method` empty: GET, or POST when there is a body. Any other method is sent as named, with the
// body when there is one.
asio::awaitable<Result<std::shared_ptr<HttpTransfer>, HttpError>>
perform(std::shared_ptr<HttpClientImpl> impl,
        std::string url_text,
        HttpHeaders headers,
        std::optional<std::string> post_body,
        std::string method = {});

// Waits for the whole body of a response.
asio::awaitable<Result<std::string, HttpError>> read_body(std::shared_ptr<HttpTransfer> transfer);

} // namespace tavrin::common::detail
