// The real executable: streams, exit statuses and the error report together.
#include "support/process.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tavrin::testing
