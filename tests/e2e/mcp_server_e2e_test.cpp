// `tavrin-tools mcp` driven by the official MCP TypeScript SDK's client (tests/fakes/mcp-sdk),
// and by raw lines for what a well-behaved client never sends.
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "support/line_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;

// Puts the directory ahead of the inherited PATH, so a fake in it hides the real program of the
// same name while other programs are still found. With PATH=/bin and the directory /f the result
// is "/f:/bin"; an unset PATH gets a plain default.
std::string with_path_first(const fs::path& dir) {
    const char* path = std::getenv("PATH");
    return dir.string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path);
}

// A line that does not parse fails the test and is left out, which would shift the later entries.
// Callers that index the result therefore assert its size first.
std::vector<JsonValue> json_lines(const std::string& text) {
    std::vector<JsonValue> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto parsed = common::parse_json(line);
        EXPECT_TRUE(parsed) << line;
        if (parsed) {
            lines.push_back(std::move(*parsed));
        }
    }
    return lines;
}

// True while `pid` runs: a zombie (ended, not yet reaped by whoever adopted it) does not count.
bool running(int pid) {
    const auto stat = fs::path("/proc") / std::to_string(pid) / "stat";
    if (!fs::exists(stat)) {
        return false;
    }
    const auto text = read_file(stat);
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses. Searching from the end finds the true close: in "42 (a) b) S 1" the
    // last ") " comes before S.
    const auto after = text.rfind(") ");
    // The npos test has to come first, since adding 2 to npos wraps round to a small index. Empty
    // or cut-off text counts as not running.
    return after != std::string::npos && after + 2 < text.size() && text[after + 2] != 'Z';
}

// For input that is written in one go, where the test cannot wait for the answer before it sends
// more. The closing newline is part of the value.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"0"}}})"
    "\n";

// The next message a session's server sends, parsed; nothing when none came within `wait`.
std::optional<JsonValue> next_message(LineSession& server, std::chrono::milliseconds wait) {
    // A line that is not JSON also gives an empty result, but only after it has failed the test,
    // so a caller may treat both cases as no message.
    const auto line = server.next_line(wait);
    if (!line) {
        return std::nullopt;
    }
    auto parsed = common::parse_json(*line);
    EXPECT_TRUE(parsed) << *line;
    return parsed ? std::optional<JsonValue>(std::move(*parsed)) : std::nullopt;
}

// Messages until the answer to `id` (included), within `wait` in all.
std::vector<JsonValue>
messages_until_answer(LineSession& server, const JsonValue& id, std::chrono::milliseconds wait) {
    // One deadline covers the whole search. Every read gets only the time left, so a steady stream
    // of notifications cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<JsonValue> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = next_message(server,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()));
        if (!message) {
            break;
        }
        seen.push_back(std::move(*message));
        // A message with a method is a request or notification from the server, even if its id
        // happens to match. Without a match before the deadline the messages seen so far are
        // returned, so callers check the id of the last one.
        if (!seen.back().contains("method") && seen.back()["id"] == id) {
            break;
        }
    }
    return seen;
}

