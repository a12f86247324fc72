// Runs exactly one subcommand handler on the program's single-threaded runtime.
#pragma once

#include "bin/tavrin_tools/cli.hpp"

#include <ostream>

namespace tavrin::cli {

// Creates the runtime, runs the handler of `command` to completion (asynchronous handlers as the
// runtime's top-level task, the others directly), then destroys the runtime, which cancels every
// task still pending. Throws the handler's ToolError; a runtime the OS refuses becomes a ToolError
// with the system's message.
void dispatch(const Commands& command, std::ostream& out);

} // namespace tavrin::cli
