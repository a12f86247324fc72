// doctor --check and --online against loopback stand-ins of every service it tries and a fake
// ssh client, inside the test's own network namespace.
#include "support/doctor_home.hpp"
#include "support/http_stub.hpp"
#include "support/messenger_stub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSlskdKey = "slskd-key-5ecret";
constexpr std::string_view kGithubToken = "ghp_t0kenValue";

class DoctorOnlineE2e : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(tmp_ / "home/.tavrin-agent/history.db", "");
        // -G answers as a configured client would; a login records its arguments and succeeds
        // for pixel7 only, as ssh does when the key is refused.
        write_file(
            tmp_ / "bin/ssh",
            "#!/bin/sh\n"
            "if [ \"$1\" = -G ]; then printf 'user op\\nhostname %s.lan\\nport 22\\n' \"$4\";"
            " exit 0; fi\n"
            "printf '%s\\n' \"$*\" >> \"" +
                (tmp_ / "ssh.log").string() +
                "\"\n"
                "[ \"$5\" = pixel7 ] && exit 0\n"
                "echo 'debug line' >&2\n"
                "echo \"$5: Permission denied (publickey).\" >&2\n"
                "exit 255\n");
        fs::permissions(tmp_ / "bin/ssh", fs::perms::owner_all);
        options_.env = {
            {"HOME", (tmp_ / "home").string()},
            {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"},
            {"TAVRIN_DATA_DIR", std::nullopt},
            {"TAVRIN_HISTORY_DB", (tmp_ / "home/.tavrin-agent/history.db").string()},
            {"TAVRIN_GITHUB_API", github_.url("")},
            {"SLSKD_API_KEY", std::string(kSlskdKey)},
            {"GITHUB_TOKEN", std::string(kGithubToken)},
            {"GH_TOKEN", std::nullopt},
        };
        clear_proxy_environment(options_);
        github_.route("GET", "/rate_limit", [](const RecordedRequest& request) {
            if (request.header("authorization") != "Bearer " + std::string(kGithubToken)) {
                return StubReply::json(401, R"({"message":"Bad credentials"})");
            }
            return StubReply::json(
                200, R"({"resources":{},"rate":{"limit":5000,"remaining":4987,"reset":1}})");
        });
    }

    TempDir tmp_;
    HttpStub github_;
    RunOptions options_;
};

