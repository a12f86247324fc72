// HTTP JSON client on libcurl's multi-socket interface, driven by the program's one Asio runtime:
// the transfer engine and the public operations.
//
// libcurl (and through it the TLS stack) is loaded with dlopen on first use (curl_api.cpp), so
// that subcommands that never speak HTTP do not pay for loading it; curl/curl.h is included for
// types only. Trusted roots are parsed once per client into one OpenSSL certificate store that
// every TLS connection shares (tls_roots.cpp; libcurl would parse the whole bundle again for each
// new connection). The proxy rules are in proxy.cpp, the failure values in http_error.cpp.
#include "common/http.hpp"

#include "common/curl_api.hpp"
#include "common/environment.hpp"
#include "common/progress.hpp"
#include "common/settings.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

namespace tavrin::common {

extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;

namespace {

namespace asio = boost::asio;

constexpr long kMaxRedirects = 10;
// TLS 1.2 at least, 1.3 at most.
constexpr long kTlsVersions = long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_3};

} // namespace

namespace detail {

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

HttpClientImpl::~HttpClientImpl() {
    if (multi != nullptr) {
        api.multi_cleanup(multi);
    }
    if (shared_roots != nullptr) {
        api.openssl->store_free(shared_roots);
    }
    for (auto& [fd, watch] : sockets) {
        watch->removed = true;
        watch->descriptor.release();
    }
    sockets.clear();
}

bool HttpClientImpl::bind(const asio::any_io_executor& runtime) {
    if (multi != nullptr) {
        return true;
    }
    multi = api.multi_init();
    if (multi == nullptr) {
        return false;
    }
    executor = runtime;
    timer = std::make_unique<asio::steady_timer>(runtime);
    api.multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HttpClientImpl::on_socket);
    api.multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    api.multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HttpClientImpl::on_timer);
    api.multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    api.multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
    return true;
}

int HttpClientImpl::on_socket(CURL*, curl_socket_t fd, int what, void* client, void*) {
    auto* self = static_cast<HttpClientImpl*>(client);
    auto found = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (found != self->sockets.end()) {
            found->second->removed = true;
            found->second->descriptor.release(); // cancels its waits; the fd stays open
            self->sockets.erase(found);
        }
        return 0;
    }
    if (found == self->sockets.end()) {
        found = self->sockets.emplace(fd, std::make_shared<SocketWatch>(*self->executor, fd)).first;
    }
    found->second->what = what;
    self->arm(found->second);
    return 0;
}

void HttpClientImpl::arm(const std::shared_ptr<SocketWatch>& watch) {
    const auto wait = [this, &watch](
                          asio::posix::descriptor_base::wait_type type, bool& pending, int event) {
        pending = true;
        watch->descriptor.async_wait(
            type, [weak = weak_from_this(), watch, &pending, event](boost::system::error_code ec) {
                pending = false;
                if (ec || watch->removed) {
                    return;
                }
                const auto self = weak.lock();
                if (!self) {
                    return;
                }
                const int wanted = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
                if ((watch->what & wanted) != 0) {
                    self->socket_action(watch->fd, event);
                }
                if (!watch->removed) {
                    self->arm(watch);
                }
            });
    };
    if ((watch->what & CURL_POLL_IN) != 0 && !watch->read_pending) {
        wait(asio::posix::descriptor_base::wait_read, watch->read_pending, CURL_CSELECT_IN);
    }
    if ((watch->what & CURL_POLL_OUT) != 0 && !watch->write_pending) {
        wait(asio::posix::descriptor_base::wait_write, watch->write_pending, CURL_CSELECT_OUT);
    }
}

curl_blob HttpClientImpl::roots_blob() const {
    if (config.ca_bundle_pem.empty()) {
        return curl_blob{const_cast<unsigned char*>(kCaBundle), kCaBundleSize, CURL_BLOB_NOCOPY};
    }
    return curl_blob{const_cast<char*>(config.ca_bundle_pem.data()),
                     config.ca_bundle_pem.size(),
                     CURL_BLOB_NOCOPY};
}

