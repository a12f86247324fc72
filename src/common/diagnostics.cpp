// Warnings on standard error.
#include "common/diagnostics.hpp"

#include "common/file.hpp"
#include "common/progress.hpp"

#include <unistd.h>

#include <string>

namespace tavrin::common {

void warn(std::string_view text) {
    progress::clear_line();
    std::string line = "warning: ";
    line += text;
    line += '\n';
    try {
        write_all(STDERR_FILENO, line);
    } catch (const std::error_code&) {
        // nothing more can be said
    }
}

} // namespace tavrin::common
