// The skills-tree walk and the text tests applied to skill files.
#include "local/fleet_skills.hpp"

#include "common/fd.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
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

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

struct DirIdHash {
    std::size_t operator()(const DirId& id) const noexcept {
        return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.ino) *
                                              0x9E3779B97F4A7C15ULL ^
                                          static_cast<std::uint64_t>(id.dev));
    }
};

// Every directory entered so far, wherever it was reached from: with links followed, a tree of
// links that fan out (or loop) would otherwise be walked once per path to each directory.
using Visited = std::unordered_set<DirId, DirIdHash>;

// Each level holds a descriptor and a buffer until its walk ends: a tree nested deeper than this
// is not followed further down, so a hostile tree cannot exhaust memory or descriptors.
constexpr unsigned kMaxDepth = 128;

// Takes ownership of `fd`. `relative` is the directory's path below the root ("" for the root);
// it is restored before returning. No path is built for an entry unless it is a directory to
// descend into: files are visited by name relative to the directory's descriptor.
void walk_dir(common::UniqueFd dir,
              unsigned depth,
              std::string& relative,
              Visited& visited,
              const FileVisitor& visit) {
    const int fd = dir.get();
    const auto base_length = relative.size();
    common::for_each_dir_entry(fd, [&](const char* name, unsigned char type) {
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat target {};
            if (::fstatat(fd, name, &target, 0) != 0) {
                return; // a broken link, or the entry vanished
            }
            type = S_ISDIR(target.st_mode) ? DT_DIR : S_ISREG(target.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            visit(relative, fd, name);
            return;
        }
        if (type != DT_DIR || depth >= kMaxDepth) {
            return;
        }
        common::UniqueFd child(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!child) {
            return; // unreadable
        }
        struct stat info {};
        if (::fstat(child.get(), &info) != 0 ||
            !visited.insert({info.st_dev, info.st_ino}).second) {
            return; // already walked, or a link back to a directory above
        }
        if (base_length != 0) {
            relative += '/';
        }
        relative += name;
        walk_dir(std::move(child), depth + 1, relative, visited, visit);
        relative.resize(base_length);
    });
}

} // namespace

std::string walk_path(const std::string& dir_relative, const char* name) {
    return dir_relative.empty() ? std::string(name) : dir_relative + "/" + name;
}

void walk_files(const std::string& root, const FileVisitor& visit) {
    common::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        return;
    }
    Visited visited{{info.st_dev, info.st_ino}};
    std::string relative;
    walk_dir(std::move(fd), 0, relative, visited, visit);
}

} // namespace tavrin::local
