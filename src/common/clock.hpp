// Wall-clock time as the history database and the reports count it.
#pragma once

#include <cstdint>

namespace tavrin::common {

// The current time in whole seconds since 1970 (0 for an earlier clock).
std::int64_t unix_now();

} // namespace tavrin::common
