// The parser: the process arguments, read against the grammar table, become a Cli value or the
// text and exit status of a help request or a usage error.
#pragma once

#include "bin/tavrin_tools/commands.hpp"
#include "bin/tavrin_tools/grammar.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::cli {

struct Cli {
    Commands command;
    // --exit-status, accepted by every subcommand: the status tells the run's verdict.
    bool exit_status = false;
    // --timeout SECONDS, accepted by every subcommand: the limit of every fixed wait.
    std::optional<std::chrono::seconds> timeout;
    // -v/--verbose, accepted by every subcommand: the run's trace on standard error.
    bool verbose = false;
    std::string warning; // shown on standard error before the run, e.g. for an unknown value
};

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

// The closest of `candidates` to `word` when it is a likely typo of it (a small edit distance,
// letters swapped counting once), else nothing.
std::optional<std::string_view> similar_word(std::string_view word,
                                             std::span<const std::string_view> candidates);

} // namespace tavrin::cli
