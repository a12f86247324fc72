// fleet-audit: the repository delta since the last audited commit, then the live checks; or
// mark-clean, which records the current commit as audited.
#include "local/fleet_audit.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/git.hpp"
#include "common/locations.hpp"
#include "common/process.hpp"
#include "common/settings.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/verdict.hpp"
#include "local/fleet_live_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <system_error>

namespace tavrin::local {

namespace fs = std::filesystem;

namespace {

// Compares the repository's HEAD with the hash kept in a marker file and reports what changed
// since, together with the live checks. run_fleet_audit wraps git in a callback that turns a
// failure into empty text and keeps the first error, then hands it to plan_delta. The resulting
// plan gets its problem and root filled in before render_delta or delta_json turns it into output.
// In mark-clean mode the same HEAD queries run, but the marker is rewritten and neither delta nor
// live checks follow.
constexpr const char* kMarkerName = "last_audited_commit.txt";
// Serves both as git's "-n" argument and as the cap when text and JSON are built, so the three
// stay in step.
constexpr std::size_t kMaxLogLines = 10;
// The marker holds one commit hash; a larger file is not a marker this tool wrote.
constexpr std::uint64_t kMaxMarkerBytes = std::uint64_t{64} << 10;

std::string shown(const fs::path& path) {
    return common::lossy_utf8(path.string());
}

// An unknown HEAD is an ordinary outcome here: it is reported and noted as CouldNotCheck, and the
// function returns without throwing. A directory that cannot be created does throw.
void mark_clean(const fs::path& marker,
                const std::string& short_head,
                const std::string& full_head,
                const std::optional<std::string>& git_failure,
                bool json,
                std::ostream& out) {
    // Runs before HEAD is looked at, so the directory is created even when nothing gets marked. A
    // bare file name has an empty parent and needs no directory; one that already exists is not an
    // error.
    if (const auto parent = marker.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) {
            throw common::ToolError::wrap("create directory " + shown(parent), error);
        }
    }
    auto report = common::JsonValue::object();
    report["mode"] = "mark-clean";
    report["marker"] = shown(marker);
    if (full_head.empty()) {
        // Nothing was marked: the audit baseline stays where it was.
        common::note_verdict(common::Verdict::CouldNotCheck);
        if (json) {
            report["marked"] = false;
            report["head_short"] = nullptr;
            report["head_full"] = nullptr;
            report["git_error"] =
                git_failure ? common::JsonValue(*git_failure) : common::JsonValue(nullptr);
            out << common::json_report_line(std::move(report));
        } else {
            out << "⚠️ Не удалось определить HEAD репозитория "
                   "tavrin-agent.\n";
            if (git_failure) {
                out << "⚠️ Запрос к `git` не удался: "
                    << common::terminal_safe(*git_failure) << "\n";
            }
        }
        return;
    }
    // Stores the full hash, which still identifies the commit if git later prints a longer short
    // form. Success is printed only after this call, so an exception from it leaves no claim of
    // success. read_baseline trims the line feed off again.
    common::replace_file(marker, full_head + "\n");
    if (json) {
        report["marked"] = true;
        report["head_short"] = common::lossy_utf8(short_head);
        report["head_full"] = common::lossy_utf8(full_head);
        out << common::json_report_line(std::move(report));
        return;
    }
    out << "✅ Коммит `" << common::terminal_safe(short_head) << "` (`"
        << common::terminal_safe(full_head) << "`) отмечен как проверенный в `" << shown(marker)
        << "`.\n";
}

void append_commit_lines(std::string& text, std::string_view log, std::size_t limit) {
    std::size_t printed = 0;
    for (const auto line : split_lines(log)) {
        // The counter is compared before it grows: with a limit of 10, values 0 to 9 pass and the
        // eleventh line stops the loop. A limit of npos is the largest size and so means no cap.
        if (printed++ == limit) {
            break;
        }
        text += "  • `";
        text += common::terminal_safe(line);
        text += "`\n";
    }
}

// Follows the same split and cap as append_commit_lines, but returns bare lines without bullet or
// backticks, for the JSON report.
std::vector<std::string> commit_lines(std::string_view log, std::size_t limit) {
    std::vector<std::string> lines;
    for (const auto line : split_lines(log)) {
        if (lines.size() == limit) {
            break;
        }
        lines.push_back(common::lossy_utf8(line));
    }
    return lines;
}

} // namespace

