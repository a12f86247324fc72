/*
 * Runs the fleet-audit subcommand as a child process against a temporary home and data directory
 * and compares its output, mostly byte for byte, with text built in the test. The fixture supplies
 * the paths, a git wrapper with fixed identity and dates, and audit(), which starts the tool in
 * the same git environment. A test usually builds a repository first, then writes the marker,
 * database, skills or usage log that its case needs, and then runs the tool. Expected hashes and
 * diff statistics come from asking the same repository through git, so neither is hard-coded. The
 * marker file links the modes: mark-clean writes the HEAD hash there and the delta report reads it
 * as its baseline.
 */
#include "common/sqlite.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// The leading newline is part of the expected bytes: it puts an empty line between the delta
// section and this heading.
const std::string kLiveHeader =
    "\n### 🩺 Проверка живой БД, навыков и телеметрии\n";
// Expected as the last line when the live checks ran and found nothing. A check that could not run
// must keep it out of the report, just as a finding does.
const std::string kAllClear = "✅ **Аномалий не обнаружено:** зависших `tool_call_log`, фантомных "
                              "сессий `*_null`, битых `SKILL.md` и утечек ключей нет.\n";

// Tables with no rows, enough for the database checks to run and find nothing. The text ends in a
// semicolon so that tests can append further statements to it.
const char* const kSchema =
    "CREATE TABLE tool_call_log (tool_name TEXT, result_json TEXT, started_at INTEGER, "
    "finished_at INTEGER);"
    "CREATE TABLE sessions (id TEXT, updated_at INTEGER);"
    "CREATE TABLE skill_links (source_skill TEXT, target_skill TEXT);";

// Strips spaces and newlines from the end but only spaces from the front, so "abc\n" becomes
// "abc". The front matters for git diff --stat, whose lines start with a space: expected reports
// hold the statistic without the first one. Other white space, such as a carriage return, stays.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    while (!text.empty() && text.front() == ' ') {
        text.erase(0, 1);
    }
    return text;
}

// A home directory with the agent repository at ~/tavrin-agent and a data directory beside it.
class FleetAuditE2e : public ::testing::Test {
protected:
    // These helpers only compute paths and create nothing. Several tests rely on data() not
    // existing yet, so a test that opens a database there must create the directory first.
    fs::path home() const { return tmp_ / "home"; }
    fs::path repo() const { return home() / "tavrin-agent"; }
    fs::path data() const { return tmp_ / "data"; }
    fs::path marker() const { return data() / "last_audited_commit.txt"; }

    // Cuts git off from the configuration of the machine: no system file, an empty global file and
    // a HOME inside the temporary directory. The fixture's own git calls and the tool both get
    // these values, so both see the same repository under the same settings.
    std::map<std::string, std::optional<std::string>> git_env() const {
        return {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"HOME", home().string()}};
    }

    // Runs git in `dir` and returns its trimmed standard output. A failure is recorded with
    // EXPECT, which does not stop the test, so the caller still gets whatever was printed. The
    // identity is passed with -c because the isolated configuration has none and git commit needs
    // one.
    std::string git(const fs::path& dir, std::vector<std::string> args) {
        std::vector<std::string> argv{"git",
                                      "-C",
                                      dir.string(),
                                      "-c",
                                      "user.name=Audit Test",
                                      "-c",
                                      "user.email=audit@test.invalid"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env = git_env();
        // The seconds run from 10 to 59, so they always have two digits: the first commit gets 11,
        // the twelfth 22. Dates therefore rise with each commit until the fiftieth, which wraps
        // back to 10; a test with that many commits would lose the rising order.
        const auto date = "2024-03-01T10:00:" + std::to_string(10 + commits_ % 50) + " +0000";
        options.env["GIT_AUTHOR_DATE"] = date;
        options.env["GIT_COMMITTER_DATE"] = date;
        const auto run = run_process(argv, options);
        EXPECT_EQ(run.status, 0) << run.err;
        return trimmed(run.out);
    }

    void init_repo(const fs::path& dir) {
        fs::create_directories(dir);
        // The branch is named here so that it does not depend on git's built-in default.
        git(dir, {"init", "-q", "-b", "main"});
    }

    // Commits a change to file `name`; returns the full hash.
    std::string commit(const fs::path& dir, const std::string& name, const std::string& subject) {
        // The counter goes up before the write because it is part of the file's content. A second
        // commit to the same file name thus always has a change to record; without one, git commit
        // would fail. It also moves the commit date forward.
        ++commits_;
        write_file(dir / name, subject + " " + std::to_string(commits_) + "\n");
        git(dir, {"add", name});
        git(dir, {"commit", "-q", "-m", subject});
        return git(dir, {"rev-parse", "HEAD"});
    }

    // Lets git choose the abbreviation, which it lengthens when a short prefix is ambiguous.
    // Expected texts use this for HEAD and listed commits, whereas a baseline is shown as the
    // first seven characters of the marker text.
    std::string short_of(const std::string& rev) {
        return git(repo(), {"rev-parse", "--short", rev});
    }

    // Runs the tool with the fixture's environment filled in around `options`. emplace does not
    // replace an existing key, so a value set by the test wins: a test that sets TAVRIN_DATA_DIR
    // itself keeps its own directory, and the default data() applies only when the key is absent.
    RunResult audit(std::vector<std::string> extra = {}, RunOptions options = {}) {
        for (const auto& [k, v] : git_env()) {
            options.env.emplace(k, v);
        }
        options.env.emplace("TAVRIN_DATA_DIR", data().string());
        std::vector<std::string> args{"fleet-audit"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args, options);
    }

    // The whole live section for a data directory with no history.db and nothing else to report.
    // It has no all-clear line, since the database checks had nothing to run on.
    std::string missing_db_section() const {
        return kLiveHeader + "- ⚠️ База `" + (data() / "history.db").string() +
               "` не найдена\n";
    }

    TempDir tmp_;
    // Feeds both file contents and commit dates. GoogleTest builds a new fixture object for each
    // test, so it starts from zero every time.
    int commits_ = 0;
};

