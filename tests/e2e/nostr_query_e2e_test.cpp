#include "support/http_stub.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// The built-in deployment values: mDNS host "vorn-peer.local", fallbacks 192.168.1.50 and
// 192.168.1.51. Every address used here lives on this namespace's loopback.
constexpr const char* kAuditPath = "/api/v1/audit";
// The expected reports are joined from these pieces in the order the tool prints them, so a change
// of wording in the tool needs a change in one place here.
const std::string kHeader = "=== NOSTR PEER QUERY ===\n";
const std::string kDefaultsLine = "Action: status, Target: all, Reason: nostr peer query\n";
// Expected whenever a test starts no HttpStub, because nothing then listens on port 9477. A
// request that times out gives the same text.
const std::string kRefusedNote = "Tavrin agent API query note: error sending request for url "
                                 "(http://127.0.0.1:9477/api/v1/audit)\n";
const std::string kChecking = "Checking local configuration and active Nostr peers...\n";
const std::string kDone = "Nostr peer query completed successfully.\n";

// A TCP listener on port 22 that never accepts: the kernel completes handshakes into its backlog.
class SshPortListener {
public:
    explicit SshPortListener(const std::string& address) {
        // Close-on-exec keeps the descriptor out of the programs the test starts, so closing it
        // here really ends the listening.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Several tests bind the same address and port in turn. Address reuse lets the next bind
        // succeed while connections from an earlier listener are still in TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(22);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        // The bind names one address, which must already be on an interface, so
        // add_loopback_address has to be called before the listener is built.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen on " + address + ":22");
        }
    }
    ~SshPortListener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    SshPortListener(const SshPortListener&) = delete;
    SshPortListener& operator=(const SshPortListener&) = delete;

private:
    int fd_ = -1;
};

// Uses the steady clock, so an adjustment of the system time cannot distort the measured limits.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class NostrQueryE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. TearDown still runs, but undo_ is
        // empty then, so no network command is issued.
        if (!in_private_network_namespace()) {
            GTEST_SKIP() << "needs a private network namespace: run through tests/netns.sh";
        }
    }

    // Runs nostr-query with the fake resolver first on PATH; `avahi` sets its AVAHI_FAKE_*
    // variables (OUTPUT, EXIT, SLEEP).
    RunResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& avahi = {},
                  std::optional<std::string> tool_input = std::nullopt) {
        RunOptions options;
        const char* path = std::getenv("PATH");
        // Puts the fakes in front of the existing PATH, so the fake resolver is found before an
        // installed one.
        options.env["PATH"] = fakes_dir().string() + ":" + (path ? path : "/usr/bin:/bin");
        options.env["AVAHI_FAKE_LOG"] = (tmp_ / "avahi.log").string();
        // Cleared before the loop below, so a value from the caller's environment is dropped while
        // one given in `avahi` still takes effect.
        options.env["AVAHI_FAKE_OUTPUT"] = std::nullopt;
        options.env["TOOL_INPUT_JSON"] = std::move(tool_input);
        for (const auto& [name, value] : avahi) {
            // The key is only the suffix: {"EXIT", "1"} sets AVAHI_FAKE_EXIT to 1.
            options.env["AVAHI_FAKE_" + name] = value;
        }
        std::vector<std::string> argv{"nostr-query"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tool(argv, options);
    }

    // Puts `address` on loopback; with no listener behind it, connections are refused.
    void add_loopback_address(const std::string& address) { network_.add_address(address); }

    // Sends the peer's LAN out on loopback, where no address answers: SYNs are dropped silently.
    void make_lan_silent() { network_.make_silent("192.168.1.0/24"); }

    // A missing log reads as an empty string, so comparing with "" asserts that the resolver was
    // not started.
    std::string avahi_argv() const {
        return std::filesystem::exists(tmp_ / "avahi.log") ? read_file(tmp_ / "avahi.log") : "";
    }

    TempDir tmp_;
    LoopbackNetwork network_;
};

