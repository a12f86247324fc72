#include "bin/tavrin_tools/grammar.hpp"
#include "bin/tavrin_tools/mcp_protocol.hpp"
#include "bin/tavrin_tools/mcp_tools.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::cli {
namespace {

using common::JsonValue;

JsonValue parsed(std::string_view text) {
    return *common::parse_json(text);
}

TEST(McpProtocol, ReadMessageSortsLinesOrAnswersThem) {
    struct Case {
        std::string_view line;
        std::string_view want; // the kind, or the error line
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "request"},
        {R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{}})", "request"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "notification"},
        {R"({"jsonrpc":"2.0","id":7,"result":{}})", "response"},
        {"not json",
         R"({"error":{"code":-32700,"message":"Parse error: the line is not one JSON value"},"id":null,"jsonrpc":"2.0"})"},
        {"\xEF\xBB\xBF{}",
         R"({"error":{"code":-32700,"message":"Parse error: the line is not one JSON value"},"id":null,"jsonrpc":"2.0"})"},
        {"[1]",
         R"({"error":{"code":-32600,"message":"Invalid Request: a message is one JSON object"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":5})",
         R"({"error":{"code":-32600,"message":"Invalid Request: method must be a string"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})",
         R"({"error":{"code":-32600,"message":"Invalid Request: params must be an object or an array"},"id":5,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto read = mcp::read_message(c.line);
        if (const auto* error = std::get_if<std::string>(&read)) {
            EXPECT_EQ(*error, std::string(c.want) + "\n");
            continue;
        }
        const auto& message = std::get<mcp::Message>(read);
        const auto kind = message.kind == mcp::Message::Kind::Request        ? "request"
                          : message.kind == mcp::Message::Kind::Notification ? "notification"
                                                                             : "response";
        EXPECT_EQ(kind, c.want);
    }
}

// Issue 20: a line too long to read is answered with its id when its first bytes hold it.
TEST(McpProtocol, IdFromTheFirstBytesOfALine) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":"aaa)", "7"},
        {R"( { "id" : -3 , "method")", "-3"},
        {R"({"id":"a\"b}","method")", R"("a\"b}")"},
        {R"({"params":{"s":"}\"id\":4","t":[1,{"id":2}]},"id":5,"x")", "5"},
        // Not there whole, or not the message's own.
        {R"({"jsonrpc":"2.0","method":"x","params":{"id":3,"y":"aaa)", "null"},
        {R"({"jsonrpc":"2.0","id":12)", "null"},
        {R"({"jsonrpc":"2.0","id":"ab)", "null"},
        {R"({"id":1.5,"method")", "null"},
        {R"({"id":null,"method")", "null"},
        {R"({"id":{"a":1},"method")", "null"},
        {R"([{"id":1},)", "null"},
        {R"({"method":"ping"})", "null"},
        {"", "null"},
    };
    for (const auto& [prefix, want] : cases) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(mcp::id_from_prefix(prefix), parsed(want));
    }
}

TEST(McpProtocol, VersionIsTheClientsWhenSpokenElseTheNewest) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
        {R"({"protocolVersion":20250618})", "2025-06-18"},
        {R"({})", "2025-06-18"},
    };
    for (const auto& [params, want] : cases) {
        SCOPED_TRACE(params);
        EXPECT_EQ(mcp::negotiated_version(parsed(params)), want);
    }
    const auto result = mcp::initialize_result(parsed("{}"));
    EXPECT_EQ(result["serverInfo"]["name"], "tavrin-tools");
    EXPECT_TRUE(result["capabilities"]["tools"].is_object());
}

