// The HTTP JSON client against real loopback servers, with short time limits.
#include "common/http.hpp"
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>

namespace tavrin::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpStub;
using testing::RecordedRequest;
using testing::StubReply;

using Clock = std::chrono::steady_clock;

constexpr const char* kProxyVariables[] = {"HTTP_PROXY",
                                           "http_proxy",
                                           "HTTPS_PROXY",
                                           "https_proxy",
                                           "ALL_PROXY",
                                           "all_proxy",
                                           "NO_PROXY",
                                           "no_proxy",
                                           "REQUEST_METHOD"};

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kProxyVariables) {
            ::unsetenv(name);
        }
    }
    void TearDown() override { SetUp(); }

    // Runs `task` to completion on the test's runtime and returns its value.
    template <typename T> T run(asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr failure;
        asio::co_spawn(
            ctx_,
            [](asio::awaitable<T> inner, std::optional<T>* out) -> asio::awaitable<void> {
                out->emplace(co_await std::move(inner));
            }(std::move(task), &value),
            [&](std::exception_ptr e) { failure = e; });
        ctx_.restart();
        ctx_.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*value);
    }

    HttpClient client(std::chrono::milliseconds timeout = 2s,
                      std::optional<std::string> proxy = std::nullopt) {
        auto made = make_http_client(timeout, std::move(proxy));
        EXPECT_TRUE(made) << made.error().display_text();
        return std::move(*made);
    }

    // The status and parsed body of a GET, or the error text of whatever failed first.
    struct Fetched {
        std::uint16_t status = 0;
        std::optional<JsonValue> json;
        std::optional<HttpError> error;
    };
    Fetched fetch(HttpClient c, const std::string& url) {
        auto outcome = run(fetch_json(std::move(c), url));
        Fetched out;
        if (auto* failure = std::get_if<HttpError>(&outcome)) {
            out.error = *failure;
            return out;
        }
        auto& response = std::get<FetchedJson>(outcome);
        out.status = response.status;
        if (response.json) {
            out.json = *response.json;
        } else {
            out.error = response.json.error();
        }
        return out;
    }

    // Declared first so that it outlives every client made in a test.
    asio::io_context ctx_{1};
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    HttpStub probe;
    const auto port = probe.port();
    probe.stop();
    return port;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(HttpTest, SendsDefaultHeadersOnlyAndReusesTheConnection) {
    HttpStub stub;
    stub.route("GET", "/a", StubReply::json(200, R"({"ok":true})"));
    auto c = client();
    const auto first = fetch(c, stub.url("/a?x=1"));
    const auto second = fetch(c, stub.url("/a"));
    ASSERT_FALSE(first.error) << first.error->display_text();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(*first.json, JsonValue::parse(R"({"ok":true})"));
    ASSERT_FALSE(second.error);

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/a?x=1");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(stub.port()));
    // Nothing else: no User-Agent, cookies, Expect or Proxy-Connection.
    EXPECT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(requests[1].peer_port, r.peer_port) << "keep-alive connection not reused";
}

