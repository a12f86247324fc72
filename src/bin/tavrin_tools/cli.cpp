// The grammar table and a small table-driven parser whose help and error texts are part of the
// program's interface.
#include "bin/tavrin_tools/cli.hpp"

#include "bin/tavrin_tools/version.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <type_traits>

namespace tavrin::cli {

namespace {

// Shared by the three subcommands with a payload argument. The rows give it no default, so a
// payload left out reaches the argument struct as nullopt and the fallback is left to the handler.
constexpr std::string_view kPayloadHelp =
    "Optional raw JSON payload (or falls back to $TOOL_INPUT_JSON)";

namespace asio = boost::asio;
using F = ArgForm;
using K = ArgKind;

// Raw values of one subcommand's arguments: taking a value moves it out.
std::string take(ArgValues& values, std::string_view id) {
    // at() throws when the id is absent, so this is for arguments that are required or have a
    // default, which parse_subcommand puts in the map before it calls a builder. The emptied entry
    // stays in the map, so take each id once.
    return std::move(values.at(id));
}

// For arguments with neither a default nor the required mark. Nullopt means the argument was not
// given; an empty word that was given comes back as an empty string instead.
std::optional<std::string> take_optional(ArgValues& values, std::string_view id) {
    const auto it = values.find(id);
    if (it == values.end()) {
        return std::nullopt;
    }
    return std::move(it->second);
}

// Parses an unsigned 64-bit decimal with an optional leading '+'; the failure text names why.
std::variant<std::uint64_t, std::string_view> parse_count(std::string_view word) {
    // Must come before front(), which is undefined on an empty view.
    if (word.empty()) {
        return std::string_view("cannot parse integer from empty string");
    }
    std::string_view digits = word;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    // Catches a lone '+'. A word like +7 goes on as 7.
    if (digits.empty()) {
        return std::string_view("invalid digit found in string");
    }
    std::uint64_t value = 0;
    // Overflow is only noted and the scan goes on, so a bad character further along decides the
    // message: twenty nines followed by x is an invalid digit, not a number too large.
    bool overflow = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::string_view("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the arithmetic cannot wrap. With value 1844674407370955161,
        // digit 5 passes and gives UINT64_MAX, while digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (overflow) {
        return std::string_view("number too large to fit in target type");
    }
    return value;
}

// Per subcommand: its arguments, then the builder of its argument struct from their values.

constexpr std::string_view kJsonHelp = "Print the report as one JSON object";

// Each row gives id, form, value name, required, default, kind, help and, where there is one, the
// list of values. The id is the option's name after the dashes and also the key the builder looks
// up, so both must be changed together.
constexpr ArgSpec kVerifyLinks[] = {
    {"url", F::Option, "URL", false, "http://127.0.0.1:8085/account-limits", K::Text, ""},
    {"json", F::Option, "", false, std::nullopt, K::Flag, kJsonHelp},
};
// The braces fill the struct by position, so their order must follow its members. A flag enters
// the map only when it was given, which is why its presence is its value.
web::VerifyLinks build_verify_links(ArgValues& v) {
    return {take(v, "url"), v.contains("json")};
}

// The default may start with dashes because defaults are put straight into the map and never pass
// the option scan. A typed MODE that starts with a dash has to follow a bare --.
constexpr ArgSpec kArgonStatus[] = {
    {"mode", F::Positional, "MODE", false, "--status", K::Text, ""},
    {"json", F::Option, "", false, std::nullopt, K::Flag, kJsonHelp},
};
web::ArgonStatus build_argon_status(ArgValues& v) {
    return {take(v, "mode"), v.contains("json")};
}

// The limit row has kind Count, but its default does not go through the check that typed values
// get, so the text in the table must itself be a valid count, or build_topics would throw.
constexpr std::string_view kTopicActions[] = {"list", "open"};
// The action row has kind Text, so the parser does not enforce its list of values and arg_help
// does not print it; both happen for Choice alone. The list can still be read through grammar().
constexpr ArgSpec kTopics[] = {
    {"action", F::Option, "ACTION", false, "list", K::Text, "", kTopicActions},
    {"topic", F::Option, "TOPIC", false, "all", K::Text, ""},
    {"message", F::Option, "MESSAGE", false, "", K::Text, ""},
    {"limit", F::Option, "LIMIT", false, "30", K::Count, ""},
};
local::Topics build_topics(ArgValues& v) {
    // The parser has checked the count already.
    const auto limit = std::get<std::uint64_t>(parse_count(v.at("limit")));
    return {take(v, "action"), take(v, "topic"), take(v, "message"), limit};
}

constexpr std::string_view kAuditModes[] = {"delta", "mark-clean"};
constexpr ArgSpec kFleetAudit[] = {
    {"mode", F::Option, "MODE", false, "delta", K::Text, "", kAuditModes},
    {"json", F::Option, "", false, std::nullopt, K::Flag, "Print the report as one line of JSON"},
};
local::FleetAudit build_fleet_audit(ArgValues& v) {
    return {take(v, "mode"), v.contains("json")};
}

// ARCHIVE is a Path because file names may hold bytes that are not UTF-8, and the parser lets
// those through for this kind only. PREFIX is text and must be valid.
constexpr ArgSpec kResList[] = {
    {"archive", F::Positional, "ARCHIVE", true, std::nullopt, K::Path, ""},
    {"prefix", F::Positional, "PREFIX", false, std::nullopt, K::OptionalText, ""},
};
local::ResList build_res_list(ArgValues& v) {
    return {std::filesystem::path(take(v, "archive")), take_optional(v, "prefix")};
}

constexpr ArgSpec kSlskdSearch[] = {
    {"query", F::Positional, "QUERY", true, std::nullopt, K::Text, ""},
};
web::SlskdSearch build_slskd_search(ArgValues& v) {
    return {take(v, "query")};
}

constexpr std::string_view kSwarmAgents[] = {"all", "pixel7", "pixel", "braskor"};
constexpr std::string_view kSwarmModes[] = {"status", "ping", "task"};
// Positionals fill in table order, so a MESSAGE can be given only after an AGENT and a MODE.
// Moving a row here changes what existing command lines mean.
constexpr ArgSpec kSwarmTavrin[] = {
    {"agent", F::Positional, "AGENT", false, std::nullopt, K::OptionalText, "", kSwarmAgents},
    {"mode", F::Positional, "MODE", false, std::nullopt, K::OptionalText, "", kSwarmModes},
    {"message", F::Positional, "MESSAGE", false, std::nullopt, K::OptionalText, ""},
    {"payload", F::Positional, "PAYLOAD", false, std::nullopt, K::OptionalText, kPayloadHelp},
};
peers::SwarmTavrin build_swarm_tavrin(ArgValues& v) {
    return {take_optional(v, "agent"),
            take_optional(v, "mode"),
            take_optional(v, "message"),
            take_optional(v, "payload")};
}

// The flag may stand before, between or after the positionals; it does not take up one of their
// places.
constexpr ArgSpec kNostrQuery[] = {
    {"action", F::Positional, "ACTION", false, std::nullopt, K::OptionalText, ""},
    {"target", F::Positional, "TARGET", false, std::nullopt, K::OptionalText, ""},
    {"reason", F::Positional, "REASON", false, std::nullopt, K::OptionalText, ""},
    {"payload", F::Positional, "PAYLOAD", false, std::nullopt, K::OptionalText, kPayloadHelp},
    {"json", F::Option, "", false, std::nullopt, K::Flag, "Print the report as one JSON object"},
};
peers::NostrQuery build_nostr_query(ArgValues& v) {
    return {take_optional(v, "action"),
            take_optional(v, "target"),
            take_optional(v, "reason"),
            take_optional(v, "payload"),
            v.contains("json")};
}

constexpr std::string_view kKesmalTools[] = {"search_texts", "inspect_pdf_page"};
constexpr ArgSpec kKesmalMcp[] = {
    {"action", F::Positional, "ACTION", false, std::nullopt, K::OptionalText, "", kKesmalTools},
    {"params", F::Positional, "PARAMS", false, std::nullopt, K::OptionalText, ""},
    {"payload", F::Positional, "PAYLOAD", false, std::nullopt, K::OptionalText, kPayloadHelp},
};
peers::KesmalMcp build_kesmal_mcp(ArgValues& v) {
    return {take_optional(v, "action"), take_optional(v, "params"), take_optional(v, "payload")};
}

constexpr ArgSpec kDoctor[] = {
    {"json", F::Option, "", false, std::nullopt, K::Flag, "Print the report as one line of JSON"},
};
Doctor build_doctor(ArgValues& v) {
    return {v.contains("json")};
}

constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};
// Kind Choice makes the parser refuse a word outside the list and makes help and error texts show
// the list.
constexpr ArgSpec kCompletions[] = {
    {"shell", F::Positional, "SHELL", true, std::nullopt, K::Choice, "", kShells},
};
Completions build_completions(ArgValues& v) {
    return {take(v, "shell")};
}

// A row before its argument struct `A` is erased: the table checks the order of the `A`s.
template <class A> struct TypedRow { SubcommandSpec row; };

// Gives every builder the same signature, so that a row can store it as a plain function pointer.
// The returned A converts to the Commands alternative of that type.
template <class A, A (*Build)(ArgValues&)> Commands build_command(ArgValues& values) {
    return Build(values);
}

// Undoes the erasure made by build_command: std::get throws if the command holds another
// alternative, so a handler must be called with a command built by its own row.
template <class A, void (*Run)(const A&, std::ostream&)>
void run_blocking(const Commands& command, std::ostream& out) {
    Run(std::get<A>(command), out);
}

// Not a coroutine itself; it passes on the awaitable of Run. The command and the stream are held
// by reference, so both must outlive the awaited work.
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
    // Exactly one of the two handler pointers is set, and the null one tells the caller which way
    // to run the row. Here the blocking one is filled.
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
    // The mirror of blocking(): the first handler pointer is null and the coroutine one is set.
    return {{name,
             about,
             description,
             args,
             &build_command<A, Build>,
             {nullptr, &run_asynchronous<A, Run>}}};
}

