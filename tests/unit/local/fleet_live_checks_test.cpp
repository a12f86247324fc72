/*
 * Runs the live checks against real SQLite files and JSON-lines logs built in a temporary
 * directory, and compares the resulting report lines exactly. The helpers db_check and usage let
 * one check fill a Findings object, which anomaly_lines turns into an ordered list of lines;
 * print_live_section writes such a list as the final text. The database tests share a fixed clock,
 * kNow, which goes both into the rows and into the check, so that ages are exact to the second.
 * Comparing whole lists also fixes the order of the checks and shows that nothing extra is
 * reported.
 */
#include "common/sqlite.hpp"
#include "local/fleet_live_checks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>

namespace tavrin::local {
namespace {

using common::OpenMode;
using common::SqliteDb;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t kNow = 1'700'000'000;

// The TEXT type matters: SQLite's affinity turns a number inserted into tool_name into text, while
// a BLOB stays a BLOB. The test about other storage classes therefore declares its own untyped
// tables.
const char* const kSchema = R"sql(
CREATE TABLE tool_call_log (id INTEGER PRIMARY KEY, tool_name TEXT, result_json TEXT,
                            started_at INTEGER, finished_at INTEGER);
CREATE TABLE sessions (id TEXT PRIMARY KEY, updated_at INTEGER);
CREATE TABLE skill_links (source_skill TEXT, target_skill TEXT);
)sql";

// Creates a database from SQL text; `now` stands for kNow in it.
void make_db(const std::filesystem::path& path, std::string sql) {
    // Replaces the letters "now" wherever they occur, also inside names and quoted values, so test
    // data must not contain them by chance. The digits put in hold no "now", so the loop ends.
    for (std::size_t at; (at = sql.find("now")) != std::string::npos;) {
        sql.replace(at, 3, std::to_string(kNow));
    }
    auto db = SqliteDb::open(path, OpenMode::ReadWriteCreate);
    // A fatal assertion returns from this function only, so after a failure here the calling test
    // still goes on. It also requires the function to return void.
    ASSERT_TRUE(db) << db.error().message;
    const auto error = db->execute(sql);
    ASSERT_FALSE(error) << error->message;
}

std::string links(const std::string& skill, int count) {
    std::string sql;
    for (int i = 0; i < count; ++i) {
        sql += "INSERT INTO skill_links VALUES ('" + skill + "', 't" + std::to_string(i) + "');\n";
    }
    return sql;
}

Anomalies db_check(const std::filesystem::path& path,
                   std::chrono::milliseconds busy = std::chrono::milliseconds{5000}) {
    Findings found;
    check_history_db(path, kNow, found, busy);
    auto anomalies = anomaly_lines(found);
    return anomalies;
}

TEST(FleetDbCheck, TimeBoundsAreStrictAndHubsNeedMoreThanTwentyLinks) {
    TempDir tmp;
    make_db(tmp / "history.db",
            std::string(kSchema) + R"sql(
INSERT INTO tool_call_log (tool_name, result_json, started_at, finished_at) VALUES
  ('stuck_at_bound', '{}', now - 600, NULL),
  ('stuck', '{}', now - 601, NULL),
  ('stuck_old', '{}', now - 90000, NULL),
  ('fresh', '{}', now - 5, NULL),
  ('done', '{}', now - 5000, now - 4000),
  ('err_at_bound', 'Error: at the bound', now - 86400, now),
  ('err_inside', 'Error: inside', now - 86399, now),
  ('json_fail', '{"success":false,"why":"x"}', now - 10, now),
  ('json_spaced', '{"success": false}', now - 9, now),
  ('lower', 'error: lower case', now - 8, now);
INSERT INTO sessions VALUES ('a_null', now - 604800), ('b_null', now - 604799),
  ('xnull', now - 1), ('null', now - 1), ('c_null_d', now - 1), ('d', now - 1);
)sql" + links("hub_a", 25) +
                links("hub_b", 21) + links("hub_c", 30) + links("hub_d", 22) +
                links("exactly_20", 20));
    // Ages are compared strictly: 600 seconds is not yet stuck, while 601 and 90000 make the two
    // stuck calls, and an error exactly 86400 seconds old falls out where 86399 stays. A
    // lower-case "error:" matches, but {"success": false} with a space does not. Given a strict
    // seven-day bound, the two sessions are b_null and xnull, as LIKE's underscore stands for any
    // one character; plain null lacks that character. hub_b has enough links with 21, but just the
    // three largest hubs are named.
    const Anomalies want = {
        "❌ Зависших вызовов в `tool_call_log` (`finished_at IS NULL` > 10 мин): **2**",
        "⚠️ Ошибки инструментов за 24ч (**3** последних):",
        "  - `lower`: `error: lower case`",
        "  - `json_fail`: `{\"success\":false,\"why\":\"x\"}`",
        "  - `err_inside`: `Error: inside`",
        "❌ Новых фантомных сессий `*_null` за 7д: **2**",
        "⚠️ Перегруженные хабы в `skill_links`: `hub_c` (30), `hub_a` (25), "
        "`hub_d` "
        "(22)",
    };
    EXPECT_EQ(db_check(tmp / "history.db"), want);
}