TEST_F(NostrQueryE2e, SuccessfulAuditAnswerIsPrintedAsIndentedJsonWithoutLanCheck) {
    HttpStub api(9477);
    // The body is chosen to show the formatting rules: its keys are out of order, 2.0 must not
    // turn into 2, and the Cyrillic text and emoji must not be escaped.
    api.route("GET",
              kAuditPath,
              StubReply::json(
                  200, R"({"zeta":1,"alpha":{"b":[1,2.0],"a":"Привет 🙂"},"n":null})"));
    const auto result = run({});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              kHeader + kDefaultsLine + "Tavrin Agent API Audit Status:\n" +
                  "{\n"
                  "  \"alpha\": {\n"
                  "    \"a\": \"Привет 🙂\",\n"
                  "    \"b\": [\n"
                  "      1,\n"
                  "      2.0\n"
                  "    ]\n"
                  "  },\n"
                  "  \"n\": null,\n"
                  "  \"zeta\": 1\n"
                  "}\n" +
                  kDone);
    // Stops the test here if the count is wrong, because the checks below index the first request.
    ASSERT_EQ(api.requests().size(), 1U);
    EXPECT_EQ(api.requests()[0].method, "GET");
    EXPECT_EQ(api.requests()[0].target, kAuditPath);
    EXPECT_EQ(avahi_argv(), "");
}

