// slskd-search against a loopback stand-in of the slskd daemon on its fixed port, at the real
// polling rhythm (1.2 s pauses, 9 s window).
#include "support/http_stub.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The daemon: records when each poll arrives.
struct Daemon {
    HttpStub stub{5030};
    std::mutex mutex;
    std::vector<Clock::time_point> polls;
    Clock::time_point created{};

    Daemon(std::string create_answer, std::vector<StubReply> answers, std::string id = "s1") {
        stub.route("POST", "/api/v0/searches", [this, create_answer](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            created = Clock::now();
            return StubReply::json(200, create_answer);
        });
        auto next = std::make_shared<std::size_t>(0);
        stub.route("GET",
                   "/api/v0/searches/" + id + "/responses",
                   [this, answers, next](const RecordedRequest&) {
                       std::lock_guard lock(mutex);
                       polls.push_back(Clock::now());
                       const auto i = std::min(*next, answers.size() - 1);
                       ++*next;
                       return answers[i];
                   });
    }
};

TEST(SlskdSearchE2e, EmptyAnswerThenResults) {
    Daemon daemon(R"({"id":"s1","searchText":"x"})",
                  {StubReply::json(200, "[]"),
                   StubReply::json(200,
                                   R"([{"username":"QuenthalVibromesk","uploadSpeed":99999999,)"
                                   R"("files":[{"filename":"spam.flac","size":1}]},)"
                                   R"({"username":"peer","uploadSpeed":1000000,"files":[)"
                                   R"({"filename":"Artist\\Album\\01 Track.FLAC","size":31457280,)"
                                   R"("bitRate":1411},{"filename":"cover.jpg","size":5}]}])"),
                   StubReply::json(200, R"([{"username":"third","files":[{"filename":"x.flac"}]}])")});
    const auto run = run_tool({"slskd-search", "Артист – Трек"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              R"({"query":"Артист – Трек","search_id":"s1","top_results":[{"bitrate":1411,)"
              R"("filename":"01 Track.FLAC","full_path":"Artist\\Album\\01 Track.FLAC",)"
              R"("size_mb":30.0,"speed_mb_s":0.95,"username":"peer"}],"total_flac":1})"
              "\n");
    const auto requests = daemon.stub.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].body, R"({"searchText":"Артист – Трек","searchTimeout":4000})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    std::lock_guard lock(daemon.mutex);
    ASSERT_EQ(daemon.polls.size(), 2u); // nothing after the non-empty answer
    EXPECT_GE(daemon.polls[0] - daemon.created, std::chrono::milliseconds{1200});
    EXPECT_GE(daemon.polls[1] - daemon.polls[0], std::chrono::milliseconds{1200});
}

// The one run through the whole 9 s window: polls at about 1.2, 2.4, ... 9.6 s.
TEST(SlskdSearchE2e, NothingWithinTheWindow) {
    Daemon daemon(R"({"id":"s1"})",
                  {StubReply::json(200, "[]"), StubReply::json(200, R"({"responses":[1]})"),
                   StubReply::text(500, "<html>busy</html>")});
    const auto run = run_tool({"slskd-search", "q"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, R"({"query":"q","search_id":"s1","top_results":[],"total_flac":0})"
                       "\n");
    std::lock_guard lock(daemon.mutex);
    EXPECT_EQ(daemon.polls.size(), 8u);
    EXPECT_LT(daemon.polls.back() - daemon.created, std::chrono::milliseconds{10500});
}

TEST(SlskdSearchE2e, ResponsesOfTheWrongShapes) {
    Daemon daemon(R"({"id":"s1"})",
                  {StubReply::json(200,
                                   R"([7,null,{"username":5,"uploadSpeed":"fast","files":[)"
                                   R"(1,{"filename":["x.flac"]},{"filename":"ok.flac","size":"big",)"
                                   R"("bitRate":-3}]},{"files":{"a":"b.flac"}},)"
                                   R"({"username":"n","uploadSpeed":1e308,"files":[)"
                                   R"({"filename":"/m/huge.flac","size":123456789012345678901234567890}]}])")});
    const auto run = run_tool({"slskd-search", "q"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              R"({"query":"q","search_id":"s1","top_results":[)"
              R"({"bitrate":0,"filename":"huge.flac","full_path":"/m/huge.flac",)"
              R"("size_mb":1.177375688670594e23,"speed_mb_s":9.5367431640625e301,"username":"n"},)"
              R"({"bitrate":0,"filename":"ok.flac","full_path":"ok.flac","size_mb":0.0,)"
              R"("speed_mb_s":0.0,"username":""}],"total_flac":2})"
              "\n");
}

TEST(SlskdSearchE2e, SearchCreationFailures) {
    {
        const auto down = run_tool({"slskd-search", "q"});
        EXPECT_EQ(down.status, 1);
        EXPECT_EQ(down.out, "");
        EXPECT_TRUE(down.err.starts_with("Error: error sending request for url "
                                         "(http://127.0.0.1:5030/api/v0/searches)\n\nCaused by:"))
            << down.err;
    }
    HttpStub daemon(5030);
    struct Case {
        StubReply reply;
        std::string error;
    };
    const Case cases[] = {
        {StubReply::json(403, R"({"message":"forbidden"})"),
         "Error: HTTP status client error (403 Forbidden) for url "
         "(http://127.0.0.1:5030/api/v0/searches)\n"},
        {StubReply::json(500, R"({"message":"boom"})"),
         "Error: HTTP status server error (500 Internal Server Error) for url "
         "(http://127.0.0.1:5030/api/v0/searches)\n"},
        {StubReply::json(200, R"({"id":"s1")"), "Error: error decoding response body\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        daemon.route("POST", "/api/v0/searches", c.reply);
        const auto run = run_tool({"slskd-search", "q"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    }
    for (const auto& r : daemon.requests()) {
        EXPECT_EQ(r.method, "POST"); // no polling after a failed creation
        EXPECT_EQ(r.header("authorization"), std::nullopt);
    }
}

} // namespace
} // namespace tavrin::testing
