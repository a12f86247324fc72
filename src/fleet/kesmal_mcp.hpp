// kesmal-mcp: one JSON-RPC tool call to the local document-search server.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace tavrin::fleet {

struct KesmalMcp {
    std::optional<std::string> action;
    std::optional<std::string> params;
    std::optional<std::string> payload;
};

// Blocking; throws ToolError on failure.
void run_kesmal_mcp(const KesmalMcp& args, std::ostream& out);

} // namespace tavrin::fleet
