/*
 * Checks how locations, the profile owner, text inputs, the JSON payload and captured git output
 * are resolved, including what blank, missing, non-UTF-8 or failing input gives. The environment
 * fixture saves and clears variables and enters a scratch directory before a test, then restores
 * both; the git fixture extends it by committing a small repository in that directory.
 * Environment, working directory, standard descriptors and signal handling belong to the whole
 * process, so these tests cannot share a process in parallel. Many tests change state step by
 * step, so the order of their statements is part of what they check.
 */
#include "common/error.hpp"
#include "common/git.hpp"
#include "common/locations.hpp"
#include "common/tool_input.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tavrin_config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tavrin::common {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A test that sets a variable missing from this list would leak it into later tests of the same
// process.
constexpr const char* kVariables[] = {"HOME",
                                      "USERPROFILE",
                                      "TAVRIN_DATA_DIR",
                                      "TAVRIN_HISTORY_DB",
                                      "TAVRIN_PROFILE_OWNER",
                                      "TOOL_INPUT_JSON",
                                      "PATH"};

// Starts every test from an environment without the program's variables, in a scratch working
// directory, and puts everything back afterwards.
class EnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            if (const char* value = std::getenv(name)) {
                // Copied into a string because the pointer from getenv may not survive the later
                // unsetenv.
                saved_[name] = value;
            } else {
                // Records "was unset" apart from "was empty", so that TearDown can remove the
                // variable instead of leaving it set to an empty string.
                saved_[name] = std::nullopt;
            }
            // PATH is saved but kept, since the git tests need it to find programs.
            if (std::string_view(name) != "PATH") {
                ::unsetenv(name);
            }
        }
        saved_cwd_ = fs::current_path();
        fs::current_path(tmp_.path());
    }

    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the process has left the
        // scratch directory by the time tmp_ goes away.
        fs::current_path(saved_cwd_);
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    static void set(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1);
    }

    TempDir tmp_;

private:
    std::map<std::string, std::optional<std::string>> saved_;
    fs::path saved_cwd_;
};

TEST_F(EnvTest, HomeDirPrefersHomeThenUserProfileThenDot) {
    struct Case {
        // No value leaves the variable unset, while an empty string sets it to empty; home_dir()
        // treats the two differently.
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::string want;
    };
    const Case cases[] = {
        {"/h", "/u", "/h"},
        {" /h ", std::nullopt, " /h "}, // used unchanged, not trimmed
        {"", "/u", ""},                 // empty but set: still HOME
        {"/h\xff", "/u", "/u"},         // not valid UTF-8: as if unset
        {std::nullopt, "C:\\Users\\op", "C:\\Users\\op"},
        {std::nullopt, std::nullopt, "."},
    };
    // Both variables are cleared for each row. Otherwise the last row would still see the
    // USERPROFILE of the row before it and not reach ".".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ::unsetenv("HOME");
        ::unsetenv("USERPROFILE");
        if (c.home) {
            set("HOME", *c.home);
        }
        if (c.profile) {
            set("USERPROFILE", *c.profile);
        }
        EXPECT_EQ(home_dir(), fs::path(c.want));
    }
}

TEST_F(EnvTest, DataDirOverrideIsTrimmedAndNeverChecked) {
    set("HOME", tmp_.path().string());
    // With this directory present the fallback result has a name of its own, so an ignored
    // override cannot be confused with one that was used.
    fs::create_directory(tmp_ / ".tavrin-agent-vorn-pixel");

    set("TAVRIN_DATA_DIR", " \t/srv/tavrin data\u3000\n");
    // The ideographic space U+3000 is trimmed like ASCII whitespace, while the space inside the
    // path stays.
    EXPECT_EQ(data_dir(), fs::path("/srv/tavrin data")); // does not exist, still returned

    // All three count as no override: the first is blank once U+00A0 is trimmed, the second is
    // empty, and the third is not valid UTF-8.
    for (const std::string ignored : {" \u00a0 ", "", "/srv/\xff"}) {
        set("TAVRIN_DATA_DIR", ignored);
        EXPECT_EQ(data_dir(), tmp_ / ".tavrin-agent-vorn-pixel");
    }
}

