// The help texts, written from the grammar table and the global options.
#pragma once

#include "bin/tavrin_tools/grammar.hpp"

#include <string>

namespace tavrin::cli {

// The top-level help: the subcommands with their about texts, then the global options.
std::string render_help();
// One subcommand's help: its usage, arguments and options, and for a row with a payload after
// other positionals, how an empty word skips one.
std::string render_help(const SubcommandSpec& sub);

// How an argument is shown in usage lines and messages: "--limit <LIMIT>", "--json", "<ARCHIVE>",
// "[PREFIX]".
std::string arg_display(const ArgSpec& arg);
// "Usage: tavrin-tools topics [OPTIONS]"; the top level when `sub` is null.
std::string usage_line(const SubcommandSpec* sub);
// "bash, zsh, fish": the argument's known values, in table order.
std::string value_list(const ArgSpec& arg);
// "[possible values: bash, zsh, fish]": what a Choice accepts; "[known values: list, open]" for
// another kind with known values.
std::string possible_values(const ArgSpec& arg);

} // namespace tavrin::cli