TEST(FleetDbCheck, ErrorRowsAreCleanedCutAndLimitedToTheFiveNewest) {
    TempDir tmp;
    // Both long error texts are cut at 110 characters, not bytes: "Error " takes 6, so 104
    // characters of filler remain. For the x text these are 104 bytes, for the Cyrillic one 208,
    // hence the 104 * 2 below.
    const std::string long_text = std::string(200, 'x');
    std::string cyrillic;
    for (int i = 0; i < 150; ++i) {
        cyrillic += "ж";
    }
    make_db(tmp / "history.db",
            std::string(kSchema) +
                "INSERT INTO tool_call_log (tool_name, result_json, "
                "started_at, finished_at) VALUES "
                "('oldest', 'Error 1', now - 60, now),"
                "('null_name', 'Error 2', now - 50, now),"
                "(42, 'Error int name', now - 45, now),"
                "('blob', CAST('Error blob' AS BLOB), now - 44, now),"
                "('spaces', 'Error' || char(10) || '   ', now - 40, now),"
                "('lines', 'Error:' || char(10) || 'a' || char(10) || 'b', "
                "now - 30, now),"
                "('long', 'Error " +
                long_text +
                "', now - 20, now),"
                "('cyr', 'Error " +
                cyrillic +
                "', now - 10, now),"
                "('ws_only', 'Error' || char(9), now - 5, now),"
                "('newest_not_an_error', 'x', now - 1, now);"
                "UPDATE tool_call_log SET tool_name = NULL "
                "WHERE tool_name = 'null_name';");
    // LIMIT 5 takes the five newest matching rows: ws_only, cyr, long, lines, spaces.
    const Anomalies want = {
        "⚠️ Ошибки инструментов за 24ч (**5** последних):",
        "  - `ws_only`: `Error`",
        "  - `cyr`: `Error " + cyrillic.substr(0, 104 * 2) + "`",
        "  - `long`: `Error " + long_text.substr(0, 104) + "`",
        "  - `lines`: `Error: a b`",
        "  - `spaces`: `Error`",
    };
    // Line feeds inside a text become spaces, so an entry stays on one line, and trailing white
    // space goes: "Error" plus a tab shows as plain "Error".
    EXPECT_EQ(db_check(tmp / "history.db"), want);
}