X509Store* HttpClientImpl::roots_store() {
    if (!roots_tried) {
        roots_tried = true;
        const auto blob = roots_blob();
        shared_roots =
            parse_root_store(*api.openssl, static_cast<const unsigned char*>(blob.data), blob.len);
    }
    return shared_roots;
}

bool HttpClientImpl::use_shared_roots(bool https) {
    if (api.openssl == nullptr) {
        return false;
    }
    if (https) {
        return roots_store() != nullptr;
    }
    return !roots_tried || shared_roots != nullptr;
}

// Runs as each TLS connection is set up, after libcurl has applied its own settings to the
// context: the shared store takes the place of the empty one libcurl made, with the same
// verification flags (libcurl sets the chain-building ones there).
CURLcode HttpClientImpl::on_ssl_context(CURL*, void* ssl_context, void* client) {
    auto* self = static_cast<HttpClientImpl*>(client);
    const OpensslApi& ssl = *self->api.openssl;
    X509Store* roots = self->roots_store();
    if (roots == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    auto* context = static_cast<SslCtx*>(ssl_context);
    if (X509Store* own = ssl.ctx_get_cert_store(context); own != nullptr) {
        ssl.store_set_flags(roots, ssl.param_get_flags(ssl.store_get0_param(own)));
    }
    ssl.store_up_ref(roots);
    ssl.ctx_set_cert_store(context, roots);
    return CURLE_OK;
}

int HttpClientImpl::on_timer(CURLM*, long timeout_ms, void* client) {
    auto* self = static_cast<HttpClientImpl*>(client);
    if (timeout_ms < 0) {
        self->timer->cancel();
        return 0;
    }
    // libcurl must not be re-entered from its own callback: act from the runtime instead.
    self->timer->expires_after(std::chrono::milliseconds{timeout_ms});
    self->timer->async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (const auto strong = weak.lock()) {
            strong->socket_action(CURL_SOCKET_TIMEOUT, 0);
        }
    });
    return 0;
}

void HttpClientImpl::socket_action(curl_socket_t fd, int events) {
    int running = 0;
    api.multi_socket_action(multi, fd, events, &running);
    drain_messages();
}

void HttpClientImpl::drain_messages() {
    int left = 0;
    while (CURLMsg* message = api.multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        char* owner = nullptr;
        api.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        auto* transfer = reinterpret_cast<HttpTransfer*>(owner);
        const CURLcode result = message->data.result;
        // The message lives in the multi handle only until the next call: copy it out first.
        api.multi_remove_handle(multi, transfer->easy);
        transfer->in_multi = false;
        transfer->result = result;
        transfer->done = true;
        if (result == CURLE_OK && !transfer->head_done) {
            // A head the header callback could not place: take what libcurl saw.
            long code = 0;
            api.easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
            transfer->status = static_cast<std::uint16_t>(code);
            transfer->reason = transfer->hop_reason;
            transfer->headers = transfer->hop_headers;
            transfer->url = transfer->effective_url();
            transfer->head_done = true;
        }
        transfer->notify();
    }
}

HttpTransfer::~HttpTransfer() {
    const auto& api = client->api;
    if (easy != nullptr) {
        if (in_multi) {
            api.multi_remove_handle(client->multi, easy);
        }
        api.easy_cleanup(easy);
    }
    if (header_list != nullptr) {
        api.slist_free_all(header_list);
    }
}

std::string HttpTransfer::effective_url() const {
    char* value = nullptr;
    if (easy != nullptr &&
        client->api.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &value) == CURLE_OK &&
        value != nullptr && *value != '\0') {
        return value;
    }
    return request_url;
}

std::string HttpTransfer::failure_detail() const {
    std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                 : std::string(client->api.easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
        detail.pop_back();
    }
    return detail;
}

