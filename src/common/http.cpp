// HTTP JSON client: failure texts and status phrases. The transport is not wired up yet.
#include "common/http.hpp"

#include "common/text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tavrin::common {

namespace detail {
struct HttpClientImpl {
    HttpClientConfig config;
};
struct HttpTransfer {
    std::uint16_t status = 0;
    std::string reason;
    HttpHeaders headers;
    std::string url;
};
} // namespace detail

HttpError::HttpError(HttpErrorKind kind,
                     std::optional<std::string> url,
                     std::vector<std::string> causes,
                     std::uint16_t status,
                     std::string reason)
    : kind_(kind), url_(std::move(url)), causes_(std::move(causes)), status_(status),
      reason_(std::move(reason)) {}

bool HttpError::is_timeout() const noexcept {
    return !causes_.empty() && causes_.front() == kHttpTimedOut;
}

std::string HttpError::display_text() const {
    std::string text;
    switch (kind_) {
    case HttpErrorKind::Builder:
        text = "builder error";
        break;
    case HttpErrorKind::Request:
        text = "error sending request";
        break;
    case HttpErrorKind::Redirect:
        text = "error following redirect";
        break;
    case HttpErrorKind::ClientStatus:
    case HttpErrorKind::ServerStatus: {
        text = kind_ == HttpErrorKind::ClientStatus ? "HTTP status client error ("
                                                    : "HTTP status server error (";
        if (reason_.empty()) {
            text += status_text(status_);
        } else {
            text += std::to_string(status_) + " " + reason_;
        }
        text += ")";
        break;
    }
    case HttpErrorKind::Body:
        return "request or response body error";
    case HttpErrorKind::Decode:
        return "error decoding response body";
    }
    if (url_) {
        text += " for url (" + *url_ + ")";
    }
    return text;
}

ToolError HttpError::to_tool_error() const { return ToolError(display_text(), causes_); }

std::optional<std::string_view> standard_reason_phrase(std::uint16_t status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
    }
}

std::string status_text(std::uint16_t status) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(status));
    return std::string(digits) + " " +
           std::string(standard_reason_phrase(status).value_or("<unknown status code>"));
}

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;
std::uint16_t HttpResponse::status() const noexcept { return transfer_->status; }
const std::string& HttpResponse::reason_phrase() const noexcept { return transfer_->reason; }
const HttpHeaders& HttpResponse::headers() const noexcept { return transfer_->headers; }
const std::string& HttpResponse::url() const noexcept { return transfer_->url; }
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : transfer_->headers) {
        if (to_lower(key) == to_lower(name)) {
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

Result<HttpClient, HttpError> make_http_client(HttpClientConfig config) {
    return HttpClient(std::make_shared<detail::HttpClientImpl>(detail::HttpClientImpl{config}));
}

namespace {
HttpError not_wired(const std::string& url) {
    return HttpError(HttpErrorKind::Request, url, {"HTTP transport not available in this build yet"});
}
} // namespace

boost::asio::awaitable<Result<HttpResponse, HttpError>>
http_get(HttpClient, std::string url, HttpHeaders) {
    co_return unexpected(not_wired(url));
}

boost::asio::awaitable<Result<HttpResponse, HttpError>>
http_post_json(HttpClient, std::string url, JsonValue, HttpHeaders) {
    co_return unexpected(not_wired(url));
}

Result<HttpResponse, HttpError> require_success_status(HttpResponse response) {
    return response;
}

boost::asio::awaitable<Result<JsonValue, HttpError>> read_json(HttpResponse) {
    co_return unexpected(HttpError(HttpErrorKind::Body, std::nullopt, {}));
}

boost::asio::awaitable<Result<std::string, HttpError>> read_text(HttpResponse) {
    co_return unexpected(HttpError(HttpErrorKind::Body, std::nullopt, {}));
}

Result<JsonValue, HttpError> decode_json_body(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) {
        return unexpected(HttpError(HttpErrorKind::Decode, std::nullopt, {parsed.error().message}));
    }
    return std::move(*parsed);
}

boost::asio::awaitable<FetchOutcome> fetch_json(HttpClient client, std::string url) {
    auto response = co_await http_get(client, url);
    if (!response) {
        co_return FetchOutcome(std::move(response.error()));
    }
    const auto status = response->status();
    auto json = co_await read_json(std::move(*response));
    co_return FetchOutcome(FetchedJson{status, std::move(json)});
}

} // namespace tavrin::common