TEST_F(HttpTest, CallerHeadersComeFirstAndReplaceDefaults) {
    HttpStub stub;
    stub.route("GET", "/h", StubReply::text(200, "x"));
    auto c = client();
    const auto body = run([&]() -> asio::awaitable<std::string> {
        HttpHeaders headers{{"User-Agent", "Mozilla/5.0 test"},
                            {"Accept", "application/vnd.github+json"}};
        auto response = co_await http_get(c, stub.url("/h"), headers);
        EXPECT_TRUE(response);
        auto text = co_await read_text(std::move(*response));
        co_return text ? *text : "";
    }());
    EXPECT_EQ(body, "x");
    const auto r = stub.requests().at(0);
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0 test");
    EXPECT_EQ(r.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");

    // A ranged request gets no Accept-Encoding unless the caller sets one.
    run([&]() -> asio::awaitable<int> {
        HttpHeaders ranged{{"Range", "bytes=0-0"}};
        auto response = co_await http_get(c, stub.url("/h"), ranged);
        EXPECT_TRUE(response);
        co_return 0;
    }());
    EXPECT_FALSE(stub.requests().at(1).header("Accept-Encoding"));
    int accepts = 0;
    for (const auto& [name, value] : r.headers) {
        accepts += name == "Accept" ? 1 : 0;
    }
    EXPECT_EQ(accepts, 1);
}

TEST_F(HttpTest, RejectsHeaderTextThatWouldAddLines) {
    HttpStub stub;
    auto c = client();
    const auto failure = run([&]() -> asio::awaitable<std::string> {
        HttpHeaders headers{{"User-Agent", "x\r\nX-Injected: 1"}};
        auto response = co_await http_get(c, stub.url("/"), headers);
        co_return response ? "sent" : response.error().display_text();
    }());
    EXPECT_EQ(failure, "builder error for url (" + stub.url("/") + ")");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(HttpTest, GzipBodyReadsLikeThePlainOne) {
    HttpStub stub;
    const std::string json = R"({"accounts":[{"email":"a@b","status":"ok"}],"n":1})";
    StubReply zipped = StubReply::json(200, json);
    zipped.gzip = true;
    stub.route("GET", "/plain", StubReply::json(200, json));
    stub.route("GET", "/gzip", zipped);
    // A gzip member whose first deflate block has the reserved block type.
    std::string broken = testing::gzip_encode(json);
    broken[10] = '\x07';
    StubReply corrupt = StubReply::json(200, "");
    corrupt.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                  std::to_string(broken.size()) + "\r\n\r\n" + broken;
    stub.route("GET", "/corrupt", corrupt);
    auto c = client();
    const auto plain = fetch(c, stub.url("/plain"));
    const auto gzip = fetch(c, stub.url("/gzip"));
    ASSERT_TRUE(plain.json && gzip.json);
    EXPECT_EQ(*gzip.json, *plain.json);

    const auto bad = fetch(c, stub.url("/corrupt"));
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(bad.error->kind(), HttpErrorKind::Decode) << bad.error->causes().at(0);
    EXPECT_EQ(bad.error->display_text(), "error decoding response body");
}

TEST_F(HttpTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    HttpStub stub;
    stub.redirect_chain("ten", 10, StubReply::json(200, R"({"hops":10})"));
    stub.redirect_chain("eleven", 11, StubReply::json(200, R"({"hops":11})"));
    auto c = client();

    const auto ten = run([&]() -> asio::awaitable<std::string> {
        auto response = co_await http_get(c, stub.url("/ten0"));
        if (!response) {
            co_return response.error().display_text();
        }
        co_return response->url();
    }());
    EXPECT_EQ(ten, stub.url("/ten10"));
    const auto fetched = fetch(c, stub.url("/ten0"));
    ASSERT_TRUE(fetched.json);
    EXPECT_EQ((*fetched.json)["hops"], 10);

    const auto eleven = fetch(c, stub.url("/eleven0"));
    ASSERT_TRUE(eleven.error);
    EXPECT_EQ(eleven.error->kind(), HttpErrorKind::Redirect);
    // The request that answered with the 11th redirect is the one that failed.
    EXPECT_EQ(eleven.error->display_text(),
              "error following redirect for url (" + stub.url("/eleven10") + ")");
    EXPECT_EQ(eleven.error->causes(), std::vector<std::string>{"too many redirects"});
    EXPECT_EQ(stub.requests().size(), 11u + 11u + 11u);

    stub.route("GET", "/to-ftp", StubReply::redirect(302, "ftp://127.0.0.1/file"));
    const auto ftp = fetch(c, stub.url("/to-ftp"));
    ASSERT_TRUE(ftp.error);
    EXPECT_EQ(ftp.error->kind(), HttpErrorKind::Redirect);
    EXPECT_TRUE(ftp.error->display_text().starts_with("error following redirect for url ("))
        << ftp.error->display_text();
}

TEST_F(HttpTest, RefusedConnectionFailsAtOnce) {
    const auto url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/account-limits";
    auto c = client(5s);
    const auto start = Clock::now();
    const auto fetched = fetch(c, url);
    EXPECT_LT(seconds_since(start), 1.0);
    ASSERT_TRUE(fetched.error);
    EXPECT_EQ(fetched.error->kind(), HttpErrorKind::Request);
    EXPECT_EQ(fetched.error->display_text(), "error sending request for url (" + url + ")");
    EXPECT_FALSE(fetched.error->is_timeout());
    const auto report = render_error_report(fetched.error->to_tool_error());
    EXPECT_NE(report.find("Connection refused"), std::string::npos) << report;
}

TEST_F(HttpTest, SilentServerTimesOutAtTheClientLimit) {
    HttpStub stub;
    stub.route("GET", "/silent", StubReply::hang());
    auto c = client(400ms);
    const auto start = Clock::now();
    const auto fetched = fetch(c, stub.url("/silent"));
    const auto elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.39);
    EXPECT_LT(elapsed, 1.2);
    ASSERT_TRUE(fetched.error);
    EXPECT_EQ(fetched.error->kind(), HttpErrorKind::Request);
    EXPECT_EQ(fetched.error->display_text(),
              "error sending request for url (" + stub.url("/silent") + ")");
    EXPECT_EQ(fetched.error->causes(), std::vector<std::string>{"operation timed out"});
    EXPECT_EQ(render_error_report(fetched.error->to_tool_error()),
              "Error: error sending request for url (" + stub.url("/silent") +
                  ")\n\nCaused by:\n    operation timed out\n");

    // The client stays usable, and the next request gets its own full limit.
    stub.route("GET", "/late", [] {
        StubReply reply = StubReply::json(200, "[]");
        reply.delay = 250ms;
        return reply;
    }());
    EXPECT_TRUE(fetch(c, stub.url("/late")).json);
}

TEST_F(HttpTest, RedirectThenSilenceFailsForTheRedirectTarget) {
    HttpStub stub;
    stub.route("GET", "/from", StubReply::redirect(302, "/to"));
    stub.route("GET", "/to", StubReply::hang());
    auto c = client(300ms);
    const auto fetched = fetch(c, stub.url("/from"));
    ASSERT_TRUE(fetched.error);
    EXPECT_EQ(fetched.error->kind(), HttpErrorKind::Request);
    EXPECT_EQ(fetched.error->url(), stub.url("/to"));
    EXPECT_TRUE(fetched.error->is_timeout());
}

TEST_F(HttpTest, BodyFailuresComeAfterTheHead) {
    HttpStub stub;
    StubReply stall = StubReply::json(200, R"({"accounts":[1,2,3]})");
    stall.stall_after = 5;
    StubReply dropped = stall;
    dropped.stall_after.reset();
    dropped.close_after = 5;
    stub.route("GET", "/stall", stall);
    stub.route("GET", "/dropped", dropped);
    auto c = client(400ms);

    const auto start = Clock::now();
    const auto stalled = fetch(c, stub.url("/stall"));
    EXPECT_GE(seconds_since(start), 0.39);
    EXPECT_EQ(stalled.status, 200); // the head arrived: a response, with a failed body
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->kind(), HttpErrorKind::Body);
    EXPECT_EQ(stalled.error->display_text(), "request or response body error");
    EXPECT_EQ(stalled.error->causes(), std::vector<std::string>{"operation timed out"});

    const auto cut = fetch(c, stub.url("/dropped"));
    EXPECT_EQ(cut.status, 200);
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->kind(), HttpErrorKind::Body);
    EXPECT_FALSE(cut.error->is_timeout());

    // read_text fails the same way; it never fails on content.
    const auto text = run([&]() -> asio::awaitable<std::string> {
        auto response = co_await http_get(c, stub.url("/stall"));
        EXPECT_TRUE(response);
        auto read = co_await read_text(std::move(*response));
        co_return read ? *read : read.error().display_text();
    }());
    EXPECT_EQ(text, "request or response body error");
}