std::size_t HttpTransfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const std::size_t length = size * count;
    if (std::chrono::steady_clock::now() >= t->deadline) {
        t->aborted = Abort::TimedOut;
        return 0;
    }
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new hop (or an interim 1xx) starts: forget the previous one.
        t->hop_status = 0;
        t->hop_reason.clear();
        t->hop_headers.clear();
        const auto first_space = line.find(' ');
        if (first_space != std::string_view::npos) {
            auto rest = line.substr(first_space + 1);
            const auto second_space = rest.find(' ');
            const auto code = rest.substr(0, second_space);
            unsigned value = 0;
            for (const char c : code) {
                value = c >= '0' && c <= '9' ? value * 10 + static_cast<unsigned>(c - '0') : 0;
            }
            t->hop_status = static_cast<std::uint16_t>(value);
            if (second_space != std::string_view::npos) {
                t->hop_reason = std::string(trim(rest.substr(second_space + 1)));
            }
        }
        return length;
    }
    if (line.empty()) {
        // End of a head. It is the final one unless it is interim (1xx) or libcurl follows it.
        const bool interim = t->hop_status >= 100 && t->hop_status < 200;
        bool followed = false;
        if (t->hop_status >= 300 && t->hop_status < 400) {
            for (const auto& [name, value] : t->hop_headers) {
                if (ascii_lower(name) == "location" && !value.empty()) {
                    followed = true;
                }
            }
        }
        if (!interim && !followed && !t->head_done) {
            t->status = t->hop_status;
            t->reason = t->hop_reason;
            t->headers = t->hop_headers;
            t->url = t->effective_url();
            t->head_done = true;
            t->notify();
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->hop_headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trim(line.substr(colon + 1))));
    }
    return length;
}

std::size_t HttpTransfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const std::size_t length = size * count;
    if (std::chrono::steady_clock::now() >= t->deadline) {
        t->aborted = Abort::TimedOut;
        return 0;
    }
    if (length > t->max_body_bytes - t->body.size()) {
        t->aborted = Abort::BodyTooLarge;
        return 0;
    }
    t->body.append(data, length);
    return length;
}

} // namespace detail

