// The POSIX half of the process layer shared by its blocking and its awaited runners: starting a
// child with posix_spawn, reaping it, reading its pipes and ending it. Not for use outside common.
#pragma once

#include "common/fd.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace tavrin::common {

// A started child and our ends of its pipes (each empty unless that stream is a pipe). The
// output ends are non-blocking, and so is the input end.
struct SpawnedChild {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
};

// Starts `command` as ChildCommand describes. Fails with the operating system's error.
Result<SpawnedChild, std::error_code> spawn_child(const ChildCommand& command);

// What is known of a child's end.
struct ChildExit {
    bool reaped = false;
    std::int32_t code = -1; // 128 + N for signal N; -1 when the status was lost
    int signal = 0;         // N when the child was ended by signal N
};

// How a child ended, for the trace: "exit status 0", "ended by signal 9", "status lost".
std::string child_exit_text(const ChildExit& child_exit);

// What waitpid's `wait_status` says of a reaped child.
ChildExit exit_from_status(int wait_status);

// The trace line of a child that ended: its program, pid, how it ended (`stopped`: at its
// deadline or at a request) and how long it ran since `started`. Nothing when the trace is off.
void trace_child_end(const std::string& program,
                     pid_t pid,
                     std::chrono::steady_clock::time_point started,
                     const ChildExit& child_exit,
                     bool stopped);

// True once the child is reaped (or cannot be waited for any more: its status is then lost).
bool try_reap(pid_t pid, ChildExit& child_exit);

// A descriptor that becomes readable when the child exits; empty where the kernel has none
// (before Linux 5.3).
UniqueFd open_pidfd(pid_t pid);

// Polling interval for a child's exit without a pidfd.
inline constexpr auto kExitPollInterval = std::chrono::milliseconds{10};

// Unless the child is reaped already: SIGTERM, up to `grace` for it to exit, then SIGKILL; and
// reaps it (blocking).
void terminate_and_reap(pid_t pid,
                        ChildExit& child_exit,
                        std::chrono::milliseconds grace = kTerminateGrace) noexcept;

// SIGKILL, unless the child is reaped already, and reaps it (blocking).
void kill_and_reap(pid_t pid, ChildExit& child_exit) noexcept;

// One captured output stream.
struct CapturedStream {
    explicit CapturedStream(std::size_t limit_bytes) : limit(limit_bytes) {}

    std::size_t limit;
    std::string bytes;
    bool ended = false;
    bool truncated = false;

    // Keeps what fits under the limit and drops the rest.
    void take(const char* data, std::size_t size);
};

// Reads what a non-blocking pipe holds now, at most `budget` bytes; marks the stream ended at its
// end or on a read error.
void read_available(int fd, CapturedStream& stream, std::size_t budget = kNoCaptureLimit);

// The outcome of a child that ended by itself: its exit and what it wrote, moved out of `out`
// and `err`.
ChildCompleted
completed_child(const ChildExit& child_exit, CapturedStream& out, CapturedStream& err);

} // namespace tavrin::common
