// fleet-audit: the repository delta since the last audited commit, then the live checks; or
// mark-clean, which records the current commit as audited.
#include "local/fleet_audit.hpp"

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "local/fleet_live_checks.hpp"
#include "tavrin_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrin::local {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerName = "last_audited_commit.txt";
constexpr std::size_t kMaxLogLines = 10;
// The marker holds one commit hash; a larger file is not a marker this tool wrote.
constexpr std::uint64_t kMaxMarkerBytes = std::uint64_t{64} << 10;

fs::path join(const fs::path& base, const fs::path& child) {
    return base.empty() ? child : base / child;
}

std::string shown(const fs::path& path) {
    return common::lossy_utf8(path.string());
}

void write_marker(const fs::path& marker, const std::string& full) {
    const int fd =
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        throw common::ToolError::wrap("write " + shown(marker), common::last_os_error());
    }
    const std::string content = full + "\n";
    std::size_t done = 0;
    while (done < content.size()) {
        const auto n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const auto error =
                n < 0 ? common::last_os_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            throw common::ToolError::wrap("write " + shown(marker), error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        throw common::ToolError::wrap("write " + shown(marker), common::last_os_error());
    }
}

void mark_clean(const fs::path& marker,
                const std::string& short_head,
                const std::string& full_head,
                std::ostream& out) {
    if (const auto parent = marker.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) {
            throw common::ToolError::wrap("create directory " + shown(parent), error);
        }
    }
    if (full_head.empty()) {
        out << "⚠️ Не удалось определить HEAD репозитория "
               "tavrin-agent.\n";
        return;
    }
    write_marker(marker, full_head);
    out << "✅ Коммит `" << short_head << "` (`" << full_head << "`) отмечен как проверенный в `"
        << shown(marker) << "`.\n";
}

void append_commit_lines(std::string& text, std::string_view log, std::size_t limit) {
    std::size_t printed = 0;
    for (const auto line : split_lines(log)) {
        if (printed++ == limit) {
            break;
        }
        text += "  • `";
        text += line;
        text += "`\n";
    }
}

} // namespace

fs::path find_repo_root(const fs::path& home) {
    const fs::path candidates[] = {
        join(home, "tavrin-agent"),
        "/Users/mirelo/tavrin-agent",
        "/home/user/tavrin-agent",
        "/home/mirelo/tavrin-agent",
        "/data/data/com.termux/files/home/tavrin-agent",
    };
    for (const auto& candidate : candidates) {
        std::error_code ignored;
        if (fs::is_regular_file(candidate / config::kAgentManifest, ignored) ||
            fs::exists(candidate / ".git", ignored)) {
            return candidate;
        }
    }
    return candidates[0];
}

std::string read_baseline(const fs::path& marker) {
    // Only a regular file is read: a marker replaced by a FIFO or a device must not stall the run.
    const auto bytes = common::read_regular_file(marker, kMaxMarkerBytes);
    if (!bytes || !common::is_valid_utf8(*bytes)) {
        return {};
    }
    return std::string(common::trim(*bytes));
}

bool is_up_to_date(std::string_view baseline,
                   std::string_view short_head,
                   std::string_view full_head) noexcept {
    return (!short_head.empty() && baseline.starts_with(short_head)) || baseline == full_head;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto newline = text.find('\n', pos);
        auto line =
            text.substr(pos, newline == std::string_view::npos ? text.size() - pos : newline - pos);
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

DeltaPlan plan_delta(std::string baseline,
                     std::string short_head,
                     std::string_view full_head,
                     const GitRunner& git) {
    DeltaPlan plan;
    plan.short_head = std::move(short_head);
    plan.baseline = std::move(baseline);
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
        plan.stat = git({"diff", "--stat", "--end-of-options", range, "--"});
    }
    return plan;
}

std::string render_delta(const DeltaPlan& plan) {
    std::string text = "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `";
    text += plan.short_head.empty() ? "n/a" : plan.short_head;
    text += "`)\n";
    const auto baseline7 = std::string(common::take_chars(plan.baseline, 7));
    switch (plan.kind) {
    case DeltaKind::NoBaseline:
        text += "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n";
        append_commit_lines(text, plan.log, std::string_view::npos);
        break;
    case DeltaKind::UpToDate:
        text +=
            "- **Изменения кода (`git diff`):** новых коммитов после `" + baseline7 + "` нет ✅\n";
        break;
    case DeltaKind::Changes:
        text += "- **Изменения кода с `" + baseline7 + "` до `" + plan.short_head + "`:**\n";
        append_commit_lines(text, plan.log, kMaxLogLines);
        if (!plan.stat.empty()) {
            text += "```text\n" + plan.stat + "\n```\n";
        }
        break;
    }
    return text;
}

void run_fleet_audit(const FleetAudit& args, std::ostream& out) {
    const auto data = common::data_dir();
    const auto home = common::home_dir();
    const auto root = find_repo_root(home);
    const auto marker = join(data, kMarkerName);
    const auto short_head = common::git_capture(root, {"rev-parse", "--short", "HEAD"});
    const auto full_head = common::git_capture(root, {"rev-parse", "HEAD"});
    if (args.mode == "mark-clean") {
        mark_clean(marker, short_head, full_head, out);
        return;
    }
    const GitRunner git = [&root](const std::vector<std::string>& git_args) {
        return common::git_capture(root, git_args);
    };
    out << render_delta(plan_delta(read_baseline(marker), short_head, full_head, git));
    run_live_checks(data, out);
}

} // namespace tavrin::local