// Whether `still()` turns false within `wait`, asked every 10 ms.
bool ends_within(std::chrono::milliseconds wait, const std::function<bool()>& still) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The condition is asked before the clock is read, so a wait of zero or less still gets one
    // check. The polling step means a change is noticed up to about 10 ms late.
    while (still()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

// Whether `pid` has stopped running (gone, or a zombie) within `wait`: a process that has been
// sent SIGKILL ends when it is next scheduled, which on a loaded machine is not at once.
bool stops_within(int pid, std::chrono::milliseconds wait) {
    return ends_within(wait, [pid] { return running(pid); });
}

// Waits up to `wait` for `pid` to be gone altogether (reaped, not a zombie).
bool gone_within(int pid, std::chrono::milliseconds wait) {
    // Suits the server's own child, which the server has to reap itself. A remote command's sleep
    // is left to whichever process adopts it, so the tests check that one with stops_within.
    return ends_within(wait, [pid] { return process_exists(pid); });
}

// Gives the tests three ways to reach a server: client() runs a whole scenario through the SDK,
// session() keeps a server open for single lines, and raw() sends a complete input and waits for
// the exit. All three take their environment from options_, so a test changes it before the call.
class McpServerE2e : public ::testing::Test {
protected:
    void SetUp() override {
        const auto sdk_dir = fakes_dir() / "mcp-sdk";
        // A fatal failure here keeps the test body from running, so a missing SDK fails the test
        // with this hint and does not skip it.
        ASSERT_TRUE(fs::exists(sdk_dir / "node_modules/@modelcontextprotocol/sdk/package.json"))
            << "the MCP SDK is not installed: run scripts/setup.sh";
        node_ = run_process({"sh", "-c", "command -v node"}).out;
        ASSERT_FALSE(node_.empty()) << "node is not installed: run scripts/setup.sh";
        // The shell prints the path with a newline, which must not become part of the program
        // name.
        node_ = node_.substr(0, node_.find('\n'));
        client_script_ = (sdk_dir / "tavrin_mcp_client.cjs").string();

        // Builds the sample archive anew for each test, so the res-list tests depend on no
        // prepared binary file.
        const auto pack = run_process({TAVRIN_RES_PACK_BIN,
                                       (source_dir() / "samples/archive.txt").string(),
                                       (tmp_ / "sample.res").string()});
        ASSERT_EQ(pack.status, 0) << pack.err;
        fs::create_directories(tmp_ / "ssh");
        // Makes ssh resolve to the fake, which takes its replies from the directory named next and
        // records its calls there.
        options_.env["PATH"] = with_path_first(fakes_dir());
        options_.env["FAKE_SSH_DIR"] = (tmp_ / "ssh").string();
        options_.env["TAVRIN_PROFILE_OWNER"] = "owner@fleet";
        options_.env["TOOL_INPUT_JSON"] = std::nullopt;
    }

    // One scenario of tavrin_mcp_client.cjs; its report.
    JsonValue client(const std::string& scenario,
                     const std::string& name = "",
                     const std::string& arguments = "{}") {
        // The client script starts the server itself, from the tool path it is given. The scenario
        // picks what it does; name and arguments are passed on as plain strings, the arguments
        // being JSON text.
        std::vector<std::string> argv = {
            node_, client_script_, tool_path().string(), scenario, name, arguments};
        const auto run = run_process(argv, options_);
        EXPECT_EQ(run.status, 0) << run.err;
        auto report = common::parse_json(run.out);
        EXPECT_TRUE(report) << run.out << run.err;
        // Reached with an empty object only after the failed parse has been recorded.
        return report ? *report : JsonValue::object();
    }

    // A server spoken to line by line, already initialized with `version`.
    std::unique_ptr<LineSession> session(const std::vector<std::string>& args = {"mcp"},
                                         const std::string& version = "2025-06-18") {
        // Only the environment is handed on; the time limit in options_ has no effect on a
        // session. The notifications/initialized message is left out, and the server takes calls
        // without it.
        std::vector<std::string> argv = {tool_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto server = std::make_unique<LineSession>(argv, options_.env);
        server->send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                     R"("protocolVersion":")" +
                     version +
                     R"(","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}})");
        // The answer is consumed here, so the first message a test reads belongs to the test's own
        // request.
        const auto answer = next_message(*server, std::chrono::seconds{10});
        EXPECT_TRUE(answer && answer->contains("result")) << (answer ? answer->dump() : "none");
        return server;
    }

    RunResult raw(const std::string& input) {
        // Works on a copy, so the input and the time limit do not stick to later runs. The input
        // ends after the given text, and the end of input is what lets the server exit.
        auto options = options_;
        options.stdin_data = input;
        options.timeout = std::chrono::seconds{30};
        return run_tool({"mcp"}, options);
    }

    // Stores the shell script that the fake ssh runs in place of a remote command for this
    // destination. A later call for the same destination replaces it.
    void reply(const std::string& dest, std::string_view script) {
        write_file(tmp_ / "ssh" / (dest + ".reply"), script);
    }

    TempDir tmp_;
    RunOptions options_;
    std::string node_;
    std::string client_script_;
};

