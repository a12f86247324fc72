// Where things are on the operator's machine. Nothing here fails or prints: every lookup ends in a
// built-in fallback.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::common {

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

// The operator's messenger account: the DefaultProfileOwner setting.
std::string profile_owner();

} // namespace tavrin::common
