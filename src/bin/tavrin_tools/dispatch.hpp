// Runs exactly one subcommand handler on the program's single-threaded runtime.
#pragma once

#include "bin/tavrin_tools/grammar.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <ostream>

namespace boost::asio {
class io_context;
}

namespace tavrin::cli {

// The one single-threaded runtime of a run: an io_context with its reactor created up front, so
// that a refusal by the OS is reported before any handler starts.
class Runtime {
public:
    // Throws ToolError with the system's message when the OS refuses a resource.
    Runtime();
    // Destroys every task still pending: their code after the awaited point never runs.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` as the top-level task until it finishes, then rethrows its exception, if any.
    // Tasks it spawned and left pending stay suspended until the runtime is destroyed.
    void run(boost::asio::awaitable<void> task);

private:
    std::unique_ptr<boost::asio::io_context> context_;
};

// Runs the handler of `command`: an asynchronous one as the top-level task of a runtime created
// for it and destroyed afterwards, a blocking one directly. Throws the handler's ToolError.
void dispatch(const Commands& command, std::ostream& out);

} // namespace tavrin::cli
