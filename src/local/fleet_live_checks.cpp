// The live-data half of fleet-audit: database, skills and usage-log checks, and their section.
#include "local/fleet_live_checks.hpp"

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/settings.hpp"
#include "common/sqlite.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "local/fleet_skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <iterator>
#include <optional>

namespace tavrin::local {

namespace fs = std::filesystem;

namespace {

// A skill file larger than this is not read (no skill or tool description comes near it). Files
// are copied into memory, never mapped: one truncated while it is scanned must not crash the run.
constexpr std::uint64_t kMaxSkillFileBytes = std::uint64_t{128} << 20;
// A usage-log line longer than this is counted but not parsed: no request record comes near it,
// and a log that is one giant line (or a hole) must not be pulled into memory.
constexpr std::size_t kMaxUsageLine = std::size_t{16} << 20;
// The number of newest log lines examined; it also sizes the ring in LineTail.
constexpr std::size_t kUsageTailLines = 80;
// Upper bound for one read of the usage log, which keeps memory use flat however long the log is.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

std::string shown(const fs::path& path) {
    return common::lossy_utf8(path.string());
}

// SQLite reads a name that begins with "file:" as a URI (this build enables URI names), which
// could point the read-only check at another file than the one tested.
fs::path plain_sqlite_name(const fs::path& path) {
    // "file:x.db" becomes "./file:x.db", which names the same file but no longer looks like a URI.
    // An absolute path begins with a slash and needs no change.
    if (path.is_relative() && path.native().starts_with("file:")) {
        return fs::path(".") / path;
    }
    return path;
}

// Where a database check stands: runs it, or says why it could not run.
class DbChecks {
public:
    explicit DbChecks(Findings& findings) : findings_(findings) {}

    // False (and the check reported as not run) once the database proved unreadable or busy.
    bool may_run(DbCheck check) {
        // `stop_` is empty while the database is usable. Once set, it holds the reason and message
        // that each later check is reported with.
        if (!stop_) {
            return true;
        }
        not_run(check, stop_->first, stop_->second);
        return false;
    }

    // Reports the failed check and decides whether the rest are worth trying. A query error, such
    // as a missing table, concerns that check alone; a busy or unreadable database would fail the
    // others too, so it sets `stop_`.
    void failed(DbCheck check, const common::SqliteError& error) {
        const auto reason = reason_of(error.code);
        not_run(check, reason, error.message);
        if (reason != NotRunReason::QueryFailed) {
            stop_.emplace(reason, error.message);
        }
    }

    // Adds no finding itself, because no single check has failed yet; the may_run calls that
    // follow report each one.
    void cannot_open(const common::SqliteError& error) {
        stop_.emplace(NotRunReason::CannotOpen, error.message);
    }

private:
    static NotRunReason reason_of(int code) {
        // SQLite keeps the primary code in the low byte and details above it. Extended code 261,
        // for example, is 5 + 256, and the mask brings it back to 5, busy.
        switch (code & 0xFF) {
        case 5: // SQLITE_BUSY
        case 6: // SQLITE_LOCKED
            return NotRunReason::Busy;
        case 11: // SQLITE_CORRUPT
        case 14: // SQLITE_CANTOPEN
        case 26: // SQLITE_NOTADB
            return NotRunReason::CannotOpen;
        default:
            return NotRunReason::QueryFailed;
        }
    }

    void not_run(DbCheck check, NotRunReason reason, const std::string& detail) {
        Finding finding;
        finding.kind = Finding::Kind::CheckNotRun;
        finding.check = check;
        finding.reason = reason;
        // The text goes into the JSON report as well as to the terminal, so it is made valid UTF-8
        // here, once.
        finding.detail = common::lossy_utf8(detail);
        findings_.push_back(std::move(finding));
    }