TEST_F(McpServerE2e, ListsTheNineJobsWithSchemasTheSdkCompiles) {
    const auto report = client("list");
    EXPECT_EQ(report["server"]["name"], "tavrin-tools");
    const auto& tools = report["tools"];
    // Issue 20: the jobs that write or send act on the world (swarm-tavrin's ping and task, the
    // page kesmal-mcp sends to the chat); all but the two that read local files reach services.
    const std::vector<std::string> acting = {"topics", "fleet-audit", "swarm-tavrin", "kesmal-mcp"};
    const std::vector<std::string> closed = {"fleet-audit", "res-list"};
    const auto holds = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    std::vector<std::string> names;
    for (const auto& tool : tools) {
        names.push_back(tool["name"].get<std::string>());
        SCOPED_TRACE(names.back());
        EXPECT_FALSE(tool["title"].get<std::string>().empty());
        // The hint is the opposite of being in the list: topics is listed as acting, so its
        // readOnlyHint must be false.
        EXPECT_EQ(tool["annotations"]["readOnlyHint"], !holds(acting, names.back()));
        EXPECT_EQ(tool["annotations"]["openWorldHint"], !holds(closed, names.back()));
        // Tools that declare an output schema must return structured content. These two return
        // plain text and declare none.
        const bool structured = names.back() != "res-list" && names.back() != "kesmal-mcp";
        EXPECT_EQ(tool["output"], structured);
    }
    // Compared as a sequence, so a changed order fails as much as a missing tool.
    EXPECT_EQ(names,
              (std::vector<std::string>{"verify-links",
                                        "argon-status",
                                        "topics",
                                        "fleet-audit",
                                        "res-list",
                                        "slskd-search",
                                        "swarm-tavrin",
                                        "nostr-query",
                                        "kesmal-mcp"}));

    const auto& schemas = report["inputSchemas"];
    EXPECT_EQ(schemas["res-list"]["required"], JsonValue::parse(R"(["archive"])"));
    // Lets a client's validator refuse a misspelt argument before the server sees it.
    EXPECT_EQ(schemas["res-list"]["additionalProperties"], false);
    const auto& limit = schemas["topics"]["properties"]["limit"];
    EXPECT_EQ(limit["type"], "integer");
    EXPECT_EQ(limit["default"], 30);
    // Known values that the job judges itself are examples, not an enum (issue 20).
    EXPECT_EQ(schemas["topics"]["properties"]["action"].value("examples", JsonValue()),
              JsonValue::parse(R"(["list","open"])"));
    EXPECT_EQ(schemas["swarm-tavrin"]["properties"]["mode"].value("examples", JsonValue()),
              JsonValue::parse(R"(["status","ping","task"])"));
    EXPECT_FALSE(schemas["swarm-tavrin"]["properties"]["mode"].contains("enum"));
    // The since-last option is not offered over MCP, and a call that passes it is refused as an
    // unknown argument.
    EXPECT_FALSE(schemas["verify-links"]["properties"].contains("since-last"));
    // Every job takes --json, so every tool has the boolean json.
    for (const auto& [name, schema] : schemas.items()) {
        EXPECT_EQ(schema["properties"]["json"]["type"], "boolean") << name;
    }

    // --list-tools prints the same list for people who read rather than connect.
    const auto listed = run_tool({"mcp", "--list-tools"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto printed = common::parse_json(listed.out);
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->at("tools").size(), 9u);
    // Ties the printed list to the one a connected client receives: both must carry equal input
    // schemas for each tool.
    for (const auto& tool : printed->at("tools")) {
        EXPECT_EQ(tool["inputSchema"], schemas[tool["name"].get<std::string>()]);
    }
}

TEST_F(McpServerE2e, ResListTextIsTheCommandLineOutputByteForByte) {
    const auto archive = (tmp_ / "sample.res").string();
    // The empty string stands for no prefix at all, and "-" for a prefix that a command line could
    // take for an option.
    for (const auto* prefix : {"", "data", "-"}) {
        SCOPED_TRACE(prefix);
        JsonValue arguments = {{"archive", archive}};
        std::vector<std::string> argv = {"res-list", archive};
        if (*prefix != '\0') {
            arguments["prefix"] = prefix;
            // The "--" ends the options, so the prefix "-" arrives as a value. The MCP arguments
            // need no such marker, and both ways must still give the same text.
            argv = {"res-list", "--", archive, prefix};
        }
        const auto direct = run_tool(argv);
        ASSERT_EQ(direct.status, 0) << direct.err;
        const auto report = client("call", "res-list", arguments.dump());
        const auto& result = report["result"];
        EXPECT_FALSE(result.value("isError", false));
        ASSERT_EQ(result["content"].size(), 1u);
        EXPECT_EQ(result["content"][0]["type"], "text");
        EXPECT_EQ(result["content"][0]["text"], direct.out);
        EXPECT_FALSE(result.contains("structuredContent"));
    }
}

TEST_F(McpServerE2e, TopicsStructuredContentEqualsTheCommandLineJson) {
    const auto db_path = tmp_ / "history.db";
    {
        // The inner scope closes the database before the tool opens it, so the sample data is on
        // disk and no handle of the test is in the way.
        auto db = common::SqliteDb::open(db_path, common::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(db);
        const auto error = db->execute(read_file(source_dir() / "samples/history.sql"));
        ASSERT_FALSE(error) << error->message;
    }
    // Set before both runs, so the direct call and the server's job read the same database.
    options_.env["TAVRIN_HISTORY_DB"] = db_path.string();
    struct Case {
        std::string arguments;
        std::vector<std::string> argv;
    };
    // Over MCP the job runs with --json.
    const Case cases[] = {{"{}", {"topics", "--json"}},
                          {R"({"limit":2})", {"topics", "--limit", "2", "--json"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto direct = run_tool(c.argv, options_);
        ASSERT_EQ(direct.status, 0) << direct.err;
        const auto report = client("call", "topics", c.arguments);
        const auto& result = report["result"];
        EXPECT_FALSE(result.value("isError", false));
        EXPECT_EQ(result["content"][0]["text"], direct.out);
        // The result carries the report twice: as the text the command printed and as the parsed
        // object. Both are held against one direct run.
        EXPECT_EQ(result["structuredContent"], *common::parse_json(direct.out));
    }
}

TEST_F(McpServerE2e, FailingCallIsAToolErrorWithTheErrorReport) {
    struct Case {
        std::string name;
        JsonValue arguments;
        std::vector<std::string> argv;
    };
    const auto missing = (tmp_ / "none.res").string();
    const Case cases[] = {
        {"res-list", {{"archive", missing}}, {"res-list", missing}},
        // A value outside the known ones reaches the job, which refuses it itself.
        {"topics", {{"action", "close"}}, {"topics", "--action", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto direct = run_tool(c.argv, options_);
        // The direct run is the yardstick, so it must really fail before its stderr is compared.
        ASSERT_EQ(direct.status, 1);
        const auto report = client("call", c.name, c.arguments.dump());
        const auto& result = report["result"];
        EXPECT_EQ(result["isError"], true);
        ASSERT_EQ(result["content"].size(), 1u);
        // The text of a tool error is the job's stderr, unchanged, the final newline included.
        EXPECT_EQ(result["content"][0]["text"], direct.err);
    }
}

// Issue 20: what a tool declares is what its schema accepts. Every default and example, and a
// sample call of each tool, pass the SDK's own validator; faulty samples do not.
TEST_F(McpServerE2e, DefaultsExamplesAndSamplesPassTheSdksValidator) {
    // Each sample is a pair of tool name and arguments. The invalid ones cover a missing member,
    // wrong types, a negative number and unknown members.
    const auto samples = JsonValue::parse(R"({
      "valid": [
        ["verify-links", {"url": "http://127.0.0.1:1/limits", "json": true}],
        ["argon-status", {}],
        ["topics", {"action": "open", "topic": "main", "message": "hi", "limit": 3, "dry-run": true}],
        ["fleet-audit", {"mode": "mark-clean"}],
        ["res-list", {"archive": "a.res", "prefix": "data"}],
        ["slskd-search", {"query": "Artist - Track"}],
        ["swarm-tavrin", {"agent": "all", "mode": "task", "message": "uptime"}],
        ["swarm-tavrin", {"agent": "pixel8"}],
        ["nostr-query", {"action": "status", "target": "all", "reason": "check", "json": true}],
        ["kesmal-mcp", {"action": "search_texts", "params": "{\"query\":\"glossary\"}"}],
        ["kesmal-mcp", {"action": "list_documents"}]
      ],
      "invalid": [
        ["res-list", {}],
        ["res-list", {"archive": 3}],
        ["topics", {"limit": -1}],
        ["topics", {"limit": "3"}],
        ["verify-links", {"since-last": true}],
        ["fleet-audit", {"json": "yes"}],
        ["swarm-tavrin", {"agent": "all", "extra": 1}]
      ]
    })");
    // The validate scenario covers all tools at once, so "-" merely fills the place of the tool
    // name.
    const auto report = client("validate", "-", samples.dump());
    EXPECT_EQ(report["failures"], JsonValue::array()) << report["failures"].dump(2);
    const auto& checked = report["checked"];
    // An empty failure list would also come from a run that checked nothing. These labels show
    // that defaults, examples and invalid samples were all tried.
    for (const auto* want : {"verify-links defaults",
                             "topics defaults",
                             "topics example action",
                             "swarm-tavrin example agent",
                             "res-list invalid sample"}) {
        EXPECT_TRUE(std::find(checked.begin(), checked.end(), want) != checked.end()) << want;
    }
}

TEST_F(McpServerE2e, InvalidArgumentsAreInvalidParamsThatNameThem) {
    struct Case {
        std::string name;
        std::string arguments;
        std::string names;
    };
    // The texts are fragments to look for. Some stop in the middle of a sentence, so the rest of
    // the message may change without breaking the test.
    const Case cases[] = {
        {"res-list", R"({"archive":3})", "argument 'archive' of tool 'res-list' must be a string"},
        {"res-list", R"({"archiv":"a.res"})", "unknown argument 'archiv' of tool 'res-list'"},
        {"res-list", "{}", "tool 'res-list' needs the argument 'archive'"},
        {"topics", R"({"limit":-1})", "argument 'limit' of tool 'topics' must be a non-negative"},
        {"verify-links", R"({"since-last":true})", "unknown argument 'since-last' of tool"},
        {"topics", R"({"json":"yes"})", "argument 'json' of tool 'topics' must be a boolean"},
        {"swarm-tavrin", R"({"message":"hi"})", "argument 'message' of tool 'swarm-tavrin' needs"},
        {"doctor", "{}", "unknown tool 'doctor'"},
        {"mcp", "{}", "unknown tool 'mcp'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.arguments);
        const auto report = client("error", c.name, c.arguments);
        ASSERT_TRUE(report.contains("error")) << report.dump();
        // Wrong arguments and unknown tools are refused as JSON-RPC errors (invalid params) before
        // a job starts. A job that runs and fails gives a result marked isError.
        EXPECT_EQ(report["error"]["code"], -32602);
        EXPECT_NE(report["error"]["message"].get<std::string>().find(c.names), std::string::npos)
            << report["error"]["message"];
    }
}

TEST_F(McpServerE2e, SlowCallReportsProgressAndACancelEndsItsChildren) {
    const auto pid_file = tmp_ / "sleep.pid";
    // The script puts a sleep in the background, writes its process id to the file and waits for
    // it. The call thus stays open for 30 s unless it is stopped, and the test can check the sleep
    // by its id.
    reply("pixel7", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
    const auto report = client("cancel", "swarm-tavrin", R"({"agent":"pixel7"})");
    EXPECT_EQ(report["children"].size(), 1u) << report.dump();
    // The values count up by one for each report, starting at 1.
    EXPECT_EQ(report["progress"], JsonValue::parse("[1,2]"));
    for (const auto& gap : report["progressGapsMs"]) {
        EXPECT_LE(gap.get<int>(), 2000);
    }
    EXPECT_EQ(report["childrenAfter"], JsonValue::array());
    EXPECT_LE(report["goneAfterMs"].get<int>(), 1000);
    // The server must still answer a ping after the cancel, so ending the job may not end the
    // session.
    EXPECT_EQ(report["pingAfter"], true);
    // What the job started (the ssh session's remote command here) ends with it.
    ASSERT_TRUE(fs::exists(pid_file));
    // The conversion stops at the first character that is not a digit, so the newline from echo
    // does no harm.
    const int sleeper = std::stoi(read_file(pid_file));
    EXPECT_TRUE(stops_within(sleeper, std::chrono::milliseconds{500}))
        << "the remote command's sleep outlived the cancel";
}

// Issue 20: a cancel ends with SIGTERM, SIGKILL after the grace and the reap, even when progress
// reports go on meanwhile, and the cancelled call is never answered.
TEST_F(McpServerE2e, CancelEndsEvenAChildDeafToTermAndIsNeverAnswered) {
    const auto pid_file = tmp_ / "sleep.pid";
    // An ignored signal stays ignored across fork and exec, so the sleep inherits the deafness to
    // SIGTERM and needs SIGKILL too.
    reply("pixel7", "trap '' TERM\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
    auto server = session();
    // The progress token in the call is what asks the server for progress reports.
    server->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"swarm-tavrin",)"
                 R"("arguments":{"agent":"pixel7"},"_meta":{"progressToken":"p"}}})");
    // Waiting for a report proves that the job is running, so the child list below is not read too
    // early.
    const auto report = next_message(*server, std::chrono::seconds{5});
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["method"], "notifications/progress");
    const auto children = server->children();
    ASSERT_EQ(children.size(), 1u);
    const int job = children[0];
    // Waits at most 200 times 10 ms, or 2 s, for the remote script to write its process id.
    for (int i = 0; i < 200 && !fs::exists(pid_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ASSERT_TRUE(fs::exists(pid_file));
    const int sleeper = std::stoi(read_file(pid_file));
    // Stopped, the job's process heeds nothing but SIGKILL. The cancel comes between two
    // reports, so that the next one falls inside the grace.
    ::kill(job, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds{650});
    server->send(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    const auto cancelled_at = std::chrono::steady_clock::now();
    // Sent right after the cancel, the ping must be answered while the job is still being ended.
    // Its answer also marks how far the messages have to be read.
    server->send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    // The time covers SIGTERM, the grace, SIGKILL and the reap. A zombie does not pass, so the
    // server must also have collected the exit status.
    const bool job_gone = gone_within(job, std::chrono::milliseconds{1500});
    EXPECT_TRUE(job_gone) << "the job's process is still there, or a zombie";
    EXPECT_LE(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds{1500});
    EXPECT_TRUE(stops_within(sleeper, std::chrono::milliseconds{500}))
        << "the remote command's sleep outlived the cancel";
    // A stopped process would never end by itself, so a failed test has to kill it. SIGKILL works
    // on stopped processes as well.
    if (!job_gone) {
        ::kill(job, SIGKILL);
    }
    ::kill(sleeper, SIGKILL);
    const auto seen = messages_until_answer(*server, 2, std::chrono::seconds{5});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["id"], 2);
    EXPECT_TRUE(seen.back().contains("result"));
    // Covers everything up to the ping's answer: no answer to call 1, and no message with a
    // method, such as a late progress report. A message without an id yields null here, which
    // differs from 1.
    for (const auto& message : seen) {
        EXPECT_NE(message.value("id", JsonValue()), 1) << message.dump();
        EXPECT_FALSE(message.contains("method")) << "reported after the cancel: " << message.dump();
    }
    // One more second of silence, in case an answer to the cancelled call is only delayed.
    const auto later = next_message(*server, std::chrono::seconds{1});
    EXPECT_FALSE(later) << later->dump();
}

// Issue 20: the server's own limit reaches the jobs, whether given as --timeout (passed on to
// each child) or as TAVRIN_TIMEOUT_SECONDS: the ssh wait ends at it.
TEST_F(McpServerE2e, TheServersTimeoutReachesTheJobs) {
    // Outlasts the limit of 1 s by far. If the limit did not reach the job, the output would read
    // "late".
    reply("pixel7", "sleep 3\necho late\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> variable;
    };
    const Case cases[] = {{"option", {"mcp", "--timeout", "1"}, std::nullopt},
                          {"variable", {"mcp"}, "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the session starts. The option case clears the variable, so each way is
        // tested alone.
        options_.env["TAVRIN_TIMEOUT_SECONDS"] = c.variable;
        auto server = session(c.args);
        const auto started = std::chrono::steady_clock::now();
        server->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{)"
                     R"("name":"swarm-tavrin","arguments":{"agent":"pixel7"}}})");
        const auto seen = messages_until_answer(*server, 1, std::chrono::seconds{10});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(seen.empty());
        const auto& result = seen.back()["result"];
        // The raw string needs its own delimiter because the text contains a parenthesis followed
        // by a quote, which would end a plain one. An ssh timeout is reported for the agent with
        // exit -1.
        EXPECT_EQ(result["structuredContent"]["pixel7"],
                  JsonValue::parse(R"j({"exit":-1,"output":"SSH timeout (1s)"})j"))
            << result.dump();
        // Less than the 3 s the remote command sleeps, so the wait was cut short and did not just
        // run out.
        EXPECT_LT(took, std::chrono::milliseconds{2500});
    }
}

TEST_F(McpServerE2e, TwoSlowCallsOverlapInTime) {
    reply("braskor", "sleep 1\necho ok\n");
    const auto report = client("overlap", "swarm-tavrin", R"({"agent":"braskor"})");
    const auto& calls = report["calls"];
    ASSERT_EQ(calls.size(), 2u) << report.dump();
    // Two intervals overlap exactly when the later start lies before the earlier end. Calls at 0
    // to 1100 ms and 50 to 1150 ms give 50 < 1100 and a span of 1150 ms. One after the other they
    // would need at least 2000 ms, which the bound of 1900 rules out.
    const auto first_end =
        std::min(calls[0]["end"].get<std::int64_t>(), calls[1]["end"].get<std::int64_t>());
    const auto last_start =
        std::max(calls[0]["start"].get<std::int64_t>(), calls[1]["start"].get<std::int64_t>());
    const auto span =
        std::max(calls[0]["end"].get<std::int64_t>(), calls[1]["end"].get<std::int64_t>()) -
        std::min(calls[0]["start"].get<std::int64_t>(), calls[1]["start"].get<std::int64_t>());
    EXPECT_LT(last_start, first_end);
    EXPECT_LT(span, 1900) << "two one-second calls ran one after the other";
    EXPECT_EQ(calls[0]["isError"], false);
    EXPECT_EQ(calls[1]["isError"], false);
}

TEST_F(McpServerE2e, ProtocolMistakesGetStandardErrorsAndServingGoesOn) {
    // Over-long lines: one whose id comes first, one whose id comes after the limit.
    const std::string padding((std::size_t{1} << 20) + 16, 'a');
    const std::string long_line = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"x":")" +
                                  padding + "\"}}\n" + R"({"jsonrpc":"2.0","params":{"x":")" +
                                  padding + R"("},"id":10,"method":"ping"})" + "\n";
    // Everything goes in at once, so the server has to recover from each mistake to reach the next
    // line. The last request has no newline, and the end of input completes it.
    const auto run =
        raw(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
            "\n" +
            std::string(kInitialize) +
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            "not json\n"
            R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})"
            "\n" +
            long_line + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n" +
            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"res-list"}})"
            "\n"
            R"([1,2])"
            "\n"
            R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const auto lines = json_lines(run.out);
    // Eleven lines go in and ten answers come out, as the notification gets none. The size is
    // checked first because the loop below indexes the expected answers with it.
    ASSERT_EQ(lines.size(), 10u) << run.out.substr(0, 2000);
    struct Want {
        JsonValue id;
        int code; // 0: a result
    };
    // In input order: a request before initialize is invalid, and text that is not JSON gives a
    // parse error with a null id. An over-long line keeps its id 9 when the id was read before the
    // limit; id 10 comes after it and is lost, so that answer has null. An array is invalid in
    // this version, and res-list without its archive has invalid params.
    const Want want[] = {{1, -32600},
                         {0, 0},
                         {nullptr, -32700},
                         {2, -32601},
                         {9, -32600},
                         {nullptr, -32600},
                         {3, 0},
                         {4, -32602},
                         {nullptr, -32600},
                         {5, 0}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i]["jsonrpc"], "2.0");
        EXPECT_EQ(lines[i]["id"], want[i].id);
        if (want[i].code == 0) {
            EXPECT_TRUE(lines[i].contains("result"));
        } else {
            EXPECT_EQ(lines[i]["error"]["code"], want[i].code);
        }
    }
    EXPECT_EQ(lines[1]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(lines[1]["result"]["serverInfo"]["name"], "tavrin-tools");
    EXPECT_TRUE(lines[1]["result"]["capabilities"].contains("tools"));
    EXPECT_EQ(lines[9]["result"]["tools"].size(), 9u);
}

