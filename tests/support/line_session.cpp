// posix_spawn with two pipes, and poll for the replies.
#include "support/line_session.hpp"

#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tavrin::testing {

namespace {

using Clock = std::chrono::steady_clock;

int left_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The state letter and parent of `pid` from /proc/PID/stat; nothing when it is gone.
std::optional<std::pair<char, pid_t>> stat_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    const auto close = text.rfind(") ");
    if (close == std::string::npos || close + 2 >= text.size()) {
        return std::nullopt;
    }
    const char state = text[close + 2];
    const pid_t parent = std::atoi(text.c_str() + close + 4);
    return std::make_pair(state, parent);
}

} // namespace

LineSession::LineSession(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const int error = spawn_program(pid_, argv, env, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    input_ = in_pipe[1];
    output_ = out_pipe[0];
    if (error != 0) {
        ::close(input_);
        ::close(output_);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 std::strerror(error));
    }
}

LineSession::~LineSession() {
    for (const int fd : {input_, output_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void LineSession::send(std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    std::string_view left = bytes;
    while (!left.empty()) {
        const auto n = ::write(input_, left.data(), left.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(std::string("write to the session failed: ") +
                                     std::strerror(errno));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t LineSession::send_some(std::string_view bytes) {
    const int flags = ::fcntl(input_, F_GETFL);
    ::fcntl(input_, F_SETFL, flags | O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::write(input_, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::fcntl(input_, F_SETFL, flags);
    return sent;
}

std::optional<std::string> LineSession::next_line(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            auto line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (output_ < 0) {
            return std::nullopt;
        }
        pollfd readable{output_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, left_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[65536];
        const auto n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(output_);
            output_ = -1;
            continue;
        }
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

void LineSession::close_input() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

std::optional<int> LineSession::wait_exit(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        ::usleep(10000);
    }
}

std::vector<pid_t> LineSession::children() const {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::atoi(name.c_str());
        if (const auto stat = stat_of(pid); stat && stat->second == pid_) {
            found.push_back(pid);
        }
    }
    return found;
}

bool process_exists(pid_t pid) {
    return stat_of(pid).has_value();
}

bool process_running(pid_t pid) {
    const auto stat = stat_of(pid);
    return stat && stat->first != 'Z';
}

} // namespace tavrin::testing