TEST(McpTools, EveryJobRowIsATool) {
    std::vector<std::string> names;
    for (const auto* row : job_rows()) {
        names.emplace_back(row->name);
    }
    // Every grammar row but the operator's own, in grammar order.
    std::vector<std::string> want;
    for (const auto& row : grammar()) {
        if (row.name != "doctor" && row.name != "completions" && row.name != "mcp") {
            want.emplace_back(row.name);
        }
    }
    EXPECT_EQ(names, want);
    EXPECT_EQ(names.size(), 9u);
    // Every argument of every row is a property, but --since-last (issue 20: the state of a
    // cron job is no call's business); nothing else is.
    for (const auto* row : job_rows()) {
        SCOPED_TRACE(row->name);
        const auto tool = tool_definition(*row);
        const auto& properties = tool["inputSchema"]["properties"];
        std::size_t offered = 0;
        for (const auto& arg : row->args) {
            if (arg.id == "since-last") {
                EXPECT_FALSE(properties.contains("since-last"));
                continue;
            }
            ++offered;
            EXPECT_FALSE(properties[std::string(arg.id)]["description"].get<std::string>().empty())
                << arg.id;
        }
        EXPECT_EQ(properties.size(), offered);
    }
}

// Issue 20: a facts entry under a name no row has would be ignored without a word.
TEST(McpTools, EveryFactsEntryIsAJobRow) {
    for (const auto& facts : tool_facts_table()) {
        SCOPED_TRACE(facts.name);
        const auto rows = job_rows();
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const SubcommandSpec* row) {
            return row->name == facts.name;
        }));
    }
}

