// Health checks of the agent's live data for fleet-audit: the history database, the skills tree
// and the LLM usage log. Every check is best-effort: one that cannot run adds nothing, and none
// of them throws.
#pragma once

#include "common/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::local {

// The database checks, by the names the report gives them.
enum class DbCheck { StuckCalls, ToolErrors, PhantomSessions, SkillHubs };

// Why a check could not run.
enum class NotRunReason { CannotOpen, Busy, QueryFailed };

struct ToolErrorRow {
    std::string tool;
    std::string snippet; // cleaned, secrets masked, at most 110 characters
};

struct SkillHub {
    std::string skill;
    std::int64_t links = 0;
};

// One finding of the live checks. Which fields mean something depends on the kind.
struct Finding {
    enum class Kind {
        DatabaseMissing, // path
        StuckCalls,      // count
        ToolErrors,      // tool_errors
        PhantomSessions, // count
        SkillHubs,       // hubs
        UnclosedFence,   // path, count (fence lines)
        KeyLeak,         // path
        LlmErrors,       // lines, count (errors), last
        CheckNotRun,     // check, reason, detail (SQLite's message)
    };
    Kind kind = Kind::DatabaseMissing;
    std::string path; // as text; for skill files relative to the skills directory
    std::int64_t count = 0;
    std::int64_t lines = 0;
    std::string last; // "model: error", secrets masked
    std::vector<ToolErrorRow> tool_errors;
    std::vector<SkillHub> hubs;
    DbCheck check = DbCheck::StuckCalls;
    NotRunReason reason = NotRunReason::QueryFailed;
    std::string detail;
};

// Findings in the order they are reported.
using Findings = std::vector<Finding>;

// The report's lines for the findings, without line feeds; text that files or the database
// control is made terminal-safe.
using Anomalies = std::vector<std::string>;
Anomalies anomaly_lines(const Findings& findings);

// The findings as JSON: {"kind": ..., fields of that kind}.
common::JsonValue findings_json(const Findings& findings);

// Unfinished calls, recent tool errors, phantom sessions and overloaded skill hubs in the history
// database at `db_path`, opened read-only, as of `now` (whole Unix seconds). A missing file (or a
// directory) adds the "not found" finding; a check that cannot run (the database cannot be
// opened, its query fails, or the database stays busy past `busy_timeout`) adds a CheckNotRun
// finding. After one check finds the database unreadable or busy, the later ones are reported
// with the same reason without waiting again.
void check_history_db(const std::filesystem::path& db_path,
                      std::int64_t now,
                      Findings& findings,
                      std::chrono::milliseconds busy_timeout = std::chrono::milliseconds{5000});

// Walks `skills_dir` (hidden entries included, symbolic links followed, loops and unreadable
// entries skipped) and checks every "SKILL.md" for an unclosed code fence and every "SKILL.md"
// and "tool.yaml" for a leaked API key. A file over 128 MiB counts as unreadable.
void check_skills(const std::filesystem::path& skills_dir, Findings& findings);

// Failed requests among the last 80 lines of the JSON Lines usage log. The file is streamed once
// (its holes skipped) to check that it is UTF-8; only the last lines are kept in memory.
void check_usage_log(const std::filesystem::path& log_path, Findings& findings);

// Runs the three checks above on the data directory.
Findings run_live_checks(const std::filesystem::path& data_dir);

// Prints the section: its header, then every line or the all-clear line.
void print_live_section(const Anomalies& anomalies, std::ostream& out);

} // namespace tavrin::local
