// The manual page tavrin-tools(1), written from the grammar table and the settings table plus a
// few fixed paragraphs.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::cli {

// The page in roff (man macros), ASCII only.
std::string render_man_page();

// The README's table of environment variables (Markdown), from the same tables as the page's
// ENVIRONMENT section.
std::string render_readme_environment();

// `text` made safe as roff text: backslashes and hyphens escaped, a leading '.' or '\'' guarded,
// other than ASCII as \[uXXXX].
std::string roff_text(std::string_view text);

} // namespace tavrin::cli
