// The real executable: streams, exit statuses and the error report together.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

TEST(Entry, HelpAndUsageErrorsUseTheRightStreamAndStatus) {
    // Without arguments the help text is an error message: it goes to stderr with status 2.
    const auto bare = run_tool({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_TRUE(bare.err.starts_with("Cross-platform fast Vorn CLI tools for Tavrin Agent\n"));

    const auto help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The same text on request goes to stdout with status 0.
    EXPECT_EQ(help.out, bare.err);

    // A bad option value is refused while parsing, so stdout stays empty.
    const auto usage = run_tool({"topics", "--limit", "x"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err,
              "error: invalid value 'x' for '--limit <LIMIT>': invalid digit found in string\n\n"
              "Usage: tavrin-tools topics [OPTIONS]\n\nFor more information, try '--help'.\n");

    const auto version = run_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    // Only the program name is compared, so a new version number does not break the test.
    EXPECT_TRUE(version.out.starts_with("tavrin-tools ")) << version.out;
}

TEST(Entry, EveryWayToAskForHelpSucceeds) {
    const auto help = run_tool({"--help"});
    const std::vector<std::vector<std::string>> forms = {
        {"-h"}, {"help"}, {"help", "help"}, {"help", "--help"}, {"help", "-h"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.back());
        const auto run = run_tool(form);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, help.out);
    }
}

// Help, the version and a report that cannot be written (a full device) fail alike: status 1 and
// the reason on standard error.
TEST(Entry, OutputThatCannotBeWrittenFails) {
    const std::vector<std::vector<std::string>> cases = {{"--help"},
                                                         {"--version"},
                                                         {"help", "topics"},
                                                         {"topics", "--help"},
                                                         {"completions", "bash"}};
    for (const auto& args : cases) {
        std::vector<std::string> argv{
            "sh", "-c", "exec \"$0\" \"$@\" >/dev/full", tool_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(argv.back());
        const auto run = run_process(argv);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Error: No space left on device\n");
    }
}

// The version stamp on a real repository: each commit sorts above the one before it, as dpkg and
// apt compare versions, before the first release tag, at the tag (the release raises the project
// version and tags that commit) and after it.
TEST(Version, RisesWithEachCommit) {
    TempDir dir;
    const auto repo = dir / "repo";
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        const auto run = run_process(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.substr(0, run.out.find('\n'));
    };
    const auto stamp = [&](const std::string& project_version) {
        const auto run = run_process({"cmake",
                                      "-DSOURCE_DIR=" + repo.string(),
                                      "-DOUTPUT=" + (dir / "version.cpp").string(),
                                      "-DOUTPUT_CPACK=" + (dir / "version.cpack").string(),
                                      "-DVERSION=" + project_version,
                                      "-P",
                                      (source_dir() / "cmake/version.cmake").string()});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string key = "set(CPACK_PACKAGE_VERSION \"";
        const auto cpack = read_file(dir / "version.cpack");
        const auto start = cpack.find(key);
        EXPECT_NE(start, std::string::npos) << cpack;
        const auto from = start + key.size();
        const auto version = cpack.substr(from, cpack.find('"', from) - from);
        EXPECT_NE(read_file(dir / "version.cpp").find("\"tavrin-tools " + version + "\""),
                  std::string::npos);
        return version;
    };
    const auto commit = [&] {
        git({"-c",
             "user.name=t",
             "-c",
             "user.email=t@t",
             "commit",
             "-q",
             "--allow-empty",
             "-m",
             "c"});
        return git({"rev-parse", "--short=7", "HEAD"});
    };
    ASSERT_EQ(run_process({"git", "init", "-q", repo.string()}).status, 0);
    std::vector<std::string> versions;
    for (int n = 1; n <= 2; ++n) {
        const auto sha = commit();
        versions.push_back(stamp("0.1.0"));
        EXPECT_EQ(versions.back(), "0.1.0+git." + std::to_string(n) + "." + sha);
    }
    commit();
    git({"tag", "v0.2.0"});
    versions.push_back(stamp("0.2.0"));
    EXPECT_EQ(versions.back(), "0.2.0");
    for (int n = 1; n <= 11; ++n) {
        const auto sha = commit();
        versions.push_back(stamp("0.2.0"));
        EXPECT_EQ(versions.back(), "0.2.0+git." + std::to_string(n) + "." + sha);
    }
    if (run_process({"sh", "-c", "command -v dpkg"}).status != 0) {
        GTEST_SKIP() << "dpkg is not installed: the order is not checked";
    }
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
        const auto order =
            run_process({"dpkg", "--compare-versions", versions[i], "lt", versions[i + 1]});
        EXPECT_EQ(order.status, 0) << versions[i] << " < " << versions[i + 1];
    }
}

} // namespace
} // namespace tavrin::testing