TEST_F(DoctorOnlineE2e, EachServiceGetsALineWithItsMarkAndWhy) {
    HttpStub proxy(8085);
    proxy.route("GET", "/account-limits", StubReply::json(200, R"({"accounts":[]})"));
    // 18085: nothing listens. The agent API answers an error status.
    HttpStub agent(9477);
    agent.route("GET", "/api/v1/audit", StubReply::json(503, "{}"));
    HttpStub slskd(5030);
    slskd.route("GET", "/api/v0/application", [](const RecordedRequest& request) {
        return request.header("x-api-key") == std::string(kSlskdKey) ? StubReply::json(200, "{}")
                                                                     : StubReply::json(401, "{}");
    });
    MessengerStub messenger;
    ASSERT_TRUE(messenger.listening());

    const auto run = run_tool({"doctor", "--online"}, options_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const std::string& expected : std::vector<std::string>{
             "✓ ssh login to pixel7\n    key login works (BatchMode, no prompt)\n",
             "✗ ssh login to braskor\n    ssh exited with status 255: braskor: Permission "
             "denied (publickey).\n",
             "✓ antigravity-proxy on 8085: http://127.0.0.1:8085/account-limits\n    answers "
             "HTTP 200 OK\n",
             // verify-links never asks 18085 while 8085 answers.
             "✓ antigravity-proxy on 18085: http://127.0.0.1:18085/account-limits\n    no "
             "answer: Connection refused; not needed while 8085 answers\n",
             "✓ slskd: http://127.0.0.1:5030/api/v0/application\n    answers HTTP 200 OK (with "
             "the key from SLSKD_API_KEY)\n",
             "✗ agent API: http://127.0.0.1:9477/api/v1/audit\n    answers HTTP 503 Service "
             "Unavailable\n",
             "✓ messenger: 127.0.0.1:5233\n    accepts connections\n",
             "✓ GitHub rate limit: " + github_.url("/rate_limit") +
                 "\n    4987 of 5000 API requests left with the token\n",
         }) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n--- in:\n"
                                                             << run.out;
    }
    // Both logins run at once, so either may be recorded first.
    const auto logins = read_file(tmp_ / "ssh.log");
    EXPECT_TRUE(logins == "-o BatchMode=yes -o ConnectTimeout=5 pixel7 true\n"
                          "-o BatchMode=yes -o ConnectTimeout=5 braskor true\n" ||
                logins == "-o BatchMode=yes -o ConnectTimeout=5 braskor true\n"
                          "-o BatchMode=yes -o ConnectTimeout=5 pixel7 true\n")
        << logins;
    EXPECT_EQ(run.out.find(kSlskdKey), std::string::npos);
    EXPECT_EQ(run.out.find(kGithubToken), std::string::npos);
    ASSERT_EQ(slskd.requests().size(), 1u);

    // A refused key and a refused token are told apart from a service that is down.
    options_.env["SLSKD_API_KEY"] = "wrong-key";
    options_.env["GITHUB_TOKEN"] = "ghp_wrong";
    const auto refused = run_tool({"doctor", "--online", "--json"}, options_);
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_NE(refused.out.find("answers HTTP 401 Unauthorized: the daemon refuses the key in "
                               "SLSKD_API_KEY"),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("answers HTTP 401 Unauthorized with the token: the token in "
                               "GITHUB_TOKEN or GH_TOKEN is refused"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(refused.out.find("wrong-key"), std::string::npos);
    EXPECT_EQ(refused.out.find("ghp_wrong"), std::string::npos);
}

TEST_F(DoctorOnlineE2e, ProbesRunAtOnceAndEndWithinTenSeconds) {
    // Two services that accept and never answer, and an ssh that never ends: each alone would
    // take the whole limit.
    HttpStub proxy(8085);
    proxy.route("GET", "/account-limits", StubReply::hang());
    HttpStub agent(9477);
    agent.route("GET", "/api/v1/audit", StubReply::hang());
    write_file(tmp_ / "bin/ssh",
               "#!/bin/sh\n"
               "if [ \"$1\" = -G ]; then printf 'hostname h\\n'; exit 0; fi\n"
               "exec sleep 30\n");
    fs::permissions(tmp_ / "bin/ssh", fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_tool({"doctor", "--online"}, options_);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(elapsed, 10500ms);
    EXPECT_NE(run.out.find("✗ ssh login to braskor\n    no answer within 9 s\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("✗ agent API: http://127.0.0.1:9477/api/v1/audit\n    no answer: "),
              std::string::npos)
        << run.out;
    // The answers that came are not held back by the ones that did not.
    EXPECT_NE(run.out.find("✓ GitHub rate limit"), std::string::npos) << run.out;
}

TEST_F(DoctorOnlineE2e, CheckFailsWhenAnyLineIsMarkedAndKeepsTheReport) {
    // Without --online nothing is tried: no ssh login, no request.
    const auto plain = run_tool({"doctor"}, options_);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(fs::exists(tmp_ / "ssh.log"));
    EXPECT_TRUE(github_.requests().empty());
    EXPECT_EQ(plain.out.find("ssh login to"), std::string::npos);

    // tavrin-send is missing here, among others.
    const auto checked = run_tool({"doctor", "--check"}, options_);
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.out, plain.out);
    std::size_t crosses = 0;
    for (auto at = plain.out.find("✗ "); at != std::string::npos;
         at = plain.out.find("✗ ", at + 1)) {
        ++crosses;
    }
    ASSERT_GT(crosses, 0u);
    EXPECT_EQ(checked.err,
              "Error: doctor --check: " + std::to_string(crosses) +
                  (crosses == 1 ? " line is" : " lines are") + " marked ✗\n");
}

// A machine where every offline check passes, with every online service standing in on
// loopback; each row changes one thing.
TEST(DoctorOnlineHealthyE2e, OnlyWhatARunWouldMissFailsTheCheck) {
    TempDir tmp;
    const auto healthy = healthy_doctor_home(tmp.path());
    HttpStub github;
    github.route("GET", "/rate_limit", [](const RecordedRequest& request) {
        return request.header("authorization")
                   ? StubReply::json(200, R"({"rate":{"limit":5000,"remaining":4990}})")
                   : StubReply::json(200, R"({"rate":{"limit":60,"remaining":57}})");
    });
    HttpStub agent(9477);
    agent.route("GET", "/api/v1/audit", StubReply::json(200, "{}"));
    HttpStub slskd(5030);
    MessengerStub messenger;
    ASSERT_TRUE(messenger.listening());
    const std::string limits8085 = "http://127.0.0.1:8085/account-limits";
    const std::string limits18085 = "http://127.0.0.1:18085/account-limits";

    struct Case {
        const char* name;
        bool proxy_up;        // 8085 answers (18085 never does)
        bool slskd_wants_key; // the daemon refuses a request without a key
        int status;           // of doctor --online --check
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no key, no token, only 8085 up",
         true,
         false,
         0,
         {"✓ antigravity-proxy on 8085: " + limits8085 + "\n    answers HTTP 200 OK\n",
          "✓ antigravity-proxy on 18085: " + limits18085 +
              "\n    no answer: Connection refused; not needed while 8085 answers\n",
          "✓ slskd: http://127.0.0.1:5030/api/v0/application\n    answers HTTP 200 OK (no key "
          "set)\n",
          "✓ GitHub rate limit: " + github.url("/rate_limit") +
              "\n    57 of 60 API requests left without a token\n",
          "✓ ssh login to braskor\n    key login works (BatchMode, no prompt)\n",
          "✓ messenger: 127.0.0.1:5233\n    accepts connections\n",
          "\nNo problems found.\n"}},
        {"a daemon that wants a key, and none set",
         true,
         true,
         1,
         {"✗ slskd: http://127.0.0.1:5030/api/v0/application\n    answers HTTP 401 "
          "Unauthorized: set SLSKD_API_KEY to the daemon's API key\n",
          "\n1 problem found.\n"}},
        {"both proxy ports down",
         false,
         false,
         1,
         {"✗ antigravity-proxy on 8085: " + limits8085 + "\n    no answer: Connection refused\n",
          "✗ antigravity-proxy on 18085: " + limits18085 + "\n    no answer: Connection refused\n",
          "\n2 problems found.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<HttpStub> proxy;
        if (c.proxy_up) {
            proxy.emplace(8085);
            proxy->route("GET", "/account-limits", StubReply::json(200, R"({"accounts":[]})"));
        }
        slskd.route(
            "GET", "/api/v0/application", StubReply::json(c.slskd_wants_key ? 401 : 200, "{}"));
        auto options = healthy;
        options.env["TAVRIN_GITHUB_API"] = github.url("");
        const auto run = run_tool({"doctor", "--online", "--check"}, options);
        EXPECT_EQ(run.status, c.status) << run.err << run.out;
        for (const auto& line : c.lines) {
            EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n--- in:\n" << run.out;
        }
        EXPECT_EQ(slskd.requests().back().header("x-api-key"), std::nullopt);
        EXPECT_EQ(github.requests().back().header("authorization"), std::nullopt);
    }
}

// The messenger is tried together with the other services: a messenger that takes its whole
// connect limit (500 ms) does not hold back the HTTP probes.
TEST(DoctorOnlineHealthyE2e, AStuckMessengerIsTriedWithTheOtherProbes) {
    TempDir tmp;
    auto options = healthy_doctor_home(tmp.path());
    HttpStub github;
    github.route(
        "GET", "/rate_limit", StubReply::json(200, R"({"rate":{"limit":60,"remaining":1}})"));
    options.env["TAVRIN_GITHUB_API"] = github.url("");
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> asked;
    HttpStub proxy(8085);
    proxy.route("GET", "/account-limits", [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        asked = std::chrono::steady_clock::now();
        return StubReply::json(200, R"({"accounts":[]})");
    });
    FullListener messenger(common::kMessengerPort);
    ASSERT_TRUE(messenger.listening());
    const auto run = run_tool({"doctor", "--online"}, options);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_NE(run.out.find("✗ messenger: 127.0.0.1:5233\n    no connection: Connection timed "
                           "out\n"),
              std::string::npos)
        << run.out;
    std::lock_guard lock(mutex);
    ASSERT_TRUE(asked);
    // Tried one after the other, the proxy would be asked after the messenger's limit, and the
    // run would end right after its answer.
    EXPECT_GE(ended - *asked, 300ms);
}

} // namespace
} // namespace tavrin::testing
