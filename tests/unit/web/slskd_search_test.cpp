#include "web/slskd_search.hpp"

#include "common/error.hpp"
#include "support/http_stub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <sstream>
#include <string>

namespace tavrin::web {
namespace {

using common::JsonValue;

JsonValue json(std::string_view text) {
    auto parsed = common::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : JsonValue();
}

std::vector<std::string> full_paths(const std::vector<Candidate>& candidates) {
    std::vector<std::string> paths;
    for (const auto& c : candidates) {
        paths.push_back(c.record["full_path"].get<std::string>());
    }
    return paths;
}

TEST(SlskdAnswers, SearchIdAndResponsesOfAnyShape) {
    EXPECT_EQ(search_id_of(json(R"({"id":"abc-1","state":"x"})")), "abc-1");
    EXPECT_EQ(search_id_of(json(R"({"id":42})")), "");
    EXPECT_EQ(search_id_of(json(R"({})")), "");
    EXPECT_EQ(search_id_of(json(R"([{"id":"a"}])")), "");
    EXPECT_EQ(search_id_of(json(R"("a")")), "");

    EXPECT_TRUE(has_responses(json(R"([1])")));
    EXPECT_TRUE(has_responses(json(R"([{}])")));
    EXPECT_FALSE(has_responses(json(R"([])")));
    EXPECT_FALSE(has_responses(json(R"({"responses":[{}]})")));
    EXPECT_FALSE(has_responses(json(R"(null)")));
}

TEST(SlskdCandidates, KeepsFlacFilesIgnoringCase) {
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
              (std::vector<std::string>{"Artist\\Album\\01 Track.FLAC", "a/b/02.flac", ".flac",
                                        "x.FlAc"}));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].record["filename"], "01 Track.FLAC");
    EXPECT_EQ(found[1].record["filename"], "02.flac");
    EXPECT_EQ(found[2].record["filename"], ".flac");
}

TEST(SlskdCandidates, SkipsTheExcludedUserAndResponsesOfTheWrongShape) {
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
    EXPECT_EQ(found.back().record["username"], "");
    EXPECT_TRUE(collect_candidates(json(R"({"a":1})")).empty());
}

TEST(SlskdCandidates, RecordsNumbersAsReceivedAndRounded) {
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
    EXPECT_DOUBLE_EQ(found[1].speed_key, 1000000.0 / 1048576.0);
    EXPECT_EQ(common::to_json_compact(found[1].record),
              R"({"bitrate":0,"filename":"y.flac","full_path":"y.flac","size_mb":0.0,)"
              R"("speed_mb_s":0.95,"username":"b"})");
    EXPECT_EQ(found[2].record["bitrate"], 0);
    EXPECT_EQ(found[2].record["size_mb"], -0.1);
    EXPECT_EQ(found[3].record["bitrate"], 0);
    EXPECT_EQ(found[3].size_key, 0.0);
    EXPECT_EQ(found[4].speed_key, 0.0);
    EXPECT_GT(found[4].record["size_mb"].get<double>(), 1e302); // huge but finite
    // Exact halves go away from zero: 0.25 MiB → 0.3, -0.125 MiB/s → -0.13.
    EXPECT_EQ(found[5].record["size_mb"], 0.3);
    EXPECT_EQ(found[5].record["speed_mb_s"], -0.13);
}

TEST(SlskdRanking, FasterPeerFirstThenLargerFileStableOnTies) {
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
              (std::vector<std::string>{"f1.flac", "a.flac", "s40.flac", "tie-a.flac",
                                        "tie-b.flac", "s20.flac"}));
}

