// kesmal-mcp: not built yet.
#include "fleet/kesmal_mcp.hpp"

#include "common/error.hpp"

namespace tavrin::fleet {

void run_kesmal_mcp(const KesmalMcp&, std::ostream&) {
    throw common::ToolError("kesmal-mcp is not available in this build yet");
}

} // namespace tavrin::fleet
