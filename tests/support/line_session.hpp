// A program on pipes, spoken to one line at a time while it runs: for exchanges whose timing,
// order or process tree a test watches (a line protocol server, say).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

class LineSession {
public:
    // Starts `argv` (looked up on PATH) with `env` applied as RunOptions::env. Its standard error
    // is the test's own. Throws std::runtime_error when it cannot start.
    LineSession(const std::vector<std::string>& argv,
                const std::map<std::string, std::optional<std::string>>& env);
    // Kills the program (SIGKILL) unless it has been waited for.
    ~LineSession();
    LineSession(const LineSession&) = delete;
    LineSession& operator=(const LineSession&) = delete;

    // Writes `line` and a line feed, blocking until all of it is written.
    void send(std::string_view line);
    // Writes what the pipe takes now of `bytes` without blocking; how many bytes that was.
    std::size_t send_some(std::string_view bytes);
    // The next line it writes (line feed removed), waiting at most `wait`; nothing when none
    // came in time or its output ended.
    std::optional<std::string> next_line(std::chrono::milliseconds wait);
    void close_input();
    // Its exit status (128 + N for signal N), waiting at most `wait`; nothing when it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds wait);

    pid_t pid() const { return pid_; }
    // Its children now, from /proc.
    std::vector<pid_t> children() const;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool reaped_ = false;
};

// True while `pid` exists, zombies included (a zombie is a child nobody has reaped yet).
bool process_exists(pid_t pid);
// True while `pid` runs: a zombie does not count.
bool process_running(pid_t pid);

} // namespace tavrin::testing
