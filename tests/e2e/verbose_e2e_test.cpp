// -v/--verbose and TAVRIN_DEBUG: the trace on standard error against real files, loopback
// stand-ins, the fake ssh and real git, inside the test's own network namespace. Standard output
// and the status never change with the trace, and the rest of standard error stays as it was.
#include "common/sqlite.hpp"
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "tavrin-tools: trace: ";
constexpr std::string_view kPr1Api = "/repos/router-for-me/CLIProxyAPI/pulls/6610";
constexpr std::string_view kPr2Api = "/repos/router-for-me/CLIProxyAPI/pulls/6627";
constexpr std::string_view kIssueApi = "/repos/tolvane/antigravity-claude-proxy/issues/391";
constexpr std::string_view kPr1Web = "/router-for-me/CLIProxyAPI/pull/6610";

// What one row sets up and expects. The stubs live as long as the row's runs.
struct Fixture {
    TempDir tmp;
    std::vector<std::unique_ptr<HttpStub>> stubs;
    std::vector<std::string> args;
    RunOptions options;
    std::vector<std::string> want;    // texts some trace line holds
    std::vector<std::string> secrets; // texts standard error never holds
    std::string plain_err;            // standard error without the trace

    HttpStub& stub(std::uint16_t port = 0) {
        stubs.push_back(std::make_unique<HttpStub>(port));
        return *stubs.back();
    }
};

// The trace lines of `err` without their prefix, and the rest of it.
struct SplitErr {
    std::string trace;
    std::string rest;
};

SplitErr split_err(const std::string& err) {
    SplitErr split;
    std::size_t at = 0;
    while (at < err.size()) {
        const auto end = err.find('\n', at);
        const auto line =
            err.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (std::string_view(line).starts_with(kPrefix)) {
            split.trace += line.substr(kPrefix.size());
        } else {
            split.rest += line;
        }
        at = end == std::string::npos ? err.size() : end + 1;
    }
    return split;
}

void res_list(Fixture& f) {
    write_file(f.tmp / "tree.txt", "DATA/\n  Map.BMP 1234\n  notes.txt 5\nREADME 9\n");
    const auto pack = run_process(
        {TAVRIN_RES_PACK_BIN, (f.tmp / "tree.txt").string(), (f.tmp / "a.res").string()});
    ASSERT_EQ(pack.status, 0) << pack.err;
    const auto archive = (f.tmp / "a.res").string();
    f.args = {"res-list", archive, "data"};
    f.want = {"archive " + archive + ": ", " bytes, 2 files under the prefix 'data'\n"};
}

void topics(Fixture& f) {
    const auto db_path = f.tmp / "history.db";
    auto db = common::SqliteDb::open(db_path, common::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->execute(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
        "role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);"
        "INSERT INTO messages (session_id, role, content, created_at) VALUES "
        "('main', 'user', 'hi', 1700000000), ('398', 'user', 'old', 1700000100);"));
    f.args = {"topics", "--limit", "5"};
    f.options.env["TAVRIN_HISTORY_DB"] = db_path.string();
    f.want = {"history database: " + db_path.string() + " (TAVRIN_HISTORY_DB)\n",
              "open SQLite database " + db_path.string() + " read-only\n"};
}

// The default address fails through the proxy, the second instance answers through it.
void verify_links_fallback(Fixture& f) {
    clear_web_environment(f.options);
    auto& proxy = f.stub();
    proxy.route("GET", "/account-limits", [](const RecordedRequest& request) {
        return request.target.find(":8085/") != std::string::npos
                   ? StubReply::close()
                   : StubReply::json(200, R"({"accounts":[{"email":"a@x","status":"ok"}]})");
    });
    f.options.env["HTTP_PROXY"] =
        "http://tracer:proxy-pass-4711@127.0.0.1:" + std::to_string(proxy.port());
    f.args = {"verify-links", "--json"};
    const auto via = " via http://127.0.0.1:" + std::to_string(proxy.port()) + " (from HTTP_PROXY)";
    f.want = {"GET http://127.0.0.1:8085/account-limits" + via,
              "GET http://127.0.0.1:8085/account-limits: failed after ",
              "fallback: http://127.0.0.1:8085/account-limits failed, asking "
              "http://127.0.0.1:18085/account-limits next\n",
              "GET http://127.0.0.1:18085/account-limits" + via,
              "GET http://127.0.0.1:18085/account-limits: 200 OK after "};
    f.secrets = {"proxy-pass-4711"};
}

