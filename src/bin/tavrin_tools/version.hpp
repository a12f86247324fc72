// The program's version, from the project version and, when built from a git checkout, the
// commit (the definitions are generated at build time).
#pragma once

#include <string_view>

namespace tavrin::cli {

// "0.1.0"; the MCP server's serverInfo carries it.
std::string_view version_number();
// "tavrin-tools 0.1.0 (abc1234)", or "tavrin-tools 0.1.0" when built outside a git checkout.
std::string_view version_line();

} // namespace tavrin::cli