TEST_F(NostrQueryE2e, SuccessfulAnswerThatIsNotJsonFailsTheRun) {
    HttpStub api(9477);
    // Status 200 with a body that is not JSON ends the run with an error. The tool does not fall
    // back to the LAN check, even though the target is a LAN address.
    api.route("GET", kAuditPath, StubReply::text(200, "<html>busy</html>"));
    const auto result = run({"status", "192.168.1.50"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              kHeader + "Action: status, Target: 192.168.1.50, Reason: nostr peer query\n");
    // rfind with position 0 tests for a prefix; the parser's own message after it is left
    // unchecked.
    EXPECT_EQ(result.err.rfind("Error: error decoding response body\n\nCaused by:\n    ", 0), 0U)
        << result.err;
    EXPECT_EQ(avahi_argv(), "");
}

TEST_F(NostrQueryE2e, ErrorStatusFallsBackToTheLanCheckWithMdnsAndFallbacks) {
    HttpStub api(9477);
    api.route("GET", kAuditPath, StubReply::json(404, R"({"error":"no audit"})"));
    // Only the second fallback exists on this network. The first has no route, so its probe fails
    // without waiting.
    add_loopback_address("192.168.1.51");
    SshPortListener peer("192.168.1.51");
    // mDNS names the first fallback: it is probed once, and is not reachable (no route).
    const auto result = run({}, {{"OUTPUT", "vorn-peer.local\t192.168.1.50\n"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              kHeader + kDefaultsLine + "Tavrin agent API query note: HTTP 404 Not Found\n" +
                  kChecking + "mDNS resolved vorn-peer.local -> 192.168.1.50\n" +
                  "Device (192.168.1.51) SSH port 22 is ONLINE and reachable on LAN.\n" + kDone);
    // The resolver gets two arguments, one per line in the log: the IPv4-only switch and the
    // built-in host name.
    EXPECT_EQ(avahi_argv(), "-4\nvorn-peer.local\n");
}

TEST_F(NostrQueryE2e, NoApiAndNoPeerListsEveryCandidate) {
    // A resolver that exits with 1 adds no mDNS line and no candidate, which leaves just the two
    // fallbacks.
    const auto result = run({}, {{"EXIT", "1"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              kHeader + kDefaultsLine + kRefusedNote + kChecking +
                  "Device unreachable on checked candidates: 192.168.1.50, 192.168.1.51.\n" +
                  kDone);
    EXPECT_EQ(avahi_argv(), "-4\nvorn-peer.local\n");
}

TEST_F(NostrQueryE2e, EarliestReachableCandidateInListOrderIsNamed) {
    // mDNS answers a silent address (SYNs dropped), the first fallback refuses, the second listens.
    make_lan_silent();
    add_loopback_address("192.168.1.50");
    add_loopback_address("192.168.1.51");
    const std::map<std::string, std::string> mdns{{"OUTPUT", "vorn-peer.local\t192.168.1.60\n"}};
    // The beginning shared by all three runs below. The blocks differ only in which listeners are
    // alive, and each closing brace shuts its listeners down before the next run.
    const std::string lan_head = kHeader + kDefaultsLine + kRefusedNote + kChecking +
                                 "mDNS resolved vorn-peer.local -> 192.168.1.60\n";
    {
        SshPortListener second("192.168.1.51");
        const auto start = std::chrono::steady_clock::now();
        const auto result = run({}, mdns);
        // The second fallback accepts almost at once, so a shorter time would mean that the tool
        // settled on it before the earlier candidate in the list had failed.
        const auto waited = seconds_since(start);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out,
                  lan_head + "Device (192.168.1.51) SSH port 22 is ONLINE and reachable on LAN.\n" +
                      kDone);
        // The silent first candidate is awaited to its 1.2 s limit before the verdict.
        EXPECT_GE(waited, 1.15);
    }
    {
        // Both fallbacks accept here, and the one that comes first in the list must be named,
        // whichever connection completes first.
        SshPortListener first("192.168.1.50");
        SshPortListener second("192.168.1.51");
        const auto result = run({}, mdns);
        EXPECT_EQ(result.out,
                  lan_head + "Device (192.168.1.50) SSH port 22 is ONLINE and reachable on LAN.\n" +
                      kDone);
    }
    {
        // Nothing listens any more: the mDNS address stays silent and the two fallbacks refuse.
        // All three are listed, the mDNS address first.
        const auto result = run({}, mdns);
        EXPECT_EQ(result.out,
                  lan_head +
                      "Device unreachable on checked candidates: 192.168.1.60, 192.168.1.50, "
                      "192.168.1.51.\n" +
                      kDone);
    }
}

TEST_F(NostrQueryE2e, LanTargetFromThePayloadIsProbedAlone) {
    add_loopback_address("192.168.77.7");
    SshPortListener peer("192.168.77.7");
    const std::map<std::string, std::string> mdns{{"OUTPUT", "vorn-peer.local\t192.168.1.50\n"}};
    const auto result =
        run({}, mdns, R"({"action":null,"target":"192.168.77.7","reason":"ручной 🔍"})");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              kHeader + "Action: status, Target: 192.168.77.7, Reason: ручной 🔍\n" + kRefusedNote +
                  kChecking +
                  "Device (192.168.77.7) SSH port 22 is ONLINE and reachable on LAN.\n" + kDone);
    EXPECT_EQ(avahi_argv(), "");

    // A target that only looks like the prefix is not a candidate: lookup and fallbacks are used.
    const auto near_miss = run({"status", "192.168"}, mdns);
    EXPECT_EQ(near_miss.out,
              kHeader + "Action: status, Target: 192.168, Reason: nostr peer query\n" +
                  kRefusedNote + kChecking + "mDNS resolved vorn-peer.local -> 192.168.1.50\n" +
                  "Device unreachable on checked candidates: 192.168.1.50, 192.168.1.51.\n" +
                  kDone);

    // Nor is a name that begins with it: it is never looked up or probed.
    std::filesystem::remove(tmp_ / "avahi.log");
    const auto name = run({"status", "192.168.77.7.attacker.example"}, mdns);
    EXPECT_EQ(name.status, 0) << name.err;
    EXPECT_EQ(name.out,
              kHeader +
                  "Action: status, Target: 192.168.77.7.attacker.example, Reason: nostr peer "
                  "query\n" +
                  kRefusedNote + kChecking + "mDNS resolved vorn-peer.local -> 192.168.1.50\n" +
                  "Device unreachable on checked candidates: 192.168.1.50, 192.168.1.51.\n" +
                  kDone);
    EXPECT_EQ(avahi_argv(), "-4\nvorn-peer.local\n");
}

TEST_F(NostrQueryE2e, ControlCharactersFromOutsideNeverReachTheTextReport) {
    // The payload and the resolver's answer carry terminal escapes and a forged line.
    const auto result = run({},
                            {{"OUTPUT", "vorn-peer.local\t192.168.1.\x1b[2J9\n"}},
                            "{\"reason\":\"x\\u001b]0;pwned\\u0007\\nDevice (1.2.3.4) SSH\"}");
    EXPECT_EQ(result.status, 0) << result.err;
    // The UTF-8 bytes of U+FFFD, the replacement character. It stands in for each control
    // character one by one, so the escape, the bell and the newline in the reason give three of
    // them and the report gains no extra line.
    const std::string bad = "\xef\xbf\xbd";
    EXPECT_EQ(result.out,
              kHeader + "Action: status, Target: all, Reason: x" + bad + "]0;pwned" + bad + bad +
                  "Device (1.2.3.4) SSH\n" + kRefusedNote + kChecking +
                  "mDNS resolved vorn-peer.local -> 192.168.1." + bad + "[2J9\n" +
                  "Device unreachable on checked candidates: 192.168.1." + bad +
                  "[2J9, 192.168.1.50, 192.168.1.51.\n" + kDone);
    // JSON keeps the texts as they are: its writer escapes them.
    const auto json = run({"--json"},
                          {{"OUTPUT", "vorn-peer.local\t192.168.1.\x1b[2J9\n"}},
                          "{\"reason\":\"x\\u001b\"}");
    const auto report = nlohmann::json::parse(json.out);
    // The parsed value holds the original control character again, so the JSON report loses
    // nothing, unlike the text report.
    EXPECT_EQ(report["reason"], "x\x1b");
    EXPECT_EQ(report["lan_check"]["mdns_address"], "192.168.1.\x1b[2J9");
}

TEST_F(NostrQueryE2e, JsonReportCarriesTheSameFacts) {
    {
        HttpStub api(9477);
        api.route("GET", kAuditPath, StubReply::json(200, R"({"zeta":1,"alpha":"Привет"})"));
        const auto result = run({"--json", "ping", "peer", "why"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out,
                  R"({"action":"ping","audit":{"alpha":"Привет","zeta":1},)"
                  R"("audit_api":{"error":null,"status":null,"status_text":null,)"
                  R"("url":"http://127.0.0.1:9477/api/v1/audit"},"lan_check":null,)"
                  R"("reason":"why","schema_version":1,"target":"peer"})"
                  "\n");
        EXPECT_EQ(avahi_argv(), "");
    }
    {
        HttpStub api(9477);
        api.route("GET", kAuditPath, StubReply::json(503, R"({"error":"busy"})"));
        add_loopback_address("192.168.1.51");
        SshPortListener peer("192.168.1.51");
        const auto result = run({"--json"}, {{"OUTPUT", "vorn-peer.local\t192.168.1.60\n"}});
        EXPECT_EQ(result.status, 0) << result.err;
        const auto report = nlohmann::json::parse(result.out);
        EXPECT_EQ(report["action"], "status");
        EXPECT_EQ(report["audit"], nullptr);
        EXPECT_EQ(report["audit_api"]["status"], 503);
        EXPECT_EQ(report["audit_api"]["status_text"], "503 Service Unavailable");
        EXPECT_EQ(report["audit_api"]["error"], nullptr);
        EXPECT_EQ(report["lan_check"], nlohmann::json::parse(R"({"mdns_host":"vorn-peer.local",
                      "mdns_address":"192.168.1.60","reachable_address":"192.168.1.51",
                      "candidates":[{"address":"192.168.1.60","reachable":false},
                                    {"address":"192.168.1.50","reachable":false},
                                    {"address":"192.168.1.51","reachable":true}]})"));
    }
    {
        const auto result = run({"--json", "status", "192.168.1.50"}, {{"EXIT", "1"}});
        EXPECT_EQ(result.status, 0) << result.err;
        const auto report = nlohmann::json::parse(result.out);
        EXPECT_EQ(report["audit_api"]["error"],
                  "error sending request for url (http://127.0.0.1:9477/api/v1/audit)");
        EXPECT_EQ(report["audit_api"]["status"], nullptr);
        EXPECT_EQ(report["lan_check"]["mdns_address"], nullptr);
        EXPECT_EQ(report["lan_check"]["reachable_address"], nullptr);
        EXPECT_EQ(report["lan_check"]["candidates"],
                  nlohmann::json::parse(R"([{"address":"192.168.1.50","reachable":false}])"));
    }
    {
        // An unreadable successful answer fails the run with nothing on standard output.
        HttpStub api(9477);
        api.route("GET", kAuditPath, StubReply::text(200, "<html>busy</html>"));
        const auto result = run({"--json"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("Error: error decoding response body\n", 0), 0U) << result.err;
    }
}

TEST_F(NostrQueryE2e, SlowApiResolverAndPeersAreCutAtTheirLimits) {
    // Real limits, once: the API never answers (3 s), the resolver never answers (2 s), and every
    // candidate is silent (1.2 s together).
    HttpStub api(9477);
    api.route("GET", kAuditPath, StubReply::hang());
    make_lan_silent();
    const auto start = std::chrono::steady_clock::now();
    const auto result = run({}, {{"OUTPUT", "vorn-peer.local\t192.168.1.60\n"}, {"SLEEP", "10"}});
    const auto waited = seconds_since(start);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              kHeader + kDefaultsLine + kRefusedNote + kChecking +
                  "Device unreachable on checked candidates: 192.168.1.50, 192.168.1.51.\n" +
                  kDone);
    // The limits add up to 3 + 2 + 1.2 = 6.2 s, and the lower bound leaves 0.1 s for timer
    // tolerance. The upper bound allows for process overhead but would catch a run that waits out
    // the resolver's full 10 s.
    EXPECT_GE(waited, 6.1);
    EXPECT_LT(waited, 9.0);
}

} // namespace
} // namespace tavrin::testing
