// HttpError: the failures of the HTTP layer, their texts, and the status phrases.
#include "common/http_error.hpp"

#include <algorithm>
#include <cstdio>

namespace tavrin::common {

HttpError::HttpError(HttpErrorKind kind,
                     std::optional<std::string> url,
                     std::vector<std::string> causes,
                     std::uint16_t status,
                     std::string reason)
    : kind_(kind), url_(std::move(url)), causes_(std::move(causes)), status_(status),
      reason_(std::move(reason)) {
    // Credentials in a URL must not reach an error report.
    if (url_) {
        url_ = url_without_user_info(*url_);
    }
}

std::string url_without_user_info(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(url);
    }
    const auto authority = scheme_end + 3;
    const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const auto at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority) {
        return std::string(url);
    }
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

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
    case HttpErrorKind::ServerStatus:
        text = kind_ == HttpErrorKind::ClientStatus ? "HTTP status client error ("
                                                    : "HTTP status server error (";
        if (reason_.empty()) {
            text += status_text(status_);
        } else {
            text += status_text(status_).substr(0, 3) + " " + reason_;
        }
        text += ")";
        break;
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

ToolError HttpError::to_tool_error() const {
    return ToolError(display_text(), causes_);
}

std::optional<std::string_view> standard_reason_phrase(std::uint16_t status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return std::nullopt;
    }
}

std::string status_text(std::uint16_t status) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(status));
    return std::string(digits) + " " +
           std::string(standard_reason_phrase(status).value_or("<unknown status code>"));
}

} // namespace tavrin::common
