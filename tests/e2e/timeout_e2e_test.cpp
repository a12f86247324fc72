// --timeout and TAVRIN_TIMEOUT_SECONDS: the fixed waits end at the given limit, against loopback
// stand-ins that never answer and a fake ssh that never ends.
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

struct Timed {
    RunResult run;
    std::chrono::steady_clock::duration elapsed;
};

Timed timed(const std::vector<std::string>& args, const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    auto run = run_tool(args, options);
    return {std::move(run), std::chrono::steady_clock::now() - start};
}

TEST(TimeoutE2e, HttpWaitsEndAtTheGivenLimit) {
    // Both endpoints accept and never answer: 10 s each without a limit.
    HttpStub primary(8085);
    primary.route("GET", "/account-limits", StubReply::hang());
    HttpStub alternate(18085);
    alternate.route("GET", "/account-limits", StubReply::hang());
    RunOptions options;
    options.env["TAVRIN_TIMEOUT_SECONDS"] = std::nullopt;
    const auto flagged = timed({"verify-links", "--timeout", "1"}, options);
    EXPECT_EQ(flagged.run.status, 1);
    EXPECT_NE(flagged.run.err.find("operation timed out"), std::string::npos) << flagged.run.err;
    EXPECT_GE(flagged.elapsed, 1900ms); // the primary, then the alternate once
    EXPECT_LT(flagged.elapsed, 5s);

    options.env["TAVRIN_TIMEOUT_SECONDS"] = " 1 ";
    const auto from_env = timed({"verify-links"}, options);
    EXPECT_EQ(from_env.run.status, 1);
    EXPECT_LT(from_env.elapsed, 5s);
    EXPECT_EQ(from_env.run.err, flagged.run.err);
}

TEST(TimeoutE2e, SshJobsEndAtTheGivenLimit) {
    TempDir dir;
    RunOptions options;
    const char* path = std::getenv("PATH");
    options.env["PATH"] = fakes_dir().string() + ":" + (path ? path : "/usr/bin:/bin");
    options.env["FAKE_SSH_DIR"] = dir.path().string();
    options.env["TOOL_INPUT_JSON"] = std::nullopt;
    write_file(dir / "pixel7.reply", "exec sleep 30\n");
    const auto run = timed({"swarm-tavrin", "pixel7", "status", "--timeout=2"}, options);
    EXPECT_EQ(run.run.status, 0) << run.run.err;
    EXPECT_NE(run.run.out.find("\"output\": \"SSH timeout (2s)\""), std::string::npos)
        << run.run.out;
    EXPECT_LT(run.elapsed, 6s);
}

TEST(TimeoutE2e, ZeroOrNegativeIsAUsageError) {
    RunOptions options;
    for (const char* value : {"0", "-3", "soon"}) {
        SCOPED_TRACE(value);
        options.env["TAVRIN_TIMEOUT_SECONDS"] = value;
        const auto run = run_tool({"res-list", "missing.res"}, options);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(std::string("error: invalid value '") + value +
                                        "' in TAVRIN_TIMEOUT_SECONDS: "))
            << run.err;
    }
    // The option wins over the variable, so a bad variable does not matter then.
    const auto flagged = run_tool({"completions", "bash", "--timeout", "5"}, options);
    EXPECT_EQ(flagged.status, 0) << flagged.err;
    const auto refused = run_tool({"completions", "bash", "--timeout", "0"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.starts_with(
        "error: invalid value '0' for '--timeout <SECONDS>': must be at least 1 second\n"))
        << refused.err;
}

} // namespace
} // namespace tavrin::testing