// Issue 20: with 2025-03-26 a line may hold a batch, answered in one array once each of its
// requests is; the other versions have no batches.
TEST_F(McpServerE2e, BatchesAreAnsweredTogetherWhereTheVersionHasThem) {
    const auto archive = (tmp_ / "sample.res").string();
    const auto listing = run_tool({"res-list", archive});
    ASSERT_EQ(listing.status, 0) << listing.err;
    auto server = session({"mcp"}, "2025-03-26");
    // Six entries: a ping, a notification, a tool call, an unknown method, a bare number and a
    // response. The notification and the response call for no answer, so four remain.
    server->send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"res-list",)"
                 R"("arguments":{"archive":")" +
                 archive +
                 R"("}}},{"jsonrpc":"2.0","id":3,"method":"nope"},5,)"
                 R"({"jsonrpc":"2.0","id":4,"result":{}}])");
    const auto batch = next_message(*server, std::chrono::seconds{10});
    ASSERT_TRUE(batch && batch->is_array()) << (batch ? batch->dump() : "none");
    // Keyed by the id's JSON text, because the order of answers inside a batch is not part of the
    // check. The bare number has no id, so its answer is found under "null".
    std::map<std::string, JsonValue> by_id;
    for (const auto& one : *batch) {
        by_id[one["id"].dump()] = one;
    }
    ASSERT_EQ(by_id.size(), 4u) << batch->dump();
    EXPECT_EQ(by_id["1"]["result"], JsonValue::object());
    EXPECT_EQ(by_id["2"]["result"]["content"][0]["text"], listing.out);
    EXPECT_EQ(by_id["3"]["error"]["code"], -32601);
    EXPECT_EQ(by_id["null"]["error"]["code"], -32600);
    // Notifications only: nothing to answer. An empty batch is one invalid request.
    server->send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
    server->send("[]");
    server->send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    // The batch of notifications must stay silent, so the first message to arrive belongs to the
    // empty batch.
    const auto empty = next_message(*server, std::chrono::seconds{5});
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["id"], nullptr);
    EXPECT_EQ((*empty)["error"]["code"], -32600);
    const auto pong = next_message(*server, std::chrono::seconds{5});
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], 5);

    // One version before the one with batches and one after it, so the refusal does not hang on a
    // simple older-or-newer comparison.
    for (const auto* version : {"2025-06-18", "2024-11-05"}) {
        SCOPED_TRACE(version);
        auto other = session({"mcp"}, version);
        other->send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
        const auto refused = next_message(*other, std::chrono::seconds{5});
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["id"], nullptr);
        EXPECT_EQ((*refused)["error"]["code"], -32600);
        EXPECT_EQ((*refused)["error"]["message"],
                  "Invalid Request: batches are not supported in this protocol version");
    }
}

