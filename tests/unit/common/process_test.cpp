#include "common/output.hpp"
#include "common/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace tavrin::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Runs one task on a fresh single-threaded runtime, as the entry point does.
template <class T> T run_on_runtime(asio::awaitable<T> task) {
    asio::io_context ctx(1);
    std::optional<T> result;
    std::exception_ptr failure;
    // The handler runs on the thread inside ctx.run(), so the captured locals need no locking and
    // outlive it.
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        result = std::move(value);
    });
    // Returns once no work is left, which means the completion handler has run and either failure
    // or result is set.
    ctx.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

ChildOutcome run_sh(const std::string& script, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> args = {"-c", script};
    return run_on_runtime(run_with_deadline("sh", std::move(args), limit));
}

// The reference points into the outcome. Callers that keep it must hold the outcome in a variable;
// passing a temporary is fine only when the result is used within the same expression. Any other
// outcome throws, which fails the test and names the alternative by its index.
const ChildCompleted& completed(const ChildOutcome& outcome) {
    const auto* done = std::get_if<ChildCompleted>(&outcome);
    if (done == nullptr) {
        throw std::runtime_error("the child did not complete, outcome index " +
                                 std::to_string(outcome.index()));
    }
    return *done;
}

bool is_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which is in parentheses and may itself contain
    // some, so the last one is searched for. In "42 (sh) S 1" it is at index 6 and the state at 8.
    // A process that is gone leaves the line empty and counts as not running, as does a zombie
    // (Z).
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const std::filesystem::path& file) {
    // Polls for about two seconds, because the file may be missing or still empty when first
    // opened. Returns 0 if no pid turns up, so callers must check before using it: kill() with pid
    // 0 addresses the whole process group.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) {
            return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(RunWithDeadline, CompletedCarriesCodeAndBothStreamsByteExact) {
    // The raw string leaves the escapes to the shell's printf, which turns \0 into a NUL byte and
    // \377 into 0xff.
    const auto outcome = run_sh(R"(printf 'out\n\0x'; printf '\377err' >&2; exit 3)");
    const auto& done = completed(outcome);
    EXPECT_EQ(done.exit_code, 3);
    EXPECT_EQ(done.stdout_text, std::string("out\n\0x", 6));
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "e" of "err" would become part of it.
    EXPECT_EQ(done.stderr_text,
              "\xff"
              "err");
}

TEST(RunWithDeadline, ArgumentsArriveOneByOneUnchanged) {
    std::vector<std::string> args = {
        "%s|", "", "two words", "q\"uo'te $(echo no); `x` *", "line\nbreak", "Привет 👋"};
    // printf reuses its format for each remaining argument, so every one ends in a bar. The empty
    // argument yields the leading bar; had it been dropped, the text would start with "two words".
    const auto want = std::string("|two words|q\"uo'te $(echo no); `x` *|line\nbreak|Привет 👋|");
    auto outcome = run_on_runtime(run_with_deadline("printf", args, 5s));
    EXPECT_EQ(completed(outcome).stdout_text, want);
}

TEST(RunWithDeadline, MegabytesOnBothStreamsDoNotStall) {
    // Interleaved writes far beyond a pipe's capacity on both streams: a runner that reads one
    // stream at a time, or only after the exit, deadlocks here until the limit.
    const auto start = Clock::now();
    const auto outcome = run_on_runtime(
        run_with_deadline("python3",
                          {"-c",
                           "import sys\n"
                           "for i in range(80):\n"
                           "    sys.stdout.buffer.write(b'o' * 65536); sys.stdout.flush()\n"
                           "    sys.stderr.buffer.write(b'e' * 65536); sys.stderr.flush()\n"},
                          20s));
    const auto& done = completed(outcome);
    EXPECT_EQ(done.exit_code, 0);
    // 80 blocks of 65536 bytes make 5242880 per stream, still below the default capture limit, so
    // the whole text can be compared.
    EXPECT_EQ(done.stdout_text, std::string(80 * 65536, 'o'));
    EXPECT_EQ(done.stderr_text, std::string(80 * 65536, 'e'));
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(RunWithDeadline, StartFailureCarriesTheSystemText) {
    TempDir dir;
    const auto not_executable = dir / "not-executable";
    testing::write_file(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::string program;
        std::string_view want;
    };
    // The first name is looked for and not found; the second file exists but has mode 0644,
    // without any execute bit.
    const Case cases[] = {
        {"tavrin-no-such-program", "No such file or directory"},
        {not_executable.string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto start = Clock::now();
        const auto outcome = run_on_runtime(run_with_deadline(c.program, {}, 5s));
        const auto* failed = std::get_if<ChildStartFailed>(&outcome);
        ASSERT_NE(failed, nullptr) << outcome.index();
        EXPECT_EQ(failed->error, c.want);
        // A failed start is reported at once and does not use up the 5s limit.
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

// Both runners: the blocking one and the one awaited on the runtime.
struct Runner {
    const char* name;
    // Takes the command by value, so the awaited runner can move it into its coroutine.
    std::function<ChildOutcome(ChildCommand, std::chrono::milliseconds)> run;
};
const Runner kRunners[] = {
    {"blocking",
     [](ChildCommand c, std::chrono::milliseconds limit) { return run_child(c, limit); }},
    {"awaited",
     [](ChildCommand c, std::chrono::milliseconds limit) {
         // The limit has the same meaning in both runners, so the tests that loop over them expect
         // identical outcomes and timings.
         return run_on_runtime(run_with_deadline(std::move(c), limit));
     }},
};

ChildCommand script(const std::string& text) {
    ChildCommand command;
    command.program = "sh";
    command.arguments = {"-c", text};
    return command;
}

TEST(RunWithDeadline, ExitBySignalIsReportedShellStyle) {
    for (const auto& runner : kRunners) {
        SCOPED_TRACE(runner.name);
        const auto signalled = runner.run(script("kill -TERM $$"), 20s);
        EXPECT_EQ(completed(signalled).exit_code, 128 + SIGTERM);
        EXPECT_EQ(completed(signalled).signal, SIGTERM);
        // The same status from an exit is no signal.
        const auto exited = runner.run(script("exit 143"), 20s);
        EXPECT_EQ(completed(exited).exit_code, 128 + SIGTERM);
        EXPECT_EQ(completed(exited).signal, 0);
    }
}

TEST(RunWithDeadline, TimedOutChildIsTerminatedThenKilledAndReaped) {
    for (const auto& runner : kRunners) {
        SCOPED_TRACE(runner.name);
        TempDir dir;
        const auto pid_file = dir / "pid";
        const auto note = dir / "note";
        // Ends on SIGTERM, leaving a note.
        auto start = Clock::now();
        // The shell runs a trap only after its current foreground command ends, so the loop sleeps
        // in steps of 0.05s to answer SIGTERM promptly.
        auto outcome = runner.run(script("trap 'echo term > \"" + note.string() +
                                         "\"; exit 0' TERM; echo $$ > '" + pid_file.string() +
                                         "'; echo partial; while :; do sleep 0.05; done"),
                                  300ms);
        auto elapsed = Clock::now() - start;
        // Still a time-out, although the trap makes the child exit with code 0 and some output had
        // been captured.
        EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(outcome)) << outcome.index();
        EXPECT_GE(elapsed, 300ms);
        EXPECT_LT(elapsed, 2s);
        pid_t pid = read_pid(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(is_running(pid));
        // Signal 0 only probes for existence. A zombie would still be found, so this is stricter
        // than is_running().
        EXPECT_EQ(::kill(pid, 0), -1); // reaped, not a zombie
        // The note proves that SIGTERM came first and that the child had time to act on it.
        EXPECT_EQ(testing::read_file(note), "term\n");

        // Ignores SIGTERM: killed after the grace.
        std::filesystem::remove(pid_file);
        start = Clock::now();
        // An ignored signal stays ignored across exec, so sleep does not react to SIGTERM either.
        // exec also keeps the pid, so the number in the file is that of sleep itself.
        outcome = runner.run(
            script("trap '' TERM; echo $$ > '" + pid_file.string() + "'; exec sleep 30"), 300ms);
        elapsed = Clock::now() - start;
        EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(outcome)) << outcome.index();
        // SIGKILL may follow only after the limit and the full grace have passed.
        EXPECT_GE(elapsed, 300ms + kTerminateGrace);
        EXPECT_LT(elapsed, 3s);
        // The file of the first child was removed before this start, so the pid can only be the
        // second child's.
        pid = read_pid(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::kill(pid, 0), -1);
    }
}

TEST(RunWithDeadline, StopEndsTheChildAndWithItsOwnGroupWhatItStarted) {
    struct Case {
        ChildGroup group;
        bool grandchild_survives;
    };
    for (const auto& c : {Case{ChildGroup::Shared, true}, Case{ChildGroup::Own, false}}) {
        SCOPED_TRACE(c.group == ChildGroup::Own ? "own group" : "shared group");
        TempDir dir;
        const auto pid_file = dir / "pid";
        ChildCommand command;
        command.program = "sh";
        command.arguments = {
            "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait", "stopped"};
        command.group = c.group;
        ChildStop stop;
        asio::io_context ctx(1);
        std::optional<ChildOutcome> outcome;
        asio::co_spawn(ctx,
                       run_with_deadline(command, 20s, nullptr, &stop),
                       [&](std::exception_ptr, ChildOutcome o) { outcome = std::move(o); });
        // The request comes from the runtime's thread once the grandchild is there.
        asio::steady_timer poll(ctx);
        std::function<void()> request_when_started = [&] {
            if (!std::filesystem::exists(pid_file) || std::filesystem::file_size(pid_file) == 0) {
                poll.expires_after(10ms);
                poll.async_wait([&](std::error_code) { request_when_started(); });
                return;
            }
            stop.request();
        };
        request_when_started();
        const auto start = Clock::now();
        ctx.run();
        EXPECT_LT(Clock::now() - start, 3s);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(*outcome)) << outcome->index();
        const auto grandchild = read_pid(pid_file);
        ASSERT_GT(grandchild, 0);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(is_running(grandchild), c.grandchild_survives);
        if (is_running(grandchild)) {
            ::kill(grandchild, SIGKILL);
        }
    }
    // A stop requested before the run starts ends it at once.
    ChildStop early;
    early.request();
    std::vector<std::string> args = {"30"};
    ChildCommand sleeper;
    sleeper.program = "sleep";
    sleeper.arguments = args;
    const auto start = Clock::now();
    const auto outcome = run_on_runtime(run_with_deadline(sleeper, 20s, nullptr, &early));
    EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(outcome));
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(RunWithDeadline, ARunCancelledFromOutsideStillEndsAndReapsItsChild) {
    using namespace asio::experimental::awaitable_operators;
    // The run loses a `||`: while it waits for the child, and in the grace after a stop, when
    // the child (ignoring SIGTERM) is still there.
    struct Case {
        const char* name;
        bool stop_first;
    };
    for (const auto& c : {Case{"while waiting", false}, Case{"in the grace", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto pid_file = dir / "pid";
        const auto command =
            script("trap '' TERM; echo $$ > '" + pid_file.string() + "'; exec sleep 30");
        ChildStop stop;
        asio::io_context ctx(1);
        auto other = [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(ctx);
            while (!std::filesystem::exists(pid_file) ||
                   std::filesystem::file_size(pid_file) == 0) {
                pause.expires_after(10ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            if (c.stop_first) {
                stop.request();
                pause.expires_after(100ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        };
        bool ended = false;
        asio::co_spawn(ctx,
                       run_with_deadline(command, 20s, nullptr, &stop) || other(),
                       [&](std::exception_ptr, const auto&) { ended = true; });
        const auto start = Clock::now();
        ctx.run();
        const auto elapsed = Clock::now() - start;
        EXPECT_TRUE(ended);
        const pid_t pid = read_pid(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::kill(pid, 0), -1) << "the child is still there, or a zombie";
        if (::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (c.stop_first) {
            EXPECT_GE(elapsed, kTerminateGrace) << "killed before its grace";
        }
        EXPECT_LT(elapsed, 3s);
    }
}

TEST(RunWithDeadline, ChildrenNeverSeeTheToolInput) {
    ::setenv("TOOL_INPUT_JSON", "{\"secret\":1}", 1);
    ::setenv("TAVRIN_TEST_KEPT", "kept", 1);
    for (const auto& runner : kRunners) {
        SCOPED_TRACE(runner.name);
        const auto outcome =
            runner.run(script("echo \"${TOOL_INPUT_JSON-unset} ${TAVRIN_TEST_KEPT-unset}\""), 5s);
        // "${NAME-unset}" falls back only when the variable does not exist; one that was merely
        // blanked would print nothing. The second variable shows that the rest of the environment
        // is still passed on.
        EXPECT_EQ(completed(outcome).stdout_text, "unset kept\n");
    }
    ::unsetenv("TOOL_INPUT_JSON");
    ::unsetenv("TAVRIN_TEST_KEPT");
}

TEST(RunWithDeadline, CapturedStreamsKeepEightMebibytesByDefault) {
    for (const auto& runner : kRunners) {
        SCOPED_TRACE(runner.name);
        // A child streaming without end: drained (not stalled) until the limit ends it.
        const auto endless = runner.run(script("exec cat /dev/zero"), 1s);
        EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(endless)) << endless.index();

        // 9000000 bytes are just over 8 MiB (8388608), so standard output is cut. Standard error
        // has its own allowance, and its 10 bytes stay complete.
        const auto outcome =
            runner.run(script("head -c 9000000 /dev/zero; head -c 10 /dev/zero >&2"), 20s);
        const auto& done = completed(outcome);
        EXPECT_EQ(done.stdout_text.size(), kDefaultCaptureLimit);
        EXPECT_TRUE(done.stdout_truncated);
        EXPECT_EQ(done.stderr_text.size(), 10u);
        EXPECT_FALSE(done.stderr_truncated);
    }
}

TEST(RunWithDeadline, WaitsForExitAndBothStreamsToEnd) {
    struct Case {
        std::string_view what;
        std::string script;
    };
    // Completion takes three events: the exit and the end of each stream. Each script holds back
    // one of them for 5s, far beyond the 300ms limit.
    const Case cases[] = {
        // Streams closed early, exit late.
        {"closed streams", "exec >&- 2>&-; exec sleep 5"},
        // Exited, but a grandchild still holds standard output open.
        {"inherited pipe", "sleep 5 & echo started"},
        // Exited, but a grandchild still holds standard error open.
        {"inherited stderr", "sleep 5 >/dev/null & echo started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        const auto outcome = run_sh(c.script, 300ms);
        EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(outcome)) << outcome.index();
        // Well under the 5s for which the sleeping process would hold things up, so the runner
        // does not wait for a grandchild to let go of the pipe.
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

TEST(RunWithDeadline, CompletionWinsWhenExitAndDeadlineMeet) {
    // Once the waits are armed, the thread is blocked while the child finishes and the deadline
    // passes, so the exit, the ends of both streams and the deadline are all ready at the same
    // wake-up.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        asio::io_context ctx(1);
        std::optional<ChildOutcome> outcome;
        // The child is done after about 50ms and the deadline falls at 100ms, both inside the
        // blocked span from about 20ms to 320ms.
        std::vector<std::string> args = {"-c", "sleep 0.05; printf done; printf warn >&2; exit 4"};
        asio::co_spawn(ctx,
                       run_with_deadline("sh", std::move(args), 100ms),
                       [&](std::exception_ptr, ChildOutcome o) { outcome = std::move(o); });
        asio::steady_timer armed(ctx, 20ms);
        // The callback runs on the only thread that serves ctx, so sleeping in it keeps every
        // other handler from running.
        armed.async_wait([](auto) { std::this_thread::sleep_for(300ms); });
        ctx.run();
        ASSERT_TRUE(outcome);
        const auto& done = completed(*outcome);
        // Even though the deadline has passed by then, a finished child is reported as completed,
        // with its code and both texts whole.
        EXPECT_EQ(done.exit_code, 4);
        EXPECT_EQ(done.stdout_text, "done");
        EXPECT_EQ(done.stderr_text, "warn");
    }
}

TEST(RunWithDeadline, ParallelChildrenOverlap) {
    asio::io_context ctx(1);
    int finished = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> args = {"0.5"};
        asio::co_spawn(ctx,
                       run_with_deadline("sleep", std::move(args), 5s),
                       [&](std::exception_ptr, ChildOutcome o) {
                           // Both handlers run on the thread inside ctx.run(), so a plain counter
                           // will do.
                           finished += std::holds_alternative<ChildCompleted>(o) ? 1 : 0;
                       });
    }
    ctx.run();
    EXPECT_EQ(finished, 2);
    // One after the other, the two children would need at least 1s.
    EXPECT_LT(Clock::now() - start, 900ms);
}

TEST(RunWithDeadline, ChildReadsNoInputOfOursAndGetsDefaultSigpipe) {
    // An ignored signal is inherited through exec, so without a reset in the child it would start
    // with SIGPIPE ignored too.
    std::signal(SIGPIPE, SIG_IGN); // as the program itself does
    const auto outcome =
        run_sh("readlink /proc/self/fd/0; sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status");
    const auto& text = completed(outcome).stdout_text;
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, newline), "/dev/null");
    // The second line is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13, so the
    // bit tested is 0x1000.
    const auto ignored = std::stoull(text.substr(newline + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << text;
}

TEST(RunWithDeadline, FlushesTheGivenStreamBeforeTheStart) {
    TempDir dir;
    const auto file = dir / "out.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
        // The inner scope destroys the stream and its buffer before the descriptor they write to
        // is closed.
        FdStreambuf buffer(fd);
        std::ostream out(&buffer);
        out << "written before the child";
        std::vector<std::string> args = {file.string()};
        const auto outcome = run_on_runtime(run_with_deadline("cat", std::move(args), 5s, &out));
        // The child reads the file itself, so the text can only be seen if the buffered stream was
        // flushed before the child started.
        EXPECT_EQ(completed(outcome).stdout_text, "written before the child");
    }
    ::close(fd);
}

// Sets only the program and its arguments; tests then change single fields such as the capture
// limit and leave the others at their defaults.
ChildCommand sh_command(const std::string& script) {
    ChildCommand command;
    command.program = "sh";
    command.arguments = {"-c", script};
    return command;
}

bool is_reaped(pid_t pid) {
    // Checks errno as well, because kill() also fails with EPERM when the process exists but may
    // not be signalled. A zombie still counts as existing.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(RunChild, CompletesWithCodeAndBothStreamsByteExact) {
    const auto outcome = run_child(sh_command("printf 'a\\0b\\n'; printf 'warn' >&2; exit 3"));
    const auto& done = completed(outcome);
    EXPECT_EQ(done.exit_code, 3);
    // The explicit length of 4 keeps the bytes after the NUL in the expected text.
    EXPECT_EQ(done.stdout_text, std::string("a\0b\n", 4));
    EXPECT_EQ(done.stderr_text, "warn");
    EXPECT_FALSE(done.stdout_truncated);
    EXPECT_FALSE(done.stderr_truncated);
    EXPECT_EQ(completed(run_child(sh_command("kill -TERM $$"))).exit_code, 128 + SIGTERM);
}

TEST(RunChild, InputAndDiscardedStreamsAreWiredAsAsked) {
    auto command = sh_command("readlink /proc/self/fd/0; readlink /proc/self/fd/2");
    command.input = ChildInput::Null;
    command.errors = ChildOutput::Discard;
    // The two readlink processes inherit the shell's descriptors, so they show what the child was
    // given. The captured output proves that discarding errors leaves standard output alone.
    EXPECT_EQ(completed(run_child(command)).stdout_text, "/dev/null\n/dev/null\n");

    // Assigning a fresh command resets input and errors to their defaults, so standard error is
    // captured again.
    command = sh_command("echo out; echo err >&2");
    command.output = ChildOutput::Discard;
    const auto discarded = run_child(command);
    const auto& done = completed(discarded);
    EXPECT_EQ(done.stdout_text, "");
    EXPECT_EQ(done.stderr_text, "err\n");
}

TEST(RunChild, CapturedStreamsStopAtTheLimitButAreDrainedToTheEnd) {
    // Far more than a pipe holds on both streams: a child blocked on a full pipe would never exit.
    auto command = sh_command("head -c 3000000 /dev/zero | tr '\\0' o; "
                              "head -c 2000000 /dev/zero | tr '\\0' e >&2; echo done >&2; exit 5");
    // Applies to each stream separately; bytes beyond it are read and dropped, so the child can go
    // on writing.
    command.capture_limit = 1000;
    const auto start = Clock::now();
    const auto outcome = run_child(command, 20s);
    const auto& done = completed(outcome);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(done.exit_code, 5); // it ran to its end
    EXPECT_EQ(done.stdout_text, std::string(1000, 'o'));
    EXPECT_EQ(done.stderr_text, std::string(1000, 'e'));
    EXPECT_TRUE(done.stdout_truncated);
    EXPECT_TRUE(done.stderr_truncated);

    command = sh_command("printf 12345");
    command.capture_limit = 5;
    const auto exact_outcome = run_child(command);
    const auto& exact = completed(exact_outcome);
    EXPECT_EQ(exact.stdout_text, "12345");
    // Exactly as many bytes as the limit is not a cut: the flag means that something was dropped,
    // not that the limit was reached.
    EXPECT_FALSE(exact.stdout_truncated);
}

TEST(RunChild, OverrunningChildIsKilledAndReaped) {
    TempDir dir;
    const auto pid_file = dir / "pid";
    const auto start = Clock::now();
    const auto outcome =
        run_child(sh_command("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), 300ms);
    const auto elapsed = Clock::now() - start;
    EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(outcome)) << outcome.index();
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 3s);
    const pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    // exec kept the shell's pid, so this checks the very process that was still sleeping at the
    // limit.
    EXPECT_TRUE(is_reaped(pid));

    // Exited, but a grandchild keeps standard output open: not complete either.
    const auto held = run_child(sh_command("sleep 5 & echo started"), 300ms);
    EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(held)) << held.index();
}

TEST(RunChild, StartFailuresCarryTheSystemTextAndExactPathsAreNotSearched) {
    ChildCommand missing;
    missing.program = "tavrin-no-such-program";
    const auto outcome = run_child(missing);
    ASSERT_TRUE(std::holds_alternative<ChildStartFailed>(outcome));
    EXPECT_EQ(std::get<ChildStartFailed>(outcome).error, "No such file or directory");

    ChildCommand exact;
    exact.program = "true"; // on PATH, but not in the working directory
    exact.lookup = ProgramLookup::Exact;
    const auto exact_outcome = run_child(exact);
    // With an exact lookup the name is taken as a path, so "true" fails to start although a search
    // would find it.
    ASSERT_TRUE(std::holds_alternative<ChildStartFailed>(exact_outcome)) << exact_outcome.index();
}

TEST(RunWithDeadline, CapturedStreamsStopAtTheLimit) {
    auto command = sh_command("head -c 2000000 /dev/zero | tr '\\0' o; echo err >&2");
    command.capture_limit = 100;
    const auto outcome = run_on_runtime(run_with_deadline(std::move(command), 20s));
    const auto& done = completed(outcome);
    EXPECT_EQ(done.stdout_text, std::string(100, 'o'));
    EXPECT_TRUE(done.stdout_truncated);
    EXPECT_EQ(done.stderr_text, "err\n");
    EXPECT_FALSE(done.stderr_truncated);
}

// An echo server: answers each input line with "got LINE", and says "bye" when its input ends.
ChildCommand echo_server() {
    // "IFS=" and "-r" keep blanks and backslashes in each line as sent. After "bye" the shell
    // becomes a sleep with the same pid, so the output stays open and the session has to end the
    // child itself.
    return sh_command(
        "while IFS= read -r line; do echo \"got $line\"; done; echo bye; exec sleep 30");
}

TEST(ChildSession, ExchangesLinesWhileWritingInput) {
    auto session = ChildSession::start(echo_server());
    ASSERT_TRUE(session) << session.error().message();
    const auto deadline = Clock::now() + 10s;
    // Far more input than a pipe holds, so the answers must be read while it is written.
    std::string input;
    for (int i = 0; i < 20000; ++i) {
        input += "line " + std::to_string(i) + "\n";
    }
    session->send(input);
    session->close_input();
    EXPECT_FALSE(session->skip_line(deadline));
    EXPECT_EQ(session->read_line(deadline, 100).value(), "got line 1\n");
    for (int i = 2; i < 20000; ++i) {
        ASSERT_FALSE(session->skip_line(deadline)) << i;
    }
    EXPECT_FALSE(session->finish_input(deadline));
    EXPECT_EQ(session->read_line(deadline, 100).value(), "bye\n");
    // Taken before terminate(), so that the process can still be probed afterwards.
    const pid_t pid = session->pid();
    session->terminate();
    EXPECT_TRUE(is_reaped(pid));
}

TEST(ChildSession, ReportsEachWayAnExchangeStopsShort) {
    const auto deadline = [] { return Clock::now() + 300ms; };
    {
        auto silent = ChildSession::start(sh_command("exec sleep 30"));
        ASSERT_TRUE(silent);
        const auto start = Clock::now();
        const auto line = silent->read_line(deadline(), 100);
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error().kind, SessionError::Kind::TimedOut);
        EXPECT_LT(Clock::now() - start, 2s);
    }
    {
        // The format pads the zero to 200 digits, twice the 100 bytes that the read below allows.
        auto chatty = ChildSession::start(sh_command("printf '%0200d\\n' 0; exec sleep 30"));
        ASSERT_TRUE(chatty);
        const auto line = chatty->read_line(Clock::now() + 5s, 100);
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error().kind, SessionError::Kind::LineTooLong);
    }
    {
        auto deaf = ChildSession::start(sh_command("exec 0<&-; exec sleep 30"));
        ASSERT_TRUE(deaf);
        std::signal(SIGPIPE, SIG_IGN); // as the program itself does
        // 1 MiB is more than a pipe holds, so the write cannot complete unread even if it begins
        // before the shell has closed its input. With SIGPIPE ignored, the broken pipe shows up as
        // an error and does not kill the test process.
        deaf->send(std::string(1 << 20, 'x'));
        deaf->close_input();
        // send() itself reports nothing here; the failed write surfaces when the input is
        // finished.
        const auto error = deaf->finish_input(Clock::now() + 5s);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, SessionError::Kind::WriteFailed);
        EXPECT_EQ(error->os_error, std::errc::broken_pipe);
    }
    {
        // The output ends: what is left comes back without a line feed, then "".
        auto brief = ChildSession::start(sh_command("printf 'one\\ntwo'; echo noise >&2"));
        ASSERT_TRUE(brief);
        EXPECT_EQ(brief->read_line(Clock::now() + 5s, 100).value(), "one\n");
        EXPECT_EQ(brief->read_line(Clock::now() + 5s, 100).value(), "two");
        // An empty result marks the end of the output. It cannot be confused with an empty line,
        // which would still carry its line feed. The noise on standard error never shows up among
        // the lines.
        EXPECT_EQ(brief->read_line(Clock::now() + 5s, 100).value(), "");
    }
    ChildCommand missing;
    missing.program = "/nonexistent/server";
    missing.lookup = ProgramLookup::Exact;
    const auto failed = ChildSession::start(missing);
    ASSERT_FALSE(failed);
    // A start failure arrives as an error code, before there is a session to read from.
    EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

TEST(RemoteOutput, FoldsEachOutcome) {
    struct Case {
        std::string_view what;
        ChildOutcome outcome;
        std::string_view out;
        std::int32_t code;
        std::string_view err;
    };
    // Both streams are trimmed at the ends only, by Unicode white space, which does not include
    // U+200B or U+FEFF. Invalid bytes become U+FFFD: in "\xc3(" the lead byte lacks its
    // continuation and is replaced, while the bracket stays. A child that never completed gets
    // code -1, with the reason in the error text.
    const Case cases[] = {
        {"trim", ChildCompleted{0, " \t\r\n{\"a\":1}\n", "\n"}, "{\"a\":1}", 0, ""},
        {"inner line feeds stay", ChildCompleted{0, "a\n\nb\n", ""}, "a\n\nb", 0, ""},
        {"unicode white space",
         ChildCompleted{7, "\u00a0\u3000x y\u2029\u0085", "\u205f err \u202f"},
         "x y",
         7,
         "err"},
        {"not white space", ChildCompleted{0, "\u200bx\ufeff", ""}, "\u200bx\ufeff", 0, ""},
        {"invalid utf-8", ChildCompleted{255, "a\xff", "\xc3(\n"}, "a\ufffd", 255, "\ufffd("},
        {"white space only", ChildCompleted{2, " \n\t", "\n"}, "", 2, ""},
        {"start failure",
         ChildStartFailed{"No such file or directory"},
         "",
         -1,
         "No such file or directory"},
        {"time-out", ChildTimedOut{}, "", -1, "SSH timeout (12s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = to_remote_output(c.outcome);
        EXPECT_EQ(r.stdout_text, c.out);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.stderr_text, c.err);
    }
}

TEST(RemoteOutput, SaysWhenAStreamWasCut) {
    // The two flags at the end say whether standard output and standard error were cut. They alone
    // trigger the notice, as the short text here shows.
    ChildCompleted done{0, "  head of a long answer \n", "", true, false};
    auto r = to_remote_output(done);
    EXPECT_EQ(r.stdout_text, "head of a long answer\n[output truncated after 8 MiB]");
    EXPECT_EQ(r.stderr_text, "");
    done = ChildCompleted{255, "", "\n", false, true};
    r = to_remote_output(done);
    EXPECT_EQ(r.stdout_text, "");
    // The line feed that sets off the notice is left out when trimming leaves no text before it.
    EXPECT_EQ(r.stderr_text, "[output truncated after 8 MiB]");
}

TEST(RunRemote, PassesExactlyTheEightSshArguments) {
    const std::string command = "echo \"$(id)\"; printf '%s' it's";
    // The command stays a single argument, with its quotes and substitutions untouched, so no
    // local shell gets to interpret them.
    const std::vector<std::string> want = {"-o",
                                           "ControlMaster=no",
                                           "-o",
                                           "ConnectTimeout=6",
                                           "-o",
                                           "BatchMode=yes",
                                           "braskor",
                                           command};
    EXPECT_EQ(remote_arguments("braskor", command), want);
}

TEST(RunRemote, ReachesSshOnPathAndFoldsItsAnswer) {
    TempDir dir;
    const auto bin = dir / "bin";
    // An ssh that prints each argument on its own line, and complains on stderr.
    testing::write_file(
        bin / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\"\nprintf ' \\n denied \\n' >&2\nexit 255\n");
    ::chmod((bin / "ssh").c_str(), 0755);
    // Copied into a string, because the pointer from getenv() may no longer be valid once setenv()
    // changes the variable.
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    const auto r = run_on_runtime(run_remote("pixel7", "a; b"));
    ::setenv("PATH", "/nonexistent", 1);
    // With PATH leading nowhere, ssh cannot be found. That takes the start-failure route and gives
    // code -1, unlike the 255 that the script returns.
    const auto missing = run_on_runtime(run_remote("pixel7", "true"));
    ::setenv("PATH", old_path.c_str(), 1);

    // "a; b" on a single line shows that the command arrived as one argument. The final line feed
    // has been trimmed.
    EXPECT_EQ(r.stdout_text,
              "-o\nControlMaster=no\n-o\nConnectTimeout=6\n-o\nBatchMode=yes\npixel7\na; b");
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.stderr_text, "denied");
    EXPECT_EQ(missing.stdout_text, "");
    EXPECT_EQ(missing.code, -1);
    EXPECT_EQ(missing.stderr_text, "No such file or directory");
}

TEST(RunRemote, SshCannotConsumeTheCallersInput) {
    TempDir dir;
    const auto bin = dir / "bin";
    testing::write_file(bin / "ssh", "#!/bin/sh\ncat\n"); // echoes whatever input it is given
    ::chmod((bin / "ssh").c_str(), 0755);
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    int data[2];
    // The pipe stands in for the caller's input. Its write end is closed after the 23 bytes, so
    // anything reading it reaches the end and cannot hang.
    ASSERT_EQ(::pipe(data), 0);
    ASSERT_EQ(::write(data[1], "the caller's next line\n", 23), 23);
    ::close(data[1]);
    // Keeps the original standard input, which is put back once the remaining bytes have been
    // read.
    const int saved_in = ::dup(0);
    ::dup2(data[0], 0);
    ::close(data[0]);
    const auto r = run_on_runtime(run_remote("pixel7", "true"));
    char left[64] = {};
    const auto still_there = ::read(0, left, sizeof left);
    ::dup2(saved_in, 0);
    ::close(saved_in);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.code, 0);
    // All 23 bytes are still in the pipe, so the child read none of them; its own input was empty,
    // as the empty output confirms.
    EXPECT_EQ(still_there, 23);
}

TEST(Base64, EncodesRfc4648Vectors) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // Three bytes become four characters, and a short last group is padded with "=". For "f"
    // (0x66) the bits 011001 and 10, filled up to 100000, give 25 and 32, hence "Zg==". The binary
    // entries reach the characters "+" and "/", for 62 and 63.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\0\xff\xfe", 3), "AP/+"},
        {"\xfb\xef\xbe", "++++"},
        {"\xff\xff\xff", "////"},
        {"Привет 👋", "0J/RgNC40LLQtdGCIPCfkYs="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(base64_encode(c.in), c.want);
    }
}

TEST(Base64, LongInputHasNoLineBreaks) {
    const std::string input(1000, 'x');
    const auto encoded = base64_encode(input);
    // 1000 bytes are 333 full groups and one byte over, so 334 groups of four characters, 1336 in
    // all. The lone last "x" (0x78) encodes as "eA==".
    EXPECT_EQ(encoded.size(), 1336U);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(encoded.substr(encoded.size() - 4), "eA==");
}

} // namespace
} // namespace tavrin::common