template <class... A>
constexpr std::array<SubcommandSpec, sizeof...(A)> table(TypedRow<A>... rows) {
    // Swapping two rows without swapping the same alternatives in Commands stops the build here,
    // and so does a row that is missing or doubled. This lets the index of a variant serve as the
    // index of its row.
    static_assert(std::is_same_v<std::variant<A...>, Commands>,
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
        "and every setting with its source. Opens no network connection and writes nothing.",
        kDoctor),
    blocking<Completions, build_completions, run_completions>(
        "completions",
        "Print a shell completion script (bash, zsh or fish)",
        "Prints the completion script for SHELL on standard output. Installed packages put them "
        "where the shells find them; by hand: source <(tavrin-tools completions bash).",
        kCompletions));

static_assert(kGrammar.size() == std::variant_size_v<Commands>,
              "every Commands alternative needs exactly one grammar row");

constexpr std::string_view kVersionAbout = "Print version";

// The form used in both help and errors: --json for a flag, --limit <LIMIT> for an option with a
// value.
std::string option_display(const ArgSpec& arg) {
    if (arg.kind == ArgKind::Flag) {
        return "--" + std::string(arg.id);
    }
    return "--" + std::string(arg.id) + " <" + std::string(arg.value_name) + ">";
}

// Angle brackets mark a required argument and square ones an optional one, as in <ARCHIVE> and
// [PREFIX].
std::string positional_display(const ArgSpec& arg) {
    const auto name = std::string(arg.value_name);
    return arg.required ? "<" + name + ">" : "[" + name + "]";
}

