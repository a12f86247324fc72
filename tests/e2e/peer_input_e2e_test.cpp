// What the peer subcommands do with input that is wrong or left out: swarm-tavrin against the fake
// ssh, kesmal-mcp against the fake document server, nostr-query with nothing to reach. Input that
// cannot be read fails the run before anything starts; an empty word makes room for the payload.
#include "support/network_namespace.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotFound = R"({"code":-32601,"message":"Method not found"})";
const std::string kErrorReply = std::string("{}\n{\"id\":1,\"error\":") + kNotFound + "}\n";

struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> tool_input; // TOOL_INPUT_JSON
    int status;
    std::string out;
    std::string err;          // the whole of standard error, or its first line when `err_starts`
    bool err_starts = false;  // `err` is the first line; the parser's message follows
    std::string ssh_calls;    // destinations the fake ssh was asked for, one per line
    std::string server_stdin; // the tools/call line the document server got ("" if never started)
    std::string reply = {};   // the document server's answers ("": initialize, then an error)
    bool probes_lan = false;  // the run tries a LAN address: only in a private network namespace
};

std::string call_line(const std::string& name, const std::string& arguments) {
    return R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" + arguments +
           R"(,"name":")" + name + "\"}}\n";
}

class PeerInput : public ::testing::Test {
protected:
    void SetUp() override {
        const auto server = tmp_ / "home/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
        write_file(server, read_file(fakes_dir() / "kesmal_fake_server.sh"));
        fs::permissions(server, fs::perms::owner_all);
        fs::create_directories(tmp_ / "ssh");
        // Every agent answers its status; the document server answers initialize, then an error.
        write_file(tmp_ / "ssh/pixel7.reply", "echo '{\"up\":1}'\n");
        write_file(tmp_ / "ssh/braskor.reply", "echo '{\"up\":2}'\n");
    }

    RunResult run(const Case& c) {
        fs::remove(tmp_ / "ssh/calls");
        fs::remove(tmp_ / "server.stdin");
        fs::remove(tmp_ / "avahi.log");
        write_file(tmp_ / "reply", c.reply.empty() ? kErrorReply : c.reply);
        RunOptions options;
        options.env = {
            {"HOME", (tmp_ / "home").string()},
            {"PATH", fakes_dir().string() + ":/usr/bin:/bin"},
            {"FAKE_SSH_DIR", (tmp_ / "ssh").string()},
            {"AVAHI_FAKE_LOG", (tmp_ / "avahi.log").string()},
            {"KESMAL_FAKE_LOG", (tmp_ / "server").string()},
            {"KESMAL_FAKE_REPLY", (tmp_ / "reply").string()},
            {"KESMAL_FAKE_MODE", std::nullopt},
            {"TAVRIN_MCP_HANDSHAKE", "minimal"},
            {"TAVRIN_PROFILE_OWNER", "owner@fleet"},
            {"TOOL_INPUT_JSON", c.tool_input},
        };
        options.cwd = tmp_.path();
        options.timeout = std::chrono::seconds(30);
        return run_tool(c.argv, options);
    }

    std::string read_or_empty(const fs::path& path) const {
        return fs::exists(path) ? read_file(path) : std::string();
    }

    TempDir tmp_;
};

