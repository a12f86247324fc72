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

// `text` with every secret it shows cut to its first 4 characters followed by "…": a token the
// key-leak test flags for either key prefix, the value after "Bearer ", the rest of an
// "Authorization:" value, and "key=" / "token=" values (case-insensitive). Values of 4 characters
// or fewer stay as they are.
std::string mask_secrets(std::string_view text);

// Called for each regular file (links followed) that the walk finds: its directory's path relative
// to the walk root ("a/b", "" for the root itself), that directory's descriptor and the file's
// name within it.
using FileVisitor =
    std::function<void(const std::string& dir_relative, int dir_fd, const char* name)>;

// "a/b" + "SKILL.md" -> "a/b/SKILL.md"; "" + "SKILL.md" -> "SKILL.md".
std::string walk_path(const std::string& dir_relative, const char* name);

// Walks `root` depth-first in directory order, following symbolic links. Each directory is
// entered once however many links lead to it (so loops end too); entries that cannot be read or
// examined are skipped. Hidden entries are visited; no ignore files are read.
void walk_files(const std::string& root, const FileVisitor& visit);

} // namespace tavrin::local
