// fleet-audit: delta audit of the agent repository plus live checks, or mark-clean.
#pragma once

#include <ostream>
#include <string>

namespace tavrin::local {

struct FleetAudit {
    std::string mode;
};

// Blocking; throws ToolError on failure.
void run_fleet_audit(const FleetAudit& args, std::ostream& out);

} // namespace tavrin::local
