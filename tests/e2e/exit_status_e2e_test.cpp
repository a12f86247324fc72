// --exit-status: the verdict of each kind of run as its status, against loopback stand-ins, the
// fake ssh and real files, inside the test's own network namespace.
#include "support/doctor_home.hpp"
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "support/slskd_standin.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPr1Api = "/repos/router-for-me/CLIProxyAPI/pulls/6610";
constexpr std::string_view kPr2Api = "/repos/router-for-me/CLIProxyAPI/pulls/6627";
constexpr std::string_view kIssueApi = "/repos/tolvane/antigravity-claude-proxy/issues/391";

// The same run with and without the option: the plain one keeps its status and the output is
// the same bytes.
void expect_verdict(const std::vector<std::string>& args,
                    const RunOptions& options,
                    int plain_status,
                    int verdict_status) {
    SCOPED_TRACE(args.front());
    const auto plain = run_tool(args, options);
    auto flagged_args = args;
    flagged_args.emplace_back("--exit-status");
    const auto flagged = run_tool(flagged_args, options);
    EXPECT_EQ(plain.status, plain_status) << plain.err;
    EXPECT_EQ(flagged.status, verdict_status) << flagged.err;
    EXPECT_EQ(flagged.out, plain.out);
}

TEST(ExitStatusE2e, VerifyLinksTellsAnAccountThatIsNotOk) {
    RunOptions options;
    expect_verdict({"verify-links"}, options, 1, 1); // nothing answers: failed either way
    HttpStub proxy(8085);
    proxy.route("GET", "/account-limits", StubReply::json(200, R"({"accounts":[{},{}]})"));
    expect_verdict({"verify-links"}, options, 0, 0);
    // The 21st account is not shown but still counts.
    std::string body = R"({"accounts":[)";
    for (int i = 0; i < 20; ++i) {
        body += "{},";
    }
    body += R"({"status":"blocked"}]})";
    proxy.route("GET", "/account-limits", StubReply::json(200, body));
    expect_verdict({"verify-links", "--json"}, options, 0, 3);
}

TEST(ExitStatusE2e, ArgonStatusTellsOpenItemsAndUnknownStates) {
    HttpStub api;
    RunOptions options;
    options.env["TAVRIN_GITHUB_API"] = api.url("");
    // Nothing listens there: a page that cannot be fetched leaves its state unknown.
    options.env["TAVRIN_GITHUB_WEB"] = "http://127.0.0.1:1";
    options.env["TAVRIN_DATA_DIR"] = "/nonexistent";
    clear_proxy_environment(options);
    // The API has no answer and the pages cannot be fetched: every state is unknown.
    expect_verdict({"argon-status"}, options, 0, 4);
    const auto answer = [&](std::string_view state, bool merged) {
        for (const auto path : {kPr1Api, kPr2Api, kIssueApi}) {
            api.route("GET",
                      std::string(path),
                      StubReply::json(200,
                                      R"({"html_url":"https://gh/x","title":"t","state":")" +
                                          std::string(state) + R"(","merged":)" +
                                          (merged ? "true" : "false") + "}"));
        }
    };
    answer("open", false);
    expect_verdict({"argon-status"}, options, 0, 3);
    answer("closed", true);
    expect_verdict({"argon-status", "--json"}, options, 0, 0);
}

TEST(ExitStatusE2e, FleetAuditTellsChecksThatCouldNotRunAndFindings) {
    TempDir tmp;
    RunOptions options;
    options.env["HOME"] = (tmp / "home").string();
    options.env["TAVRIN_DATA_DIR"] = (tmp / "data").string();
    fs::create_directories(tmp / "data");
    // No repository and no database: nothing could be checked, and there is no HEAD to mark.
    expect_verdict({"fleet-audit"}, options, 0, 4);
    expect_verdict({"fleet-audit", "--mode", "mark-clean"}, options, 0, 4);
    // A skill with an unclosed code fence is a finding, and a finding outweighs the checks that
    // still could not run.
    write_file(tmp / "data/skills/deploy/SKILL.md", "# Deploy\n```sh\nmake\n");
    expect_verdict({"fleet-audit", "--json"}, options, 0, 3);
}

