// Pieces of the fleet-audit skills scan: a directory walk that follows symbolic links safely, and
// the fence and key-leak tests of a skill file.
#pragma once

#include "common/secrets.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin::local {

// Lines (line-feed separated, no extra line after a final line feed) that begin with three
// backquotes once leading White_Space is skipped. `text` must be valid UTF-8.
std::size_t count_fence_lines(std::string_view text) noexcept;

// The key-leak test and the masking of the audit, shared with the run's trace.
using common::has_key_leak;
using common::mask_secrets;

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