TEST_F(HttpTest, BodiesAreCappedAsTheyArrive) {
    HttpStub stub;
    // Announces 3 MiB, sends 2 MiB, then nothing: only the cap can end this early.
    StubReply endless = StubReply::json(200, std::string(3u << 20, ' '));
    endless.stall_after = 2u << 20;
    stub.route("GET", "/endless", endless);
    StubReply bomb = StubReply::json(200, "");
    const auto zipped = testing::gzip_zeros(16u << 20);
    ASSERT_LT(zipped.size(), 1u << 20);
    bomb.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
               std::to_string(zipped.size()) + "\r\n\r\n" + zipped;
    stub.route("GET", "/bomb", bomb);
    // Exactly at the cap passes; one byte more does not.
    const std::string at_cap = "[" + std::string((1u << 20) - 2, ' ') + "]";
    stub.route("GET", "/at-cap", StubReply::json(200, at_cap));
    stub.route("GET", "/over-cap", StubReply::json(200, at_cap + " "));
    StubReply zipped_at_cap = StubReply::json(200, at_cap);
    zipped_at_cap.gzip = true;
    stub.route("GET", "/zipped-at-cap", zipped_at_cap);

    HttpClientConfig config;
    config.timeout = 5s;
    config.max_body_bytes = 1u << 20;
    auto made = make_http_client(config);
    ASSERT_TRUE(made);
    struct Case {
        std::string path;
        std::string cause; // empty: the body parses
    };
    const Case cases[] = {
        {"/endless", "response body exceeds the limit of 1 MiB"},
        {"/bomb", "decompressed response body exceeds the limit of 1 MiB"},
        {"/at-cap", ""},
        {"/over-cap", "response body exceeds the limit of 1 MiB"},
        {"/zipped-at-cap", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = Clock::now();
        const auto fetched = fetch(*made, stub.url(c.path));
        EXPECT_LT(seconds_since(start), 2.0);
        EXPECT_EQ(fetched.status, 200);
        if (c.cause.empty()) {
            EXPECT_TRUE(fetched.json) << fetched.error->causes().at(0);
            continue;
        }
        ASSERT_TRUE(fetched.error);
        EXPECT_EQ(fetched.error->kind(), HttpErrorKind::Body);
        EXPECT_EQ(render_error_report(fetched.error->to_tool_error()),
                  "Error: request or response body error\n\nCaused by:\n    " + c.cause + "\n");
    }
    // The default cap is 32 MiB.
    EXPECT_EQ(HttpClientConfig{}.max_body_bytes, 32u << 20);
}

TEST_F(HttpTest, CredentialsInUrlsNeverReachErrorTexts) {
    const auto port = std::to_string(closed_port());
    auto c = client();
    const auto refused = fetch(c, "http://user:secret@127.0.0.1:" + port + "/x?a=b@c");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->display_text(),
              "error sending request for url (http://127.0.0.1:" + port + "/x?a=b@c)");

    // A redirect target that carries credentials, then fails.
    HttpStub stub;
    stub.route(
        "GET", "/go", StubReply::redirect(302, "http://admin:hunter2@127.0.0.1:" + port + "/next"));
    const auto redirected = fetch(c, stub.url("/go"));
    ASSERT_TRUE(redirected.error);
    const auto report = render_error_report(redirected.error->to_tool_error());
    EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
    EXPECT_EQ(report.find("admin"), std::string::npos) << report;
    EXPECT_NE(report.find("http://127.0.0.1:" + port + "/next"), std::string::npos) << report;

    stub.route("GET", "/denied", StubReply::json(403, "{}"));
    const auto status = run([&]() -> asio::awaitable<std::string> {
        auto response = co_await http_get(c, "http://u:p@" + stub.url("/denied").substr(7));
        EXPECT_TRUE(response);
        auto checked = require_success_status(std::move(*response));
        co_return checked ? "passed" : checked.error().display_text();
    }());
    EXPECT_EQ(status,
              "HTTP status client error (403 Forbidden) for url (" + stub.url("/denied") + ")");

    struct Case {
        std::string_view url, want;
    };
    constexpr Case kCases[] = {
        {"http://a:b@h/p", "http://h/p"},
        {"https://a@h:8/p@q", "https://h:8/p@q"},
        {"http://a:b@c@h", "http://h"},
        {"http://h/p?u=a@b", "http://h/p?u=a@b"},
        {"http://h#a@b", "http://h#a@b"},
        {"no scheme@h", "no scheme@h"},
    };
    for (const auto& k : kCases) {
        EXPECT_EQ(url_without_user_info(k.url), k.want) << k.url;
    }
}

