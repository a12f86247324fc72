#include "common/error.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "peers/swarm_tavrin.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <regex>
#include <sstream>

namespace tavrin::peers {
namespace {

namespace asio = boost::asio;
using common::JsonValue;
using common::RemoteOutput;
using testing::TempDir;

// Mixes both kinds of quotes, command substitution, backslashes, line breaks, shell operators and
// non-ASCII text, so pasting it unencoded into a shell or Python string would change the command.
constexpr std::string_view kHostile =
    "He said \"hi\"; it's $(rm -rf /) `id` ${HOME} \\n\\\\ a\nb\r\n\t🚀 Привет, флот!' \" ;|&>";

// Strict about its input: any character outside the alphabet throws, so text that was put into a
// command unencoded shows up as an error. Decoding ends at the first '='.
std::string base64_decode(std::string_view in) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        if (c == '=') {
            break;
        }
        const auto pos = alphabet.find(c);
        if (pos == std::string::npos) {
            throw std::runtime_error("not Base64: " + std::string(in));
        }
        // Each character adds 6 bits, and a byte is taken whenever 8 or more are waiting. For
        // "aGk=", 'a' (26) and 'G' (6) make 1670, and shifting off 4 bits gives 104, 'h'. Then 'k'
        // (36) leaves 10 bits waiting, which give 105, 'i'. The last 2 bits are padding and are
        // dropped.
        bits = bits << 6 | static_cast<std::uint32_t>(pos);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// The JSON carried in Base64 between `before` and `after` in a remote command.
JsonValue
carried_json(const std::string& command, std::string_view before, std::string_view after) {
    const auto start = command.find(before);
    if (start == std::string::npos) {
        throw std::runtime_error("no '" + std::string(before) + "' in " + command);
    }
    const auto from = start + before.size();
    // Searched from behind the prefix, because `before` can itself contain the closing text: "echo
    // '" ends with the very quote that ends the word.
    const auto end = command.find(after, from);
    const auto decoded = base64_decode(command.substr(from, end - from));
    auto parsed = common::parse_json(decoded);
    if (!parsed) {
        throw std::runtime_error("not JSON: " + decoded);
    }
    return *parsed;
}

TEST(SwarmRequest, ArgumentsThenPayloadStringsThenDefaults) {
    struct Case {
        std::string_view what;
        SwarmTavrin args;
        std::string payload;
        SwarmRequest want;
    };
    const Case cases[] = {
        {"defaults", {}, "{}", {"all", "status", ""}},
        {"payload members",
         {},
         R"({"agent":"braskor","mode":"ping","message":"m"})",
         {"braskor", "ping", "m"}},
        {"arguments win",
         {"pixel", "task", "from args", std::nullopt},
         R"({"agent":"braskor","mode":"ping","message":"m"})",
         {"pixel", "task", "from args"}},
        {"an empty argument only holds its place",
         {"", std::nullopt, "", std::nullopt},
         R"({"agent":"braskor","message":"m"})",
         {"braskor", "status", "m"}},
        {"null members count as absent",
         {},
         R"({"agent":null,"mode":null,"message":null})",
         {"all", "status", ""}},
        {"payload not an object", {}, R"(["braskor","ping"])", {"all", "status", ""}},
        {"case is kept", {}, R"({"agent":"BRASKOR","mode":"Status"})", {"BRASKOR", "Status", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = resolve_swarm_request(c.args, *common::parse_json(c.payload));
        EXPECT_EQ(got.agent, c.want.agent);
        EXPECT_EQ(got.mode, c.want.mode);
        EXPECT_EQ(got.message, c.want.message);
    }
    // A member of another type is refused, naming it, never replaced by the default.
    try {
        resolve_swarm_request({}, *common::parse_json(R"({"agent":"braskor","mode":1})"));
        ADD_FAILURE() << "accepted";
    } catch (const common::ToolError& e) {
        EXPECT_EQ(e.message(), "The payload member \"mode\" must be a string, not a number");
    }
}

TEST(SwarmCommands, TextsAreByteExact) {
    EXPECT_EQ(swarm_status_command(), "curl -s http://127.0.0.1:9477/api/v1/status");
    // {"action":"send","text":"hi","thread_id":"main","to":"op@x"}
    EXPECT_EQ(swarm_ping_command(5236, "hi", "op@x"),
              "python3 -c \"import socket, base64; s = socket.socket(socket.AF_INET, "
              "socket.SOCK_STREAM); s.connect(('127.0.0.1', 5236)); "
              "s.sendall(base64.b64decode('"
              "eyJhY3Rpb24iOiJzZW5kIiwidGV4dCI6ImhpIiwidGhyZWFkX2lkIjoibWFpbiIsInRvIjoib3BAeCJ9"
              "') + b'\\n'); print(s.recv(1024).decode())\"");
    // {"goal":"","tier":"fast"}
    EXPECT_EQ(swarm_task_command(""),
              "curl -s -X POST http://127.0.0.1:9477/api/v1/tasks -H 'Content-Type: "
              "application/json' -d \"$(echo 'eyJnb2FsIjoiIiwidGllciI6ImZhc3QifQ==' | base64 "
              "-d)\"");
}

TEST(SwarmCommands, OutsideTextOnlyTravelsEncoded) {
    // The owner's address goes into the "to" member, so it is tested with quotes and a
    // substitution as well.
    const std::string owner = "o'w\"n$(er)";
    const auto ping = swarm_ping_command(5233, kHostile, owner);
    const auto task = swarm_task_command(kHostile);
    const auto note = carried_json(ping, "b64decode('", "')");
    EXPECT_EQ(note["text"], kHostile);
    EXPECT_EQ(note["to"], owner);
    EXPECT_EQ(carried_json(task, "echo '", "'")["goal"], kHostile);
    // Whatever the message, the commands differ from a plain one only inside the Base64 words.
    const std::regex base64_word("'[A-Za-z0-9+/]*=*'");
    EXPECT_EQ(std::regex_replace(ping, base64_word, "'B'"),
              std::regex_replace(swarm_ping_command(5233, "x", "y"), base64_word, "'B'"));
    EXPECT_EQ(std::regex_replace(task, base64_word, "'B'"),
              std::regex_replace(swarm_task_command("x"), base64_word, "'B'"));
}

// Output is parsed only in status mode, with exit 0, and when the whole text is JSON; "{} x" stays
// text. Otherwise it goes under "output", with stderr standing in when stdout is empty. A status
// call that succeeds with no output is the exception: it reports "" and leaves "warn" out.
TEST(SwarmResult, FoldsRemoteOutput) {
    struct Case {
        std::string_view what;
        std::string_view mode;
        // Standard output, exit status and standard error, in that order.
        RemoteOutput remote;
        std::string_view want; // compact JSON
    };
    const Case cases[] = {
        {"status object",
         "status",
         {R"({"ok":true})", 0, ""},
         R"({"exit":0,"status":{"ok":true}})"},
        {"status array", "status", {"[1,2]", 0, ""}, R"({"exit":0,"status":[1,2]})"},
        {"status scalar", "status", {"42", 0, ""}, R"({"exit":0,"status":42})"},
        {"status not JSON", "status", {"ok", 0, "warn"}, R"({"exit":0,"output":"ok"})"},
        {"status trailing text", "status", {"{} x", 0, ""}, R"({"exit":0,"output":"{} x"})"},
        {"status empty", "status", {"", 0, "warn"}, R"({"exit":0,"output":""})"},
        {"status failed with output", "status", {"{}", 7, "e"}, R"({"exit":7,"output":"{}"})"},
        {"status failed, stderr only",
         "status",
         {"", 255, "no route"},
         R"({"exit":255,"output":"no route"})"},
        {"time-out",
         "status",
         {"", -1, "SSH timeout (12s)"},
         R"j({"exit":-1,"output":"SSH timeout (12s)"})j"},
        {"ping reply", "ping", {"{\"ok\":1}", 0, "w"}, R"({"exit":0,"output":"{\"ok\":1}"})"},
        {"ping stderr", "ping", {"", 0, "w"}, R"({"exit":0,"output":"w"})"},
        {"task failed", "task", {"", 7, ""}, R"({"exit":7,"output":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(common::to_json_compact(swarm_result(c.mode, c.remote)), c.want);
    }
}

// The handler against the fake ssh from tests/fakes, first on PATH.
class SwarmHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string, since the setenv call below may invalidate what getenv returned.
        old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        ::setenv("PATH", (testing::fakes_dir().string() + ":" + old_path_).c_str(), 1);
        ::setenv("FAKE_SSH_DIR", dir_.path().c_str(), 1);
        ::setenv("TAVRIN_PROFILE_OWNER", "owner@fleet", 1);
        ::unsetenv("TOOL_INPUT_JSON");
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("FAKE_SSH_DIR");
        ::unsetenv("TAVRIN_PROFILE_OWNER");
    }

    // The reply is a shell script, not literal output, so a test can also choose stderr and the
    // exit status.
    void reply(std::string_view dest, std::string_view script) {
        testing::write_file(dir_ / (std::string(dest) + ".reply"), script);
    }

    // Returns the text the handler wrote, or rethrows its exception. The stream and the arguments
    // are used by reference or by the running coroutine, so run() must finish before they go out
    // of scope.
    std::string run(const SwarmTavrin& args) {
        asio::io_context ctx(1);
        std::ostringstream out;
        std::exception_ptr failure;
        asio::co_spawn(
            ctx, run_swarm_tavrin(args, out), [&](std::exception_ptr e) { failure = e; });
        ctx.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return out.str();
    }

    // The printed report of a run that fails, and the failure's message.
    std::pair<std::string, std::string> run_refused(const SwarmTavrin& args) {
        asio::io_context ctx(1);
        std::ostringstream out;
        std::exception_ptr failure;
        asio::co_spawn(
            ctx, run_swarm_tavrin(args, out), [&](std::exception_ptr e) { failure = e; });
        ctx.run();
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
            ADD_FAILURE() << "no failure";
            return {out.str(), ""};
        } catch (const common::ToolError& e) {
            return {out.str(), e.message()};
        }
    }

    // The remote command of the last call to `dest`.
    std::string command_sent(std::string_view dest) {
        // Arguments are recorded with a NUL after each one, because a remote command may itself
        // contain spaces and line breaks.
        const auto argv = testing::read_file(dir_ / (std::string(dest) + ".argv"));
        std::vector<std::string> args;
        std::string::size_type from = 0;
        for (auto nul = argv.find('\0'); nul != std::string::npos; nul = argv.find('\0', from)) {
            args.push_back(argv.substr(from, nul - from));
            from = nul + 1;
        }
        // The last argument is the remote command. The full list is rebuilt from it and compared,
        // so each use of this helper also checks the arguments that come before the command.
        const auto want =
            common::remote_arguments(std::string(dest), args.empty() ? "" : args.back());
        EXPECT_EQ(args, want);
        return args.empty() ? "" : args.back();
    }

    // A missing file means that no call was recorded, and it reads as an empty string.
    std::string calls() {
        const auto path = dir_ / "calls";
        return std::filesystem::exists(path) ? testing::read_file(path) : "";
    }

    TempDir dir_;
    std::string old_path_;
};

// The two replies take different paths: the JSON from pixel7 is nested under "status", while "ok"
// is not JSON and stays text without its newline. The report lists braskor first because its keys
// are sorted.
TEST_F(SwarmHandler, AllAsksBothAgentsForStatus) {
    reply("pixel7", "printf '{\"agent\":\"pixel7\",\"up\":true}\\n'\n");
    reply("braskor", "echo ok\n");
    EXPECT_EQ(run({}),
              "{\n"
              "  \"braskor\": {\n"
              "    \"exit\": 0,\n"
              "    \"output\": \"ok\"\n"
              "  },\n"
              "  \"pixel7\": {\n"
              "    \"exit\": 0,\n"
              "    \"status\": {\n"
              "      \"agent\": \"pixel7\",\n"
              "      \"up\": true\n"
              "    }\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(command_sent("pixel7"), swarm_status_command());
    EXPECT_EQ(command_sent("braskor"), swarm_status_command());
}

TEST_F(SwarmHandler, AgentSelection) {
    struct Case {
        std::string agent;
        std::string_view want_calls;
        std::string_view want_keys;
    };
    const Case cases[] = {
        {"pixel", "pixel7\n", "pixel7"},
        {"pixel7", "pixel7\n", "pixel7"},
        {"braskor", "braskor\n", "braskor"},
        {"Pixel7", "", "error"},
        {"all ", "", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        std::filesystem::remove(dir_ / "calls");
        const SwarmTavrin args{c.agent, std::nullopt, std::nullopt, std::nullopt};
        std::string out;
        if (c.want_keys == "error") {
            // The report is printed for the agent, and the run fails with the same words.
            std::string message;
            std::tie(out, message) = run_refused(args);
            EXPECT_EQ(message,
                      "Unknown agent '" + c.agent + "' (expected pixel7, braskor, or all)");
        } else {
            out = run(args);
        }
        EXPECT_EQ(calls(), c.want_calls);
        const auto report = *common::parse_json(out);
        ASSERT_EQ(report.size(), 1U) << out;
        EXPECT_TRUE(report.contains(c.want_keys)) << out;
        if (c.want_keys == "error") {
            EXPECT_EQ(report["error"],
                      "Unknown agent '" + c.agent + "' (expected pixel7, braskor, or all)");
        }
    }
    // An empty agent is not given: the default, all, asks both.
    const auto both = *common::parse_json(run({"", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(both.contains("pixel7") && both.contains("braskor")) << both;
}

TEST_F(SwarmHandler, UnknownModeRunsNothing) {
    const auto [out, message] = run_refused({"all", "reboot", std::nullopt, std::nullopt});
    EXPECT_EQ(message, "Unknown mode 'reboot' (expected status, ping, or task)");
    EXPECT_EQ(out,
              "{\n  \"braskor\": {\n    \"exit\": -1,\n    \"output\": \"Unknown mode: reboot\"\n"
              "  },\n  \"pixel7\": {\n    \"exit\": -1,\n    \"output\": \"Unknown mode: reboot\"\n"
              "  }\n}\n");
    EXPECT_EQ(calls(), "");
}

TEST_F(SwarmHandler, PingSendsGreetingOrMessageToTheAgentsPort) {
    // Both trailing newlines are stripped. The reply is valid JSON, yet in ping mode it is kept as
    // a string.
    reply("braskor", "printf '{\"ok\":true}\\n\\n'\n");
    reply("pixel7", "echo 'refused' >&2; exit 1\n");
    ::setenv("TOOL_INPUT_JSON", R"({"agent":"all","mode":"ping"})", 1);
    const auto out = run({});
    EXPECT_EQ(
        out,
        "{\n  \"braskor_ping\": {\n    \"exit\": 0,\n    \"output\": \"{\\\"ok\\\":true}\"\n"
        "  },\n  \"pixel7_ping\": {\n    \"exit\": 1,\n    \"output\": \"refused\"\n  }\n}\n");
    const auto braskor = command_sent("braskor");
    const auto pixel7 = command_sent("pixel7");
    EXPECT_NE(braskor.find("s.connect(('127.0.0.1', 5233))"), std::string::npos) << braskor;
    EXPECT_NE(pixel7.find("s.connect(('127.0.0.1', 5236))"), std::string::npos) << pixel7;
    // Without a message each agent sends its own greeting, and the receiver comes from
    // TAVRIN_PROFILE_OWNER.
    EXPECT_EQ(common::to_json_compact(carried_json(braskor, "b64decode('", "')")),
              "{\"action\":\"send\",\"text\":\"👋 Привет от Браскора (agent_braskor)! Я на связи и "
              "привязан к общему флоту.\",\"thread_id\":\"main\",\"to\":\"owner@fleet\"}");
    EXPECT_EQ(carried_json(pixel7, "b64decode('", "')")["text"],
              "👋 Привет от Pixel 7 (vorn-pixel)! Я на связи и привязан к общему флоту.");

    // TOOL_INPUT_JSON still asks for all agents, but the arguments win, so this goes to pixel7
    // alone with the given message in place of the greeting.
    run({"pixel", "ping", std::string(kHostile), std::nullopt});
    const auto note = carried_json(command_sent("pixel7"), "b64decode('", "')");
    EXPECT_EQ(note["text"], kHostile);
    EXPECT_EQ(note["to"], "owner@fleet");
}

TEST_F(SwarmHandler, TaskCarriesTheMessageAsGoal) {
    // A reply of nothing but white space is trimmed down to an empty output.
    reply("braskor", "printf '  \\n\\t'\n");
    const auto out = run({"braskor", "task", std::string(kHostile), std::nullopt});
    EXPECT_EQ(out, "{\n  \"braskor_task\": {\n    \"exit\": 0,\n    \"output\": \"\"\n  }\n}\n");
    const auto body = carried_json(command_sent("braskor"), "echo '", "'");
    EXPECT_EQ(body["goal"], kHostile);
    EXPECT_EQ(body["tier"], "fast");
}

// PATH names a directory that is never created, so starting ssh fails. That is reported as exit -1
// with the system's error text for each agent, and the handler still completes its report.
TEST_F(SwarmHandler, MissingSshIsReportedPerAgent) {
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    const auto report = *common::parse_json(run({}));
    for (const char* key : {"braskor", "pixel7"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(report[key]["exit"], -1);
        EXPECT_EQ(report[key]["output"], "No such file or directory");
    }
}

} // namespace
} // namespace tavrin::peers