// With no marker there is no range to compare, so the report falls back to recent history: of five
// commits only fifth, fourth and third appear, newest first.
TEST_F(FleetAuditE2e, WithoutBaselineListsTheLastThreeCommits) {
    init_repo(repo());
    std::vector<std::string> subjects = {"first", "second", "third", "fourth", "fifth"};
    for (const auto& s : subjects) {
        commit(repo(), s + ".txt", s);
    }
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") +
                  "`)\n"
                  "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n"
                  "  • `" +
                  short_of("HEAD") +
                  " fifth`\n"
                  "  • `" +
                  short_of("HEAD~1") +
                  " fourth`\n"
                  "  • `" +
                  short_of("HEAD~2") + " third`\n" + missing_db_section());
}

TEST_F(FleetAuditE2e, MarkCleanThenDeltaReportsNoNewCommits) {
    init_repo(repo());
    const auto full = commit(repo(), "a.txt", "only");
    const auto mark = audit({"--mode", "mark-clean"});
    EXPECT_EQ(mark.status, 0) << mark.err;
    EXPECT_EQ(mark.out,
              "✅ Коммит `" + short_of("HEAD") + "` (`" + full + "`) отмечен как проверенный в `" +
                  marker().string() + "`.\n");
    // The marker holds the full hash and a newline, not the short form shown to the user, so it
    // stays unambiguous as the repository grows.
    EXPECT_EQ(read_file(marker()), full + "\n");
    // Marking the same HEAD again is not an error: the text is the same, and with --exit-status
    // the verdict is still 0.
    const auto checked = audit({"--mode", "mark-clean", "--exit-status"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, mark.out);

    // Surrounding white space in the marker changes nothing.
    write_file(marker(), "  " + full + " \r\n\n");
    // The option is written with an equals sign here, so this run also covers that spelling.
    const auto run = audit({"--mode=delta"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") +
                  "`)\n"
                  "- **Изменения кода (`git diff`):** новых коммитов после `" +
                  full.substr(0, 7) + "` нет ✅\n" + missing_db_section());
}

TEST_F(FleetAuditE2e, TwelveNewCommitsListTheTenNewestAndTheDiffStat) {
    init_repo(repo());
    const auto base = commit(repo(), "base.txt", "base");
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) {
        // i % 4 spreads twelve commits over file0.txt to file3.txt, three each. The diff statistic
        // then has four files for twelve commits, which tells a summary of the whole range apart
        // from one line per commit.
        commit(repo(), "file" + std::to_string(i % 4) + ".txt", "change " + std::to_string(i));
    }
    write_file(marker(), base + "\n");
    const auto stat = git(repo(), {"diff", "--stat", base + "..HEAD"});
    std::string want = "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") +
                       "`)\n"
                       "- **Изменения кода с `" +
                       base.substr(0, 7) + "` до `" + short_of("HEAD") + "`:**\n";
    // Change i sits at HEAD~(12 - i): change 12 is HEAD~0 and change 3 is HEAD~9, which makes ten
    // lines. Changes 2 and 1 are left out of the list, while the statistic below still covers
    // everything since the base.
    for (int i = 12; i >= 3; --i) {
        want += "  • `" + short_of("HEAD~" + std::to_string(12 - i)) + " change " +
                std::to_string(i) + "`\n";
    }
    want += "```text\n" + stat + "\n```\n" + missing_db_section();
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want);
}

