// Entry point logic: the only place that turns outcomes into output on stderr and exit statuses.
#include "bin/tavrin_tools/run_main.hpp"

#include "bin/tavrin_tools/dispatch.hpp"
#include "bin/tavrin_tools/parse.hpp"
#include "common/error.hpp"
#include "common/output.hpp"
#include "common/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace tavrin::cli {

namespace {

void write_fd(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const auto n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // nothing more can be said
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

int run_main(int argc, char** argv) {
    // A reader that goes away must surface as EPIPE on write, not kill the process. Children get
    // the default disposition back when they are spawned.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_cli(args);
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_fd(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
        return exit->status;
    }
    const auto& cli = std::get<Cli>(parsed);
    write_fd(STDERR_FILENO, cli.warning);

    common::FdStreambuf stdout_buf(STDOUT_FILENO);
    std::ostream out(&stdout_buf);
    // A status line for long waits, on a terminal only; always erased before the report below.
    common::progress::begin(std::string(grammar()[cli.command.index()].name));
    try {
        dispatch(cli.command, out);
        common::progress::end();
        out.flush();
        if (const auto error = stdout_buf.error(); error && !common::is_broken_pipe(error)) {
            throw common::ToolError::from(error);
        }
        return 0;
    } catch (const common::ToolError& e) {
        common::progress::end();
        out.flush();
        write_fd(STDERR_FILENO, common::render_error_report(e));
        return 1;
    } catch (const std::exception& e) {
        common::progress::end();
        out.flush();
        write_fd(STDERR_FILENO, std::string("Error: internal fault: ") + e.what() + "\n");
        return kExitInternalFault;
    } catch (...) {
        common::progress::end();
        out.flush();
        write_fd(STDERR_FILENO, "Error: internal fault\n");
        return kExitInternalFault;
    }
}

} // namespace tavrin::cli
