// Health checks of the agent's live data for fleet-audit: the history database, the skills tree
// and the LLM usage log. Every check is best-effort: one that cannot run adds nothing, and none
// of them throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::local {

// Findings in the order they are printed, without line feeds.
using Anomalies = std::vector<std::string>;

// Unfinished calls, recent tool errors, phantom sessions and overloaded skill hubs in the history
// database at `db_path`, opened read-only, as of `now` (whole Unix seconds). A missing file (or a
// directory) adds the "not found" entry; anything else that fails adds nothing.
void check_history_db(const std::filesystem::path& db_path,
                      std::int64_t now,
                      Anomalies& anomalies,
                      std::chrono::milliseconds busy_timeout = std::chrono::milliseconds{5000});

// Walks `skills_dir` (hidden entries included, symbolic links followed, loops and unreadable
// entries skipped) and checks every "SKILL.md" for an unclosed code fence and every "SKILL.md"
// and "tool.yaml" for a leaked API key. A file over 128 MiB counts as unreadable.
void check_skills(const std::filesystem::path& skills_dir, Anomalies& anomalies);

// Failed requests among the last 80 lines of the JSON Lines usage log. The file is streamed once
// (its holes skipped) to check that it is UTF-8; only the last lines are kept in memory.
void check_usage_log(const std::filesystem::path& log_path, Anomalies& anomalies);

// Runs the three checks above on the data directory and prints the section: its header, then the
// findings or the all-clear line.
void run_live_checks(const std::filesystem::path& data_dir, std::ostream& out);

// Prints the section for the given findings.
void print_live_section(const Anomalies& anomalies, std::ostream& out);

} // namespace tavrin::local
