// Child processes: one way to start them (argv, standard input choice, captured output with a
// byte cap), run either to completion under a deadline (blocking, or awaited on the program's one
// runtime) or held open for a line-by-line exchange; the ssh remote command runner built on them;
// and the Base64 encoding used to carry data inside remote command lines.
#pragma once

#include "common/fd.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace tavrin::common {

namespace progress {
class Wait;
}

// Where the program is found.
enum class ProgramLookup {
    Path,  // on PATH, unless the name holds a '/'
    Exact, // the path as given, never searched for
};

// What the child reads as its standard input.
enum class ChildInput { Inherit, Null, Pipe };

// Whether the child leads a process group of its own. When it does, a stop at the deadline (or a
// ChildStop) signals the whole group, so what the child started ends with it.
enum class ChildGroup { Shared, Own };

// Where one of the child's output streams goes.
enum class ChildOutput { Capture, Discard };

inline constexpr std::size_t kNoCaptureLimit = std::numeric_limits<std::size_t>::max();
// What is kept of each captured stream unless a command says otherwise.
inline constexpr std::size_t kDefaultCaptureLimit = std::size_t{8} << 20;
// A child stopped at a deadline gets SIGTERM, then SIGKILL when it is still there this much later.
inline constexpr auto kTerminateGrace = std::chrono::milliseconds{500};

// Every child starts with the environment of this process minus TOOL_INPUT_JSON (the payload of
// this invocation is not theirs to read) and TAVRIN_DEBUG (the trace is this run's), with the
// default SIGPIPE disposition, and with none of our other descriptors. With the trace on, its
// command line and its end (status or signal, time) are traced.
struct ChildCommand {
    std::string program;
    std::vector<std::string> arguments; // after the program name, passed one by one, unchanged
    ProgramLookup lookup = ProgramLookup::Path;
    ChildInput input = ChildInput::Null;
    ChildOutput output = ChildOutput::Capture;
    ChildOutput errors = ChildOutput::Capture;
    // Bytes kept of each captured stream; the rest is read and dropped, so the child never stalls.
    std::size_t capture_limit = kDefaultCaptureLimit;
    ChildGroup group = ChildGroup::Shared;
    // What the progress line says the run waits for while the child runs; the program when empty.
    std::string waiting_for;
};

// The child ran to its end (and both of its captured streams were read to their end) in time.
struct ChildCompleted {
    // The exit status; 128 + N when the child was ended by signal N (the shell's convention).
    std::int32_t exit_code = 0;
    std::string stdout_text;       // the bytes written to standard output, up to the capture limit
    std::string stderr_text;       // the bytes written to standard error, up to the capture limit
    bool stdout_truncated = false; // more was written than the capture limit kept
    bool stderr_truncated = false;
    // N when signal N ended the child; 0 when it exited (an exit status above 128 included).
    int signal = 0;
};

// The child could not be started; `error` is the operating system's text
// (e.g. "No such file or directory" when the program is not on PATH).
struct ChildStartFailed {
    std::string error;
};

// The limit passed before the child finished. The child was terminated (SIGTERM, then SIGKILL
// after kTerminateGrace) and reaped; a grandchild that still holds its pipes is not ours to end.
struct ChildTimedOut {};

using ChildOutcome = std::variant<ChildCompleted, ChildStartFailed, ChildTimedOut>;