TEST(FleetDbCheck, RowsThatAreNotTextAreSkippedButStillCountAgainstTheLimit) {
    TempDir tmp;
    // Columns without a declared type keep whatever storage class a writer gives them.
    make_db(tmp / "history.db", R"sql(
CREATE TABLE tool_call_log (tool_name, result_json, started_at, finished_at);
CREATE TABLE sessions (id, updated_at);
CREATE TABLE skill_links (source_skill, target_skill);
INSERT INTO tool_call_log (tool_name, result_json, started_at, finished_at) VALUES
  ('kept', 'Error kept', now - 100, now),
  (NULL, 'Error null name', now - 5, now),
  (7, 'Error int name', now - 4, now),
  (CAST('blob' AS BLOB), 'Error blob name', now - 3, now),
  (CAST(X'FF61' AS TEXT), 'Error bad utf8 name', now - 2, now),
  ('ws', '   ' || char(10) || 'Error', now - 1, now);
INSERT INTO tool_call_log (tool_name, result_json, started_at, finished_at) VALUES
  ('only_ws', 'Error', now - 1, now);
INSERT INTO skill_links SELECT NULL, 't' FROM tool_call_log, tool_call_log;
)sql");
    // Newest five: only_ws/ws (now-1), bad utf8, blob, int, null; only the text ones stay.
    auto got = db_check(tmp / "history.db");
    // The skipped rows still used up the limit of five, so 'kept', the sixth by age, is not
    // fetched in their place. The NULL hub has 7 x 7 = 49 links, from joining the seven log rows
    // with themselves, yet a hub name that is not text adds no third line. The size is asserted
    // first because the elements are indexed next.
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0],
              "⚠️ Ошибки инструментов за 24ч (**1** последних):");
    EXPECT_EQ(got[1], "  - `only_ws`: `Error`");
}

TEST(FleetDbCheck, MissingDatabaseOrDirectoryIsReported) {
    TempDir tmp;
    const auto missing = tmp / "history.db";
    // A path that does not exist gives this single line instead of four checks reported as not
    // run.
    EXPECT_EQ(db_check(missing),
              Anomalies{"⚠️ База `" + missing.string() + "` не найдена"});
    std::filesystem::create_directory(missing);
    EXPECT_EQ(db_check(missing),
              Anomalies{"⚠️ База `" + missing.string() + "` не найдена"});
}

// The lines for four checks that could not run, with one reason and SQLite's message.
Anomalies not_run(const std::string& reason) {
    Anomalies lines;
    for (const char* check : {"зависшие вызовы в `tool_call_log`",
                              "ошибки инструментов в `tool_call_log`",
                              "фантомные сессии `*_null`",
                              "перегруженные хабы в `skill_links`"}) {
        lines.push_back(std::string("⚠️ Не выполнена проверка «") + check +
                        "»: " + reason);
    }
    return lines;
}

TEST(FleetDbCheck, BrokenDatabasesReportEveryCheckAsNotRun) {
    TempDir tmp;
    std::mt19937 random(7);
    std::string junk(8192, '\0');
    for (auto& c : junk) {
        c = static_cast<char>(random());
    }
    write_file(tmp / "junk.db", junk);
    EXPECT_EQ(db_check(tmp / "junk.db"),
              not_run("не удалось открыть базу (`file is not a database`)"));
    // SQLite's magic string is 16 bytes long including its final NUL, which a string built from a
    // literal leaves out, so it is appended. With 50 more bytes the file has 66, less than the
    // 100-byte database header.
    std::string header = "SQLite format 3";
    header.push_back('\0');
    write_file(tmp / "truncated.db", header + std::string(50, '\xff'));
    EXPECT_EQ(db_check(tmp / "truncated.db"),
              not_run("не удалось открыть базу (`file is not a database`)"));
    // An empty file is an empty database: it has no tables, so every query fails.
    write_file(tmp / "empty.db", "");
    const auto empty = db_check(tmp / "empty.db");
    // Stops the test before the indexing below if the count is wrong. The first and last entries
    // name different tables, which shows that one failed query does not end the run.
    ASSERT_EQ(empty.size(), 4u);
    EXPECT_EQ(empty[0],
              "⚠️ Не выполнена проверка «зависшие вызовы в "
              "`tool_call_log`»: "
              "запрос "
              "не "
              "выполнен "
              "(`no such table: tool_call_log`)");
    EXPECT_EQ(
        empty[3],
        "⚠️ Не выполнена проверка «перегруженные хабы в "
        "`skill_links`»: "
        "запрос "
        "не "
        "выполнен "
        "(`no such table: skill_links`)");
}

