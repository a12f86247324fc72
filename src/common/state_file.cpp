// The stored last report of a subcommand and the comparison that decides what a change-only run
// prints.
#include "common/state_file.hpp"

#include "common/diagnostics.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/locations.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/verdict.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

namespace tavrin::common {

namespace {

constexpr std::int64_t kStateSchemaVersion = 1;
// A report is a few kilobytes; anything much larger was not written by this tool.
constexpr std::uint64_t kMaxStateBytes = std::uint64_t{4} << 20;

std::vector<std::string_view> report_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::string shown(const std::filesystem::path& path) {
    return lossy_utf8(path.string());
}

// The link or special file at the state path is refused before it is read or replaced.
void require_plain_state_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw ToolError::wrap("state file " + shown(path), last_os_error());
    }
    if (S_ISLNK(info.st_mode)) {
        throw ToolError(
            "state file " + shown(path),
            {"it is a symbolic link, which is never followed; remove it and run again"});
    }
    if (!S_ISREG(info.st_mode)) {
        throw ToolError("state file " + shown(path),
                        {"it is not a regular file; remove it and run again"});
    }
}

void forget_state(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw ToolError::wrap("forget state file " + shown(path), last_os_error());
    }
}

void store_state(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code created;
    std::filesystem::create_directories(path.parent_path(), created);
    replace_file(path, bytes);
}

} // namespace

std::string mark_changed_lines(std::string_view previous, std::string_view current) {
    std::map<std::string_view, std::size_t> old_lines;
    for (const auto line : report_lines(previous)) {
        ++old_lines[line];
    }
    std::string text;
    for (const auto line : report_lines(current)) {
        auto it = old_lines.find(line);
        if (it != old_lines.end() && it->second > 0) {
            --it->second;
        } else {
            text += "🆕 ";
        }
        text += line;
        text += '\n';
    }
    for (const auto line : report_lines(previous)) {
        auto it = old_lines.find(line);
        if (it->second > 0) {
            --it->second;
            text += "➖ ";
            text += line;
            text += '\n';
        }
    }
    return text;
}

std::string
encode_report_state(std::string_view subcommand, std::string_view format, std::string_view report) {
    return to_json_compact({{"schema_version", kStateSchemaVersion},
                            {"subcommand", std::string(subcommand)},
                            {"format", std::string(format)},
                            {"report", lossy_utf8(report)}}) +
           "\n";
}

std::optional<StoredReport>
decode_report_state(std::string_view bytes, std::string_view subcommand, StateProblem& problem) {
    auto parsed = parse_json(bytes);
    if (!parsed) {
        problem.reason = "not JSON";
        return std::nullopt;
    }
    const auto* version = json_member(*parsed, "schema_version");
    if (version == nullptr || !version->is_number_integer() ||
        version->get<std::int64_t>() != kStateSchemaVersion) {
        problem.reason = "no schema_version 1";
        return std::nullopt;
    }
    const auto* stored_for = json_string_member(*parsed, "subcommand");
    const auto* format = json_string_member(*parsed, "format");
    const auto* report = json_string_member(*parsed, "report");
    if (stored_for == nullptr || format == nullptr || report == nullptr) {
        problem.reason = "subcommand, format or report missing";
        return std::nullopt;
    }
    if (*stored_for != subcommand) {
        problem.reason = "kept for " + lossy_utf8(*stored_for);
        return std::nullopt;
    }
    return StoredReport{*format, *report};
}

std::filesystem::path report_state_path(std::string_view subcommand) {
    return data_dir() / (std::string(subcommand) + ".since-last.json");
}

void write_since_last(std::ostream& out,
                      std::string_view subcommand,
                      std::string_view format,
                      const std::string& report,
                      SinceLast mode) {
    if (mode == SinceLast::Off) {
        out << report;
        return;
    }
    const auto path = report_state_path(subcommand);
    require_plain_state_file(path);
    if (mode == SinceLast::Reset) {
        forget_state(path);
    }
    std::optional<StoredReport> stored;
    if (auto bytes = read_regular_file(path, kMaxStateBytes)) {
        StateProblem problem;
        stored = decode_report_state(*bytes, subcommand, problem);
        if (!stored) {
            warn("state file " + shown(path) + " cannot be read (" + problem.reason +
                 "); treating it as no previous state");
        }
    } else if (bytes.error() != std::errc::no_such_file_or_directory) {
        warn("state file " + shown(path) + " cannot be read (" + bytes.error().message() +
             "); treating it as no previous state");
    }
    if (stored && stored->format == format && stored->report == lossy_utf8(report)) {
        trace("state file ", path.string(), ": the report is unchanged, nothing printed");
        // Cron runs --since-last with --exit-status too: a report it was already given is no
        // news, good or bad.
        forget_verdict();
        return;
    }
    trace("state file ",
          path.string(),
          stored ? ": the report changed" : ": no previous report",
          mode == SinceLast::Reset ? " (reset)" : "");
    if (!stored || stored->format != format || format != "text") {
        out << report;
    } else {
        out << mark_changed_lines(stored->report, report);
    }
    // The new report becomes the stored one only once the reader has the change: a report lost
    // on a failed write is printed again by the next run.
    out.flush();
    if (!out.good() || stream_error(out)) {
        return;
    }
    store_state(path, encode_report_state(subcommand, format, report));
}

} // namespace tavrin::common
