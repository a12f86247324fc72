// The transfer engine of the HTTP client: libcurl's multi-socket interface driven by the
// program's one Asio runtime (socket watches and the timer), the transfers with their header and
// body callbacks, and the failures of a transfer. It hands back transfers; the public response
// type that wraps them is http.cpp's.
#include "common/http_transfer.hpp"

#include "common/environment.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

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

// The proxy for a request to `target`, the NO_PROXY list libcurl applies to redirect hops, and
// why, for the trace.
struct ProxyRoute {
    std::string proxy; // empty: direct
    std::string no_proxy;
    std::string reason;
};

ProxyRoute choose_proxy(const detail::HttpClientImpl& client, const ParsedUrl& target) {
    if (client.config.proxy) {
        return {*client.config.proxy, "", "the subcommand's proxy"};
    }
    const bool https = target.scheme == "https";
    const auto& specific = https ? client.env.https : client.env.http;
    const auto& chosen = specific ? specific : client.env.all;
    if (!chosen) {
        return {"", "", "no proxy variable applies"};
    }
    if (no_proxy_matches(client.env.no_proxy, target.host)) {
        return {"", "", "NO_PROXY exempts " + target.host};
    }
    const auto& source = specific ? (https ? client.env.https_source : client.env.http_source)
                                  : client.env.all_source;
    return {*chosen, client.env.no_proxy, "from " + source};
}

// "GET", "POST" or the method a request names.
std::string method_name(const HttpTransfer& t) {
    if (!t.method.empty()) {
        return t.method;
    }
    return t.post_body.empty() ? "GET" : "POST";
}

// "operation timed out; via proxy 127.0.0.1:3128": the causes of a failure (else its display
// text) for its trace line, which names the URL already.
std::string failure_text(const HttpError& error) {
    std::string text;
    for (const auto& cause : error.causes()) {
        text += (text.empty() ? "" : "; ") + cause;
    }
    return text.empty() ? error.display_text() : text;
}

} // namespace

namespace detail {

HttpError builder_error(std::optional<std::string> url, std::string cause) {
    std::vector<std::string> causes{std::move(cause)};
    return HttpError(HttpErrorKind::Builder, std::move(url), std::move(causes));
}

asio::awaitable<Result<std::shared_ptr<HttpTransfer>, HttpError>>
perform(std::shared_ptr<HttpClientImpl> impl,
        std::string url_text,
        HttpHeaders headers,
        std::optional<std::string> post_body,
        std::string method) {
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
    const auto route = choose_proxy(*impl, *target);
    const auto& proxy = route.proxy;
    const auto& no_proxy = route.no_proxy;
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
    transfer->started = std::chrono::steady_clock::now();
    transfer->deadline = transfer->started + impl->config.timeout;
    if (trace_enabled()) {
        trace(method_name(*transfer),
              " ",
              target->text,
              proxy.empty() ? " direct (" : " via " + proxy + " (",
              route.reason,
              "), limit ",
              impl->config.timeout);
    }
    if (const auto rc = api.multi_add_handle(impl->multi, easy); rc != CURLM_OK) {
        co_return unexpected(
            HttpError(HttpErrorKind::Request, target->text, {std::string(api.multi_strerror(rc))}));
    }
    transfer->in_multi = true;
    const progress::Wait waiting(executor, "a response from " + target->host);
    co_await wait_for(*transfer, [&] { return transfer->head_done || transfer->done; });
    const auto waited = std::chrono::steady_clock::now() - transfer->started;
    if (!transfer->head_done) {
        auto error = transport_error(*transfer);
        if (trace_enabled()) {
            trace(method_name(*transfer),
                  " ",
                  target->text,
                  ": failed after ",
                  waited,
                  ": ",
                  failure_text(error));
        }
        co_return unexpected(std::move(error));
    }
    if (trace_enabled()) {
        trace(method_name(*transfer),
              " ",
              target->text,
              ": ",
              status_text(transfer->status),
              transfer->url == target->text ? "" : " from " + transfer->url,
              " after ",
              waited);
    }
    co_return std::move(transfer);
}

asio::awaitable<Result<std::string, HttpError>> read_body(std::shared_ptr<HttpTransfer> transfer) {
    const progress::Wait waiting(co_await asio::this_coro::executor, "a response body");
    co_await wait_for(*transfer, [&] { return transfer->done; });
    if (transfer->result != CURLE_OK) {
        auto error = body_error(*transfer);
        if (trace_enabled()) {
            trace(method_name(*transfer),
                  " ",
                  transfer->url,
                  ": the body failed after ",
                  std::chrono::steady_clock::now() - transfer->started,
                  ": ",
                  failure_text(error));
        }
        co_return unexpected(std::move(error));
    }
    co_return std::move(transfer->body);
}

} // namespace detail

} // namespace tavrin::common
