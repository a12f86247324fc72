// Blocking children: run to completion under a deadline, or held open for a line-based exchange.
// One poll loop over the pipes and a pidfd; without a pidfd the exit is polled every few ms.
#include "common/error.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/spawn.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <utility>

namespace tavrin::common {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds poll may wait until `deadline` (rounded up, so the deadline has passed on return);
// -1 without one.
int wait_ms(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    // A deadline that has passed gives 0, which callers take as the time-out without polling. With
    // 0.2 ms left the result is 1, and a very distant deadline is cut to INT_MAX so that it fits
    // poll's argument.
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

} // namespace

ChildOutcome run_child(const ChildCommand& command,
                       std::optional<std::chrono::milliseconds> limit) {
    auto spawned = spawn_child(command);
    if (!spawned) {
        return ChildStartFailed{spawned.error().message()};
    }
    const pid_t pid = spawned->pid;
    std::optional<Clock::time_point> deadline;
    if (limit) {
        deadline = Clock::now() + *limit;
    }
    const auto pidfd = open_pidfd(pid);
    progress::Wait waiting(command.waiting_for.empty() ? command.program : command.waiting_for);
    CapturedStream out{command.capture_limit};
    CapturedStream err{command.capture_limit};
    out.ended = !spawned->output;
    err.ended = !spawned->errors;
    ChildExit child_exit;

    for (;;) {
        try_reap(pid, child_exit);
        if (child_exit.reaped && out.ended && err.ended) {
            trace_child_end(command.program, pid, spawned->started, child_exit, false);
            return completed_child(child_exit, out, err);
        }
        int timeout = wait_ms(deadline);
        if (timeout == 0) {
            break;
        }
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        int out_slot = -1;
        int err_slot = -1;
        if (!out.ended) {
            out_slot = static_cast<int>(count);
            fds[count++] = {spawned->output.get(), POLLIN, 0};
        }
        if (!err.ended) {
            err_slot = static_cast<int>(count);
            fds[count++] = {spawned->errors.get(), POLLIN, 0};
        }
        if (!child_exit.reaped) {
            if (pidfd) {
                fds[count++] = {pidfd.get(), POLLIN, 0};
            } else {
                const int poll_ms = static_cast<int>(kExitPollInterval.count());
                timeout = timeout < 0 ? poll_ms : std::min(timeout, poll_ms);
            }
        }
        waiting.tick();
        if (timeout != -1) {
            timeout = waiting.poll_timeout(timeout);
        } else if (progress::active()) {
            timeout = waiting.poll_timeout(INT_MAX);
        }
        const int ready = ::poll(fds.data(), count, timeout);
        if (ready < 0 && errno != EINTR) {
            break; // cannot wait any more: settle below with what is known
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0) {
            read_available(spawned->output.get(), out);
        }
        if (err_slot >= 0 && fds[err_slot].revents != 0) {
            read_available(spawned->errors.get(), err);
        }
    }

    // The deadline: completion still wins when the child has in fact finished and its streams are
    // at their end.
    if (try_reap(pid, child_exit)) {
        if (!out.ended) {
            read_available(spawned->output.get(), out);
        }
        if (!err.ended) {
            read_available(spawned->errors.get(), err);
        }
        if (out.ended && err.ended) {
            trace_child_end(command.program, pid, spawned->started, child_exit, false);
            return completed_child(child_exit, out, err);
        }
    }
    terminate_and_reap(pid, child_exit);
    trace_child_end(command.program, pid, spawned->started, child_exit, true);
    return ChildTimedOut{};
}

Result<ChildSession, std::error_code> ChildSession::start(ChildCommand command) {
    command.input = ChildInput::Pipe;
    command.output = ChildOutput::Capture;
    command.errors = ChildOutput::Capture;
    auto spawned = spawn_child(command);
    if (!spawned) {
        return unexpected(spawned.error());
    }
    ChildSession session;
    session.pid_ = spawned->pid;
    session.program_ = std::move(command.program);
    session.started_ = spawned->started;
    session.input_ = std::move(spawned->input);
    session.output_ = std::move(spawned->output);
    session.errors_ = std::move(spawned->errors);
    return session;
}

ChildSession::ChildSession(ChildSession&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), program_(std::move(other.program_)),
      started_(other.started_), input_(std::move(other.input_)), output_(std::move(other.output_)),
      errors_(std::move(other.errors_)), pending_input_(std::move(other.pending_input_)),
      written_(other.written_), close_requested_(other.close_requested_),
      output_buffer_(std::move(other.output_buffer_)), errors_tail_limit_(other.errors_tail_limit_),
      errors_tail_(std::move(other.errors_tail_)), progress_(other.progress_) {}

ChildSession::~ChildSession() {
    terminate();
}

// Nothing is written until pump runs, through read_line, skip_line or finish_input. Sent bytes
// stay in pending_input_; written_ marks where the unsent ones begin.
void ChildSession::send(std::string_view bytes) {
    pending_input_.append(bytes);
}

void ChildSession::close_input() {
    close_requested_ = true;
    // With bytes still queued the descriptor stays open, and pump closes it after the last of
    // them.
    if (written_ == pending_input_.size()) {
        input_.reset();
    }
}

void ChildSession::abandon_input() noexcept {
    input_.reset();
    // The queue and written_ are reset together, so that written_ never exceeds the queue's size.
    pending_input_.clear();
    written_ = 0;
}

void ChildSession::terminate() noexcept {
    if (pid_ <= 0) {
        return;
    }
    ChildExit child_exit;
    terminate_and_reap(pid_, child_exit);
    trace_child_end(program_, pid_, started_, child_exit, true);
    pid_ = -1;
}

// Does one poll and at most one read or write per stream, so callers loop until their own
// condition holds. An empty result means only that the round went without error, not that any
// bytes moved.
std::optional<SessionError> ChildSession::pump(Clock::time_point deadline, bool read_output) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int input_slot = -1;
    int output_slot = -1;
    int errors_slot = -1;
    // An idle pipe is nearly always writable, so asking for POLLOUT with nothing queued would wake
    // poll at once each time.
    if (input_ && written_ < pending_input_.size()) {
        input_slot = static_cast<int>(count);
        fds[count++] = {input_.get(), POLLOUT, 0};
    }
    if (read_output && output_) {
        output_slot = static_cast<int>(count);
        fds[count++] = {output_.get(), POLLIN, 0};
    }
    if (errors_) {
        errors_slot = static_cast<int>(count);
        fds[count++] = {errors_.get(), POLLIN, 0};
    }
    int timeout = wait_ms(deadline);
    // The deadline is checked before polling, so output already waiting in the pipe is not read
    // once it has passed.
    if (timeout == 0) {
        return SessionError{SessionError::Kind::TimedOut, {}};
    }
    if (progress_ != nullptr) {
        progress_->tick();
        timeout = progress_->poll_timeout(timeout);
    }
    const int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0) {
        if (errno == EINTR) {
            // The caller's next round works out the remaining time afresh, so signals do not
            // extend the deadline.
            return std::nullopt;
        }
        return SessionError{SessionError::Kind::WaitFailed, last_os_error()};
    }
    if (input_slot >= 0 && fds[input_slot].revents != 0) {
        const auto n = ::write(
            input_.get(), pending_input_.data() + written_, pending_input_.size() - written_);
        if (n >= 0) {
            // A write may be partial: with 100 bytes queued and 60 taken, written_ is 60 and the
            // next round continues there.
            written_ += static_cast<std::size_t>(n);
            if (written_ == pending_input_.size() && close_requested_) {
                input_.reset();
            }
        } else if (errno != EAGAIN && errno != EINTR) {
            // Typically EPIPE: the child closed its input before taking everything.
            return SessionError{SessionError::Kind::WriteFailed, last_os_error()};
        }
    }
    if (output_slot >= 0 && fds[output_slot].revents != 0) {
        std::array<char, 8192> buffer;
        const auto n = ::read(output_.get(), buffer.data(), buffer.size());
        if (n > 0) {
            output_buffer_.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // The end of the output, or a read failure, leaves what was read so far.
            output_.reset();
        }
    }
    if (errors_slot >= 0 && fds[errors_slot].revents != 0) {
        read_errors();
    }
    return std::nullopt;
}

