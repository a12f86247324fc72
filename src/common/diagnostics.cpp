// Warnings on standard error.
#include "common/diagnostics.hpp"

#include "common/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrin::common {

void warn(std::string_view text) {
    progress::clear_line();
    std::string line = "warning: ";
    line += text;
    line += '\n';
    std::string_view left = line;
    while (!left.empty()) {
        const auto n = ::write(STDERR_FILENO, left.data(), left.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // nothing more can be said
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace tavrin::common
