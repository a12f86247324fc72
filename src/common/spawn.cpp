// Starting, reaping and reading children with posix_spawn.
#include "common/spawn.hpp"

#include "common/error.hpp"
#include "common/platform.hpp"
#include "common/trace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Starts a child process with its standard streams wired to pipes or /dev/null, reads what it
// writes and collects its exit status. spawn_child hands back the pid and this process's pipe
// ends. read_available then moves output into a CapturedStream, while try_reap, terminate_and_reap
// or kill_and_reap fill a ChildExit. That ChildExit is the shared state of the reaping calls: once
// its reaped flag is set they leave the pid alone, because the system may already have given the
// number to another process. completed_child finally joins the exit and the two captured streams
// into one result.
extern char** environ;

namespace tavrin::common {

namespace {

// Owns the attribute object for one spawn. Copying is deleted because two owners would destroy the
// same attributes twice.
class SpawnAttributes {
public:
    explicit SpawnAttributes(ChildGroup group) {
        posix_spawnattr_init(&attr_);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec. Resetting SIGPIPE lets a child that writes
        // to a closed pipe end in the usual way, even if this process ignores the signal.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (group == ChildGroup::Own) {
            // Group 0 means a new process group whose id is the child's own pid. The value takes
            // effect only with POSIX_SPAWN_SETPGROUP among the flags, so the two lines belong
            // together.
            posix_spawnattr_setpgroup(&attr_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Moves a descriptor above 2, so that dup2 onto the child's fd 0, 1 and 2 cannot clobber one pipe
// with another when this process was started with those descriptors closed (and so that a dup2
// onto the same number does not leave close-on-exec set).
UniqueFd above_stdio(int fd) {
    if (fd > STDERR_FILENO || fd < 0) {
        return UniqueFd(fd);
    }
    // Owns the low descriptor so that it is closed on return, after the duplicate has been made.
    // If fcntl fails, the result holds -1 and make_pipe reports the error.
    UniqueFd low(fd);
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

bool set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Adds O_NONBLOCK to the flags already set instead of replacing them. The two ends of a pipe
    // carry separate status flags, so changing one leaves the other blocking.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A pipe with both ends close-on-exec; `ours` (0: the read end, 1: the write end) is
// non-blocking, the child's end stays blocking.
Result<Pipe, std::error_code> make_pipe(int ours) {
    int fds[2];
    if (!make_cloexec_pipe(fds)) {
        return unexpected(last_os_error());
    }
    Pipe pipe{above_stdio(fds[0]), above_stdio(fds[1])};
    if (!pipe.read_end || !pipe.write_end) {
        return unexpected(last_os_error());
    }
    if (!set_non_blocking(ours == 0 ? pipe.read_end.get() : pipe.write_end.get())) {
        return unexpected(last_os_error());
    }
    return pipe;
}

// The environment of this process without the variables no child may see: this run's payload,
// and the switch of this run's trace (a child of this same program would otherwise mix its own
// trace into the output it hands back).
std::vector<char*> child_environment() {
    constexpr std::string_view kHidden[] = {"TOOL_INPUT_JSON=", "TAVRIN_DEBUG="};
    std::vector<char*> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        // Each hidden name includes its "=", so TAVRIN_DEBUG=1 is dropped while a longer name such
        // as TAVRIN_DEBUG_X=1 is kept.
        if (std::none_of(std::begin(kHidden), std::end(kHidden), [variable](std::string_view h) {
                return variable.starts_with(h);
            })) {
            variables.push_back(*entry);
        }
    }
    variables.push_back(nullptr);
    return variables;
}

int signal_of(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Folds both kinds of ending into one number, as shells do: exit(3) gives 3 and SIGKILL (9) gives
// 137. Since exit(137) gives 137 too, ChildExit also carries the signal.
std::int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

} // namespace

Result<SpawnedChild, std::error_code> spawn_child(const ChildCommand& command) {
    SpawnFileActions actions;
    SpawnedChild child;
    std::optional<Pipe> input;
    std::optional<Pipe> output;
    std::optional<Pipe> errors;
    // With any other input choice no action is added for descriptor 0, so the child inherits this
    // process's standard input.
    if (command.input == ChildInput::Pipe) {
        auto made = make_pipe(1);
        if (!made) {
            return unexpected(made.error());
        }
        input.emplace(std::move(*made));
        // dup2 leaves the copy on descriptor 0 without close-on-exec, so it survives exec, while
        // the original pipe descriptors close there.
        posix_spawn_file_actions_adddup2(actions.get(), input->read_end.get(), STDIN_FILENO);
    } else if (command.input == ChildInput::Null) {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // Wires one output stream. A default error_code converts to false, which the callers below
    // read as success. The pipe is stored in the caller's optional because its descriptors must
    // stay open until the spawn call has run.
    const auto route = [&](ChildOutput where, int target, std::optional<Pipe>& pipe) {
        if (where == ChildOutput::Discard) {
            posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
            return std::error_code();
        }
        auto made = make_pipe(0);
        if (!made) {
            return made.error();
        }
        pipe.emplace(std::move(*made));
        posix_spawn_file_actions_adddup2(actions.get(), pipe->write_end.get(), target);
        return std::error_code();
    };
    if (const auto error = route(command.output, STDOUT_FILENO, output)) {
        return unexpected(error);
    }
    if (const auto error = route(command.errors, STDERR_FILENO, errors)) {
        return unexpected(error);
    }

    std::vector<std::string> args;
    args.reserve(command.arguments.size() + 1);
    args.push_back(command.program);
    args.insert(args.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // Pointers are taken only once args is complete, since growing the vector would move its
    // strings. args must also outlive the spawn call.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    SpawnAttributes attributes(command.group);
    auto environment = child_environment();
    // posix_spawnp searches PATH for a name without a slash; posix_spawn takes the program as a
    // path.
    const auto start = command.lookup == ProgramLookup::Path ? ::posix_spawnp : ::posix_spawn;
    const int spawned = start(&child.pid,
                              command.program.c_str(),
                              actions.get(),
                              attributes.get(),
                              argv.data(),
                              environment.data());
    // The posix_spawn functions return the error number itself, so errno is not consulted here.
    if (spawned != 0) {
        const std::error_code error(spawned, std::system_category());
        if (trace_enabled()) {
            trace("cannot start ",
                  command_line_text(command.program, command.arguments),
                  ": ",
                  error.message());
        }
        return unexpected(error);
    }
    child.started = std::chrono::steady_clock::now();
    if (trace_enabled()) {
        trace("start ",
              command_line_text(command.program, command.arguments),
              " (pid ",
              child.pid,
              ")");
    }
    // The child's ends close here; ours stay.
    if (input) {
        child.input = std::move(input->write_end);
    }
    // Only the read end is moved out; the write end stays in the optional and closes on return.
    // Were it kept open here, reading would never reach end of file after the child exits.
    if (output) {
        child.output = std::move(output->read_end);
    }
    if (errors) {
        child.errors = std::move(errors->read_end);
    }
    return child;
}

bool try_reap(pid_t pid, ChildExit& child_exit) {
    if (child_exit.reaped) {
        return true;
    }
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            child_exit = exit_from_status(status);
            return true;
        }
        // Zero means the child is still running; child_exit is left untouched so that the caller
        // can ask again.
        if (r == 0) {
            return false;
        }
        if (errno != EINTR) {
            // ECHILD: the child was reaped behind our back (SIGCHLD ignored); its code is lost.
            child_exit = ChildExit{true, -1, 0};
            return true;
        }
    }
}

UniqueFd open_pidfd(pid_t pid) {
    // Empty where the build has no pidfds, and where the kernel has none (ENOSYS) or a seccomp
    // filter refuses the call (EPERM, as on Android): the callers then poll for the exit.
    if (!pidfds_supported()) {
        return UniqueFd();
    }
    return open_pidfd_linux(pid);
}

void terminate_and_reap(pid_t pid,
                        ChildExit& child_exit,
                        std::chrono::milliseconds grace) noexcept {
    if (child_exit.reaped) {
        return;
    }
    // A grace of zero or less, or a SIGTERM that cannot be sent, skips the wait and goes straight
    // to SIGKILL.
    if (grace.count() > 0 && ::kill(pid, SIGTERM) == 0) {
        const auto pidfd = open_pidfd(pid);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!try_reap(pid, child_exit)) {
            // Rounds up so that 0.4 ms left becomes a 1 ms wait; rounding down would give poll a
            // zero timeout and spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            // A readable pidfd only wakes the loop early; try_reap still has to collect the
            // status. Without one the loop looks again every 10 ms, or sooner when less time is
            // left. The result of poll is not needed, since an interrupted wait just leads to
            // another check.
            if (pidfd) {
                pollfd exited{pidfd.get(), POLLIN, 0};
                ::poll(&exited, 1, static_cast<int>(left.count()));
            } else {
                ::poll(nullptr, 0, static_cast<int>(std::min(left, kExitPollInterval).count()));
            }
        }
    }
    // Returns at once when the loop above has already reaped the child.
    kill_and_reap(pid, child_exit);
}

void kill_and_reap(pid_t pid, ChildExit& child_exit) noexcept {
    // Until it is reaped, an exited child keeps its pid, so the signal below cannot reach an
    // unrelated process.
    if (child_exit.reaped) {
        return;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t r = 0;
    // Blocks until the child is gone and starts again when a signal handler interrupts the wait.
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    child_exit = r == pid ? exit_from_status(status) : ChildExit{true, -1, 0};
}

std::string child_exit_text(const ChildExit& child_exit) {
    if (!child_exit.reaped || child_exit.code < 0) {
        return "status lost";
    }
    // Tested before the exit code, because a child killed by signal 9 also has code 137 and would
    // otherwise read as "exit status 137".
    if (child_exit.signal != 0) {
        return "ended by signal " + std::to_string(child_exit.signal);
    }
    return "exit status " + std::to_string(child_exit.code);
}

ChildExit exit_from_status(int wait_status) {
    return ChildExit{true, exit_code_of(wait_status), signal_of(wait_status)};
}

void trace_child_end(const std::string& program,
                     pid_t pid,
                     std::chrono::steady_clock::time_point started,
                     const ChildExit& child_exit,
                     bool stopped) {
    if (!trace_enabled()) {
        return;
    }
    // Measured up to this call, so it includes any delay between the child's exit and its reaping.
    const auto ran = std::chrono::steady_clock::now() - started;
    if (stopped) {
        trace(program,
              " (pid ",
              pid,
              "): stopped after ",
              ran,
              " (",
              child_exit_text(child_exit),
              ")");
    } else {
        trace(program, " (pid ", pid, "): ", child_exit_text(child_exit), " after ", ran);
    }
}

void CapturedStream::take(const char* data, std::size_t size) {
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
    // held, room is 2: a chunk of 5 stores 2 bytes and sets truncated, while a chunk of exactly 2
    // fits and does not.
    const auto room = limit - std::min(limit, bytes.size());
    if (size > room) {
        truncated = true;
        size = room;
    }
    bytes.append(data, size);
}

void read_available(int fd, CapturedStream& stream, std::size_t budget) {
    std::array<char, 65536> buffer;
    std::size_t taken = 0;
    while (!stream.ended && taken < budget) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            stream.take(buffer.data(), static_cast<std::size_t>(n));
            // Counts bytes read, not bytes kept. A stream at its limit goes on being drained, so
            // the child does not block on a full pipe.
            taken += static_cast<std::size_t>(n);
        } else if (n == 0) {
            stream.ended = true;
        } else if (errno != EINTR) {
            // EAGAIN means the pipe is empty for now and the stream stays open; other errors end
            // it. EINTR never gets here and simply repeats the read.
            stream.ended = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
    }
}

ChildCompleted
completed_child(const ChildExit& child_exit, CapturedStream& out, CapturedStream& err) {
    // Moves the text out of both streams, so call it once, after reading is finished.
    return ChildCompleted{child_exit.code,
                          std::move(out.bytes),
                          std::move(err.bytes),
                          out.truncated,
                          err.truncated,
                          child_exit.signal};
}

} // namespace tavrin::common
