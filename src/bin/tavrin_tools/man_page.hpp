// The manual page tavrin-tools(1), written from the grammar table and the settings table plus a
// few fixed paragraphs.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::cli {

// The page in roff (man macros), ASCII only.
std::string render_man_page();

// `text` made safe as roff text: backslashes and hyphens escaped, a leading '.' or '\'' guarded,
// other than ASCII as \[uXXXX].
std::string roff_text(std::string_view text);

} // namespace tavrin::cli