// The marked commit is dropped by a reset and then physically removed, so the marker names an
// object the repository no longer has. The report must warn and still print the range line, with
// no commits or statistic under it, and exit with 0.
TEST_F(FleetAuditE2e, BaselineLostToRewrittenHistoryIsAWarningBeforeTheRangeLine) {
    init_repo(repo());
    commit(repo(), "a.txt", "kept");
    commit(repo(), "b.txt", "dropped");
    ASSERT_EQ(audit({"--mode", "mark-clean"}).status, 0);
    const auto dropped = trimmed(read_file(marker()));
    git(repo(), {"reset", "-q", "--hard", "HEAD~1"});
    commit(repo(), "c.txt", "rewritten");
    // The reflog still refers to the dropped commit after the reset, and gc keeps whatever a
    // reflog reaches. Expiring it first is what lets the prune below delete the object; in the
    // other order the baseline would still resolve.
    git(repo(), {"reflog", "expire", "--expire=now", "--all"});
    git(repo(), {"gc", "-q", "--prune=now"});
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") +
            "`)\n"
            "- ⚠️ Запрос к `git` не удался: fatal: Invalid revision range " +
            dropped + "..HEAD\n- **Изменения кода с `" + dropped.substr(0, 7) + "` до `" +
            short_of("HEAD") + "`:**\n" + missing_db_section());
}

TEST_F(FleetAuditE2e, MarkerTextIsNeverTakenAsAGitOption) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    const auto planted = tmp_ / "planted";
    // Without care, git diff would take this as its --output option and write a file.
    write_file(marker(), "--output=" + planted.string() + "\n");
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    // The marker text must reach git as a revision, so git's complaint quotes it with "..HEAD"
    // attached. The range line cuts the baseline to seven characters like a hash, which turns
    // "--output=…" into "--outpu".
    EXPECT_EQ(
        run.out,
        "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") +
            "`)\n"
            "- ⚠️ Запрос к `git` не удался: fatal: bad revision '--output=" +
            planted.string() +
            "..HEAD'\n"
            "- **Изменения кода с `--outpu` до `" +
            short_of("HEAD") + "`:**\n" + missing_db_section());
    // Both possible names are checked: the path as written in the marker, and the path with
    // "..HEAD" attached, which an option parser would see if it took the whole range as one
    // argument.
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_FALSE(fs::exists(planted.string() + "..HEAD"));
    EXPECT_FALSE(fs::exists(repo() / (planted.string() + "..HEAD")));

    // Garbage: NUL bytes and binary noise that still is UTF-8.
    write_file(marker(), std::string("\0--all\x01\n", 8));
    const auto garbage = audit();
    EXPECT_EQ(garbage.status, 0) << garbage.err;
    EXPECT_NE(garbage.out.find("- **Изменения кода с `"), std::string::npos);
}

