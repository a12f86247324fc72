/*
 * Runs the res-list command on .res archives written to a temporary directory and compares its
 * exit status, stdout and stderr. The archives come from the separate packing program, from
 * encode_res over hand-made entries, or from layout_res followed by encode_res for a plain list of
 * nodes. An archive has to be on disk before the run that reads it.
 */
#include "res_archive/writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

using res_archive::encode_res;
using res_archive::layout_res;
using res_archive::RawResArchive;
using res_archive::ResNode;

TEST(ResListE2e, ListsAnArchiveBuiltByResPack) {
    TempDir tmp;
    // The escapes stand for raw name bytes. C0 and E0 are both listed as the same small letter, so
    // names are lower-cased beyond ASCII too.
    write_file(tmp / "tree.txt",
               "# sample\nDATA/\n  Map.BMP 1234\n  \\xC0\\xE0\\xA8.txt 5\nREADME 9\n");
    const auto pack =
        run_process({TAVRIN_RES_PACK_BIN, (tmp / "tree.txt").string(), (tmp / "a.res").string()});
    ASSERT_EQ(pack.status, 0) << pack.err;
    const auto run = run_tool({"res-list", (tmp / "a.res").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "data/map.bmp 1234\ndata/ааё.txt 5\nreadme 9\n");
}

TEST(ResListE2e, FailuresAreReportedOnStderrWithStatusOne) {
    TempDir tmp;
    const auto missing = (tmp / "none.res").string();
    const auto run = run_tool({"res-list", missing});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: read " + missing + "\n\nCaused by:\n    No such file or directory\n");

    write_file(tmp / "short.res", "0123456789012345678901");
    const auto short_run = run_tool({"res-list", (tmp / "short.res").string()});
    EXPECT_EQ(short_run.status, 1);
    EXPECT_EQ(short_run.err, "Error: Invalid .res archive (<24 bytes)\n");
}

TEST(ResListE2e, ArchiveNestedTooDeepIsRefused) {
    TempDir tmp;
    // 70 directories, each the only entry of the one before, then a file.
    RawResArchive deep;
    deep.root_extent = 1;
    for (std::uint32_t i = 0; i < 70; ++i) {
        // Entry i names entry i + 1 as its single child, so entry 69 leads to index 70, the file
        // pushed after the loop.
        deep.entries.push_back({i + 1, 1, 1, "D"});
    }
    deep.entries.push_back({0, 7, 0, "F"});
    write_file(tmp / "deep.res", encode_res(deep));
    const auto run = run_tool({"res-list", (tmp / "deep.res").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Invalid .res archive (directories nested deeper than 64 levels)\n");
}

TEST(ResListE2e, ReaderClosingThePipeEndsQuietlyWithSuccess) {
    TempDir tmp;
    std::vector<ResNode> root;
    // The listing comes to about 298 KB, well over the 64 KiB a Linux pipe holds by default, so
    // the tool is still writing when the reader has gone.
    for (int i = 0; i < 20000; ++i) {
        root.push_back({"file" + std::to_string(i), false, static_cast<std::uint32_t>(i), {}});
    }
    write_file(tmp / "big.res", encode_res(layout_res(root)));
    RunOptions options;
    options.close_stdout_early = true;
    const auto run = run_tool({"res-list", (tmp / "big.res").string()}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

} // namespace
} // namespace tavrin::testing
