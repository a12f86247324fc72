// Entry point logic: the only place that turns outcomes into output on stderr and exit statuses.
#include "bin/tavrin_tools/run_main.hpp"

#include "bin/tavrin_tools/dispatch.hpp"
#include "bin/tavrin_tools/parse.hpp"
#include "bin/tavrin_tools/version.hpp"
#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/output.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/verdict.hpp"
#include "common/wait_limit.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::cli {

namespace {

// Writes all of `text`; the error that stopped it, if any.
std::error_code write_fd(int fd, const std::string& text) {
    try {
        common::write_all(fd, text);
    } catch (const std::error_code& error) {
        return error;
    }
    return {};
}

} // namespace

int run_main(int argc, char** argv) {
    // A reader that goes away must surface as EPIPE on write, not kill the process. Children get
    // the default disposition back when they are spawned.
    std::signal(SIGPIPE, SIG_IGN);
    common::set_invocation_name(argc > 0 && argv[0] != nullptr ? argv[0] : "");

    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_cli(args);
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
        const auto error = write_fd(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
        // Help or the version that could not be written is a failure, as any other output is; a
        // reader that went away early is not. A usage error that cannot be shown keeps its status.
        if (error && !exit->to_stderr && !common::is_broken_pipe(error)) {
            write_fd(STDERR_FILENO, common::render_error_report(common::ToolError::from(error)));
            return 1;
        }
        return exit->status;
    }
    const auto& cli = std::get<Cli>(parsed);
    if (cli.timeout) {
        common::set_wait_limit(*cli.timeout);
        // environment: TAVRIN_TIMEOUT_SECONDS
    } else if (const auto limit = common::trimmed_env(common::kTimeoutVariable)) {
        // The variable stands for the option, so a bad value is a usage error like the option's.
        const auto parsed_limit = common::parse_timeout_seconds(*limit);
        if (!parsed_limit.seconds) {
            write_fd(STDERR_FILENO,
                     "error: invalid value '" + common::lossy_utf8(*limit) + "' in " +
                         common::kTimeoutVariable + ": " + parsed_limit.reason + "\n");
            return 2;
        }
        common::set_wait_limit(*parsed_limit.seconds);
    }
    write_fd(STDERR_FILENO, cli.warning);
    const std::string subcommand(grammar()[cli.command.index()].name);
    // The clock is read only for the trace: a run without it pays nothing.
    std::chrono::steady_clock::time_point started{};
    // environment: TAVRIN_DEBUG
    if (cli.verbose || common::debug_requested(common::env_var(common::kDebugVariable))) {
        common::enable_trace();
        started = std::chrono::steady_clock::now();
        common::trace(version_line(),
                      ", ",
                      subcommand,
                      ": trace on (",
                      cli.verbose ? "--verbose" : common::kDebugVariable,
                      ")");
    }
    // The status, traced with the time the run took.
    const auto finish = [&started](int status) {
        if (common::trace_enabled()) {
            common::trace(
                "exit status ", status, " after ", std::chrono::steady_clock::now() - started);
        }
        return status;
    };

    common::FdStreambuf stdout_buf(STDOUT_FILENO);
    std::ostream out(&stdout_buf);
    // A status line for long waits, on a terminal only; always erased before the report below, and
    // before the process ends of Ctrl-C.
    common::progress::begin(subcommand);
    try {
        dispatch(cli.command, out);
        common::progress::end();
        out.flush();
        if (const auto error = stdout_buf.error(); error && !common::is_broken_pipe(error)) {
            throw common::ToolError::from(error);
        }
        return finish(cli.exit_status ? common::verdict_exit_status(common::run_verdict()) : 0);
    } catch (const common::ToolError& e) {
        common::progress::end();
        out.flush();
        write_fd(STDERR_FILENO, common::render_error_report(e));
        return finish(1);
    } catch (const std::exception& e) {
        common::progress::end();
        out.flush();
        write_fd(STDERR_FILENO, std::string("Error: internal fault: ") + e.what() + "\n");
        return finish(kExitInternalFault);
    } catch (...) {
        common::progress::end();
        out.flush();
        write_fd(STDERR_FILENO, "Error: internal fault\n");
        return finish(kExitInternalFault);
    }
}

} // namespace tavrin::cli
