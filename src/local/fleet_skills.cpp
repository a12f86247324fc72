// The skills-tree walk and the text tests applied to skill files.
#include "local/fleet_skills.hpp"

#include "common/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tavrin::local {

std::size_t count_fence_lines(std::string_view text) noexcept {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto newline = text.find('\n', pos);
        const auto end = newline == std::string_view::npos ? text.size() : newline;
        // A carriage return before the line feed only ever sits at the end, so it cannot change
        // how the line begins.
        const auto line = text.substr(pos, end - pos);
        if (common::trim(line).starts_with("```")) {
            ++count;
        }
        if (newline == std::string_view::npos) {
            break;
        }
        pos = newline + 1;
    }
    return count;
}

namespace {

bool is_word_byte(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_key_byte(unsigned char c) noexcept {
    return is_word_byte(c) || c == '-';
}

// Character counts of the tail [cursor, end) of one maximal run of key bytes. Occurrences found
// later inside the same run reuse it, so a file is never rescanned (a run stuffed with prefixes
// would otherwise cost quadratic time).
struct KeyRun {
    std::size_t cursor = 0;
    std::size_t end = 0;
    std::size_t digits = 0;
    std::size_t uppers = 0;
    std::size_t hyphens = 0;
    bool known = false;

    void tally(unsigned char c, int sign) noexcept {
        const auto delta = static_cast<std::size_t>(sign);
        if (c >= '0' && c <= '9') {
            digits += delta;
        } else if (c >= 'A' && c <= 'Z') {
            uppers += delta;
        } else if (c == '-') {
            hyphens += delta;
        }
    }
};

} // namespace

bool has_key_leak(std::string_view text, std::string_view prefix) noexcept {
    if (prefix.empty()) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    KeyRun run;
    std::size_t from = 0;
    while (true) {
        const auto start = text.find(prefix, from);
        if (start == std::string_view::npos) {
            return false;
        }
        const auto token_start = start + prefix.size();
        from = token_start;
        if (start > 0 && is_word_byte(bytes[start - 1])) {
            continue;
        }
        if (run.known && token_start >= run.cursor && token_start <= run.end) {
            for (; run.cursor < token_start; ++run.cursor) {
                run.tally(bytes[run.cursor], -1);
            }
        } else {
            run = KeyRun{};
            run.known = true;
            run.cursor = token_start;
            run.end = token_start;
            while (run.end < text.size() && is_key_byte(bytes[run.end])) {
                run.tally(bytes[run.end], 1);
                ++run.end;
            }
        }
        const auto length = run.end - token_start;
        const bool slug = run.digits == 0 && run.uppers == 0 && run.hyphens >= 2;
        if (length >= 20 && !slug) {
            return true;
        }
    }
}

namespace {

struct DirId {
    dev_t dev;
    ino_t ino;
};

// Takes ownership of `fd`. `relative` is the directory's path below the root ("" for the root);
// it is restored before returning.
void walk_dir(int fd,
              std::string& relative,
              std::vector<DirId>& on_path,
              const FileVisitor& visit) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const int dir_fd = ::dirfd(dir);
    const auto base_length = relative.size();
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        unsigned char type = entry->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat target {};
            if (::fstatat(dir_fd, name, &target, 0) != 0) {
                continue; // a broken link, or the entry vanished
            }
            type = S_ISDIR(target.st_mode) ? DT_DIR : S_ISREG(target.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_DIR) {
            continue;
        }
        relative.resize(base_length);
        if (base_length != 0) {
            relative += '/';
        }
        relative += name;
        if (type == DT_REG) {
            visit(relative, dir_fd, name);
            continue;
        }
        const int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child < 0) {
            continue; // unreadable
        }
        struct stat info {};
        const bool seen = ::fstat(child, &info) != 0 ||
                          std::any_of(on_path.begin(), on_path.end(), [&](const DirId& id) {
                              return id.dev == info.st_dev && id.ino == info.st_ino;
                          });
        if (seen) {
            ::close(child); // a link back to a directory on the current path
            continue;
        }
        on_path.push_back({info.st_dev, info.st_ino});
        walk_dir(child, relative, on_path, visit);
        on_path.pop_back();
    }
    relative.resize(base_length);
    ::closedir(dir);
}

} // namespace

void walk_files(const std::string& root, const FileVisitor& visit) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return;
    }
    std::vector<DirId> on_path{{info.st_dev, info.st_ino}};
    std::string relative;
    walk_dir(fd, relative, on_path, visit);
}

} // namespace tavrin::local
