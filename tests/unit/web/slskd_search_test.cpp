#include "common/error.hpp"
#include "common/http.hpp"
#include "support/http_stub.hpp"
#include "support/slskd_standin.hpp"
#include "web/slskd_search.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace tavrin::web {
namespace {

using common::JsonValue;

// Text that does not parse fails the test but lets it go on with a default JsonValue, because
// gtest's ASSERT macros cannot be used in a function that returns a value.
JsonValue json(std::string_view text) {
    auto parsed = common::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : JsonValue();
}

// Keeps the order of the candidates, so comparing the result with a list checks the ranking as
// well as the selection.
std::vector<std::string> full_paths(const std::vector<Candidate>& candidates) {
    std::vector<std::string> paths;
    for (const auto& c : candidates) {
        paths.push_back(c.record["full_path"].get<std::string>());
    }
    return paths;
}

TEST(SlskdAnswers, SearchIdAndResponsesOfAnyShape) {
    // The id must be a string member of an object. A number, a missing member, an array or a bare
    // string gives an empty id instead of an error.
    EXPECT_EQ(search_id_of(json(R"({"id":"abc-1","state":"x"})")), "abc-1");
    EXPECT_EQ(search_id_of(json(R"({"id":42})")), "");
    EXPECT_EQ(search_id_of(json(R"({})")), "");
    EXPECT_EQ(search_id_of(json(R"([{"id":"a"}])")), "");
    EXPECT_EQ(search_id_of(json(R"("a")")), "");

    // Only the outer shape counts: a non-empty array is an answer even if its element is a number.
    // An object that wraps the list under "responses" is not, so polling goes on after it.
    EXPECT_TRUE(has_responses(json(R"([1])")));
    EXPECT_TRUE(has_responses(json(R"([{}])")));
    EXPECT_FALSE(has_responses(json(R"([])")));
    EXPECT_FALSE(has_responses(json(R"({"responses":[{}]})")));
    EXPECT_FALSE(has_responses(json(R"(null)")));
}

TEST(SlskdCandidates, KeepsFlacFilesIgnoringCase) {
    // In this raw string "\\" is a JSON escape for one backslash, the separator in the first path.
    // The name must end in ".flac" in any letter case, so "a.flac.mp3" and "flac" are left out
    // while a bare ".flac" stays. Entries that are not objects, or have no string name, are
    // skipped.
    const auto responses = json(R"([{"username":"u","uploadSpeed":1,"files":[
        {"filename":"Artist\\Album\\01 Track.FLAC"},
        {"filename":"a/b/02.flac"},
        {"filename":".flac"},
        {"filename":"a.flac.mp3"},
        {"filename":"flac"},
        {"filename":"x.FlAc"},
        {"filename":3},
        {},
        "c.flac",
        [{"filename":"d.flac"}]
    ]}])");
    const auto found = collect_candidates(responses);
    EXPECT_EQ(full_paths(found),
              (std::vector<std::string>{
                  "Artist\\Album\\01 Track.FLAC", "a/b/02.flac", ".flac", "x.FlAc"}));
    ASSERT_EQ(found.size(), 4u);
    // The short name is what follows the last separator, and both the backslash and the slash
    // count as one. The full path stays as the peer sent it.
    EXPECT_EQ(found[0].record["filename"], "01 Track.FLAC");
    EXPECT_EQ(found[1].record["filename"], "02.flac");
    EXPECT_EQ(found[2].record["filename"], ".flac");
}

TEST(SlskdCandidates, SkipsTheExcludedUserAndResponsesOfTheWrongShape) {
    // The excluded name is compared as a whole and without regard to case. One more character at
    // the end or a space in front makes it a different user, whose files are kept.
    const auto responses = json(R"([
        {"username":"QuenthalViBromesk","files":[{"filename":"skip1.flac"}]},
        {"username":"quenthalvibromesk1","files":[{"filename":"keep1.flac"}]},
        {"username":" quenthalvibromesk","files":[{"filename":"keep2.flac"}]},
        7, null, "x", [],
        {"username":"u","files":{"filename":"skip2.flac"}},
        {"username":"u"},
        {"files":[{"filename":"keep3.flac"}]}
    ])");
    const auto found = collect_candidates(responses);
    EXPECT_EQ(full_paths(found),
              (std::vector<std::string>{"keep1.flac", "keep2.flac", "keep3.flac"}));
    // A response without a user name is still used and gets an empty one. The files must be an
    // array, so the single object under "files" above yields nothing.
    EXPECT_EQ(found.back().record["username"], "");
    EXPECT_TRUE(collect_candidates(json(R"({"a":1})")).empty());
}