// Issue 20: a client that stops reading stalls only its own answers. Deadlines still end
// children, and past a backlog the server reads no more requests until the client reads again.
TEST_F(McpServerE2e, AClientThatStopsReadingStallsNothingButItsAnswers) {
    reply("pixel7", "sleep 30\n");
    auto server = session({"mcp", "--timeout", "1"});
    const auto called_at = std::chrono::steady_clock::now();
    server->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{)"
                 R"("name":"swarm-tavrin","arguments":{"agent":"pixel7"}}})");
    std::vector<int> children;
    // Polls for up to 3 s until the job has been started.
    for (int i = 0; i < 300 && children.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        children = server->children();
    }
    ASSERT_EQ(children.size(), 1u);
    const int job = children[0];
    // Stopped, the job cannot end by its own limits: only the server's deadline (1 s of ssh
    // plus the margin) ends it.
    ::kill(job, SIGSTOP);
    // Far more answers than the pipe holds, none of them read.
    for (int id = 100; id < 200; ++id) {
        // A hundred requests with ids 100 to 199, each answered with the full tool list. The ids
        // let the test count the answers later.
        server->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/list"})");
    }
    // 1 s of ssh, the 5 s margin, the grace, and some slack.
    const auto deadline = std::chrono::seconds{8};
    // Counted from the call and not from here, so the time spent sending is taken off. If nothing
    // is left, the process is still checked once.
    const bool job_gone =
        gone_within(job,
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - (std::chrono::steady_clock::now() - called_at)));
    EXPECT_TRUE(job_gone) << "the deadline passed and the job's process is still there";
    if (!job_gone) {
        ::kill(job, SIGKILL);
    }
    // The backlog is over the bound: the requests stay in the pipe, unread. Lines this short
    // go into a pipe whole or not at all.
    int accepted = 0;
    // Pings go out for one second or until 20,000 are accepted. A refused line is tried again
    // after a pause, since the server may still be reading.
    const auto trying_until = std::chrono::steady_clock::now() + std::chrono::seconds{1};
    while (accepted < 20000 && std::chrono::steady_clock::now() < trying_until) {
        const auto line = R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + accepted) +
                          R"(,"method":"ping"})" + "\n";
        // Only a line that was taken whole counts, so the ids accepted run without a gap from 1000
        // upwards.
        if (server->send_some(line) == line.size()) {
            ++accepted;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    }
    // A 64 KiB pipe holds about 1,500 of these 44-byte lines. The bound leaves room for what the
    // server reads before it stops, yet lies well below the 20,000 that a server reading on could
    // reach.
    EXPECT_LT(accepted, 8000) << "the server went on reading requests it could not answer";
    // The last id is worked out from this count; with none accepted it would be 999, an id that
    // was never sent.
    ASSERT_GT(accepted, 0);
    // Reading again, the client gets everything, the timed-out call's answer included.
    const auto seen = messages_until_answer(*server, 1000 + accepted - 1, std::chrono::seconds{60});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["id"], 1000 + accepted - 1);
    std::size_t listed = 0;
    bool call_answered = false;
    for (const auto& message : seen) {
        const auto id = message.value("id", JsonValue());
        // The type is tested first, because an id can also be null and has then no number to read.
        if (id.is_number() && id.get<int>() >= 100 && id.get<int>() < 200) {
            // Counts only answers with all nine tools, so a list that was cut or damaged by the
            // stall shows in the total.
            listed += message["result"]["tools"].size() == 9u ? 1 : 0;
        }
        if (id == 1) {
            call_answered = true;
            EXPECT_EQ(message["result"]["isError"], true);
            // 6 s is the ssh limit of 1 s plus the server's margin of 5 s.
            EXPECT_NE(message["result"]["content"][0]["text"].get<std::string>().find(
                          "did not finish within 6 s"),
                      std::string::npos)
                << message.dump();
        }
    }
    EXPECT_EQ(listed, 100u);
    EXPECT_TRUE(call_answered);
}

