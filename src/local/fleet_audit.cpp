// fleet-audit: not built yet.
#include "local/fleet_audit.hpp"

#include "common/error.hpp"

namespace tavrin::local {

void run_fleet_audit(const FleetAudit&, std::ostream&) {
    throw common::ToolError("fleet-audit is not available in this build yet");
}

} // namespace tavrin::local
