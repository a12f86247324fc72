// Loopback HTTP/1.1 test server on plain sockets and threads; every wait also watches a stop pipe.
#include "support/http_stub.hpp"

#include "common/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavrin::testing {

namespace {

// Serves scripted HTTP replies to the code under test and records what it was asked. The
// constructor listens and then starts an acceptor thread, which gives each connection its own
// thread running serve. That thread parses a request, gets the answer from reply_for, records the
// request and then sends or withholds bytes as the reply directs. mutex_ guards the state these
// threads share with the test, such as routes and recorded requests. The gzip helpers build
// encoded bodies without a compression library.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

// Standard reflected CRC-32, as the gzip trailer needs it: one table lookup replaces eight
// single-bit steps. Empty input gives 0, since the initial and final inversions cancel.
std::uint32_t crc32(std::string_view data) {
    // Built on the first call. C++ makes this initialisation thread-safe, which matters because
    // several connection threads may encode bodies at once.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const unsigned char byte : data) {
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFU;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

} // namespace

// Wraps the data in stored deflate blocks, so the result is valid gzip but slightly longer than
// the input. 70000 bytes become a block of 65535, the most a 16-bit length can hold, and a last
// one of 4465.
std::string gzip_encode(std::string_view data) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t offset = 0;
    // Runs at least once, because an empty body still needs a block marked as last.
    do {
        const std::size_t n = std::min<std::size_t>(data.size() - offset, 65535);
        const bool last = offset + n == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xFF);
        out += static_cast<char>((n >> 8) & 0xFF);
        // A stored block repeats its length inverted: n = 5 gives 05 00 FA FF.
        out += static_cast<char>(~n & 0xFF);
        out += static_cast<char>((~n >> 8) & 0xFF);
        out.append(data.substr(offset, n));
        offset += n;
    } while (offset < data.size());
    put_le32(out, crc32(data));
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

