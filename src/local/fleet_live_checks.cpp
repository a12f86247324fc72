// The live-data half of fleet-audit: database, skills and usage-log checks, and their section.
#include "local/fleet_live_checks.hpp"

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "local/fleet_skills.hpp"
#include "tavrin_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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
constexpr std::size_t kUsageTailLines = 80;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

std::string shown(const fs::path& path) {
    return common::lossy_utf8(path.string());
}

// SQLite reads a name that begins with "file:" as a URI (this build enables URI names), which
// could point the read-only check at another file than the one tested.
fs::path plain_sqlite_name(const fs::path& path) {
    if (path.is_relative() && path.native().starts_with("file:")) {
        return fs::path(".") / path;
    }
    return path;
}

// A count query with at most one bound integer; nullopt when it cannot run.
std::optional<std::int64_t>
count_query(common::SqliteDb& db, std::string_view sql, std::optional<std::int64_t> bound) {
    auto statement = db.prepare(sql);
    if (!statement) {
        return std::nullopt;
    }
    if (bound && statement->bind_int64(1, *bound)) {
        return std::nullopt;
    }
    auto step = statement->step();
    if (!step || *step != common::StepResult::Row) {
        return std::nullopt;
    }
    auto count = statement->column_int64(0);
    if (!count) {
        return std::nullopt;
    }
    return *count;
}

std::optional<std::string> text_column(const common::SqliteStatement& statement, int index) {
    auto value = statement.column_text(index);
    if (!value || !common::is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return std::move(*value);
}

// The result snippet as shown: line feeds as spaces, trimmed, at most 110 characters.
std::string clean_snippet(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return std::string(common::take_chars(common::trim(text), 110));
}

void check_recent_errors(common::SqliteDb& db, std::int64_t now, Anomalies& anomalies) {
    auto statement =
        db.prepare("SELECT tool_name, substr(result_json, 1, 140) FROM tool_call_log "
                   "WHERE (result_json LIKE 'Error%' OR result_json LIKE '%\"success\":false%') "
                   "AND started_at > ?1 ORDER BY started_at DESC LIMIT 5");
    if (!statement || statement->bind_int64(1, now - 86400)) {
        return;
    }
    std::vector<std::string> rows;
    while (true) {
        auto step = statement->step();
        if (!step) {
            return; // the check failed part-way: it adds nothing
        }
        if (*step == common::StepResult::Done) {
            break;
        }
        auto tool = text_column(*statement, 0);
        auto snippet = text_column(*statement, 1);
        if (!tool || !snippet) {
            continue;
        }
        rows.push_back("  - `" + *tool + "`: `" + clean_snippet(std::move(*snippet)) + "`");
    }
    if (rows.empty()) {
        return;
    }
    anomalies.push_back("⚠️ Ошибки инструментов за 24ч (**" +
                        std::to_string(rows.size()) + "** последних):");
    anomalies.insert(anomalies.end(), rows.begin(), rows.end());
}

void check_hubs(common::SqliteDb& db, Anomalies& anomalies) {
    auto statement = db.prepare("SELECT source_skill, COUNT(*) AS c FROM skill_links "
                                "GROUP BY source_skill HAVING c > 20 ORDER BY c DESC LIMIT 3");
    if (!statement) {
        return;
    }
    std::string joined;
    while (true) {
        auto step = statement->step();
        if (!step) {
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
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += "`" + *name + "` (" + std::to_string(*count) + ")";
    }
    if (!joined.empty()) {
        anomalies.push_back("⚠️ Перегруженные хабы в `skill_links`: " +
                            joined);
    }
}

const std::string& key_leak_entry() {
    static const std::string entry = std::string("❌ Обнаружен открытый API-ключ (`") +
                                     config::kKeyPrefixShort + "`/`" + config::kKeyPrefixLong +
                                     "`) в `";
    return entry;
}

// Where the last lines of a log start and end, gathered while streaming through it.
class LineTail {
public:
    void add_newline(std::uint64_t offset) {
        ring_[next_ % ring_.size()] = offset;
        ++next_;
    }

    // [start, end) of the last `limit` lines of a text of `size` bytes, oldest first.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines(std::uint64_t size) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        if (size == 0) {
            return out;
        }
        const std::size_t known = std::min<std::size_t>(next_, ring_.size());
        auto newline_back = [&](std::size_t k) { return ring_[(next_ - 1 - k) % ring_.size()]; };
        std::size_t k = 0;
        std::uint64_t end = size;
        if (known != 0 && newline_back(0) == size - 1) {
            end = size - 1; // a final line feed ends the last line and adds none
            k = 1;
        }
        while (out.size() < kUsageTailLines) {
            if (k < known) {
                out.emplace_back(newline_back(k) + 1, end);
                end = newline_back(k);
                ++k;
            } else {
                if (next_ <= ring_.size()) {
                    out.emplace_back(0, end); // the first line of the text
                }
                break;
            }
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    std::array<std::uint64_t, kUsageTailLines + 1> ring_{};
    std::size_t next_ = 0;
};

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
    std::string buffer(kReadChunk + 4, '\0');
    std::size_t carried = 0; // bytes of a character cut by the previous chunk
    std::uint64_t pos = 0;
    while (pos < size) {
        auto data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            data = errno == ENXIO ? static_cast<off_t>(size) : static_cast<off_t>(pos);
        }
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
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(data_end - pos, kReadChunk));
            const auto n = ::pread(fd, buffer.data() + carried, want, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false; // unreadable, or cut short under us
            }
            const auto got = static_cast<std::size_t>(n);
            const char* chunk = buffer.data() + carried;
            for (const char* p = chunk;
                 (p = static_cast<const char*>(std::memchr(p, '\n', got - (p - chunk)))) != nullptr;
                 ++p) {
                tail.add_newline(pos + static_cast<std::uint64_t>(p - chunk));
            }
            const auto scan = common::scan_utf8({buffer.data(), carried + got});
            if (!scan.valid) {
                return false;
            }
            std::memmove(buffer.data(),
                         buffer.data() + carried + got - scan.incomplete_tail,
                         scan.incomplete_tail);
            carried = scan.incomplete_tail;
            pos += got;
        }
    }
    return carried == 0;
}

} // namespace

