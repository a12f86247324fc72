// Construction and rendering of ToolError.
#include "common/error.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace tavrin::common {

// Builds the one error a user sees and renders it as text. The wrap overloads put a new message in
// front and push what was there into the cause list, so wrapping an error with message "open" and
// cause "denied" as "load" gives message "load" and causes "open", "denied", outermost first.
// render_error_report prints a single cause plainly and several causes numbered from 0.
ToolError ToolError::wrap(std::string context, const ToolError& inner) {
    std::vector<std::string> chain;
    chain.reserve(inner.causes_.size() + 1);
    chain.push_back(inner.message_);
    chain.insert(chain.end(), inner.causes_.begin(), inner.causes_.end());
    return ToolError(std::move(context), std::move(chain));
}

ToolError ToolError::wrap(std::string context, const std::error_code& cause) {
    return ToolError(std::move(context), {cause.message()});
}

ToolError ToolError::wrap(std::string context, std::string cause) {
    return ToolError(std::move(context), {std::move(cause)});
}

ToolError ToolError::from(const std::error_code& error) {
    return ToolError(error.message());
}

// Uses the same category as last_os_error, so both word a given errno alike.
std::string os_error_text(int errno_value) {
    return std::error_code(errno_value, std::system_category()).message();
}

std::error_code last_os_error() noexcept {
    return {errno, std::system_category()};
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    // Text without a line break is appended unchanged. A text that ends in one leaves the indent
    // as its last characters.
    std::size_t start = 0;
    while (true) {
        const auto newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            out.append(text.substr(start));
            return;
        }
        out.append(text.substr(start, newline + 1 - start));
        out.append(indent, ' ');
        start = newline + 1;
    }
}

} // namespace

std::string render_error_report(const ToolError& error) {
    std::string out = "Error: ";
    out += error.message();
    const auto& causes = error.causes();
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        if (causes.size() == 1) {
            out += "\n    ";
            append_indented(out, causes.front(), 4);
        } else {
            for (std::size_t i = 0; i < causes.size(); ++i) {
                char index[32];
                // The index is padded to five places and followed by ": ", seven columns in total,
                // which is why continuation lines are indented by 7.
                std::snprintf(index, sizeof index, "\n%5zu: ", i);
                out += index;
                append_indented(out, causes[i], 7);
            }
        }
    }
    out += '\n';
    return out;
}

} // namespace tavrin::common