TEST(SlskdCandidates, RecordsNumbersAsReceivedAndRounded) {
    // The candidates keep the order of the files, which gives the indexes below: 0 is x, 1 is y, 2
    // is z, 3 is w, 4 is v and 5 is h. Sizes and speeds are divided by 1048576, so 31457280 bytes
    // become 30.0.
    const auto responses = json(R"([
        {"username":"a","uploadSpeed":10485760,"files":[
            {"filename":"x.flac","size":31457280,"bitRate":1411}]},
        {"username":"b","uploadSpeed":1000000,"files":[
            {"filename":"y.flac","size":1,"bitRate":320.5},
            {"filename":"z.flac","size":-104857.6,"bitRate":-1},
            {"filename":"w.flac","size":"5","bitRate":"320"}]},
        {"username":"c","uploadSpeed":"fast","files":[{"filename":"v.flac","size":1.7976931348623157e308}]},
        {"username":"d","uploadSpeed":-131072,"files":[{"filename":"h.flac","size":262144}]}
    ])");
    const auto found = collect_candidates(responses);
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(common::to_json_compact(found[0].record),
              R"({"bitrate":1411,"filename":"x.flac","full_path":"x.flac","size_mb":30.0,)"
              R"("speed_mb_s":10.0,"username":"a"})");
    // The sort key holds the full quotient, about 0.9537, while the record shows 0.95. Ranking by
    // the rounded number would make peers of slightly different speed look equal.
    EXPECT_DOUBLE_EQ(found[1].speed_key, 1000000.0 / 1048576.0);
    EXPECT_EQ(common::to_json_compact(found[1].record),
              R"({"bitrate":0,"filename":"y.flac","full_path":"y.flac","size_mb":0.0,)"
              R"("speed_mb_s":0.95,"username":"b"})");
    // A bit rate of -1, like 320.5 and the string "320", is recorded as 0. A negative size is not
    // cleared in this way: -104857.6 / 1048576 gives -0.1.
    EXPECT_EQ(found[2].record["bitrate"], 0);
    EXPECT_EQ(found[2].record["size_mb"], -0.1);
    EXPECT_EQ(found[3].record["bitrate"], 0);
    // A size or speed that is not a number counts as 0.0, so the file stays in the list and ranks
    // as if the value were zero.
    EXPECT_EQ(found[3].size_key, 0.0);
    EXPECT_EQ(found[4].speed_key, 0.0);
    EXPECT_GT(found[4].record["size_mb"].get<double>(), 1e302); // huge but finite
    // Exact halves go away from zero: 0.25 MiB → 0.3, -0.125 MiB/s → -0.13.
    EXPECT_EQ(found[5].record["size_mb"], 0.3);
    EXPECT_EQ(found[5].record["speed_mb_s"], -0.13);
}

TEST(SlskdRanking, FasterPeerFirstThenLargerFileStableOnTies) {
    // The speeds are 1.0, 2.0, 1.0 and just above 1.0 MiB/s. The file of the "almost" peer has
    // size 0 and still comes second, since size matters only between equal speeds. Three files
    // share both speed and size and must stay in the order received, across two different peers.
    const auto responses = json(R"([
        {"username":"slow","uploadSpeed":1048576,"files":[
            {"filename":"s20.flac","size":20971520},
            {"filename":"s40.flac","size":41943040},
            {"filename":"tie-a.flac","size":41943040}]},
        {"username":"fast","uploadSpeed":2097152,"files":[{"filename":"f1.flac","size":1}]},
        {"username":"slow2","uploadSpeed":1048576,"files":[{"filename":"tie-b.flac","size":41943040}]},
        {"username":"almost","uploadSpeed":1048577,"files":[{"filename":"a.flac","size":0}]}
    ])");
    auto found = collect_candidates(responses);
    rank_candidates(found);
    // 1048577 B/s rounds to the same 1.0 MiB/s as 1048576 but still ranks first among them.
    EXPECT_EQ(full_paths(found),
              (std::vector<std::string>{
                  "f1.flac", "a.flac", "s40.flac", "tie-a.flac", "tie-b.flac", "s20.flac"}));
}

