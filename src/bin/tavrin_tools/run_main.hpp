// The process entry: parse, dispatch, report, and pick the exit status.
#pragma once

namespace tavrin::cli {

// Exit statuses: 0 success or help, 1 handler failure, 2 usage error, 70 internal fault.
inline constexpr int kExitInternalFault = 70;

int run_main(int argc, char** argv);

} // namespace tavrin::cli
