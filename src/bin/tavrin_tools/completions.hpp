// Shell completion scripts generated from the grammar table.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tavrin::cli {

// The shells a script is written for.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish"};

struct Completions {
    std::string shell; // one of kCompletionShells
};

// The completion script for `shell` (one of the three above).
std::string render_completion_script(std::string_view shell);

// Prints the script for the requested shell.
void run_completions(const Completions& args, std::ostream& out);

} // namespace tavrin::cli