// The directory is tested first, so a missing repository hides a missing git. stat follows
// symbolic links, so a link to a directory is accepted. GitFailed never comes from here;
// run_fleet_audit sets it once a query has failed.
RepoProblem repo_problem(const fs::path& root, const char* path_env) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return RepoProblem::RepositoryMissing;
    }
    return common::find_program("git", path_env) ? RepoProblem::None : RepoProblem::GitMissing;
}

// Has no failure result: the fallback may name a directory that does not exist, which repo_problem
// then reports. Candidate order decides when several match.
fs::path find_repo_root(const fs::path& home) {
    const fs::path candidates[] = {
        common::join(home, "tavrin-agent"),
        "/Users/mirelo/tavrin-agent",
        "/home/user/tavrin-agent",
        "/home/mirelo/tavrin-agent",
        "/data/data/com.termux/files/home/tavrin-agent",
    };
    const auto manifest = common::setting(common::SettingId::AgentManifest).value;
    for (const auto& candidate : candidates) {
        std::error_code ignored;
        // The error_code overloads make a candidate that cannot be examined count as no match
        // instead of throwing, so the search goes on to the next one.
        const bool has_manifest = fs::is_regular_file(candidate / manifest, ignored);
        // Tests for existence, not for a directory, because in a linked worktree or a submodule
        // ".git" is a regular file.
        if (has_manifest || fs::exists(candidate / ".git", ignored)) {
            common::trace("agent repository: ",
                          candidate.string(),
                          " (has ",
                          has_manifest ? manifest : std::string(".git"),
                          ")");
            return candidate;
        }
    }
    common::trace(
        "agent repository: ", candidates[0].string(), " (no candidate has ", manifest, " or .git)");
    return candidates[0];
}

std::string read_baseline(const fs::path& marker) {
    // Only a regular file is read: a marker replaced by a FIFO or a device must not stall the run.
    const auto bytes = common::read_regular_file(marker, kMaxMarkerBytes);
    // An unusable marker gives the same empty string as a missing one, and plan_delta takes that
    // as no baseline: the report lists the newest commits instead of failing.
    if (!bytes || !common::is_valid_utf8(*bytes)) {
        return {};
    }
    return std::string(common::trim(*bytes));
}

// With short hash "abc1234", a baseline of "abc1234" or of any longer hash beginning with it
// matches, while "abc12" does not. The emptiness test matters because every string starts with "",
// so an unknown HEAD would otherwise look up to date.
bool is_up_to_date(std::string_view baseline,
                   std::string_view short_head,
                   std::string_view full_head) noexcept {
    return (!short_head.empty() && baseline.starts_with(short_head)) || baseline == full_head;
}

// The returned views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // After a final line feed pos equals the size and the loop ends, so "a\n" gives one line.
    // Blank lines inside are kept: "a\n\nb" gives "a", "" and "b".
    while (pos < text.size()) {
        const auto newline = text.find('\n', pos);
        auto line =
            text.substr(pos, newline == std::string_view::npos ? text.size() - pos : newline - pos);
        // Only a carriage return followed by a line feed is dropped: "a\r\nb\r" gives "a" and
        // "b\r".
        if (newline != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (newline == std::string_view::npos) {
            break;
        }
        pos = newline + 1;
    }
    return lines;
}

// Fills in the kind, hashes, log and statistics; problem, root and git_error are left to the
// caller. When git gave no HEAD but a baseline exists, the kind is still Changes, with empty log
// and statistics.
DeltaPlan plan_delta(std::string baseline,
                     std::string short_head,
                     std::string_view full_head,
                     const GitRunner& git) {
    DeltaPlan plan;
    // Both parameters are moved from here on, so the code below must read the plan's copies.
    plan.short_head = std::move(short_head);
    plan.baseline = std::move(baseline);
    // Has to precede the up-to-date test: with no baseline and no HEAD, two empty strings would
    // compare equal and be reported as up to date.
    if (plan.baseline.empty()) {
        plan.kind = DeltaKind::NoBaseline;
        plan.log = git({"log", "--oneline", "-n", "3"});
        return plan;
    }
    if (is_up_to_date(plan.baseline, plan.short_head, full_head)) {
        plan.kind = DeltaKind::UpToDate;
        return plan;
    }
    plan.kind = DeltaKind::Changes;
    // "--end-of-options" and "--" keep git from reading the marker as an option ("--output=...")
    // or a path, whatever it holds. A NUL byte cannot be passed at all.
    if (plan.baseline.find('\0') == std::string::npos) {
        // For log the two dots select commits reachable from HEAD but not from the baseline; for
        // diff they compare the two end states.
        const auto range = plan.baseline + "..HEAD";
        // Only the 10 newest lines are shown, and each commit is at least one line, so asking git
        // for 10 commits gives the same lines without listing the whole range.
        plan.log = git({"log",
                        "--oneline",
                        "-n",
                        std::to_string(kMaxLogLines),
                        "--end-of-options",
                        range,
                        "--"});
        // The statistics cover the whole range, not just the listed commits: after 25 new commits
        // the log has 10 lines, but the statistics sum up all 25.
        plan.stat = git({"diff", "--stat", "--end-of-options", range, "--"});
    }
    return plan;
}

