// --json on every job subcommand and doctor: one compact line holding one object with
// "schema_version" and only members its schema declares, the same facts as the default report;
// over MCP, structuredContent is that object and the SDK's validator accepts it. Every service
// is a loopback stand-in, a fake program or a real file, inside the test's network namespace.
#include "bin/tavrin_tools/grammar.hpp"
#include "bin/tavrin_tools/json_reports.hpp"
#include "bin/tavrin_tools/mcp_tools.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "support/slskd_standin.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;

// SetUp routes these three paths on the GitHub stub. Each reply's title ends in what follows the
// last slash, so the items are "Item 6610", "Item 6627" and "Item 391", distinct enough for the
// argon-status case to look each one up in the plain report.
constexpr std::string_view kPr1Api = "/repos/router-for-me/CLIProxyAPI/pulls/6610";
constexpr std::string_view kPr2Api = "/repos/router-for-me/CLIProxyAPI/pulls/6627";
constexpr std::string_view kIssueApi = "/repos/tolvane/antigravity-claude-proxy/issues/391";

// "integer" is narrower than "number": 3 satisfies both, 3.5 only "number".
bool has_json_type(const JsonValue& value, std::string_view type) {
    if (type == "integer") {
        return value.is_number_integer();
    }
    if (type == "number") {
        return value.is_number();
    }
    if (type == "string") {
        return value.is_string();
    }
    if (type == "boolean") {
        return value.is_boolean();
    }
    if (type == "null") {
        return value.is_null();
    }
    if (type == "object") {
        return value.is_object();
    }
    // A type name not handled above ends here as false, so a misspelt type in a schema fails the
    // check instead of matching everything.
    return type == "array" && value.is_array();
}

// `value` holds only what `schema` declares: each member a property, of its type, const or enum
// value, down through nested objects and array items; and the required members are there.
void expect_declared(const JsonValue& value, const JsonValue& schema, const std::string& path) {
    // Traces nest through the recursion, so a failure deep inside prints its own path, such as
    // verify-links.accounts[], together with those of its parents.
    SCOPED_TRACE(path);
    if (const auto* type = common::json_member(schema, "type")) {
        // "type" may be one name or a list of alternatives. Wrapping the single name in an array
        // lets one any_of serve both forms, and one matching name is enough.
        const auto types = type->is_array() ? *type : JsonValue::array({*type});
        EXPECT_TRUE(std::any_of(types.begin(), types.end(), [&](const JsonValue& t) {
            return has_json_type(value, t.get<std::string>());
        })) << value.dump();
    }
    if (const auto* constant = common::json_member(schema, "const")) {
        EXPECT_EQ(value, *constant);
    }
    if (const auto* values = common::json_member(schema, "enum")) {
        EXPECT_NE(std::find(values->begin(), values->end(), value), values->end()) << value.dump();
    }
    if (const auto* required = common::json_member(schema, "required")) {
        for (const auto& name : *required) {
            EXPECT_TRUE(value.contains(name.get<std::string>())) << name;
        }
    }
    // Stricter than JSON Schema's default, which lets undeclared members through: a member added
    // to a report but not to its schema fails here.
    const auto* properties = common::json_member(schema, "properties");
    if (value.is_object() && properties != nullptr) {
        for (const auto& [name, member] : value.items()) {
            // Fatal because the next line's at() needs the name to exist. ASSERT only leaves this
            // call, so the callers further up still go on to their remaining members.
            ASSERT_TRUE(properties->contains(name)) << "undeclared member " << path << "." << name;
            expect_declared(member, properties->at(name), path + "." + name);
        }
    }
    // One schema covers every element, and an empty array passes. The path gets "[]" without an
    // index, so the dumped value has to tell which element failed.
    const auto* items = common::json_member(schema, "items");
    if (value.is_array() && items != nullptr) {
        for (const auto& item : value) {
            expect_declared(item, *items, path + "[]");
        }
    }
}

