#include "web/slskd_search.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tavrin::web