TEST_F(EnvTest, DataDirTakesThePreferredNameOnlyWhenItIsADirectory) {
    const auto home = tmp_ / "home";
    fs::create_directories(home);
    set("HOME", home.string());
    const auto preferred = home / ".tavrin-agent-vorn-pixel";
    const auto fallback = home / ".tavrin-agent";

    EXPECT_EQ(data_dir(), fallback); // neither exists

    write_file(preferred, "not a directory");
    EXPECT_EQ(data_dir(), fallback);
    // The name has to be free again before the next step, because creating a symlink over an
    // existing entry throws.
    fs::remove(preferred);

    fs::create_symlink(tmp_ / "missing", preferred);
    EXPECT_EQ(data_dir(), fallback); // broken link
    fs::remove(preferred);

    fs::create_directory(tmp_ / "real");
    fs::create_directory_symlink(tmp_ / "real", preferred);
    EXPECT_EQ(data_dir(), preferred); // a link to a directory counts
}

TEST_F(EnvTest, EmptyHomeMakesLocationsRelativeToTheWorkingDirectory) {
    set("HOME", "");
    // Joining an empty home with a name adds no separator, so the result is relative rather than
    // rooted at "/".
    EXPECT_EQ(data_dir(), fs::path(".tavrin-agent"));
    EXPECT_EQ(history_db_path(), fs::path(".tavrin-agent/history.db"));

    fs::create_directory(tmp_ / ".tavrin-agent-vorn-pixel"); // in the working directory
    EXPECT_EQ(data_dir(), fs::path(".tavrin-agent-vorn-pixel"));

    ::unsetenv("HOME");
    // An unset HOME becomes ".", hence the "./" prefix, which matters because paths compare by
    // their text. The preferred directory exists by now, yet the last resort still uses the plain
    // .tavrin-agent name under home, not data_dir().
    EXPECT_EQ(history_db_path(), fs::path("./.tavrin-agent/history.db"));
}

TEST_F(EnvTest, HistoryDbPathTriesOverrideThenCandidatesInOrder) {
    // That path is tried before the home candidate, so its presence would change the results
    // expected below.
    if (fs::exists("/home/oskat/agents/vorn-pixel/history.db")) {
        GTEST_SKIP() << "the operator's fixed history database exists on this machine";
    }
    const auto home = tmp_ / "home";
    set("HOME", home.string());
    const auto home_db = home / ".tavrin-agent/history.db";
    const auto data = tmp_ / "data";
    set("TAVRIN_DATA_DIR", data.string());

    EXPECT_EQ(history_db_path(), home_db); // nothing exists: the home path anyway

    // Neither this directory nor the one for home_db is created beforehand; the test relies on
    // write_file to make parent directories.
    write_file(data / "history.db", "");
    EXPECT_EQ(history_db_path(), data / "history.db");

    // From here both candidates exist, so the result shows their order and not merely which one is
    // present.
    write_file(home_db, "");
    EXPECT_EQ(history_db_path(), home_db); // home candidate comes before the data directory

    const auto chosen = tmp_ / "chosen.db";
    set("TAVRIN_HISTORY_DB", "  " + chosen.string() + " \n");
    EXPECT_EQ(history_db_path(), home_db); // missing: ignored
    write_file(chosen, "");
    EXPECT_EQ(history_db_path(), chosen); // exists: trimmed and used

    set("TAVRIN_HISTORY_DB", data.string());
    // The directory itself comes back, although it contains a history.db.
    EXPECT_EQ(history_db_path(), data); // existence, not kind, is tested

    set("TAVRIN_HISTORY_DB", "   ");
    // Blank after trimming counts as unset, so the search returns to the candidates, where home
    // wins again.
    EXPECT_EQ(history_db_path(), home_db);
}

// The mounts are first made private so that the tmpfs placed over /home does not propagate to the
// rest of the system. The new namespace lasts as long as the process, so tests that run later in
// it see that tmpfs too.
TEST_F(EnvTest, HistoryDbPathPrefersTheOperatorsFixedPath) {
    // The fixed candidate lives outside any test directory: give this process a private /home.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !fs::is_directory("/home") || ::mount("tmpfs", "/home", "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "needs a private mount namespace (root)";
    }
    const fs::path fixed = "/home/oskat/agents/vorn-pixel/history.db";
    const auto home = tmp_ / "home";
    set("HOME", home.string());
    write_file(home / ".tavrin-agent/history.db", "");
    // Lands in the tmpfs, not in the machine's real /home.
    write_file(fixed, "");
    EXPECT_EQ(history_db_path(), fixed);

    write_file(tmp_ / "chosen.db", "");
    set("TAVRIN_HISTORY_DB", (tmp_ / "chosen.db").string());
    // An existing override beats even the fixed path, which is still in place.
    EXPECT_EQ(history_db_path(), tmp_ / "chosen.db");
}