    // A reference to the caller's list: checks that did not run appear in order among the real
    // findings. The list must outlive this object.
    Findings& findings_;
    std::optional<std::pair<NotRunReason, std::string>> stop_;
};

// A count query with at most one bound integer.
common::SqliteResult<std::int64_t>
count_query(common::SqliteDb& db, std::string_view sql, std::optional<std::int64_t> bound) {
    auto statement = db.prepare(sql);
    if (!statement) {
        return common::unexpected(statement.error());
    }
    // SQL parameters are numbered from 1, while the result column below is numbered from 0. A
    // query without a parameter passes nullopt and skips the binding.
    if (bound) {
        if (auto error = statement->bind_int64(1, *bound)) {
            return common::unexpected(*error);
        }
    }
    auto step = statement->step();
    if (!step) {
        return common::unexpected(step.error());
    }
    if (*step != common::StepResult::Row) {
        // Code 1 is SQLite's generic error, so reason_of files it under QueryFailed and the later
        // checks still run.
        return common::unexpected(common::SqliteError{1, "no row"});
    }
    return statement->column_int64(0);
}

// NULL and text that is not valid UTF-8 both come back as nullopt, which the row loops take as a
// cue to skip the row.
std::optional<std::string> text_column(const common::SqliteStatement& statement, int index) {
    auto value = statement.column_text(index);
    if (!value || !common::is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return std::move(*value);
}

// The result snippet as shown: secrets masked, line feeds as spaces, trimmed, at most 110
// characters. Masking comes first, so that a key cut by the limit is still recognised.
std::string clean_snippet(std::string_view raw) {
    auto text = mask_secrets(raw);
    std::replace(text.begin(), text.end(), '\n', ' ');
    // Trimming comes before the cut, so leading blanks do not use up the 110 characters.
    return std::string(common::take_chars(common::trim(text), 110));
}

void check_recent_errors(common::SqliteDb& db,
                         std::int64_t now,
                         DbChecks& checks,
                         Findings& findings) {
    // Lists the newest failed tool calls, at most five. Only the first 140 characters of each
    // result leave the database, so a huge result is not copied just to show a snippet.
    auto statement =
        db.prepare("SELECT tool_name, substr(result_json, 1, 140) FROM tool_call_log "
                   "WHERE (result_json LIKE 'Error%' OR result_json LIKE '%\"success\":false%') "
                   "AND started_at > ?1 ORDER BY started_at DESC LIMIT 5");
    if (!statement) {
        checks.failed(DbCheck::ToolErrors, statement.error());
        return;
    }
    // 86400 seconds is 24 hours, the period named in the heading that anomaly_lines prints.
    if (auto error = statement->bind_int64(1, now - 86400)) {
        checks.failed(DbCheck::ToolErrors, *error);
        return;
    }
    // Rows are gathered here first and turned into a finding only after the last step, so an error
    // half-way reports a failed check and not a partial list.
    std::vector<ToolErrorRow> rows;
    while (true) {
        auto step = statement->step();
        if (!step) {
            checks.failed(DbCheck::ToolErrors, step.error()); // failed part-way: no rows shown
            return;
        }
        if (*step == common::StepResult::Done) {
            break;
        }
        auto tool = text_column(*statement, 0);
        auto snippet = text_column(*statement, 1);
        // One unreadable row is passed over without giving up the others.
        if (!tool || !snippet) {
            continue;
        }
        rows.push_back({std::move(*tool), clean_snippet(*snippet)});
    }
    if (!rows.empty()) {
        Finding finding;
        finding.kind = Finding::Kind::ToolErrors;
        finding.tool_errors = std::move(rows);
        findings.push_back(std::move(finding));
    }
}

// A skill counts as a hub from 21 links upwards, and the three largest are reported. Errors are
// handled as in check_recent_errors: a failure part-way drops the hubs already read.
void check_hubs(common::SqliteDb& db, DbChecks& checks, Findings& findings) {
    auto statement = db.prepare("SELECT source_skill, COUNT(*) AS c FROM skill_links "
                                "GROUP BY source_skill HAVING c > 20 ORDER BY c DESC LIMIT 3");
    if (!statement) {
        checks.failed(DbCheck::SkillHubs, statement.error());
        return;
    }
    std::vector<SkillHub> hubs;
    while (true) {
        auto step = statement->step();
        if (!step) {
            checks.failed(DbCheck::SkillHubs, step.error());
            return;
        }
        if (*step == common::StepResult::Done) {
            break;
        }
        auto name = text_column(*statement, 0);
        auto count = statement->column_int64(1);
        if (!name || !count) {
            continue;
        }
        hubs.push_back({std::move(*name), *count});
    }
    if (!hubs.empty()) {
        Finding finding;
        finding.kind = Finding::Kind::SkillHubs;
        finding.hubs = std::move(hubs);
        findings.push_back(std::move(finding));
    }
}

// Ends with an opening backtick: the caller must add the path and the closing one. The prefixes
// come from the settings, the same source check_skills searches with.
std::string key_leak_entry() {
    using common::SettingId;
    return "❌ Обнаружен открытый API-ключ (`" + common::setting(SettingId::KeyPrefixShort).value +
           "`/`" + common::setting(SettingId::KeyPrefixLong).value + "`) в `";
}

// Where the last lines of a log start and end, gathered while streaming through it.
class LineTail {
public:
    void add_newline(std::uint64_t offset) {
        // The slot is chosen modulo the ring size, so once the ring is full each new offset
        // overwrites the oldest one.
        ring_[next_ % ring_.size()] = offset;
        ++next_;
    }

    // [start, end) of the last `limit` lines of a text of `size` bytes, oldest first.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines(std::uint64_t size) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        if (size == 0) {
            return out;
        }
        // `next_` counts all line feeds ever seen; the ring still holds at most its own size of
        // them.
        const std::size_t known = std::min<std::size_t>(next_, ring_.size());
        // Looks back from the newest entry: k = 0 is the last line feed, k = 1 the one before it.
        // Valid only for k below `known`.
        auto newline_back = [&](std::size_t k) { return ring_[(next_ - 1 - k) % ring_.size()]; };
        std::size_t k = 0;
        std::uint64_t end = size;
        // For "a\nb\n" the size is 4 and the line feeds are at 1 and 3. The one at 3 is the last
        // byte, so end becomes 3 and k becomes 1; the loop then yields [2, 3) and [0, 1).
        if (known != 0 && newline_back(0) == size - 1) {
            end = size - 1; // a final line feed ends the last line and adds none
            k = 1;
        }
        while (out.size() < kUsageTailLines) {
            // Walks backwards: a line starts just after an older line feed and ends at the newer
            // one, which is left out of the range.
            if (k < known) {
                out.emplace_back(newline_back(k) + 1, end);
                end = newline_back(k);
                ++k;
            } else {
                if (next_ <= ring_.size()) {
                    // No older line feed exists, so this line begins at the start of the text.
                    out.emplace_back(0, end); // the first line of the text
                }
                break;
            }
        }
        // The lines were collected newest first; check_usage_log relies on oldest first to end up
        // with the latest error.
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    // One slot more than the lines wanted: when the log ends in a line feed, that one closes the
    // last line, and 80 further ones are needed to find where 80 lines start.
    std::array<std::uint64_t, kUsageTailLines + 1> ring_{};
    std::size_t next_ = 0;
};

// Fills the whole range or returns false. A read of zero bytes means the file has become shorter
// than when it was measured, and only EINTR is tried again.
bool pread_exact(int fd, char* into, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Streams [0, size) once: checks UTF-8 and records line feeds. Holes read as zero bytes, which
// are valid and hold no line feed, so they are skipped without reading.
bool stream_log(int fd, std::uint64_t size, LineTail& tail) {
    // No larger than the log: a small log must not cost a megabyte to allocate and clear. The 4
    // spare bytes hold a character cut by the previous chunk.
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadChunk)) + 4,
                       '\0');
    std::size_t carried = 0; // bytes of a character cut by the previous chunk
    std::uint64_t pos = 0;
    while (pos < size) {
        // Asks for the next stored byte at or after `pos`, so that a long hole is jumped over in
        // one call.
        auto data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            // ENXIO means there is no data up to the end, so the rest is a hole. Any other error,
            // such as a file system without this query, treats `pos` as data and reads on
            // normally.
            data = errno == ENXIO ? static_cast<off_t>(size) : static_cast<off_t>(pos);
        }
        // The file may have grown since it was measured; the scan stays within the original size.
        auto data_start = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), size);
        if (data_start > pos) {
            if (carried != 0) {
                return false; // a zero byte cannot continue a character
            }
            pos = data_start;
            continue;
        }
        auto hole = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
        std::uint64_t data_end =
            hole < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        if (data_end <= pos) {
            data_end = size; // the file changed between the two queries: read on
        }
        while (pos < data_end) {
            // At most one chunk, which always fits behind the carried bytes because the buffer has
            // room for both.
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(data_end - pos, kReadChunk));
            // New bytes go in right after the carried ones, so a character split between two reads
            // is whole again when it is checked.
            const auto n = ::pread(fd, buffer.data() + carried, want, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false; // unreadable, or cut short under us
            }
            const auto got = static_cast<std::size_t>(n);
            const char* chunk = buffer.data() + carried;
            // Only the new bytes are searched. Carried bytes belong to a multi-byte character, and
            // no such byte equals a line feed, so none is missed or counted twice.
            for (const char* p = chunk;
                 (p = static_cast<const char*>(std::memchr(p, '\n', got - (p - chunk)))) != nullptr;
                 ++p) {
                // The position in the chunk is turned into a position in the file, which is what
                // LineTail stores.
                tail.add_newline(pos + static_cast<std::uint64_t>(p - chunk));
            }
            // The check covers the carried and the new bytes together. A character cut at the end
            // is reported as an incomplete tail, not as an error.
            const auto scan = common::scan_utf8({buffer.data(), carried + got});
            if (!scan.valid) {
                return false;
            }
            // memmove is used because source and target may overlap when the chunk is very short.
            std::memmove(buffer.data(),
                         buffer.data() + carried + got - scan.incomplete_tail,
                         scan.incomplete_tail);
            carried = scan.incomplete_tail;
            pos += got;
        }
    }
    // Bytes still carried here mean that the log ends in the middle of a character.
    return carried == 0;
}

} // namespace