TEST(SlskdOutput, CompactLineWithTopTenAndTotal) {
    JsonValue files = JsonValue::array();
    // The files are sent from smallest to largest and share one speed, so ranking has to turn them
    // round. t11 with 12 MiB comes first, and the tenth place goes to t2 with 3 MiB.
    for (int i = 0; i < 12; ++i) {
        files.push_back({{"filename", "t" + std::to_string(i) + ".flac"},
                         {"size", 1048576 * (i + 1)},
                         {"bitRate", 900u}});
    }
    JsonValue responses = JsonValue::array();
    responses.push_back({{"username", "пир"}, {"uploadSpeed", 367001.6}, {"files", files}});
    auto found = collect_candidates(responses);
    rank_candidates(found);
    const auto line = render_search_result("Артист \"q\"", "id-1", found);

    const auto parsed = common::parse_json(line);
    ASSERT_TRUE(parsed);
    // The total counts all 12 files found, although the list of results is cut to ten.
    EXPECT_EQ((*parsed)["total_flac"], 12);
    ASSERT_EQ((*parsed)["top_results"].size(), 10u);
    EXPECT_EQ((*parsed)["top_results"][0]["filename"], "t11.flac");
    EXPECT_EQ((*parsed)["top_results"][9]["filename"], "t2.flac");
    EXPECT_TRUE(line.starts_with(
        R"({"query":"Артист \"q\"","search_id":"id-1","top_results":[{"bitrate":900,)"
        R"("filename":"t11.flac","full_path":"t11.flac","size_mb":12.0,"speed_mb_s":0.35,)"
        R"("username":"пир"},)"))
        << line;
    EXPECT_TRUE(line.ends_with(R"(],"total_flac":12})"
                               "\n"))
        << line;
}

// No candidates still produce a complete line: the list is empty instead of missing, and the total
// is 0.
TEST(SlskdOutput, EmptyResult) {
    EXPECT_EQ(render_search_result("q", "", {}),
              R"({"query":"q","search_id":"","top_results":[],"total_flac":0})"
              "\n");
}

// Runs one search on a fresh runtime; returns what it printed or rethrows its failure.
std::string search(const std::string& base_url,
                   std::string query,
                   const SlskdTiming& timing,
                   std::optional<std::string> api_key = std::nullopt) {
    boost::asio::io_context ctx(1);
    std::ostringstream out;
    std::exception_ptr failure;
    const SlskdSearch args{std::move(query)};
    // The completion handler stores the exception, because one thrown out of it would leave
    // ctx.run() in the middle of the work. It is null when the search succeeded.
    boost::asio::co_spawn(ctx,
                          run_slskd_search_with(args, base_url, timing, std::move(api_key), out),
                          [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    // Rethrowing here lets a test catch ToolError as if it had called the command directly. The
    // printed text is returned only after a run without failure.
    if (failure) {
        std::rethrow_exception(failure);
    }
    return out.str();
}

// Shortcut for a plain stub: it runs without an API key and with the stub's root as the base URL.
std::string search(const testing::HttpStub& daemon, std::string query, const SlskdTiming& timing) {
    return search(daemon.url(""), std::move(query), timing);
}

// The request limit of 2 s is far above the delays used for late polls and below the 3 s of the
// slow creation reply. The cleanup limit keeps its default unless a test sets it.
SlskdTiming timing(int window_ms, int pause_ms) {
    SlskdTiming t;
    t.window = std::chrono::milliseconds{window_ms};
    t.pause = std::chrono::milliseconds{pause_ms};
    t.request_timeout = std::chrono::milliseconds{2000};
    return t;
}

// The reads of the responses of any search.
std::vector<testing::RecordedRequest> polls(const testing::HttpStub& daemon) {
    std::vector<testing::RecordedRequest> found;
    for (const auto& r : daemon.requests()) {
        // The status query for a search is also a GET but lacks the "/responses" ending, so it is
        // not counted as a poll.
        if (r.method == "GET" && r.path().ends_with("/responses")) {
            found.push_back(r);
        }
    }
    return found;
}

// The response and the line it must produce belong together: 1048576 bytes at 1048576 bytes per
// second give 1.0 and 1.0, and the missing bit rate becomes 0. A change to one needs a change to
// the other.
constexpr std::string_view kOneFlac =
    R"([{"username":"u","uploadSpeed":1048576,"files":[{"filename":"a.flac","size":1048576}]}])";
constexpr std::string_view kOneFlacLine =
    R"({"query":"q","search_id":"s1","top_results":[{"bitrate":0,"filename":"a.flac",)"
    R"("full_path":"a.flac","size_mb":1.0,"speed_mb_s":1.0,"username":"u"}],"total_flac":1})"
    "\n";

TEST(SlskdPolling, StopsAtTheFirstNonEmptyAnswerAndIgnoresFailedPolls) {
    testing::HttpStub daemon;
    daemon.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":"s1"})"));
    // The first five replies must not end the polling: an empty list, a server error, a dropped
    // connection, an object instead of a list and JSON cut off in the middle. The sixth is the
    // result. The seventh names another user, so one poll too many would be seen.
    std::vector<testing::StubReply> answers = {
        testing::StubReply::json(200, "[]"),
        testing::StubReply::text(500, "<html>busy</html>"),
        testing::StubReply::close(),
        testing::StubReply::json(200, R"({"responses":[{"username":"x"}]})"),
        testing::StubReply::json(200, R"([{"username":"u","files":[{"filename":"a.fl)"),
        testing::StubReply::json(200, std::string(kOneFlac)),
        testing::StubReply::json(200, R"([{"username":"late","files":[{"filename":"b.flac"}]}])"),
    };
    daemon.route("GET", "/api/v0/searches/s1/responses", answers);
    EXPECT_EQ(search(daemon, "q", timing(5000, 20)), kOneFlacLine);
    const auto made = polls(daemon);
    ASSERT_EQ(made.size(), 6u); // no poll after the non-empty answer
    EXPECT_EQ(made[0].target, "/api/v0/searches/s1/responses");

    // The first request must be the creation of the search, since the polls need the id from its
    // answer.
    const auto post = daemon.requests().front();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, R"({"searchText":"q","searchTimeout":4000})");
    EXPECT_EQ(post.header("content-type"), "application/json");
}

