// The grammar table: per subcommand its arguments, the builder of its argument struct, and its row
// (name, texts, handler). Known values and defaults come from the areas' own constants.
#include "bin/tavrin_tools/commands.hpp"

#include "bin/tavrin_tools/grammar.hpp"
#include "common/state_file.hpp"

#include <array>
#include <type_traits>

namespace tavrin::cli {

namespace {

namespace asio = boost::asio;
using F = ArgForm;
using K = ArgKind;

constexpr std::string_view kPayloadHelp =
    "Optional raw JSON payload (or falls back to $TOOL_INPUT_JSON)";
constexpr std::string_view kJsonHelp = "Print the report as one JSON object";
constexpr std::string_view kJsonLineHelp = "Print the report as one line of JSON";
constexpr std::string_view kJsonVersionHelp = "Add schema_version to the one-line JSON report";

// An optional positional word, the commonest argument; `values` are what completion offers.
constexpr ArgSpec optional_word(std::string_view id,
                                std::string_view value_name,
                                std::span<const std::string_view> values = {}) {
    return {.id = id,
            .form = F::Positional,
            .value_name = value_name,
            .kind = K::OptionalText,
            .values = values};
}

// An optional raw JSON payload as the last positional.
constexpr ArgSpec kPayloadArg = {.id = "payload",
                                 .form = F::Positional,
                                 .value_name = "PAYLOAD",
                                 .kind = K::OptionalText,
                                 .help = kPayloadHelp};

// --since-last, or --since-last=reset: a flag that also takes one known value after '='.
constexpr ArgSpec kSinceLastArg = {
    .id = "since-last",
    .kind = K::Flag,
    .help = "Print only a changed report, changed lines marked; nothing, and status 0, when "
            "unchanged (=reset: forget the stored report first)",
    .values = common::kSinceLastValues};
common::SinceLast since_last_mode(ArgValues& v) {
    const auto value = v.take_optional(kSinceLastArg.id);
    if (!value) {
        return common::SinceLast::Off;
    }
    return *value == common::kSinceLastValues[0] ? common::SinceLast::Reset
                                                 : common::SinceLast::Compare;
}

// Per subcommand: its arguments, then the builder of its argument struct from their values.

constexpr ArgSpec kVerifyLinks[] = {
    {.id = "url", .value_name = "URL", .default_value = web::kAccountLimitsPrimaryUrl},
    {.id = "json", .kind = K::Flag, .help = kJsonHelp},
    kSinceLastArg,
};
web::VerifyLinks build_verify_links(ArgValues& v) {
    return {v.take("url"), v.contains("json"), since_last_mode(v)};
}

constexpr ArgSpec kArgonStatus[] = {
    {.id = "mode", .form = F::Positional, .value_name = "MODE", .default_value = "--status"},
    {.id = "json", .kind = K::Flag, .help = kJsonHelp},
    kSinceLastArg,
};
web::ArgonStatus build_argon_status(ArgValues& v) {
    return {v.take("mode"), v.contains("json"), since_last_mode(v)};
}

constexpr ArgSpec kTopics[] = {
    {.id = "action",
     .value_name = "ACTION",
     .default_value = local::kTopicActions[0],
     .values = local::kTopicActions},
    {.id = "topic", .value_name = "TOPIC", .default_value = "all"},
    {.id = "message", .value_name = "MESSAGE", .default_value = ""},
    {.id = "limit", .value_name = "LIMIT", .default_value = "30", .kind = K::Count},
    {.id = "dry-run",
     .kind = K::Flag,
     .help = "With --action open: print the thread, how it matched and the message; write nothing"},
    {.id = "exact",
     .kind = K::Flag,
     .help = "With --action open: accept only a thread named exactly TOPIC"},
    {.id = "json", .kind = K::Flag, .help = kJsonVersionHelp},
};
local::Topics build_topics(ArgValues& v) {
    return {v.take("action"),
            v.take("topic"),
            v.take("message"),
            v.take_count("limit"),
            v.contains("dry-run"),
            v.contains("exact"),
            v.contains("json")};
}

constexpr ArgSpec kFleetAudit[] = {
    {.id = "mode",
     .value_name = "MODE",
     .default_value = local::kAuditModes[0],
     .values = local::kAuditModes},
    {.id = "json", .kind = K::Flag, .help = kJsonLineHelp},
    kSinceLastArg,
};
local::FleetAudit build_fleet_audit(ArgValues& v) {
    return {v.take("mode"), v.contains("json"), since_last_mode(v)};
}

constexpr ArgSpec kResList[] = {
    {.id = "archive",
     .form = F::Positional,
     .value_name = "ARCHIVE",
     .required = true,
     .kind = K::Path},
    optional_word("prefix", "PREFIX"),
    {.id = "json", .kind = K::Flag, .help = kJsonLineHelp},
};
local::ResList build_res_list(ArgValues& v) {
    return {
        std::filesystem::path(v.take("archive")), v.take_optional("prefix"), v.contains("json")};
}

constexpr ArgSpec kSlskdSearch[] = {
    {.id = "query", .form = F::Positional, .value_name = "QUERY", .required = true},
    {.id = "json", .kind = K::Flag, .help = kJsonVersionHelp},
};
web::SlskdSearch build_slskd_search(ArgValues& v) {
    return {v.take("query"), v.contains("json")};
}

constexpr ArgSpec kSwarmTavrin[] = {
    optional_word("agent", "AGENT", peers::kSwarmAgents),
    optional_word("mode", "MODE", peers::kSwarmModes),
    optional_word("message", "MESSAGE"),
    kPayloadArg,
    {.id = "json", .kind = K::Flag, .help = kJsonLineHelp},
};
peers::SwarmTavrin build_swarm_tavrin(ArgValues& v) {
    return {v.take_optional("agent"),
            v.take_optional("mode"),
            v.take_optional("message"),
            v.take_optional("payload"),
            v.contains("json")};
}

constexpr ArgSpec kNostrQuery[] = {
    optional_word("action", "ACTION"),
    optional_word("target", "TARGET"),
    optional_word("reason", "REASON"),
    kPayloadArg,
    {.id = "json", .kind = K::Flag, .help = kJsonHelp},
};
peers::NostrQuery build_nostr_query(ArgValues& v) {
    return {v.take_optional("action"),
            v.take_optional("target"),
            v.take_optional("reason"),
            v.take_optional("payload"),
            v.contains("json")};
}

constexpr ArgSpec kKesmalMcp[] = {
    optional_word("action", "ACTION", peers::kKesmalTools),
    optional_word("params", "PARAMS"),
    kPayloadArg,
    {.id = "json", .kind = K::Flag, .help = kJsonLineHelp},
};
peers::KesmalMcp build_kesmal_mcp(ArgValues& v) {
    return {v.take_optional("action"),
            v.take_optional("params"),
            v.take_optional("payload"),
            v.contains("json")};
}

constexpr ArgSpec kDoctor[] = {
    {.id = "json", .kind = K::Flag, .help = kJsonLineHelp},
    {.id = "check", .kind = K::Flag, .help = "Exit with status 1 when any line is ✗"},
    {.id = "online",
     .kind = K::Flag,
     .help = "Also try the ssh aliases, proxy, slskd, agent API, messenger and GitHub (at most "
             "10 s)"},
};
Doctor build_doctor(ArgValues& v) {
    return {v.contains("json"), v.contains("check"), v.contains("online")};
}

constexpr ArgSpec kCompletions[] = {
    {.id = "shell",
     .form = F::Positional,
     .value_name = "SHELL",
     .required = true,
     .kind = K::Choice,
     .values = kCompletionShells},
};
Completions build_completions(ArgValues& v) {
    return {v.take("shell")};
}

constexpr ArgSpec kMcp[] = {
    {.id = "list-tools",
     .kind = K::Flag,
     .help = "Print the tools/list result as indented JSON instead of serving"},
};
Mcp build_mcp(ArgValues& v) {
    return {v.contains("list-tools")};
}

// A row before its argument struct `A` is erased: the table checks the order of the `A`s.
template <class A> struct TypedRow { SubcommandSpec row; };

template <class A, A (*Build)(ArgValues&)> Commands build_command(ArgValues& values) {
    return Build(values);
}

template <class A, void (*Run)(const A&, std::ostream&)>
void run_blocking(const Commands& command, std::ostream& out) {
    Run(std::get<A>(command), out);
}

template <class A, asio::awaitable<void> (*Run)(const A&, std::ostream&)>
asio::awaitable<void> run_asynchronous(const Commands& command, std::ostream& out) {
    return Run(std::get<A>(command), out);
}

// A subcommand whose handler blocks until it is done.
template <class A, A (*Build)(ArgValues&), void (*Run)(const A&, std::ostream&)>
constexpr TypedRow<A> blocking(std::string_view name,
                               std::string_view about,
                               std::string_view description,
                               std::span<const ArgSpec> args) {
    return {{name,
             about,
             description,
             args,
             &build_command<A, Build>,
             {&run_blocking<A, Run>, nullptr}}};
}

// A subcommand whose handler is a coroutine on the runtime.
template <class A, A (*Build)(ArgValues&), asio::awaitable<void> (*Run)(const A&, std::ostream&)>
constexpr TypedRow<A> asynchronous(std::string_view name,
                                   std::string_view about,
                                   std::string_view description,
                                   std::span<const ArgSpec> args) {
    return {{name,
             about,
             description,
             args,
             &build_command<A, Build>,
             {nullptr, &run_asynchronous<A, Run>}}};
}

template <class... A>
constexpr std::array<SubcommandSpec, sizeof...(A)> table(TypedRow<A>... rows) {
    static_assert(std::is_same_v<std::variant<A...>, CommandVariant>,
                  "the grammar rows and the Commands alternatives must match one to one, in order");
    return {rows.row...};
}

// The help listing order. The third text of each row is its paragraph in the manual page.
constexpr auto kGrammar = table(
    asynchronous<web::VerifyLinks, build_verify_links, web::run_verify_links>(
        "verify-links",
        "Verify antigravity-proxy account-limits endpoint",
        "Asks the antigravity-proxy for the state of its accounts and prints one line per account "
        "(the first 20). When the default URL gives no response, "
        "http://127.0.0.1:18085/account-limits is tried once.",
        kVerifyLinks),
    asynchronous<web::ArgonStatus, build_argon_status, web::run_argon_status>(
        "argon-status",
        "Monitor Gemini 4 Argon upstream PR/issue status",
        "Prints a Russian Markdown report on two tracked GitHub pull requests and one issue (three "
        "API requests at once, the web pages as fallback) and the installed proxy version from "
        "/home/user/antigravity-proxy/package.json. MODE is accepted and ignored. ARGON_PROXY, "
        "else a proxy on 127.0.0.1:10809 that accepts a connection within 250 ms, carries every "
        "request.",
        kArgonStatus),
    blocking<local::Topics, build_topics, local::run_topics>(
        "topics",
        "List or open Tavrin Messenger topics in SQLite + IPC",
        "With --action list, prints up to LIMIT threads of the history database as one line of "
        "JSON. With --action open, adds an assistant message to the thread named TOPIC, else the "
        "most recent one ending in _TOPIC, else the most recent one containing TOPIC (all: every "
        "thread), in one transaction, then notifies the messenger on 127.0.0.1:5233.",
        kTopics),
    blocking<local::FleetAudit, build_fleet_audit, local::run_fleet_audit>(
        "fleet-audit",
        "Fast delta audit of tavrin-agent git, history.db, skills, and llm_usage.jsonl",
        "Lists the commits of the agent repository since the audited one (the marker "
        "last_audited_commit.txt in the data directory), then checks history.db, skills/ and "
        "llm_usage.jsonl in the data directory. --mode mark-clean records HEAD as audited. Needs "
        "git on PATH.",
        kFleetAudit),
    blocking<local::ResList, build_res_list, local::run_res_list>(
        "res-list",
        "List files in Allods 2 .res binary archive",
        "Prints the files of an Allods 2 .res archive, lower-cased and sorted, with the number "
        "stored beside each. PREFIX filters the names, ignoring case.",
        kResList),
    asynchronous<web::SlskdSearch, build_slskd_search, web::run_slskd_search>(
        "slskd-search",
        "Search lossless FLAC tracks via slskd REST API",
        "Starts a search on slskd (127.0.0.1:5030), polls its responses for about 9 seconds and "
        "prints the ranked FLAC files as one line of JSON.",
        kSlskdSearch),
    asynchronous<peers::SwarmTavrin, build_swarm_tavrin, peers::run_swarm_tavrin>(
        "swarm-tavrin",
        "Query or control remote fleet agents (pixel7, braskor) over SSH + API/IPC in parallel",
        "Asks the fleet agents pixel7 and braskor (AGENT all, pixel7, pixel or braskor) over ssh, "
        "in parallel, and prints indented JSON. MODE status asks for the agent's status, ping "
        "sends a messenger greeting or MESSAGE, task hands MESSAGE to the agent. Each ssh is "
        "limited to 12 seconds.",
        kSwarmTavrin),
    asynchronous<peers::NostrQuery, build_nostr_query, peers::run_nostr_query>(
        "nostr-query",
        "Query Nostr peers / local tavrin audit API + concurrent LAN SSH check",
        "Prints the audit status of the local agent API (127.0.0.1:9477) as indented JSON. When "
        "the API is down or answers an error status, probes port 22 of the peer on the LAN and "
        "names the first reachable address.",
        kNostrQuery),
    blocking<peers::KesmalMcp, build_kesmal_mcp, peers::run_kesmal_mcp>(
        "kesmal-mcp",
        "Call kesmal-dorune-mcp directly over JSON-RPC stdio (zero Python wrapper)",
        "Starts the document-search server ~/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp "
        "(or the debug build when it is newer), calls the tool ACTION with PARAMS over JSON-RPC "
        "and prints its text answer. A page rendered by inspect_pdf_page goes to the chat with "
        "tavrin-send.",
        kKesmalMcp),
    asynchronous<Doctor, build_doctor, run_doctor>(
        "doctor",
        "Show what the tool would use here: paths, programs, ssh aliases, proxies, settings",
        "Shows, each with a check mark and a one-line hint: the home and data directories, the "
        "history database and why it was chosen, the agent repository and git, the "
        "document-search server build, tavrin-send, the ssh aliases pixel7 and braskor (ssh -G, "
        "no connection), the proxy of each HTTP subcommand, the CA bundle, whether libcurl loads, "
        "and every setting with its source. Opens no network connection (unless --online) and "
        "writes nothing.",
        kDoctor),
    blocking<Completions, build_completions, run_completions>(
        "completions",
        "Print a shell completion script (bash, zsh or fish)",
        "Prints the completion script for SHELL on standard output. Installed packages put them "
        "where the shells find them; by hand: source <(tavrin-tools completions bash).",
        kCompletions),
    asynchronous<Mcp, build_mcp, run_mcp>(
        "mcp",
        "Serve the jobs as tools of an MCP server on standard input and output",
        "Runs a Model Context Protocol server over standard input and output (one JSON-RPC "
        "message per line) that offers each job subcommand as a tool, with input and output "
        "schemas, and runs every call as a child process of this program: up to "
        "TAVRIN_MCP_CONCURRENCY calls at once, each under the job's own time limits. Register it "
        "in an MCP host with the command tavrin-tools and the arguments [\"mcp\"]. --list-tools "
        "prints the tool list instead.",
        kMcp));

static_assert(kGrammar.size() == std::variant_size_v<CommandVariant>,
              "every Commands alternative needs exactly one grammar row");

} // namespace

std::span<const SubcommandSpec> grammar() {
    return kGrammar;
}

} // namespace tavrin::cli
