/*
 * Follows an audit marker file on its way to the delta report: finding the repository root,
 * reading the baseline, comparing it with the two heads, choosing the git queries and rendering
 * the outcome as Markdown. FakeGit stands in for the real program, so argument lists are compared
 * exactly and no repository is needed. plan_delta runs the queries and fills a DeltaPlan;
 * render_delta gets nothing but that plan, which lets the rendering cases be written by hand. One
 * test near the end joins the steps, from the marker's bytes to the finished text.
 */
#include "local/fleet_audit.hpp"
#include "support/temp_dir.hpp"
#include "tavrin_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::local {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FleetRepoRoot, ManifestFileOrGitEntryMakesTheHomeCandidateTheRoot) {
    TempDir tmp;
    const auto root = tmp / "tavrin-agent";
    // Neither: the home candidate is still returned as the fallback.
    std::filesystem::create_directories(root);
    EXPECT_EQ(find_repo_root(tmp.path()), root);
    // A manifest that is a directory does not count; a ".git" file (a worktree) does.
    std::filesystem::create_directories(root / config::kAgentManifest);
    // Git puts such a one-line file in a linked worktree where a normal clone has a directory. The
    // path it names leads out of the test directory, and the root is still the directory that
    // holds the file.
    write_file(root / ".git", "gitdir: /elsewhere/.git/worktrees/x\n");
    EXPECT_EQ(find_repo_root(tmp.path()), root);
    // An empty home joins to the relative candidate.
    EXPECT_EQ(find_repo_root(""), std::filesystem::path("tavrin-agent"));
}