TEST(SlskdPolling, DeadlineIsCheckedBeforeEachPause) {
    testing::HttpStub daemon;
    daemon.route("POST", "/api/v0/searches", testing::StubReply::json(201, R"({"id":"s1"})"));
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    daemon.route("GET", "/api/v0/searches/s1/responses", [&](const testing::RecordedRequest&) {
        // The stub calls this while the search is running, so the list is guarded. The test reads
        // it without the lock because search() has returned by then.
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        return testing::StubReply::json(200, "[]");
    });
    const auto start = std::chrono::steady_clock::now();
    // The checks at 0 and about 250 ms pass, so the second poll starts at about 500 ms, past the
    // deadline; the check after it fails. Then the search is stopped and its responses read once
    // more, without a pause.
    EXPECT_EQ(search(daemon, "q", timing(500, 250)),
              R"({"query":"q","search_id":"s1","top_results":[],"total_flac":0})"
              "\n");
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[0] - start, std::chrono::milliseconds{250}); // a pause before the first poll
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds{250});
    EXPECT_GE(times[1] - start, std::chrono::milliseconds{500});
    // The limit of 200 ms is shorter than the 250 ms pause, so a pause slipped in before the last
    // read would fail here.
    EXPECT_LT(times[2] - times[1], std::chrono::milliseconds{200}); // no pause before the last read
    std::vector<std::string> order;
    for (const auto& r : daemon.requests()) {
        order.push_back(r.method + " " + r.target);
    }
    ASSERT_GE(order.size(), 3u);
    // The order matters: stopping comes first so that the daemon finishes the search, then its
    // responses are read, and deleting comes last because it removes what the read needs. The size
    // check above keeps end() - 3 inside the vector.
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"PUT /api/v0/searches/s1",
                                        "GET /api/v0/searches/s1/responses",
                                        "DELETE /api/v0/searches/s1"}));
}

