// The messenger stand-in's listening socket.
#include "support/messenger_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::testing {

// Opens TCP sockets bound to 127.0.0.1. FullListener takes one with backlog 0 and fills its queue
// with clients that nobody accepts, holding their descriptors until it is destroyed. A listener
// that could not be opened is -1, which listening() reports, so a test checks that before relying
// on it.
int listening_socket(std::uint16_t port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

FullListener::FullListener(std::uint16_t port) : fd_(listening_socket(port, 0)) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so a connect that finds the queue full returns at once instead of hanging
        // the constructor.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued_.push_back(client);
    }
    // Gives the kernel time to finish the handshakes that fill the queue.
    std::this_thread::sleep_for(100ms);
}

FullListener::~FullListener() {
    for (const int client : queued_) {
        ::close(client);
    }
    ::close(fd_);
}

} // namespace tavrin::testing
