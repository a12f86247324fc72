// The command line: the grammar, declared once as data, and the parser that turns the process
// arguments into a Cli value or into the text and exit status of a help request or usage error.
#pragma once

#include "bin/tavrin_tools/completions.hpp"
#include "bin/tavrin_tools/doctor.hpp"
#include "local/fleet_audit.hpp"
#include "local/res_list.hpp"
#include "local/topics.hpp"
#include "peers/kesmal_mcp.hpp"
#include "peers/nostr_query.hpp"
#include "peers/swarm_tavrin.hpp"
#include "web/argon_status.hpp"
#include "web/slskd_search.hpp"
#include "web/verify_links.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::cli {

// One alternative per subcommand, in the order of the grammar table (a compile-time check holds
// them together).
using Commands = std::variant<web::VerifyLinks,
                              web::ArgonStatus,
                              local::Topics,
                              local::FleetAudit,
                              local::ResList,
                              web::SlskdSearch,
                              peers::SwarmTavrin,
                              peers::NostrQuery,
                              peers::KesmalMcp,
                              Doctor,
                              Completions>;

struct Cli {
    Commands command;
    std::string warning; // shown on standard error before the run, e.g. for an unknown value
};

enum class ArgForm { Option, Positional };
// Flag: an option that takes no value (present or not). Choice: a text that must be one of
// `values`.
enum class ArgKind { Text, Path, Count, OptionalText, Flag, Choice };

struct ArgSpec {
    std::string_view id;
    ArgForm form;
    std::string_view value_name;
    bool required;
    std::optional<std::string_view> default_value;
    ArgKind kind;
    std::string_view help;
    // The known values: the only ones a Choice accepts; for other kinds what completion offers.
    std::span<const std::string_view> values = {};
};

// The raw values of one subcommand's arguments after parsing and defaults, keyed by argument id;
// an optional argument without a value is missing.
using ArgValues = std::map<std::string_view, std::string>;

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

// What the parser prints itself before the process ends: help (status 0, standard output), the
// top-level help for an empty command line (status 2, standard error) or a usage error (status 2,
// standard error).
struct ParseExit {
    int status;
    std::string text;
    bool to_stderr;
};

// `args` are the raw process arguments, program name first. Never throws for any input.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

std::string render_help();
std::string render_help(const SubcommandSpec& sub);

// How an argument is shown in usage lines and messages: "--limit <LIMIT>", "--json", "<ARCHIVE>",
// "[PREFIX]".
std::string arg_display(const ArgSpec& arg);
// "Usage: tavrin-tools topics [OPTIONS]"; the top level when `sub` is null.
std::string usage_line(const SubcommandSpec* sub);

// The options every level accepts besides its own: help, and at the top level the version.
inline constexpr std::string_view kHelpAbout =
    "Print this message or the help of the given subcommand(s)";

// The closest of `candidates` to `word` when it is a likely typo of it (a small edit distance,
// letters swapped counting once), else nothing.
std::optional<std::string_view> similar_word(std::string_view word,
                                             std::span<const std::string_view> candidates);

} // namespace tavrin::cli