// Makes a small body that unpacks to count zero bytes. For 600 it writes one literal, two copies
// of 258 and 83 more literals.
std::string gzip_zeros(std::size_t count) {
    // One fixed-Huffman deflate block: a literal zero, then copies of 258 bytes at distance 1.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::uint32_t bits = 0;
    int used = 0;
    const auto put = [&](std::uint32_t value, int length) { // least significant bit first
        bits |= value << used;
        used += length;
        while (used >= 8) {
            out += static_cast<char>(bits & 0xFF);
            bits >>= 8;
            used -= 8;
        }
    };
    const auto code = [&](std::uint32_t value,
                          int length) { // Huffman codes go most significant first
        std::uint32_t reversed = 0;
        for (int i = 0; i < length; ++i) {
            // Turns the code round so that put, which sends the low bit first, emits its high bit
            // first: 0x30 (00110000) becomes 0x0C.
            reversed = (reversed << 1) | ((value >> i) & 1);
        }
        put(reversed, length);
    };
    put(1, 1); // last block
    put(1, 2); // fixed Huffman codes
    std::size_t left = count;
    // A copy at distance 1 repeats the byte before it, so one zero must be written first. With
    // count 0 the block holds just its end code.
    if (left > 0) {
        code(0x30, 8); // literal 0
        --left;
    }
    for (; left >= 258; left -= 258) {
        code(0xC5, 8); // length 258 (code 285)
        code(0, 5);    // distance 1
    }
    for (; left > 0; --left) {
        code(0x30, 8);
    }
    code(0, 7); // end of block
    if (used > 0) {
        out += static_cast<char>(bits & 0xFF);
    }
    put_le32(out, crc32(std::string(count, '\0')));
    put_le32(out, static_cast<std::uint32_t>(count));
    return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const auto wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

// Reduces the target to the part that routes are matched on: /a?b=1 gives /a. A full URL, as
// clients send to a proxy, loses its scheme and host, and becomes / when it has no path.
std::string RecordedRequest::path() const {
    std::string_view t = target;
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
        t.remove_prefix(scheme + 3);
        const auto slash = t.find('/');
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    return std::string(t.substr(0, t.find('?')));
}

StubReply StubReply::json(int status, std::string body) {
    StubReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

StubReply StubReply::text(int status, std::string body, std::string content_type) {
    StubReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", std::move(content_type)}};
    reply.body = std::move(body);
    return reply;
}

StubReply StubReply::redirect(int status, std::string location) {
    StubReply reply;
    reply.status = status;
    reply.headers = {{"Location", std::move(location)}};
    return reply;
}

StubReply StubReply::close() {
    StubReply reply;
    reply.action = Action::Close;
    return reply;
}

StubReply StubReply::hang() {
    StubReply reply;
    reply.action = Action::Hang;
    return reply;
}

// Once this returns, the port is listening, so a test may start the tool at once. On a failed bind
// it closes its descriptors itself, because the destructor does not run for an object whose
// constructor threw.
HttpStub::HttpStub(std::uint16_t port, std::string address) {
    fallback_ = StubReply::text(404, "no route\n", "text/plain");
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("http stub: pipe failed");
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a test bind a fixed port again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        // Taken first, because the close calls below may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
        throw std::runtime_error("http stub: cannot listen on " + address + ":" +
                                 std::to_string(port) + ": " + why);
    }
    // With port 0 the kernel picks a free one, so the real number is read back for url.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpStub::~HttpStub() {
    stop();
}

std::string HttpStub::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpStub::route(std::string method, std::string path, StubReply reply) {
    route(std::move(method), std::move(path), std::vector<StubReply>{std::move(reply)});
}

// Gives the replies in turn and then repeats the last: with two, requests get the first, second,
// second and so on. The list must not be empty, as size() - 1 would wrap around.
void HttpStub::route(std::string method, std::string path, std::vector<StubReply> replies) {
    auto shared = std::make_shared<std::vector<StubReply>>(std::move(replies));
    // Held by pointer so that the copies reply_for makes of the handler share one position.
    auto next = std::make_shared<std::size_t>(0);
    route(std::move(method), std::move(path), [shared, next](const RecordedRequest&) {
        const auto index = std::min(*next, shared->size() - 1);
        ++*next;
        return (*shared)[index];
    });
}

void HttpStub::route(std::string method, std::string path, StubHandler handler) {
    std::lock_guard lock(mutex_);
    // A later route for the same method and path replaces the earlier one.
    std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

// With prefix r and 2 hops, /r0 leads to /r1 and that to /r2, which gives the final reply. With 0
// hops, /r0 gives it directly.
void HttpStub::redirect_chain(const std::string& prefix, int hops, StubReply final_reply) {
    for (int i = 0; i < hops; ++i) {
        route("*",
              "/" + prefix + std::to_string(i),
              StubReply::redirect(302, "/" + prefix + std::to_string(i + 1)));
    }
    route("*", "/" + prefix + std::to_string(hops), std::move(final_reply));
}

void HttpStub::fallback(StubReply reply) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(reply);
}

std::vector<RecordedRequest> HttpStub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpStub::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t HttpStub::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void HttpStub::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    const char byte = 'x';
    // One byte is enough to wake each thread waiting in poll: nobody reads it, so the pipe stays
    // readable for later polls too.
    [[maybe_unused]] const auto n = ::write(stop_pipe_[1], &byte, 1);
    // The acceptor goes first, so that no thread can be added after the list is taken.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the joins run without the lock, which connection threads may need in
        // order to finish.
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

// Sleeps for limit, or until stop when it is negative. True means the time ran out; a stop ends
// the wait early and gives false.
bool HttpStub::pause(std::chrono::milliseconds limit) const {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    const int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
    return ::poll(&p, 1, timeout) == 0;
}

void HttpStub::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd =
            ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        ++connections_;
        // The thread owns fd and closes it once serve returns. Finished threads stay in the list
        // until stop joins them.
        threads_.emplace_back([this, fd, p = ntohs(peer.sin_port)] {
            serve(fd, p);
            ::close(fd);
        });
    }
}

