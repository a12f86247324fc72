// Where things are on the operator's machine, and the tool input of this invocation. The lookups
// never fail: each ends in a built-in fallback. Tool input that is present but unreadable is
// refused (ToolError), never replaced by a fallback.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::common {

// The value of an environment variable when it is present and valid UTF-8.
std::optional<std::string> env_var(const char* name);

// The value trimmed, or nothing when it is missing or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& value);

// The variable trimmed when it is set and not blank.
std::optional<std::string> trimmed_env(const char* name);

// HOME (even empty), else USERPROFILE, else ".".
std::filesystem::path home_dir();

// Trimmed TAVRIN_DATA_DIR when not blank, else ~/.tavrin-agent-vorn-pixel when it is a directory,
// else ~/.tavrin-agent (which may not exist).
std::filesystem::path data_dir();

// The first existing of: trimmed TAVRIN_HISTORY_DB, the fixed operator path,
// ~/.tavrin-agent/history.db, <data_dir>/history.db; else ~/.tavrin-agent/history.db.
std::filesystem::path history_db_path();

// history_db_path with the reason for its choice, for people: "TAVRIN_HISTORY_DB", "the fixed
// operator path", "~/.tavrin-agent/history.db", "the data directory", or "no candidate exists".
struct HistoryDbChoice {
    std::filesystem::path path;
    std::string reason;
    bool exists = false;
};
HistoryDbChoice locate_history_db();

// Trimmed TAVRIN_PROFILE_OWNER when not blank, else the configured default owner.
std::string profile_owner();

// Limit of one git query.
inline constexpr auto kGitTimeout = std::chrono::seconds{30};

// Runs `git -C directory args...` with empty input and stderr discarded, for at most `limit`
// (then git is terminated). Returns stdout (its first 8 MiB) decoded lossily and trimmed, or ""
// when git cannot start, fails or overruns.
std::string git_capture(const std::filesystem::path& directory,
                        const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = kGitTimeout);

// git_capture that says why it has no answer: git's first non-blank standard error line when it
// fails (e.g. "fatal: detected dubious ownership in repository at '/r'"), else its exit status,
// or that it could not start or did not finish in time. Blocking.
Result<std::string, std::string> git_query(const std::filesystem::path& directory,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit = kGitTimeout);

// The explicit payload when it is not blank, else TOOL_INPUT_JSON when it is set and not blank,
// else {}. Throws ToolError naming PAYLOAD or TOOL_INPUT_JSON, with the parser's message as cause,
// when the text it takes is not one JSON document (the other one is then not looked at).
JsonValue tool_input_payload(const std::optional<std::string>& explicit_payload);

// The rule every subcommand applies to its optional texts: the argument when given and not empty
// (an empty word only holds a place), else the payload's member `name` when the payload is an
// object holding it as a JSON string, else `fallback` (also for a null member). Throws ToolError
// naming the member when it holds another type.
std::string input_text(const std::optional<std::string>& argument,
                       const JsonValue& payload,
                       std::string_view name,
                       std::string_view fallback);

} // namespace tavrin::common
