// The program search of posix_spawnp, for reports that say whether a program can be started.
#include "common/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrin::common {

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const char* path_variable) {
    const std::string_view dirs = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string_view::npos) {
            end = dirs.size();
        }
        const auto dir = dirs.substr(start, end - start);
        auto candidate =
            (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    return find_program(name, std::getenv("PATH"));
}

} // namespace tavrin::common