// A header value with bytes that are not UTF-8 (a stray continuation after an em space).
TEST_F(HttpTest, HeaderBytesOfAnyKindAreKept) {
    HttpStub stub;
    StubReply odd = StubReply::json(200, "{}");
    odd.headers.emplace_back("X-Test", "a\xe2\x80\x83\x80");
    odd.headers.emplace_back("X-Space", "\xe2\x80\x83 b \xe2\x80\x83");
    stub.route("GET", "/odd", odd);
    auto c = client();
    const auto values = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto response = co_await http_get(c, stub.url("/odd"));
        EXPECT_TRUE(response);
        co_return std::pair{response->header("x-test").value_or("?"),
                            response->header("x-space").value_or("?")};
    }());
    EXPECT_EQ(values.first, "a\xe2\x80\x83\x80");
    EXPECT_EQ(values.second, "b");
}

TEST_F(HttpTest, StatusIsReportedNeverJudgedByFetchJson) {
    HttpStub stub;
    stub.route("GET", "/500", StubReply::json(500, R"({"error":"boom"})"));
    stub.route("GET", "/404", StubReply::text(404, "<html><body>Not here</body></html>"));
    stub.route("GET", "/empty", StubReply::text(200, ""));
    auto c = client();

    const auto server = fetch(c, stub.url("/500"));
    EXPECT_EQ(server.status, 500);
    ASSERT_TRUE(server.json);
    EXPECT_EQ((*server.json)["error"], "boom");

    const auto html = fetch(c, stub.url("/404"));
    EXPECT_EQ(html.status, 404);
    ASSERT_TRUE(html.error);
    EXPECT_EQ(html.error->kind(), HttpErrorKind::Decode);
    EXPECT_FALSE(html.error->url());
    // The parser's message, then the status that explains the page.
    ASSERT_EQ(html.error->causes().size(), 2u);
    EXPECT_EQ(html.error->causes().back(), "HTTP status 404 Not Found");

    const auto empty = fetch(c, stub.url("/empty"));
    EXPECT_EQ(empty.status, 200);
    ASSERT_TRUE(empty.error);
    EXPECT_EQ(empty.error->kind(), HttpErrorKind::Decode);
}

