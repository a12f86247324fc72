// The program search of posix_spawnp, for reports that say whether a program can be started, and
// the path of this program's own executable.
#include "common/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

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

namespace {

std::string& invocation_name() {
    static std::string name;
    return name;
}

} // namespace

void set_invocation_name(std::string_view argv0) {
    invocation_name() = std::string(argv0);
}

std::optional<std::filesystem::path> this_program(const std::filesystem::path& self_link,
                                                  std::string_view argv0,
                                                  const char* path_variable) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(self_link, error);
    struct stat info {};
    if (!error && ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        return target;
    }
    if (argv0.empty()) {
        return std::nullopt;
    }
    if (argv0.find('/') == std::string_view::npos) {
        return find_program(argv0, path_variable);
    }
    auto given = std::filesystem::absolute(std::filesystem::path(argv0), error);
    if (error || ::stat(given.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return given.lexically_normal();
}

std::optional<std::filesystem::path> this_program() {
    return this_program("/proc/self/exe", invocation_name(), std::getenv("PATH"));
}

} // namespace tavrin::common