void check_history_db(const fs::path& db_path,
                      std::int64_t now,
                      Findings& findings,
                      std::chrono::milliseconds busy_timeout) {
    std::error_code ignored;
    // Tested before opening, so a missing database gives one finding of its own instead of four
    // checks that could not run.
    if (!fs::is_regular_file(db_path, ignored)) {
        Finding finding;
        finding.kind = Finding::Kind::DatabaseMissing;
        finding.path = shown(db_path);
        findings.push_back(std::move(finding));
        return;
    }
    DbChecks checks(findings);
    auto db = common::SqliteDb::open(
        plain_sqlite_name(db_path), common::OpenMode::ReadOnly, busy_timeout);
    if (!db) {
        checks.cannot_open(db.error());
        // Called for its side effect: after cannot_open each may_run adds a finding for its check
        // and returns false, so the result is not needed.
        for (const auto check : {DbCheck::StuckCalls,
                                 DbCheck::ToolErrors,
                                 DbCheck::PhantomSessions,
                                 DbCheck::SkillHubs}) {
            checks.may_run(check);
        }
        return;
    }
    // Shared path for the two checks that only count rows: skip if the database has been given up,
    // report an error, or add a finding when the count is at least 1. A count of zero adds
    // nothing.
    const auto count_check = [&](DbCheck check,
                                 Finding::Kind kind,
                                 std::string_view sql,
                                 std::optional<std::int64_t> bound) {
        if (!checks.may_run(check)) {
            return;
        }
        auto count = count_query(*db, sql, bound);
        if (!count) {
            checks.failed(check, count.error());
        } else if (*count >= 1) {
            Finding finding;
            finding.kind = kind;
            finding.count = *count;
            findings.push_back(std::move(finding));
        }
    };
    // A call counts as stuck when it began more than 600 seconds, or 10 minutes, ago and has no
    // end time. Younger open calls may still be running.
    count_check(DbCheck::StuckCalls,
                Finding::Kind::StuckCalls,
                "SELECT COUNT(*) FROM tool_call_log WHERE finished_at IS NULL AND started_at < ?1",
                now - 600);
    // may_run is asked before each query, because the check just before may have shown that the
    // database is busy or unreadable.
    if (checks.may_run(DbCheck::ToolErrors)) {
        check_recent_errors(*db, now, checks, findings);
    }
    count_check(DbCheck::PhantomSessions,
                Finding::Kind::PhantomSessions,
                "SELECT COUNT(*) FROM sessions WHERE id LIKE '%_null' AND updated_at > ?1",
                now - 604800);
    if (checks.may_run(DbCheck::SkillHubs)) {
        check_hubs(*db, checks, findings);
    }
}