TEST(FleetDbCheck, AQueryThatFailsLeavesTheOthersRunning) {
    TempDir tmp;
    // tool_call_log lacks finished_at and result_json; sessions and skill_links are fine.
    make_db(tmp / "history.db",
            R"sql(
CREATE TABLE tool_call_log (tool_name TEXT, started_at INTEGER);
INSERT INTO tool_call_log VALUES ('x', 0);
CREATE TABLE sessions (id TEXT, updated_at INTEGER);
INSERT INTO sessions VALUES ('s_null', now);
)sql" + std::string("CREATE TABLE skill_links (source_skill TEXT);") +
                "INSERT INTO skill_links SELECT 'h' FROM "
                "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 "
                "FROM c WHERE n < 21) SELECT n FROM c);");
    // The hub query works without a target_skill column. The recursive query counts from 1 to 21,
    // giving 21 rows, the smallest number above the limit of twenty.
    const Anomalies want = {
        "⚠️ Не выполнена проверка «зависшие вызовы в "
        "`tool_call_log`»: "
        "запрос "
        "не "
        "выполнен "
        "(`no such column: finished_at`)",
        "⚠️ Не выполнена проверка «ошибки инструментов в "
        "`tool_call_log`»: "
        "запрос "
        "не "
        "выполнен "
        "(`no such column: result_json`)",
        "❌ Новых фантомных сессий `*_null` за 7д: **1**",
        "⚠️ Перегруженные хабы в `skill_links`: `h` (21)"};
    EXPECT_EQ(db_check(tmp / "history.db"), want);
}