// Issue 20: an enum only where the command line refuses other values; known values that the job
// judges itself are examples.
TEST(McpTools, OnlyAChoiceBecomesAnEnum) {
    constexpr std::string_view kValues[] = {"red", "green"};
    const ArgSpec args[] = {
        {.id = "colour", .kind = ArgKind::Choice, .values = kValues},
        {.id = "shade", .kind = ArgKind::Text, .values = kValues},
        {.id = "word",
         .form = ArgForm::Positional,
         .kind = ArgKind::OptionalText,
         .values = kValues},
    };
    const SubcommandSpec row{"probe", "Probe", "", args, nullptr, {}};
    const auto properties = tool_definition(row)["inputSchema"]["properties"];
    EXPECT_EQ(properties["colour"]["enum"], parsed(R"(["red","green"])"));
    EXPECT_FALSE(properties["colour"].contains("examples"));
    for (const auto* id : {"shade", "word"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(properties[id].contains("enum"));
        EXPECT_EQ(properties[id]["examples"], parsed(R"(["red","green"])"));
        EXPECT_NE(
            properties[id]["description"].get<std::string>().find("Known values: red, green."),
            std::string::npos);
    }
}

TEST(McpTools, CallsBecomeTheCommandLineTheyStandFor) {
    struct Case {
        std::string_view params;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {R"({"name":"res-list","arguments":{"archive":"a.res"}})", {"res-list", "--", "a.res"}},
        {R"({"name":"res-list","arguments":{"archive":"-a.res","prefix":"--x"}})",
         {"res-list", "--", "-a.res", "--x"}},
        {R"({"name":"topics"})", {"topics", "--json"}},
        {R"({"name":"topics","arguments":{"action":"open","topic":"main","limit":3}})",
         {"topics", "--action=open", "--topic=main", "--limit=3", "--json"}},
        {R"({"name":"topics","arguments":{"message":"--limit=1 a b"}})",
         {"topics", "--message=--limit=1 a b", "--json"}},
        {R"({"name":"fleet-audit","arguments":{}})", {"fleet-audit", "--json"}},
        {R"({"name":"fleet-audit","arguments":{"json":true,"mode":"mark-clean"}})",
         {"fleet-audit", "--mode=mark-clean", "--json"}},
        {R"({"name":"nostr-query","arguments":{"action":"status","json":false}})",
         {"nostr-query", "--json", "--", "status"}},
        {R"({"name":"swarm-tavrin","arguments":{"agent":"all","mode":"task","message":"x y"}})",
         {"swarm-tavrin", "--json", "--", "all", "task", "x y"}},
        {R"({"name":"slskd-search","arguments":{"query":"A - B"},"_meta":{"progressToken":1}})",
         {"slskd-search", "--json", "--", "A - B"}},
        // The jobs whose report is text get --json only when asked.
        {R"({"name":"res-list","arguments":{"archive":"a.res","json":true}})",
         {"res-list", "--json", "--", "a.res"}},
        // Known values that the job judges itself pass on (swarm-tavrin reports the agent).
        {R"({"name":"swarm-tavrin","arguments":{"agent":"pixel8"}})",
         {"swarm-tavrin", "--json", "--", "pixel8"}},
        {R"({"name":"kesmal-mcp","arguments":{"action":"list_documents"}})",
         {"kesmal-mcp", "--", "list_documents"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto planned = plan_tool_call(parsed(c.params), std::nullopt);
        ASSERT_TRUE(std::holds_alternative<ToolCall>(planned)) << std::get<std::string>(planned);
        EXPECT_EQ(std::get<ToolCall>(planned).arguments, c.want);
    }
    // Each job's own limit plus the margin; the structured ones are those with a JSON report.
    const auto swarm =
        std::get<ToolCall>(plan_tool_call(parsed(R"({"name":"swarm-tavrin"})"), std::nullopt));
    EXPECT_EQ(swarm.limit, std::chrono::seconds{12} + kCallMargin);
    EXPECT_TRUE(swarm.structured);
    const auto res = std::get<ToolCall>(
        plan_tool_call(parsed(R"({"name":"res-list","arguments":{"archive":"a"}})"), std::nullopt));
    EXPECT_FALSE(res.structured);
    // Issue 20: the server's own limit goes on to the child, and its deadline follows it.
    const auto limited = std::get<ToolCall>(plan_tool_call(
        parsed(R"({"name":"swarm-tavrin","arguments":{"agent":"all"}})"), std::chrono::seconds{3}));
    EXPECT_EQ(limited.arguments,
              (std::vector<std::string>{"swarm-tavrin", "--timeout=3", "--json", "--", "all"}));
    EXPECT_EQ(limited.limit, std::chrono::seconds{3} + kCallMargin);
}

// Issue 20: a child's deadline is its job's waits one after another, each at the run's limit
// when there is one, plus the job's other work and the margin.
TEST(McpTools, DeadlinesFollowTheWaitsTheJobsMake) {
    using std::chrono::seconds;
    const auto facts_of = [](std::string_view name) {
        for (const auto* row : job_rows()) {
            if (row->name == name) {
                return tool_facts(*row);
            }
        }
        throw std::logic_error("no row " + std::string(name));
    };
    struct Case {
        std::string_view job;
        std::optional<seconds> run_limit;
        std::chrono::milliseconds want;
    };
    const Case cases[] = {
        {"swarm-tavrin", std::nullopt, seconds{12} + kCallMargin},
        {"swarm-tavrin", seconds{30}, seconds{30} + kCallMargin},
        {"swarm-tavrin", seconds{1}, seconds{1} + kCallMargin},
        // The primary endpoint, then the alternate one.
        {"verify-links", std::nullopt, seconds{20} + kCallMargin},
        {"verify-links", seconds{2}, seconds{4} + kCallMargin},
        // Four requests in turn and the 250 ms proxy probe.
        {"argon-status", seconds{5}, std::chrono::milliseconds{20250} + kCallMargin},
        {"nostr-query", std::nullopt, std::chrono::milliseconds{6200} + kCallMargin},
        {"nostr-query", seconds{10}, seconds{30} + kCallMargin},
        {"slskd-search", seconds{1}, std::chrono::milliseconds{6000 + 3200} + kCallMargin},
        // TAVRIN_MCP_TIMEOUT_SECONDS twice (a server, then tavrin-send), unless the run's limit.
        {"kesmal-mcp", std::nullopt, seconds{2 * 7} + kCallMargin},
        {"kesmal-mcp", seconds{3}, seconds{6} + kCallMargin},
        // Local jobs make no fixed waits: the run's limit changes nothing.
        {"res-list", std::nullopt, seconds{30} + kCallMargin},
        {"res-list", seconds{1}, seconds{30} + kCallMargin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.job) + " " +
                     (c.run_limit ? std::to_string(c.run_limit->count()) : "-"));
        EXPECT_EQ(call_limit(facts_of(c.job), c.run_limit, seconds{7}), c.want);
    }
}

TEST(McpTools, BadCallsAreRefusedNamingTheFault) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({})", "tools/call needs the tool's name as a string"},
        {R"({"name":"completions"})", "unknown tool 'completions'"},
        {R"({"name":"res-list","arguments":[]})",
         "the arguments of tool 'res-list' must be an object"},
        {R"({"name":"res-list","arguments":{"archive":"a\u0000b"}})",
         "argument 'archive' of tool 'res-list' must not hold a NUL character"},
        {R"({"name":"topics","arguments":{"limit":1.5}})",
         "argument 'limit' of tool 'topics' must be a non-negative integer"},
        {R"({"name":"topics","arguments":{"limit":"3"}})",
         "argument 'limit' of tool 'topics' must be a non-negative integer"},
        {R"({"name":"fleet-audit","arguments":{"json":"yes"}})",
         "argument 'json' of tool 'fleet-audit' must be a boolean"},
        {R"({"name":"swarm-tavrin","arguments":{"agent":"all","message":"m"}})",
         "argument 'message' of tool 'swarm-tavrin' needs 'mode' as well: positional arguments "
         "come in order"},
        {R"({"name":"verify-links","arguments":{"since-last":true}})",
         "unknown argument 'since-last' of tool 'verify-links'"},
    };
    for (const auto& [params, want] : cases) {
        SCOPED_TRACE(params);
        const auto planned = plan_tool_call(parsed(params), std::nullopt);
        ASSERT_TRUE(std::holds_alternative<std::string>(planned));
        EXPECT_EQ(std::get<std::string>(planned), want);
    }
}