// A linked worktree has a regular file named .git instead of a directory, so a root search that
// accepts only a directory would miss it. The mode in capitals is not taken for mark-clean: the
// delta runs and no marker appears.
TEST_F(FleetAuditE2e, WorktreeWithGitFileIsTheRootAndOtherModesRunTheDelta) {
    const auto main_repo = tmp_ / "main-repo";
    init_repo(main_repo);
    commit(main_repo, "a.txt", "main work");
    fs::create_directories(home());
    git(main_repo, {"worktree", "add", "-q", repo().string()});
    ASSERT_TRUE(fs::is_regular_file(repo() / ".git"));
    fs::create_directories(repo() / "Cargo.toml"); // a manifest name that is a directory
    const auto head = git(repo(), {"rev-parse", "--short", "HEAD"});
    const auto run = audit({"--mode", "MARK-CLEAN"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The heading speaks of the last three commits whatever the history holds; with a single
    // commit only one line follows it.
    EXPECT_EQ(run.out,
              "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + head +
                  "`)\n"
                  "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n"
                  "  • `" +
                  head + " main work`\n" + missing_db_section());
    EXPECT_FALSE(fs::exists(marker()));
}

// Not finding HEAD is a warning with status 0, not an error. The data directory is created all the
// same, but a marker is neither created nor emptied, so an earlier baseline survives a run that
// could not find a new one.
TEST_F(FleetAuditE2e, MarkCleanWithoutGitWarnsCreatesTheDirectoryAndKeepsTheMarker) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    RunOptions options;
    options.env["PATH"] = (tmp_ / "empty-bin").string(); // no git to be found
    // Two levels that do not exist yet, so the tool has to create the parents as well.
    options.env["TAVRIN_DATA_DIR"] = (data() / "nested" / "dir").string();
    const auto run = audit({"--mode", "mark-clean"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "⚠️ Не удалось определить HEAD репозитория "
              "tavrin-agent.\n");
    EXPECT_TRUE(fs::is_directory(data() / "nested" / "dir"));
    EXPECT_FALSE(fs::exists(data() / "nested" / "dir" / "last_audited_commit.txt"));

    write_file(marker(), "previous\n");
    options.env["TAVRIN_DATA_DIR"] = data().string();
    EXPECT_EQ(audit({"--mode", "mark-clean"}, options).status, 0);
    EXPECT_EQ(read_file(marker()), "previous\n");
}

// In contrast to a missing HEAD, a file system error ends the run with status 1, nothing on
// standard output, and the failed step with its cause on standard error.
TEST_F(FleetAuditE2e, MarkCleanReportsFileSystemErrors) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    write_file(tmp_ / "plain-file", "x");
    RunOptions options;
    // A directory cannot be created below a regular file, so this fails for root too, which a case
    // based on permissions would not.
    options.env["TAVRIN_DATA_DIR"] = (tmp_ / "plain-file" / "data").string();
    const auto run = audit({"--mode", "mark-clean"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: create directory " + (tmp_ / "plain-file" / "data").string() +
                  "\n\nCaused by:\n    Not a directory\n");

    fs::create_directories(marker()); // the marker's name is taken by a directory
    const auto blocked = audit({"--mode", "mark-clean"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.out, "");
    EXPECT_EQ(blocked.err,
              "Error: write " + marker().string() + "\n\nCaused by:\n    Is a directory\n");
}

TEST_F(FleetAuditE2e, FullReportWithFindingsInEverySource) {
    init_repo(repo());
    const auto base = commit(repo(), "a.txt", "base");
    commit(repo(), "b.txt", "skills update");
    write_file(marker(), base + "\n");

    const auto now = static_cast<long long>(std::time(nullptr));
    auto db = common::SqliteDb::open(data() / "history.db", common::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    // Gives the time `offset` seconds before now as text for the SQL below, so that each row's age
    // is fixed in relation to this run rather than to the calendar.
    const auto t = [&](long long offset) { return std::to_string(now - offset); };
    // Each row is placed inside the window of one check. The web_fetch error is about an hour old,
    // within 24 hours. The two shell calls have no finish time and began 7200 and 7300 seconds
    // ago, past the ten-minute limit, which gives the count of 2. The session ends in _null and is
    // 100 seconds old, within seven days. The recursive query yields 1 to 24, so router gets 24
    // links and is reported as an overloaded hub.
    ASSERT_FALSE(db->execute(
        "CREATE TABLE tool_call_log (tool_name TEXT, result_json TEXT, started_at INTEGER, "
        "finished_at INTEGER);"
        "CREATE TABLE sessions (id TEXT, updated_at INTEGER);"
        "CREATE TABLE skill_links (source_skill TEXT, target_skill TEXT);"
        "INSERT INTO tool_call_log VALUES ('web_fetch', 'Error: timeout after 30s', " +
        t(3600) + ", " + t(3500) + "), ('shell', NULL, " + t(7200) + ", NULL), ('shell', NULL, " +
        t(7300) +
        ", NULL);"
        "INSERT INTO sessions VALUES ('tg_null', " +
        t(100) +
        ");"
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 24) "
        "INSERT INTO skill_links SELECT 'router', 't' || n FROM c;"));

    // One file, so that the walk's directory order cannot change the order of the entries.
    write_file(data() / "skills" / "deploy" / "SKILL.md",
               "# Deploy\n```sh\nexport KEY=AIzaSyD3adB33fCaf3F00dBa5eBa11Zz\n");
    std::string log;
    for (int i = 0; i < 30; ++i) {
        // Only the 21st of 30 lines is a failure, with nine successes after it. The report must
        // therefore look back through the recent requests for the last error and not just read the
        // final line.
        log += i == 20 ? "{\"ok\":false,\"model\":\"gpt-x\",\"error\":\"429 Too Many Requests\"}\n"
                       : "{\"ok\":true,\"model\":\"gpt-x\"}\n";
    }
    write_file(data() / "llm_usage.jsonl", log);

    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto stat = git(repo(), {"diff", "--stat", base + "..HEAD"});
    // Findings come in a fixed order: database, skill files, usage log. The single skill file
    // yields two of them, one for its lone fence and one for the key, and the key finding names
    // the patterns and the file without repeating the key.
    EXPECT_EQ(
        run.out,
        "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") +
            "`)\n"
            "- **Изменения кода с `" +
            base.substr(0, 7) + "` до `" + short_of("HEAD") +
            "`:**\n"
            "  • `" +
            short_of("HEAD") +
            " skills update`\n"
            "```text\n" +
            stat + "\n```\n" + kLiveHeader +
            "- ❌ Зависших вызовов в `tool_call_log` (`finished_at IS NULL` > 10 мин): **2**\n"
            "- ⚠️ Ошибки инструментов за 24ч (**1** последних):\n"
            "-   - `web_fetch`: `Error: timeout after 30s`\n"
            "- ❌ Новых фантомных сессий `*_null` за 7д: **1**\n"
            "- ⚠️ Перегруженные хабы в `skill_links`: `router` (24)\n"
            "- ❌ Незакрытый блок ``` (fences=1) в `deploy/SKILL.md`\n"
            "- ❌ Обнаружен открытый API-ключ (`sk-`/`AIzaSy`) в `deploy/SKILL.md`\n"
            "- ⚠️ В последних 30 запросах LLM ошибок: **1** (последняя: "
            "`gpt-x: "
            "429 "
            "Too "
            "Many "
            "Requests`)\n");
}

// Every source is present and in order: empty tables, a skill whose two fences pair up, and a log
// with one success. Leaving out the database would already replace the all-clear with a finding.
TEST_F(FleetAuditE2e, HealthyDataGivesTheAllClearLine) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    fs::create_directories(data());
    auto db = common::SqliteDb::open(data() / "history.db", common::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->execute(kSchema));
    write_file(data() / "skills" / "ok" / "SKILL.md", "```\nfine\n```\n");
    write_file(data() / "llm_usage.jsonl", "{\"ok\":true}\n");
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(kLiveHeader + kAllClear)) << run.out;
}

