// fork/exec with three pipes and a poll loop; small enough to trust in tests.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

// Starts a child process with a chosen environment and stdio, then collects its output and exit
// status. run_tool() puts the tool's path in front of the arguments and calls run_process(), which
// sets up pipes and hands them to spawn_program(); that builds the environment through
// environment_with(). The poll loop then feeds stdin and drains both outputs together, since a
// child blocked on one full pipe would never get to the others. The child is reaped last.
extern char** environ;

namespace tavrin::testing {

std::filesystem::path tool_path() {
    return TAVRIN_TOOLS_BIN;
}
std::filesystem::path source_dir() {
    return TAVRIN_SOURCE_DIR;
}
std::filesystem::path fakes_dir() {
    return TAVRIN_FAKES_DIR;
}

std::vector<std::string>
environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // `NAME=a=b` is cut at the first '=', since a value may hold more of them. Both set and
        // removed names are left out here; the second loop adds the set ones back, so a changed
        // name is not listed twice.
        const auto name = entry.substr(0, entry.find('='));
        if (!changes.contains(name)) {
            entries.push_back(entry);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    return entries;
}

int spawn_program(pid_t& pid,
                  const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env,
                  const posix_spawn_file_actions_t& actions) {
    auto env_strings = environment_with(env);
    std::vector<char*> envp;
    // The pointers go into env_strings, which must not grow or go away before the spawn; the list
    // ends with a null pointer as exec requires.
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec. With the default restored, a child writing to a
    // stdout closed early dies of SIGPIPE, seen as 128 + 13 = 141.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int error =
        ::posix_spawnp(&pid, cargv[0], &actions, &attributes, cargv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    return error;
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the raw pipe ends out of the child; dup2 clears the flag on the copies
    // at 0, 1 and 2. A child holding its own copy of in_pipe[1] would never see end of input.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // posix_spawn rather than fork: qemu-user (which runs the arm64 tests) can deadlock a child
    // forked from an emulated process before it reaches exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_data) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    pid_t pid = -1;
    const int spawn_error = spawn_program(pid, argv, options.env, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        for (const int fd :
             {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            ::close(fd);
        }
        // As a shell reports it: 127 when the program is not there, 126 when it cannot run.
        RunResult failed;
        failed.status = spawn_error == ENOENT ? 127 : 126;
        failed.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawn_error);
        return failed;
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult result;
    std::string pending_in = options.stdin_data.value_or("");
    int in_fd = in_pipe[1];
    // Closing at once gives a child with empty stdin_data an immediate end of input.
    if (!options.stdin_data || pending_in.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // Runs until both outputs reach end of file; unwritten stdin alone does not keep it going.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) {
            fds[n++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            fds[n++] = {err_fd, POLLIN, 0};
        }
        if (in_fd >= 0) {
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // A poll that times out returns 0 with no revents set; the next round then finds no time
        // left and kills the child.
        if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == in_fd) {
                // The pipe is non-blocking, so a large input goes out in pieces: what was taken is
                // erased and the rest waits for the next POLLOUT.
                const auto w = ::write(in_fd, pending_in.data(), pending_in.size());
                if (w > 0) {
                    pending_in.erase(0, static_cast<std::size_t>(w));
                }
                // Closing after the last byte is what lets a child that reads to the end finish.
                if (w < 0 || pending_in.empty()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            const auto r = ::read(fds[i].fd, buf, sizeof buf);
            const bool is_out = fds[i].fd == out_fd;
            // Also reached on POLLHUP alone: the read then returns 0 and the stream is done.
            if (r <= 0) {
                ::close(fds[i].fd);
                (is_out ? out_fd : err_fd) = -1;
                continue;
            }
            (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            if (is_out && options.close_stdout_early) {
                ::close(out_fd);
                out_fd = -1;
            }
        }
    }
    for (const int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by the timeout gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void clear_proxy_environment(RunOptions& options) {
    for (const char* name : {"ARGON_PROXY",
                             "ALL_PROXY",
                             "all_proxy",
                             "HTTP_PROXY",
                             "http_proxy",
                             "HTTPS_PROXY",
                             "https_proxy",
                             "NO_PROXY",
                             "no_proxy",
                             "REQUEST_METHOD"}) {
        // nullopt rather than erasing the entry: without an entry the inherited variable would
        // reach the child.
        options.env[name] = std::nullopt;
    }
}

void clear_web_environment(RunOptions& options) {
    clear_proxy_environment(options);
    for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN", "SLSKD_API_KEY", "TAVRIN_CA_BUNDLE"}) {
        // This overwrites values set earlier in options.env, so a test sets its own token after
        // the call.
        options.env[name] = std::nullopt;
    }
}

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{tool_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

} // namespace tavrin::testing
