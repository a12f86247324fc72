// The command line as data: the row of each subcommand (texts, arguments, builder, handler) and the
// global options. The parser, the help texts, the manual page and the completion scripts all read
// these tables; none of them needs the argument structs themselves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::cli {

// The argument struct of the subcommand a command line names (commands.hpp).
struct Commands;

enum class ArgForm { Option, Positional };
// Flag: an option that takes no value (present or not). Choice: a text that must be one of
// `values`. Count: an unsigned decimal.
enum class ArgKind { Text, Path, Count, OptionalText, Flag, Choice };

// One argument of a row, written with designated initializers; fields left out take these
// defaults.
struct ArgSpec {
    std::string_view id;
    ArgForm form = ArgForm::Option;
    std::string_view value_name = {};
    bool required = false;
    std::optional<std::string_view> default_value = std::nullopt;
    ArgKind kind = ArgKind::Text;
    std::string_view help = {};
    // The known values: the only ones a Choice accepts; for other kinds what completion offers.
    std::span<const std::string_view> values = {};
};

// The raw values of one subcommand's arguments after parsing and defaults, keyed by argument id;
// an optional argument without a value is missing. The parser fills it; the row's builder takes
// the values out, and every id a builder asks for is recorded, so that a test can hold a row's
// builder to the row's ids.
class ArgValues {
public:
    // The parser's side.
    void set(std::string_view id, std::string value);
    bool has(std::string_view id) const;

    // The builder's side; each call records `id`.
    // The value of a required or defaulted argument. Throws std::logic_error when there is none: a
    // builder that asks for an id its row does not declare.
    std::string take(std::string_view id);
    std::optional<std::string> take_optional(std::string_view id);
    // A Count value (the parser has checked it); throws std::logic_error like take.
    std::uint64_t take_count(std::string_view id);
    // Whether a flag (or any optional argument) was given.
    bool contains(std::string_view id);

    // The ids the builder asked for.
    const std::set<std::string_view>& taken() const { return taken_; }

private:
    std::map<std::string_view, std::string> values_;
    std::set<std::string_view> taken_;
};

// The handler of one subcommand, taking the Commands alternative of its row: exactly one of the
// two is set. A blocking handler runs directly; an asynchronous one is the runtime's top-level
// task.
struct Handler {
    void (*blocking)(const Commands& command, std::ostream& out) = nullptr;
    boost::asio::awaitable<void> (*asynchronous)(const Commands& command,
                                                 std::ostream& out) = nullptr;
};

// One row of the grammar table: the help texts and arguments, the builder of the argument struct
// from the parsed values, and the handler that runs it. Row i builds alternative i of Commands.
// `description` is the manual page's paragraph (roff-free plain text).
struct SubcommandSpec {
    std::string_view name;
    std::string_view about;
    std::string_view description;
    std::span<const ArgSpec> args;
    Commands (*build)(ArgValues& values);
    Handler handler;
};

inline constexpr std::string_view kProgramName = "tavrin-tools";
inline constexpr std::string_view kAbout = "Cross-platform fast Vorn CLI tools for Tavrin Agent";

// The subcommands in help order; the row of a parsed command is grammar()[command.index()].
std::span<const SubcommandSpec> grammar();

// What a global word does.
enum class GlobalAction {
    Help,        // -h, --help: the help of the level it is given at
    Version,     // -V, --version: the version line
    HelpCommand, // help [SUBCOMMAND]: the help of the named subcommand, else the top level
    ExitStatus,  // --exit-status: the exit status tells the run's verdict
    Timeout,     // --timeout SECONDS: the limit of every fixed wait
    Verbose,     // -v, --verbose: the run's trace on standard error
};

// Whether a global word prints something and ends the command line (help, version) rather than
// setting something for the subcommand's run.
constexpr bool ends_command_line(GlobalAction action) {
    return action == GlobalAction::Help || action == GlobalAction::Version ||
           action == GlobalAction::HelpCommand;
}

// A word the top level, every subcommand, or both accept besides the rows' own.
struct GlobalOption {
    GlobalAction action;
    std::string_view short_name; // "-h"; empty for the help subcommand and long-only options
    std::string_view name;       // "--help", or the subcommand name "help"
    std::string_view about;      // the help listing, the completions and the manual page
    std::string_view manual;     // an option's paragraph in the manual page's OPTIONS
    bool every_level;            // also after a subcommand (else only first on the command line)
    bool top_level = true;       // first on the command line (else only after a subcommand)
    std::string_view value_name = {}; // "SECONDS" for an option that takes a value
};

inline constexpr std::string_view kHelpAbout =
    "Print this message or the help of the given subcommand(s)";

// In the order help, the manual page and the completions list them.
inline constexpr GlobalOption kGlobalOptions[] = {
    {GlobalAction::ExitStatus,
     "",
     "--exit-status",
     "Exit 3 when the run found bad news, 4 when it could not check",
     "After a subcommand: the exit status tells the run's verdict (see EXIT STATUS).",
     true,
     false},
    {GlobalAction::Timeout,
     "",
     "--timeout",
     "Limit each fixed wait (HTTP, slskd window, ssh, LAN probes, MCP answer) to SECONDS; also "
     "TAVRIN_TIMEOUT_SECONDS",
     "After a subcommand: limit each fixed wait (HTTP requests, the slskd search window, ssh, LAN "
     "probes, the MCP answer) to SECONDS, a whole number from 1 to 86400; TAVRIN_TIMEOUT_SECONDS sets the "
     "same, the option winning.",
     true,
     false,
     "SECONDS"},
    {GlobalAction::Verbose,
     "-v",
     "--verbose",
     "Trace on stderr what the run chose and why; also TAVRIN_DEBUG=1",
     "After a subcommand: trace on standard error what the run chose and why: paths, URLs, the "
     "proxy and where it came from, fallbacks taken, each request with its status and time, "
     "each program started with its arguments, exit status and time. Secrets are masked; "
     "standard output is the same with and without the trace. TAVRIN_DEBUG=1 does the same.",
     true,
     false},
    {GlobalAction::Help,
     "-h",
     "--help",
     "Print help",
     "Print help; after a subcommand, the help of that subcommand.",
     true},
    {GlobalAction::Version,
     "-V",
     "--version",
     "Print version",
     "Print \"tavrin-tools\", the version and, for a build from a git checkout, the commit in "
     "parentheses.",
     false},
    {GlobalAction::HelpCommand, "", "help", kHelpAbout, "", false},
};

// What the exit statuses mean, at the end of the top-level help.
inline constexpr std::string_view kExitStatusTable =
    "Exit status:\n"
    "  0  done (with --exit-status: done, good news)\n"
    "  1  failed\n"
    "  2  usage error\n"
    "  3  with --exit-status: checked, bad news (fleet-audit findings, argon-status items still\n"
    "     open, an account not ok, a swarm agent that failed, no FLAC found, doctor lines ✗)\n"
    "  4  with --exit-status: could not check (argon-status states unknown, audit checks that\n"
    "     could not run, LAN peer unreachable)\n";

// The row of kGlobalOptions with `action`.
constexpr const GlobalOption& global_option(GlobalAction action) {
    for (const auto& option : kGlobalOptions) {
        if (option.action == action) {
            return option;
        }
    }
    return kGlobalOptions[0];
}

} // namespace tavrin::cli
