/*
 * Tests the scan of a skills directory for unclosed code fences and exposed keys, and the masking
 * of keys in messages. The parts come first: counting fence lines, recognising a key and walking
 * the tree; then check_skills, which brings them together and collects Findings that anomaly_lines
 * turns into text. Several inputs are built so that a simple approach would run for minutes, loop
 * for ever or crash. The walk() and skills() helpers sort what they return, because the order in
 * which a directory lists its entries is not fixed.
 */
#include "local/fleet_live_checks.hpp"
#include "local/fleet_skills.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::local {
namespace {

// Set by the cross build's test runner: qemu-user 7.2 can deadlock a child forked without exec.
bool under_emulator() {
    // Presence alone counts: the variable set to "0" switches this on as well.
    return std::getenv("TAVRIN_TESTS_UNDER_EMULATOR") != nullptr;
}

using testing::TempDir;
using testing::write_file;

TEST(FleetFences, CountsLinesOpeningWithThreeBackquotesAfterWhiteSpace) {
    struct Case {
        std::string_view text;
        std::size_t fences;
    };
    // Opening and closing fences count alike, with or without a language name after them.
    // check_skills relies on this: an odd count, such as the 1 and 3 expected further down, means
    // a block was left open.
    const Case cases[] = {
        {"```\ncode\n```\n", 2},
        {"```bash\nx\n```\n```\n", 3},
        {"   ```indented\n\t```\n", 2},
        {"\u00a0\u3000```wide spaces\n", 1},
        {"``two\n~~~tilde\n", 0},
        {"text ``` inside\n", 0},
        {"```\r\nx\r\n```\r\n", 2},
        {"```", 1},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(count_fence_lines(c.text), c.fences);
    }
}

// The token is the run of letters, digits, "_" and "-" after the prefix. It is a leak when it has
// at least 20 characters, no letter, digit or underscore stands before the prefix, and it is not a
// slug, meaning two or more hyphens without a digit or a capital.
TEST(FleetKeyLeak, AppliesBoundaryLengthAndSlugRules) {
    struct Case {
        std::string_view text;
        std::string_view prefix;
        bool leak;
    };
    const Case cases[] = {
        {"sk-abcdefghijklmnopqrst", "sk-", true}, // 20 lower-case letters
        {"sk-abcdefghijklmnopqrs", "sk-", false}, // 19 never
        {"key=sk-abcdefghijklmnopqrst\n", "sk-", true},
        {"ask-abcdefghijklmnopqrstuvwxyz", "sk-", false},   // letter before
        {"9sk-abcdefghijklmnopqrstuvwxyz", "sk-", false},   // digit before
        {"_sk-abcdefghijklmnopqrstuvwxyz", "sk-", false},   // underscore before
        {"-sk-abcdefghijklmnopqrstuvwxyz", "sk-", true},    // hyphen is a boundary
        {"sk-abcdefg-hijklmnop-qrstuvwxy-z", "sk-", false}, // 25 letters, 3 hyphens: a slug
        {"sk-abcdefg-hijklmnop-qrstuvwx1-z", "sk-", true},  // the same with a digit
        {"sk-abcdefg-hijklmnop-qrstuvwxY-z", "sk-", true},  // the same with a capital
        {"sk-abcdefghij-klmnopqrstuvwxyz", "sk-", true},    // one hyphen is not a slug
        {"AIzaSyAbCdEfGhIjKlMnOpQrStUvWxYz012", "AIzaSy", true},
        {"xAIzaSyAbCdEfGhIjKlMnOpQrStUvWxYz012", "AIzaSy", false},
        // The first occurrence is a slug; the next one, after a hyphen, is a real key.
        {"sk-a-b-sk-aaaaaaaaaaaaaaaaaaaaaaaa", "sk-", true},
        // A short token, then a long one further on.
        {"sk-short and sk-ABCDEFGHIJKLMNOPQRSTU", "sk-", true},
        {"no prefix here at all", "sk-", false},
        {"", "sk-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(has_key_leak(c.text, c.prefix), c.leak);
    }
}

// The test word for word: search, boundary, token, rule; resume after the occurrence.
bool reference_key_leak(std::string_view t, std::string_view k) {
    // The parameter is unsigned because std::isalnum is undefined for negative values, which a
    // plain char can hold for bytes from 0x80 up.
    auto word = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
    std::size_t from = 0;
    while (true) {
        const auto s = t.find(k, from);
        if (s == std::string_view::npos) {
            return false;
        }
        const auto e = s + k.size();
        std::size_t end = e;
        while (end < t.size() && (word(static_cast<unsigned char>(t[end])) || t[end] == '-')) {
            ++end;
        }
        const auto token = t.substr(e, end - e);
        const bool digit = std::any_of(token.begin(), token.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        const bool upper = std::any_of(token.begin(), token.end(), [](char c) {
            return std::isupper(static_cast<unsigned char>(c)) != 0;
        });
        const auto hyphens = std::count(token.begin(), token.end(), '-');
        // Looks one byte back, so the start of the text has to be tested first. A hyphen is part
        // of a token and yet a valid boundary, which is why a second prefix inside a token can
        // count.
        const bool left = s == 0 || !word(static_cast<unsigned char>(t[s - 1]));
        if (left && token.size() >= 20 && !(!digit && !upper && hyphens >= 2)) {
            return true;
        }
        // Goes on after the prefix, not after the token. In "sk-a-b-sk-aaaa…" the first token
        // swallows the rest and is a slug, but the second "sk-" inside it starts a token without
        // hyphens, which is a leak. The price is reading a token again for each prefix in it,
        // cheap on the short texts used here.
        from = e;
    }
}

TEST(FleetKeyLeak, AgreesWithTheLiteralSearchOnRandomText) {
    // Runs reuse the counts of a run already scanned; random text full of prefixes, hyphens and
    // boundaries checks that this never changes an answer.
    std::mt19937 rng(42);
    // So few pieces make prefixes frequent and let them arise across joins: "aa" from two single
    // letters, "-s" from a hyphen and any "s" piece. The generator has a fixed seed, so a mismatch
    // comes back on the next run.
    const std::string_view pieces[] = {"sk-", "a", "b", "-", "Z", "7", "_", " ", "s", "k", "x-"};
    const std::string_view prefixes[] = {"sk-", "aa", "-s"};
    int leaks = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const auto length = rng() % 60;
        for (std::size_t j = 0; j < length; ++j) {
            text += pieces[rng() % std::size(pieces)];
        }
        for (const auto prefix : prefixes) {
            const bool want = reference_key_leak(text, prefix);
            leaks += want ? 1 : 0;
            ASSERT_EQ(has_key_leak(text, prefix), want) << text << " / " << prefix;
        }
    }
    EXPECT_GT(leaks, 1000); // the inputs exercise both answers
}

TEST(FleetKeyLeak, RunPackedWithPrefixesIsScannedInLinearTime) {
    // Each "-sk-" starts an occurrence whose token runs to the end of the text: a rescan per
    // occurrence would take minutes on 8 MB.
    std::string text;
    while (text.size() < (8u << 20)) {
        text += "-sk-abc";
    }
    EXPECT_FALSE(has_key_leak(text, "sk-"));
    // Until now each token of 20 characters or more was a slug, with hyphens but no digit or
    // capital. The final digit belongs to all of those tokens at once, so the very first one
    // becomes a leak.
    text += "1";
    EXPECT_TRUE(has_key_leak(text, "sk-"));
}

std::vector<std::string> walk(const std::filesystem::path& root) {
    std::vector<std::string> seen;
    walk_files(root.string(), [&](const std::string& relative, int, const char* name) {
        seen.push_back(walk_path(relative, name));
    });
    std::sort(seen.begin(), seen.end());
    return seen;
}

TEST(FleetWalk, FollowsLinksVisitsHiddenEntriesAndStopsAtLoops) {
    TempDir tmp;
    const auto root = tmp / "skills";
    write_file(root / "a" / "SKILL.md", "x");
    write_file(root / ".hidden" / "tool.yaml", "x");
    // The ignore file names two directories whose files are still in the expected list: ignore
    // rules play no part in the walk.
    write_file(root / ".gitignore", "a/\n.hidden/\n");
    write_file(tmp / "outside" / "SKILL.md", "x");
    std::filesystem::create_directory_symlink(tmp / "outside", root / "linked");
    std::filesystem::create_directory_symlink(root, root / "a" / "loop"); // back to the root
    std::filesystem::create_directory_symlink("..", root / "a" / "up");   // relative loop
    std::filesystem::create_symlink(root / "a" / "SKILL.md", root / "file-link");
    std::filesystem::create_symlink(tmp / "missing", root / "broken");
    std::filesystem::create_symlink("self", root / "self"); // link to itself
    ::mkfifo((root / "fifo").c_str(), 0600);
    // The loops, the broken link, the link to itself and the FIFO leave no trace. The same file
    // appears both as "a/SKILL.md" and as "file-link", since a repeated file is not dropped the
    // way a repeated directory is.
    const std::vector<std::string> want = {
        ".gitignore", ".hidden/tool.yaml", "a/SKILL.md", "file-link", "linked/SKILL.md"};
    EXPECT_EQ(walk(root), want);
}

TEST(FleetWalk, TreesNestedBeyond128LevelsAreNotFollowedFurtherDown) {
    TempDir tmp;
    const auto root = tmp / "skills";
    std::filesystem::path relative;
    std::string shallow, deep;
    for (int level = 1; level <= 300; ++level) {
        relative /= "d";
        // At this point the relative path is 128 directories deep, and the file placed there must
        // still be listed. The one at level 300 must not be, though nothing but its depth sets it
        // apart.
        if (level == 128) {
            shallow = (relative / "SKILL.md").string();
            write_file(root / shallow, "x");
        }
    }
    deep = (relative / "SKILL.md").string();
    write_file(root / deep, "x");
    EXPECT_EQ(walk(root), std::vector<std::string>{shallow});
}

TEST(FleetWalk, ADirectoryReachedTwiceIsWalkedOnce) {
    TempDir tmp;
    write_file(tmp / "shared" / "SKILL.md", "x");
    std::filesystem::create_directories(tmp / "skills" / "one");
    std::filesystem::create_directories(tmp / "skills" / "two");
    std::filesystem::create_directory_symlink(tmp / "shared", tmp / "skills" / "one" / "s");
    std::filesystem::create_directory_symlink(tmp / "shared", tmp / "skills" / "two" / "s");
    const auto seen = walk(tmp / "skills");
    ASSERT_EQ(seen.size(), 1u);
    // Whichever of the two directories is read first claims the shared one, so either path is
    // right, but not both.
    EXPECT_TRUE(seen[0] == "one/s/SKILL.md" || seen[0] == "two/s/SKILL.md") << seen[0];
}

TEST(FleetWalk, LinksFanningOutAtEveryLevelStayLinear) {
    // Level i holds two links to level i + 1: 2^20 paths lead to the deepest directory.
    TempDir tmp;
    constexpr int kLevels = 20;
    for (int i = 0; i <= kLevels; ++i) {
        write_file(tmp / ("l" + std::to_string(i)) / "SKILL.md", "x");
    }
    for (int i = 0; i < kLevels; ++i) {
        const auto next = tmp / ("l" + std::to_string(i + 1));
        std::filesystem::create_directory_symlink(next, tmp / ("l" + std::to_string(i)) / "a");
        std::filesystem::create_directory_symlink(next, tmp / ("l" + std::to_string(i)) / "b");
    }
    const auto started = std::chrono::steady_clock::now();
    const auto seen = walk(tmp / "l0");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{5});
    // One file for each of l0 to l20 gives 21. A walk that did not remember visited directories
    // would report one file per path instead, 2^21 - 1 or about two million.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLevels + 1));
}

// Runs `job` in a child process as the unprivileged user "nobody" when we are root (root reads
// every directory whatever its mode), else in this process. Returns what the job returned.
std::string as_unprivileged(const std::function<std::string()>& job) {
    if (::geteuid() != 0) {
        return job();
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    // The child leaves through _exit on every path. It must not return from here: it would go on
    // with the remaining tests and run destructors and exit handlers that belong to the parent.
    if (pid == 0) {
        ::close(fds[0]);
        // The group has to go first, since after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const auto result = job();
        // A short write is turned into exit code 4, so a truncated result cannot pass for a
        // complete one. Code 3 stands for a failed change of user.
        const auto written = ::write(fds[1], result.data(), result.size());
        ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reads until the end of the pipe, which comes only because the parent has closed its own copy
    // of the writing end. Waiting for the child before reading could block both sides once the
    // result is larger than the pipe's buffer.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
}

TEST(FleetWalk, UnreadableDirectoriesAndFilesAreSkipped) {
    if (::geteuid() == 0 && under_emulator()) {
        GTEST_SKIP() << "needs a forked child, which qemu-user can deadlock";
    }
    TempDir tmp;
    // The unprivileged user must be able to enter the test directory itself.
    using std::filesystem::perms;
    std::filesystem::permissions(tmp.path(),
                                 perms::owner_all | perms::group_read | perms::group_exec |
                                     perms::others_read | perms::others_exec);
    const auto s = tmp / "skills";
    write_file(s / "locked" / "SKILL.md", "```\n");
    write_file(s / "open" / "SKILL.md", "```\n");
    write_file(s / "secret" / "tool.yaml", "sk-ABCDEFGHIJKLMNOPQRSTUV\n");
    // Permissions are taken away after the files are written, as the test may itself run without
    // root rights. A locked directory hides its entries, while a locked file in an open directory
    // is still listed by the walk and merely cannot be scanned.
    std::filesystem::permissions(s / "locked", std::filesystem::perms::none);
    std::filesystem::permissions(s / "secret" / "tool.yaml", std::filesystem::perms::none);
    // Everything is packed into one string because text is all that comes back from the child; a
    // failed expectation there would not count in the parent.
    const auto seen = as_unprivileged([&] {
        std::string joined;
        for (const auto& path : walk(s)) {
            joined += path + "\n";
        }
        Findings found;
        check_skills(s, found);
        auto anomalies = anomaly_lines(found);
        for (const auto& entry : anomalies) {
            joined += entry + "\n";
        }
        return joined;
    });
    EXPECT_EQ(seen,
              "open/SKILL.md\nsecret/tool.yaml\n"
              "❌ Незакрытый блок ``` (fences=1) в `open/SKILL.md`\n");
}

TEST(FleetWalk, MissingRootOrFileRootYieldsNothing) {
    TempDir tmp;
    EXPECT_TRUE(walk(tmp / "none").empty());
    write_file(tmp / "file", "x");
    EXPECT_TRUE(walk(tmp / "file").empty());
}

Anomalies skills(const std::filesystem::path& dir) {
    Findings found;
    check_skills(dir, found);
    auto anomalies = anomaly_lines(found);
    // Sorting hides the order of entries, so the order within one file has a test of its own that
    // calls check_skills directly.
    std::sort(anomalies.begin(), anomalies.end());
    return anomalies;
}

const std::string kLeak = "❌ Обнаружен открытый API-ключ (`sk-`/`AIzaSy`) в `";

TEST(FleetSkillsCheck, ReportsFencesAndOneKeyEntryPerFile) {
    TempDir tmp;
    const auto s = tmp / "skills";
    write_file(s / "fence" / "SKILL.md", "# T\n```bash\nls\n```\n  ```\n");
    write_file(s / "both" / "SKILL.md",
               "```\nsk-ABCDEFGHIJKLMNOPQRSTUV AIzaSyABCDEFGHIJKLMNOPQRSTUVWXYZ\n");
    write_file(s / "tool" / "tool.yaml", "```\nkey: AIzaSy0123456789abcdefghijkl\n");
    write_file(s / "ok" / "SKILL.md", "```\nsk-lower-case-slug-with-many-words\n```\n");
    write_file(s / "lower" / "skill.md", "```\nsk-ABCDEFGHIJKLMNOPQRSTUV\n");
    write_file(s / "other" / "README.md", "sk-ABCDEFGHIJKLMNOPQRSTUV\n");
    // File names decide what is checked: the odd fence in tool.yaml is not reported, and
    // "skill.md" and "README.md" are passed over despite their keys. The file with both kinds of
    // key gets a single key entry. The list must be written in byte order, as the helper returns
    // it sorted.
    const Anomalies want = {
        "❌ Незакрытый блок ``` (fences=1) в `both/SKILL.md`",
        "❌ Незакрытый блок ``` (fences=3) в `fence/SKILL.md`",
        kLeak + "both/SKILL.md`",
        kLeak + "tool/tool.yaml`",
    };
    EXPECT_EQ(skills(s), want);
}

TEST(FleetSkillsCheck, FenceEntryComesBeforeKeyEntryOfTheSameFile) {
    TempDir tmp;
    write_file(tmp / "skills" / "SKILL.md", "```\nsk-ABCDEFGHIJKLMNOPQRSTUV\n");
    Findings found;
    check_skills(tmp / "skills", found);
    auto anomalies = anomaly_lines(found);
    const Anomalies want = {"❌ Незакрытый блок ``` (fences=1) в `SKILL.md`", kLeak + "SKILL.md`"};
    EXPECT_EQ(anomalies, want);
}

TEST(FleetSkillsCheck, SkipsBinaryAndNonUtf8FilesButNamesNonUtf8Paths) {
    TempDir tmp;
    const auto s = tmp / "skills";
    // The explicit length carries the bytes behind the NUL into the string. The file has both an
    // open fence and a key, and neither is reported, so it is skipped as a whole.
    write_file(s / "bin" / "SKILL.md", std::string("```\nsk-ABCDEFGHIJKLMNOPQRSTUV\0\xff\xfe", 33));
    write_file(s / "latin1" / "tool.yaml", "caf\xe9 sk-ABCDEFGHIJKLMNOPQRSTUV\n");
    write_file(s / "dir\xff" / "tool.yaml", "sk-ABCDEFGHIJKLMNOPQRSTUV\n");
    // The three bytes are U+FFFD in UTF-8. Only the displayed path is repaired; the file was
    // opened under its real name, or its key could not have been found.
    const Anomalies want = {kLeak + "dir\xEF\xBF\xBD/tool.yaml`"};
    EXPECT_EQ(skills(s), want);
}

TEST(FleetSkillsCheck, HugeFileIsScannedToItsEnd) {
    // 40 MB, the key at the end: large files are scanned whole.
    TempDir tmp;
    std::string text(40u << 20, 'a');
    // Line feeds at 79, 159 and so on make 524288 lines of 79 letters, so the fence count has to
    // work through many line starts before it reaches the one that matters.
    for (std::size_t i = 79; i < text.size(); i += 80) {
        text[i] = '\n';
    }
    text += "\n```\nsk-ABCDEFGHIJKLMNOPQRSTUV\n";
    write_file(tmp / "skills" / "SKILL.md", text);
    const Anomalies want = {"❌ Незакрытый блок ``` (fences=1) в `SKILL.md`", kLeak + "SKILL.md`"};
    Findings found;
    check_skills(tmp / "skills", found);
    auto anomalies = anomaly_lines(found);
    EXPECT_EQ(anomalies, want);
}

TEST(FleetSkillsCheck, FileTruncatedDuringTheScanCannotCrashIt) {
    // A mapped file that shrinks under the scan faults (SIGBUS) when the scan reaches the lost
    // pages; the scan must only ever look at bytes it has read.
    TempDir tmp;
    const auto path = tmp / "skills" / "SKILL.md";
    write_file(path, std::string(40u << 20, 'a'));
    std::atomic<bool> stop{false};
    std::thread shrinker([&] {
        // Growing the file back fills it with zeros, so a scan may see letters, zeros or an early
        // end, depending on where the other thread stands.
        while (!stop) {
            ::truncate(path.c_str(), 0);
            ::truncate(path.c_str(), 40 << 20);
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(skills(tmp / "skills"), Anomalies{}); // letters and zeros: nothing to report
    }
    // The flag must be set before join, which would otherwise wait for ever. The loop above uses
    // EXPECT for a related reason: leaving the test early would destroy a thread that is still
    // joinable, and that ends the program.
    stop = true;
    shrinker.join();
}

TEST(FleetSkillsCheck, LinkLoopsDoNotRepeatEntries) {
    TempDir tmp;
    write_file(tmp / "skills" / "a" / "SKILL.md", "```\n");
    std::filesystem::create_directory_symlink(tmp / "skills", tmp / "skills" / "a" / "again");
    const Anomalies want = {"❌ Незакрытый блок ``` (fences=1) в `a/SKILL.md`"};
    EXPECT_EQ(skills(tmp / "skills"), want);
}

} // namespace
} // namespace tavrin::local

namespace tavrin::local {
namespace {

TEST(FleetMaskSecrets, KeepsThePrefixAndFourCharacters) {
    // Four characters of the value survive, counted as characters: "знач" is eight bytes. For an
    // Authorization header the value starts at the scheme, hence "Bear…" and "Basi…", while a
    // bearer token elsewhere keeps its own first four. Names match in either case, and "&" ends a
    // value. Values of three or four characters stay as they are, and an sk- token follows the
    // same length and slug rules as has_key_leak.
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"Error: bad key sk-proj-AbCdEfGh1234567890XyZ here", "Error: bad key sk-proj… here"},
        {
            "key AIzaSyD3adB33fCaf3F00dBa5eBa11Zz.",
            "key AIzaSyD3ad….",
        },
        {"sk-abcdefghijklmnopqrs1", "sk-abcd…"},
        {"xsk-abcdefghijklmnopqrs1", "xsk-abcdefghijklmnopqrs1"},             // inside a word
        {"sk-abcdefghijklmnopq12", "sk-abcdefghijklmnopq12"},                 // 19 characters
        {"sk-docs-are-here-for-every-one", "sk-docs-are-here-for-every-one"}, // a slug
        {"Authorization: Bearer abcdefgh", "Authorization: Bear…"},
        {"{\"authorization\":\"Basic dXNlcjpwYXNz\"}", "{\"authorization\":\"Basi…\"}"},
        {"got bearer eyJhbGciOi.x.y done", "got bearer eyJh… done"},
        {"GET /x?api_key=SECRETVALUE&TOKEN=abcdefg", "GET /x?api_key=SECR…&TOKEN=abcd…"},
        {"token=abc and key=abcd", "token=abc and key=abcd"},
        {"key=значение1234", "key=знач…"},
        {"no secrets here", "no secrets here"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_secrets(c.in), c.want) << c.in;
    }
}

TEST(FleetMaskSecrets, MaskedTextHasNoKeyTheScanWouldFlag) {
    const std::string text = "a sk-" + std::string(40, 'Q') + "1 b AIzaSy" + std::string(30, 'z') +
                             "9 c sk-" + std::string(25, 'R') + "2";
    // Masking and scanning must agree. What stays after a prefix is four characters, and the
    // ellipsis ends the token there, so it falls far below the 20 that a leak needs.
    const auto masked = mask_secrets(text);
    EXPECT_FALSE(has_key_leak(masked, "sk-")) << masked;
    EXPECT_FALSE(has_key_leak(masked, "AIzaSy")) << masked;
    EXPECT_EQ(masked, "a sk-QQQQ… b AIzaSyzzzz… c sk-RRRR…");
}

} // namespace
} // namespace tavrin::local
