// Runs the handler of the grammar row that built the command, on the one runtime of the run.
#include "bin/tavrin_tools/dispatch.hpp"

#include "bin/tavrin_tools/commands.hpp"
#include "common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace tavrin::cli {

namespace asio = boost::asio;

Runtime::Runtime() {
    try {
        context_ = std::make_unique<asio::io_context>(1);
        // The reactor is created lazily, at the first I/O object: make one now.
        asio::steady_timer probe(*context_);
    } catch (const boost::system::system_error& e) {
        throw common::ToolError(e.code().message());
    }
}

Runtime::~Runtime() = default;

void Runtime::run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(*context_, std::move(task), [this, &failure](std::exception_ptr e) {
        failure = e;
        context_->stop();
    });
    context_->run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void dispatch(const Commands& command, std::ostream& out) {
    const auto& handler = grammar()[command.index()].handler;
    if (handler.asynchronous != nullptr) {
        Runtime runtime;
        runtime.run(handler.asynchronous(command, out));
    } else {
        // A blocking handler never touches the runtime: its reactor would be start-up cost only.
        handler.blocking(command, out);
    }
}

} // namespace tavrin::cli