TEST_F(McpServerE2e, ProtocolVersionIsTheClientsWhenKnownElseTheNewest) {
    // Pairs of the version asked for and the version agreed. The first two are echoed; the last is
    // unknown and gets the newest.
    const std::pair<std::string, std::string> cases[] = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2031-01-01", "2025-06-18"}};
    for (const auto& [asked, agreed] : cases) {
        SCOPED_TRACE(asked);
        // The id is a string here, which JSON-RPC allows beside numbers.
        const auto run = raw(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{)"
                             R"("protocolVersion":")" +
                             asked + R"(","capabilities":{}}})" + "\n");
        const auto lines = json_lines(run.out);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["result"]["protocolVersion"], agreed);
    }
}

TEST_F(McpServerE2e, EndOfInputDuringACallFinishesItThenExits) {
    reply("braskor", "sleep 1\necho ok\n");
    const auto started = std::chrono::steady_clock::now();
    // The input ends directly after the call, so the server sees the end while the job is still
    // sleeping.
    const auto run =
        raw(std::string(kInitialize) + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{)"
                                       R"("name":"swarm-tavrin","arguments":{"agent":"braskor"}}})"
                                       "\n");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const auto lines = json_lines(run.out);
    // The first line answers initialize, the second the call.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[1]["id"], 1);
    EXPECT_EQ(lines[1]["result"]["isError"], false);
    EXPECT_EQ(lines[1]["result"]["structuredContent"]["braskor"]["output"], "ok");
    // The remote command sleeps for a second, so a shorter run could not have waited for it.
    EXPECT_GE(took, std::chrono::seconds{1});
}