// NO_PROXY exempts the address; the proxy named would not even answer.
void verify_links_no_proxy(Fixture& f) {
    clear_web_environment(f.options);
    auto& proxy = f.stub();
    proxy.route("GET", "/limits", StubReply::json(200, R"({"accounts":[]})"));
    f.options.env["http_proxy"] = "http://127.0.0.1:1";
    f.options.env["NO_PROXY"] = "example.com,127.0.0.1";
    const auto url = proxy.url("/limits");
    f.args = {"verify-links", "--url", url};
    f.want = {"GET " + url + " direct (NO_PROXY exempts 127.0.0.1), limit 10000 ms\n",
              "GET " + url + ": 200 OK after "};
}

// Each agent's ssh, with its arguments and exit status; the child does not see TAVRIN_DEBUG
// (its answer would show it in the report).
void swarm_tavrin(Fixture& f) {
    const char* path = std::getenv("PATH");
    f.options.env["PATH"] = fakes_dir().string() + ":" + (path ? path : "/usr/bin:/bin");
    f.options.env["FAKE_SSH_DIR"] = f.tmp.path().string();
    f.options.env["TOOL_INPUT_JSON"] = std::nullopt;
    write_file(f.tmp / "pixel7.reply",
               "echo \"{\\\"state\\\":\\\"idle ${TAVRIN_DEBUG:-quiet}\\\"}\"\n");
    write_file(f.tmp / "braskor.reply", "echo 'no agent' >&2; exit 7\n");
    f.args = {"swarm-tavrin", "all", "status"};
    const std::string options = "ssh -o ControlMaster=no -o ConnectTimeout=6 -o BatchMode=yes ";
    f.want = {"start " + options + "pixel7 ",
              "start " + options + "braskor ",
              "): exit status 0 after ",
              "): exit status 7 after "};
}

// The repository found, and each git query as a child.
void fleet_audit(Fixture& f) {
    const auto repo = f.tmp / "home/tavrin-agent";
    fs::create_directories(repo);
    RunOptions git_options;
    git_options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_AUTHOR_DATE", "2024-03-01T10:00:00 +0000"},
                       {"GIT_COMMITTER_DATE", "2024-03-01T10:00:00 +0000"}};
    write_file(repo / "a.txt", "a\n");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"init", "-q", "-b", "main"},
          std::vector<std::string>{"add", "a.txt"},
          std::vector<std::string>{
              "-c", "user.name=T", "-c", "user.email=t@x", "commit", "-qm", "one"}}) {
        std::vector<std::string> argv{"git", "-C", repo.string()};
        argv.insert(argv.end(), words.begin(), words.end());
        const auto run = run_process(argv, git_options);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    f.options.env = git_options.env;
    f.options.env["HOME"] = (f.tmp / "home").string();
    f.options.env["TAVRIN_DATA_DIR"] = (f.tmp / "data").string();
    fs::create_directories(f.tmp / "data");
    f.args = {"fleet-audit", "--json"};
    f.want = {"data directory: " + (f.tmp / "data").string() + " (TAVRIN_DATA_DIR)\n",
              "agent repository: " + repo.string() + " (has .git)\n",
              "start git ",
              " rev-parse --short HEAD (pid ",
              "git (pid ",
              "): exit status 0 after "};
}