TEST_F(HttpTest, JsonBodiesFollowTheReaderRules) {
    struct Case {
        std::string body;
        std::optional<JsonValue> want; // nullopt: a decode failure
    };
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string deep_bad = std::string(129, '[') + std::string(129, ']');
    const Case cases[] = {
        {"  {\"a\":1}\n", JsonValue::parse(R"({"a":1})")},
        {"{\"a\":1} x", std::nullopt},
        {"{\"a\":[1,2", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"\"\xC3\x28\"", std::nullopt},
        {deep_ok, JsonValue::parse(deep_ok)},
        {deep_bad, std::nullopt},
        {"{\"k\":1,\"k\":2}", JsonValue::parse(R"({"k":2})")},
    };
    HttpStub stub;
    auto c = client();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        stub.route("GET", "/c" + std::to_string(i), StubReply::json(200, cases[i].body));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].body.substr(0, 40));
        const auto fetched = fetch(c, stub.url("/c" + std::to_string(i)));
        if (cases[i].want) {
            ASSERT_TRUE(fetched.json) << fetched.error->causes().at(0);
            EXPECT_EQ(*fetched.json, *cases[i].want);
        } else {
            ASSERT_TRUE(fetched.error);
            EXPECT_EQ(fetched.error->display_text(), "error decoding response body");
        }
    }

    stub.route("GET", "/numbers", StubReply::json(200, "[18446744073709551615,-1,1.0,1e3,1e400]"));
    const auto huge = fetch(c, stub.url("/numbers"));
    ASSERT_TRUE(huge.error); // 1e400 does not fit a double
    stub.route("GET", "/numbers", StubReply::json(200, "[18446744073709551615,-1,1.0,1e3]"));
    const auto numbers = fetch(c, stub.url("/numbers"));
    ASSERT_TRUE(numbers.json);
    EXPECT_TRUE((*numbers.json)[0].is_number_unsigned());
    EXPECT_EQ((*numbers.json)[0].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE((*numbers.json)[1].is_number_integer() && !(*numbers.json)[1].is_number_unsigned());
    EXPECT_TRUE((*numbers.json)[2].is_number_float());
    EXPECT_TRUE((*numbers.json)[3].is_number_float());
}

TEST_F(HttpTest, RequireSuccessStatusTurnsErrorStatusesIntoFailures) {
    struct Case {
        int status;
        std::optional<std::string> reason;
        bool omit_reason;
        std::string want; // "" when the response passes
    };
    const Case cases[] = {
        {200, std::nullopt, false, ""},
        {204, std::nullopt, false, ""},
        {304, std::nullopt, false, ""},
        {600, std::nullopt, false, ""},
        {403, std::nullopt, false, "HTTP status client error (403 Forbidden) for url ({url})"},
        {403, "Nope Custom", false, "HTTP status client error (403 Nope Custom) for url ({url})"},
        {404, "not found", false, "HTTP status client error (404 not found) for url ({url})"},
        {429,
         std::nullopt,
         true,
         "HTTP status client error (429 Too Many Requests) for url ({url})"},
        {503,
         std::nullopt,
         false,
         "HTTP status server error (503 Service Unavailable) for url ({url})"},
        {599,
         std::nullopt,
         true,
         "HTTP status server error (599 <unknown status code>) for url ({url})"},
        {599, "Odd", false, "HTTP status server error (599 Odd) for url ({url})"},
    };
    HttpStub stub;
    auto c = client();
    for (const auto& tc : cases) {
        StubReply reply = StubReply::json(tc.status, R"({"message":"x"})");
        reply.reason = tc.reason;
        reply.omit_reason = tc.omit_reason;
        stub.route("GET", "/s", reply);
        const auto got = run([&]() -> asio::awaitable<std::string> {
            auto response = co_await http_get(c, stub.url("/s"));
            if (!response) {
                co_return "transport: " + response.error().display_text();
            }
            auto checked = require_success_status(std::move(*response));
            co_return checked ? "" : checked.error().display_text();
        }());
        std::string want = tc.want;
        if (const auto at = want.find("{url}"); at != std::string::npos) {
            want.replace(at, 5, stub.url("/s"));
        }
        EXPECT_EQ(got, want) << tc.status;
    }
}