// Later matches overwrite earlier ones, so a GET route added after a * route wins for GET. A
// CONNECT target is host and port, so it is compared whole.
StubReply HttpStub::reply_for(const RecordedRequest& request) {
    StubHandler handler;
    {
        std::lock_guard lock(mutex_);
        const auto path = request.method == "CONNECT" ? request.target : request.path();
        for (const auto& r : routes_) {
            if ((r.method == "*" || r.method == request.method) && r.path == path) {
                handler = r.handler;
            }
        }
        if (!handler) {
            return fallback_;
        }
    }
    // Called without the lock, so a handler may itself use the stub, for example requests().
    return handler(request);
}

// Handles one connection until the client closes, the reply ends it or the stub stops. buffer
// outlives each request because one read may also bring the start of the next.
void HttpStub::serve(int fd, std::uint16_t peer_port) {
    std::string buffer;
    // Reads more bytes into `buffer`; false on end of stream, error or stop.
    const auto fill = [&]() {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
            return false;
        }
        char chunk[16384];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    const auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE,
            // which would by default kill the test process.
            const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };

    while (true) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return;
            }
        }
        RecordedRequest request;
        request.peer_port = peer_port;
        const std::string head = buffer.substr(0, head_end);
        buffer.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // First and last space: in "GET /a HTTP/1.1" they are at 3 and 6, which leaves /a.
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.rfind(' ');
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos) {
            const auto start = line_end + 2;
            line_end = head.find("\r\n", start);
            const auto line = head.substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        std::size_t content_length = 0;
        if (const auto cl = request.header("content-length")) {
            content_length = std::stoul(*cl);
        }
        while (buffer.size() < content_length) {
            if (!fill()) {
                return;
            }
        }
        request.body = buffer.substr(0, content_length);
        buffer.erase(0, content_length);
        const bool client_closes = lower(request.header("connection").value_or("")) == "close";

        const StubReply reply = reply_for(request);
        {
            std::lock_guard lock(mutex_);
            // Recorded before any byte is sent, so a test that has its answer also finds the
            // request here. Requests that are then closed or left hanging count as well.
            requests_.push_back(request);
        }
        arrived_.notify_all();

        if (reply.action == StubReply::Action::Close) {
            return;
        }
        if (reply.action == StubReply::Action::Hang) {
            pause(std::chrono::milliseconds{-1});
            return;
        }
        if (reply.delay.count() > 0 && !pause(reply.delay)) {
            return;
        }
        // Raw bytes go out as they are, with whatever framing they carry, so the connection ends
        // here instead of being reused.
        if (reply.raw) {
            send_all(*reply.raw);
            return;
        }
        // These statuses never carry a body; a stray one would corrupt the next response.
        const bool bodiless = reply.status == 204 || reply.status == 304 ||
                              (reply.status >= 100 && reply.status < 200);
        const std::string body = bodiless     ? std::string()
                                 : reply.gzip ? gzip_encode(reply.body)
                                              : reply.body;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status);
        if (!reply.omit_reason) {
            out += ' ';
            if (reply.reason) {
                out += *reply.reason;
            } else {
                out += common::standard_reason_phrase(static_cast<std::uint16_t>(reply.status))
                           .value_or("Unknown");
            }
        }
        out += "\r\n";
        for (const auto& [name, value] : reply.headers) {
            out += name + ": " + value + "\r\n";
        }
        if (reply.gzip) {
            out += "Content-Encoding: gzip\r\n";
        }
        if (!bodiless) {
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        out += "\r\n";
        if (!send_all(out)) {
            return;
        }
        // The head has already promised the full length, so the client sees a body that stalls or
        // breaks off. If both are set, stall_after decides.
        if (reply.stall_after || reply.close_after) {
            const auto sent =
                std::min(body.size(), reply.stall_after.value_or(reply.close_after.value_or(0)));
            send_all(std::string_view(body).substr(0, sent));
            if (reply.stall_after) {
                pause(std::chrono::milliseconds{-1});
            }
            return;
        }
        // No tunnel follows a CONNECT, so the connection ends; otherwise the loop waits for the
        // next request on it.
        if (!send_all(body) || client_closes || request.method == "CONNECT") {
            return;
        }
    }
}

} // namespace tavrin::testing
