// --timeout and TAVRIN_TIMEOUT_SECONDS: the fixed waits end at the given limit, against loopback
// stand-ins that never answer and a fake ssh that never ends.
#include "support/http_stub.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"
#include "support/slskd_standin.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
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

TEST(TimeoutE2e, SlskdWindowLanChecksAndTheMcpAnswerEndAtTheGivenLimit) {
    // A search that never completes (a response every 300 ms): the window decides. 9 s without a
    // limit.
    SlskdStandInOptions search;
    search.api_key = std::nullopt;
    search.trickle = 300ms;
    SlskdStandIn daemon(search, 5030);
    // The peer's LAN drops every SYN and the resolver never answers: 2 s and 1.2 s without a
    // limit. Only in a private network namespace, where nothing leaves the machine.
    const bool private_network = in_private_network_namespace();
    std::optional<LoopbackNetwork> lan;
    if (private_network) {
        lan.emplace();
        lan->make_silent("192.168.1.0/24");
    }
    // A document server that never reads and never answers: 120 s without a limit.
    TempDir tmp;
    const auto server = tmp / "home/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
    write_file(server, read_file(fakes_dir() / "kesmal_fake_server.sh"));
    fs::permissions(server, fs::perms::owner_all);

    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
        std::string out_has; // a text standard output holds ("": empty)
        std::string err;
        std::chrono::milliseconds at_least; // no default limit ends the run this late...
        std::chrono::milliseconds below;    // ...nor this early; a generous bound
        bool probes_lan = false;
    };
    const Case cases[] = {
        {"the slskd window",
         {"slskd-search", "q", "--timeout", "2"},
         0,
         R"("full_path":"Music\\Trickle\\)",
         "",
         1900ms,
         7s},
        {"the mDNS lookup and the LAN probes",
         {"nostr-query", "--timeout=3"},
         0,
         "Checking local configuration and active Nostr peers...\nDevice unreachable on checked "
         "candidates: 192.168.1.50, 192.168.1.51.\n",
         "",
         5500ms,
         15s,
         true},
        {"the document server's answer",
         {"kesmal-mcp", "search_texts", "{}", "--timeout", "2"},
         1,
         "",
         "Error: kesmal-dorune-mcp did not answer within 2 s\n",
         1900ms,
         20s},
    };
    RunOptions options;
    const char* path = std::getenv("PATH");
    options.env = {
        {"PATH", fakes_dir().string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"HOME", (tmp / "home").string()},
        {"TAVRIN_TIMEOUT_SECONDS", std::nullopt},
        {"TAVRIN_MCP_TIMEOUT_SECONDS", std::nullopt},
        {"TOOL_INPUT_JSON", std::nullopt},
        {"SLSKD_API_KEY", std::nullopt},
        {"AVAHI_FAKE_OUTPUT", "vorn-peer.local\t192.168.1.60\n"},
        {"AVAHI_FAKE_SLEEP", "30"},
        {"KESMAL_FAKE_LOG", (tmp / "server").string()},
        {"KESMAL_FAKE_REPLY", (tmp / "reply").string()},
        {"KESMAL_FAKE_MODE", "hang"},
        {"TAVRIN_MCP_HANDSHAKE", std::nullopt},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.probes_lan && !private_network) {
            skipped = true;
            continue;
        }
        const auto run = timed(c.argv, options);
        EXPECT_EQ(run.run.status, c.status) << run.run.err;
        if (c.out_has.empty()) {
            EXPECT_EQ(run.run.out, "");
        } else {
            EXPECT_NE(run.run.out.find(c.out_has), std::string::npos) << run.run.out;
        }
        EXPECT_EQ(run.run.err, c.err);
        EXPECT_GE(run.elapsed, c.at_least);
        EXPECT_LT(run.elapsed, c.below);
    }
    // The window ended first: the search was stopped, and what it had found was read.
    EXPECT_TRUE(daemon.seen().stopped);
    if (skipped) {
        GTEST_SKIP() << "the LAN row needs a private network namespace: run through tests/netns.sh";
    }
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