void ChildSession::read_errors() {
    std::array<char, 8192> buffer;
    const auto n = ::read(errors_.get(), buffer.data(), buffer.size());
    if (n > 0) {
        if (errors_tail_limit_ > 0) {
            errors_tail_.append(buffer.data(), static_cast<std::size_t>(n));
            // Trimming waits until the tail is over twice the limit, so not every read shifts the
            // string. With a limit of 1000, a tail of 1900 plus 300 new bytes makes 2200, and the
            // oldest 1200 go.
            if (errors_tail_.size() > 2 * errors_tail_limit_) {
                errors_tail_.erase(0, errors_tail_.size() - errors_tail_limit_);
            }
        }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Closing takes the stream out of later polls, which its hang-up would otherwise wake at
        // once.
        errors_.reset();
    }
}

// Polls standard error alone, so queued input and pending output do not move meanwhile. A failed
// poll ends it silently, since the tail only serves reports.
void ChildSession::drain_errors(Clock::time_point until) {
    while (errors_) {
        const int timeout = wait_ms(until);
        if (timeout == 0) {
            return;
        }
        pollfd readable{errors_.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready > 0) {
            read_errors();
        }
    }
}

std::optional<int> ChildSession::wait_for_exit(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto until = Clock::now() + grace;
    const auto pidfd = open_pidfd(pid_);
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            trace_child_end(program_, pid_, started_, exit_from_status(status), false);
            pid_ = -1;
            return status;
        }
        if (reaped < 0 && errno != EINTR) {
            return std::nullopt;
        }
        int timeout = wait_ms(until);
        if (timeout == 0) {
            return std::nullopt;
        }
        if (progress_ != nullptr) {
            progress_->tick();
            timeout = progress_->poll_timeout(timeout);
        }
        if (pidfd) {
            pollfd exited{pidfd.get(), POLLIN, 0};
            ::poll(&exited, 1, timeout);
        } else {
            ::poll(nullptr, 0, std::min(timeout, static_cast<int>(kExitPollInterval.count())));
        }
    }
}