TEST_F(McpServerE2e, SigtermOrSigintStopsTheChildrenThenTheServerExits) {
    for (const auto* signal_name : {"TERM", "INT"}) {
        SCOPED_TRACE(signal_name);
        const auto pid_file = tmp_ / "sleep.pid";
        // Both leftovers from the first round would break the second: the script waits for a
        // non-empty pid file, and mkfifo fails if the path exists.
        fs::remove(pid_file);
        fs::remove(tmp_ / "in.fifo");
        reply("pixel7", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
        write_file(tmp_ / "in.txt",
                   std::string(kInitialize) +
                       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{)"
                       R"("name":"swarm-tavrin","arguments":{"agent":"pixel7"}}})"
                       "\n");
        // The input stays open (this shell holds the FIFO) so only the signal ends the server.
        const auto fifo = tmp_ / "in.fifo";
        // The server runs in the background and reads the FIFO. The script waits until the remote
        // command has written its process id, sends the signal, and prints the exit status and the
        // elapsed milliseconds, for instance "0 120". A non-interactive shell starts background
        // commands with SIGINT ignored, so the INT round works only if the server sets up that
        // signal itself.
        const std::string script = "mkfifo '" + fifo.string() + "'\n'" + tool_path().string() +
                                   "' mcp < '" + fifo.string() + "' > '" +
                                   (tmp_ / "out.txt").string() + "' & server=$!\n" + "exec 3> '" +
                                   fifo.string() + "'\ncat '" + (tmp_ / "in.txt").string() +
                                   "' >&3\n" + "while [ ! -s '" + pid_file.string() +
                                   "' ]; do sleep 0.05; done\n" + "start=$(date +%s%N)\n" +
                                   "kill -" + signal_name + " $server; wait $server; status=$?\n" +
                                   "echo $status $(( ($(date +%s%N) - start) / 1000000 ))\n";
        auto options = options_;
        options.timeout = std::chrono::seconds{30};
        const auto run = run_process({"sh", "-c", script}, options);
        std::istringstream words(run.out);
        // Both stay at -1 if the script prints nothing, so the status check then fails.
        int status = -1;
        int took_ms = -1;
        words >> status >> took_ms;
        EXPECT_EQ(status, 0) << run.out << run.err;
        EXPECT_LE(took_ms, 1500);
        const auto lines = json_lines(read_file(tmp_ / "out.txt"));
        // The one line is the answer to initialize.
        EXPECT_EQ(lines.size(), 1u) << "a stopped call is not answered";
        const int sleeper = std::stoi(read_file(pid_file));
        EXPECT_TRUE(stops_within(sleeper, std::chrono::milliseconds{500}))
            << "the remote command's sleep outlived the server";
    }
}

// Issue 20: with TAVRIN_MCP_CONCURRENCY=1 a second call waits for the first; past the waiting
// room's 64 calls one more is refused as busy; a waiting call that is cancelled never starts and
// is never answered, and neither is a notification.
TEST_F(McpServerE2e, CallsBeyondTheBoundWaitAndPastTheQueueAreRefused) {
    reply("braskor", "sleep 1\necho ok\n");
    // Set before the session starts, since the server takes it from its environment.
    options_.env["TAVRIN_MCP_CONCURRENCY"] = "1";
    auto server = session();
    const auto call = [](int id, const char* agent) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"swarm-tavrin","arguments":{"agent":")" +
               agent + R"("}}})";
    };
    server->send(call(1, "braskor"));
    server->send(call(2, "braskor"));
    // 2 and these 63 fill the waiting room; then 99 finds no room.
    for (int id = 10; id < 73; ++id) {
        // Ids 10 to 72 make 63 calls, and with call 2 that is 64. Call 1 is already running and
        // takes no place in the queue.
        server->send(call(id, "pixel7"));
    }
    server->send(call(99, "pixel7"));
    // These cancels have to arrive while call 1 still holds the single slot for its second of
    // sleep; otherwise some of the calls would have started.
    for (int id = 10; id < 73; ++id) {
        server->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)"
                     R"("requestId":)" +
                     std::to_string(id) + R"(,"reason":"changed my mind"}})");
    }
    server->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    server->send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
    // Names a call that does not exist, which the server must pass over without an answer.
    server->send(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");

    std::vector<std::pair<JsonValue, std::chrono::steady_clock::time_point>> answers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{15};
    // Three answers are expected: 99, 1 and 2. A read that times out just goes round again until
    // the overall limit.
    while (answers.size() < 3 && std::chrono::steady_clock::now() < until) {
        if (auto message = next_message(*server, std::chrono::seconds{1})) {
            answers.emplace_back(std::move(*message), std::chrono::steady_clock::now());
        }
    }
    ASSERT_EQ(answers.size(), 3u);
    // The refusal comes at once, before call 1 has finished sleeping. Its code lies in the range
    // that JSON-RPC leaves to servers for errors of their own.
    EXPECT_EQ(answers[0].first["id"], 99);
    EXPECT_EQ(answers[0].first["error"]["code"], -32000);
    EXPECT_EQ(answers[1].first["id"], 1);
    EXPECT_EQ(answers[2].first["id"], 2);
    EXPECT_EQ(answers[2].first["result"]["structuredContent"]["braskor"]["output"], "ok");
    // The second call sleeps for a second of its own, so its answer comes about that much later.
    // The 800 ms leave some slack for the time it takes to read the first one.
    EXPECT_GE(answers[2].second - answers[1].second, std::chrono::milliseconds{800})
        << "the second call did not wait for the first";
    // Nothing else comes: not the cancelled calls, not the notifications.
    server->send(R"({"jsonrpc":"2.0","id":500,"method":"ping"})");
    // The ping works as a fence: a stray answer to an earlier message would be read here in its
    // place.
    const auto next = next_message(*server, std::chrono::seconds{5});
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], 500) << next->dump();
    // The cancelled calls never started a child: pixel7 was never asked.
    EXPECT_EQ(read_file(tmp_ / "ssh/calls"), "braskor\nbraskor\n");
}

} // namespace
} // namespace tavrin::testing
