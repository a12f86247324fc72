// A stand-in for the local messenger: a loopback listener that records what each connection
// carried. Also the listening socket it is built on, for tests that need one that never reads.
#pragma once

#include "common/net.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

// A socket listening on 127.0.0.1:`port` with the given accept backlog; -1 when that fails.
int listening_socket(std::uint16_t port, int backlog);

// A listener on 127.0.0.1:`port` whose accept queue is full, so that it drops new handshakes:
// connecting to it hangs. Closed with the object.
class FullListener {
public:
    explicit FullListener(std::uint16_t port);
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    bool listening() const { return fd_ >= 0; }

private:
    int fd_;
    std::vector<int> queued_;
};

// Stands in for the messenger: accepts connections on 127.0.0.1 and records what each one carried
// up to its end, in arrival order.
class MessengerStub {
public:
    // `on_message` runs on the stub's thread after each connection ended.
    explicit MessengerStub(std::uint16_t port = common::kMessengerPort,
                           std::function<void()> on_message = {})
        : fd_(listening_socket(port, 16)), on_message_(std::move(on_message)),
          thread_([this] { serve(); }) {}
    ~MessengerStub() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }

    // The connections seen so far, after waiting until there are `count` of them or 3 s passed.
    std::vector<std::string> received(std::size_t count) {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 3s, [&] { return received_.size() >= count; });
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::string bytes;
            char buffer[4096];
            pollfd readable{client, POLLIN, 0};
            while (::poll(&readable, 1, 3000) > 0) {
                const auto n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(client);
            if (on_message_) {
                on_message_();
            }
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(bytes));
            changed_.notify_all();
        }
    }

    int fd_;
    std::function<void()> on_message_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> received_;
    std::thread thread_;
};

} // namespace tavrin::testing
