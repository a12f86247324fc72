#include "common/sqlite.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

const std::string kLiveHeader = "\n### 🩺 Проверка живой БД, навыков и телеметрии\n";
const std::string kAllClear = "✅ **Аномалий не обнаружено:** зависших `tool_call_log`, фантомных "
                              "сессий `*_null`, битых `SKILL.md` и утечек ключей нет.\n";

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
    fs::path home() const { return tmp_ / "home"; }
    fs::path repo() const { return home() / "tavrin-agent"; }
    fs::path data() const { return tmp_ / "data"; }
    fs::path marker() const { return data() / "last_audited_commit.txt"; }

    std::map<std::string, std::optional<std::string>> git_env() const {
        return {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                {"HOME", home().string()}};
    }

    std::string git(const fs::path& dir, std::vector<std::string> args) {
        std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.name=Audit Test",
                                      "-c", "user.email=audit@test.invalid"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env = git_env();
        const auto date = "2024-03-01T10:00:" + std::to_string(10 + commits_ % 50) + " +0000";
        options.env["GIT_AUTHOR_DATE"] = date;
        options.env["GIT_COMMITTER_DATE"] = date;
        const auto run = run_process(argv, options);
        EXPECT_EQ(run.status, 0) << run.err;
        return trimmed(run.out);
    }

    void init_repo(const fs::path& dir) {
        fs::create_directories(dir);
        git(dir, {"init", "-q", "-b", "main"});
    }

    // Commits a change to file `name`; returns the full hash.
    std::string commit(const fs::path& dir, const std::string& name, const std::string& subject) {
        ++commits_;
        write_file(dir / name, subject + " " + std::to_string(commits_) + "\n");
        git(dir, {"add", name});
        git(dir, {"commit", "-q", "-m", subject});
        return git(dir, {"rev-parse", "HEAD"});
    }

    std::string short_of(const std::string& rev) { return git(repo(), {"rev-parse", "--short", rev}); }

    RunResult audit(std::vector<std::string> extra = {}, RunOptions options = {}) {
        for (const auto& [k, v] : git_env()) {
            options.env.emplace(k, v);
        }
        options.env.emplace("TAVRIN_DATA_DIR", data().string());
        std::vector<std::string> args{"fleet-audit"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args, options);
    }

    std::string missing_db_section() const {
        return kLiveHeader + "- ⚠️ База `" + (data() / "history.db").string() + "` не найдена\n";
    }

    TempDir tmp_;
    int commits_ = 0;
};

TEST_F(FleetAuditE2e, WithoutBaselineListsTheLastThreeCommits) {
    init_repo(repo());
    std::vector<std::string> subjects = {"first", "second", "third", "fourth", "fifth"};
    for (const auto& s : subjects) {
        commit(repo(), s + ".txt", s);
    }
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") + "`)\n"
                       "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n"
                       "  • `" + short_of("HEAD") + " fifth`\n"
                       "  • `" + short_of("HEAD~1") + " fourth`\n"
                       "  • `" + short_of("HEAD~2") + " third`\n" +
                       missing_db_section());
}

TEST_F(FleetAuditE2e, MarkCleanThenDeltaReportsNoNewCommits) {
    init_repo(repo());
    const auto full = commit(repo(), "a.txt", "only");
    const auto mark = audit({"--mode", "mark-clean"});
    EXPECT_EQ(mark.status, 0) << mark.err;
    EXPECT_EQ(mark.out, "✅ Коммит `" + short_of("HEAD") + "` (`" + full +
                            "`) отмечен как проверенный в `" + marker().string() + "`.\n");
    EXPECT_EQ(read_file(marker()), full + "\n");

    // Surrounding white space in the marker changes nothing.
    write_file(marker(), "  " + full + " \r\n\n");
    const auto run = audit({"--mode=delta"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") + "`)\n"
                       "- **Изменения кода (`git diff`):** новых коммитов после `" +
                           full.substr(0, 7) + "` нет ✅\n" + missing_db_section());
}

TEST_F(FleetAuditE2e, TwelveNewCommitsListTheTenNewestAndTheDiffStat) {
    init_repo(repo());
    const auto base = commit(repo(), "base.txt", "base");
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) {
        commit(repo(), "file" + std::to_string(i % 4) + ".txt", "change " + std::to_string(i));
    }
    write_file(marker(), base + "\n");
    const auto stat = git(repo(), {"diff", "--stat", base + "..HEAD"});
    std::string want = "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") + "`)\n"
                       "- **Изменения кода с `" + base.substr(0, 7) + "` до `" +
                       short_of("HEAD") + "`:**\n";
    for (int i = 12; i >= 3; --i) {
        want += "  • `" + short_of("HEAD~" + std::to_string(12 - i)) + " change " +
                std::to_string(i) + "`\n";
    }
    want += "```text\n" + stat + "\n```\n" + missing_db_section();
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want);
}