TEST(SlskdPolling, APollEndingAfterTheDeadlineIsStillUsed) {
    testing::HttpStub daemon;
    daemon.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":"s1"})"));
    // The only poll starts after the 50 ms pause and is answered about 400 ms later, well past the
    // 100 ms window. The window decides whether another poll starts and does not cut off one that
    // is under way.
    auto late = testing::StubReply::json(200, std::string(kOneFlac));
    late.delay = std::chrono::milliseconds{400};
    std::vector<testing::StubReply> answers = {late};
    daemon.route("GET", "/api/v0/searches/s1/responses", answers);
    EXPECT_EQ(search(daemon, "q", timing(100, 50)), kOneFlacLine);
    EXPECT_EQ(polls(daemon).size(), 1u);

    testing::HttpStub empty_late;
    empty_late.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":"s1"})"));
    // The same late reply, but empty, gives nothing to use. The search is then stopped and read
    // once more, which explains two polls instead of one.
    auto late_empty = testing::StubReply::json(200, "[]");
    late_empty.delay = std::chrono::milliseconds{400};
    std::vector<testing::StubReply> empty_answers = {late_empty};
    empty_late.route("GET", "/api/v0/searches/s1/responses", empty_answers);
    EXPECT_EQ(search(empty_late, "q", timing(100, 50)),
              R"({"query":"q","search_id":"s1","top_results":[],"total_flac":0})"
              "\n");
    EXPECT_EQ(polls(empty_late).size(), 2u); // the late poll, and the read after the stop
}

TEST(SlskdPolling, AnswerWithoutIdPollsTheEmptyId) {
    testing::HttpStub daemon;
    // The id is a number, which counts as no id, so the path has an empty segment between its
    // slashes. The reply [7] is a non-empty list and ends the polling, but holds no response
    // object, so the total is 0.
    daemon.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":7})"));
    daemon.route("GET", "/api/v0/searches//responses", testing::StubReply::json(200, "[7]"));
    EXPECT_EQ(search(daemon, "q", timing(1000, 10)),
              R"({"query":"q","search_id":"","top_results":[],"total_flac":0})"
              "\n");
    ASSERT_EQ(polls(daemon).size(), 1u);
    EXPECT_EQ(polls(daemon)[0].target, "/api/v0/searches//responses");
    // Without an id there is no search to ask about, stop or delete.
    for (const auto& r : daemon.requests()) {
        // Allows just the creation and the reads of the empty id. A status query, a stop or a
        // delete would have a different method or target and fail here.
        EXPECT_TRUE(r.method == "POST" || r.target == "/api/v0/searches//responses")
            << r.method << " " << r.target;
    }
}

TEST(SlskdPolling, WhenNoPollIsAnsweredTheLastFailureEndsTheRun) {
    struct Case {
        const char* name;
        const char* state; // the search's own answer
        std::vector<testing::StubReply> answers;
        std::string cause; // the first cause: the last poll's failure
    };
    testing::HttpStub daemon;
    const std::string responses = daemon.url("/api/v0/searches/s1/responses");
    // In the first case the search never completes, so polling lasts until the 100 ms window ends
    // and the page that is not JSON is the last failure. In the second the search reports itself
    // complete, and the 503 of its responses is the cause. An unanswered search must not look like
    // an empty result.
    const Case cases[] = {
        {"server errors, then a page that is not JSON, until the window ends",
         R"({"isComplete":false})",
         {testing::StubReply::text(500, "<html>busy</html>"),
          testing::StubReply::text(200, "<html>restarting</html>")},
         "error decoding response body"},
        {"a complete search whose responses cannot be read",
         R"({"isComplete":true})",
         {testing::StubReply::json(503, "{}")},
         "HTTP status server error (503 Service Unavailable) for url (" + responses + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One stub serves both cases, so the routes are set again on each pass. That also keeps
        // the URL in the expected message the same.
        daemon.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":"s1"})"));
        daemon.route("GET", "/api/v0/searches/s1", testing::StubReply::json(200, c.state));
        daemon.route("GET", "/api/v0/searches/s1/responses", c.answers);
        try {
            search(daemon, "q", timing(100, 10));
            // Reached only if search() returned normally; without this line a run that wrongly
            // succeeded would pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const common::ToolError& e) {
            EXPECT_EQ(e.message(), "slskd accepted the search, but none of its polls was answered");
            ASSERT_FALSE(e.causes().empty());
            EXPECT_EQ(e.causes().front(), c.cause);
        }
        // The search is still removed from the daemon.
        const auto requests = daemon.requests();
        // The stub keeps recording across the cases, so the last request is the one to look at. It
        // must be the DELETE even though the run ended in an error.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, "DELETE");
    }
}

