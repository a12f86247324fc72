// Deadline-bounded TCP connects and the messenger notification.
#include "common/net.hpp"

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/trace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tavrin::common {

namespace {

std::error_code os_error(int value) {
    return {value, std::system_category()};
}

// Waits for a non-blocking connect in progress to finish, at most until `deadline`.
std::error_code finish_connect(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return os_error(ETIMEDOUT);
        }
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return last_os_error();
        }
        if (ready == 0) {
            return os_error(ETIMEDOUT);
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return last_os_error();
        }
        return error == 0 ? std::error_code() : os_error(error);
    }
}

} // namespace

Result<UniqueFd, std::error_code>
connect_tcp(const char* ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4, &address.sin_addr) != 1) {
        return unexpected(os_error(EINVAL));
    }
    UniqueFd socket = open_tcp_socket(AF_INET);
    if (!socket) {
        return unexpected(last_os_error());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return unexpected(last_os_error());
        }
        if (const auto error = finish_connect(socket.get(), deadline)) {
            return unexpected(error);
        }
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return unexpected(last_os_error());
    }
    return socket;
}

std::string
messenger_request(std::string_view text, std::string_view thread_id, std::string_view owner) {
    const JsonValue request = {
        {"action", "send"},
        {"text", std::string(text)},
        {"thread_id", std::string(thread_id)},
        {"to", std::string(owner)},
    };
    return to_json_compact(request);
}

bool deliver_notification(std::uint16_t port, std::string_view line, NotifyLimits limits) {
    const auto started = std::chrono::steady_clock::now();
    auto socket = connect_tcp("127.0.0.1", port, limits.connect);
    if (!socket) {
        if (trace_enabled()) {
            trace("notify 127.0.0.1:",
                  port,
                  ": cannot connect after ",
                  std::chrono::steady_clock::now() - started,
                  ": ",
                  socket.error().message());
        }
        return false;
    }
    // Writes are bounded by the send time-out; without it, still send.
    const auto send_seconds = std::chrono::floor<std::chrono::seconds>(limits.send);
    timeval send_timeout{};
    send_timeout.tv_sec = static_cast<time_t>(send_seconds.count());
    send_timeout.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(limits.send - send_seconds).count());
    ::setsockopt(socket->get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    while (!line.empty()) {
        const auto sent = send_no_sigpipe(socket->get(), line.data(), line.size());
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            trace("notify 127.0.0.1:",
                  port,
                  ": the write failed after ",
                  std::chrono::steady_clock::now() - started);
            return false;
        }
        line.remove_prefix(static_cast<std::size_t>(sent));
    }
    trace("notify 127.0.0.1:",
          port,
          ": delivered after ",
          std::chrono::steady_clock::now() - started);
    return true;
}

} // namespace tavrin::common
