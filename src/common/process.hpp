// Child processes with a deadline on the program's one runtime, the ssh remote command runner
// built on them, and the Base64 encoding used to carry data inside remote command lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::common {

// The child ran to its end (and both of its output streams were read to their end) in time.
struct ChildCompleted {
    // The exit status; 128 + N when the child was ended by signal N (the shell's convention).
    std::int32_t exit_code = 0;
    std::string stdout_text; // every byte written to standard output
    std::string stderr_text; // every byte written to standard error
};

// The child could not be started; `error` is the operating system's text
// (e.g. "No such file or directory" when the program is not on PATH).
struct ChildStartFailed {
    std::string error;
};

// The limit passed before the child finished. The child is left running; only our ends of its
// output pipes were closed.
struct ChildTimedOut {};

using ChildOutcome = std::variant<ChildCompleted, ChildStartFailed, ChildTimedOut>;

// Starts `program` (looked up on PATH) with `arguments` passed one by one, unchanged. Standard
// input is inherited; standard output and standard error go to pipes that are drained together
// while the exit is awaited, so a chatty child never stalls. The deadline (now + `limit`) starts
// after a successful start; when the exit and the deadline arrive together, completion wins.
// Never throws for a child's failure: every outcome is a ChildOutcome.
//
// Children never write to our stdout, but output that is buffered in this process should still
// come before anything a child causes to happen: pass the handler's `out` as `flush_first` and it
// is flushed right before the start. Awaited on the runtime; several calls may run at once.
boost::asio::awaitable<ChildOutcome> run_with_deadline(std::string program,
                                                       std::vector<std::string> arguments,
                                                       std::chrono::milliseconds limit,
                                                       std::ostream* flush_first = nullptr);

// What a remote command left behind. Texts are UTF-8 (invalid bytes replaced by U+FFFD) and
// trimmed of Unicode White_Space at both ends.
struct RemoteOutput {
    std::string stdout_text; // empty when the command did not complete
    std::int32_t code = -1;  // ssh's exit code (the remote command's, or 255 for ssh's own
                             // failures); -1 when the command did not complete
    std::string stderr_text; // or, when it did not complete, why ("SSH timeout (12s)", or the
                             // operating system's text when ssh cannot start)
};

// Limit of one remote command, from the start of ssh.
inline constexpr auto kSshTimeout = std::chrono::seconds{12};

// Runs `ssh -o ControlMaster=no -o ConnectTimeout=6 -o BatchMode=yes destination command` with a
// limit of kSshTimeout. `command` is one argument, interpreted by the remote account's shell:
// never put outside text into it unencoded. Never fails: start failures and time-outs come back
// as a RemoteOutput with code -1. Awaited on the runtime; a timed-out ssh is left running.
boost::asio::awaitable<RemoteOutput>
run_remote(std::string destination, std::string command, std::ostream* flush_first = nullptr);

// The ssh arguments run_remote passes (everything after the program name).
std::vector<std::string> remote_arguments(const std::string& destination,
                                          const std::string& command);

// Folds a child outcome into what run_remote reports.
RemoteOutput to_remote_output(const ChildOutcome& outcome);

// Standard Base64 (RFC 4648, "+/" alphabet) with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

} // namespace tavrin::common