TEST_F(PeerInput, UnreadableInputIsRefusedAndEmptyWordsMakeRoomForThePayload) {
    const std::string pixel7_status = "{\n  \"pixel7\": {\n    \"exit\": 0,\n    \"status\": {\n"
                                      "      \"up\": 1\n    }\n  }\n}\n";
    const Case cases[] = {
        // Input that is there but cannot be read.
        {"PARAMS that is not JSON",
         {"kesmal-mcp", "search_texts", "{query:glossary}"},
         std::nullopt,
         1,
         "",
         "Error: PARAMS is not valid JSON\n\nCaused by:\n    ",
         true,
         "",
         ""},
        {"a truncated TOOL_INPUT_JSON",
         {"swarm-tavrin"},
         R"({"agent":"braskor","mode":"pi)",
         1,
         "",
         "Error: TOOL_INPUT_JSON is not valid JSON\n\nCaused by:\n    ",
         true,
         "",
         ""},
        {"a payload member of the wrong type",
         {"swarm-tavrin"},
         R"({"agent":5})",
         1,
         "",
         "Error: The payload member \"agent\" must be a string, not a number\n",
         false,
         "",
         ""},
        {"a PAYLOAD that is not JSON, with a good TOOL_INPUT_JSON behind it",
         {"nostr-query", "status", "all", "why", "{target:1}"},
         R"({"target":"127.0.0.1"})",
         1,
         "",
         "Error: PAYLOAD is not valid JSON\n\nCaused by:\n    ",
         true,
         "",
         ""},
        // Empty words hold places only.
        {"swarm-tavrin with empty words and a payload",
         {"swarm-tavrin", "", "", "", R"({"agent":"pixel7"})"},
         std::nullopt,
         0,
         pixel7_status,
         "",
         false,
         "pixel7\n",
         ""},
        {"kesmal-mcp with empty words and a payload",
         {"kesmal-mcp", "", "", R"({"action":"find","params":{"q":1}})"},
         std::nullopt,
         1,
         std::string("Error: ") + kNotFound + "\n",
         "Error: kesmal-dorune-mcp refused the call of find with a JSON-RPC error\n",
         false,
         "",
         call_line("find", R"({"q":1})")},
        {"nostr-query with empty words and a payload",
         {"nostr-query", "", "", "", R"({"target":"192.168.9.9"})"},
         std::nullopt,
         0,
         "=== NOSTR PEER QUERY ===\nAction: status, Target: 192.168.9.9, Reason: nostr peer "
         "query\nTavrin agent API query note: error sending request for url "
         "(http://127.0.0.1:9477/api/v1/audit)\nChecking local configuration and active Nostr "
         "peers...\nDevice unreachable on checked candidates: 192.168.9.9.\nNostr peer query "
         "completed successfully.\n",
         "",
         false,
         "",
         "",
         "",
         true},
        // A JSON-RPC error, or an answer that is not JSON, is a failure.
        {"a JSON-RPC error from the document server",
         {"kesmal-mcp", "search_textz", "{}"},
         std::nullopt,
         1,
         std::string("Error: ") + kNotFound + "\n",
         "Error: kesmal-dorune-mcp refused the call of search_textz with a JSON-RPC error\n",
         false,
         "",
         call_line("search_textz", "{}")},
        {"an answer that is not JSON",
         {"kesmal-mcp", "search_texts", "{}"},
         std::nullopt,
         1,
         "Failed parsing: ",
         "Error: kesmal-dorune-mcp answered the call of search_texts with a line that is not "
         "JSON\n",
         false,
         "",
         call_line("search_texts", "{}"),
         "{}\nindex rebuilding, try later\n"},
        // Known values where a typo would act.
        {"a task without a message",
         {"swarm-tavrin", "pixel", "task"},
         std::nullopt,
         1,
         "",
         "Error: The task has no message\n\nCaused by:\n    give MESSAGE, or the payload member "
         "\"message\"\n",
         false,
         "",
         ""},
        {"a task with a blank message from the payload",
         {"swarm-tavrin", "all", "task"},
         R"({"message":" \t"})",
         1,
         "",
         "Error: The task has no message\n\nCaused by:\n    give MESSAGE, or the payload member "
         "\"message\"\n",
         false,
         "",
         ""},
        {"an unknown agent",
         {"swarm-tavrin", "brasko"},
         std::nullopt,
         1,
         "{\n  \"error\": \"Unknown agent 'brasko' (expected pixel7, braskor, or all)\"\n}\n",
         "Error: Unknown agent 'brasko' (expected pixel7, braskor, or all)\n",
         false,
         "",
         ""},
        {"an unknown mode",
         {"swarm-tavrin", "braskor", "stauts"},
         std::nullopt,
         1,
         "{\n  \"braskor\": {\n    \"exit\": -1,\n    \"output\": \"Unknown mode: stauts\"\n  }\n}\n",
         "Error: Unknown mode 'stauts' (expected status, ping, or task)\n",
         false,
         "",
         ""},
    };
    const bool private_network = in_private_network_namespace();
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.probes_lan && !private_network) {
            skipped = true;
            continue;
        }
        const auto r = run(c);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.reply.empty()) {
            // The reader's message and the raw line follow the first words.
            EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
            EXPECT_TRUE(r.out.ends_with(", raw: " + c.reply.substr(c.reply.find('\n') + 1) + "\n"))
                << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.err_starts) {
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
            EXPECT_GT(r.err.size(), c.err.size() + 1) << "no parser message";
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(read_or_empty(tmp_ / "ssh/calls"), c.ssh_calls);
        EXPECT_EQ(read_or_empty(tmp_ / "avahi.log"), ""); // a LAN address needs no lookup
        const auto server_stdin = read_or_empty(tmp_ / "server.stdin");
        if (c.server_stdin.empty()) {
            EXPECT_EQ(server_stdin, "");
        } else {
            EXPECT_TRUE(server_stdin.ends_with(c.server_stdin)) << server_stdin;
        }
    }
    if (skipped) {
        GTEST_SKIP() << "the nostr-query row needs a private network namespace: run through "
                        "tests/netns.sh";
    }
}

} // namespace
} // namespace tavrin::testing