TEST_F(EnvTest, ProfileOwnerIsTrimmedAndFallsBackToTheDeploymentDefault) {
    const std::string fallback(config::kDefaultProfileOwner);
    // Guards the comparisons below: an empty or malformed default stops the test here.
    ASSERT_NE(fallback.find('@'), std::string::npos);
    EXPECT_EQ(profile_owner(), fallback);
    set("TAVRIN_PROFILE_OWNER", "  ops@chat.example\u2003");
    EXPECT_EQ(profile_owner(), "ops@chat.example");
    set("TAVRIN_PROFILE_OWNER", " \t ");
    EXPECT_EQ(profile_owner(), fallback);
    set("TAVRIN_PROFILE_OWNER", "ops\xff@chat.example");
    // One invalid byte discards the whole value; it is not replaced or cut out.
    EXPECT_EQ(profile_owner(), fallback);
}

TEST(InputText, ArgumentThenStringMemberThenFallback) {
    // The result is dereferenced unchecked, so this literal has to stay valid JSON.
    const auto payload = *parse_json(R"({"mode":"ping","agent":7,"message":"","target":null})");
    struct Case {
        std::optional<std::string> argument;
        const char* name;
        std::string want;
    };
    const Case cases[] = {
        {"task", "mode", "task"},             // the argument wins, even over the payload
        {" ", "mode", " "},                   // a blank argument is still given
        {"", "mode", "ping"},                 // an empty one only holds its place
        {std::nullopt, "mode", "ping"},       // then the member
        {std::nullopt, "message", ""},        // an empty member is still a member
        {std::nullopt, "target", "fallback"}, // null: absent
        {std::nullopt, "missing", "fallback"},
        {"", "missing", "fallback"},
        {"given", "agent", "given"}, // a member that is not read is not checked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(input_text(c.argument, payload, c.name, "fallback"), c.want);
    }
    // An array has no members, so the fallback is used even though the array contains the text
    // "mode".
    EXPECT_EQ(input_text(std::nullopt, *parse_json(R"(["mode"])"), "mode", "status"), "status");

    // A member of another type is refused, naming it, never replaced by the fallback.
    const std::pair<const char*, const char*> wrong[] = {
        {R"({"agent":5})", "The payload member \"agent\" must be a string, not a number"},
        {R"({"agent":["pixel7"]})", "The payload member \"agent\" must be a string, not an array"},
        {R"({"agent":{}})", "The payload member \"agent\" must be a string, not an object"},
        {R"({"agent":true})", "The payload member \"agent\" must be a string, not a boolean"},
    };
    for (const auto& [text, message] : wrong) {
        SCOPED_TRACE(text);
        try {
            // The empty argument does not count as given, so the member is read and its type
            // checked; a non-empty one would return before that.
            input_text("", *parse_json(text), "agent", "all");
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

TEST_F(EnvTest, ToolInputPayloadFallsBackFromExplicitToEnvironmentToEmptyObject) {
    struct Case {
        std::optional<std::string> explicit_payload;
        std::optional<std::string> env;
        // Values and refusals are compared with the same field. A row expecting a refusal
        // therefore also fails if a value is returned, since no payload here prints as that
        // message.
        std::string want; // compact JSON, or the refusal's message
    };
    const Case cases[] = {
        {"[1,\"a\"]", "{\"env\":1}", "[1,\"a\"]"},
        {" \u00a0null\n", "{\"env\":1}", "null"}, // any kind of value counts, even null
        {"\"text\"", std::nullopt, "\"text\""},
        {"   ", std::nullopt, "{}"},
        {"", "{\"env\":1}", "{\"env\":1}"},
        {std::nullopt, "  42 \n", "42"},
        {std::nullopt, " ", "{}"},
        {std::nullopt, "{\"env\xff\":1}", "{}"}, // not valid UTF-8: unset
        {"{}", "{\"a\":", "{}"},                 // not read, so not checked
        {std::nullopt, std::nullopt, "{}"},
        // Text that is there but not JSON is refused, never replaced by what comes next.
        {"not json", "{\"env\":1}", "PAYLOAD is not valid JSON"},
        {"{\"a\":1} trailing", "{\"env\":1}", "PAYLOAD is not valid JSON"},
        {"\xEF\xBB\xBF{}", "[true]", "PAYLOAD is not valid JSON"}, // a byte order mark is not JSON
        {std::nullopt, "{\"a\":", "TOOL_INPUT_JSON is not valid JSON"},
        {"  ", "{agent:1}", "TOOL_INPUT_JSON is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ::unsetenv("TOOL_INPUT_JSON");
        if (c.env) {
            set("TOOL_INPUT_JSON", *c.env);
        }
        try {
            EXPECT_EQ(to_json_compact(tool_input_payload(c.explicit_payload)), c.want);
        } catch (const ToolError& e) {
            EXPECT_EQ(e.message(), c.want);
            // The parser's message says where the text went wrong.
            ASSERT_EQ(e.causes().size(), 1u);
            // Each refused text is a single line, so the line number is fixed while the column is
            // left open.
            EXPECT_NE(e.causes()[0].find("at line 1, column "), std::string::npos) << e.causes()[0];
        }
    }
}

// A repository with one commit made at a pinned time by a pinned author.
class GitCaptureTest : public EnvTest {
protected:
    void SetUp() override {
        // Has to come first: it clears the variables and enters the scratch directory before any
        // git command runs.
        EnvTest::SetUp();
        repo_ = tmp_ / "repo with space";
        fs::create_directories(repo_);
        // Leading blanks, a byte that is not UTF-8 and trailing newlines, for the trimming and
        // decoding check on HEAD:bytes.txt.
        write_file(repo_ / "bytes.txt", " \tcaf\xff\n\n");
        write_file(repo_ / "notes.txt", "one\n");
        testing::RunOptions options;
        // Fixed names and dates make the log output predictable, and the empty global
        // configuration keeps the user's own git settings out of the commit.
        options.env = {{"GIT_AUTHOR_NAME", "Op"},
                       {"GIT_AUTHOR_EMAIL", "op@example.invalid"},
                       {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"},
                       {"GIT_COMMITTER_NAME", "Op"},
                       {"GIT_COMMITTER_EMAIL", "op@example.invalid"},
                       {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"}};
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{"git", "init", "-q", "-b", "main"},
              {"git", "add", "."},
              {"git", "commit", "-q", "-m", "first commit"}}) {
            options.cwd = repo_;
            const auto run = testing::run_process(argv, options);
            // A fatal failure in SetUp makes the test framework skip the test body, so no test
            // runs against a half-made repository.
            ASSERT_EQ(run.status, 0) << argv[1] << ": " << run.err;
        }
    }

    fs::path repo_;
};

TEST_F(GitCaptureTest, ReturnsTrimmedLossyStandardOutput) {
    EXPECT_EQ(git_capture(repo_, {"log", "-1", "--format=%s"}), "first commit");
    // 1704164645 is 2024-01-02T03:04:05Z in Unix seconds, the author date pinned in SetUp.
    EXPECT_EQ(git_capture(repo_, {"log", "-1", "--format=%at%n%an"}), "1704164645\nOp");
    // Whitespace goes from both ends and the stray byte becomes one U+FFFD.
    EXPECT_EQ(git_capture(repo_, {"show", "HEAD:bytes.txt"}), "caf\uFFFD");
}

TEST_F(GitCaptureTest, StandardInputIsEmpty) {
    // Give this process a standard input with data in it: git must not see it.
    int data[2];
    ASSERT_EQ(::pipe(data), 0);
    // Five bytes fit in the pipe's buffer, so this does not block without a reader. Closing the
    // write end afterwards lets a reader reach end of file instead of waiting for more.
    ASSERT_EQ(::write(data[1], "leak\n", 5), 5);
    ::close(data[1]);
    const int saved_in = ::dup(0);
    ::dup2(data[0], 0);
    ::close(data[0]);
    // The object id depends on the bytes git reads, so leaked input would give a different hash.
    const auto hashed = git_capture(repo_, {"hash-object", "--stdin"});
    ::dup2(saved_in, 0);
    ::close(saved_in);
    EXPECT_EQ(hashed, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"); // the empty blob
}

TEST_F(GitCaptureTest, FailuresGiveEmptyTextAndNothingOnStandardError) {
    write_file(repo_ / "notes.txt", "two\n");
    // Proves that the diff has output, so the empty result of the --exit-code call below comes
    // from its status and not from a lack of changes.
    ASSERT_NE(git_capture(repo_, {"diff"}), "");

    // Route this process's stderr to a file to see whether git's complaints leak through.
    const auto err_file = tmp_ / "stderr.txt";
    const int saved_err = ::dup(2);
    const int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    // The scratch directory is the parent of the repository; git searches upwards from where it
    // starts, not down into subdirectories.
    const auto not_a_repo = git_capture(tmp_.path(), {"log", "-1"});
    const auto diff_exit_1 = git_capture(repo_, {"diff", "--exit-code"}); // output, then status 1
    const auto bad_option = git_capture(repo_, {"log", "--no-such-option"});
    const auto missing_dir = git_capture(tmp_ / "missing", {"status"});
    ::dup2(saved_err, 2);
    ::close(saved_err);

    // Checked after descriptor 2 is restored, so nothing the checks write to standard error ends
    // up in the file being examined.
    EXPECT_EQ(not_a_repo, "");
    EXPECT_EQ(diff_exit_1, "");
    EXPECT_EQ(bad_option, "");
    EXPECT_EQ(missing_dir, "");
    EXPECT_EQ(read_file(err_file), "");
}

TEST_F(GitCaptureTest, FailureIsNotMistakenForSuccessWhenChildrenAreReapedAutomatically) {
    write_file(repo_ / "notes.txt", "two\n");
    // While SIGCHLD is ignored the kernel reaps children itself and waitpid fails with ECHILD, so
    // the exit status 1 of this diff is lost. The output must still not be returned as if git had
    // succeeded.
    const auto previous = std::signal(SIGCHLD, SIG_IGN);
    const auto captured = git_capture(repo_, {"diff", "--exit-code"});
    std::signal(SIGCHLD, previous);
    EXPECT_EQ(captured, "");
}

TEST_F(GitCaptureTest, GitThatOverrunsItsLimitIsStoppedAndGivesEmptyText) {
    // A git that never answers (a hung credential helper, a repository on a dead network mount).
    const auto bin = tmp_ / "bin";
    // The script records its process id, prints a partial line and then becomes sleep through
    // exec, which keeps the same id. The directory goes first in PATH so this git is found, while
    // the system directories still supply sleep.
    write_file(bin / "git",
               "#!/bin/sh\necho $$ > '" + (tmp_ / "git.pid").string() +
                   "'\necho partial\nexec sleep 30\n");
    ::chmod((bin / "git").c_str(), 0755);
    set("PATH", bin.string() + ":/usr/bin:/bin");
    const auto start = std::chrono::steady_clock::now();
    // The line printed before the limit is dropped, not returned as a partial result.
    EXPECT_EQ(git_capture(repo_, {"status"}, std::chrono::milliseconds{300}), "");
    // Three seconds leaves slack over the 300 ms limit on a slow machine, yet is far below the 30
    // seconds the script would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{3});
    const pid_t pid = std::stoi(read_file(tmp_ / "git.pid"));
    // Signal 0 delivers nothing and only tests whether the process exists. A killed child that had
    // not been waited for would still be found, so ESRCH shows both steps happened.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH); // terminated and reaped
    EXPECT_EQ(kGitTimeout, std::chrono::seconds{30});
}

TEST_F(GitCaptureTest, MissingGitGivesEmptyText) {
    set("PATH", (tmp_ / "no-programs-here").string());
    // The repository and arguments are valid, so the empty text comes from failing to start git; a
    // caller sees the same result as for a failed command.
    EXPECT_EQ(git_capture(repo_, {"log", "-1", "--format=%s"}), "");
}

} // namespace
} // namespace tavrin::common