TEST(ExitStatusE2e, SwarmTellsAnAgentThatFailed) {
    TempDir dir;
    RunOptions options;
    const char* path = std::getenv("PATH");
    options.env["PATH"] = fakes_dir().string() + ":" + (path ? path : "/usr/bin:/bin");
    options.env["FAKE_SSH_DIR"] = dir.path().string();
    options.env["TOOL_INPUT_JSON"] = std::nullopt;
    write_file(dir / "pixel7.reply", "echo '{\"state\":\"idle\"}'\n");
    write_file(dir / "braskor.reply", "echo '{\"state\":\"idle\"}'\n");
    expect_verdict({"swarm-tavrin", "all", "status"}, options, 0, 0);
    write_file(dir / "braskor.reply", "echo 'no agent' >&2; exit 7\n");
    expect_verdict({"swarm-tavrin", "all", "status"}, options, 0, 3);
}

TEST(ExitStatusE2e, NostrQueryTellsAnUnreachablePeer) {
    RunOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.env["TOOL_INPUT_JSON"] = std::nullopt;
    // The agent API down and no peer on the LAN (only loopback exists here).
    expect_verdict({"nostr-query", "--json"}, options, 0, 4);
    HttpStub agent(9477);
    agent.route("GET", "/api/v1/audit", StubReply::json(200, R"({"ok":true})"));
    expect_verdict({"nostr-query"}, options, 0, 0);
}

TEST(ExitStatusE2e, SlskdSearchTellsThatNoFlacWasFound) {
    SlskdStandInOptions daemon_options;
    daemon_options.api_key = std::nullopt;
    daemon_options.idle = std::chrono::milliseconds{300};
    daemon_options.responses = {
        {std::chrono::milliseconds{50},
         R"({"username":"peer","uploadSpeed":1048576,"files":[{"filename":"a.mp3","size":1}]})"}};
    RunOptions options;
    options.env["SLSKD_API_KEY"] = std::nullopt;
    {
        SlskdStandIn daemon(daemon_options, 5030);
        expect_verdict({"slskd-search", "q"}, options, 0, 3);
    }
    daemon_options.responses.emplace_back(
        std::chrono::milliseconds{60},
        R"({"username":"other","uploadSpeed":1048576,"files":[{"filename":"b.flac","size":1}]})");
    SlskdStandIn daemon(daemon_options, 5030);
    expect_verdict({"slskd-search", "q"}, options, 0, 0);
}

TEST(ExitStatusE2e, DoctorTellsALineMarkedWrong) {
    TempDir tmp;
    auto options = healthy_doctor_home(tmp.path());
    expect_verdict({"doctor"}, options, 0, 0);
    fs::remove(tmp / "bin/tavrin-send");
    expect_verdict({"doctor"}, options, 0, 3);
    expect_verdict({"doctor", "--json"}, options, 0, 3);
}

TEST(ExitStatusE2e, EveryOtherSubcommandTakesTheOption) {
    TempDir tmp;
    RunOptions options;
    write_file(tmp / "empty.res", "");
    const auto listed = run_tool({"res-list", "--exit-status", (tmp / "missing.res").string()});
    EXPECT_EQ(listed.status, 1);
    const auto completions = run_tool({"completions", "--exit-status", "bash"});
    EXPECT_EQ(completions.status, 0) << completions.err;
    const auto help = run_tool({"--help"});
    EXPECT_NE(help.out.find("Exit status:\n  0  done"), std::string::npos) << help.out;
    const auto sub = run_tool({"kesmal-mcp", "--help"});
    EXPECT_NE(sub.out.find("--exit-status"), std::string::npos) << sub.out;
}

} // namespace
} // namespace tavrin::testing