namespace {

using detail::HttpTransfer;

// Waits on the runtime until `ready` holds for the transfer. Throws operation_aborted when the
// awaiting operation is cancelled from outside (the transfer then ends with its owner).
template <typename Ready> asio::awaitable<void> wait_for(HttpTransfer& transfer, Ready ready) {
    while (!ready()) {
        transfer.signal.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await transfer.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

HttpError builder_error(std::optional<std::string> url, std::string cause) {
    std::vector<std::string> causes{std::move(cause)};
    return HttpError(HttpErrorKind::Builder, std::move(url), std::move(causes));
}

// "response body exceeds the limit of 32 MiB", said of the decompressed size when it was.
std::string body_limit_text(const HttpTransfer& t) {
    const auto limit = t.max_body_bytes;
    const std::string amount = limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                       : std::to_string(limit) + " bytes";
    bool compressed = false;
    for (const auto& [name, value] : t.headers) {
        if (ascii_lower(name) == "content-encoding" && ascii_lower(trim(value)) != "identity") {
            compressed = true;
        }
    }
    return std::string(compressed ? "decompressed response body" : "response body") +
           " exceeds the limit of " + amount;
}

// The failure of a transfer that ended before its final head arrived.
HttpError transport_error(const HttpTransfer& t) {
    const auto url = t.effective_url();
    if (t.aborted == HttpTransfer::Abort::TimedOut) {
        return HttpError(HttpErrorKind::Request, url, {std::string(kHttpTimedOut)});
    }
    if (t.aborted == HttpTransfer::Abort::BodyTooLarge) {
        return HttpError(HttpErrorKind::Request, url, {body_limit_text(t)});
    }
    long redirects = 0;
    t.client->api.easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    switch (t.result) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError(HttpErrorKind::Request, url, {std::string(kHttpTimedOut)});
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpError(HttpErrorKind::Redirect, url, {std::string(kHttpTooManyRedirects)});
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        if (redirects > 0) {
            return HttpError(HttpErrorKind::Redirect, url, {t.failure_detail()});
        }
        break;
    default:
        break;
    }
    std::vector<std::string> causes{t.failure_detail()};
    long os_errno = 0;
    t.client->api.easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
        auto os_text = os_error_text(static_cast<int>(os_errno));
        if (causes.front().find(os_text) == std::string::npos) {
            causes.push_back(std::move(os_text));
        }
    }
    // libcurl names the host it could not reach, not that it was the proxy.
    if (!t.proxy.empty() &&
        (t.result == CURLE_COULDNT_CONNECT || t.result == CURLE_COULDNT_RESOLVE_PROXY)) {
        auto authority = std::string_view(t.proxy).substr(t.proxy.find("://") + 3);
        authority = authority.substr(0, authority.find('/'));
        authority = authority.substr(authority.find('@') + 1);
        causes.push_back("via proxy " + std::string(authority));
    }
    return HttpError(HttpErrorKind::Request, url, std::move(causes));
}

// The failure of a transfer that ended after its final head, while the body was read.
HttpError body_error(const HttpTransfer& t) {
    if (t.aborted == HttpTransfer::Abort::BodyTooLarge) {
        return HttpError(HttpErrorKind::Body, std::nullopt, {body_limit_text(t)});
    }
    if (t.result == CURLE_OPERATION_TIMEDOUT || t.aborted == HttpTransfer::Abort::TimedOut) {
        return HttpError(HttpErrorKind::Body, std::nullopt, {std::string(kHttpTimedOut)});
    }
    const auto kind =
        t.result == CURLE_BAD_CONTENT_ENCODING ? HttpErrorKind::Decode : HttpErrorKind::Body;
    return HttpError(kind, std::nullopt, {t.failure_detail()});
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
        return ascii_lower(header.first) == name;
    });
}

// Header texts must not be able to add lines of their own.
bool header_is_clean(const std::pair<std::string, std::string>& header) {
    const auto clean = [](std::string_view text) {
        return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
    };
    return !header.first.empty() && clean(header.first) && clean(header.second) &&
           header.first.find_first_of(": \t") == std::string::npos;
}

// The proxy for a request to `target`, and the NO_PROXY list libcurl applies to redirect hops.
std::pair<std::string, std::string> choose_proxy(const detail::HttpClientImpl& client,
                                                 const ParsedUrl& target) {
    if (client.config.proxy) {
        return {*client.config.proxy, ""};
    }
    const auto& specific = target.scheme == "https" ? client.env.https : client.env.http;
    const auto& chosen = specific ? specific : client.env.all;
    if (!chosen || no_proxy_matches(client.env.no_proxy, target.host)) {
        return {"", ""};
    }
    return {*chosen, client.env.no_proxy};
}