TEST(McpTools, ResultsFollowHowTheChildEnded) {
    ToolCall text_call{"res-list", {}, std::chrono::seconds{35}, false};
    ToolCall json_call{"topics", {}, std::chrono::seconds{20}, true};

    auto ok = tool_result(text_call, common::ChildCompleted{0, "a 1\n", "", false, false});
    EXPECT_EQ(ok, parsed(R"({"content":[{"type":"text","text":"a 1\n"}],"isError":false})"));

    auto structured =
        tool_result(json_call, common::ChildCompleted{0, "{\"topics\":[]}\n", "", false, false});
    EXPECT_EQ(structured["structuredContent"], parsed(R"({"topics":[]})"));
    EXPECT_EQ(structured["content"][0]["text"], "{\"topics\":[]}\n");

    // A structured tool must never succeed without its structured content.
    auto not_json = tool_result(json_call, common::ChildCompleted{0, "[1]\n", "", false, false});
    EXPECT_EQ(not_json["isError"], true);
    EXPECT_FALSE(not_json.contains("structuredContent"));

    auto failed =
        tool_result(text_call, common::ChildCompleted{1, "", "Error: read x\n", false, false});
    EXPECT_EQ(failed,
              parsed(R"({"content":[{"type":"text","text":"Error: read x\n"}],"isError":true})"));

    // Issue 20: only a real signal is told as one; an exit status above 128 is an exit.
    auto killed = tool_result(text_call, common::ChildCompleted{137, "", "", false, false, 9});
    EXPECT_EQ(killed["isError"], true);
    EXPECT_EQ(killed["content"][0]["text"],
              "tavrin-tools res-list was ended by signal 9 (SIGKILL)\n");
    auto exited = tool_result(text_call, common::ChildCompleted{130, "", "", false, false, 0});
    EXPECT_EQ(exited["isError"], true);
    EXPECT_EQ(exited["content"][0]["text"], "tavrin-tools res-list failed with exit status 130\n");

    auto late = tool_result(text_call, common::ChildTimedOut{});
    EXPECT_EQ(late["isError"], true);
    EXPECT_EQ(late["content"][0]["text"],
              "tavrin-tools res-list did not finish within 35 s and was stopped");
}

} // namespace
} // namespace tavrin::cli
