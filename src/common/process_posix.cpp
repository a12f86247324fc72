// Child processes on POSIX: posix_spawnp with two output pipes, the exit awaited through a pidfd,
// all on the runtime's one thread. Boost.Process is avoided on purpose: on one thread its exit
// wait can fall into a blocking waitpid and miss deadlines. Another platform provides its own
// run_with_deadline in a file of its own; everything else of the process layer is portable.
#include "common/process.hpp"

#ifndef _WIN32

#include "common/error.hpp"
#include "common/progress.hpp"
#include "common/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>

extern char** environ;

namespace tavrin::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Polling interval when the kernel has no pidfd_open (before Linux 5.3).
constexpr auto kExitPollInterval = std::chrono::milliseconds{10};
// After a deadline, at most this much is still read from a pipe whose writer has exited.
constexpr std::size_t kFinalDrainLimit = std::size_t{16} << 20;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// Moves a descriptor above 2, so that dup2 onto the child's fd 1 and 2 cannot clobber one pipe
// with the other when this process was started with those descriptors closed.
int above_stdio(int fd) {
    if (fd > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// A pipe with both ends close-on-exec; our read end is non-blocking, the child's write end stays
// blocking.
std::optional<Pipe> make_pipe(int& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return std::nullopt;
    }
    Fd read_end(above_stdio(fds[0]));
    Fd write_end(above_stdio(fds[1]));
    if (read_end.get() < 0 || write_end.get() < 0) {
        error = errno;
        return std::nullopt;
    }
    const int flags = ::fcntl(read_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        error = errno;
        return std::nullopt;
    }
    return Pipe{std::move(read_end), std::move(write_end)};
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

std::int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

struct Stream {
    std::string bytes;
    bool ended = false;
};

struct Exit {
    bool reaped = false;
    std::int32_t code = -1;
};

// True once the child is reaped (or cannot be waited for any more).
bool try_reap(pid_t pid, Exit& child_exit) {
    if (child_exit.reaped) {
        return true;
    }
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            child_exit = Exit{true, exit_code_of(status)};
            return true;
        }
        if (r == 0) {
            return false;
        }
        if (errno != EINTR) {
            // ECHILD: the child was reaped behind our back (SIGCHLD ignored); its code is lost.
            child_exit = Exit{true, -1};
            return true;
        }
    }
}

asio::awaitable<void> drain(asio::readable_pipe& pipe, Stream& stream) {
    std::array<char, 65536> buffer;
    for (;;) {
        auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                        asio::as_tuple(asio::use_awaitable));
        stream.bytes.append(buffer.data(), n);
        if (error) {
            // End of file, or a read error that ends the stream just the same; a cancellation
            // (the deadline) leaves the stream open.
            stream.ended = error != asio::error::operation_aborted;
            co_return;
        }
    }
}

asio::awaitable<void>
await_exit(pid_t pid, asio::posix::stream_descriptor* pidfd, Exit& child_exit) {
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

// After the deadline: whatever the writer left in a pipe is still ours when the writer is gone.
void drain_now(int fd, Stream& stream) {
    std::array<char, 65536> buffer;
    std::size_t taken = 0;
    while (!stream.ended && taken < kFinalDrainLimit) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            stream.bytes.append(buffer.data(), static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
        } else if (n == 0) {
            stream.ended = true;
        } else if (errno != EINTR) {
            stream.ended = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
    }
}

} // namespace

asio::awaitable<ChildOutcome> run_with_deadline(std::string program,
                                                std::vector<std::string> arguments,
                                                std::chrono::milliseconds limit,
                                                std::ostream* flush_first) {
    auto executor = co_await asio::this_coro::executor;
    if (flush_first != nullptr) {
        flush_first->flush();
    }

    int error = 0;
    auto out_pipe = make_pipe(error);
    if (!out_pipe) {
        co_return ChildStartFailed{os_error_text(error)};
    }
    auto err_pipe = make_pipe(error);
    if (!err_pipe) {
        co_return ChildStartFailed{os_error_text(error)};
    }

    // Register our ends with the runtime before the start, so that nothing can fail between the
    // start and the wait.
    std::optional<asio::readable_pipe> out_reader;
    std::optional<asio::readable_pipe> err_reader;
    try {
        out_reader.emplace(executor, out_pipe->read_end.get());
        out_pipe->read_end.release();
        err_reader.emplace(executor, err_pipe->read_end.get());
        err_pipe->read_end.release();
    } catch (const std::system_error& e) {
        co_return ChildStartFailed{e.code().message()};
    }

    SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write_end.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write_end.get(), 2);
    SpawnAttributes attributes;
    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(program);
    for (auto& a : arguments) {
        args.push_back(std::move(a));
    }
    auto argv = make_argv(args);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(
        &pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    out_pipe->write_end.reset();
    err_pipe->write_end.reset();
    if (spawned != 0) {
        co_return ChildStartFailed{os_error_text(spawned)};
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    const progress::Wait waiting(executor, program);

    std::optional<asio::posix::stream_descriptor> pidfd;
    if (const int raw = open_pidfd(pid); raw >= 0) {
        try {
            pidfd.emplace(executor, raw);
        } catch (const std::system_error&) {
            ::close(raw); // falls back to polling
        }
    }

    Stream out;
    Stream err;
    Exit child_exit;
    asio::steady_timer timer(executor, deadline);
    bool timer_won = false;
    try {
        auto winner = co_await ((drain(*out_reader, out) && drain(*err_reader, err) &&
                                 await_exit(pid, pidfd ? &*pidfd : nullptr, child_exit)) ||
                                timer.async_wait(asio::use_awaitable));
        timer_won = winner.index() == 1;
    } catch (const std::system_error&) {
        // An I/O failure of the runtime itself: settle below with what is known.
        timer_won = true;
    }

    if (timer_won) {
        // Exit and deadline in the same wake-up: completion wins when the child has in fact
        // finished and both pipes are at their end.
        if (try_reap(pid, child_exit)) {
            drain_now(out_reader->native_handle(), out);
            drain_now(err_reader->native_handle(), err);
        }
        if (!(child_exit.reaped && out.ended && err.ended)) {
            // The child keeps running; closing our read ends is all we do.
            co_return ChildTimedOut{};
        }
    }
    co_return ChildCompleted{child_exit.code, std::move(out.bytes), std::move(err.bytes)};
}

} // namespace tavrin::common

#endif // _WIN32
