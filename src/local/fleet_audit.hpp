// fleet-audit: delta audit of the agent repository plus live checks, or mark-clean.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::local {

struct FleetAudit {
    std::string mode;
};

// Blocking; throws ToolError on failure.
void run_fleet_audit(const FleetAudit& args, std::ostream& out);

// The agent repository: the first candidate (home/"tavrin-agent", then the fixed operator paths)
// holding the build manifest as a regular file or a ".git" entry; else home/"tavrin-agent".
std::filesystem::path find_repo_root(const std::filesystem::path& home);

// The trimmed marker text, or "" when the marker is missing, unreadable or not UTF-8.
std::string read_baseline(const std::filesystem::path& marker);

// True when the baseline names HEAD: it begins with the (non-empty) short hash or equals the
// full one.
bool is_up_to_date(std::string_view baseline,
                   std::string_view short_head,
                   std::string_view full_head) noexcept;

// Lines of git output: line-feed separated, a carriage return before the line feed dropped, no
// extra line after a final line feed, none at all for empty text.
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace tavrin::local
