// A loopback HTTP/1.1 server for tests: scripted answers by method and path, recorded requests.
//
// It runs on its own threads (one accept loop, one thread per connection) so that the code under
// test can run its own event loop on the test's thread. It serves keep-alive connections, can
// answer late, stall or drop mid-body, gzip a body, close without answering, or never answer, and
// doubles as a stand-in proxy: a request target "http://host/path" is routed by its path, and
// CONNECT requests are recorded and routed under the method "CONNECT" and the target "host:port".
//
//   HttpStub stub;                                    // ephemeral port on 127.0.0.1
//   stub.route("GET", "/x", StubReply::json(200, R"({"a":1})"));
//   ... http_get(client, stub.url("/x")) ...
//   EXPECT_EQ(stub.requests().at(0).header("accept"), "*/*");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testing {

struct RecordedRequest {
    std::string method;
    std::string target; // as sent: "/p?q=1", or "http://host/p" through a proxy, or "host:443"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint16_t peer_port = 0; // the client's source port: equal ports mean a reused connection

    // The first value of a header, matched without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
    // The target without scheme, host and query: "/p".
    std::string path() const;
};

struct StubReply {
    enum class Action {
        Answer, // send the response below
        Close,  // read the request, then close the connection without a byte
        Hang,   // read the request, then send nothing until the stub stops
    };
    Action action = Action::Answer;
    int status = 200;
    std::optional<std::string> reason; // nullopt: the standard phrase; "" sends "HTTP/1.1 599 \r\n"
    bool omit_reason = false;          // status line "HTTP/1.1 599" with no phrase at all
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool gzip = false;                  // gzip the body and add "Content-Encoding: gzip"
    std::chrono::milliseconds delay{0}; // wait before sending the head
    // Send this many body bytes (Content-Length still announces all), then:
    std::optional<std::size_t> stall_after; // send nothing more until the stub stops
    std::optional<std::size_t> close_after; // close the connection
    std::optional<std::string> raw;         // sent verbatim instead of a built response

    static StubReply json(int status, std::string body);
    static StubReply text(int status, std::string body, std::string content_type = "text/html");
    static StubReply redirect(int status, std::string location);
    static StubReply close();
    static StubReply hang();
};

// Computes the reply for a recorded request; runs on a stub thread.
using StubHandler = std::function<StubReply(const RecordedRequest&)>;

class HttpStub {
public:
    // Binds `address`:`port` (0: an ephemeral port) and starts serving. Throws std::runtime_error
    // when the port cannot be bound.
    explicit HttpStub(std::uint16_t port = 0, std::string address = "127.0.0.1");
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(std::string_view path = "/") const;

    // Answers `method` + `path` (the target's path, query ignored; "*" as method matches any)
    // with `reply`, or with `replies` in turn (the last one repeats).
    void route(std::string method, std::string path, StubReply reply);
    void route(std::string method, std::string path, std::vector<StubReply> replies);
    void route(std::string method, std::string path, StubHandler handler);
    // Adds /<prefix>0 -> /<prefix>1 -> ... -> /<prefix><hops> redirect routes (302); the last
    // path answers `final_reply`. A GET of url("/<prefix>0") thus needs `hops` redirects.
    void redirect_chain(const std::string& prefix, int hops, StubReply final_reply);
    // Unrouted requests get this (default: 404 with a short text body).
    void fallback(StubReply reply);

    // Every request read so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived; returns whether they did.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // Connections accepted so far.
    std::size_t connections() const;

    // Stops serving: hanging and stalled connections are closed, threads joined. Idempotent.
    void stop();

private:
    struct Route {
        std::string method;
        std::string path;
        StubHandler handler;
    };

    void accept_loop();
    void serve(int fd, std::uint16_t peer_port);
    StubReply reply_for(const RecordedRequest& request);
    // Sleeps up to `limit` (negative: until stop); returns false when the stub is stopping.
    bool pause(std::chrono::milliseconds limit) const;

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Route> routes_;
    StubReply fallback_;
    std::vector<RecordedRequest> requests_;
    std::size_t connections_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    bool stopped_ = false;
};

// A gzip member holding `data` in stored (uncompressed) deflate blocks.
std::string gzip_encode(std::string_view data);

// A gzip member that expands to `count` zero bytes, about 150 times smaller than that: a
// decompression bomb in miniature.
std::string gzip_zeros(std::size_t count);

} // namespace tavrin::testing
