// slskd-search against a loopback stand-in of the slskd daemon on its fixed port, at the real
// polling rhythm (1.2 s pauses, 9 s window).
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "support/slskd_standin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The daemon: records when each poll arrives.
struct Daemon {
    HttpStub stub{5030};
    // Guards polls and created: the route handlers write them, and a test takes the lock before
    // reading them while the stub is still up.
    std::mutex mutex;
    std::vector<Clock::time_point> polls;
    Clock::time_point created{};

    // Answers the creation request with create_answer and hands out answers one per poll. answers
    // needs at least one element, and id must match the one in create_answer, since the polled
    // path is built from it.
    Daemon(std::string create_answer, std::vector<StubReply> answers, std::string id = "s1") {
        stub.route("POST", "/api/v0/searches", [this, create_answer](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            created = Clock::now();
            return StubReply::json(200, create_answer);
        });
        // Held by a shared pointer because the handler is a const lambda that may be copied, and
        // the copies must advance one counter.
        auto next = std::make_shared<std::size_t>(0);
        stub.route("GET",
                   "/api/v0/searches/" + id + "/responses",
                   [this, answers, next](const RecordedRequest&) {
                       std::lock_guard lock(mutex);
                       polls.push_back(Clock::now());
                       // The last answer repeats once the list runs out: with three answers, polls
                       // 0 to 5 get answers 0, 1, 2, 2, 2, 2.
                       const auto i = std::min(*next, answers.size() - 1);
                       ++*next;
                       return answers[i];
                   });
    }
};

