// Environment lookups with their fallbacks.
#include "common/env.hpp"

#include "common/error.hpp"
#include "common/process.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>

namespace tavrin::common {

namespace fs = std::filesystem;

// The value is copied out at once because getenv returns a pointer into the environment, which a
// later setenv or putenv may invalidate. A caller cannot tell an unset variable from one holding
// invalid UTF-8.
std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    const auto trimmed = trim(*value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

std::optional<std::string> trimmed_env(const char* name) {
    return non_blank(env_var(name));
}

namespace {

// Joining onto the empty path yields the child alone (a relative path).
fs::path join(const fs::path& base, const fs::path& child) {
    return base.empty() ? child : base / child;
}

// The error_code overload turns a failed lookup, such as one below a directory that may not be
// searched, into false instead of an exception. Links are followed, so a dangling one counts as
// absent, while a directory counts as present.
bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    return !path.empty() && fs::exists(path, ignored);
}

} // namespace

fs::path home_dir() {
    // Read with env_var, not trimmed_env: an empty HOME wins over USERPROFILE, and join then makes
    // paths relative to the working directory, such as ".tavrin-agent/history.db".
    if (auto home = env_var("HOME")) {
        return fs::path(*home);
    }
    if (auto profile = env_var("USERPROFILE")) {
        return fs::path(*profile);
    }
    return fs::path(".");
}

fs::path data_dir() {
    if (auto dir = trimmed_env("TAVRIN_DATA_DIR")) {
        return fs::path(*dir);
    }
    const auto home = home_dir();
    auto preferred = join(home, ".tavrin-agent-vorn-pixel");
    std::error_code ignored;
    // A regular file of this name, or an error while looking, does not count, and the other
    // directory is chosen.
    if (fs::is_directory(preferred, ignored)) {
        return preferred;
    }
    return join(home, ".tavrin-agent");
}

fs::path history_db_path() {
    return locate_history_db().path;
}

HistoryDbChoice locate_history_db() {
    std::string skipped;
    // A blank value still counts as set here: it trims to an empty path, which entry_exists
    // refuses, so the note in `skipped` goes in front of whichever reason is given later.
    if (auto configured = env_var("TAVRIN_HISTORY_DB")) {
        fs::path path(std::string(trim(*configured)));
        if (entry_exists(path)) {
            return {path, "TAVRIN_HISTORY_DB", true};
        }
        skipped = "TAVRIN_HISTORY_DB names nothing that exists; ";
    }
    auto home_db = join(home_dir(), ".tavrin-agent/history.db");
    // The order is the priority, and the first hit also supplies the reason. When data_dir() ends
    // in its last fallback, the third path equals the second. home_db is copied into the array, so
    // it is still whole for the final return.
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
    // With the variable set to a missing file and no candidate present, the reason reads
    // "TAVRIN_HISTORY_DB names nothing that exists; no candidate exists". Callers must check
    // `exists` before relying on the path.
    return {std::move(home_db), skipped + "no candidate exists", false};
}

std::string profile_owner() {
    if (auto owner = trimmed_env("TAVRIN_PROFILE_OWNER")) {
        return *owner;
    }
    return setting(SettingId::DefaultProfileOwner).value;
}

Result<std::string, std::string> git_query(const fs::path& directory,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
    ChildCommand git;
    git.program = "git";
    // Git takes -C only ahead of its subcommand, so the caller's arguments are appended after it:
    // {"status"} runs as git -C <directory> status.
    git.arguments = {"-C", directory.string()};
    git.arguments.insert(git.arguments.end(), args.begin(), args.end());
    const auto outcome = run_child(git, limit);
    if (const auto* failed = std::get_if<ChildStartFailed>(&outcome)) {
        return unexpected("git could not be started: " + failed->error);
    }
    if (std::holds_alternative<ChildTimedOut>(outcome)) {
        return unexpected("git did not finish within " + std::to_string(limit.count()) + " ms");
    }
    const auto& done = std::get<ChildCompleted>(outcome);
    if (done.exit_code == 0) {
        return std::string(trim(lossy_utf8(done.stdout_text)));
    }
    // git says why in its first line ("fatal: detected dubious ownership ...").
    const auto errors = lossy_utf8(done.stderr_text);
    // For "\nfatal: x\n" the first pass sees an empty line and moves to 1, the second ends at 9
    // and returns "fatal: x". Without a final line feed, min turns npos into the text's size, and
    // the next start lies past the end, which stops the loop.
    for (std::size_t start = 0; start < errors.size();) {
        const auto end = std::min(errors.find('\n', start), errors.size());
        const auto line = trim(std::string_view(errors).substr(start, end - start));
        if (!line.empty()) {
            return unexpected(std::string(line));
        }
        start = end + 1;
    }
    return unexpected("git exited with status " + std::to_string(done.exit_code));
}

std::string git_capture(const fs::path& directory,
                        const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
    auto output = git_query(directory, args, limit);
    // A query that succeeds without output also gives "", so a caller that must tell this from a
    // failure needs git_query.
    return output ? std::move(*output) : std::string();
}

JsonValue tool_input_payload(const std::optional<std::string>& explicit_payload) {
    // A blank text is no payload; any other text must be JSON: input that cannot be read is
    // refused, never replaced by the defaults.
    const auto parse_given = [](const std::string& text,
                                const char* input) -> std::optional<JsonValue> {
        const auto trimmed = trim(text);
        if (trimmed.empty()) {
            return std::nullopt;
        }
        auto parsed = parse_json(trimmed);
        if (!parsed) {
            throw ToolError(std::string(input) + " is not valid JSON", {parsed.error().message});
        }
        return std::move(*parsed);
    };
    // Only a blank payload falls through to the variable; a malformed one throws inside
    // parse_given before the variable is read.
    if (explicit_payload) {
        if (auto value = parse_given(*explicit_payload, "PAYLOAD")) {
            return std::move(*value);
        }
    }
    if (auto env = env_var("TOOL_INPUT_JSON")) {
        if (auto value = parse_given(*env, "TOOL_INPUT_JSON")) {
            return std::move(*value);
        }
    }
    return JsonValue::object();
}

std::string input_text(const std::optional<std::string>& argument,
                       const JsonValue& payload,
                       std::string_view name,
                       std::string_view fallback) {
    // An empty word holds a place on the command line so that a later one can be given.
    if (argument && !argument->empty()) {
        // Returned untrimmed, so a word of spaces counts as given and hides the payload member.
        return *argument;
    }
    const auto* member = json_member(payload, name);
    if (member == nullptr || member->is_null()) {
        return std::string(fallback);
    }
    if (!member->is_string()) {
        throw ToolError("The payload member \"" + std::string(name) + "\" must be a string, not " +
                        json_kind_phrase(*member));
    }
    // An empty string member is returned as it is; unlike an empty argument, it does not lead to
    // the fallback.
    return member->get<std::string>();
}

} // namespace tavrin::common