std::string join_values(std::span<const std::string_view> values) {
    std::string text;
    for (const auto value : values) {
        if (!text.empty()) {
            text += ", ";
        }
        text += value;
    }
    return text;
}

// A null sub stands for the top level. The line has no newline at its end, so callers add what
// they need.
std::string usage_text(const SubcommandSpec* sub) {
    std::string line = "Usage: " + std::string(kProgramName);
    if (sub == nullptr) {
        return line + " <COMMAND>";
    }
    line += " " + std::string(sub->name);
    // Looks only at the table, which does not list --help. A subcommand such as res-list therefore
    // shows <ARCHIVE> [PREFIX] without [OPTIONS], although -h works there too.
    const bool has_options = std::any_of(sub->args.begin(), sub->args.end(), [](const auto& a) {
        return a.form == ArgForm::Option;
    });
    if (has_options) {
        line += " [OPTIONS]";
    }
    for (const auto& arg : sub->args) {
        if (arg.form == ArgForm::Positional) {
            line += " " + positional_display(arg);
        }
    }
    return line;
}

// One line of a help listing. An empty right side means that only the left text is printed.
struct Row {
    std::string left;
    std::string right;
};

// Takes two passes, because the second column starts two spaces after the widest left text and
// that width has to be known first. Each heading gets a blank line above it.
void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.left.size());
    }
    out += "\n";
    out += heading;
    out += ":\n";
    for (const auto& row : rows) {
        std::string line = "  " + row.left;
        if (!row.right.empty()) {
            // For topics the widest left text is --message <MESSAGE> with its indent, 23 bytes, so
            // the 10 bytes of "-h, --help" are followed by 15 spaces. Rows without help skip this
            // and carry no trailing spaces.
            line.append(width - row.left.size() + 2, ' ');
            line += row.right;
        }
        out += line + "\n";
    }
}

