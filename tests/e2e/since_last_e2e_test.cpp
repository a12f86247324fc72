// --since-last: change-only reports of verify-links, argon-status and fleet-audit against loopback
// stand-ins and a real git repository, with the state file in a temporary data directory.
#include "common/json.hpp"
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

std::string accounts(const std::vector<std::string>& statuses) {
    std::string body = R"({"accounts":[)";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        body += (i == 0 ? "" : ",");
        body += R"({"email":"u)" + std::to_string(i) + R"(@example.com","status":")" + statuses[i] +
                R"("})";
    }
    return body + "]}";
}

class SinceLastE2e : public ::testing::Test {
protected:
    SinceLastE2e() : proxy_(8085) {}

    fs::path state() const { return tmp_ / "data/verify-links.since-last.json"; }

    void serve(const std::vector<std::string>& statuses) {
        proxy_.route("GET", "/account-limits", StubReply::json(200, accounts(statuses)));
    }

    RunResult links(std::vector<std::string> extra = {"--since-last"}) {
        RunOptions options;
        options.env["TAVRIN_DATA_DIR"] = (tmp_ / "data").string();
        std::vector<std::string> args{"verify-links"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args, options);
    }

    TempDir tmp_;
    HttpStub proxy_;
};

TEST_F(SinceLastE2e, FirstUnchangedAndChangedRuns) {
    serve({"ok", "blocked"});
    const std::string full = "HTTP 200 OK | Total accounts: 2\n"
                             "  • u0@example.com: ok\n"
                             "  • u1@example.com: blocked\n";
    // First run: no state yet, the whole report unmarked; the data directory is created.
    const auto first = links();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, full);
    ASSERT_TRUE(fs::is_regular_file(state()));
    const auto stored = common::parse_json(read_file(state()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("schema_version"), 1);
    EXPECT_EQ(stored->at("report"), full);

    const auto unchanged = links();
    EXPECT_EQ(unchanged.status, 0) << unchanged.err;
    EXPECT_EQ(unchanged.out, "");
    EXPECT_EQ(unchanged.err, "");

    // One account changed and one came: the new lines are marked, the vanished one listed.
    serve({"ok", "pending", "ok"});
    const auto changed = links();
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(changed.err, "");
    EXPECT_EQ(changed.out,
              "🆕 HTTP 200 OK | Total accounts: 3\n"
              "  • u0@example.com: ok\n"
              "🆕   • u1@example.com: pending\n"
              "🆕   • u2@example.com: ok\n"
              "➖ HTTP 200 OK | Total accounts: 2\n"
              "➖   • u1@example.com: blocked\n");
    EXPECT_EQ(links().out, "");

    // Without the option the report is the plain one, and the state is left alone.
    const auto before = read_file(state());
    serve({"ok"});
    EXPECT_EQ(links({}).out, "HTTP 200 OK | Total accounts: 1\n  • u0@example.com: ok\n");
    EXPECT_EQ(read_file(state()), before);

    // reset forgets the stored report: the whole report again, then silence.
    const auto reset = links({"--since-last=reset"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out, "HTTP 200 OK | Total accounts: 1\n  • u0@example.com: ok\n");
    EXPECT_EQ(links().out, "");
}

TEST_F(SinceLastE2e, AnUnchangedReportIsNoNewsForExitStatus) {
    // Bad news (an account not ok) and a check that could not be made, each told once.
    serve({"ok", "blocked"});
    RunOptions audit_options;
    audit_options.env["HOME"] = (tmp_ / "home").string();
    audit_options.env["TAVRIN_DATA_DIR"] = (tmp_ / "data").string();
    struct Case {
        std::vector<std::string> argv;
        RunOptions options;
        int verdict; // the status of a run whose report is new
    };
    const Case cases[] = {
        {{"verify-links", "--since-last", "--exit-status"}, {}, 3},
        {{"verify-links", "--since-last", "--exit-status", "--json"}, {}, 3},
        // No repository and no database: the audit could not check.
        {{"fleet-audit", "--since-last", "--exit-status"}, audit_options, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.front() + " " + c.argv.back());
        auto options = c.options;
        options.env["TAVRIN_DATA_DIR"] = (tmp_ / "data").string();
        const auto first = run_tool(c.argv, options);
        EXPECT_EQ(first.status, c.verdict) << first.err;
        EXPECT_NE(first.out, "");
        const auto unchanged = run_tool(c.argv, options);
        EXPECT_EQ(unchanged.status, 0) << unchanged.err;
        EXPECT_EQ(unchanged.out, "");
        EXPECT_EQ(unchanged.err, "");
        // After a reset the report is new again, and so is its verdict.
        auto reset_argv = c.argv;
        reset_argv[1] = "--since-last=reset";
        EXPECT_EQ(run_tool(reset_argv, options).status, c.verdict);
    }
    // A change is told with its verdict.
    serve({"blocked", "blocked"});
    const auto changed = links({"--since-last", "--exit-status", "--json"});
    EXPECT_EQ(changed.status, 3) << changed.err;
    EXPECT_NE(
        changed.out.find(R"("email":"u0@example.com","invalidReason":null,"status":"blocked")"),
        std::string::npos)
        << changed.out;
}

TEST_F(SinceLastE2e, JsonReportsAreComparedWholeAndKeptApartFromText) {
    serve({"ok"});
    EXPECT_EQ(links().out, "HTTP 200 OK | Total accounts: 1\n  • u0@example.com: ok\n");
    // The stored text report says nothing about the JSON one: the JSON comes whole.
    const auto json = links({"--since-last", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("{\"accounts\":[")) << json.out;
    EXPECT_EQ(links({"--since-last", "--json"}).out, "");
    serve({"blocked"});
    const auto changed = links({"--json", "--since-last"});
    EXPECT_NE(changed.out.find("\"status\":\"blocked\""), std::string::npos) << changed.out;
    EXPECT_EQ(changed.out.find("🆕"), std::string::npos) << changed.out;
}

TEST_F(SinceLastE2e, CorruptStateCountsAsNoPreviousStateWithAWarning) {
    serve({"ok"});
    const std::string full = "HTTP 200 OK | Total accounts: 1\n  • u0@example.com: ok\n";
    fs::create_directories(state().parent_path());
    const std::string corrupt[] = {
        "",
        "{\"schema_version\":1,\"subcommand\":\"verify-links\",\"format\":\"text\",\"rep",
        "{\"schema_version\":9,\"subcommand\":\"verify-links\",\"format\":\"text\",\"report\":\"\"}",
        "{\"schema_version\":1,\"subcommand\":\"verify-links\",\"format\":\"text\",\"report\":7}",
        "{\"schema_version\":1,\"subcommand\":\"fleet-audit\",\"format\":\"text\",\"report\":\"\"}",
        "\xff\xfe garbage",
    };
    for (const auto& bytes : corrupt) {
        SCOPED_TRACE(bytes);
        write_file(state(), bytes);
        const auto run = links();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, full);
        EXPECT_TRUE(
            run.err.starts_with("warning: state file " + state().string() + " cannot be read ("))
            << run.err;
        EXPECT_TRUE(run.err.ends_with("); treating it as no previous state\n")) << run.err;
        // The state is whole again: the next run is silent.
        const auto next = links();
        EXPECT_EQ(next.out, "");
        EXPECT_EQ(next.err, "");
    }
}

TEST_F(SinceLastE2e, LinksAndOtherFilesAtTheStatePathAreRefused) {
    serve({"ok"});
    fs::create_directories(state().parent_path());
    const auto target = tmp_ / "elsewhere.json";
    write_file(target, "keep");
    fs::create_symlink(target, state());
    const auto linked = links();
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.out, "");
    EXPECT_EQ(linked.err,
              "Error: state file " + state().string() +
                  "\n\nCaused by:\n    it is a symbolic link, which is never followed; remove it "
                  "and run again\n");
    EXPECT_EQ(read_file(target), "keep");
    // Not even reset removes what it would not have written.
    EXPECT_EQ(links({"--since-last=reset"}).status, 1);
    EXPECT_TRUE(fs::is_symlink(state()));

    fs::remove(state());
    ASSERT_EQ(::mkfifo(state().c_str(), 0600), 0);
    const auto fifo = links();
    EXPECT_EQ(fifo.status, 1);
    EXPECT_NE(fifo.err.find("it is not a regular file"), std::string::npos) << fifo.err;
}

TEST_F(SinceLastE2e, RunsAtOnceLeaveTheStateWhole) {
    // Big enough that a torn write would show: 20 account lines.
    std::vector<std::string> many(40, "blocked");
    serve(many);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<RunResult>> runs;
        for (int i = 0; i < 6; ++i) {
            runs.push_back(std::async(std::launch::async, [this] { return links(); }));
        }
        for (auto& run : runs) {
            const auto result = run.get();
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
        }
        const auto stored = common::parse_json(read_file(state()));
        ASSERT_TRUE(stored) << read_file(state());
        EXPECT_EQ(stored->at("subcommand"), "verify-links");
        // No temporary file is left behind.
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(state().parent_path())) {
            static_cast<void>(entry);
            ++files;
        }
        EXPECT_EQ(files, 1u);
        many[static_cast<std::size_t>(round)] = "ok";
        serve(many);
    }
    // The last round's change is still to be told, and then nothing is.
    EXPECT_NE(links().out.find("🆕   • u2@example.com: ok\n"), std::string::npos);
    EXPECT_EQ(links().out, "");
}

} // namespace
} // namespace tavrin::testing