void check_history_db(const fs::path& db_path,
                      std::int64_t now,
                      Anomalies& anomalies,
                      std::chrono::milliseconds busy_timeout) {
    std::error_code ignored;
    if (!fs::is_regular_file(db_path, ignored)) {
        anomalies.push_back("⚠️ База `" + shown(db_path) + "` не найдена");
        return;
    }
    auto db = common::SqliteDb::open(
        plain_sqlite_name(db_path), common::OpenMode::ReadOnly, busy_timeout);
    if (!db) {
        return;
    }
    if (auto stuck = count_query(*db,
                                 "SELECT COUNT(*) FROM tool_call_log WHERE finished_at IS NULL "
                                 "AND started_at < ?1",
                                 now - 600);
        stuck && *stuck >= 1) {
        anomalies.push_back(
            "❌ Зависших вызовов в `tool_call_log` (`finished_at IS NULL` > 10 мин): **" +
            std::to_string(*stuck) + "**");
    }
    check_recent_errors(*db, now, anomalies);
    if (auto phantoms =
            count_query(*db,
                        "SELECT COUNT(*) FROM sessions WHERE id LIKE '%_null' AND updated_at > ?1",
                        now - 604800);
        phantoms && *phantoms >= 1) {
        anomalies.push_back("❌ Новых фантомных сессий `*_null` за 7д: **" +
                            std::to_string(*phantoms) + "**");
    }
    check_hubs(*db, anomalies);
}

void check_skills(const fs::path& skills_dir, Anomalies& anomalies) {
    struct stat info {};
    if (::lstat(skills_dir.c_str(), &info) != 0) {
        return;
    }
    walk_files(skills_dir.native(), [&](const std::string& relative, int dir_fd, const char* name) {
        const bool skill = std::strcmp(name, "SKILL.md") == 0;
        if (!skill && std::strcmp(name, "tool.yaml") != 0) {
            return;
        }
        const auto text = common::read_regular_file_at(dir_fd, name, kMaxSkillFileBytes);
        if (!text || !common::is_valid_utf8(*text)) {
            return;
        }
        const auto shown_name = common::lossy_utf8(relative);
        if (skill) {
            if (const auto fences = count_fence_lines(*text); fences % 2 == 1) {
                anomalies.push_back("❌ Незакрытый блок ``` (fences=" + std::to_string(fences) +
                                    ") в `" + shown_name + "`");
            }
        }
        if (has_key_leak(*text, config::kKeyPrefixShort) ||
            has_key_leak(*text, config::kKeyPrefixLong)) {
            anomalies.push_back(key_leak_entry() + shown_name + "`");
        }
    });
}

void check_usage_log(const fs::path& log_path, Anomalies& anomalies) {
    // O_NONBLOCK: opening a FIFO put in the log's place must not wait for a writer.
    const common::UniqueFd fd(
        ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    LineTail tail;
    if (!stream_log(fd.get(), size, tail)) {
        return;
    }
    const auto lines = tail.lines(size);
    std::size_t errors = 0;
    std::string last;
    std::string line;
    for (const auto& [start, end] : lines) {
        if (end - start > kMaxUsageLine) {
            continue;
        }
        line.resize(static_cast<std::size_t>(end - start));
        if (!pread_exact(fd.get(), line.data(), line.size(), start)) {
            return;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto parsed = common::parse_json(line);
        if (!parsed || !parsed->is_object()) {
            continue;
        }
        const auto& object = *parsed;
        const auto ok = object.find("ok");
        if (ok == object.end() || !ok->is_boolean() || ok->get<bool>()) {
            continue;
        }
        ++errors;
        const auto model = object.find("model");
        const auto error = object.find("error");
        last = model != object.end() && model->is_string() ? model->get<std::string>() : "?";
        last += ": ";
        if (error != object.end() && error->is_string()) {
            last += common::take_chars(error->get_ref<const std::string&>(), 100);
        }
    }
    if (errors >= 1) {
        anomalies.push_back("⚠️ В последних " + std::to_string(lines.size()) +
                            " запросах LLM ошибок: **" + std::to_string(errors) +
                            "** (последняя: `" + last + "`)");
    }
}

void print_live_section(const Anomalies& anomalies, std::ostream& out) {
    out << "\n### 🩺 Проверка живой БД, навыков и телеметрии\n";
    if (anomalies.empty()) {
        out << "✅ **Аномалий не обнаружено:** зависших `tool_call_log`, фантомных сессий "
               "`*_null`, битых `SKILL.md` и утечек ключей нет.\n";
        return;
    }
    for (const auto& entry : anomalies) {
        out << "- " << entry << '\n';
    }
}

void run_live_checks(const fs::path& data_dir, std::ostream& out) {
    Anomalies anomalies;
    const auto join = [&](const char* child) {
        return data_dir.empty() ? fs::path(child) : data_dir / child;
    };
    check_history_db(join("history.db"), common::unix_now(), anomalies);
    check_skills(join("skills"), anomalies);
    check_usage_log(join("llm_usage.jsonl"), anomalies);
    print_live_section(anomalies, out);
}

} // namespace tavrin::local