void check_skills(const fs::path& skills_dir, Findings& findings) {
    struct stat info {};
    // No skills directory means nothing to check and adds no finding.
    if (::lstat(skills_dir.c_str(), &info) != 0) {
        return;
    }
    // Read once before the walk, since each matching file is searched for both prefixes.
    const auto prefix_short = common::setting(common::SettingId::KeyPrefixShort).value;
    const auto prefix_long = common::setting(common::SettingId::KeyPrefixLong).value;
    // Reads each file through its directory's descriptor and bare name, while `relative` serves
    // only to build the path shown in the report.
    walk_files(skills_dir.native(), [&](const std::string& relative, int dir_fd, const char* name) {
        const bool skill = std::strcmp(name, "SKILL.md") == 0;
        if (!skill && std::strcmp(name, "tool.yaml") != 0) {
            return;
        }
        // Files that are too large, not regular or not UTF-8 are passed over without a finding.
        const auto text = common::read_regular_file_at(dir_fd, name, kMaxSkillFileBytes);
        if (!text || !common::is_valid_utf8(*text)) {
            return;
        }
        auto shown_name = common::lossy_utf8(walk_path(relative, name));
        if (skill) {
            // Fences come in pairs, so an odd number means one was left open: 3 fence lines give a
            // finding, 4 do not. This applies to SKILL.md only.
            if (const auto fences = count_fence_lines(*text); fences % 2 == 1) {
                Finding finding;
                finding.kind = Finding::Kind::UnclosedFence;
                finding.path = shown_name;
                finding.count = static_cast<std::int64_t>(fences);
                findings.push_back(std::move(finding));
            }
        }
        // One finding per file, even when both prefixes match. The name may be moved from here
        // because this is its last use; the fence finding above had to copy it.
        if (has_key_leak(*text, prefix_short) || has_key_leak(*text, prefix_long)) {
            Finding finding;
            finding.kind = Finding::Kind::KeyLeak;
            finding.path = std::move(shown_name);
            findings.push_back(std::move(finding));
        }
    });
}