// The plain report, itself one JSON object, is the --json object without "schema_version".
void expect_plain_plus_version(const std::string& plain, const JsonValue& json) {
    // The version is added to the plain side instead of being removed from the other, so the one
    // comparison also proves that it is 1. Comparing parsed values ignores layout: the plain
    // report may be indented.
    auto parsed = common::parse_json(plain);
    ASSERT_TRUE(parsed) << plain;
    (*parsed)["schema_version"] = 1;
    EXPECT_EQ(json, *parsed);
}

// The given directory comes first so that its programs win over real ones of the same name, while
// git, sh and the like are still found further along. For example /t/fakes and a PATH of /usr/bin
// give /t/fakes:/usr/bin.
std::string with_path_first(const fs::path& dir) {
    const char* path = std::getenv("PATH");
    // getenv returns null for an unset variable, which must not reach the string concatenation.
    return dir.string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path);
}

// One peer with one FLAC file, at once; the search completes soon after.
SlskdStandInOptions slskd_options() {
    SlskdStandInOptions options;
    // The raw string leaves escapes to the JSON parser, where each doubled backslash is one, so
    // the shared file is A\B\01 Track.flac.
    options.responses = {{std::chrono::milliseconds{0},
                          R"({"username":"peer","uploadSpeed":2097152,"files":[)"
                          R"({"filename":"A\\B\\01 Track.flac","size":3145728,)"
                          R"("bitDepth":16,"sampleRate":44100,"length":200}]})"}};
    options.idle = std::chrono::milliseconds{100};
    return options;
}

// One row feeds both tests: the first runs it plain and with --json, the second compares the
// --json run with a tool call. So args and mcp_arguments must describe the same request.
// same_facts must be set in each row, since calling an empty std::function throws.
struct Case {
    std::string subcommand;
    std::vector<std::string> args; // after the subcommand; --json is appended
    // The --json object says what the plain report says.
    std::function<void(const std::string& plain, const JsonValue& json)> same_facts;
    // The same arguments as a tool call, for a job whose tool is structured; empty: not called.
    std::string mcp_arguments = {};
    // The run writes to the history database: each run starts from the sample.
    bool writes_history = false;
};