// A problem adds a warning line but does not replace the section for the kind. With a missing
// repository and a stored baseline, the output has the warning and then a changes heading with no
// commits under it.
std::string render_delta(const DeltaPlan& plan) {
    std::string text = "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `";
    text += plan.short_head.empty() ? "n/a" : common::terminal_safe(plan.short_head);
    text += "`)\n";
    if (plan.problem == RepoProblem::RepositoryMissing) {
        text += "- ⚠️ Репозиторий `" + common::terminal_safe(plan.root) +
                "` не найден: изменения кода не проверены.\n";
    } else if (plan.problem == RepoProblem::GitMissing) {
        text += "- ⚠️ `git` не найден в `PATH`: изменения кода не "
                "проверены.\n";
    } else if (plan.problem == RepoProblem::GitFailed) {
        text += "- ⚠️ Запрос к `git` не удался: " +
                common::terminal_safe(plan.git_error) + "\n";
    }
    // Cut first and made terminal-safe afterwards, so the 7 counts characters of the marker and
    // not of its safe form.
    const auto baseline7 = common::terminal_safe(common::take_chars(plan.baseline, 7));
    switch (plan.kind) {
    case DeltaKind::NoBaseline:
        text += "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n";
        // Needs no cap of its own, since plan_delta asked git for 3 commits.
        append_commit_lines(text, plan.log, std::string_view::npos);
        break;
    case DeltaKind::UpToDate:
        text +=
            "- **Изменения кода (`git diff`):** новых коммитов после `" + baseline7 + "` нет ✅\n";
        break;
    case DeltaKind::Changes:
        text += "- **Изменения кода с `" + baseline7 + "` до `" +
                common::terminal_safe(plan.short_head) + "`:**\n";
        append_commit_lines(text, plan.log, kMaxLogLines);
        if (!plan.stat.empty()) {
            // The statistics span several lines inside a fenced block, so their line feeds are
            // kept, unlike in the single-line values above.
            text +=
                "```text\n" + common::terminal_safe(plan.stat, common::LineFeeds::Keep) + "\n```\n";
        }
        break;
    }
    return text;
}

// Takes the full hash separately because the plan stores only the short one.
common::JsonValue delta_json(const DeltaPlan& plan, std::string_view full_head) {
    // Maps empty text to null, so a reader can tell an absent value without comparing strings.
    const auto text_or_null = [](std::string_view text) -> common::JsonValue {
        if (text.empty()) {
            return nullptr;
        }
        return common::lossy_utf8(text);
    };
    auto json = common::JsonValue::object();
    json["root"] = common::lossy_utf8(plan.root);
    switch (plan.problem) {
    case RepoProblem::None:
        json["problem"] = nullptr;
        break;
    case RepoProblem::RepositoryMissing:
        json["problem"] = "repository_missing";
        break;
    case RepoProblem::GitMissing:
        json["problem"] = "git_missing";
        break;
    case RepoProblem::GitFailed:
        json["problem"] = "git_failed";
        break;
    }
    json["git_error"] = text_or_null(plan.git_error);
    json["head_short"] = text_or_null(plan.short_head);
    json["head_full"] = text_or_null(full_head);
    json["baseline"] = text_or_null(plan.baseline);
    switch (plan.kind) {
    case DeltaKind::NoBaseline:
        json["delta"] = "no_baseline";
        json["commits"] = commit_lines(plan.log, std::string_view::npos);
        break;
    case DeltaKind::UpToDate:
        json["delta"] = "up_to_date";
        // Set explicitly so that "commits" is present for this kind too.
        json["commits"] = common::JsonValue::array();
        break;
    case DeltaKind::Changes:
        json["delta"] = "changes";
        json["commits"] = commit_lines(plan.log, kMaxLogLines);
        break;
    }
    // Null unless the kind is Changes, the one case in which plan_delta asks for statistics.
    json["diff_stat"] = text_or_null(plan.stat);
    return json;
}