TEST_F(FleetAuditE2e, BaselineLostToRewrittenHistoryShowsOnlyTheRangeLine) {
    init_repo(repo());
    commit(repo(), "a.txt", "kept");
    commit(repo(), "b.txt", "dropped");
    ASSERT_EQ(audit({"--mode", "mark-clean"}).status, 0);
    const auto dropped = trimmed(read_file(marker()));
    git(repo(), {"reset", "-q", "--hard", "HEAD~1"});
    commit(repo(), "c.txt", "rewritten");
    git(repo(), {"reflog", "expire", "--expire=now", "--all"});
    git(repo(), {"gc", "-q", "--prune=now"});
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") + "`)\n"
                       "- **Изменения кода с `" + dropped.substr(0, 7) + "` до `" +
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
    EXPECT_EQ(run.out, "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") + "`)\n"
                       "- **Изменения кода с `--outpu` до `" + short_of("HEAD") + "`:**\n" +
                       missing_db_section());
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_FALSE(fs::exists(planted.string() + "..HEAD"));
    EXPECT_FALSE(fs::exists(repo() / (planted.string() + "..HEAD")));

    // Garbage: NUL bytes and binary noise that still is UTF-8.
    write_file(marker(), std::string("\0--all\x01\n", 8));
    const auto garbage = audit();
    EXPECT_EQ(garbage.status, 0) << garbage.err;
    EXPECT_NE(garbage.out.find("- **Изменения кода с `"), std::string::npos);
}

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
    EXPECT_EQ(run.out, "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + head + "`)\n"
                       "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n"
                       "  • `" + head + " main work`\n" + missing_db_section());
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(FleetAuditE2e, MarkCleanWithoutGitWarnsCreatesTheDirectoryAndKeepsTheMarker) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    RunOptions options;
    options.env["PATH"] = (tmp_ / "empty-bin").string(); // no git to be found
    options.env["TAVRIN_DATA_DIR"] = (data() / "nested" / "dir").string();
    const auto run = audit({"--mode", "mark-clean"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "⚠️ Не удалось определить HEAD репозитория tavrin-agent.\n");
    EXPECT_TRUE(fs::is_directory(data() / "nested" / "dir"));
    EXPECT_FALSE(fs::exists(data() / "nested" / "dir" / "last_audited_commit.txt"));

    write_file(marker(), "previous\n");
    options.env["TAVRIN_DATA_DIR"] = data().string();
    EXPECT_EQ(audit({"--mode", "mark-clean"}, options).status, 0);
    EXPECT_EQ(read_file(marker()), "previous\n");
}

TEST_F(FleetAuditE2e, MarkCleanReportsFileSystemErrors) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    write_file(tmp_ / "plain-file", "x");
    RunOptions options;
    options.env["TAVRIN_DATA_DIR"] = (tmp_ / "plain-file" / "data").string();
    const auto run = audit({"--mode", "mark-clean"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: create directory " + (tmp_ / "plain-file" / "data").string() +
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
    const auto t = [&](long long offset) { return std::to_string(now - offset); };
    ASSERT_FALSE(db->execute(
        "CREATE TABLE tool_call_log (tool_name TEXT, result_json TEXT, started_at INTEGER, "
        "finished_at INTEGER);"
        "CREATE TABLE sessions (id TEXT, updated_at INTEGER);"
        "CREATE TABLE skill_links (source_skill TEXT, target_skill TEXT);"
        "INSERT INTO tool_call_log VALUES ('web_fetch', 'Error: timeout after 30s', " + t(3600) +
        ", " + t(3500) + "), ('shell', NULL, " + t(7200) + ", NULL), ('shell', NULL, " + t(7300) +
        ", NULL);"
        "INSERT INTO sessions VALUES ('tg_null', " + t(100) + ");"
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 24) "
        "INSERT INTO skill_links SELECT 'router', 't' || n FROM c;"));

    // One file, so that the walk's directory order cannot change the order of the entries.
    write_file(data() / "skills" / "deploy" / "SKILL.md",
               "# Deploy\n```sh\nexport KEY=AIzaSyD3adB33fCaf3F00dBa5eBa11Zz\n");
    std::string log;
    for (int i = 0; i < 30; ++i) {
        log += i == 20 ? "{\"ok\":false,\"model\":\"gpt-x\",\"error\":\"429 Too Many Requests\"}\n"
                       : "{\"ok\":true,\"model\":\"gpt-x\"}\n";
    }
    write_file(data() / "llm_usage.jsonl", log);

    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto stat = git(repo(), {"diff", "--stat", base + "..HEAD"});
    EXPECT_EQ(run.out,
              "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `" + short_of("HEAD") + "`)\n"
              "- **Изменения кода с `" + base.substr(0, 7) + "` до `" + short_of("HEAD") + "`:**\n"
              "  • `" + short_of("HEAD") + " skills update`\n"
              "```text\n" + stat + "\n```\n" + kLiveHeader +
              "- ❌ Зависших вызовов в `tool_call_log` (`finished_at IS NULL` > 10 мин): **2**\n"
              "- ⚠️ Ошибки инструментов за 24ч (**1** последних):\n"
              "-   - `web_fetch`: `Error: timeout after 30s`\n"
              "- ❌ Новых фантомных сессий `*_null` за 7д: **1**\n"
              "- ⚠️ Перегруженные хабы в `skill_links`: `router` (24)\n"
              "- ❌ Незакрытый блок ``` (fences=1) в `deploy/SKILL.md`\n"
              "- ❌ Обнаружен открытый API-ключ (`sk-`/`AIzaSy`) в `deploy/SKILL.md`\n"
              "- ⚠️ В последних 30 запросах LLM ошибок: **1** (последняя: `gpt-x: 429 Too Many "
              "Requests`)\n");
}

TEST_F(FleetAuditE2e, HealthyDataGivesTheAllClearLine) {
    init_repo(repo());
    commit(repo(), "a.txt", "one");
    fs::create_directories(data());
    auto db = common::SqliteDb::open(data() / "history.db", common::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->execute("CREATE TABLE tool_call_log (tool_name TEXT, result_json TEXT, "
                             "started_at INTEGER, finished_at INTEGER);"));
    write_file(data() / "skills" / "ok" / "SKILL.md", "```\nfine\n```\n");
    write_file(data() / "llm_usage.jsonl", "{\"ok\":true}\n");
    const auto run = audit();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(kLiveHeader + kAllClear)) << run.out;
}

} // namespace
} // namespace tavrin::testing