TEST_F(FleetAuditE2e, MarkCleanNeverWritesThroughALinkOrIntoAFifo) {
    init_repo(repo());
    const auto head = commit(repo(), "a.txt", "one");
    fs::create_directories(data());
    // Expects the marking to fail with the given cause and print nothing on standard output. What
    // stood at the marker's path, or behind it, is for the caller to check afterwards.
    const auto refused = [&](const std::string& cause) {
        const auto run = audit({"--mode", "mark-clean"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "Error: write " + marker().string() + "\n\nCaused by:\n    " + cause + "\n");
    };
    const std::string link_cause =
        "it is a symbolic link, which is never followed; remove it and run again";

    write_file(tmp_ / "precious.txt", "keep me\n");
    // Writing through this link would overwrite the file it points to, so the content is compared
    // after the refusal.
    fs::create_symlink(tmp_ / "precious.txt", marker());
    refused(link_cause);
    EXPECT_EQ(read_file(tmp_ / "precious.txt"), "keep me\n");
    fs::remove(marker());

    // exists() follows links and reports false for this one, so a check built on it would take the
    // path as free, and a plain creating open would then make the target file.
    fs::create_symlink(tmp_ / "created-by-link.txt", marker()); // dangling
    refused(link_cause);
    EXPECT_FALSE(fs::exists(tmp_ / "created-by-link.txt"));
    fs::remove(marker());

    // Opening a FIFO for writing normally waits until a reader appears. With no reader here, a
    // tool that simply opened the marker would hang the test.
    ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
    refused("it is not a regular file; remove it and run again"); // returns, never blocks
    fs::remove(marker());

    // A regular marker is replaced whole, and no temporary file is left behind.
    write_file(marker(), "an older and much longer baseline text\n");
    EXPECT_EQ(audit({"--mode", "mark-clean"}).status, 0);
    EXPECT_EQ(read_file(marker()), head + "\n");
    // The new marker must be the only entry in the data directory. This works because the test
    // puts no database, skills or log there.
    EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 1);
}

TEST_F(FleetAuditE2e, ChecksThatCouldNotRunNeverGiveTheAllClear) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    fs::create_directories(data());
    std::string junk;
    for (int i = 0; i < 8192; ++i) {
        // The first byte comes out as 13, which cannot begin SQLite's header, so the file is
        // rejected as not a database. The file must have content: SQLite treats an empty one as a
        // new, empty database, and the test would not get this error.
        junk.push_back(static_cast<char>((i * 7919 + 13) % 251));
    }
    write_file(data() / "history.db", junk);
    auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Аномалий не обнаружено"), std::string::npos) << run.out;
    EXPECT_NE(
        run.out.find(
            "- ⚠️ Не выполнена проверка «зависшие вызовы в "
            "`tool_call_log`»: "
            "не "
            "удалось открыть базу (`file is not a database`)\n"),
        std::string::npos)
        << run.out;

    // Another connection holds the write lock for the whole run: the checks say the base is busy.
    fs::remove(data() / "history.db");
    auto db = common::SqliteDb::open(data() / "history.db", common::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    // The schema is committed statement by statement before BEGIN, so the tables exist. The
    // transaction is left open on purpose: `db` must stay alive and uncommitted while the tool
    // runs, or the lock is gone. With SQLite's default journal an exclusive lock keeps out readers
    // as well.
    ASSERT_FALSE(db->execute(std::string(kSchema) + "BEGIN EXCLUSIVE;"
                                                    "INSERT INTO sessions VALUES ('a', 1);"));
    run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    // Each of the four database checks reports the lock on its own line, so a reader can see which
    // ones are missing. Matching from the heading to the end also proves that no all-clear
    // follows.
    EXPECT_TRUE(run.out.ends_with(
        kLiveHeader +
        "- ⚠️ Не выполнена проверка «зависшие вызовы в "
        "`tool_call_log`»: база занята (`database "
        "is locked`)\n"
        "- ⚠️ Не выполнена проверка «ошибки инструментов "
        "в `tool_call_log`»: база занята "
        "(`database is locked`)\n"
        "- ⚠️ Не выполнена проверка «фантомные сессии "
        "`*_null`»: база занята (`database is "
        "locked`)\n"
        "- ⚠️ Не выполнена проверка «перегруженные хабы "
        "в `skill_links`»: база занята "
        "(`database is locked`)\n"))
        << run.out;
}