std::string arg_help(const ArgSpec& arg) {
    std::string text(arg.help);
    if (!arg.values.empty()) {
        if (!text.empty()) {
            text += ' ';
        }
        // A choice refuses other values; known values are what the handler understands.
        text += arg.kind == ArgKind::Choice ? "[possible values: " : "[known values: ";
        text += join_values(arg.values) + "]";
    }
    if (arg.default_value) {
        if (!text.empty()) {
            text += ' ';
        }
        text += "[default: " + std::string(*arg.default_value) + "]";
    }
    return text;
}

// Every usage failure leaves through here with exit code 2. The last field is true for failures
// and for a call without arguments, and false for help or version text that was asked for.
ParseExit usage_error(const SubcommandSpec* sub, const std::string& message) {
    return {2,
            "error: " + message + "\n\n" + usage_text(sub) +
                "\n\nFor more information, try '--help'.\n",
            true};
}

// Command-line words can hold any bytes, so they are made valid UTF-8 before they enter a message.
std::string quoted_word(const std::string& word) {
    return "'" + common::lossy_utf8(word) + "'";
}

// The long options a level accepts, for typo hints.
std::vector<std::string> long_options(const SubcommandSpec* sub) {
    std::vector<std::string> names;
    if (sub == nullptr) {
        // --version is offered at this level only, since parse_cli tests for it in the first word
        // and subcommands do not know it.
        names = {"--help", "--version"};
    } else {
        for (const auto& arg : sub->args) {
            if (arg.form == ArgForm::Option) {
                names.push_back("--" + std::string(arg.id));
            }
        }
        names.emplace_back("--help");
    }
    return names;
}

// "\n  tip: a similar <kind> exists: '<word>'" when `word` looks like a typo of a candidate.
std::string similar_tip(std::string_view kind,
                        std::string_view word,
                        const std::vector<std::string>& candidates) {
    // The views point into the caller's strings, and so does the match. It is copied into the
    // returned text, so nothing refers to the candidates afterwards.
    std::vector<std::string_view> views(candidates.begin(), candidates.end());
    const auto similar = similar_word(word, views);
    if (!similar) {
        return {};
    }
    return "\n  tip: a similar " + std::string(kind) + " exists: '" + std::string(*similar) + "'";
}

