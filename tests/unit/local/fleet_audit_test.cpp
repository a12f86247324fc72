#include "local/fleet_audit.hpp"

#include "support/temp_dir.hpp"

#include "tavrin_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
    write_file(root / ".git", "gitdir: /elsewhere/.git/worktrees/x\n");
    EXPECT_EQ(find_repo_root(tmp.path()), root);
    // An empty home joins to the relative candidate.
    EXPECT_EQ(find_repo_root(""), std::filesystem::path("tavrin-agent"));
}

TEST(FleetBaseline, MarkerIsTrimmedAndBadMarkersMeanNoBaseline) {
    TempDir tmp;
    const auto marker = tmp / "last_audited_commit.txt";
    struct Case {
        std::string content;
        std::string want;
    };
    const Case cases[] = {
        {"0123456789abcdef\n", "0123456789abcdef"},
        {"\u00a0 abc123 \r\n\n", "abc123"},
        {"abc\xff\n", ""},
        {"", ""},
        {"two\nlines\n", "two\nlines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(marker, c.content);
        EXPECT_EQ(read_baseline(marker), c.want);
    }
    EXPECT_EQ(read_baseline(tmp / "missing.txt"), "");
    EXPECT_EQ(read_baseline(tmp.path()), ""); // a directory
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_baseline(tmp / "fifo"), ""); // returns at once instead of waiting for a writer
}

TEST(FleetBaseline, UpToDateWhenBaselineBeginsWithShortOrEqualsFull) {
    struct Case {
        std::string_view baseline, short_head, full_head;
        bool up_to_date;
    };
    constexpr Case kCases[] = {
        {"abc1234def", "abc1234", "abc1234def", true},
        {"abc1234fff", "abc1234", "abc1234def", true},  // begins with short
        {"abc12", "abc1234", "abc1234def", false},      // a prefix of short is not enough
        {"abc1234def", "", "abc1234def", true},         // equals full
        {"abc1234def", "", "", false},
        {"zzz", "abc1234", "abc1234def", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.baseline);
        EXPECT_EQ(is_up_to_date(c.baseline, c.short_head, c.full_head), c.up_to_date);
    }
}

TEST(FleetSplitLines, FollowsGitLineRules) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), Lines{});
    EXPECT_EQ(split_lines("a"), Lines{"a"});
    EXPECT_EQ(split_lines("a\n"), Lines{"a"});
    EXPECT_EQ(split_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
    EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\rb\r"), Lines{"a\rb\r"});
}

} // namespace
} // namespace tavrin::local
