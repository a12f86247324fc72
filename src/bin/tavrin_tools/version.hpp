// The program's version: the project version and, when built from a git checkout at a commit
// after the last release tag, the number of commits since the tag and the commit (the
// definitions are generated at build time by cmake/version.cmake).
#pragma once

#include <string_view>

namespace tavrin::cli {

// "0.1.0+git.143.abc1234", or "0.1.0" for a tagged release or a build outside a git checkout; the
// MCP server's serverInfo carries it.
std::string_view version_number();
// "tavrin-tools " and the version number.
std::string_view version_line();

} // namespace tavrin::cli
