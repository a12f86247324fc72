#include "common/error.hpp"
#include "common/json.hpp"
#include "common/tool_input.hpp"
#include "peers/nostr_query.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::peers {
namespace {

using namespace std::chrono_literals;
using testing::fakes_dir;
using testing::in_private_network_namespace;
using testing::LoopbackNetwork;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// ---- pure parts -------------------------------------------------------------------------------

TEST(NostrInputs, ArgumentsThenStringPayloadMembersThenDefaults) {
    struct Case {
        const char* name;
        NostrQuery args;
        std::optional<std::string> tool_input; // TOOL_INPUT_JSON
        NostrInputs want;
    };
    const Case cases[] = {
        {"nothing given", {}, std::nullopt, {"status", "all", "nostr peer query"}},
        {"arguments win over the payload",
         {"ping", "192.168.1.9", "why", R"({"action":"a","target":"t","reason":"r"})"},
         std::nullopt,
         {"ping", "192.168.1.9", "why"}},
        {"payload members fill absent arguments",
         {std::nullopt, "t0", std::nullopt, R"({"action":"a","target":"t","reason":"Ёж 🦔"})"},
         std::nullopt,
         {"a", "t0", "Ёж 🦔"}},
        {"null members count as absent",
         {std::nullopt, std::nullopt, std::nullopt, R"({"action":null,"target":null})"},
         std::nullopt,
         {"status", "all", "nostr peer query"}},
        {"a payload that is not an object counts as absent",
         {std::nullopt, std::nullopt, std::nullopt, R"(["action","x"])"},
         std::nullopt,
         {"status", "all", "nostr peer query"}},
        {"a string payload counts as absent",
         {std::nullopt, std::nullopt, std::nullopt, R"("action")"},
         std::nullopt,
         {"status", "all", "nostr peer query"}},
        {"TOOL_INPUT_JSON when there is no payload argument",
         {},
         R"({"target":"192.168.5.5","reason":"env"})",
         {"status", "192.168.5.5", "env"}},
        {"TOOL_INPUT_JSON when the payload argument is blank",
         {std::nullopt, std::nullopt, std::nullopt, " \n"},
         R"({"action":"from env"})",
         {"from env", "all", "nostr peer query"}},
        {"an empty argument holds its place: the payload member is used",
         {"", "", std::nullopt, R"({"action":"a"})"},
         std::nullopt,
         {"a", "all", "nostr peer query"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("TOOL_INPUT_JSON", c.tool_input);
        const auto got = resolve_nostr_inputs(c.args, common::tool_input_payload(c.args.payload));
        EXPECT_EQ(got.action, c.want.action);
        EXPECT_EQ(got.target, c.want.target);
        EXPECT_EQ(got.reason, c.want.reason);
    }

    // Input that is there but cannot be read is refused, never replaced by the defaults.
    const std::pair<NostrQuery, std::string> refused[] = {
        {{std::nullopt, std::nullopt, std::nullopt, R"({"reason":["x"]})"},
         "The payload member \"reason\" must be a string, not an array"},
        {{std::nullopt, std::nullopt, std::nullopt, "{not json"}, "PAYLOAD is not valid JSON"},
    };
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(message);
        ScopedEnv env("TOOL_INPUT_JSON", R"({"action":"from env"})");
        try {
            resolve_nostr_inputs(args, common::tool_input_payload(args.payload));
            ADD_FAILURE() << "accepted";
        } catch (const common::ToolError& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

TEST(NostrInputs, ThePayloadIsTakenAsGiven) {
    // The payload argument's text is not read again: the caller has already made the payload.
    const NostrQuery args{std::nullopt, "t0", std::nullopt, R"({"action":"from text"})"};
    const auto payload = *common::parse_json(R"({"action":"given","target":"x","reason":"r"})");
    // The text in args says "from text" and the parsed payload says "given", so the result shows
    // which of the two was read.
    const auto got = resolve_nostr_inputs(args, payload);
    EXPECT_EQ(got.action, "given");
    EXPECT_EQ(got.target, "t0");
    EXPECT_EQ(got.reason, "r");
    // A default JsonValue has no members to offer, so all three inputs fall through to their
    // defaults.
    const auto none = resolve_nostr_inputs({}, common::JsonValue());
    EXPECT_EQ(none.action, "status");
    EXPECT_EQ(none.target, "all");
    EXPECT_EQ(none.reason, "nostr peer query");
}

// These texts are compared byte for byte, including the newline that ends each note.
TEST(NostrLines, HeaderAndApiNotes) {
    EXPECT_EQ(nostr_header({"status", "all", "nostr peer query"}),
              "=== NOSTR PEER QUERY ===\nAction: status, Target: all, Reason: nostr peer query\n");
    EXPECT_EQ(
        api_failure_note("error sending request for url (http://127.0.0.1:9477/api/v1/audit)"),
        "Tavrin agent API query note: error sending request for url "
        "(http://127.0.0.1:9477/api/v1/audit)\n");
    EXPECT_EQ(api_status_note(404), "Tavrin agent API query note: HTTP 404 Not Found\n");
    EXPECT_EQ(api_status_note(503), "Tavrin agent API query note: HTTP 503 Service Unavailable\n");
    EXPECT_EQ(api_status_note(302), "Tavrin agent API query note: HTTP 302 Found\n");
    // 599 has no registered reason phrase, so a placeholder stands where the other codes have
    // their name.
    EXPECT_EQ(api_status_note(599),
              "Tavrin agent API query note: HTTP 599 <unknown status code>\n");
}

// A target counts only if the whole string is an IPv4 address starting with 192.168. Checking the
// prefix alone would also accept host names such as "192.168.peer.example", which would then be
// probed without any lookup.
TEST(NostrLan, OnlyLiteralAddressesInTheLanRangeAreProbedAlone) {
    struct Case {
        std::string_view target;
        bool want;
    };
    constexpr Case kCases[] = {
        {"192.168.1.50", true},
        {"192.168.0.0", true},
        {"192.168.255.255", true},
        {"192.168.", false},
        {"192.168.peer.example", false},
        {"192.168.1.50.attacker.example", false},
        {"192.168.1.256", false},
        {"192.168.1", false},
        {"192.168.1.5 ", false},
        {"192.168.1.5\n", false},
        {"192.169.1.5", false},
        {"193.168.1.5", false},
        {"192.168", false},
        {"192.1680.1.1", false},
        {" 192.168.1.5", false},
        {"10.0.0.5", false},
        {"172.16.0.1", false},
        {"all", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(is_lan_address_target(c.target), c.want);
    }
}

TEST(NostrLan, MdnsAddressIsTheSecondWhiteSpaceSeparatedField) {
    struct Case {
        std::string_view output;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"vorn-peer.local\t192.168.1.50\n", "192.168.1.50"},
        {"  vorn-peer.local   192.168.1.77  extra\n", "192.168.1.77"},
        {"host\u00a0192.168.1.8", "192.168.1.8"}, // no-break space separates fields
        {"host\u200b192.168.1.8", std::nullopt},  // zero-width space does not
        {"host\r\n\v192.168.1.9", "192.168.1.9"},
        {"host \xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"}, // invalid bytes replaced
        {"vorn-peer.local\n", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(mdns_address_from_output(c.output), c.want);
    }
}

// The candidates already present keep their places, since their order later decides which
// reachable device is named.
TEST(NostrLan, FallbacksAreAppendedOnceInTheirOrder) {
    const std::vector<std::string> fallbacks{"192.168.1.50", "192.168.1.51"};
    std::vector<std::string> none;
    append_fallback_candidates(none, fallbacks);
    EXPECT_EQ(none, fallbacks);

    std::vector<std::string> mdns_is_first{"192.168.1.50"};
    append_fallback_candidates(mdns_is_first, fallbacks);
    EXPECT_EQ(mdns_is_first, fallbacks);

    std::vector<std::string> mdns_is_second{"192.168.1.51"};
    append_fallback_candidates(mdns_is_second, fallbacks);
    EXPECT_EQ(mdns_is_second, (std::vector<std::string>{"192.168.1.51", "192.168.1.50"}));

    std::vector<std::string> twin_fallbacks;
    // Duplicates are checked against the growing list, so a repeat inside the fallbacks themselves
    // is dropped as well.
    append_fallback_candidates(twin_fallbacks, {"192.168.1.50", "192.168.1.50"});
    EXPECT_EQ(twin_fallbacks, std::vector<std::string>{"192.168.1.50"});
}

TEST(NostrLan, VerdictNamesTheEarliestReachableElseListsEveryCandidate) {
    const std::vector<std::string> candidates{"192.168.1.60", "192.168.1.50", "192.168.1.51"};
    EXPECT_EQ(
        lan_verdict(candidates,
                    {{"192.168.1.60", false}, {"192.168.1.50", true}, {"192.168.1.51", true}}),
        "Device (192.168.1.50) SSH port 22 is ONLINE and reachable on LAN.\n");
    EXPECT_EQ(
        lan_verdict(candidates,
                    {{"192.168.1.60", false}, {"192.168.1.50", false}, {"192.168.1.51", false}}),
        "Device unreachable on checked candidates: 192.168.1.60, 192.168.1.50, "
        "192.168.1.51.\n");
    // A probe that ended abnormally left no result; its candidate is still listed.
    EXPECT_EQ(lan_verdict(candidates, {{"192.168.1.60", false}}),
              "Device unreachable on checked candidates: 192.168.1.60, 192.168.1.50, "
              "192.168.1.51.\n");
    // With no results at all the verdict is still "unreachable", built from the candidate list
    // alone.
    EXPECT_EQ(lan_verdict({"192.168.1.9"}, {}),
              "Device unreachable on checked candidates: 192.168.1.9.\n");
}

TEST(NostrLan, DefaultSettingsAreTheDeploymentValuesAndFixedLimits) {
    const auto settings = default_lan_settings();
    EXPECT_EQ(settings.mdns_host, "vorn-peer.local");
    EXPECT_EQ(settings.fallback_addresses,
              (std::vector<std::string>{"192.168.1.50", "192.168.1.51"}));
    EXPECT_EQ(settings.port, 22);
    EXPECT_EQ(settings.mdns_limit, 2000ms);
    EXPECT_EQ(settings.probe_limit, 1200ms);
}

// ---- probes and the LAN check on a real runtime ------------------------------------------------

// The network setup below must never touch the machine's own namespace.
#define REQUIRE_PRIVATE_NETNS()                                                                    \
    if (!in_private_network_namespace()) {                                                         \
        GTEST_SKIP() << "needs a private network namespace: run through tests/netns.sh";           \
    }

// A TCP listener that never accepts: the kernel completes handshakes into its backlog.
class Listener {
public:
    // Port 0 lets the kernel pick a free port, which port() then reports. Tests use it so that
    // they cannot clash over a fixed number.
    Listener(const std::string& address, std::uint16_t port, int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, backlog) != 0) {
            throw std::runtime_error("cannot listen on " + address);
        }
        // sa still holds the requested port, possibly 0, so the bound address is read back to
        // learn the real one.
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Connects a plain blocking client (used to fill a listener's backlog).
int connect_to(const std::string& address, std::uint16_t port) {
    // Returns once the handshake is done, which needs no accept on the other side. The caller owns
    // the descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        throw std::runtime_error("cannot connect to " + address);
    }
    return fd;
}

// Runs one coroutine to its end on the calling thread and hands back its value or rethrows its
// exception. The completion handler receives a T even when the task failed, so T must be default
// constructible.
template <class T> T run_on_runtime(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx(1);
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        result = std::move(value);
        // Ends run() as soon as the task completes, even if other handlers are still pending, so
        // the elapsed times measured by the tests cover the task itself.
        ctx.stop();
    });
    ctx.run();
    // Checked before the result is used, because after a failure the value is only a default-made
    // T.
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

// The steady clock is not moved by changes to the system time, so the bounds on elapsed time hold.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Silent: SYNs to 192.168.1.0/24 go out on loopback and are dropped (no local address there).
constexpr const char* kSilentLan = "192.168.1.0/24";

TEST(NostrProbe, ReachableRefusedSilentAndUnresolvable) {
    REQUIRE_PRIVATE_NETNS();
    LoopbackNetwork network;
    network.make_silent(kSilentLan);
    Listener open("127.0.0.2", 0);
    const auto port = open.port();

    auto start = std::chrono::steady_clock::now();
    auto reachable = run_on_runtime(probe_ssh_port("127.0.0.2", port, 5000ms));
    EXPECT_EQ(reachable.candidate, "127.0.0.2");
    EXPECT_TRUE(reachable.reachable);

    auto refused = run_on_runtime(probe_ssh_port("127.0.0.3", port, 5000ms));
    EXPECT_EQ(refused.candidate, "127.0.0.3");
    EXPECT_FALSE(refused.reachable);
    auto no_route = run_on_runtime(probe_ssh_port("10.9.9.9", port, 5000ms));
    EXPECT_FALSE(no_route.reachable);
    auto bad_name = run_on_runtime(probe_ssh_port("no-such-host.invalid", port, 5000ms));
    EXPECT_FALSE(bad_name.reachable);
    EXPECT_LT(seconds_since(start), 2.5) << "failures must not wait for the limit";

    start = std::chrono::steady_clock::now();
    auto silent = run_on_runtime(probe_ssh_port("192.168.1.70", port, 400ms));
    const auto waited = seconds_since(start);
    EXPECT_EQ(silent.candidate, "192.168.1.70");
    EXPECT_FALSE(silent.reachable);
    EXPECT_GE(waited, 0.39);
    EXPECT_LT(waited, 1.0) << "the limit must hold for a connection that never completes";
}

TEST(NostrProbe, NamesAreLookedUp) {
    REQUIRE_PRIVATE_NETNS();
    Listener open("127.0.0.1", 0);
    EXPECT_TRUE(run_on_runtime(probe_ssh_port("localhost", open.port(), 1200ms)).reachable);
}

// The fake resolver comes first on PATH for the LAN check.
class NostrLanCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first so that a skipped test leaves the environment unchanged.
        REQUIRE_PRIVATE_NETNS();
        const char* path = std::getenv("PATH");
        // The real PATH stays behind the fakes, so that tools without a fake can still be found.
        path_.emplace("PATH", fakes_dir().string() + ":" + (path ? path : "/usr/bin:/bin"));
        log_.emplace("AVAHI_FAKE_LOG", (tmp_ / "avahi.log").string());
    }

    // Runs the check and its rendering together. The host name is passed on because the "mDNS
    // resolved" line quotes it beside the address.
    std::string check(const std::string& target, const LanCheckSettings& settings) {
        return render_lan_check(run_on_runtime(check_peer_lan(target, settings)),
                                settings.mdns_host);
    }

    // A missing log reads as an empty string, which is how a test can tell that the resolver was
    // not started.
    std::string avahi_argv() const {
        return std::filesystem::exists(tmp_ / "avahi.log") ? read_file(tmp_ / "avahi.log") : "";
    }

    // Declared first and so destroyed last: the variables that point into this directory are
    // restored before it goes away.
    TempDir tmp_;
    // Optional because a ScopedEnv acts as soon as it is built, and that must wait until SetUp has
    // passed the namespace check.
    std::optional<ScopedEnv> path_;
    std::optional<ScopedEnv> log_;
};

TEST_F(NostrLanCheck, MdnsOutcomesDecideTheFirstCandidate) {
    Listener closed_port("127.0.0.1", 0); // its port is refused on every other 127.x address
    LanCheckSettings settings;
    settings.mdns_host = "peer.test.local";
    settings.fallback_addresses = {"127.0.0.4", "127.0.0.5"};
    settings.port = closed_port.port();
    settings.mdns_limit = 300ms;
    settings.probe_limit = 500ms;

    const std::string head = "Checking local configuration and active Nostr peers...\n";
    const std::string both = "Device unreachable on checked candidates: 127.0.0.4, 127.0.0.5.\n";
    struct Case {
        const char* name;
        std::optional<std::string> output;
        std::optional<std::string> exit_code;
        std::optional<std::string> sleep;
        std::string want;
    };
    // The lookup only ever adds or moves the first candidate; the fallbacks are probed in every
    // row. An address printed along with exit status 2 is ignored, and so is one due after 3 s
    // when the limit is 300 ms. In both cases the "mDNS resolved" line is missing too.
    const Case cases[] = {
        {"resolved to a new address",
         "peer.test.local\t127.0.0.6\n",
         std::nullopt,
         std::nullopt,
         head + "mDNS resolved peer.test.local -> 127.0.0.6\n" +
             "Device unreachable on checked candidates: 127.0.0.6, 127.0.0.4, 127.0.0.5.\n"},
        {"resolved to the first fallback: probed once",
         "peer.test.local\t127.0.0.4\n",
         std::nullopt,
         std::nullopt,
         head + "mDNS resolved peer.test.local -> 127.0.0.4\n" + both},
        {"resolved to the second fallback: it moves first",
         "peer.test.local 127.0.0.5",
         std::nullopt,
         std::nullopt,
         head + "mDNS resolved peer.test.local -> 127.0.0.5\n" +
             "Device unreachable on checked candidates: 127.0.0.5, 127.0.0.4.\n"},
        {"lookup failed", std::nullopt, std::nullopt, std::nullopt, head + both},
        {"non-zero exit with an address",
         "peer.test.local\t127.0.0.6\n",
         "2",
         std::nullopt,
         head + both},
        {"a single field", "peer.test.local\n", std::nullopt, std::nullopt, head + both},
        {"slower than the limit", "peer.test.local\t127.0.0.6\n", std::nullopt, "3", head + both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv output("AVAHI_FAKE_OUTPUT", c.output);
        ScopedEnv exit_code("AVAHI_FAKE_EXIT", c.exit_code);
        ScopedEnv sleep("AVAHI_FAKE_SLEEP", c.sleep);
        // Removes the log of the previous row, so the check of the arguments below sees this row's
        // call.
        std::filesystem::remove(tmp_ / "avahi.log");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(check("all", settings), c.want);
        // The two limits add up to 0.8 s, which leaves some slack. Waiting for the 3 s sleep to
        // finish would break this bound.
        EXPECT_LT(seconds_since(start), 1.5);
        EXPECT_EQ(avahi_argv(), "-4\npeer.test.local\n");
    }
}

TEST_F(NostrLanCheck, MissingResolverAddsNothing) {
    // Replaces the fixture's PATH, real directories included, so the resolver cannot be started at
    // all. The fixture's value returns when this object goes out of scope.
    ScopedEnv path("PATH", tmp_.path().string()); // nothing to run there
    Listener closed_port("127.0.0.1", 0);
    LanCheckSettings settings;
    settings.mdns_host = "peer.test.local";
    settings.fallback_addresses = {"127.0.0.4", "127.0.0.5"};
    settings.port = closed_port.port();
    EXPECT_EQ(check("all", settings),
              "Checking local configuration and active Nostr peers...\n"
              "Device unreachable on checked candidates: 127.0.0.4, 127.0.0.5.\n");
}

TEST_F(NostrLanCheck, LanTargetIsProbedAloneWithoutLookup) {
    ScopedEnv output("AVAHI_FAKE_OUTPUT", "peer.test.local\t127.0.0.6\n");
    LoopbackNetwork network;
    network.add_address("192.168.77.7");
    Listener peer("192.168.77.7", 0);
    LanCheckSettings settings = default_lan_settings();
    settings.port = peer.port();
    EXPECT_EQ(check("192.168.77.7", settings),
              "Checking local configuration and active Nostr peers...\n"
              "Device (192.168.77.7) SSH port 22 is ONLINE and reachable on LAN.\n");
    EXPECT_EQ(avahi_argv(), "");

    EXPECT_EQ(check("192.168.77.8", settings),
              "Checking local configuration and active Nostr peers...\n"
              "Device unreachable on checked candidates: 192.168.77.8.\n");
    EXPECT_EQ(avahi_argv(), "");
}

TEST_F(NostrLanCheck, EarliestReachableCandidateIsNamedEvenWhenALaterOneAnswersFirst) {
    // 127.0.0.2 comes first but its listener's backlog is full: the first SYN is dropped, and the
    // connection only completes on the kernel's retransmission about a second later, long after
    // 127.0.0.3 (second in the list) answered.
    Listener first("127.0.0.2", 0, 0);
    // Uses the same port as the first listener, because one port in the settings serves all
    // candidates.
    Listener second("127.0.0.3", first.port());
    // On Linux a backlog of 0 still leaves room for one connection, and this client takes it.
    const int filler = connect_to("127.0.0.2", first.port());
    // Accepts the filler after 300 ms: late enough that the probe's first SYN finds the queue
    // full, and early enough that the repeated one finds room.
    std::thread make_room([&] {
        std::this_thread::sleep_for(300ms);
        ::close(::accept(first.fd(), nullptr, nullptr));
    });
    ScopedEnv output("AVAHI_FAKE_OUTPUT", "peer.test.local\t127.0.0.2\n");
    LanCheckSettings settings;
    settings.mdns_host = "peer.test.local";
    settings.fallback_addresses = {"127.0.0.3", "127.0.0.4"};
    settings.port = first.port();
    settings.probe_limit = 3000ms;
    const auto start = std::chrono::steady_clock::now();
    const auto got = check("all", settings);
    const auto waited = seconds_since(start);
    // Joined before the thread object is destroyed, since destroying a joinable std::thread ends
    // the program.
    make_room.join();
    ::close(filler);
    EXPECT_EQ(got,
              "Checking local configuration and active Nostr peers...\n"
              "mDNS resolved peer.test.local -> 127.0.0.2\n"
              "Device (127.0.0.2) SSH port 22 is ONLINE and reachable on LAN.\n");
    EXPECT_GT(waited, 0.5) << "the first candidate did not answer late: the case proves nothing";
}

TEST_F(NostrLanCheck, ProbesOverlapSoTheirLimitsDoNotAddUp) {
    LoopbackNetwork network;
    network.make_silent(kSilentLan);
    ScopedEnv output("AVAHI_FAKE_OUTPUT", "peer.test.local\t192.168.1.60\n");
    LanCheckSettings settings;
    settings.mdns_host = "peer.test.local";
    settings.fallback_addresses = {"192.168.1.61", "192.168.1.62"};
    settings.probe_limit = 1500ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check("all", settings),
              "Checking local configuration and active Nostr peers...\n"
              "mDNS resolved peer.test.local -> 192.168.1.60\n"
              "Device unreachable on checked candidates: 192.168.1.60, 192.168.1.61, "
              "192.168.1.62.\n");
    const auto waited = seconds_since(start);
    EXPECT_GE(waited, 1.49);
    EXPECT_LT(waited, 3.0) << "three silent probes must share one limit, not wait 3 x 1.5 s";
}

} // namespace
} // namespace tavrin::peers