// Whatever is wrong with the marker, the result is the same empty string, so a caller has one case
// to handle: plan_delta turns an empty baseline into DeltaKind::NoBaseline.
TEST(FleetBaseline, MarkerIsTrimmedAndBadMarkersMeanNoBaseline) {
    TempDir tmp;
    const auto marker = tmp / "last_audited_commit.txt";
    struct Case {
        std::string content;
        std::string want;
    };
    // One invalid byte rejects the whole content: "abc\xff\n" does not become "abc". Trimming
    // touches the two ends alone, so "two\nlines\n" loses its last line feed and keeps the inner
    // one.
    const Case cases[] = {
        {"0123456789abcdef\n", "0123456789abcdef"},
        {"\u00a0 abc123 \r\n\n", "abc123"},
        {"abc\xff\n", ""},
        {"", ""},
        {"two\nlines\n", "two\nlines"},
        {"\xff\xfe\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(marker, c.content);
        EXPECT_EQ(read_baseline(marker), c.want);
    }
    EXPECT_EQ(read_baseline(tmp / "missing.txt"), "");
    EXPECT_EQ(read_baseline(tmp.path()), ""); // a directory
    // A plain blocking open of a FIFO for reading waits until somebody opens it for writing, and
    // nobody does here, so a regression would hang the run. ASSERT is needed because without the
    // FIFO the next line would merely test a path that does not exist.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_baseline(tmp / "fifo"), ""); // returns at once instead of waiting for a writer
}

TEST(FleetBaseline, UpToDateWhenBaselineBeginsWithShortOrEqualsFull) {
    struct Case {
        std::string_view baseline, short_head, full_head;
        bool up_to_date;
    };
    // Two independent ways lead to true, and an absent short head must not count as a match. Any
    // string begins with the empty string, so a bare prefix test would call the fifth case up to
    // date. The second case differs from the full head after seven characters and still counts,
    // because the short head alone decides it.
    constexpr Case kCases[] = {
        {"abc1234def", "abc1234", "abc1234def", true},
        {"abc1234fff", "abc1234", "abc1234def", true}, // begins with short
        {"abc12", "abc1234", "abc1234def", false},     // a prefix of short is not enough
        {"abc1234def", "", "abc1234def", true},        // equals full
        {"abc1234def", "", "", false},
        {"zzz", "abc1234", "abc1234def", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.baseline);
        EXPECT_EQ(is_up_to_date(c.baseline, c.short_head, c.full_head), c.up_to_date);
    }
}

// Stands in for git: answers by subcommand and records every argument list it was given.
class FakeGit {
public:
    explicit FakeGit(std::map<std::string, std::string> answers = {})
        : answers_(std::move(answers)) {}

    GitRunner runner() {
        // The lambda keeps a pointer to this object, so the runner must not be used after the
        // FakeGit is gone. It records the call before looking for an answer, which makes
        // unanswered queries show up in calls() too.
        return [this](const std::vector<std::string>& args) {
            calls_.push_back(args);
            // Only the subcommand selects the answer; the remaining arguments are for the tests to
            // inspect. The check for an empty list is needed since front() on an empty vector is
            // undefined.
            const auto it = answers_.find(args.empty() ? "" : args.front());
            return it == answers_.end() ? std::string() : it->second;
        };
    }
    const std::vector<std::vector<std::string>>& calls() const { return calls_; }

private:
    std::map<std::string, std::string> answers_;
    // Grows for the life of the object and is not cleared, so a test that compares the complete
    // list needs a fresh FakeGit for each case.
    std::vector<std::vector<std::string>> calls_;
};

using Calls = std::vector<std::vector<std::string>>;

// Ends inside an open backquote: each expected text continues with the short head or "n/a" and
// closes it with "`)".
const std::string kTitle = "🔍 **Дельта-аудит `tavrin-agent`** (HEAD: `";
// The three commits named in this text come from the "-n", "3" of the query in plan_delta.
// Rendering does not count them: its first case supplies two lines and expects two.
const std::string kNoBaseline =
    "- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):\n";

TEST(FleetDelta, PlanAsksGitOnlyWhatTheBaselineNeeds) {
    struct Case {
        const char* what;
        std::string baseline;
        std::string short_head;
        std::string full_head;
        DeltaKind kind;
        Calls calls;
    };
    // After --end-of-options git no longer reads a leading dash as an option, so a marker such as
    // "--output=/tmp/planted" can be nothing but a revision that git fails to find.
    const std::vector<std::string> log_args{"log", "--oneline", "-n", "10", "--end-of-options"};
    const auto range_calls = [&](const std::string& range) {
        auto log = log_args;
        // The closing "--" ends the revisions, so git does not try the range as a file name. The
        // log query comes before the diff query, and the comparison below depends on that order.
        log.insert(log.end(), {range, "--"});
        return Calls{log, {"diff", "--stat", "--end-of-options", range, "--"}};
    };
    // The marker with a NUL byte needs its explicit length of 7: built from the bare literal, the
    // string would end at its first byte and turn into an empty baseline, which is another kind of
    // plan. A process receives its arguments as C strings, so such a marker could not be passed on
    // whole anyway.
    const Case cases[] = {
        {"no baseline: the newest three commits",
         "",
         "abc1234",
         "abc1234def",
         DeltaKind::NoBaseline,
         {{"log", "--oneline", "-n", "3"}}},
        {"baseline begins with the short hash",
         "abc1234fff",
         "abc1234",
         "abc1234def",
         DeltaKind::UpToDate,
         {}},
        {"baseline equals the full hash", "abc1234def", "", "abc1234def", DeltaKind::UpToDate, {}},
        {"older baseline: log and stat of the range",
         "0123456",
         "abc1234",
         "abc1234def",
         DeltaKind::Changes,
         range_calls("0123456..HEAD")},
        {"a marker that looks like an option stays after --end-of-options",
         "--output=/tmp/planted",
         "abc1234",
         "abc1234def",
         DeltaKind::Changes,
         range_calls("--output=/tmp/planted..HEAD")},
        {"a marker with a NUL byte never reaches git",
         std::string("\0--all\x01", 7),
         "abc1234",
         "abc1234def",
         DeltaKind::Changes,
         {}},
        {"no repository: no heads, the baseline is still compared",
         "abcdef0123",
         "",
         "",
         DeltaKind::Changes,
         range_calls("abcdef0123..HEAD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeGit git;
        const auto plan = plan_delta(c.baseline, c.short_head, c.full_head, git.runner());
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.baseline, c.baseline);
        EXPECT_EQ(plan.short_head, c.short_head);
        EXPECT_EQ(git.calls(), c.calls);
    }
}

// The answers arrive in the plan unchanged, final line feed included; splitting them into lines is
// left to the rendering.
TEST(FleetDelta, PlanKeepsGitsAnswers) {
    FakeGit git({{"log", "l1\nl2\n"}, {"diff", " a | 1 +"}});
    const auto changes = plan_delta("0123456", "abc1234", "abc1234def", git.runner());
    EXPECT_EQ(changes.log, "l1\nl2\n");
    EXPECT_EQ(changes.stat, " a | 1 +");
    const auto first = plan_delta("", "abc1234", "abc1234def", git.runner());
    EXPECT_EQ(first.log, "l1\nl2\n");
    // The fake has a "diff" answer ready, so an empty stat shows that a plan without a baseline
    // does not ask for one.
    EXPECT_EQ(first.stat, "");
}

TEST(FleetDelta, RenderingIsByteExact) {
    std::string twelve;
    std::string ten_shown;
    // Builds c12 down to c1, in the newest-first order of git log. Lines with i >= 3 go into the
    // expected text, c12 to c3, which makes exactly ten; c2 and c1 must be cut.
    for (int i = 12; i >= 1; --i) {
        twelve += "c" + std::to_string(i) + " change " + std::to_string(i) + "\n";
        if (i >= 3) {
            ten_shown += "  • `c" + std::to_string(i) + " change " + std::to_string(i) + "`\n";
        }
    }
    struct Case {
        const char* what;
        DeltaPlan plan;
        std::string want;
    };
    // The plans are filled by position: kind, short head, baseline, log, statistics, problem,
    // repository path, git's message. A field added in the middle would shift all of them. The
    // path is printed for RepositoryMissing alone; the "/r" of the other two problems appears in
    // no expected text. The name "Ёжик-ёжик" shows the cut by characters: its first seven take 13
    // bytes, while seven bytes would end inside "к".
    const Case cases[] = {
        {"no baseline lists every line git gave",
         {DeltaKind::NoBaseline,
          "abc1234",
          "",
          "abc1234 fifth\r\nfff0000 fourth\n",
          "",
          RepoProblem::None,
          "",
          ""},
         kTitle + "abc1234`)\n" + kNoBaseline + "  • `abc1234 fifth`\n  • `fff0000 fourth`\n"},
        {"no baseline and no repository",
         {DeltaKind::NoBaseline, "", "", "", "", RepoProblem::None, "", ""},
         kTitle + "n/a`)\n" + kNoBaseline},
        {"up to date names the baseline's first seven characters",
         {DeltaKind::UpToDate, "abc1234", "abc1234def567", "", "", RepoProblem::None, "", ""},
         kTitle + "abc1234`)\n- **Изменения кода (`git diff`):** новых коммитов после `abc1234` "
                  "нет ✅\n"},
        {"changes: at most ten commit lines, then the statistics block",
         {DeltaKind::Changes,
          "abc1234",
          "0123456789",
          twelve,
          " a.txt | 2 +-\n 1 file changed",
          RepoProblem::None,
          "",
          ""},
         kTitle + "abc1234`)\n- **Изменения кода с `0123456` до `abc1234`:**\n" + ten_shown +
             "```text\n a.txt | 2 +-\n 1 file changed\n```\n"},
        {"changes git could not list (rewritten history) leave only the range line",
         {DeltaKind::Changes, "abc1234", "0123456789", "", "", RepoProblem::None, "", ""},
         kTitle + "abc1234`)\n- **Изменения кода с `0123456` до `abc1234`:**\n"},
        {"no repository: n/a in the title, nothing after the range line",
         {DeltaKind::Changes, "", "abcdef0123", "", "", RepoProblem::None, "", ""},
         kTitle + "n/a`)\n- **Изменения кода с `abcdef0` до ``:**\n"},
        {"a missing repository is said under the title",
         {DeltaKind::NoBaseline,
          "",
          "",
          "",
          "",
          RepoProblem::RepositoryMissing,
          "/h/tavrin-agent",
          ""},
         kTitle +
             "n/a`)\n- ⚠️ Репозиторий `/h/tavrin-agent` не найден: "
             "изменения "
             "кода "
             "не "
             "проверены.\n" +
             kNoBaseline},
        {"so is a missing git",
         {DeltaKind::Changes, "", "abcdef0123", "", "", RepoProblem::GitMissing, "/r", ""},
         kTitle +
             "n/a`)\n- ⚠️ `git` не найден в `PATH`: изменения кода не "
             "проверены.\n"
             "- **Изменения кода с `abcdef0` до ``:**\n"},
        {"control characters from commits, marker and statistics become U+FFFD",
         {DeltaKind::Changes,
          "abc1234",
          "\x1b]0;x",
          "abc1234 \x1b[2Jok\rfake\n",
          " a\x07 | 1 +\n 1 file",
          RepoProblem::None,
          "",
          ""},
         kTitle + "abc1234`)\n- **Изменения кода с `\uFFFD]0;x` до `abc1234`:**\n"
                  "  • `abc1234 \uFFFD[2Jok\uFFFDfake`\n```text\n a\uFFFD | 1 +\n 1 file\n```\n"},
        {"a failing git query is one warning line with git's words",
         {DeltaKind::Changes,
          "abc1234",
          "0123456789",
          "",
          "",
          RepoProblem::GitFailed,
          "/r",
          "fatal: Invalid revision range 0123456789..HEAD\x1b[2J"},
         kTitle +
             "abc1234`)\n- ⚠️ Запрос к `git` не удался: fatal: Invalid revision range "
             "0123456789..HEAD\uFFFD[2J\n- **Изменения кода с `0123456` до `abc1234`:**\n"},
        {"the baseline is cut by characters, not bytes",
         {DeltaKind::Changes, "abc1234", "Ёжик-ёжик", "", "", RepoProblem::None, "", ""},
         kTitle + "abc1234`)\n- **Изменения кода с `Ёжик-ёж` до `abc1234`:**\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(render_delta(c.plan), c.want);
    }
}

TEST(FleetDelta, WithoutARepositoryTheTitleSaysNa) {
    // Git answers nothing outside a repository; a marker that is not UTF-8 is no baseline.
    TempDir tmp;
    FakeGit git;
    EXPECT_EQ(render_delta(plan_delta("abcdef0123", "", "", git.runner())),
              kTitle + "n/a`)\n- **Изменения кода с `abcdef0` до ``:**\n");
    write_file(tmp / "marker", "\xff\xfe\n");
    // The same empty heads as above, but this marker reads as an empty baseline, so the text
    // changes from the range line to the list for a first audit.
    EXPECT_EQ(render_delta(plan_delta(read_baseline(tmp / "marker"), "", "", git.runner())),
              kTitle + "n/a`)\n" + kNoBaseline);
}

TEST(FleetSplitLines, FollowsGitLineRules) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), Lines{});
    EXPECT_EQ(split_lines("a"), Lines{"a"});
    EXPECT_EQ(split_lines("a\n"), Lines{"a"});
    // A carriage return goes only together with the line feed after it. The extra parentheses keep
    // the macro from taking the comma between the braces as one between its own arguments.
    EXPECT_EQ(split_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
    EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
    // Neither carriage return stands before a line feed, so both stay and the text is one line,
    // even though the second is its last byte.
    EXPECT_EQ(split_lines("a\rb\r"), Lines{"a\rb\r"});
}

} // namespace
} // namespace tavrin::local
