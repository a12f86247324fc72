// The jobs as MCP tools: their definitions made from the grammar table, the check of a call's
// arguments and the command line it turns into, and the tool result made from the child's end.
#pragma once

#include "common/json.hpp"
#include "common/process.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::cli {

struct SubcommandSpec;

// What a tool needs beyond the grammar row: everything here has a default, so a new job row is a
// tool without an entry in the facts table.
struct ToolFacts {
    std::string_view name;
    std::string_view title;
    // The job reaches other machines or services (openWorldHint): HTTP services, ssh, the
    // messenger, the chat.
    bool open_world = false;
    // The argument whose values make a call act on the world, writing or sending (readOnlyHint
    // false), and those values as the description names them ("open", "ping or task"); empty:
    // the job only reads.
    std::string_view acting_argument;
    std::string_view acting_values;
    // Calls run the job with --json: the result carries its object as structuredContent, and the
    // tool declares the object's schema (json_reports.hpp) as its output schema.
    bool structured = false;
    // What the result holds, for the description.
    std::string_view result_note;
    // The fixed waits of the job's longest run that come one after another, each at its own
    // default; a limit for the run (--timeout, TAVRIN_TIMEOUT_SECONDS) replaces each of them.
    std::span<const std::chrono::milliseconds> waits = {};
    // What the job may take besides those waits: local work, and short waits of its own.
    std::chrono::milliseconds work{30000};
    // Each of `waits` lasts TAVRIN_MCP_TIMEOUT_SECONDS unless the run has a limit.
    bool waits_follow_mcp_timeout = false;
};

// What a child gets beyond its job's own limits before it is stopped.
inline constexpr auto kCallMargin = std::chrono::seconds{5};

// The child's deadline for a job with `facts`: its waits one after another (each `run_limit`
// long when the run has one, else its default, or `mcp_timeout` for a job whose waits follow
// it), its work, and kCallMargin.
std::chrono::milliseconds call_limit(const ToolFacts& facts,
                                     std::optional<std::chrono::seconds> run_limit,
                                     std::chrono::seconds mcp_timeout);

// The facts of `row`: its entry in the facts table, or the defaults (titled by its about text).
ToolFacts tool_facts(const SubcommandSpec& row);
// The facts table itself: one entry per job that needs more than the defaults.
std::span<const ToolFacts> tool_facts_table();

// The grammar rows served as tools: every subcommand but the operator's own (doctor,
// completions, mcp).
std::vector<const SubcommandSpec*> job_rows();

// One entry of tools/list: name, title, description, inputSchema, outputSchema, annotations.
common::JsonValue tool_definition(const SubcommandSpec& row);
// The result of tools/list: {"tools": [...]} in grammar order.
common::JsonValue tools_list_result();

// A checked call: the child's arguments (after the program name), exactly as on a command line.
struct ToolCall {
    std::string name;
    std::vector<std::string> arguments;
    std::chrono::milliseconds limit{};
    // The result carries structuredContent: the report parsed from the child's output.
    bool structured = false;
};

// Checks the params of tools/call (`name`, `arguments`) against the tool's input schema. The
// failure is the message of a -32602 error: it names the tool or the argument at fault. With
// `run_limit` (the server's own --timeout or TAVRIN_TIMEOUT_SECONDS), the child gets it as
// --timeout too, and its deadline follows it.
std::variant<ToolCall, std::string> plan_tool_call(const common::JsonValue& params,
                                                   std::optional<std::chrono::seconds> run_limit);

// The tool result of a finished child: content, isError and, for a structured tool that
// succeeded, structuredContent.
common::JsonValue tool_result(const ToolCall& call, const common::ChildOutcome& outcome);

} // namespace tavrin::cli
