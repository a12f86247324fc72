// Pieces of the fleet-audit skills scan: a directory walk that follows symbolic links safely, and
// the fence and key-leak tests of a skill file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin::local {

// Lines (line-feed separated, no extra line after a final line feed) that begin with three
// backquotes once leading White_Space is skipped. `text` must be valid UTF-8.
std::size_t count_fence_lines(std::string_view text) noexcept;

// True when `prefix` occurs in `text` with no ASCII letter, digit or "_" right before it and is
// followed by a run of at least 20 key characters (ASCII letters, digits, "_", "-") that is not a
// lower-case hyphenated slug (no digit, no capital, two or more "-"). Occurrences are searched
// left to right, each search resuming right after the previous occurrence.
bool has_key_leak(std::string_view text, std::string_view prefix) noexcept;

// Called for each regular file (links followed) that the walk finds: its path relative to the
// walk root ("a/b/SKILL.md"), its directory's descriptor and its name within that directory.
using FileVisitor =
    std::function<void(const std::string& relative_path, int dir_fd, const char* name)>;

// Walks `root` depth-first in directory order, following symbolic links. A directory already on
// the current path (a link loop) and entries that cannot be read or examined are skipped.
// Hidden entries are visited; no ignore files are read.
void walk_files(const std::string& root, const FileVisitor& visit);

} // namespace tavrin::local