// Serves lines from output_buffer_ and pumps for more only when it holds no line feed. Bytes after
// the line stay there for the next call, so one read can feed several lines.
Result<std::string, SessionError>
ChildSession::next_line(Clock::time_point deadline, std::size_t max_bytes, bool keep) {
    std::size_t scanned = 0;
    for (;;) {
        const auto newline = output_buffer_.find('\n', scanned);
        if (newline != std::string::npos) {
            // The limit includes the line feed: with max_bytes 5, "abcd\n" passes and "abcde\n"
            // fails. A line that is too long stays in the buffer, where skip_line can get past it.
            if (keep && newline + 1 > max_bytes) {
                return unexpected(SessionError{SessionError::Kind::LineTooLong, {}});
            }
            std::string line = keep ? output_buffer_.substr(0, newline + 1) : std::string();
            output_buffer_.erase(0, newline + 1);
            return line;
        }
        if (keep && output_buffer_.size() > max_bytes) {
            return unexpected(SessionError{SessionError::Kind::LineTooLong, {}});
        }
        if (!keep) {
            output_buffer_.clear(); // a skipped line is never held whole
        }
        // The next search starts at the new bytes, so a long line arriving in pieces is not
        // scanned again from its start.
        scanned = output_buffer_.size();
        if (!output_) {
            // Further calls after the end return "" at once, so a missing line feed is how a
            // caller recognises the end.
            return std::exchange(output_buffer_, std::string());
        }
        if (auto error = pump(deadline, true)) {
            return unexpected(*error);
        }
    }
}

Result<std::string, SessionError> ChildSession::read_line(Clock::time_point deadline,
                                                          std::size_t max_bytes) {
    return next_line(deadline, max_bytes, true);
}

std::optional<SessionError> ChildSession::skip_line(Clock::time_point deadline) {
    auto skipped = next_line(deadline, kNoCaptureLimit, false);
    if (!skipped) {
        return skipped.error();
    }
    return std::nullopt;
}

// Since output is not read here, a child that stops reading because its own output pipe is full
// holds this call until the deadline.
std::optional<SessionError> ChildSession::finish_input(Clock::time_point deadline) {
    while (input_ && written_ < pending_input_.size()) {
        if (auto error = pump(deadline, false)) {
            return error;
        }
    }
    if (close_requested_) {
        input_.reset();
    }
    return std::nullopt;
}

} // namespace tavrin::common