TEST(SlskdOutput, CompactLineWithTopTenAndTotal) {
    JsonValue files = JsonValue::array();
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

TEST(SlskdOutput, EmptyResult) {
    EXPECT_EQ(render_search_result("q", "", {}),
              R"({"query":"q","search_id":"","top_results":[],"total_flac":0})"
              "\n");
}

// Runs one search on a fresh runtime; returns what it printed or rethrows its failure.
std::string search(const testing::HttpStub& daemon, std::string query, const SlskdTiming& timing) {
    boost::asio::io_context ctx(1);
    std::ostringstream out;
    std::exception_ptr failure;
    const SlskdSearch args{std::move(query)};
    boost::asio::co_spawn(ctx,
                          run_slskd_search_with(args, daemon.url(""), timing, out),
                          [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return out.str();
}

SlskdTiming timing(int window_ms, int pause_ms) {
    SlskdTiming t;
    t.window = std::chrono::milliseconds{window_ms};
    t.pause = std::chrono::milliseconds{pause_ms};
    t.request_timeout = std::chrono::milliseconds{2000};
    return t;
}

std::vector<testing::RecordedRequest> polls(const testing::HttpStub& daemon) {
    std::vector<testing::RecordedRequest> found;
    for (const auto& r : daemon.requests()) {
        if (r.method == "GET") {
            found.push_back(r);
        }
    }
    return found;
}

constexpr std::string_view kOneFlac =
    R"([{"username":"u","uploadSpeed":1048576,"files":[{"filename":"a.flac","size":1048576}]}])";
constexpr std::string_view kOneFlacLine =
    R"({"query":"q","search_id":"s1","top_results":[{"bitrate":0,"filename":"a.flac",)"
    R"("full_path":"a.flac","size_mb":1.0,"speed_mb_s":1.0,"username":"u"}],"total_flac":1})"
    "\n";

TEST(SlskdPolling, StopsAtTheFirstNonEmptyAnswerAndIgnoresFailedPolls) {
    testing::HttpStub daemon;
    daemon.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":"s1"})"));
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
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        return testing::StubReply::json(200, "[]");
    });
    const auto start = std::chrono::steady_clock::now();
    // Checks at about 0, 200 and 400 ms pass; the one at about 600 ms does not.
    EXPECT_EQ(search(daemon, "q", timing(500, 200)),
              R"({"query":"q","search_id":"s1","top_results":[],"total_flac":0})"
              "\n");
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[0] - start, std::chrono::milliseconds{200}); // a pause before the first poll
    EXPECT_GE(times[2] - times[1], std::chrono::milliseconds{200});
}

TEST(SlskdPolling, APollEndingAfterTheDeadlineIsStillUsed) {
    testing::HttpStub daemon;
    daemon.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":"s1"})"));
    auto late = testing::StubReply::json(200, std::string(kOneFlac));
    late.delay = std::chrono::milliseconds{400};
    std::vector<testing::StubReply> answers = {late};
    daemon.route("GET", "/api/v0/searches/s1/responses", answers);
    EXPECT_EQ(search(daemon, "q", timing(100, 50)), kOneFlacLine);
    EXPECT_EQ(polls(daemon).size(), 1u);

    testing::HttpStub empty_late;
    empty_late.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":"s1"})"));
    auto late_empty = testing::StubReply::json(200, "[]");
    late_empty.delay = std::chrono::milliseconds{400};
    std::vector<testing::StubReply> empty_answers = {late_empty};
    empty_late.route("GET", "/api/v0/searches/s1/responses", empty_answers);
    EXPECT_EQ(search(empty_late, "q", timing(100, 50)),
              R"({"query":"q","search_id":"s1","top_results":[],"total_flac":0})"
              "\n");
    EXPECT_EQ(polls(empty_late).size(), 1u);
}

TEST(SlskdPolling, AnswerWithoutIdPollsTheEmptyId) {
    testing::HttpStub daemon;
    daemon.route("POST", "/api/v0/searches", testing::StubReply::json(200, R"({"id":7})"));
    daemon.route("GET", "/api/v0/searches//responses", testing::StubReply::json(200, "[7]"));
    EXPECT_EQ(search(daemon, "q", timing(1000, 10)),
              R"({"query":"q","search_id":"","top_results":[],"total_flac":0})"
              "\n");
    ASSERT_EQ(polls(daemon).size(), 1u);
    EXPECT_EQ(polls(daemon)[0].target, "/api/v0/searches//responses");
}

TEST(SlskdPolling, SearchCreationFailuresEndTheRun) {
    struct Case {
        testing::StubReply reply;
        std::string message;
    };
    testing::HttpStub probe;
    const std::string url = probe.url("/api/v0/searches");
    auto slow = testing::StubReply::json(200, R"({"id":"s1"})");
    slow.delay = std::chrono::milliseconds{3000};
    const Case cases[] = {
        {testing::StubReply::json(401, R"({"error":"unauthorized"})"),
         "HTTP status client error (401 Unauthorized) for url (" + url + ")"},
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
    EXPECT_TRUE(polls(probe).empty());
}

} // namespace
} // namespace tavrin::web