TEST_F(HttpTest, StatusTextUsesTheStandardPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST_F(HttpTest, PostsCompactJson) {
    HttpStub stub;
    stub.route("POST", "/api/v0/searches", StubReply::json(200, R"({"id":"abc"})"));
    stub.route("POST", "/typed", StubReply::json(201, "{}"));
    auto c = client();
    const auto id = run([&]() -> asio::awaitable<std::string> {
        JsonValue body = {{"searchTimeout", 4000}, {"searchText", "Artist — Track"}};
        auto response = co_await http_post_json(c, stub.url("/api/v0/searches"), body);
        EXPECT_TRUE(response);
        auto checked = require_success_status(std::move(*response));
        EXPECT_TRUE(checked);
        auto json = co_await read_json(std::move(*checked));
        EXPECT_TRUE(json);
        HttpHeaders typed{{"Content-Type", "application/json; charset=utf-8"}};
        JsonValue empty = JsonValue::object();
        auto second = co_await http_post_json(c, stub.url("/typed"), empty, typed);
        EXPECT_TRUE(second && second->status() == 201);
        co_return json ? (*json)["id"].get<std::string>() : "";
    }());
    EXPECT_EQ(id, "abc");
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "{\"searchText\":\"Artist — Track\",\"searchTimeout\":4000}");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
    EXPECT_FALSE(requests[0].header("Expect"));
    EXPECT_EQ(requests[1].body, "{}");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(HttpTest, ConcurrentRequestsOverlap) {
    using namespace asio::experimental::awaitable_operators;
    HttpStub stub;
    StubReply slow = StubReply::json(200, R"({"slow":true})");
    slow.delay = 1s;
    stub.route("GET", "/slow", slow);
    auto c = client(5s);
    const auto start = Clock::now();
    const auto statuses = run([&]() -> asio::awaitable<std::string> {
        auto one = [&](std::string path) -> asio::awaitable<std::uint16_t> {
            auto fetched = co_await fetch_json(c, stub.url(path));
            auto* response = std::get_if<FetchedJson>(&fetched);
            co_return response != nullptr && response->json ? response->status : 0;
        };
        const auto [a, b, d] = co_await (one("/slow?1") && one("/slow?2") && one("/slow?3"));
        co_return std::to_string(a) + std::to_string(b) + std::to_string(d);
    }());
    const auto elapsed = seconds_since(start);
    EXPECT_EQ(statuses, "200200200");
    EXPECT_LT(elapsed, 1.5) << "requests ran one after another";
    EXPECT_GE(elapsed, 0.99);
}

TEST_F(HttpTest, DeadlinesAreOwnedByEachRequest) {
    using namespace asio::experimental::awaitable_operators;
    HttpStub stub;
    stub.route("GET", "/silent", StubReply::hang());
    StubReply quick = StubReply::json(200, "{}");
    quick.delay = 200ms;
    stub.route("GET", "/quick", quick);
    auto c = client(600ms);
    const auto start = Clock::now();
    const auto outcome = run([&]() -> asio::awaitable<std::string> {
        auto silent = [&]() -> asio::awaitable<std::string> {
            auto f = co_await fetch_json(c, stub.url("/silent"));
            co_return std::holds_alternative<HttpError>(f) ? "timeout" : "answer";
        };
        auto later = [&]() -> asio::awaitable<std::string> {
            // Starts 300 ms after the silent one: its own deadline runs to 900 ms.
            asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
            co_await pause.async_wait(asio::use_awaitable);
            auto f = co_await fetch_json(c, stub.url("/quick"));
            co_return std::holds_alternative<HttpError>(f) ? "timeout" : "answer";
        };
        const auto [a, b] = co_await (silent() && later());
        co_return a + "," + b;
    }());
    EXPECT_EQ(outcome, "timeout,answer");
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST_F(HttpTest, CancelledRequestEndsAndLeavesTheClientUsable) {
    using namespace asio::experimental::awaitable_operators;
    HttpStub stub;
    stub.route("GET", "/silent", StubReply::hang());
    stub.route("GET", "/ok", StubReply::json(200, "{}"));
    auto c = client(5s);
    const auto start = Clock::now();
    const auto winner = run([&]() -> asio::awaitable<std::string> {
        auto get = [&]() -> asio::awaitable<std::string> {
            auto response = co_await http_get(c, stub.url("/silent"));
            co_return response ? "answer" : "failure";
        };
        auto give_up = [&]() -> asio::awaitable<std::string> {
            asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
            co_await pause.async_wait(asio::use_awaitable);
            co_return "gave up";
        };
        auto first = co_await (get() || give_up());
        co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    }());
    EXPECT_EQ(winner, "gave up");
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_TRUE(fetch(c, stub.url("/ok")).json);
}

TEST_F(HttpTest, UnusableUrlsAndProxiesAreBuilderErrors) {
    HttpStub stub;
    auto c = client();
    const auto text = [&](std::string url) {
        return run([&]() -> asio::awaitable<std::string> {
            auto response = co_await http_get(c, url);
            co_return response ? "ok" : response.error().display_text();
        }());
    };
    EXPECT_EQ(text("not a url"), "builder error");
    EXPECT_EQ(text("http://"), "builder error");
    EXPECT_EQ(text("ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x)");
    EXPECT_TRUE(stub.requests().empty());

    for (const char* bad : {"ftp://127.0.0.1:10809", "http://", "http://[::1"}) {
        SCOPED_TRACE(bad);
        const auto made = make_http_client(1s, std::string(bad));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().display_text(), "builder error");
    }
}

TEST_F(HttpTest, ExplicitProxyCarriesEveryRequestAndOverridesTheEnvironment) {
    HttpStub proxy;
    proxy.route("GET", "/status", StubReply::json(200, R"({"via":"proxy"})"));
    HttpStub env_proxy;
    ::setenv("HTTP_PROXY", env_proxy.url("").c_str(), 1);
    ::setenv("HTTPS_PROXY", env_proxy.url("").c_str(), 1);
    ::setenv("NO_PROXY", "example.test", 1);
    auto c = client(2s, "127.0.0.1:" + std::to_string(proxy.port()));

    const auto plain = fetch(c, "http://example.test/status");
    ASSERT_TRUE(plain.json) << plain.error->display_text();
    EXPECT_EQ((*plain.json)["via"], "proxy");
    const auto secure = fetch(c, "https://api.example.test/repos/x");
    ASSERT_TRUE(secure.error); // the stand-in refuses the tunnel
    EXPECT_EQ(secure.error->kind(), HttpErrorKind::Request);

    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "http://example.test/status");
    EXPECT_EQ(seen[0].header("Host"), "example.test");
    EXPECT_FALSE(seen[0].header("Proxy-Connection"));
    EXPECT_EQ(seen[1].method, "CONNECT");
    EXPECT_EQ(seen[1].target, "api.example.test:443");
    EXPECT_TRUE(env_proxy.requests().empty());
}

TEST_F(HttpTest, EnvironmentProxiesFollowTheConventions) {
    HttpStub target;
    target.route("GET", "/t", StubReply::json(200, R"({"via":"direct"})"));
    HttpStub http_proxy;
    http_proxy.route("GET", "/t", StubReply::json(200, R"({"via":"http"})"));
    HttpStub all_proxy;
    all_proxy.route("GET", "/t", StubReply::json(200, R"({"via":"all"})"));
    const auto via = [&](std::map<std::string, std::string> env, const std::string& url) {
        SetUp();
        for (const auto& [name, value] : env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        const auto fetched = fetch(client(), url);
        return fetched.json ? (*fetched.json)["via"].get<std::string>()
                            : fetched.error->display_text();
    };
    const auto direct_url = target.url("/t");
    const auto http_url = http_proxy.url("");
    const auto all_url = all_proxy.url("");
    const std::string elsewhere = "http://elsewhere.test/t";

    EXPECT_EQ(via({}, direct_url), "direct");
    EXPECT_EQ(via({{"HTTP_PROXY", http_url}}, elsewhere), "http");
    EXPECT_EQ(via({{"http_proxy", http_url}}, elsewhere), "http");
    EXPECT_EQ(via({{"ALL_PROXY", all_url}}, elsewhere), "all");
    EXPECT_EQ(via({{"all_proxy", all_url}, {"HTTP_PROXY", http_url}}, elsewhere), "http");
    // HTTPS_PROXY is only for https URLs.
    EXPECT_EQ(via({{"HTTPS_PROXY", http_url}}, direct_url), "direct");
    // Under CGI, HTTP_PROXY may be a client-supplied header: it is ignored.
    EXPECT_EQ(via({{"HTTP_PROXY", http_url}, {"REQUEST_METHOD", "GET"}}, direct_url), "direct");
    EXPECT_EQ(via({{"http_proxy", http_url}, {"REQUEST_METHOD", "GET"}, {"ALL_PROXY", all_url}},
                  elsewhere),
              "all");
    EXPECT_EQ(via({{"HTTP_PROXY", http_url}, {"NO_PROXY", "127.0.0.1"}}, direct_url), "direct");
    EXPECT_EQ(via({{"HTTP_PROXY", http_url}, {"no_proxy", "*"}}, direct_url), "direct");
    // A value without a scheme is an http proxy.
    EXPECT_EQ(via({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(http_proxy.port())}}, elsewhere),
              "http");
    EXPECT_EQ(http_proxy.requests().at(0).target, elsewhere);

    SetUp();
    all_proxy.route("CONNECT", "secure.test:443", StubReply::text(403, "no"));
    ::setenv("HTTPS_PROXY", all_url.c_str(), 1);
    const auto secure = fetch(client(), "https://secure.test/x");
    ASSERT_TRUE(secure.error);
    const auto last = all_proxy.requests().back();
    EXPECT_EQ(last.method, "CONNECT");
    EXPECT_EQ(last.target, "secure.test:443");
}

TEST_F(HttpTest, NoProxyListsMatchHostsAndDomains) {
    struct Case {
        std::string_view list, host;
        bool want;
    };
    const Case cases[] = {
        {"", "example.com", false},
        {"*", "example.com", true},
        {"example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {".example.com", "example.com", true},
        {".example.com", "api.example.com", true},
        {"example.com", "badexample.com", false},
        {" foo.test , Example.COM ", "example.com", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.1.2.3", false},
        {"localhost", "127.0.0.1", false},
        {"10.0.0.0/0", "11.1.2.3", true},
        // A malformed block matches nothing, rather than reading as /0.
        {"10.0.0.0/x", "11.1.2.3", false},
        {"10.0.0.0/x", "10.0.0.0", false},
        {"10.0.0.0/", "11.1.2.3", false},
        {"10.0.0.0/-1", "11.1.2.3", false},
        {"10.0.0.0/33", "10.0.0.0", false},
        {"10.0.0.0/8x", "10.1.2.3", false},
        {"10.0.0.0/008", "10.1.2.3", false},
        {"10.0.0.0/x, 10.1.0.0/16", "10.1.2.3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " | " + std::string(c.host));
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.want);
    }
}

TEST_F(HttpTest, DroppingARuntimeWithRequestsInFlightIsClean) {
    HttpStub stub;
    stub.route("GET", "/silent", StubReply::hang());
    StubReply stalled = StubReply::json(200, "[1,2,3]");
    stalled.stall_after = 2;
    stub.route("GET", "/stalled", stalled);
    {
        asio::io_context local(1);
        auto c = client(5s);
        asio::co_spawn(
            local,
            [](HttpClient shared, std::string url) -> asio::awaitable<void> {
                auto response = co_await http_get(shared, url);
                EXPECT_TRUE(response);
                auto body = co_await read_json(std::move(*response));
                ADD_FAILURE() << "the body of a silent server arrived";
            }(c, stub.url("/stalled")),
            asio::detached);
        asio::co_spawn(local, fetch_json(c, stub.url("/silent")), asio::detached);
        local.run_for(300ms);
        c = HttpClient(nullptr);
    }
    EXPECT_TRUE(stub.wait_for_requests(2, 1s));
}

// A throwaway CA and a server certificate for "localhost", served by `openssl s_server`.
class TlsServer {
public:
    explicit TlsServer(const testing::TempDir& dir) {
        const auto at = [&](const char* name) { return (dir / name).string(); };
        const std::vector<std::vector<std::string>> steps = {
            {"openssl",
             "req",
             "-x509",
             "-newkey",
             "rsa:2048",
             "-nodes",
             "-keyout",
             at("ca.key"),
             "-out",
             at("ca.pem"),
             "-days",
             "2",
             "-subj",
             "/CN=tavrin test CA"},
            {"openssl",
             "req",
             "-newkey",
             "rsa:2048",
             "-nodes",
             "-keyout",
             at("srv.key"),
             "-out",
             at("srv.csr"),
             "-subj",
             "/CN=localhost"},
            {"sh", "-c", "printf 'subjectAltName=DNS:localhost\\n' > " + at("ext.cnf")},
            {"openssl",
             "x509",
             "-req",
             "-in",
             at("srv.csr"),
             "-CA",
             at("ca.pem"),
             "-CAkey",
             at("ca.key"),
             "-CAcreateserial",
             "-out",
             at("srv.pem"),
             "-days",
             "2",
             "-extfile",
             at("ext.cnf")},
        };
        for (const auto& argv : steps) {
            if (testing::run_process(argv).status != 0) {
                return;
            }
        }
        ca_pem = testing::read_file(dir / "ca.pem");
        port = closed_port();
        const std::vector<std::string> args = {"openssl",
                                               "s_server",
                                               "-quiet",
                                               "-www",
                                               "-accept",
                                               std::to_string(port),
                                               "-cert",
                                               at("srv.pem"),
                                               "-key",
                                               at("srv.key")};
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "openssl", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Ready once it accepts connections.
        for (int i = 0; i < 100; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (up) {
                ready = true;
                return;
            }
            ::usleep(50000);
        }
    }
    ~TlsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ready = false;
    std::string ca_pem;
    std::uint16_t port = 0;

private:
    pid_t pid_ = -1;
};

TEST_F(HttpTest, TlsTrustsOnlyTheConfiguredRoots) {
    if (::system("command -v openssl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "openssl is not installed";
    }
    testing::TempDir dir;
    TlsServer server(dir);
    ASSERT_TRUE(server.ready) << "openssl s_server did not start";
    const auto url = "https://localhost:" + std::to_string(server.port) + "/";
    const auto get = [&](std::string roots, std::string target) {
        HttpClientConfig config;
        config.timeout = 5s;
        config.ca_bundle_pem = std::move(roots);
        auto made = make_http_client(config);
        EXPECT_TRUE(made);
        return run([&]() -> asio::awaitable<std::string> {
            auto response = co_await http_get(*made, target);
            if (!response) {
                co_return response.error().display_text();
            }
            co_return status_text(response->status());
        }());
    };
    EXPECT_EQ(get(server.ca_pem, url), "200 OK");
    // The compiled-in public roots do not know the test CA.
    EXPECT_EQ(get("", url), "error sending request for url (" + url + ")");
    // The certificate names localhost, not the address.
    const auto by_address = "https://127.0.0.1:" + std::to_string(server.port) + "/";
    EXPECT_EQ(get(server.ca_pem, by_address), "error sending request for url (" + by_address + ")");

    // A client given no roots trusts the file TAVRIN_CA_BUNDLE names instead of the compiled-in
    // bundle; a file it cannot use stops the client from being made.
    const auto ca_file = (dir / "ca.pem").string();
    ::setenv("TAVRIN_CA_BUNDLE", ca_file.c_str(), 1);
    EXPECT_EQ(get("", url), "200 OK");
    const auto missing = (dir / "missing.pem").string();
    ::setenv("TAVRIN_CA_BUNDLE", missing.c_str(), 1);
    const auto refused = make_http_client(HttpClientConfig{});
    ::unsetenv("TAVRIN_CA_BUNDLE");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(), "builder error");
    EXPECT_EQ(refused.error().causes(),
              std::vector<std::string>{"TAVRIN_CA_BUNDLE names " + missing +
                                       ", which cannot be read: No such file or directory"});
}

} // namespace
} // namespace tavrin::common