// Starts one request and waits for its final head.
// `method` empty: GET, or POST when there is a body. Any other method is sent as named, with the
// body when there is one.
asio::awaitable<Result<HttpResponse, HttpError>> perform(HttpClient client,
                                                         std::string url_text,
                                                         HttpHeaders headers,
                                                         std::optional<std::string> post_body,
                                                         std::string method = {}) {
    const auto impl = client.impl();
    const CurlApi& api = impl->api;
    auto target = parse_url(api, url_text);
    if (!target) {
        co_return unexpected(builder_error(std::nullopt, "invalid URL: " + target.error()));
    }
    if (target->scheme != "http" && target->scheme != "https") {
        co_return unexpected(
            builder_error(target->text, "URL scheme \"" + target->scheme + "\" is not supported"));
    }
    for (const auto& header : headers) {
        if (!header_is_clean(header)) {
            co_return unexpected(builder_error(target->text, "invalid request header"));
        }
    }
    const auto executor = co_await asio::this_coro::executor;
    if (!impl->bind(executor)) {
        co_return unexpected(
            HttpError(HttpErrorKind::Request, target->text, {"cannot create a transfer"}));
    }

    auto transfer = std::make_shared<HttpTransfer>(impl, executor);
    transfer->request_url = target->text;
    transfer->easy = api.easy_init();
    if (transfer->easy == nullptr) {
        co_return unexpected(
            HttpError(HttpErrorKind::Request, target->text, {"cannot create a transfer"}));
    }

    // Caller headers first, then defaults for what they lack; an empty "Name:" entry stops
    // libcurl from adding a header of its own.
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) {
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_header(headers, "accept")) {
        lines.emplace_back("Accept: */*");
    }
    const bool own_encoding = has_header(headers, "accept-encoding");
    if (!own_encoding && has_header(headers, "range")) {
        lines.emplace_back("Accept-Encoding:");
    }
    if (post_body && !has_header(headers, "content-type")) {
        lines.emplace_back(post_body->empty() ? "Content-Type:" : "Content-Type: application/json");
    }
    lines.emplace_back("Expect:");
    lines.emplace_back("Proxy-Connection:");
    for (const auto& line : lines) {
        transfer->header_list = api.slist_append(transfer->header_list, line.c_str());
    }

    CURL* easy = transfer->easy;
    const auto [proxy, no_proxy] = choose_proxy(*impl, *target);
    transfer->proxy = proxy;
    const curl_blob roots = impl->roots_blob();
    const long timeout_ms =
        static_cast<long>(std::max<std::int64_t>(1, impl->config.timeout.count()));

    api.easy_setopt(easy, CURLOPT_URL, transfer->request_url.c_str());
    api.easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(transfer.get()));
    api.easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    api.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

    api.easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
    api.easy_setopt(easy, CURLOPT_HEADEROPT, long{CURLHEADER_SEPARATE});
    api.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    api.easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    api.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    api.easy_setopt(easy, CURLOPT_SSLVERSION, kTlsVersions);
    api.easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, kTlsVersions);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    api.easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    api.easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    const bool shared_roots =
        impl->use_shared_roots(target->scheme == "https") &&
        api.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &detail::HttpClientImpl::on_ssl_context) ==
            CURLE_OK &&
        api.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, impl.get()) == CURLE_OK;
    if (!shared_roots) {
        api.easy_setopt(
            easy, CURLOPT_SSL_CTX_FUNCTION, static_cast<curl_ssl_ctx_callback>(nullptr));
        api.easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    }
    api.easy_setopt(easy, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    api.easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    // libcurl copies each bundle it is given into every new connection, used or not: the proxy
    // bundle is given only for a TLS proxy.
    if (ascii_lower(proxy).starts_with("https://") || !shared_roots) {
        api.easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    }
    api.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    api.easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    api.easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    if (post_body) {
        transfer->post_body = std::move(*post_body);
        api.easy_setopt(easy, CURLOPT_POST, 1L);
        api.easy_setopt(
            easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->post_body.size()));
        api.easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->post_body.c_str());
    }
    if (!method.empty()) {
        transfer->method = std::move(method);
        api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer->method.c_str());
    }

    transfer->max_body_bytes = impl->config.max_body_bytes;
    transfer->deadline = std::chrono::steady_clock::now() + impl->config.timeout;
    if (const auto rc = api.multi_add_handle(impl->multi, easy); rc != CURLM_OK) {
        co_return unexpected(
            HttpError(HttpErrorKind::Request, target->text, {std::string(api.multi_strerror(rc))}));
    }
    transfer->in_multi = true;
    const progress::Wait waiting(executor, "a response from " + target->host);
    co_await wait_for(*transfer, [&] { return transfer->head_done || transfer->done; });
    if (!transfer->head_done) {
        co_return unexpected(transport_error(*transfer));
    }
    co_return HttpResponse(std::move(transfer));
}