// The empty first answer keeps the polling going and the second ends it. The third is there to be
// left unread: it would be served only to a poll too many.
TEST(SlskdSearchE2e, EmptyAnswerThenResults) {
    Daemon daemon(
        R"({"id":"s1","searchText":"x"})",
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
    // 31457280 / 1048576 is 30.0 MB, and 1000000 / 1048576 is 0.9537, rounded to 0.95. The
    // extension matches in upper case too, the name starts after the last backslash, and cover.jpg
    // is not counted. The first user's file is missing from both the list and total_flac despite
    // the highest speed.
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
    // created is stamped when the creation request arrives, so this checks that a pause comes
    // before the first poll and not just between polls.
    EXPECT_GE(daemon.polls[0] - daemon.created, std::chrono::milliseconds{1200});
    EXPECT_GE(daemon.polls[1] - daemon.polls[0], std::chrono::milliseconds{1200});
}

// The one run through the whole 9 s window: polls at about 1.2, 2.4, ... 9.6 s.
TEST(SlskdSearchE2e, NothingWithinTheWindow) {
    // An empty list, an object in place of a list, and then a 500 with HTML on each later poll all
    // count as no results: none of them ends the search early or fails the run.
    Daemon daemon(R"({"id":"s1"})",
                  {StubReply::json(200, "[]"),
                   StubReply::json(200, R"({"responses":[1]})"),
                   StubReply::text(500, "<html>busy</html>")});
    const auto run = run_tool({"slskd-search", "q"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              R"({"query":"q","search_id":"s1","top_results":[],"total_flac":0})"
              "\n");
    std::lock_guard lock(daemon.mutex);
    // Eight polls (seven when each poll is slow), then one read after the search was stopped at
    // the end of the window.
    EXPECT_GE(daemon.polls.size(), 8u);
    EXPECT_LE(daemon.polls.size(), 9u);
    EXPECT_GE(daemon.polls.back() - daemon.created, std::chrono::milliseconds{9000});
    EXPECT_LT(daemon.polls.back() - daemon.created, std::chrono::milliseconds{11000});
    std::vector<std::string> last;
    for (const auto& r : daemon.stub.requests()) {
        last.push_back(r.method + " " + r.target);
    }
    ASSERT_GE(last.size(), 3u);
    // When the window runs out, the search is stopped, read once more and then deleted, in this
    // order. Daemon sets no route for PUT or DELETE, so the run has to succeed whatever the stub
    // answers to them.
    EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
              (std::vector<std::string>{"PUT /api/v0/searches/s1",
                                        "GET /api/v0/searches/s1/responses",
                                        "DELETE /api/v0/searches/s1"}));
}

TEST(SlskdSearchE2e, ResponsesOfTheWrongShapes) {
    // Skipped without failing the rest: the elements 7 and null, the file given as 1, the file
    // whose name is a list, and the user whose files are an object. ok.flac stays, with its
    // numeric username turned into an empty string and its speed, size and negative bitrate turned
    // into 0.
    Daemon daemon(R"({"id":"s1"})",
                  {StubReply::json(
                      200,
                      R"([7,null,{"username":5,"uploadSpeed":"fast","files":[)"
                      R"(1,{"filename":["x.flac"]},{"filename":"ok.flac","size":"big",)"
                      R"("bitRate":-3}]},{"files":{"a":"b.flac"}},)"
                      R"({"username":"n","uploadSpeed":1e308,"files":[)"
                      R"({"filename":"/m/huge.flac","size":123456789012345678901234567890}]}])")});
    const auto run = run_tool({"slskd-search", "q"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The huge size does not fit 64 bits and is divided as floating point:
    // 123456789012345678901234567890 / 1048576 gives 1.177375688670594e23. huge.flac comes last in
    // the answer but first in the list, where its speed is the higher one.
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
        // Has to run before the stub below takes port 5030, so that nothing accepts the
        // connection.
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
    // A 403 puts advice on setting the key ahead of the HTTP error, while 404 and 500 show the
    // HTTP error alone. The last body lacks its closing brace: a 200 with broken JSON is a failure
    // too.
    const Case cases[] = {
        {StubReply::json(403, R"({"message":"forbidden"})"),
         "Error: slskd requires authentication: set SLSKD_API_KEY to one of the API keys "
         "configured in the daemon\n\nCaused by:\n    HTTP status client error (403 Forbidden) "
         "for url (http://127.0.0.1:5030/api/v0/searches)\n"},
        {StubReply::json(404, R"({"message":"not here"})"),
         "Error: HTTP status client error (404 Not Found) for url "
         "(http://127.0.0.1:5030/api/v0/searches)\n"},
        {StubReply::json(500, R"({"message":"boom"})"),
         "Error: HTTP status server error (500 Internal Server Error) for url "
         "(http://127.0.0.1:5030/api/v0/searches)\n"},
        {StubReply::json(200, R"({"id":"s1")"), "Error: error decoding response body\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Setting the route again replaces the reply of the case before, so one stub on the fixed
        // port serves the whole table.
        daemon.route("POST", "/api/v0/searches", c.reply);
        const auto run = run_tool({"slskd-search", "q"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // Compares the beginning only, which leaves open any causes printed after it.
        EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    }
    for (const auto& r : daemon.requests()) {
        EXPECT_EQ(r.method, "POST"); // no polling after a failed creation
        // These runs set no key, so neither header may be sent.
        EXPECT_EQ(r.header("authorization"), std::nullopt);
        EXPECT_EQ(r.header("x-api-key"), std::nullopt);
    }
}

// The daemon as it runs by default: the key from SLSKD_API_KEY on every request, responses once
// the search has gone quiet, which ends the run long before the 9 s window.
TEST(SlskdSearchE2e, AuthenticatedSearchEndsWhenTheDaemonCompletesIt) {
    SlskdStandInOptions options;
    options.api_key = "e2e-key-7f3a";
    options.responses = {{std::chrono::milliseconds{100},
                          R"({"username":"peer","uploadSpeed":2097152,"files":[)"
                          R"({"filename":"Music\\Album\\01.flac","size":31457280,)"
                          R"("bitDepth":16,"sampleRate":44100,"length":183}]})"}};
    options.idle = std::chrono::milliseconds{800};
    SlskdStandIn daemon(options, 5030);
    RunOptions with_key;
    with_key.env["SLSKD_API_KEY"] = " e2e-key-7f3a\n";
    const auto start = Clock::now();
    const auto run = run_tool({"slskd-search", "q"}, with_key);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // 2097152 / 1048576 is 2.0. bitDepth, length and sampleRate are printed because the daemon
    // gave them; the missing bitRate is printed as 0 instead of being left out.
    EXPECT_EQ(run.out,
              R"({"query":"q","search_id":")" + options.id +
                  R"(","top_results":[{"bitDepth":16,"bitrate":0,"filename":"01.flac",)"
                  R"("full_path":"Music\\Album\\01.flac","length":183,"sampleRate":44100,)"
                  R"("size_mb":30.0,"speed_mb_s":2.0,"username":"peer"}],"total_flac":1})"
                  "\n");
    // Complete at 0.9 s, seen by the poll at 1.2 s.
    EXPECT_LT(elapsed, std::chrono::seconds{4});
    // Taken before the two runs below, which come without a key and with a wrong one and could
    // change the unauthorised count.
    const auto seen = daemon.seen();
    EXPECT_EQ(seen.unauthorised, 0u);
    // A search that the daemon completed needs no stop request, but it is still deleted.
    EXPECT_FALSE(seen.stopped);
    EXPECT_TRUE(seen.deleted);

    RunOptions without_key;
    without_key.env["SLSKD_API_KEY"] = std::nullopt;
    const auto refused = run_tool({"slskd-search", "q"}, without_key);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("Error: slskd requires authentication: set SLSKD_API_KEY"))
        << refused.err;

    RunOptions wrong_key;
    wrong_key.env["SLSKD_API_KEY"] = "not-the-key-9c2e";
    const auto wrong = run_tool({"slskd-search", "q"}, wrong_key);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.err.starts_with("Error: slskd did not accept the API key in SLSKD_API_KEY"))
        << wrong.err;
    // Looks for just the last characters of the key, so an error that quotes a shortened key fails
    // here as well as one that quotes it whole.
    EXPECT_EQ(wrong.err.find("9c2e"), std::string::npos) << wrong.err;
}

} // namespace
} // namespace tavrin::testing