// One environment in which every subcommand has what it asks for.
class JsonReportsE2e : public ::testing::Test {
protected:
    // Order matters: the sample database must be complete before fresh_history copies it, and the
    // environment comes last because it points at what the earlier steps made. A failed ASSERT
    // here keeps the test body from running.
    void SetUp() override {
        // Two accounts, the second blocked and with a link: the verify-links case checks the count
        // and reads verifyUrl at index 1.
        proxy_.route("GET",
                     "/account-limits",
                     StubReply::json(200,
                                     R"({"accounts":[{"email":"a@example.com","status":"ok"},)"
                                     R"({"email":"b@example.com","status":"blocked",)"
                                     R"("invalidReason":"quota","verifyUrl":"https://v/b"}]})"));
        // Pull requests and the issue share one body shape. Each is closed and merged, which is
        // what the argon-status case's "merged" verdict rests on.
        for (const auto path : {kPr1Api, kPr2Api, kIssueApi}) {
            github_.route("GET",
                          std::string(path),
                          StubReply::json(200,
                                          R"({"html_url":"https://gh/)" + std::string(path) +
                                              R"(","title":"Item )" +
                                              std::string(path.substr(path.rfind('/') + 1)) +
                                              R"(","state":"closed","merged":true})"));
        }
        agent_api_.route(
            "GET", "/api/v1/audit", StubReply::json(200, R"({"ok":true,"peers":["a","b"]})"));

        const auto pack = run_process({TAVRIN_RES_PACK_BIN,
                                       (source_dir() / "samples/archive.txt").string(),
                                       (tmp_ / "sample.res").string()});
        ASSERT_EQ(pack.status, 0) << pack.err;
        {
            // The inner block ends the connection's lifetime before the file is copied below.
            auto db = common::SqliteDb::open(tmp_ / "history.sample.db",
                                             common::OpenMode::ReadWriteCreate);
            ASSERT_TRUE(db);
            // execute hands back an error on failure, so a value that tests true is the bad case.
            const auto error = db->execute(read_file(source_dir() / "samples/history.sql"));
            ASSERT_FALSE(error) << error->message;
        }
        fresh_history();

        // The agent repository with one commit; no data directory files, so the live checks
        // find the database missing.
        const auto repo = tmp_ / "home/tavrin-agent";
        // Written before git runs, because git -C needs the directory to exist and no other step
        // creates it.
        write_file(repo / "README", "agent\n");
        fs::create_directories(tmp_ / "data");
        // The three commands depend on each other in this order. The branch name and the
        // committer's identity are spelled out because the configuration that could supply them is
        // switched off below.
        for (const auto& args : std::vector<std::vector<std::string>>{{"init", "-q", "-b", "main"},
                                                                      {"add", "README"},
                                                                      {"-c",
                                                                       "user.name=T",
                                                                       "-c",
                                                                       "user.email=t@test.invalid",
                                                                       "commit",
                                                                       "-q",
                                                                       "-m",
                                                                       "first commit"}}) {
            std::vector<std::string> argv{"git", "-C", repo.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            RunOptions git;
            // The user's and the system's git settings, such as commit signing, cannot change the
            // result. With author, committer, message and dates all fixed, the commit hash does
            // not vary with the time of the run.
            git.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_AUTHOR_DATE", "2024-03-01T10:00:00 +0000"},
                       {"GIT_COMMITTER_DATE", "2024-03-01T10:00:00 +0000"}};
            const auto run = run_process(argv, git);
            ASSERT_EQ(run.status, 0) << run.err;
        }

        // The document-search server is the shell stand-in, answering by position.
        const auto server = tmp_ / "home/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
        write_file(server, read_file(fakes_dir() / "kesmal_fake_server.sh"));
        // Copying the script's text does not carry over its execute permission, which it needs to
        // be started as a program.
        fs::permissions(server, fs::perms::owner_all);
        // The line order counts: the first reply is an empty object, the second holds the search
        // result. After unescaping, its text is 2 hits: "glossary", so the quotes also exercise
        // escaping in the --json report.
        write_file(tmp_ / "kesmal.reply",
                   "{}\n{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"2 hits: "
                   "\\\"glossary\\\"\"}]}}\n");

        fs::create_directories(tmp_ / "ssh");
        // Each file holds a shell command that prints the agent's state, not the JSON itself.
        for (const auto* agent : {"pixel7", "braskor"}) {
            write_file(tmp_ / "ssh" / (std::string(agent) + ".reply"),
                       "echo '{\"state\":\"idle\",\"queue\":[1,2]}'\n");
        }

        // Done first, so that the assignments below have the last word.
        clear_web_environment(options_);
        auto& env = options_.env;
        // The git repository and the document-search server made above both lie under this
        // directory.
        env["HOME"] = (tmp_ / "home").string();
        env["PATH"] = with_path_first(fakes_dir());
        env["TAVRIN_DATA_DIR"] = (tmp_ / "data").string();
        env["TAVRIN_HISTORY_DB"] = history().string();
        env["TAVRIN_GITHUB_API"] = github_.url("");
        // Nothing listens there; the API answers every item.
        env["TAVRIN_GITHUB_WEB"] = "http://127.0.0.1:1";
        env["SLSKD_API_KEY"] = "standin-key";
        env["FAKE_SSH_DIR"] = (tmp_ / "ssh").string();
        env["KESMAL_FAKE_LOG"] = (tmp_ / "kesmal").string();
        env["KESMAL_FAKE_REPLY"] = (tmp_ / "kesmal.reply").string();
        env["TAVRIN_MCP_HANDSHAKE"] = "minimal";
        env["TAVRIN_SEND_LOG"] = (tmp_ / "send").string();
        env["GIT_CONFIG_GLOBAL"] = "/dev/null";
        env["GIT_CONFIG_NOSYSTEM"] = "1";
        // A null optional, unlike an empty string, stands for no variable at all, so values from
        // the shell that started the tests do not leak into the runs.
        for (const char* name : {"TOOL_INPUT_JSON", "TAVRIN_TIMEOUT_SECONDS"}) {
            env[name] = std::nullopt;
        }
        // Applies to the tool runs and to the node client, as both are given options_; the packer
        // and git runs above are not.
        options_.timeout = std::chrono::seconds{60};
    }

    // The tool gets this path through TAVRIN_HISTORY_DB, and fresh_history replaces the same file.
    fs::path history() const { return tmp_ / "history.db"; }

    // The history database as the sample has it: each run of `topics --action open` starts
    // from the same threads and message ids.
    void fresh_history() {
        // Without overwrite_existing the second call in a test would throw, as SetUp has already
        // made the first copy.
        fs::copy_file(tmp_ / "history.sample.db", history(), fs::copy_options::overwrite_existing);
    }

    // Row order is part of the test: the plain fleet-audit row expects "no_baseline", so it must
    // come before the mark-clean row, which writes the marker file. Some callbacks capture this,
    // so the rows must not outlive the fixture.
    std::vector<Case> cases() {
        // The res-list callback captures this string by value, because the local is gone by the
        // time the callback runs.
        const auto archive = (tmp_ / "sample.res").string();
        return {
            {"verify-links",
             {},
             [](const std::string& plain, const JsonValue& json) {
                 EXPECT_EQ(plain.substr(0, plain.find('\n')),
                           "HTTP " + json["status_text"].get<std::string>() +
                               " | Total accounts: " + json["total_accounts"].dump());
                 // Fatal, so that index 1 below is known to exist.
                 ASSERT_EQ(json["accounts"].size(), 2u);
                 EXPECT_EQ(json["accounts"][1]["verifyUrl"], "https://v/b");
             },
             "{}"},
            {"argon-status",
             {},
             [](const std::string& plain, const JsonValue& json) {
                 EXPECT_EQ(json["verdict"], "merged");
                 for (const auto& item : json["items"]) {
                     EXPECT_NE(plain.find(item["title"].get<std::string>()), std::string::npos)
                         << item;
                 }
                 EXPECT_NE(plain.find(json["installed_version"].get<std::string>()),
                           std::string::npos);
             },
             "{}"},
            {"topics", {"--limit", "3"}, expect_plain_plus_version, R"({"limit":3})"},
            {"topics",
             {"--action", "open", "--topic", "398", "--dry-run"},
             expect_plain_plus_version},
            {"topics",
             {"--action", "open", "--topic", "main"},
             expect_plain_plus_version,
             {},
             true},
            {"fleet-audit",
             {},
             [](const std::string& plain, const JsonValue& json) {
                 const auto& repository = json["repository"];
                 EXPECT_EQ(repository["delta"], "no_baseline");
                 // The single commit is the one SetUp made.
                 ASSERT_EQ(repository["commits"].size(), 1u);
                 const auto commit = repository["commits"][0].get<std::string>();
                 EXPECT_NE(plain.find(commit), std::string::npos) << plain;
                 EXPECT_NE(plain.find("(HEAD: `" + repository["head_short"].get<std::string>()),
                           std::string::npos)
                     << plain;
                 EXPECT_EQ(json["live_checks"]["findings"][0]["kind"], "database_missing");
             },
             "{}"},
            {"fleet-audit",
             {"--mode", "mark-clean"},
             [this](const std::string& plain, const JsonValue& json) {
                 // The plain run has already written the marker when the --json run writes it
                 // again. HEAD does not move between them, so the one file fits both reports.
                 EXPECT_EQ(json["marked"], true);
                 EXPECT_EQ(json["head_full"].get<std::string>() + "\n",
                           read_file(tmp_ / "data/last_audited_commit.txt"));
                 EXPECT_NE(plain.find(json["head_full"].get<std::string>()), std::string::npos);
                 EXPECT_NE(plain.find(json["marker"].get<std::string>()), std::string::npos);
             }},
            {"res-list",
             {archive, "graphics"},
             [archive](const std::string& plain, const JsonValue& json) {
                 EXPECT_EQ(json["archive"], archive);
                 EXPECT_EQ(json["prefix"], "graphics");
                 // Rebuilds the whole plain report from the JSON, one "name number" line per file.
                 // Comparing for equality also checks the order and that nothing else is printed.
                 std::string lines;
                 for (const auto& file : json["files"]) {
                     lines += file["name"].get<std::string>() + " " + file["number"].dump() + "\n";
                 }
                 EXPECT_EQ(lines, plain);
                 EXPECT_EQ(json["files"].size(), 3u);
             }},
            {"slskd-search",
             {"Artist - Track"},
             expect_plain_plus_version,
             R"({"query":"Artist - Track"})"},
            {"swarm-tavrin",
             {"all", "status"},
             expect_plain_plus_version,
             R"({"agent":"all","mode":"status"})"},
            {"nostr-query",
             {"status", "all", "why"},
             [](const std::string& plain, const JsonValue& json) {
                 EXPECT_EQ(json["reason"], "why");
                 EXPECT_EQ(json["lan_check"], nullptr);
                 // Rendering the parsed audit again must give the very text of the plain report,
                 // so indentation counts here as well as content.
                 EXPECT_NE(plain.find("Tavrin Agent API Audit Status:\n" +
                                      common::to_json_pretty(json["audit"]) + "\n"),
                           std::string::npos)
                     << plain;
             },
             R"({"action":"status","target":"all","reason":"why"})"},
            {"kesmal-mcp",
             {"search_texts", R"({"query":"glossary"})"},
             [](const std::string& plain, const JsonValue& json) {
                 EXPECT_EQ(json["action"], "search_texts");
                 EXPECT_EQ(json["text"].get<std::string>() + "\n", plain);
                 EXPECT_EQ(json["is_error"], false);
                 EXPECT_EQ(json["page"], nullptr);
             }},
            {"doctor",
             {},
             [](const std::string& plain, const JsonValue& json) {
                 EXPECT_EQ(plain.substr(0, plain.find('\n')), json["version"].get<std::string>());
                 for (const auto* list : {"checks", "settings"}) {
                     for (const auto& item : json[list]) {
                         // The checks need not pass for this comparison: an item with ok false
                         // must show as ✗ with the same title, so only disagreement between the
                         // two reports fails.
                         const auto line = std::string(item["ok"] == true ? "✓ " : "✗ ") +
                                           item["title"].get<std::string>();
                         EXPECT_NE(plain.find(line), std::string::npos) << line;
                     }
                 }
             }},
        };
    }

    // The history is reset before each run, not once per row. Otherwise the --json run of `topics
    // --action open` would start from what the plain run wrote, and the two reports could differ.
    RunResult run(const Case& c, bool json) {
        if (c.writes_history) {
            fresh_history();
        }
        std::vector<std::string> args{c.subcommand};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (json) {
            args.emplace_back("--json");
        }
        return run_tool(args, options_);
    }

    TempDir tmp_;
    RunOptions options_;
    // The stubs with a number use a fixed port, as SetUp passes the tool no address for them.
    // github_ has none and is reached through the URL put in TAVRIN_GITHUB_API.
    HttpStub proxy_{8085};
    HttpStub github_;
    HttpStub agent_api_{9477};
    SlskdStandIn slskd_{slskd_options(), 5030};
};

// All rows share one fixture, so files written by one row are seen by the next; only the history
// is reset. A failed ASSERT in the loop ends the test and leaves the later rows unrun.
TEST_F(JsonReportsE2e, EveryReportIsOneVersionedLineWithTheSameFacts) {
    std::vector<std::string> seen;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.subcommand + " " + (c.args.empty() ? "" : c.args.front()));
        seen.push_back(c.subcommand);
        const auto plain = run(c, false);
        ASSERT_EQ(plain.status, 0) << plain.err;
        const auto json = run(c, true);
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json.err, "");
        // One line: the writer escapes every line feed inside strings.
        ASSERT_TRUE(json.out.ends_with('\n')) << json.out;
        // With the check above, this proves that the only line feed is the last character.
        EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
        const auto parsed = common::parse_json(json.out);
        ASSERT_TRUE(parsed) << json.out;
        ASSERT_TRUE(parsed->is_object()) << json.out;
        EXPECT_EQ(parsed->at("schema_version"), 1);
        // Compact, keys in ascending order: exactly what the writer makes of the object.
        EXPECT_EQ(json.out, common::to_json_compact(*parsed) + "\n");
        // Without a schema object the walk below would have no keywords to check and would pass
        // for nothing.
        const auto schema = cli::json_report_schema(c.subcommand);
        ASSERT_TRUE(schema.is_object());
        expect_declared(*parsed, schema, c.subcommand);
        c.same_facts(plain.out, *parsed);
    }
    // Every subcommand that has a --json object is in the table.
    for (const auto name : cli::json_report_subcommands()) {
        // Guards against a new --json subcommand being added without a row in cases().
        EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
    }
}