// Waits for the whole body of a response.
asio::awaitable<Result<std::string, HttpError>> read_body(HttpResponse response) {
    const auto transfer = response.transfer();
    const progress::Wait waiting(co_await asio::this_coro::executor, "a response body");
    co_await wait_for(*transfer, [&] { return transfer->done; });
    if (transfer->result != CURLE_OK) {
        co_return unexpected(body_error(*transfer));
    }
    co_return std::move(transfer->body);
}

} // namespace

std::string url_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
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
    const auto first_usable = [&](std::initializer_list<const char*> names, std::string& source) {
        for (const char* name : names) {
            // environment: HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy
            const auto value = env_var(name);
            if (!value || value->empty()) {
                continue;
            }
            if (auto proxy = normalize_proxy(api, *value)) {
                source = name;
                return std::optional<std::string>(std::move(*proxy));
            }
        }
        return std::optional<std::string>();
    };
    // A CGI program's HTTP_PROXY may come from the client's "Proxy:" request header.
    if (std::getenv("REQUEST_METHOD") == nullptr) {
        env.http = first_usable({"HTTP_PROXY", "http_proxy"}, env.http_source);
    }
    env.https = first_usable({"HTTPS_PROXY", "https_proxy"}, env.https_source);
    env.all = first_usable({"ALL_PROXY", "all_proxy"}, env.all_source);
    if (auto value = env_var("NO_PROXY")) {
        env.no_proxy = std::move(*value);
    } else if (auto lower_value = env_var("no_proxy")) {
        env.no_proxy = std::move(*lower_value);
    }
    return env;
}

HttpError curl_load_error(const std::string& why) {
    std::vector<std::string> causes{"the HTTP library libcurl.so.4 cannot be loaded", why};
    return HttpError(HttpErrorKind::Builder, std::nullopt, std::move(causes));
}

} // namespace

Result<HttpClient, HttpError> make_http_client(HttpClientConfig config) {
    const auto api = load_curl();
    if (!api) {
        return unexpected(curl_load_error(api.error()));
    }
    if (config.proxy) {
        auto proxy = normalize_proxy(**api, *config.proxy);
        if (!proxy) {
            auto error = builder_error(std::nullopt, proxy.error());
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
    if (config.ca_bundle_pem.empty()) {
        auto roots = ca_roots();
        if (!roots) {
            return unexpected(builder_error(std::nullopt, roots.error()));
        }
        config.ca_bundle_pem = std::move(roots->file_pem); // empty: the compiled-in bundle
    }
    detail::ProxyEnvironment env;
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
    const auto& specific = https ? env.https : env.http;
    const auto& source = specific ? (https ? env.https_source : env.http_source) : env.all_source;
    const auto& chosen = specific ? specific : env.all;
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
    if (method == "PUT" || method == "POST" || method == "PATCH") {
        body.emplace();
    }
    co_return co_await perform(
        std::move(client), std::move(url), std::move(headers), std::move(body), std::move(method));
}

Result<HttpResponse, HttpError> require_success_status(HttpResponse response) {
    const auto status = response.status();
    if (status < 400 || status >= 600) {
        return response;
    }
    const auto standard = standard_reason_phrase(status);
    std::string reason = response.reason_phrase();
    if (standard && reason == *standard) {
        reason.clear();
    }
    const auto kind = status < 500 ? HttpErrorKind::ClientStatus : HttpErrorKind::ServerStatus;
    return unexpected(HttpError(kind, response.url(), {}, status, std::move(reason)));
}

asio::awaitable<Result<JsonValue, HttpError>> read_json(HttpResponse response) {
    const auto status = response.status();
    auto body = co_await read_body(std::move(response));
    if (!body) {
        co_return unexpected(std::move(body.error()));
    }
    auto json = decode_json_body(*body);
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
    const auto status = response->status();
    auto json = co_await read_json(std::move(*response));
    co_return FetchOutcome(FetchedJson{status, std::move(json)});
}

} // namespace tavrin::common
