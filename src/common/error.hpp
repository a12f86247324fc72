// The one error a user sees: a message plus the chain of causes that led to it.
#pragma once

#include <exception>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::common {

class ToolError : public std::exception {
public:
    explicit ToolError(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // Context around another ToolError: `context` becomes the message, the inner error and its own
    // causes follow it in the chain.
    static ToolError wrap(std::string context, const ToolError& inner);
    // Context around an operating-system error; its message ("No such file or directory") is the
    // single cause.
    static ToolError wrap(std::string context, const std::error_code& cause);
    // Context around any lower-level error text.
    static ToolError wrap(std::string context, std::string cause);
    // A lower-level error converted without context: its message is the message.
    static ToolError from(const std::error_code& error);

    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// The report the entry point writes to standard error: "Error: " line, then the "Caused by:" block
// when there are causes, then a final line break.
std::string render_error_report(const ToolError& error);

// The message of an errno value as the OS words it ("Broken pipe").
std::string os_error_text(int errno_value);

// errno as an error code of the system category.
std::error_code last_os_error() noexcept;

} // namespace tavrin::common