ParseExit unexpected_argument(const SubcommandSpec* sub, const std::string& word) {
    std::string message = "unexpected argument " + quoted_word(word) + " found";
    // Any word with a leading dash gets this hint, because after a bare -- the same word would be
    // taken as a value.
    if (word.starts_with("-")) {
        const auto shown = common::lossy_utf8(word);
        message += "\n\n  tip: to pass '" + shown + "' as a value, use '-- " + shown + "'";
    }
    if (word.starts_with("--") && common::is_valid_utf8(word)) {
        // Only the part before '=' is compared, so --jsn=1 is still matched with --json. Without a
        // '=' the find gives npos and substr keeps the whole word.
        const std::string_view name = std::string_view(word).substr(0, word.find('='));
        message += similar_tip("argument", name, long_options(sub));
    }
    return usage_error(sub, message);
}

ParseExit unrecognized_subcommand(const std::string& word) {
    std::string message = "unrecognized subcommand " + quoted_word(word);
    if (common::is_valid_utf8(word)) {
        std::vector<std::string> names;
        for (const auto& sub : kGrammar) {
            names.emplace_back(sub.name);
        }
        // help is handled by parse_cli and has no row in the table, so it is added by hand to be
        // suggested as well.
        names.emplace_back("help");
        const auto tip = similar_tip("subcommand", word, names);
        if (!tip.empty()) {
            // The tip already starts with a newline; the second one leaves a blank line between it
            // and the error.
            message += "\n" + tip;
        }
    }
    return usage_error(nullptr, message);
}

bool is_version_flag(std::string_view word) {
    return word == "-V" || word == "--version";
}

bool is_help_flag(std::string_view word) {
    return word == "-h" || word == "--help";
}

// Matches the full name only, with no abbreviations. The pointer refers to the static table and
// stays valid for the whole run; null means there is no such name.
const SubcommandSpec* find_subcommand(std::string_view name) {
    for (const auto& sub : kGrammar) {
        if (sub.name == name) {
            return &sub;
        }
    }
    return nullptr;
}

std::variant<Cli, ParseExit> parse_subcommand(const SubcommandSpec& sub,
                                              std::span<const std::string> words) {
    ArgValues values;
    std::vector<const ArgSpec*> positionals;
    for (const auto& arg : sub.args) {
        if (arg.form == ArgForm::Positional) {
            positionals.push_back(&arg);
        }
    }
    std::size_t next_positional = 0;
    bool options_ended = false;
    std::string warning;

    // Stores one value after the checks its kind needs.
    const auto store = [&](const ArgSpec& arg,
                           const std::string& value) -> std::optional<ParseExit> {
        if (arg.kind != ArgKind::Path && !common::is_valid_utf8(value)) {
            return usage_error(&sub, "invalid UTF-8 was detected in one or more arguments");
        }
        if (arg.kind == ArgKind::Choice &&
            std::find(arg.values.begin(), arg.values.end(), value) == arg.values.end()) {
            return usage_error(&sub,
                               "invalid value " + quoted_word(value) + " for '" + arg_display(arg) +
                                   "'\n  [possible values: " + join_values(arg.values) + "]");
        }
        // A text outside its known values is passed on, as the handler decides what it means,
        // but a likely typo is pointed out.
        if (arg.kind == ArgKind::Text && !arg.values.empty() &&
            std::find(arg.values.begin(), arg.values.end(), value) == arg.values.end()) {
            warning = "warning: " + quoted_word(value) + " is not a known value for '" +
                      arg_display(arg) + "' (known values: " + join_values(arg.values) + ")";
            if (const auto similar = similar_word(value, arg.values)) {
                warning += "; did you mean '" + std::string(*similar) + "'?";
            }
            warning += "\n";
        }
        if (arg.kind == ArgKind::Count) {
            const auto parsed = parse_count(value);
            if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
                return usage_error(&sub,
                                   "invalid value " + quoted_word(value) + " for '" +
                                       option_display(arg) + "': " + std::string(*reason));
            }
        }
        values[arg.id] = value;
        return std::nullopt;
    };

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!options_ended && word == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && is_help_flag(word)) {
            return ParseExit{0, render_help(sub), false};
        }
        if (!options_ended && word.starts_with("--")) {
            const auto eq = word.find('=');
            const std::string name = word.substr(2, eq == std::string::npos ? eq : eq - 2);
            const ArgSpec* option = nullptr;
            for (const auto& arg : sub.args) {
                if (arg.form == ArgForm::Option && arg.id == name) {
                    option = &arg;
                }
            }
            if (option == nullptr) {
                return unexpected_argument(&sub, word);
            }
            if (values.contains(option->id)) {
                return usage_error(&sub,
                                   "the argument '" + option_display(*option) +
                                       "' cannot be used multiple times");
            }
            if (option->kind == ArgKind::Flag) {
                if (eq != std::string::npos) {
                    return usage_error(&sub,
                                       "unexpected value " + quoted_word(word.substr(eq + 1)) +
                                           " for '" + option_display(*option) +
                                           "' found; no more were expected");
                }
                values[option->id] = "true";
                continue;
            }
            std::string value;
            if (eq != std::string::npos) {
                value = word.substr(eq + 1);
            } else if (i + 1 < words.size() &&
                       !(words[i + 1].starts_with("-") && words[i + 1].size() > 1)) {
                value = words[++i];
            } else {
                return usage_error(&sub,
                                   "a value is required for '" + option_display(*option) +
                                       "' but none was supplied");
            }
            if (auto failed = store(*option, value)) {
                return *failed;
            }
            continue;
        }
        if (!options_ended && word.starts_with("-") && word.size() > 1) {
            return unexpected_argument(&sub, word);
        }
        if (next_positional >= positionals.size()) {
            return unexpected_argument(&sub, word);
        }
        if (auto failed = store(*positionals[next_positional++], word)) {
            return *failed;
        }
    }

    std::vector<std::string> missing;
    for (const auto& arg : sub.args) {
        if (values.contains(arg.id)) {
            continue;
        }
        if (arg.required) {
            missing.push_back(arg_display(arg));
        } else if (arg.default_value) {
            values[arg.id] = std::string(*arg.default_value);
        }
    }
    if (!missing.empty()) {
        std::string message = "the following required arguments were not provided:";
        for (const auto& m : missing) {
            message += "\n  " + m;
        }
        return usage_error(&sub, message);
    }
    return Cli{sub.build(values), std::move(warning)};
}

} // namespace