namespace {

// A missing repository, git or database, a git query that failed, or a check that could not run,
// leaves the audit incomplete; any other finding is a problem it found.
void note_audit_verdict(RepoProblem problem, const std::vector<Finding>& findings) {
    if (problem != RepoProblem::None) {
        common::note_verdict(common::Verdict::CouldNotCheck);
    }
    // Order does not matter, because note_verdict keeps the heaviest: a CheckNotRun and a KeyLeak
    // end as BadNews either way round. With no findings and no problem nothing is noted.
    for (const auto& finding : findings) {
        const bool unchecked = finding.kind == Finding::Kind::CheckNotRun ||
                               finding.kind == Finding::Kind::DatabaseMissing;
        common::note_verdict(unchecked ? common::Verdict::CouldNotCheck : common::Verdict::BadNews);
    }
}

} // namespace

void run_fleet_audit(const FleetAudit& args, std::ostream& out) {
    const auto data = common::data_dir();
    const auto home = common::home_dir();
    const auto root = find_repo_root(home);
    const auto marker = common::join(data, kMarkerName);
    // Nothing to ask when the repository or git is missing: the answers would be empty anyway.
    const auto problem = repo_problem(root, std::getenv("PATH"));
    // The first failed query is the one to report: later ones usually fail for the same reason.
    std::optional<std::string> git_failure;
    // Captures git_failure by reference, so errors from queries made inside plan_delta also reach
    // this function, although plan_delta itself sees only empty strings.
    const GitRunner git = [&root, &git_failure, problem](const std::vector<std::string>& git_args) {
        if (problem != RepoProblem::None) {
            return std::string();
        }
        auto output = common::git_query(root, git_args);
        if (!output) {
            if (!git_failure) {
                git_failure = std::move(output.error());
            }
            return std::string();
        }
        return std::move(*output);
    };
    const auto short_head = git({"rev-parse", "--short", "HEAD"});
    const auto full_head = git({"rev-parse", "HEAD"});
    if (args.mode == "mark-clean") {
        // Refused before mark_clean is called, so a rejected combination leaves the marker
        // untouched.
        if (args.since_last != common::SinceLast::Off) {
            throw common::ToolError("--since-last applies to the delta report, not to --mode "
                                    "mark-clean");
        }
        mark_clean(marker, short_head, full_head, git_failure, args.json, out);
        return;
    }
    auto plan = plan_delta(read_baseline(marker), short_head, full_head, git);
    plan.problem = problem;
    // A failure can be recorded only when problem is None, since the callback returns early
    // otherwise. This therefore never overwrites a missing repository or a missing git.
    if (git_failure) {
        plan.problem = RepoProblem::GitFailed;
        plan.git_error = std::move(*git_failure);
    }
    plan.root = shown(root);
    if (!args.json && args.since_last == common::SinceLast::Off) {
        out << render_delta(plan) << std::flush; // shown while the live checks run
        const auto findings = run_live_checks(data);
        note_audit_verdict(plan.problem, findings);
        print_live_section(anomaly_lines(findings), out);
        return;
    }
    if (!args.json) {
        // write_since_last takes the report as one string, so both sections are collected here
        // first instead of being streamed.
        std::ostringstream text;
        text << render_delta(plan);
        const auto findings = run_live_checks(data);
        // Noted ahead of the write, because forget_verdict can drop only what has been noted
        // before it is called.
        note_audit_verdict(plan.problem, findings);
        print_live_section(anomaly_lines(findings), text);
        common::write_since_last(out, "fleet-audit", "text", text.str(), args.since_last);
        return;
    }
    const auto findings = run_live_checks(data);
    note_audit_verdict(plan.problem, findings);
    {
        auto report = common::JsonValue::object();
        report["mode"] = "delta";
        report["repository"] = delta_json(plan, full_head);
        // "all_clear" speaks for the live checks alone: it can be true while the repository part
        // reports a problem such as "git_failed".
        report["live_checks"] = {{"all_clear", findings.empty()},
                                 {"findings", findings_json(findings)}};
        common::write_since_last(out,
                                 "fleet-audit",
                                 "json",
                                 common::json_report_line(std::move(report)),
                                 args.since_last);
    }
}

} // namespace tavrin::local
