// The jobs as MCP tools: schemas from the grammar's argument specs, the call check that mirrors
// them, and the tool result of a child's end.
#include "bin/tavrin_tools/mcp_tools.hpp"

#include "bin/tavrin_tools/grammar.hpp"
#include "bin/tavrin_tools/help.hpp"
#include "bin/tavrin_tools/json_reports.hpp"
#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "peers/nostr_query.hpp"
#include "web/argon_status.hpp"
#include "web/slskd_search.hpp"
#include "web/verify_links.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace tavrin::cli {

namespace {

using common::JsonValue;

// The rows that serve the operator rather than run a job.
constexpr std::array<std::string_view, 3> kOperatorRows = {"doctor", "completions", "mcp"};

constexpr std::string_view kJsonFlagNote =
    "Over MCP the job always runs with --json, so the text holds the JSON report and "
    "structuredContent its parsed object; the json argument changes nothing.";

using std::chrono::milliseconds;

// The waits of each job's longest run, one after another.
// The primary endpoint, then the alternate one.
constexpr milliseconds kVerifyLinksWaits[] = {web::kAccountLimitsTimeout,
                                              web::kAccountLimitsTimeout};
// The three API requests at once, then up to three web pages in turn.
constexpr milliseconds kArgonStatusWaits[] = {web::kArgonRequestTimeout,
                                              web::kArgonRequestTimeout,
                                              web::kArgonRequestTimeout,
                                              web::kArgonRequestTimeout};
// The search's creation, its window, the last poll in it (state and responses), the stop and the
// read of what the daemon kept; the pauses and the removal are work.
constexpr web::SlskdTiming kSlskdTiming{};
constexpr milliseconds kSlskdSearchWaits[] = {
    kSlskdTiming.request_timeout,
    std::chrono::duration_cast<milliseconds>(kSlskdTiming.window),
    kSlskdTiming.request_timeout,
    kSlskdTiming.request_timeout,
    kSlskdTiming.request_timeout,
    kSlskdTiming.request_timeout};
constexpr auto kSlskdSearchWork =
    std::chrono::duration_cast<milliseconds>(kSlskdTiming.pause + kSlskdTiming.cleanup_limit);
// One ssh session per agent, all at once.
constexpr milliseconds kSwarmTavrinWaits[] = {common::kSshTimeout};
// The audit API, then the mDNS lookup, then the probes (all at once).
constexpr milliseconds kNostrQueryWaits[] = {
    peers::kAuditApiTimeout, peers::kMdnsLookupLimit, peers::kLanProbeLimit};
// The document server's answer, then tavrin-send; TAVRIN_MCP_TIMEOUT_SECONDS says how long.
constexpr milliseconds kKesmalMcpWaits[] = {milliseconds{0}, milliseconds{0}};

constexpr std::array<ToolFacts, 9> kToolFacts = {{
    {"verify-links",
     "Verify proxy account limits",
     true,
     {},
     {},
     true,
     kJsonFlagNote,
     kVerifyLinksWaits,
     {}},
    {"argon-status",
     "Argon upstream PR and issue status",
     true,
     {},
     {},
     true,
     kJsonFlagNote,
     kArgonStatusWaits,
     web::kLocalProxyProbeLimit},
    {"topics",
     "Messenger topics",
     true,
     "action",
     "open",
     true,
     kJsonFlagNote,
     {},
     std::chrono::seconds{15}},
    {"fleet-audit",
     "Fleet delta audit",
     false,
     "mode",
     "mark-clean",
     true,
     kJsonFlagNote,
     {},
     std::chrono::seconds{60}},
    {"res-list",
     "List a .res archive",
     false,
     {},
     {},
     false,
     "The text holds the listing exactly as the command line prints it: one file a line (with "
     "json, the --json object).",
     {},
     std::chrono::seconds{30}},
    {"slskd-search",
     "Search FLAC tracks on slskd",
     true,
     {},
     {},
     true,
     kJsonFlagNote,
     kSlskdSearchWaits,
     kSlskdSearchWork},
    {"swarm-tavrin",
     "Ask the fleet agents over ssh",
     true,
     "mode",
     "ping or task",
     true,
     kJsonFlagNote,
     kSwarmTavrinWaits,
     {}},
    {"nostr-query",
     "Local audit API and LAN peer check",
     true,
     {},
     {},
     true,
     kJsonFlagNote,
     kNostrQueryWaits,
     {}},
    {"kesmal-mcp",
     "Search the document server",
     true,
     "action",
     "inspect_pdf_page",
     false,
     "The text holds the document server's text answer (with json, the --json object).",
     kKesmalMcpWaits,
     {},
     true},
}};

// Left out of every tool: --since-last keeps a report between runs, which suits a cron job and
// not a call that an MCP host makes whenever it likes.
constexpr std::array<std::string_view, 1> kLeftOutArguments = {"since-last"};

bool is_tool_argument(const ArgSpec& arg) {
    return std::find(kLeftOutArguments.begin(), kLeftOutArguments.end(), arg.id) ==
           kLeftOutArguments.end();
}

bool is_operator_row(const SubcommandSpec& row) {
    return std::find(kOperatorRows.begin(), kOperatorRows.end(), row.name) != kOperatorRows.end();
}

const SubcommandSpec* find_job(std::string_view name) {
    for (const auto* row : job_rows()) {
        if (row->name == name) {
            return row;
        }
    }
    return nullptr;
}

bool has_json_flag(const SubcommandSpec& row) {
    return std::any_of(row.args.begin(), row.args.end(), [](const ArgSpec& arg) {
        return arg.id == "json" && arg.kind == ArgKind::Flag;
    });
}

std::vector<const ArgSpec*> positionals_of(const SubcommandSpec& row) {
    std::vector<const ArgSpec*> list;
    for (const auto& arg : row.args) {
        if (arg.form == ArgForm::Positional) {
            list.push_back(&arg);
        }
    }
    return list;
}

std::string joined(std::span<const std::string_view> values) {
    std::string text;
    for (const auto value : values) {
        text += text.empty() ? "" : ", ";
        text += value;
    }
    return text;
}

std::string property_description(const SubcommandSpec& row, const ArgSpec& arg) {
    std::string text;
    if (!arg.help.empty()) {
        text = std::string(arg.help) + ". ";
    }
    if (arg.form == ArgForm::Positional) {
        text += "The command line's " + arg_display(arg) + ".";
        const auto positionals = positionals_of(row);
        const auto at = std::find(positionals.begin(), positionals.end(), &arg);
        if (at != positionals.begin() && at != positionals.end()) {
            text += " Needs " + std::string((*std::prev(at))->id) +
                    " as well: positional arguments come in order.";
        }
    } else {
        text += "The command line's " + arg_display(arg) + ".";
    }
    if (!arg.values.empty()) {
        // Only a choice refuses other values; for the rest the job decides what a value means.
        text += (arg.kind == ArgKind::Choice ? " One of: " : " Known values: ") +
                joined(arg.values) + ".";
    }
    return text;
}

JsonValue property_schema(const SubcommandSpec& row, const ArgSpec& arg) {
    JsonValue schema = JsonValue::object();
    switch (arg.kind) {
    case ArgKind::Flag:
        schema["type"] = "boolean";
        schema["default"] = false;
        break;
    case ArgKind::Count:
        schema["type"] = "integer";
        schema["minimum"] = 0;
        if (arg.default_value) {
            schema["default"] = std::stoull(std::string(*arg.default_value));
        }
        break;
    default:
        schema["type"] = "string";
        if (arg.default_value) {
            schema["default"] = std::string(*arg.default_value);
        }
        break;
    }
    if (!arg.values.empty() && arg.kind != ArgKind::Flag) {
        auto values = JsonValue::array();
        for (const auto value : arg.values) {
            values.push_back(std::string(value));
        }
        // An enum only where the command line refuses other values.
        schema[arg.kind == ArgKind::Choice ? "enum" : "examples"] = std::move(values);
    }
    schema["description"] = property_description(row, arg);
    return schema;
}

JsonValue input_schema(const SubcommandSpec& row) {
    JsonValue properties = JsonValue::object();
    auto required = JsonValue::array();
    for (const auto& arg : row.args) {
        if (!is_tool_argument(arg)) {
            continue;
        }
        properties[std::string(arg.id)] = property_schema(row, arg);
        if (arg.required) {
            required.push_back(std::string(arg.id));
        }
    }
    JsonValue schema = {
        {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) {
        schema["required"] = std::move(required);
    }
    return schema;
}

// Checks one argument value against its spec; the failure names the argument.
std::optional<std::string>
argument_problem(std::string_view tool, const ArgSpec& arg, const JsonValue& value) {
    const auto where = "argument '" + std::string(arg.id) + "' of tool '" + std::string(tool) + "'";
    switch (arg.kind) {
    case ArgKind::Flag:
        if (!value.is_boolean()) {
            return where + " must be a boolean";
        }
        return std::nullopt;
    case ArgKind::Count:
        if (!value.is_number_unsigned() &&
            !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
            return where + " must be a non-negative integer";
        }
        return std::nullopt;
    default:
        break;
    }
    if (!value.is_string()) {
        return where + " must be a string";
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) {
        return where + " must not hold a NUL character";
    }
    if (arg.kind == ArgKind::Choice &&
        std::find(arg.values.begin(), arg.values.end(), text) == arg.values.end()) {
        return where + " must be one of: " + joined(arg.values);
    }
    return std::nullopt;
}

std::string value_word(const JsonValue& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump();
}

JsonValue text_content(std::string text) {
    auto content = JsonValue::array();
    content.push_back({{"type", "text"}, {"text", std::move(text)}});
    return content;
}

JsonValue error_result(std::string text) {
    return {{"content", text_content(std::move(text))}, {"isError", true}};
}

// "9 (SIGKILL)"; the number alone for a signal without a name here.
std::string signal_display(int signal_number) {
    struct Named {
        int number;
        std::string_view name;
    };
    static constexpr Named kNames[] = {
        {SIGHUP, "SIGHUP"},
        {SIGINT, "SIGINT"},
        {SIGQUIT, "SIGQUIT"},
        {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"},
        {SIGABRT, "SIGABRT"},
        {SIGBUS, "SIGBUS"},
        {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"},
        {SIGUSR1, "SIGUSR1"},
        {SIGSEGV, "SIGSEGV"},
        {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"},
        {SIGALRM, "SIGALRM"},
        {SIGTERM, "SIGTERM"},
        {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"},
        {SIGSYS, "SIGSYS"},
    };
    std::string text = std::to_string(signal_number);
    for (const auto& named : kNames) {
        if (named.number == signal_number) {
            text += " (" + std::string(named.name) + ")";
        }
    }
    return text;
}

std::string shown_stream(const std::string& bytes, bool truncated) {
    auto text = common::lossy_utf8(bytes);
    if (truncated) {
        text += text.empty() || text.back() == '\n' ? "" : "\n";
        text += common::kTruncatedNote;
    }
    return text;
}

} // namespace

std::chrono::milliseconds call_limit(const ToolFacts& facts,
                                     std::optional<std::chrono::seconds> run_limit,
                                     std::chrono::seconds mcp_timeout) {
    std::chrono::milliseconds total = facts.work + kCallMargin;
    for (const auto wait : facts.waits) {
        if (run_limit) {
            total += *run_limit;
        } else {
            total += facts.waits_follow_mcp_timeout ? mcp_timeout : wait;
        }
    }
    return total;
}

ToolFacts tool_facts(const SubcommandSpec& row) {
    for (const auto& facts : kToolFacts) {
        if (facts.name == row.name) {
            return facts;
        }
    }
    ToolFacts facts;
    facts.name = row.name;
    facts.title = row.about;
    return facts;
}

std::span<const ToolFacts> tool_facts_table() {
    return kToolFacts;
}

std::vector<const SubcommandSpec*> job_rows() {
    std::vector<const SubcommandSpec*> rows;
    for (const auto& row : grammar()) {
        if (!is_operator_row(row)) {
            rows.push_back(&row);
        }
    }
    return rows;
}

JsonValue tool_definition(const SubcommandSpec& row) {
    const auto facts = tool_facts(row);
    std::string description = std::string(row.about) + ". " + std::string(row.description);
    if (!facts.result_note.empty()) {
        description += " " + std::string(facts.result_note);
    }
    const bool acts = !facts.acting_argument.empty();
    if (acts) {
        const bool has_payload = std::any_of(
            row.args.begin(), row.args.end(), [](const auto& a) { return a.id == "payload"; });
        description += " Read-only except with " + std::string(facts.acting_argument) + " " +
                       std::string(facts.acting_values) +
                       (has_payload ? ", given as an argument or in payload" : "") + ".";
    }
    JsonValue tool = {{"name", std::string(row.name)},
                      {"title", std::string(facts.title)},
                      {"description", std::move(description)},
                      {"inputSchema", input_schema(row)},
                      {"annotations",
                       {{"title", std::string(facts.title)},
                        {"readOnlyHint", !acts},
                        {"openWorldHint", facts.open_world}}}};
    if (facts.structured) {
        tool["outputSchema"] = json_report_schema(row.name);
    }
    return tool;
}

JsonValue tools_list_result() {
    auto tools = JsonValue::array();
    for (const auto* row : job_rows()) {
        tools.push_back(tool_definition(*row));
    }
    return {{"tools", std::move(tools)}};
}

std::variant<ToolCall, std::string> plan_tool_call(const JsonValue& params,
                                                   std::optional<std::chrono::seconds> run_limit) {
    const auto* name = common::json_string_member(params, "name");
    if (name == nullptr) {
        return std::string("tools/call needs the tool's name as a string");
    }
    const auto* row = find_job(*name);
    if (row == nullptr) {
        return "unknown tool '" + common::lossy_utf8(*name) + "'";
    }
    static const JsonValue kNoArguments = JsonValue::object();
    const auto* given = common::json_member(params, "arguments");
    if (given == nullptr || given->is_null()) {
        given = &kNoArguments;
    }
    if (!given->is_object()) {
        return "the arguments of tool '" + *name + "' must be an object";
    }
    for (const auto& item : given->items()) {
        const std::string& key = item.key();
        const bool known = std::any_of(row->args.begin(), row->args.end(), [&](const ArgSpec& arg) {
            return arg.id == key && is_tool_argument(arg);
        });
        if (!known) {
            return "unknown argument '" + common::lossy_utf8(key) + "' of tool '" + *name + "'";
        }
    }
    const auto facts = tool_facts(*row);
    ToolCall call;
    call.name = *name;
    std::chrono::seconds mcp_timeout{0};
    if (facts.waits_follow_mcp_timeout && !run_limit) {
        try {
            mcp_timeout = common::mcp_timeout();
        } catch (const common::ToolError&) {
            // The child stops at once on the same bad value, with its own report.
        }
    }
    call.limit = call_limit(facts, run_limit, mcp_timeout);
    call.structured = facts.structured;
    call.arguments.emplace_back(row->name);
    if (run_limit) {
        // A global option after the subcommand, as a command line gives it.
        call.arguments.push_back("--timeout=" + std::to_string(run_limit->count()));
    }

    std::vector<std::string> positional_words;
    const ArgSpec* skipped = nullptr;
    bool json_passed = false;
    for (const auto& arg : row->args) {
        if (!is_tool_argument(arg)) {
            continue;
        }
        const auto* value = common::json_member(*given, arg.id);
        if (value == nullptr) {
            if (arg.required) {
                return "tool '" + *name + "' needs the argument '" + std::string(arg.id) + "'";
            }
            if (arg.form == ArgForm::Positional && skipped == nullptr) {
                skipped = &arg;
            }
            continue;
        }
        if (auto problem = argument_problem(*name, arg, *value)) {
            return *problem;
        }
        if (arg.form == ArgForm::Positional) {
            if (skipped != nullptr) {
                return "argument '" + std::string(arg.id) + "' of tool '" + *name + "' needs '" +
                       std::string(skipped->id) + "' as well: positional arguments come in order";
            }
            positional_words.push_back(value_word(*value));
        } else if (arg.kind == ArgKind::Flag) {
            if (value->get<bool>()) {
                call.arguments.push_back("--" + std::string(arg.id));
                json_passed = json_passed || arg.id == "json";
            }
        } else {
            call.arguments.push_back("--" + std::string(arg.id) + "=" + value_word(*value));
        }
    }
    if (facts.structured && has_json_flag(*row) && !json_passed) {
        call.arguments.emplace_back("--json");
    }
    if (!positional_words.empty()) {
        // Values that begin with a dash stay values.
        call.arguments.emplace_back("--");
        for (auto& word : positional_words) {
            call.arguments.push_back(std::move(word));
        }
    }
    return call;
}

JsonValue tool_result(const ToolCall& call, const common::ChildOutcome& outcome) {
    if (const auto* failed = std::get_if<common::ChildStartFailed>(&outcome)) {
        return error_result("tavrin-tools " + call.name +
                            " could not be started: " + failed->error);
    }
    if (std::holds_alternative<common::ChildTimedOut>(outcome)) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(call.limit).count();
        return error_result("tavrin-tools " + call.name + " did not finish within " +
                            std::to_string(seconds) + " s and was stopped");
    }
    const auto& done = std::get<common::ChildCompleted>(outcome);
    const auto out = shown_stream(done.stdout_text, done.stdout_truncated);
    const auto err = shown_stream(done.stderr_text, done.stderr_truncated);
    if (done.signal != 0 || done.exit_code != 0) {
        std::string text = err;
        if (done.signal != 0) {
            text += "tavrin-tools " + call.name + " was ended by signal " +
                    signal_display(done.signal) + "\n";
        } else if (text.empty()) {
            text = "tavrin-tools " + call.name + " failed with exit status " +
                   std::to_string(done.exit_code) + "\n";
        }
        auto result = error_result(std::move(text));
        if (!out.empty()) {
            result["content"].push_back({{"type", "text"}, {"text", out}});
        }
        return result;
    }
    JsonValue result = {{"content", text_content(out)}, {"isError", false}};
    if (call.structured) {
        auto parsed = done.stdout_truncated ? common::parse_json("") : common::parse_json(out);
        if (!parsed || !parsed->is_object()) {
            return error_result("tavrin-tools " + call.name +
                                " did not print one JSON object as its report:\n" + out);
        }
        result["structuredContent"] = std::move(*parsed);
    }
    return result;
}

} // namespace tavrin::cli