TEST(SlskdPolling, SearchCreationFailuresEndTheRun) {
    struct Case {
        testing::StubReply reply;
        std::string message;
    };
    testing::HttpStub probe;
    const std::string url = probe.url("/api/v0/searches");
    auto slow = testing::StubReply::json(200, R"({"id":"s1"})");
    // The reply comes after 3000 ms, past the 2000 ms request limit set by timing(), so the
    // creation fails as a request that got no answer.
    slow.delay = std::chrono::milliseconds{3000};
    // The nested brackets are well-formed JSON, 200 levels deep, and are still refused as
    // undecodable, so the parser's depth limit counts as a decoding error. An HTTP error is
    // reported by its status, whatever its body says.
    const Case cases[] = {
        {testing::StubReply::json(404, R"({"error":"no such route"})"),
         "HTTP status client error (404 Not Found) for url (" + url + ")"},
        {testing::StubReply::json(503, "{}"),
         "HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
        {testing::StubReply::text(200, "<html></html>"), "error decoding response body"},
        {testing::StubReply::json(200, std::string(200, '[') + std::string(200, ']')),
         "error decoding response body"},
        {slow, "error sending request for url (" + url + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        probe.route("POST", "/api/v0/searches", c.reply);
        try {
            search(probe, "q", timing(1000, 10));
            ADD_FAILURE() << "no failure";
        } catch (const common::ToolError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // Without a created search there is nothing to poll, so none of the five failures may lead to
    // a read of responses.
    EXPECT_TRUE(polls(probe).empty());
}

// The daemon as it really behaves: it wants its key, publishes responses only once a search
// completes, and completes after a stretch of silence.
TEST(SlskdDaemon, FinishesAsSoonAsTheSearchCompletes) {
    testing::SlskdStandInOptions options;
    // The two peers answer at 50 and 150 ms, and 300 ms of silence after the second completes the
    // search. The faster peer arrives last, so the expected order can come only from ranking.
    options.responses = {
        {std::chrono::milliseconds{50},
         R"({"username":"slow","uploadSpeed":1048576,"files":[{"filename":"A\\01.flac",)"
         R"("size":10485760,"bitDepth":24,"sampleRate":96000,"length":241}]})"},
        {std::chrono::milliseconds{150},
         R"({"username":"fast","uploadSpeed":5242880,"files":[{"filename":"B/01.flac",)"
         R"("size":20971520,"bitRate":1411,"bitDepth":-1,"sampleRate":44100.5},)"
         R"({"filename":"B/cover.jpg","size":1}]})"},
    };
    options.idle = std::chrono::milliseconds{300};
    testing::SlskdStandIn daemon(options);
    const auto start = std::chrono::steady_clock::now();
    const auto line = search(daemon.base_url(), "q", timing(5000, 100), "standin-key");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Bit depth, sample rate and length are copied under their own names when they are usable. The
    // fast peer's depth of -1 and rate of 44100.5 are left out entirely, unlike the bit rate,
    // which is shown as 0 when it is missing. The cover image does not count towards the total.
    EXPECT_EQ(line,
              R"({"query":"q","search_id":")" + std::string(options.id) +
                  R"(","top_results":[)"
                  R"({"bitrate":1411,"filename":"01.flac","full_path":"B/01.flac","size_mb":20.0,)"
                  R"("speed_mb_s":5.0,"username":"fast"},)"
                  R"({"bitDepth":24,"bitrate":0,"filename":"01.flac","full_path":"A\\01.flac",)"
                  R"("length":241,"sampleRate":96000,"size_mb":10.0,"speed_mb_s":1.0,)"
                  R"("username":"slow"}],"total_flac":2})"
                  "\n");
    // Complete at about 450 ms, seen by the poll after it: far from the 5 s window.
    EXPECT_LT(elapsed, std::chrono::milliseconds{1500});
    const auto seen = daemon.seen();
    // The responses are read once after completion, and a search that ended by itself needs no
    // stop, but it is still deleted.
    EXPECT_EQ(seen.reads_after_complete, 1u);
    EXPECT_FALSE(seen.stopped);
    EXPECT_TRUE(seen.deleted);
    EXPECT_EQ(seen.unauthorised, 0u);
    EXPECT_EQ(seen.search_body, R"({"searchText":"q","searchTimeout":4000})");
    // The key has to go with each kind of request, the final DELETE included, and not just with
    // the creation.
    for (const auto& r : daemon.stub().requests()) {
        EXPECT_EQ(r.header("x-api-key"), "standin-key") << r.method << " " << r.target;
    }
}

// A popular query never goes quiet: at the end of the window the search is stopped, and what the
// daemon kept is read once and ranked.
TEST(SlskdDaemon, TrickleIsStoppedAtTheEndOfTheWindowAndRanked) {
    testing::SlskdStandInOptions options;
    // A new response every 40 ms is shorter than the silence the daemon waits for, so the search
    // does not complete by itself within the 700 ms window. About 700 / 40 = 17 responses fit in.
    options.trickle = std::chrono::milliseconds{40};
    testing::SlskdStandIn daemon(options);
    const auto line = search(daemon.base_url(), "q", timing(700, 100), "standin-key");
    const auto seen = daemon.seen();
    EXPECT_TRUE(seen.stopped);
    EXPECT_EQ(seen.reads_after_complete, 1u);
    EXPECT_TRUE(seen.deleted);
    const auto parsed = common::parse_json(line);
    ASSERT_TRUE(parsed) << line;
    // About 17 arrived before the stop; the fastest (latest) peers come first.
    const auto total = (*parsed)["total_flac"].get<std::size_t>();
    // The exact number depends on timing. Twelve leaves slack below 17 and is still more than ten,
    // so the cut to ten results is exercised.
    EXPECT_GE(total, 12u) << line;
    ASSERT_EQ((*parsed)["top_results"].size(), 10u);
    // Peers are numbered from 0, so the latest of them has the index total - 1. With 17 responses
    // that is peer16.
    const auto last = std::to_string(total - 1);
    EXPECT_EQ((*parsed)["top_results"][0]["username"], "peer" + last);
    EXPECT_EQ((*parsed)["top_results"][0]["bitDepth"], 16);
    EXPECT_EQ((*parsed)["top_results"][0]["sampleRate"], 44100);
    EXPECT_EQ((*parsed)["top_results"][0]["length"], 200);
}

// The daemon the older behaviour assumed: responses visible while the search runs.
TEST(SlskdDaemon, ResponsesPublishedWhileSearchingAreUsedAtOnce) {
    testing::SlskdStandInOptions options;
    options.api_key.reset();
    options.publish_while_searching = true;
    // A response appears about every 120 ms and the first poll comes after 200 ms, so that poll
    // can already find one. The run should end soon after it and not wait for the 5 s window.
    options.trickle = std::chrono::milliseconds{120};
    testing::SlskdStandIn daemon(options);
    const auto start = std::chrono::steady_clock::now();
    const auto line = search(daemon.base_url(), "q", timing(5000, 200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{1500});
    const auto parsed = common::parse_json(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_GE((*parsed)["total_flac"].get<std::size_t>(), 1u);
    const auto seen = daemon.seen();
    EXPECT_FALSE(seen.stopped); // nothing to stop: the responses came within the window
    EXPECT_TRUE(seen.deleted);
    for (const auto& r : daemon.stub().requests()) {
        EXPECT_EQ(r.header("x-api-key"), std::nullopt); // no key, no header
    }
}

TEST(SlskdDaemon, RefusedKeyNamesTheVariableAndNeverShowsTheKey) {
    testing::SlskdStandIn daemon(testing::SlskdStandInOptions{});
    const std::string url = daemon.base_url() + "/api/v0/searches";
    struct Case {
        std::optional<std::string> key;
        std::string message;
    };
    // A missing key and a wrong key get different advice, although the daemon answers 401 to both.
    // The status line with the URL is kept as the cause below the message.
    const Case cases[] = {
        {std::nullopt,
         "slskd requires authentication: set SLSKD_API_KEY to one of the API keys configured in "
         "the daemon"},
        {"wrong-s3cr3t",
         "slskd did not accept the API key in SLSKD_API_KEY: check that it is one of the keys "
         "configured in the daemon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            search(daemon.base_url(), "q", timing(1000, 10), c.key);
            ADD_FAILURE() << "no failure";
        } catch (const common::ToolError& e) {
            const auto report = common::render_error_report(e);
            EXPECT_EQ(report,
                      "Error: " + c.message +
                          "\n\nCaused by:\n    HTTP status client error (401 Unauthorized) "
                          "for url (" +
                          url + ")\n");
            // Looks for part of the wrong key instead of the whole, so that a shortened form in
            // the report would be caught too.
            EXPECT_EQ(report.find("s3cr3t"), std::string::npos);
        }
    }
    EXPECT_EQ(daemon.seen().creations, 0u);
    // Two cases made two refused requests, one each: the creation is not tried again and no poll,
    // stop or delete follows it.
    EXPECT_EQ(daemon.seen().unauthorised, 2u); // no polling after a refused creation

    EXPECT_EQ(slskd_api_key(std::nullopt), std::nullopt);
    // A blank key counts as no key. A usable one is trimmed, so a line break left at its end does
    // not get into the header.
    EXPECT_EQ(slskd_api_key(std::string(" \t")), std::nullopt);
    EXPECT_EQ(slskd_api_key(std::string(" k1 \n")), "k1");
}

// The id is the daemon's text: whatever it holds, it stays one segment of the search's paths.
TEST(SlskdDaemon, SearchIdIsOneEncodedPathSegment) {
    testing::SlskdStandInOptions options;
    options.api_key.reset();
    // Put into the path as it is, this id would climb out of the searches path and start a query
    // string. It must be encoded in requests and appear unchanged in the printed search_id.
    options.id = "../../../../admin/shutdown?x=";
    options.responses = {
        {std::chrono::milliseconds{0},
         R"({"username":"u","uploadSpeed":1048576,"files":[{"filename":"a.flac","size":1048576}]})"}};
    options.idle = std::chrono::milliseconds{50};
    testing::SlskdStandIn daemon(options);
    // Requests to other paths get a normal empty answer, so a wrongly built path does not end the
    // run. The loop below then finds it among the recorded targets.
    daemon.stub().fallback(testing::StubReply::json(200, "[]"));
    const auto line = search(daemon.base_url(), "q", timing(2000, 100));
    EXPECT_EQ(line,
              R"({"query":"q","search_id":"../../../../admin/shutdown?x=","top_results":[)"
              R"({"bitrate":0,"filename":"a.flac","full_path":"a.flac","size_mb":1.0,)"
              R"("speed_mb_s":1.0,"username":"u"}],"total_flac":1})"
              "\n");
    const std::string segment = "..%2F..%2F..%2F..%2Fadmin%2Fshutdown%3Fx%3D";
    EXPECT_EQ(daemon.id_segment(), segment);
    for (const auto& r : daemon.stub().requests()) {
        SCOPED_TRACE(r.method + " " + r.target);
        EXPECT_TRUE(r.target == "/api/v0/searches" ||
                    r.target.starts_with("/api/v0/searches/" + segment));
    }
    EXPECT_TRUE(daemon.seen().deleted);

    struct Case {
        std::string_view id, segment;
    };
    // Slash, space, percent sign and bytes beyond ASCII are encoded, so the Cyrillic letter
    // becomes its two UTF-8 bytes D0 and AF. Dots stay as they are inside longer text, but "." and
    // ".." alone are encoded because URL handling treats them as steps in the path.
    constexpr Case kCases[] = {
        {"6c1f0a1e-4a63", "6c1f0a1e-4a63"},
        {"a b/c", "a%20b%2Fc"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"~_.-", "~_.-"},
        {"\xd0\xaf%", "%D0%AF%25"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(common::url_path_segment(c.id), c.segment) << c.id;
    }
}

TEST(SlskdDaemon, SilentDeleteCostsAtMostTheCleanupLimit) {
    testing::HttpStub daemon;
    daemon.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":"s1"})"));
    daemon.route("GET",
                 "/api/v0/searches/s1/responses",
                 testing::StubReply::json(200, std::string(kOneFlac)));
    // The search itself succeeds at the first poll; only the clean-up hangs. A failed delete must
    // not cost the user the result that was already found.
    daemon.route("DELETE", "/api/v0/searches/s1", testing::StubReply::hang());
    auto t = timing(2000, 10);
    t.cleanup_limit = std::chrono::milliseconds{300};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(search(daemon, "q", t), kOneFlacLine);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The run has to wait for the delete until its own 300 ms limit, with 10 ms of slack here.
    // Waiting for the general request limit instead would take over 2 s and break the upper bound.
    EXPECT_GE(elapsed, std::chrono::milliseconds{290});
    EXPECT_LT(elapsed, std::chrono::milliseconds{1500}); // not the 2 s request limit
}

} // namespace
} // namespace tavrin::web