TEST_F(JsonReportsE2e, StructuredContentIsTheJsonReportAndTheSdkAcceptsIt) {
    const auto sdk_dir = fakes_dir() / "mcp-sdk";
    // Fails instead of skipping, so a machine without the SDK cannot report success.
    ASSERT_TRUE(fs::exists(sdk_dir / "node_modules/@modelcontextprotocol/sdk/package.json"))
        << "the MCP SDK is not installed: run scripts/setup.sh";
    // `command -v` is a shell builtin, hence the sh. It runs without options_, so node is looked
    // up on the test's own PATH, not the one that puts the fakes first.
    auto node = run_process({"sh", "-c", "command -v node"}).out;
    ASSERT_FALSE(node.empty()) << "node is not installed: run scripts/setup.sh";
    // Drops the line feed that ends the output: "/usr/bin/node\n" becomes "/usr/bin/node".
    node = node.substr(0, node.find('\n'));
    std::vector<std::string> called;
    for (const auto& c : cases()) {
        // The row that writes to the history has no tool arguments and is skipped here. Only run()
        // resets the database, so a writing row with arguments would also need fresh_history()
        // between the expected run and the call.
        if (c.mcp_arguments.empty()) {
            continue;
        }
        SCOPED_TRACE(c.subcommand + " " + c.mcp_arguments);
        called.push_back(c.subcommand);
        // The command line the call stands for, which MCP runs with --json.
        const auto expected = run(c, true);
        ASSERT_EQ(expected.status, 0) << expected.err;

        // The SDK's client checks structuredContent against the output schema itself: a call
        // whose content does not validate fails the script.
        const auto call = run_process({node,
                                       (sdk_dir / "tavrin_mcp_client.cjs").string(),
                                       tool_path().string(),
                                       "call",
                                       c.subcommand,
                                       c.mcp_arguments},
                                      options_);
        ASSERT_EQ(call.status, 0) << call.err;
        const auto report = common::parse_json(call.out);
        ASSERT_TRUE(report) << call.out;
        const auto& result = report->at("result");
        // A successful result may leave isError out, which counts as false.
        EXPECT_FALSE(result.value("isError", false)) << result.dump();
        // The text content must match the command's output byte for byte, final line feed
        // included, while structuredContent is compared as a parsed value.
        EXPECT_EQ(result["content"][0]["text"], expected.out);
        EXPECT_EQ(result["structuredContent"], *common::parse_json(expected.out));
    }
    // Every tool with an output schema was called.
    for (const auto* row : cli::job_rows()) {
        // Works from the tool definitions back to the table, so a tool that gains an output schema
        // fails here until a row gives it arguments.
        if (cli::tool_definition(*row).contains("outputSchema")) {
            EXPECT_NE(std::find(called.begin(), called.end(), row->name), called.end())
                << row->name;
        }
    }
}

} // namespace
} // namespace tavrin::testing