// Runs `command` to its end, blocking, with no limit when `limit` is empty. Captured streams are
// drained together while the exit is awaited. Never throws for a child's failure: every outcome
// is a ChildOutcome.
ChildOutcome run_child(const ChildCommand& command,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Lets the side that awaits run_with_deadline end the child before its deadline, the same way
// as at the deadline: SIGTERM, SIGKILL after kTerminateGrace, reaped, and the run reports
// ChildTimedOut. Used on the runtime's thread only; it must outlive the run it is passed to.
class ChildStop {
public:
    // Ends the child of the run this is passed to (now, or as soon as that run starts it).
    void request();
    bool requested() const noexcept { return requested_; }
    // For the run itself: what request() calls while the child runs; empty when there is none.
    void set_waker(std::function<void()> wake) { wake_ = std::move(wake); }

private:
    bool requested_ = false;
    std::function<void()> wake_;
};

// Starts `command` on the runtime; the deadline (now + `limit`) starts after a successful start;
// when the exit and the deadline arrive together, completion wins. `stop`, when given, can end
// the child earlier. Cancelled from outside (the losing side of `||`), the run still ends its
// child as at the deadline (SIGTERM, SIGKILL after kTerminateGrace, reaped) before it completes.
//
// Children never write to our stdout, but output that is buffered in this process should still
// come before anything a child causes to happen: pass the handler's `out` as `flush_first` and it
// is flushed right before the start. Awaited on the runtime; several calls may run at once.
boost::asio::awaitable<ChildOutcome> run_with_deadline(ChildCommand command,
                                                       std::chrono::milliseconds limit,
                                                       std::ostream* flush_first = nullptr,
                                                       ChildStop* stop = nullptr);

// run_with_deadline for `program` (looked up on PATH) with `arguments` and everything else as a
// ChildCommand has it by default.
boost::asio::awaitable<ChildOutcome> run_with_deadline(std::string program,
                                                       std::vector<std::string> arguments,
                                                       std::chrono::milliseconds limit,
                                                       std::ostream* flush_first = nullptr);

// Why an exchange with a child stopped short.
struct SessionError {
    enum class Kind {
        TimedOut,    // the deadline passed
        LineTooLong, // an output line grew beyond the caller's limit
        WriteFailed, // writing its input failed, e.g. EPIPE when it closed its input
        WaitFailed,  // waiting for it failed (poll)
    };
    Kind kind;
    std::error_code os_error; // for WriteFailed and WaitFailed
};

// A child held open for a line-based exchange over its standard streams (blocking). Its input
// and output are pipes whatever the command says; its standard error is read and dropped all
// along, so it can never stall on it. Its input is written while its output is read, so neither
// side can block the other. The child is terminated and reaped when the session ends.
class ChildSession {
public:
    using Clock = std::chrono::steady_clock;

    // Fails with the operating system's error when the child cannot be started.
    static Result<ChildSession, std::error_code> start(ChildCommand command);

    ChildSession(ChildSession&& other) noexcept;
    ChildSession& operator=(ChildSession&&) = delete;
    ChildSession(const ChildSession&) = delete;
    ChildSession& operator=(const ChildSession&) = delete;
    ~ChildSession();

    // Shows the session's waits on `wait` (ticked whenever the session wakes); nullptr: none.
    void watch(progress::Wait* wait) noexcept { progress_ = wait; }
    // Keeps the last `bytes` (about) of standard error for a failure report, instead of none.
    void keep_errors_tail(std::size_t bytes) noexcept { errors_tail_limit_ = bytes; }
    const std::string& errors_tail() const noexcept { return errors_tail_; }

    // Queues bytes for the child's input; they are written while output is awaited.
    void send(std::string_view bytes);
    // Closes the input once everything queued has been written.
    void close_input();
    // Closes the input at once, dropping whatever is still queued.
    void abandon_input() noexcept;

    // The next output line, its line feed included. When the output ends (or cannot be read any
    // more) first, whatever is left without a line feed, possibly "".
    Result<std::string, SessionError> read_line(Clock::time_point deadline, std::size_t max_bytes);
    // Reads past the next line without keeping it.
    std::optional<SessionError> skip_line(Clock::time_point deadline);
    // Writes what is still queued (and closes the input if asked); output is not read meanwhile.
    std::optional<SessionError> finish_input(Clock::time_point deadline);
    // Reads standard error until it ends or `until` passes.
    void drain_errors(Clock::time_point until);
    // Waits up to `grace` for the child to end by itself: its wait status (waitpid's) when it did,
    // and it is then reaped.
    std::optional<int> wait_for_exit(std::chrono::milliseconds grace);

    // Terminates the child (it may already have ended: SIGTERM, then SIGKILL after
    // kTerminateGrace) and reaps it, ignoring its status. Blocking.
    void terminate() noexcept;

    pid_t pid() const noexcept { return pid_; }

private:
    ChildSession() = default;
    // One wait for any of the streams, then whatever can be written or read without blocking.
    std::optional<SessionError> pump(Clock::time_point deadline, bool read_output);
    // One read of standard error; its end closes our end.
    void read_errors();
    Result<std::string, SessionError>
    next_line(Clock::time_point deadline, std::size_t max_bytes, bool keep);

    pid_t pid_ = -1;
    std::string program_;       // for the trace
    Clock::time_point started_; // for the trace
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd errors_;
    std::string pending_input_;
    std::size_t written_ = 0;
    bool close_requested_ = false;
    std::string output_buffer_;
    std::size_t errors_tail_limit_ = 0;
    std::string errors_tail_;
    progress::Wait* progress_ = nullptr;
};

// What a remote command left behind. Texts are UTF-8 (invalid bytes replaced by U+FFFD) and
// trimmed of Unicode White_Space at both ends.
struct RemoteOutput {
    std::string stdout_text; // empty when the command did not complete
    std::int32_t code = -1;  // ssh's exit code (the remote command's, or 255 for ssh's own
                             // failures); -1 when the command did not complete
    std::string stderr_text; // or, when it did not complete, why ("SSH timeout (12s)", or the
                             // operating system's text when ssh cannot start)
};
// A stream that went past the capture limit ends with this line.
inline constexpr std::string_view kTruncatedNote = "[output truncated after 8 MiB]";

// Limit of one remote command, from the start of ssh.
inline constexpr auto kSshTimeout = std::chrono::seconds{12};

// Runs `ssh -o ControlMaster=no -o ConnectTimeout=6 -o BatchMode=yes destination command` with a
// limit of kSshTimeout. `command` is one argument, interpreted by the remote account's shell:
// never put outside text into it unencoded. ssh reads nothing of ours: its input is /dev/null.
// Never fails: start failures and time-outs come back as a RemoteOutput with code -1. Awaited on
// the runtime; a timed-out ssh is terminated and reaped.
boost::asio::awaitable<RemoteOutput>
run_remote(std::string destination, std::string command, std::ostream* flush_first = nullptr);

// The ssh arguments run_remote passes (everything after the program name).
std::vector<std::string> remote_arguments(const std::string& destination,
                                          const std::string& command);

// Folds a child outcome into what run_remote reports.
RemoteOutput to_remote_output(const ChildOutcome& outcome);

// Standard Base64 (RFC 4648, "+/" alphabet) with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// Where the program search of posix_spawnp finds `name`: the first regular file this process may
// execute in the directories of `path_variable` (an empty entry is the current directory; nullptr,
// an unset PATH, means the C library's default "/bin:/usr/bin"). Nothing when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name, const char* path_variable);
// The same search over this process's PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Records the program name this process was started with (argv[0]), for this_program(); once,
// at the top of the run.
void set_invocation_name(std::string_view argv0);
// The executable file of this process: what `self_link` (/proc/self/exe) names while that file
// exists (not where there is no /proc, nor after the file was replaced: "... (deleted)"), else
// `argv0` found as a shell found it: with a '/', that path made absolute; else by the search of
// `path_variable`. Nothing when neither gives a file.
std::optional<std::filesystem::path> this_program(const std::filesystem::path& self_link,
                                                  std::string_view argv0,
                                                  const char* path_variable);
// The same with /proc/self/exe, the recorded argv[0] and this process's PATH.
std::optional<std::filesystem::path> this_program();

} // namespace tavrin::common
