// Children awaited on the runtime's one thread: pipes wrapped in readable_pipe, the exit awaited
// through a pidfd. Boost.Process is avoided on purpose: on one thread its exit wait can fall into
// a blocking waitpid and miss deadlines.
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <signal.h>

#include <array>
#include <optional>
#include <ostream>
#include <utility>

namespace tavrin::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// After a deadline, at most this much is still read from a pipe whose writer has exited.
constexpr std::size_t kFinalDrainLimit = std::size_t{16} << 20;

// Reads the pipe to its end; nothing to do for a stream that is not captured (no pipe).
asio::awaitable<void> drain(asio::readable_pipe* pipe, CapturedStream& stream) {
    if (pipe == nullptr) {
        co_return;
    }
    std::array<char, 65536> buffer;
    for (;;) {
        auto [error, n] = co_await pipe->async_read_some(asio::buffer(buffer),
                                                         asio::as_tuple(asio::use_awaitable));
        stream.take(buffer.data(), n);
        if (error) {
            // End of file, or a read error that ends the stream just the same; a cancellation
            // (the deadline) leaves the stream open.
            stream.ended = error != asio::error::operation_aborted;
            co_return;
        }
    }
}

asio::awaitable<void>
await_exit(pid_t pid, asio::posix::stream_descriptor* pidfd, ChildExit& child_exit) {
    std::optional<asio::steady_timer> poll;
    while (!try_reap(pid, child_exit)) {
        if (pidfd != nullptr) {
            // Readable once the child has exited.
            co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::use_awaitable);
        } else {
            if (!poll) {
                poll.emplace(co_await asio::this_coro::executor);
            }
            poll->expires_after(kExitPollInterval);
            co_await poll->async_wait(asio::use_awaitable);
        }
    }
}

// Past the deadline: SIGTERM, up to kTerminateGrace awaited for the exit, then SIGKILL and a
// (then immediate) blocking reap. A child that leads its own group gets both signals for the
// whole group: its own children end with it. Awaited with cancellation disabled, so that a run
// cancelled from outside still gives its child the grace, the kill and the reap.
asio::awaitable<void> terminate(pid_t pid,
                                ChildGroup group,
                                asio::posix::stream_descriptor* pidfd,
                                ChildExit& child_exit) {
    const pid_t target = group == ChildGroup::Own ? -pid : pid;
    if (try_reap(pid, child_exit)) {
        if (group == ChildGroup::Own) {
            ::kill(target, SIGKILL);
        }
        co_return;
    }
    if (::kill(target, SIGTERM) == 0) {
        try {
            asio::steady_timer grace(co_await asio::this_coro::executor, kTerminateGrace);
            co_await (await_exit(pid, pidfd, child_exit) ||
                      grace.async_wait(asio::as_tuple(asio::use_awaitable)));
        } catch (const boost::system::system_error&) {
            // The runtime cannot wait: the kill below settles it.
        }
    }
    if (group == ChildGroup::Own) {
        // The group outlives a reaped leader while its members run; its id is not reused then.
        ::kill(target, SIGKILL);
    }
    kill_and_reap(pid, child_exit);
}

// Unhooks a ChildStop from the run's stop timer when that timer goes away.
struct StopHook {
    explicit StopHook(ChildStop* hooked) : stop(hooked) {}
    StopHook(const StopHook&) = delete;
    StopHook& operator=(const StopHook&) = delete;
    ~StopHook() {
        if (stop != nullptr) {
            stop->set_waker({});
        }
    }
    ChildStop* stop;
};

} // namespace

void ChildStop::request() {
    requested_ = true;
    if (wake_) {
        wake_();
    }
}

asio::awaitable<ChildOutcome> run_with_deadline(ChildCommand command,
                                                std::chrono::milliseconds limit,
                                                std::ostream* flush_first,
                                                ChildStop* stop) {
    auto executor = co_await asio::this_coro::executor;
    if (flush_first != nullptr) {
        flush_first->flush();
    }
    // Our ends are registered with the runtime right after the start, before anything is awaited,
    // so that nothing can fail between the start and the wait.
    auto spawned = spawn_child(command);
    if (!spawned) {
        co_return ChildStartFailed{spawned.error().message()};
    }
    const pid_t pid = spawned->pid;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const progress::Wait waiting(
        executor, command.waiting_for.empty() ? command.program : command.waiting_for);

    CapturedStream out{command.capture_limit};
    CapturedStream err{command.capture_limit};
    ChildExit child_exit;
    std::optional<asio::readable_pipe> out_reader;
    std::optional<asio::readable_pipe> err_reader;
    std::optional<asio::posix::stream_descriptor> pidfd;
    bool timer_won = false;
    try {
        if (spawned->output) {
            out_reader.emplace(executor, spawned->output.get());
            spawned->output.release();
        } else {
            out.ended = true;
        }
        if (spawned->errors) {
            err_reader.emplace(executor, spawned->errors.get());
            spawned->errors.release();
        } else {
            err.ended = true;
        }
        if (auto raw = open_pidfd(pid)) {
            pidfd.emplace(executor, raw.get());
            raw.release();
        }
        asio::steady_timer timer(executor, deadline);
        // Never expires by itself: a stop request cancels its wait, which ends that branch.
        asio::steady_timer stop_timer(executor, asio::steady_timer::time_point::max());
        if (stop != nullptr) {
            if (stop->requested()) {
                stop_timer.expires_at(asio::steady_timer::time_point::min());
            }
            stop->set_waker([&stop_timer] { stop_timer.cancel(); });
        }
        const StopHook unhook{stop};
        auto winner = co_await ((drain(out_reader ? &*out_reader : nullptr, out) &&
                                 drain(err_reader ? &*err_reader : nullptr, err) &&
                                 await_exit(pid, pidfd ? &*pidfd : nullptr, child_exit)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                stop_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // A cancellation from outside can end the reads before their end with the exit awaited.
        timer_won = winner.index() != 0 || !(out.ended && err.ended);
    } catch (const boost::system::system_error&) {
        // Cancelled from outside (the run lost a `||`), or an I/O failure of the runtime itself:
        // settle below with what is known.
        timer_won = true;
    }

    if (timer_won) {
        // From here on the run ends its child whatever happens outside; a cancellation already
        // received is forgotten, and any later one ignored.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        // Exit and deadline in the same wake-up: completion wins when the child has in fact
        // finished and both pipes are at their end.
        if (try_reap(pid, child_exit)) {
            if (out_reader) {
                read_available(out_reader->native_handle(), out, kFinalDrainLimit);
            }
            if (err_reader) {
                read_available(err_reader->native_handle(), err, kFinalDrainLimit);
            }
        }
        if (!(child_exit.reaped && out.ended && err.ended)) {
            co_await terminate(pid, command.group, pidfd ? &*pidfd : nullptr, child_exit);
            trace_child_end(command.program, pid, spawned->started, child_exit, true);
            co_return ChildTimedOut{};
        }
    }
    trace_child_end(command.program, pid, spawned->started, child_exit, false);
    co_return completed_child(child_exit, out, err);
}

asio::awaitable<ChildOutcome> run_with_deadline(std::string program,
                                                std::vector<std::string> arguments,
                                                std::chrono::milliseconds limit,
                                                std::ostream* flush_first) {
    ChildCommand command;
    command.program = std::move(program);
    command.arguments = std::move(arguments);
    co_return co_await run_with_deadline(std::move(command), limit, flush_first);
}

} // namespace tavrin::common
