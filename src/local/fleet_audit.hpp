// fleet-audit: delta audit of the agent repository plus live checks, or mark-clean.
#pragma once

#include "common/json.hpp"
#include "common/state_file.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::local {

// The modes of a run, "delta" first (the default).
inline constexpr std::string_view kAuditModes[] = {"delta", "mark-clean"};

struct FleetAudit {
    std::string mode;
    bool json = false; // the report as one JSON object instead of Markdown
    // Delta mode only; the report then appears at the end instead of in two parts.
    common::SinceLast since_last = common::SinceLast::Off;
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

// Runs git in the agent repository with `args` and returns its trimmed standard output, or ""
// when git cannot start or fails (the handler passes common::git_capture).
using GitRunner = std::function<std::string(const std::vector<std::string>& args)>;

// What the delta section reports: no baseline yet (the newest commits), the baseline is HEAD, or
// the commits and the diff statistics since the baseline.
enum class DeltaKind { NoBaseline, UpToDate, Changes };

// Why the repository could not be asked: its directory is missing, `git` is not on PATH, or a
// query failed (git refused the repository, or a revision of the baseline is unknown to it).
enum class RepoProblem { None, RepositoryMissing, GitMissing, GitFailed };

struct DeltaPlan {
    DeltaKind kind = DeltaKind::NoBaseline;
    std::string short_head; // "" when git named no HEAD
    std::string baseline;   // the trimmed marker text
    std::string log;        // `git log --oneline` output
    std::string stat;       // `git diff --stat` output; Changes only
    RepoProblem problem = RepoProblem::None;
    std::string root;      // the repository directory, as text
    std::string git_error; // GitFailed: git's first error line for the first failed query
};

// Decides the delta from the baseline and HEAD, asking `git` for the log and statistics it needs.
// The baseline is outside input: it only reaches git after "--end-of-options", and never when it
// holds a NUL byte.
DeltaPlan plan_delta(std::string baseline,
                     std::string short_head,
                     std::string_view full_head,
                     const GitRunner& git);

// The delta section's lines; at most 10 commit lines since a baseline. Text from git and the
// marker is made terminal-safe.
std::string render_delta(const DeltaPlan& plan);

// The delta as JSON: {"root", "problem", "git_error", "head_short", "head_full", "baseline",
// "delta", "commits", "diff_stat"}.
common::JsonValue delta_json(const DeltaPlan& plan, std::string_view full_head);

// What keeps git from being asked about `root`, checked without running anything: a missing
// directory, or no executable `git` in `path_env` (PATH; the C library's default list when unset).
RepoProblem repo_problem(const std::filesystem::path& root, const char* path_env);

// Lines of git output: line-feed separated, a carriage return before the line feed dropped, no
// extra line after a final line feed, none at all for empty text.
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace tavrin::local