// Two causes of an unknown HEAD get different warnings: first the repository exists but git is not
// on PATH, then git is available but the repository is gone. In both, the heading shows n/a and
// the list of recent commits stays empty.
TEST_F(FleetAuditE2e, MissingGitOrRepositoryIsSaidInTheDeltaSection) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    RunOptions options;
    options.env["PATH"] = (tmp_ / "empty-bin").string();
    auto run = audit({}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `n/a`)\n"
              "- ⚠️ `git` не найден в `PATH`: изменения кода не "
              "проверены.\n"
              "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n" +
                  missing_db_section());

    fs::remove_all(repo());
    run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `n/a`)\n"
              "- ⚠️ Репозиторий `" +
                  repo().string() +
                  "` не найден: изменения кода не проверены.\n"
                  "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 "
                  "коммита):\n" +
                  missing_db_section());
}

TEST_F(FleetAuditE2e, SnippetsHideSecretsAndReportTextCannotForgeLines) {
    init_repo(repo());
    // The subject carries the escape and bell characters of a terminal title sequence. Printed as
    // they are, they would act on the reader's terminal; the report is expected to show U+FFFD in
    // place of each.
    commit(repo(), "a.txt", "fix\x1b]0;owned\x07 title");
    const auto now = static_cast<long long>(std::time(nullptr));
    fs::create_directories(data());
    auto db = common::SqliteDb::open(data() / "history.db", common::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    // One row has a key inside its error text, the other a bearer token plus a carriage return in
    // the tool name that would let the rest of the name pass for a separate report line. Both
    // began about a minute ago, well within the 24-hour window.
    ASSERT_FALSE(db->execute(
        std::string(kSchema) +
        "INSERT INTO tool_call_log VALUES ('web', 'Error: key sk-proj-AbCdEfGh1234567890XyZ "
        "rejected', " +
        std::to_string(now - 60) + ", " + std::to_string(now - 50) +
        ");"
        "INSERT INTO tool_call_log VALUES ('x' || char(13) || '- ✅ fake', 'Error " +
        "Authorization: Bearer abcdefghijkl', " + std::to_string(now - 70) + ", " +
        std::to_string(now - 50) + ");"));
    write_file(
        data() / "llm_usage.jsonl",
        "{\"ok\":false,\"model\":\"m\",\"error\":\"bad key AIzaSyD3adB33fCaf3F00dBa5eBa11Zz\"}\n");
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    // These fragments lie just behind the part of each key that may be shown: "sk-proj…" and
    // "AIzaSyD3ad…" are expected, and nothing further. Searching the whole output also covers
    // sections that the closing comparison does not reach.
    EXPECT_EQ(run.out.find("1234567890"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("B33f"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  • `" + short_of("HEAD") + " fix\uFFFD]0;owned\uFFFD title`\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(run.out.ends_with(
        kLiveHeader +
        "- ⚠️ Ошибки инструментов за 24ч (**2** последних):\n"
        "-   - `web`: `Error: key sk-proj… rejected`\n"
        "-   - `x\uFFFD- ✅ fake`: `Error Authorization: Bear…`\n"
        "- ⚠️ В последних 1 запросах LLM ошибок: **1** "
        "(последняя: "
        "`m: "
        "bad "
        "key "
        "AIzaSyD3ad…`)\n"))
        << run.out;
}

// With --since-last the tool keeps its previous report's state in the data directory. The first
// run has nothing to compare with and prints the full report, an unchanged one prints nothing, and
// a changed one marks the new lines. The steps depend on each other, since each such run moves the
// saved state on.
TEST_F(FleetAuditE2e, SinceLastTellsOnlyOfANewCommit) {
    init_repo(repo());
    commit(repo(), "a.txt", "first");
    const auto first = audit({"--since-last"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, audit().out);
    EXPECT_TRUE(fs::is_regular_file(data() / "fleet-audit.since-last.json"));

    const auto unchanged = audit({"--since-last"});
    EXPECT_EQ(unchanged.status, 0) << unchanged.err;
    EXPECT_EQ(unchanged.out, "");

    commit(repo(), "b.txt", "second");
    const auto changed = audit({"--since-last"});
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.out.find("🆕   • `" + short_of("HEAD") + " second`\n"), std::string::npos)
        << changed.out;
    // The database line did not change and stays unmarked.
    EXPECT_NE(changed.out.find("\n- ⚠️ База `"), std::string::npos) << changed.out;
    // The changed report has been saved as the new state, so the same commit is not announced
    // twice.
    EXPECT_EQ(audit({"--since-last"}).out, "");

    // The combination is refused before anything is marked, hence the check that no marker exists.
    const auto marking = audit({"--mode", "mark-clean", "--since-last"});
    EXPECT_EQ(marking.status, 1);
    EXPECT_EQ(marking.err,
              "Error: --since-last applies to the delta report, not to --mode mark-clean\n");
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(FleetAuditE2e, JsonReportCarriesTheSameFacts) {
    init_repo(repo());
    const auto base = commit(repo(), "a.txt", "base");
    commit(repo(), "b.txt", "next");
    write_file(marker(), base + "\n");
    write_file(data() / "skills" / "s" / "SKILL.md", "```\n");
    const auto run = audit({"--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.out.ends_with("\n"));
    // The report is one line closed by a newline, so a line-based consumer can read it as a single
    // record.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["mode"], "delta");
    const auto& repository = report["repository"];
    EXPECT_EQ(repository["root"], repo().string());
    EXPECT_TRUE(repository["problem"].is_null());
    EXPECT_EQ(repository["head_short"], short_of("HEAD"));
    EXPECT_EQ(repository["baseline"], base);
    EXPECT_EQ(repository["delta"], "changes");
    EXPECT_EQ(repository["commits"], nlohmann::json::array({short_of("HEAD") + " next"}));
    EXPECT_EQ(repository["diff_stat"], git(repo(), {"diff", "--stat", base + "..HEAD"}));
    // nlohmann::json reads a braced list of pairs that start with a string as an object and other
    // lists as an array, so this is an array of two objects. The order counts in the comparison:
    // the database comes before the skills.
    const nlohmann::json findings = {
        {{"kind", "database_missing"}, {"path", (data() / "history.db").string()}},
        {{"kind", "unclosed_fence"}, {"path", "s/SKILL.md"}, {"fences", 1}}};
    EXPECT_EQ(report["live_checks"]["findings"], findings);
    EXPECT_EQ(report["live_checks"]["all_clear"], false);

    const auto marked = audit({"--mode", "mark-clean", "--json"});
    EXPECT_EQ(marked.status, 0) << marked.err;
    const auto mark = nlohmann::json::parse(marked.out);
    EXPECT_EQ(mark["mode"], "mark-clean");
    EXPECT_EQ(mark["marked"], true);
    EXPECT_EQ(mark["head_full"], git(repo(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(mark["marker"], marker().string());
}

// Each row runs the audit as text and as JSON, both with and without --exit-status, and then
// doctor on the same repository. The option may change the status but not the text, and all forms
// must agree on whether git failed.
TEST_F(FleetAuditE2e, FailingGitQueriesAndUnknownModesAreSaid) {
    init_repo(repo());
    const auto full = commit(repo(), "a.txt", "one");
    // Must be read before the ownership probe below: once the repository belongs to another user,
    // git refuses to answer the fixture as well.
    const auto head = short_of("HEAD");
    const std::string delta_head = "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + head + "`)\n";
    struct Case {
        const char* name;
        std::string marker; // "" leaves no marker
        bool foreign_owner; // the repository belongs to another user
        std::vector<std::string> args;
        std::string out_starts; // the delta section's first lines
        std::string err;        // standard error
        const char* problem;    // repository.problem of --json (nullptr: null)
        std::string git_error;  // the start of repository.git_error ("" : null)
        int verdict;            // the status with --exit-status
    };
    // Healthy live data, so that only the repository decides the verdict.
    fs::create_directories(data());
    auto db = common::SqliteDb::open(data() / "history.db", common::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->execute(kSchema));
    // Only root can give the repository to another user (and, in a user namespace, only to a
    // user mapped there); each case sets the owner it needs.
    const bool can_chown = ::geteuid() == 0 && ::chown(repo().c_str(), 65534, 65534) == 0;
    const std::string refused =
        "fatal: detected dubious ownership in repository at '" + repo().string() + "'";
    const Case cases[] = {
        {"a repository owned by another user",
         "",
         true,
         {},
         "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `n/a`)\n- ⚠️ Запрос к `git` не удался: " +
             refused +
             "\n- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n",
         "",
         "git_failed",
         refused,
         4},
        {"a baseline git does not know",
         "0123456789abcdef0123456789abcdef01234567",
         false,
         {},
         delta_head + "- ⚠️ Запрос к `git` не удался: fatal: ",
         "",
         "git_failed",
         "fatal: ",
         4},
        {"a healthy repository (no warning)",
         full,
         false,
         {},
         delta_head + "- **Изменения кода (`git diff`):** новых коммитов после `" +
             full.substr(0, 7) + "` нет ✅\n",
         "",
         nullptr,
         "",
         0},
        {"an unknown mode runs the delta with a warning",
         full,
         false,
         {"--mode", "mark_clean"},
         delta_head + "- **Изменения кода (`git diff`):** новых коммитов после `" +
             full.substr(0, 7) + "` нет ✅\n",
         "warning: 'mark_clean' is not a known value for '--mode <MODE>' (known values: delta, "
         "mark-clean); did you mean 'mark-clean'?\n",
         nullptr,
         "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign_owner && !can_chown) {
            continue;
        }
        // Rows share one repository and data directory, so the marker of the previous row has to
        // go before this row's own is written.
        fs::remove(marker());
        if (!c.marker.empty()) {
            write_file(marker(), c.marker + "\n");
        }
        // The owner is set for every row, not only the foreign one, because the probe and the
        // first row leave the repository with another user. The .git directory is changed along
        // with the root so that both always have the same owner.
        const auto owner = c.foreign_owner ? 65534 : ::getuid();
        ASSERT_EQ(::chown(repo().c_str(), owner, owner), 0);
        ASSERT_EQ(::chown((repo() / ".git").c_str(), owner, owner), 0);

        const auto run = audit(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        // Only the start is compared: after "fatal: " the rest of git's message for an unknown
        // baseline is left open, and the live section is not what these rows are about.
        EXPECT_TRUE(run.out.starts_with(c.out_starts)) << run.out;
        EXPECT_EQ(run.err, c.err);
        auto checked_args = c.args;
        checked_args.emplace_back("--exit-status");
        const auto checked = audit(checked_args);
        EXPECT_EQ(checked.status, c.verdict) << checked.err;
        EXPECT_EQ(checked.out, run.out);

        auto json_args = c.args;
        json_args.emplace_back("--json");
        const auto json_run = audit(json_args);
        ASSERT_EQ(json_run.status, 0) << json_run.err;
        // A copy, not a reference: the parsed document is a temporary and is gone after this
        // statement.
        const auto repository = nlohmann::json::parse(json_run.out)["repository"];
        json_args.emplace_back("--exit-status");
        EXPECT_EQ(audit(json_args).status, c.verdict);
        if (c.problem == nullptr) {
            EXPECT_TRUE(repository["problem"].is_null()) << repository;
            EXPECT_TRUE(repository["git_error"].is_null()) << repository;
        } else {
            EXPECT_EQ(repository["problem"], c.problem);
            EXPECT_TRUE(repository["git_error"].get<std::string>().starts_with(c.git_error))
                << repository;
        }

        // doctor asks git the same first question.
        RunOptions options;
        for (const auto& [k, v] : git_env()) {
            options.env.emplace(k, v);
        }
        const auto doctor = run_tool({"doctor"}, options);
        // Only the foreign row gets a cross. The row with an unknown baseline has a git problem in
        // the audit but a tick here, because doctor asks only for HEAD, which that repository can
        // answer.
        const auto item =
            (c.problem != nullptr && c.foreign_owner ? "✗" : "✓") +
            std::string(" agent repository: ") + repo().string() + "\n    " +
            (c.foreign_owner ? "git -C " + repo().string() + " rev-parse HEAD failed: " + refused
                             : std::string("has Cargo.toml or .git"));
        EXPECT_NE(doctor.out.find(item), std::string::npos) << item << "\n--- in:\n" << doctor.out;
    }

    if (!can_chown) {
        // This leaves the test at once, but only after the loop, so the rows that need no root
        // have already been checked.
        GTEST_SKIP() << "the rows of a repository owned by another user need root (chown)";
    }
    // mark-clean says why it found no HEAD, and records nothing.
    fs::remove(marker());
    // The last row gave the repository back to the test's user, so it has to be handed over again
    // for git to refuse it.
    ASSERT_EQ(::chown(repo().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((repo() / ".git").c_str(), 65534, 65534), 0);
    const auto mark = audit({"--mode", "mark-clean"});
    EXPECT_EQ(mark.status, 0) << mark.err;
    EXPECT_EQ(
        mark.out,
        "⚠️ Не удалось определить HEAD репозитория tavrin-agent.\n"
        "⚠️ Запрос к `git` не удался: " +
            refused + "\n");
    EXPECT_FALSE(fs::exists(marker()));
    const auto unmarked = audit({"--mode", "mark-clean", "--exit-status"});
    // The same run exits with 0 without the option and 4 with it: HEAD could not be determined, so
    // there is no verdict on the repository, though the printed text is identical.
    EXPECT_EQ(unmarked.status, 4) << unmarked.err;
    EXPECT_EQ(unmarked.out, mark.out);
    EXPECT_FALSE(fs::exists(marker()));
}

} // namespace
} // namespace tavrin::testing
