// Lines for the person or program watching standard error while a run goes on: warnings that do
// not stop the run. Standard output never carries them.
#pragma once

#include <string_view>

namespace tavrin::common {

// "warning: <text>" and a line feed on standard error, below the progress line if one is shown.
void warn(std::string_view text);

} // namespace tavrin::common
