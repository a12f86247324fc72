/*
 * Checks what Runtime::run does with work that outlives the coroutine it was given, and with
 * exceptions leaving that coroutine. Leftover detached work must stay suspended and be destroyed
 * with the Runtime, while an error must reach the caller with its message and causes intact. The
 * coroutines report through a Flags object owned by the test.
 */
#include "bin/tavrin_tools/dispatch.hpp"
#include "common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tavrin::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Flags {
    bool resumed = false;
    bool destroyed = false;
};

struct SetOnDestroy {
    Flags* flags;
    ~SetOnDestroy() { flags->destroyed = true; }
};

asio::awaitable<void> sleeper(Flags* flags) {
    SetOnDestroy guard{flags};
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    flags->resumed = true;
}

asio::awaitable<void> spawn_and_return(Flags* flags) {
    asio::co_spawn(co_await asio::this_coro::executor, sleeper(flags), asio::detached);
    co_return;
}

TEST(Runtime, TaskLeftPendingNeverRunsAgain) {
    // Declared outside the inner scope because the guard in the suspended frame writes to it while
    // the Runtime is being destroyed.
    Flags flags;
    {
        Runtime runtime;
        runtime.run(spawn_and_return(&flags));
        // Three times the timer's 20 ms, so the wait has long expired and resumed would be set if
        // anything still ran the task.
        std::this_thread::sleep_for(60ms);
        EXPECT_FALSE(flags.resumed);
        EXPECT_FALSE(flags.destroyed);
    }
    EXPECT_TRUE(flags.destroyed); // the suspended frame was destroyed with the runtime
    EXPECT_FALSE(flags.resumed);
}

asio::awaitable<void> fail_after_wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw common::ToolError("handler failed", {"because"});
}

TEST(Runtime, HandlerErrorPassesThroughUnchanged) {
    Runtime runtime;
    try {
        runtime.run(fail_after_wait());
        FAIL() << "no error";
    } catch (const common::ToolError& e) {
        EXPECT_EQ(e.message(), "handler failed");
        EXPECT_EQ(e.causes(), std::vector<std::string>{"because"});
    }
}

} // namespace
} // namespace tavrin::cli