void check_usage_log(const fs::path& log_path, Findings& findings) {
    // O_NONBLOCK: opening a FIFO put in the log's place must not wait for a writer.
    const common::UniqueFd fd(
        ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    // Checked on the open descriptor, not on the path, so the file tested is the very one that is
    // read afterwards.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The size is fixed once; lines appended during the run are ignored by both the scan and the
    // line ranges.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    LineTail tail;
    // A log that cannot be read through or is not valid UTF-8 is not analysed at all, so no count
    // is based on part of it.
    if (!stream_log(fd.get(), size, tail)) {
        return;
    }
    const auto lines = tail.lines(size);
    std::size_t errors = 0;
    std::string last;
    // Declared outside the loop so that its memory is reused from line to line.
    std::string line;
    for (const auto& [start, end] : lines) {
        if (end - start > kMaxUsageLine) {
            continue;
        }
        line.resize(static_cast<std::size_t>(end - start));
        if (!pread_exact(fd.get(), line.data(), line.size(), start)) {
            return;
        }
        // Drops the carriage return of a CRLF line ending, which the range from LineTail still
        // includes.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto parsed = common::parse_json(line);
        // Lines that are not JSON objects do not count as errors, yet they remain in the line
        // total reported below.
        if (!parsed || !parsed->is_object()) {
            continue;
        }
        const auto& object = *parsed;
        const auto ok = object.find("ok");
        // Only an explicit `false` counts as a failure; a missing "ok", or one of another type, is
        // not held against the request.
        if (ok == object.end() || !ok->is_boolean() || ok->get<bool>()) {
            continue;
        }
        ++errors;
        const auto model = object.find("model");
        const auto error = object.find("error");
        // Overwritten at each failure; as the lines run from oldest to newest, the latest one
        // remains. The text has the form "model: error", with "?" in place of a missing model
        // name.
        last = model != object.end() && model->is_string()
                   ? mask_secrets(model->get_ref<const std::string&>())
                   : "?";
        last += ": ";
        if (error != object.end() && error->is_string()) {
            // Secrets are masked before the cut to 100 characters, so that a key is still whole
            // when it is looked for.
            last += common::take_chars(mask_secrets(error->get_ref<const std::string&>()), 100);
        }
    }
    if (errors >= 1) {
        Finding finding;
        finding.kind = Finding::Kind::LlmErrors;
        // All the lines in the tail, not only the parsed ones: 80 lines with 2 failures are
        // reported as 80 and 2.
        finding.lines = static_cast<std::int64_t>(lines.size());
        finding.count = static_cast<std::int64_t>(errors);
        finding.last = std::move(last);
        findings.push_back(std::move(finding));
    }
}

void print_live_section(const Anomalies& anomalies, std::ostream& out) {
    out << "\n### 🩺 Проверка живой БД, навыков и телеметрии\n";
    // The all-clear text appears only for an empty list; a check that could not run adds an entry
    // and so prevents it.
    if (anomalies.empty()) {
        out << "✅ **Аномалий не обнаружено:** зависших `tool_call_log`, фантомных сессий "
               "`*_null`, битых `SKILL.md` и утечек ключей нет.\n";
        return;
    }
    for (const auto& entry : anomalies) {
        out << "- " << entry << '\n';
    }
}

Findings run_live_checks(const fs::path& data_dir) {
    Findings findings;
    const auto join = [&](const char* child) {
        return data_dir.empty() ? fs::path(child) : data_dir / child;
    };
    // The usage log is read and validated on a second thread while this one queries the database
    // and walks the skills tree: the two touch different files, and the log can be large.
    // std::async's future carries an exception across and waits for the thread when dropped.
    auto usage_check = std::async(std::launch::async, [&join] {
        // The thread fills its own list, so `findings` is touched by one thread only and needs no
        // lock.
        Findings usage;
        check_usage_log(join("llm_usage.jsonl"), usage);
        return usage;
    });
    check_history_db(join("history.db"), common::unix_now(), findings);
    check_skills(join("skills"), findings);
    // Waits for the log check and rethrows anything it threw.
    auto usage = usage_check.get();
    // Usage findings are always added last, so the order of the report does not depend on which
    // thread finishes first.
    findings.insert(findings.end(),
                    std::make_move_iterator(usage.begin()),
                    std::make_move_iterator(usage.end()));
    return findings;
}

namespace {

std::string safe(std::string_view text) {
    return common::terminal_safe(text);
}

const char* check_title(DbCheck check) {
    // There is no default case, so a compiler with switch warnings can point out a check added
    // without a title. The return after the switch covers values outside the enumeration.
    switch (check) {
    case DbCheck::StuckCalls:
        return "зависшие вызовы в `tool_call_log`";
    case DbCheck::ToolErrors:
        return "ошибки инструментов в `tool_call_log`";
    case DbCheck::PhantomSessions:
        return "фантомные сессии `*_null`";
    case DbCheck::SkillHubs:
        return "перегруженные хабы в `skill_links`";
    }
    return "";
}

// Names used in the JSON report, kept apart from the translated titles so that the wording can
// change without affecting programs that read the JSON.
const char* check_key(DbCheck check) {
    switch (check) {
    case DbCheck::StuckCalls:
        return "stuck_calls";
    case DbCheck::ToolErrors:
        return "tool_errors";
    case DbCheck::PhantomSessions:
        return "phantom_sessions";
    case DbCheck::SkillHubs:
        return "skill_hubs";
    }
    return "";
}

const char* reason_title(NotRunReason reason) {
    switch (reason) {
    case NotRunReason::CannotOpen:
        return "не удалось открыть базу";
    case NotRunReason::Busy:
        return "база занята";
    case NotRunReason::QueryFailed:
        return "запрос не выполнен";
    }
    return "";
}

const char* reason_key(NotRunReason reason) {
    switch (reason) {
    case NotRunReason::CannotOpen:
        return "cannot_open";
    case NotRunReason::Busy:
        return "busy";
    case NotRunReason::QueryFailed:
        return "query_failed";
    }
    return "";
}

} // namespace

// Turns findings into Markdown text in the order given. Text from the database, files and logs
// passes through safe(), so control characters in it cannot act on the terminal.
Anomalies anomaly_lines(const Findings& findings) {
    Anomalies lines;
    for (const auto& f : findings) {
        switch (f.kind) {
        case Finding::Kind::DatabaseMissing:
            lines.push_back("⚠️ База `" + safe(f.path) + "` не найдена");
            break;
        case Finding::Kind::StuckCalls:
            lines.push_back(
                "❌ Зависших вызовов в `tool_call_log` (`finished_at IS NULL` > 10 мин): **" +
                std::to_string(f.count) + "**");
            break;
        case Finding::Kind::ToolErrors:
            lines.push_back("⚠️ Ошибки инструментов за 24ч (**" +
                            std::to_string(f.tool_errors.size()) + "** последних):");
            // Each row becomes an entry of its own: a finding with 3 rows adds 4 lines, the
            // heading included.
            for (const auto& row : f.tool_errors) {
                lines.push_back("  - `" + safe(row.tool) + "`: `" + safe(row.snippet) + "`");
            }
            break;
        case Finding::Kind::PhantomSessions:
            lines.push_back("❌ Новых фантомных сессий `*_null` за 7д: **" +
                            std::to_string(f.count) + "**");
            break;
        case Finding::Kind::SkillHubs: {
            std::string joined;
            for (const auto& hub : f.hubs) {
                if (!joined.empty()) {
                    joined += ", ";
                }
                joined += "`" + safe(hub.skill) + "` (" + std::to_string(hub.links) + ")";
            }
            lines.push_back("⚠️ Перегруженные хабы в `skill_links`: " +
                            joined);
            break;
        }
        case Finding::Kind::UnclosedFence:
            lines.push_back("❌ Незакрытый блок ``` (fences=" + std::to_string(f.count) + ") в `" +
                            safe(f.path) + "`");
            break;
        case Finding::Kind::KeyLeak:
            // The closing backtick matches the one left open by key_leak_entry.
            lines.push_back(key_leak_entry() + safe(f.path) + "`");
            break;
        case Finding::Kind::LlmErrors:
            lines.push_back("⚠️ В последних " + std::to_string(f.lines) +
                            " запросах LLM ошибок: **" + std::to_string(f.count) +
                            "** (последняя: `" + safe(f.last) + "`)");
            break;
        case Finding::Kind::CheckNotRun: {
            auto line = std::string("⚠️ Не выполнена проверка «") +
                        check_title(f.check) + "»: " + reason_title(f.reason);
            // The brackets are left out when SQLite gave no message.
            if (!f.detail.empty()) {
                line += " (`" + safe(f.detail) + "`)";
            }
            lines.push_back(std::move(line));
            break;
        }
        }
    }
    return lines;
}

// One object per finding, where "kind" tells the reader which other keys to expect. Unlike
// anomaly_lines, the texts are not made terminal-safe here and go in as stored.
common::JsonValue findings_json(const Findings& findings) {
    auto out = common::JsonValue::array();
    for (const auto& f : findings) {
        common::JsonValue item = common::JsonValue::object();
        switch (f.kind) {
        case Finding::Kind::DatabaseMissing:
            item["kind"] = "database_missing";
            item["path"] = f.path;
            break;
        case Finding::Kind::StuckCalls:
            item["kind"] = "stuck_calls";
            item["count"] = f.count;
            break;
        case Finding::Kind::ToolErrors: {
            // The rows stay nested in their finding, so the array has one entry per finding,
            // whereas anomaly_lines spreads them over several lines.
            item["kind"] = "tool_errors";
            auto rows = common::JsonValue::array();
            for (const auto& row : f.tool_errors) {
                rows.push_back({{"tool", row.tool}, {"snippet", row.snippet}});
            }
            item["rows"] = std::move(rows);
            break;
        }
        case Finding::Kind::PhantomSessions:
            item["kind"] = "phantom_sessions";
            item["count"] = f.count;
            break;
        case Finding::Kind::SkillHubs: {
            item["kind"] = "skill_hubs";
            auto hubs = common::JsonValue::array();
            for (const auto& hub : f.hubs) {
                hubs.push_back({{"skill", hub.skill}, {"links", hub.links}});
            }
            item["hubs"] = std::move(hubs);
            break;
        }
        case Finding::Kind::UnclosedFence:
            item["kind"] = "unclosed_fence";
            item["path"] = f.path;
            // The shared `count` field gets a name that fits its meaning here: the number of fence
            // lines, not of open blocks.
            item["fences"] = f.count;
            break;
        case Finding::Kind::KeyLeak:
            item["kind"] = "key_leak";
            item["path"] = f.path;
            break;
        case Finding::Kind::LlmErrors:
            item["kind"] = "llm_errors";
            item["lines"] = f.lines;
            item["errors"] = f.count;
            item["last"] = f.last;
            break;
        case Finding::Kind::CheckNotRun:
            item["kind"] = "check_not_run";
            item["check"] = check_key(f.check);
            item["reason"] = reason_key(f.reason);
            // Written even when empty, so the key is present for each check that did not run.
            item["detail"] = f.detail;
            break;
        }
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace tavrin::local
