// Locations on the operator's machine with their fallbacks.
#include "common/locations.hpp"

#include "common/environment.hpp"
#include "common/file.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"

#include <utility>

namespace tavrin::common {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    return !path.empty() && fs::exists(path, ignored);
}

} // namespace

fs::path home_dir() {
    if (auto home = env_var("HOME")) {
        return fs::path(*home);
    }
    if (auto profile = env_var("USERPROFILE")) {
        return fs::path(*profile);
    }
    return fs::path(".");
}

namespace {

// The data directory and why it was chosen.
std::pair<fs::path, const char*> choose_data_dir() {
    if (auto dir = trimmed_env("TAVRIN_DATA_DIR")) {
        return {fs::path(*dir), "TAVRIN_DATA_DIR"};
    }
    const auto home = home_dir();
    auto preferred = join(home, ".tavrin-agent-vorn-pixel");
    std::error_code ignored;
    if (fs::is_directory(preferred, ignored)) {
        return {preferred, "~/.tavrin-agent-vorn-pixel is a directory"};
    }
    return {join(home, ".tavrin-agent"), "~/.tavrin-agent-vorn-pixel is not a directory"};
}

} // namespace

fs::path data_dir() {
    auto [dir, reason] = choose_data_dir();
    // Said once: several parts of a run ask for it.
    static bool traced = false;
    if (trace_enabled() && !traced) {
        traced = true;
        trace("data directory: ", dir.string(), " (", reason, ")");
    }
    return dir;
}

fs::path history_db_path() {
    return locate_history_db().path;
}

namespace {

HistoryDbChoice choose_history_db() {
    std::string skipped;
    if (auto configured = env_var("TAVRIN_HISTORY_DB")) {
        fs::path path(std::string(trim(*configured)));
        if (entry_exists(path)) {
            return {path, "TAVRIN_HISTORY_DB", true};
        }
        skipped = "TAVRIN_HISTORY_DB names nothing that exists; ";
    }
    auto home_db = join(home_dir(), ".tavrin-agent/history.db");
    const std::pair<fs::path, const char*> candidates[] = {
        {"/home/oskat/agents/vorn-pixel/history.db", "the fixed operator path"},
        {home_db, "~/.tavrin-agent/history.db"},
        {join(data_dir(), "history.db"), "the data directory"},
    };
    for (const auto& [candidate, reason] : candidates) {
        if (entry_exists(candidate)) {
            return {candidate, skipped + reason, true};
        }
    }
    return {std::move(home_db), skipped + "no candidate exists", false};
}

} // namespace

HistoryDbChoice locate_history_db() {
    auto choice = choose_history_db();
    trace("history database: ", choice.path.string(), " (", choice.reason, ")");
    return choice;
}

std::string profile_owner() {
    return setting(SettingId::DefaultProfileOwner).value;
}

} // namespace tavrin::common