// The token goes to the API only and is never traced, nor is the user-info of the API origin;
// the first item falls back to its page.
void argon_status(Fixture& f) {
    clear_web_environment(f.options);
    auto& api = f.stub();
    auto& web = f.stub();
    for (const auto path : {kPr2Api, kIssueApi}) {
        api.route(
            "GET",
            std::string(path),
            StubReply::json(200, R"({"html_url":"https://gh/x","title":"t","state":"open"})"));
    }
    web.route("GET",
              std::string(kPr1Web),
              StubReply::text(200, R"(<script>{"id":1,"state":"merged"}</script>)"));
    const auto api_port = std::to_string(api.port());
    f.options.env["TAVRIN_GITHUB_API"] =
        "http://x-access-token:origin-pass-0815@127.0.0.1:" + api_port;
    f.options.env["TAVRIN_GITHUB_WEB"] = web.url("");
    f.options.env["TAVRIN_DATA_DIR"] = (f.tmp / "data").string();
    f.options.env["GITHUB_TOKEN"] = "ghp_traceTOKEN0123456789abcdef";
    f.args = {"argon-status", "--json"};
    const auto api_url = "http://127.0.0.1:" + api_port;
    f.want = {"GitHub token: from GITHUB_TOKEN, sent to the API only\n",
              "proxy: none from ARGON_PROXY (unset; nothing accepts a connection on "
              "127.0.0.1:10809 within 250 ms); the proxy variables apply\n",
              "GET " + api_url + std::string(kPr2Api) + ": 200 OK after ",
              "GET " + api_url + std::string(kPr1Api) + ": 404 Not Found after ",
              "fallback: no record from " + api_url + std::string(kPr1Api) + ", reading its page " +
                  web.url(kPr1Web) + "\n",
              "GET " + web.url(kPr1Web) + ": 200 OK after "};
    f.secrets = {"ghp_traceTOKEN0123456789abcdef", "traceTOKEN", "origin-pass-0815"};
}

struct Case {
    std::string_view name;
    std::string_view option; // how the -v run asks for the trace
    void (*setup)(Fixture&);
};

constexpr Case kCases[] = {
    {"res-list", "-v", res_list},
    {"topics", "--verbose", topics},
    {"verify-links through a proxy, with the fallback", "-v", verify_links_fallback},
    {"verify-links with NO_PROXY", "--verbose", verify_links_no_proxy},
    {"swarm-tavrin with ssh", "-v", swarm_tavrin},
    {"fleet-audit with git", "--verbose", fleet_audit},
    {"argon-status with a token", "-v", argon_status},
};

TEST(VerboseE2e, TraceGoesToStderrAloneWithSecretsMasked) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        f.options.env["TAVRIN_DEBUG"] = std::nullopt;
        const auto plain = run_tool(f.args, f.options);
        // Without the option or the variable, nothing is traced.
        EXPECT_EQ(split_err(plain.err).trace, "") << plain.err;

        auto verbose_args = f.args;
        verbose_args.insert(verbose_args.begin() + 1, std::string(c.option));
        std::vector<std::pair<std::string, RunResult>> traced;
        traced.emplace_back(std::string(c.option), run_tool(verbose_args, f.options));
        for (const char* value : {"1", "0", " "}) {
            auto options = f.options;
            options.env["TAVRIN_DEBUG"] = value;
            traced.emplace_back(std::string("TAVRIN_DEBUG=") + value, run_tool(f.args, options));
        }
        for (const auto& [how, run] : traced) {
            SCOPED_TRACE(how);
            EXPECT_EQ(run.status, plain.status) << run.err;
            EXPECT_EQ(run.out, plain.out);
            const auto split = split_err(run.err);
            EXPECT_EQ(split.rest, plain.err);
            for (const auto& secret : f.secrets) {
                EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << "\n" << run.err;
            }
            const bool on = how != "TAVRIN_DEBUG=0" && how != "TAVRIN_DEBUG= ";
            if (!on) {
                EXPECT_EQ(split.trace, "");
                continue;
            }
            EXPECT_TRUE(split.trace.starts_with("tavrin-tools ")) << split.trace;
            EXPECT_NE(split.trace.find(": trace on (" +
                                       std::string(how == c.option ? "--verbose" : "TAVRIN_DEBUG") +
                                       ")\n"),
                      std::string::npos)
                << split.trace;
            for (const auto& want : f.want) {
                EXPECT_NE(split.trace.find(want), std::string::npos) << want << "\n" << split.trace;
            }
            EXPECT_NE(split.trace.find("exit status " + std::to_string(plain.status) + " after "),
                      std::string::npos)
                << split.trace;
        }
    }
}

TEST(VerboseE2e, FailuresKeepTheirReportAndTraceTheirCause) {
    TempDir tmp;
    const auto missing = (tmp / "none.res").string();
    const auto plain = run_tool({"res-list", missing});
    const auto traced = run_tool({"res-list", "--verbose", missing});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(traced.status, 1);
    const auto split = split_err(traced.err);
    EXPECT_EQ(split.rest, plain.err);
    EXPECT_NE(split.trace.find("exit status 1 after "), std::string::npos) << traced.err;

    // A program that cannot be started is named with the reason.
    RunOptions options;
    options.env["PATH"] = (tmp / "no-bin").string();
    options.env["TOOL_INPUT_JSON"] = std::nullopt;
    const auto swarm = run_tool({"swarm-tavrin", "-v", "pixel7", "status"}, options);
    EXPECT_NE(split_err(swarm.err).trace.find("cannot start ssh -o ControlMaster=no"),
              std::string::npos)
        << swarm.err;
}

} // namespace
} // namespace tavrin::testing
