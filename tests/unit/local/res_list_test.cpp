#include "common/error.hpp"
#include "common/text.hpp"
#include "local/res_list.hpp"
#include "res_archive/writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::local {
namespace {

using res_archive::encode_res;
using res_archive::layout_res;
using res_archive::RawResArchive;
using res_archive::RawResEntry;
using res_archive::ResNode;
using Listing = std::vector<std::pair<std::string, std::uint32_t>>;

ResNode dir(std::string name, std::vector<ResNode> children) {
    return {std::move(name), true, 0, std::move(children)};
}
ResNode file(std::string name, std::uint32_t extent) {
    return {std::move(name), false, extent, {}};
}

// Copies the keys out, so the result outlives the listing's storage.
std::vector<std::pair<std::string, std::uint32_t>> list(const std::string& bytes) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& f : list_res_archive(bytes).files) {
        out.emplace_back(std::string(f.key), f.extent);
    }
    return out;
}

Listing list_tree(const std::vector<ResNode>& root) {
    return list(encode_res(layout_res(root)));
}

TEST(ResName, DecodingTable) {
    struct Case {
        std::string field;
        std::string_view want;
    };
    const Case cases[] = {
        {std::string("\xC0\xE0\xA8", 3), "\u0410\u0430\u0401"},
        {std::string("\xB8\xFF\xDF", 3), "\u0451\u044F\u042F"},
        {std::string("\x99\x80\xBF", 3), "\uFFFD\uFFFD\uFFFD"},
        {std::string("ABCDEFGHIJKLMNOP", 16), "ABCDEFGHIJKLMNOP"},
        {std::string("AB\0CD", 5), "AB"},
        {std::string("\0AB", 3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(decode_res_name(c.field), c.want);
    }
}

TEST(ResName, FusedLowerCasingMatchesUnicodeLowerCasing) {
    for (int b = 1; b < 256; ++b) {
        const std::string field(1, static_cast<char>(b));
        SCOPED_TRACE(b);
        EXPECT_EQ(decode_res_name_lower(field), common::to_lower(decode_res_name(field)));
    }
}

TEST(ResWalk, ListsFilesWithLowerCasedFullPaths) {
    const auto listing = list_tree({dir("DATA", {file("Map.BMP", 1234)})});
    EXPECT_EQ(listing, (Listing{{"data/map.bmp", 1234}}));
    EXPECT_EQ(list_tree({file(std::string("\xC0\xE0\xA8", 3), 7)}), (Listing{{"ааё", 7}}));
}

TEST(ResWalk, DuplicateKeysKeepTheLastVisitedEntry) {
    EXPECT_EQ(list_tree({file("A.TXT", 1), file("a.txt", 2)}), (Listing{{"a.txt", 2}}));
    // Subdirectories are visited after their parent, the highest index first: the earlier
    // directory's file is written last and wins.
    const auto listing = list_tree({dir("D", {file("X", 1)}), dir("d", {file("x", 2)})});
    EXPECT_EQ(listing, (Listing{{"d/x", 1}}));
}

TEST(ResWalk, FullSixteenByteNamesAndEveryNonOneKindIsAFile) {
    RawResArchive a;
    a.root_extent = 2;
    a.entries = {{0, 5, 2, "ABCDEFGHIJKLMNOP"}, {0, 9, 0xFFFFFFFF, "z"}};
    EXPECT_EQ(list(encode_res(a)), (Listing{{"abcdefghijklmnop", 5}, {"z", 9}}));
}

TEST(ResWalk, RangePastEndOfFileSkipsOnlyTheRestOfThatDirectory) {
    RawResArchive a;
    a.root_extent = 2;
    a.entries = {
        {2, 5, 1, "BIG"},  // children 2,3 exist; 4.. lie past the end of the file
        {4, 1, 1, "GONE"}, // wholly outside
        {0, 11, 0, "f1"},
        {0, 12, 0, "f2"},
    };
    EXPECT_EQ(list(encode_res(a)), (Listing{{"big/f1", 11}, {"big/f2", 12}}));
}

TEST(ResWalk, HostileHeadersEndQuickly) {
    struct Case {
        RawResArchive archive;
        Listing want;
    };
    std::vector<Case> cases;
    // A root extent of 2^32-1 over a two-entry table.
    cases.push_back({{0, 0xFFFFFFFF, 24, {{0, 1, 0, "a"}, {0, 2, 0, "b"}}}, {{"a", 1}, {"b", 2}}});
    // The table offset points into the header itself: entry 0 starts at byte 4.
    cases.push_back({{0, 1, 4, {}}, {}});
    // Root start past the table.
    cases.push_back({{0xFFFFFFFF, 0xFFFFFFFF, 24, {{0, 1, 0, "a"}}}, {}});
    for (const auto& c : cases) {
        EXPECT_EQ(list(encode_res(c.archive)), c.want);
    }
    // The table offset points far past the end of the file.
    auto far = encode_res({0, 3, 24, {{0, 1, 0, "a"}}});
    far[16] = '\xF0';
    far[19] = '\xFF';
    EXPECT_EQ(list(far), Listing{});
}

TEST(ResWalk, CyclicDirectoriesAreVisitedOnce) {
    RawResArchive a;
    a.root_extent = 2;
    a.entries = {
        {0, 2, 1, "SELF"}, // contains itself and its sibling
        {0, 0, 0, "leaf"},
    };
    EXPECT_EQ(list(encode_res(a)), (Listing{{"leaf", 0}}));

    // Every entry is a directory whose range is the whole table: quadratic or exponential walks
    // would never finish.
    RawResArchive wide;
    constexpr std::uint32_t kCount = 200000;
    wide.root_extent = kCount;
    wide.entries.assign(kCount, RawResEntry{0, kCount, 1, "d"});
    wide.entries.back() = {0, 1, 0, "f"};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(list(encode_res(wide)), (Listing{{"f", 1}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(ResList, PrefixIsLowerCasedAndByteWise) {
    testing::TempDir tmp;
    const auto path = tmp / "a.res";
    testing::write_file(path,
                        encode_res(layout_res({dir("DATA", {file("Map.BMP", 1), file("b", 2)}),
                                               dir("database", {file("x", 3)}),
                                               file("zeta", 4)})));
    const auto run = [&](std::optional<std::string> prefix) {
        std::ostringstream out;
        run_res_list({path, std::move(prefix)}, out);
        return out.str();
    };
    EXPECT_EQ(run(std::nullopt), "data/b 2\ndata/map.bmp 1\ndatabase/x 3\nzeta 4\n");
    EXPECT_EQ(run("DATA/"), "data/b 2\ndata/map.bmp 1\n");
    EXPECT_EQ(run("data/"), run("DATA/"));
    EXPECT_EQ(run("data"), "data/b 2\ndata/map.bmp 1\ndatabase/x 3\n");
    EXPECT_EQ(run(""), run(std::nullopt));
    EXPECT_EQ(run("q"), "");
}

TEST(ResList, ReadAndSizeFailures) {
    testing::TempDir tmp;
    std::ostringstream out;
    try {
        run_res_list({tmp / "missing.res", std::nullopt}, out);
        FAIL() << "no error";
    } catch (const common::ToolError& e) {
        EXPECT_EQ(e.message(), "read " + (tmp / "missing.res").string());
        EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
    }
    testing::write_file(tmp / "short.res", std::string(23, 'x'));
    try {
        run_res_list({tmp / "short.res", std::nullopt}, out);
        FAIL() << "no error";
    } catch (const common::ToolError& e) {
        EXPECT_EQ(e.message(), "Invalid .res archive (<24 bytes)");
        EXPECT_TRUE(e.causes().empty());
    }
    RawResArchive empty;
    testing::write_file(tmp / "empty.res", encode_res(empty));
    EXPECT_EQ(testing::read_file(tmp / "empty.res").size(), 24u);
    run_res_list({tmp / "empty.res", std::nullopt}, out);
    EXPECT_EQ(out.str(), "");
}

TEST(ResList, OnlyARegularFileWithinTheSizeLimitIsRead) {
    testing::TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo.res").c_str(), 0600), 0);
    {
        // Sparse: one byte over the limit costs no disk space.
        std::ofstream big(tmp / "big.res", std::ios::binary);
    }
    std::filesystem::resize_file(tmp / "big.res", (std::uint64_t{512} << 20) + 1);
    struct Case {
        std::filesystem::path archive;
        std::string cause;
    };
    const Case cases[] = {
        {tmp / "fifo.res", "not a regular file"}, // used to wait for a writer forever
        {"/dev/zero", "not a regular file"},      // used to grow until memory ran out
        {tmp.path(), "Is a directory"},
        {tmp / "big.res", "larger than the 512 MiB limit for archives"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        std::ostringstream out;
        const auto start = std::chrono::steady_clock::now();
        try {
            run_res_list({c.archive, std::nullopt}, out);
            ADD_FAILURE() << "no error";
        } catch (const common::ToolError& e) {
            EXPECT_EQ(e.message(), "read " + c.archive.string());
            EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{2});
        EXPECT_EQ(out.str(), "");
    }
}

} // namespace
} // namespace tavrin::local