// The rows come in help order, and the span refers to static storage, so callers may keep it.
std::span<const SubcommandSpec> grammar() {
    return kGrammar;
}

std::string arg_display(const ArgSpec& arg) {
    return arg.form == ArgForm::Option ? option_display(arg) : positional_display(arg);
}

std::string usage_line(const SubcommandSpec* sub) {
    return usage_text(sub);
}

namespace {

// Edit distance in which swapping two adjacent characters counts as one edit (bytes; the words
// compared here are ASCII names).
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits between the first i bytes of a and the first j of b. The
    // extra row and column stand for empty prefixes, where the distance is the length of the other
    // side.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a byte of a, adding a byte of b, or pairing the two last
            // bytes, which is free when they match.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Turns jsno into json at a cost of one, where two replacements would cost two. Both
            // indexes must be above 1, since the step reads two rows and two columns back.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

// Returns the closest candidate as a view into the caller's data, or nullopt when none is near
// enough. On a tie the earlier candidate wins, so the order of the list matters.
std::optional<std::string_view> similar_word(std::string_view word,
                                             std::span<const std::string_view> candidates) {
    // Long words may carry two slips, short ones only one; the option dashes do not count.
    const auto bare = word.starts_with("--") ? word.substr(2) : word;
    // A word of just two dashes has nothing to compare, and neither has an empty one.
    if (bare.empty()) {
        return std::nullopt;
    }
    // The length without dashes sets the limit, while the distance is taken on the full words,
    // where equal dashes cost nothing. So --jsn may differ by one and finds --json, and a
    // five-letter word like topcs may differ by two.
    const std::size_t allowed = bare.size() <= 4 ? 1 : 2;
    std::optional<std::string_view> best;
    // Starting one above the limit lets the strict comparison below do both jobs: refuse words
    // that are too far away and keep the best so far.
    std::size_t best_distance = allowed + 1;
    for (const auto candidate : candidates) {
        const auto distance = edit_distance(word, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

std::string render_help() {
    std::string out = std::string(kAbout) + "\n\n" + usage_text(nullptr) + "\n";
    std::vector<Row> commands;
    for (const auto& sub : kGrammar) {
        commands.push_back({std::string(sub.name), std::string(sub.about)});
    }
    // Added by hand for the same reason as in the typo hints: the table has no row for it.
    commands.push_back({"help", std::string(kHelpAbout)});
    append_rows(out, "Commands", commands);
    append_rows(out,
                "Options",
                {{"-h, --help", "Print help"}, {"-V, --version", std::string(kVersionAbout)}});
    return out;
}

std::string render_help(const SubcommandSpec& sub) {
    std::string out = std::string(sub.about) + "\n\n" + usage_text(&sub) + "\n";
    std::vector<Row> arguments;
    std::vector<Row> options;
    for (const auto& arg : sub.args) {
        if (arg.form == ArgForm::Positional) {
            arguments.push_back({positional_display(arg), arg_help(arg)});
        } else {
            options.push_back({"    " + option_display(arg), arg_help(arg)});
        }
    }
    options.push_back({"-h, --help", "Print help"});
    if (!arguments.empty()) {
        append_rows(out, "Arguments", arguments);
    }
    append_rows(out, "Options", options);
    // Positional words before a payload can only be skipped by giving them empty.
    std::vector<std::string_view> skippable;
    bool has_payload = false;
    for (const auto& arg : sub.args) {
        if (arg.id == "payload") {
            has_payload = true;
        } else if (arg.form == ArgForm::Positional) {
            skippable.push_back(arg.value_name);
        }
    }
    if (has_payload && !skippable.empty()) {
        out += "\nAn empty ";
        for (std::size_t i = 0; i < skippable.size(); ++i) {
            out += i == 0 ? "" : i + 1 == skippable.size() ? " or " : ", ";
            out += skippable[i];
        }
        out += " counts as not given, so that PAYLOAD can follow: its member of the same name, in "
               "lower case, is used.\n";
    }
    return out;
}

// Handles what comes before a subcommand: help, version and a bare --. The rest goes to
// parse_subcommand. The first element of args is the program's own name and is skipped.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
    // A call without arguments prints the same text as --help but counts as a failure, with exit
    // code 2. The size test also protects subspan and front below.
    if (args.size() <= 1) {
        return ParseExit{2, render_help(), true};
    }
    auto words = args.subspan(1);
    const std::string& first = words.front();
    if (is_help_flag(first)) {
        return ParseExit{0, render_help(), false};
    }
    if (is_version_flag(first)) {
        return ParseExit{0, std::string(version_line()) + "\n", false};
    }
    // Shows a subcommand's help without parsing its arguments: help topics gives the same text as
    // topics --help. Words after the second one are not looked at.
    if (first == "help") {
        if (words.size() == 1) {
            return ParseExit{0, render_help(), false};
        }
        if (words[1] == "help") {
            return ParseExit{0, render_help(), false};
        }
        const auto* sub = find_subcommand(words[1]);
        if (sub == nullptr) {
            return unrecognized_subcommand(words[1]);
        }
        return ParseExit{0, render_help(*sub), false};
    }
    if (first == "--") {
        // The marker is dropped and the next word is taken as the subcommand even if it starts
        // with a dash. It does not carry over: options after the subcommand name are still read as
        // options.
        words = words.subspan(1);
        if (words.empty()) {
            return usage_error(nullptr,
                               "'tavrin-tools' requires a subcommand but one was not provided");
        }
    } else if (first.starts_with("-") && first.size() > 1) {
        // Options before a subcommand other than help and version are refused here. A lone '-' is
        // not an option and goes on to the lookup, which reports it as an unknown subcommand.
        return unexpected_argument(nullptr, first);
    }
    // Uses words.front() and not first, which still refers to the -- when one was dropped.
    const auto* sub = find_subcommand(words.front());
    if (sub == nullptr) {
        return unrecognized_subcommand(words.front());
    }
    // The remaining words may be none at all; the subcommand then runs on its defaults or reports
    // its required arguments as missing.
    return parse_subcommand(*sub, words.subspan(1));
}

} // namespace tavrin::cli
