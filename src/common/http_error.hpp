// The failure values of the HTTP layer (`HttpError`) and the texts they show: display text, causes,
// URLs without credentials, and the standard status phrases.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::common {

enum class HttpErrorKind {
    Builder,      // unusable client configuration or request URL
    Request,      // connect, TLS, send or waiting for the response head failed (or timed out)
    Redirect,     // more than 10 redirects, or a redirect that cannot be followed
    ClientStatus, // require_success_status on 400..499
    ServerStatus, // require_success_status on 500..599
    Body,         // the body could not be read to its end (or timed out while reading)
    Decode,       // the body is not one JSON document, or a compressed body is corrupt
};

// The cause text of a failure because the request's time limit passed.
inline constexpr std::string_view kHttpTimedOut = "operation timed out";
// The cause text of a failure because a request needed an 11th redirect.
inline constexpr std::string_view kHttpTooManyRedirects = "too many redirects";

// One failure of this layer. Its display text is what the user sees first; its causes (outermost
// first) follow in the error report.
class HttpError {
public:
    // A Request failure with no URL and no cause. It exists because Asio's co_spawn and the
    // awaitable operators need default-constructible results (FetchOutcome is one).
    HttpError() : HttpError(HttpErrorKind::Request, std::nullopt, {}) {}
    HttpError(HttpErrorKind kind,
              std::optional<std::string> url,
              std::vector<std::string> causes,
              std::uint16_t status = 0,
              std::string reason = {});

    HttpErrorKind kind() const noexcept { return kind_; }
    // The request URL (after redirects, without user-info) when the failure carries one: always
    // for Request, Redirect and the status kinds, never for Body and Decode.
    const std::optional<std::string>& url() const noexcept { return url_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    // The status code of a ClientStatus or ServerStatus failure, else 0.
    std::uint16_t status() const noexcept { return status_; }
    // True when the request's time limit passed (the first cause is kHttpTimedOut).
    bool is_timeout() const noexcept;

    // "error sending request for url (http://127.0.0.1:8085/account-limits)", "builder error",
    // "HTTP status client error (403 Forbidden) for url (...)", "error decoding response body", ...
    std::string display_text() const;

    // The ToolError the entry point reports: the display text as message, the causes as chain.
    ToolError to_tool_error() const;

private:
    HttpErrorKind kind_;
    std::optional<std::string> url_;
    std::vector<std::string> causes_;
    std::uint16_t status_;
    std::string reason_; // the server's own phrase when it differs from the standard one
};

// `url` without its user-info part ("http://user:pass@host/p" gives "http://host/p"); other text
// unchanged. Every URL an HttpError carries has been through this.
std::string url_without_user_info(std::string_view url);

// The standard reason phrase of a status code ("Not Found"), or nothing for a code without one.
std::optional<std::string_view> standard_reason_phrase(std::uint16_t status);
// The text form of a status code: "200 OK", "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

} // namespace tavrin::common