TEST(FleetDbCheck, LockedDatabaseGivesUpAfterTheBusyTimeout) {
    TempDir tmp;
    make_db(tmp / "history.db",
            std::string(kSchema) + "INSERT INTO sessions VALUES ('a_null', now);"
                                   "INSERT INTO tool_call_log (tool_name, result_json, started_at) "
                                   "VALUES ('t', 'x', 0);");
    auto writer = SqliteDb::open(tmp / "history.db", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(writer);
    // Outside WAL mode an exclusive transaction shuts out readers as well, so checks that merely
    // read still find the database busy. It stays open until the ROLLBACK below.
    ASSERT_FALSE(writer->execute("BEGIN EXCLUSIVE; UPDATE sessions SET updated_at = 0;"));
    const auto start = std::chrono::steady_clock::now();
    // The first check waits out the time-out; the others are reported without waiting again.
    EXPECT_EQ(db_check(tmp / "history.db", std::chrono::milliseconds{300}),
              not_run("база занята (`database is locked`)"));
    // The bound separates one wait from four: a single 300 ms time-out fits in 900 ms, but four in
    // a row would take 1200 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{900});
    // This undoes the UPDATE too, so a_null is again dated kNow and counts as new; with updated_at
    // left at 0 its line would be missing.
    ASSERT_FALSE(writer->execute("ROLLBACK;"));
    const Anomalies want = {
        "❌ Зависших вызовов в `tool_call_log` (`finished_at IS NULL` > 10 мин): **1**",
        "❌ Новых фантомных сессий `*_null` за 7д: **1**"};
    EXPECT_EQ(db_check(tmp / "history.db"), want);
}

TEST(FleetDbCheck, DatabaseIsNeverWritten) {
    TempDir tmp;
    make_db(tmp / "history.db", std::string(kSchema) + "INSERT INTO sessions VALUES ('q', 1);");
    const auto before = testing::read_file(tmp / "history.db");
    db_check(tmp / "history.db");
    // Switching the journal mode to WAL would change bytes in the file header, so equal bytes rule
    // this out along with changed rows.
    EXPECT_EQ(testing::read_file(tmp / "history.db"), before);
    EXPECT_FALSE(std::filesystem::exists(tmp / "history.db-journal"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "history.db-wal"));
}

// Values go in without JSON escaping, so a model or error text must not hold quotes, backslashes
// or control characters.
std::string usage_line(bool ok, const std::string& model, const std::string& error) {
    return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"model\":\"" + model +
           "\",\"error\":\"" + error + "\"}";
}

Anomalies usage(const std::filesystem::path& path) {
    Findings found;
    check_usage_log(path, found);
    auto anomalies = anomaly_lines(found);
    return anomalies;
}

TEST(FleetUsageLog, CountsFailuresInTheLastEightyLines) {
    TempDir tmp;
    std::string log;
    for (int i = 1; i <= 200; ++i) {
        if (i == 50) {
            log += usage_line(false, "early", "outside the window") + "\n";
        } else if (i == 150) {
            log += usage_line(false, "m1", "first") + "\n";
        } else if (i == 190) {
            log += usage_line(false, "m2", "second") + "\n";
        } else if (i == 160) {
            log += "not json\n";
        } else if (i == 170) {
            log += "\n";
        } else if (i == 175) {
            log += "{\"ok\":\"false\",\"model\":\"string\"}\n";
        } else if (i == 176) {
            log += "[{\"ok\":false}]\n";
        } else {
            log += usage_line(true, "m", "") + "\n";
        }
    }
    write_file(tmp / "llm_usage.jsonl", log);
    EXPECT_EQ(usage(tmp / "llm_usage.jsonl"),
              Anomalies{"⚠️ В последних 80 запросах LLM ошибок: **2** "
                        "(последняя: "
                        "`m2: "
                        "second`)"});
}

TEST(FleetUsageLog, ShortLogsMissingMembersAndCarriageReturns) {
    TempDir tmp;
    std::string long_error;
    for (int i = 0; i < 120; ++i) {
        long_error += "ё";
    }
    struct Case {
        std::string log;
        Anomalies want;
    };
    // The first case has three lines: the blank one counts, and so does the last, which has no
    // line feed. Its model is a number and its error is absent, so they show as ? and as nothing.
    // The error of 120 letters is cut to 100 characters, which is 200 bytes here. A byte order
    // mark before the object, or text after it, keeps the line from being taken as a failure.
    const Case cases[] = {
        {"{\"ok\":false}\r\n\r\n  {\"ok\": false, \"model\": 5}  ",
         {"⚠️ В последних 3 запросах LLM ошибок: **2** "
          "(последняя: "
          "`?: "
          "`)"}},
        {"\n\n" + usage_line(false, "m", long_error) + "\n",
         {"⚠️ В последних 3 запросах LLM ошибок: **1** "
          "(последняя: "
          "`m: " +
          long_error.substr(0, 200) + "`)"}},
        {"\xEF\xBB\xBF" + usage_line(false, "bom", "x") + "\n", {}},
        {usage_line(true, "m", "") + "\n", {}},
        {"", {}},
        {"{\"ok\":false} trailing\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        write_file(tmp / "llm_usage.jsonl", c.log);
        EXPECT_EQ(usage(tmp / "llm_usage.jsonl"), c.want);
    }
}

TEST(FleetUsageLog, InvalidUtf8AnywhereDisablesTheCheck) {
    TempDir tmp;
    // The bad line comes a hundred lines before the end, well outside the window of 80, so the
    // result depends on the whole file being valid.
    std::string log = "\xff\xfe not utf-8\n";
    for (int i = 0; i < 100; ++i) {
        log += usage_line(false, "m", "e") + "\n";
    }
    write_file(tmp / "llm_usage.jsonl", log);
    EXPECT_TRUE(usage(tmp / "llm_usage.jsonl").empty());
    // A character cut by the end of the file.
    write_file(tmp / "cut.jsonl", usage_line(false, "m", "e") + "\n\xD0");
    EXPECT_TRUE(usage(tmp / "cut.jsonl").empty());
    // Unlike a missing database, a missing log produces no entry.
    EXPECT_TRUE(usage(tmp / "missing.jsonl").empty());
    std::filesystem::create_directory(tmp / "dir.jsonl");
    EXPECT_TRUE(usage(tmp / "dir.jsonl").empty());
}

TEST(FleetUsageLog, CharacterSplitAcrossReadChunksIsValid) {
    // Reads go in 1 MiB chunks; put a four-byte character across the first boundary.
    TempDir tmp;
    // The spaces fill 1048575 bytes, one less than 1 MiB, so the character's first byte ends the
    // first chunk and its other three start the second.
    std::string log(1048575, ' ');
    // This line feed splits the filler into two lines; with the usage line that makes the three
    // lines reported.
    log[1000] = '\n';
    log += "\xF0\x9F\xA9\xBA\n" + usage_line(false, "m", "🩺") + "\n";
    write_file(tmp / "llm_usage.jsonl", log);
    EXPECT_EQ(usage(tmp / "llm_usage.jsonl"),
              Anomalies{"⚠️ В последних 3 запросах LLM ошибок: **1** "
                        "(последняя: "
                        "`m: "
                        "🩺`)"});
}

TEST(FleetUsageLog, GigabyteSparseLogIsCheckedQuickly) {
    TempDir tmp;
    const auto path = tmp / "llm_usage.jsonl";
    std::string tail = "\n";
    // Entries 0, 40 and 80 fail, but the last 80 lines are 20 to 99, so entry 0 is out of the
    // window.
    for (int i = 0; i < 100; ++i) {
        tail += usage_line(i % 40 != 0, "m" + std::to_string(i), "e") + "\n";
    }
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extends the file to 1 GiB without writing data, so the hole reads as zero bytes and
        // takes hardly any disk space where the file system supports sparse files.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t{1} << 30),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    // The hole plus the first "\n" is one giant line far before the window: 80 lines, failures
    // at i = 40 and 80.
    EXPECT_EQ(usage(path),
              Anomalies{"⚠️ В последних 80 запросах LLM ошибок: **2** "
                        "(последняя: "
                        "`m80: "
                        "e`)"});
    // Only holes: one line of zero bytes, counted, not parsed.
    const auto holes = tmp / "holes.jsonl";
    {
        const int fd = ::open(holes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
    }
    EXPECT_TRUE(usage(holes).empty());
    // One limit spans the checks of both files, 2 GiB in nominal size.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{20});
}

TEST(FleetLiveSection, PrintsAllClearOrEveryEntry) {
    std::ostringstream clear;
    print_live_section({}, clear);
    EXPECT_EQ(
        clear.str(),
        "\n### 🩺 Проверка живой БД, навыков и телеметрии\n"
        "✅ **Аномалий не обнаружено:** зависших `tool_call_log`, фантомных "
        "сессий `*_null`, битых `SKILL.md` и утечек ключей нет.\n");
    std::ostringstream listed;
    // The prefix "- " is put before an entry whatever it starts with, so the already indented one
    // comes out with two dashes.
    print_live_section({"⚠️ head:", "  - `t`: `x`"}, listed);
    EXPECT_EQ(
        listed.str(),
        "\n### 🩺 Проверка живой БД, навыков и телеметрии\n"
        "- ⚠️ head:\n"
        "-   - `t`: `x`\n");
}

TEST(FleetLiveSection, EmptyDataDirectoryReportsOnlyTheMissingDatabase) {
    TempDir tmp;
    std::ostringstream out;
    // Takes the full path from the checks to the printed text. The absent usage log adds nothing,
    // so the absent database is the one entry, and that entry is enough to leave out the all-clear
    // line.
    print_live_section(anomaly_lines(run_live_checks(tmp.path())), out);
    EXPECT_EQ(
        out.str(),
        "\n### 🩺 Проверка живой БД, навыков и телеметрии\n"
        "- ⚠️ База `" +
            (tmp / "history.db").string() + "` не найдена\n");
}

} // namespace
} // namespace tavrin::local
