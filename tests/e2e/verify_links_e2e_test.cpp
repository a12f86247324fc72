// verify-links against loopback stand-ins of the account-limits service on its fixed ports.
#include "support/http_stub.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavrin::testing {
namespace {

// Runs the verify-links command against HttpStub servers and checks its exit status, its output
// streams and, in some tests, the requests that reached the servers. Tests that use the default
// URL need the fixed ports 8085 and 18085, so two of them cannot run at once on the same network
// stack. Where such a test starts no stub on one of these ports, that endpoint counts as down.
// Stubs are locals of the test body, so their destructors free the ports before the next test
// binds them.
constexpr std::string_view kPrimary = "http://127.0.0.1:8085/account-limits";

// Only sets the flag; the stub encodes the body and adds the Content-Encoding header when it sends
// the reply.
StubReply gzipped(StubReply reply) {
    reply.gzip = true;
    return reply;
}

TEST(VerifyLinksE2e, PrimaryDownAlternateAnswers) {
    HttpStub alternate(18085);
    alternate.route("GET", "/account-limits", StubReply::json(200, R"({"accounts":[]})"));
    const auto run = run_tool({"verify-links"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "HTTP 200 OK | Total accounts: 0\n");
    // ASSERT rather than EXPECT, because indexing an empty vector on the next line would be
    // undefined behaviour.
    ASSERT_EQ(alternate.requests().size(), 1u);
    EXPECT_EQ(alternate.requests()[0].header("accept"), "*/*");
}

// The same run as data: one JSON object naming the endpoint that answered. Service text with
// control characters is escaped there, and replaced in the text report.
TEST(VerifyLinksE2e, JsonReportAfterTheFallback) {
    HttpStub alternate(18085);
    alternate.route("GET",
                    "/account-limits",
                    StubReply::json(503,
                                    R"({"accounts":[{"email":"a\u001b[2Jb","status":"blocked",)"
                                    R"("invalidReason":"quota"}]})"));
    const auto run = run_tool({"verify-links", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              R"({"accounts":[{"email":"a\u001b[2Jb","invalidReason":"quota","status":"blocked",)"
              R"("verifyUrl":null}],"schema_version":1,"status":503,)"
              R"("status_text":"503 Service Unavailable",)"
              R"("total_accounts":1,"url":"http://127.0.0.1:18085/account-limits"})"
              "\n");
    const auto text = run_tool({"verify-links"});
    EXPECT_EQ(text.out,
              "HTTP 503 Service Unavailable | Total accounts: 1\n"
              "  • a\ufffd[2Jb: blocked (quota)\n");
}

TEST(VerifyLinksE2e, PrimaryClosingWithoutAnswerAlsoFallsBack) {
    HttpStub primary(8085);
    // The stub reads the whole request and then closes without sending a byte, so the connect
    // succeeds but no response arrives.
    primary.route("GET", "/account-limits", StubReply::close());
    HttpStub alternate(18085);
    alternate.route("GET", "/account-limits", StubReply::json(200, R"({"accounts":[{}]})"));
    const auto run = run_tool({"verify-links", "--url", std::string(kPrimary)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "HTTP 200 OK | Total accounts: 1\n  • ?: ok\n");
}

TEST(VerifyLinksE2e, BothDownFailsWithThePrimaryFailureAndNamesTheAlternate) {
    const auto run = run_tool({"verify-links"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: error sending request for url "
                                    "(http://127.0.0.1:8085/account-limits)\n\nCaused by:\n"))
        << run.err;
    EXPECT_NE(run.err.find("\n    2: http://127.0.0.1:18085/account-limits was tried next and "
                           "failed too: error sending request for url "
                           "(http://127.0.0.1:18085/account-limits)\n"),
              std::string::npos)
        << run.err;
}

TEST(VerifyLinksE2e, OnlyTheExactDefaultUrlHasAnAlternate) {
    HttpStub alternate(18085);
    alternate.route("GET", "/account-limits", StubReply::json(200, R"({"accounts":[]})"));
    const std::string urls[] = {std::string(kPrimary) + "/",
                                "http://localhost:8085/account-limits"};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const auto run = run_tool({"verify-links", "--url", url});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("Error: error sending request for url (" + url + ")"))
            << run.err;
    }
    // The alternate had a good answer ready, so an empty list shows that it was not asked.
    EXPECT_TRUE(alternate.requests().empty());
}

TEST(VerifyLinksE2e, StatusIsReportedNotJudged) {
    HttpStub primary(8085);
    // Odd entries must neither fail the run nor drop out of the count. acc1 is ok, so its
    // invalidReason is not printed; 42 is not an object and prints as "?: ok"; acc5 has a number
    // as status and prints as ok. The total 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer holds, and must still parse.
    primary.route("GET",
                  "/account-limits",
                  gzipped(StubReply::json(
                      503,
                      R"({"accounts":[{"email":"acc1","status":"ok","invalidReason":"x"},)"
                      R"({"email":"acc2","status":"blocked","invalidReason":"quota"},)"
                      R"({"email":"acc3","status":"pending","verifyUrl":"https://v/3"},)"
                      R"(42,{"email":"acc5","status":1e300,"n":123456789012345678901234567890}],)"
                      R"("total":18446744073709551616})")));
    HttpStub alternate(18085);
    const auto run = run_tool({"verify-links"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "HTTP 503 Service Unavailable | Total accounts: 5\n"
              "  • acc1: ok\n"
              "  • acc2: blocked (quota)\n"
              "  • acc3: pending | verify=https://v/3\n"
              "  • ?: ok\n"
              "  • acc5: ok\n");
    ASSERT_EQ(primary.requests().size(), 1u);
    EXPECT_EQ(primary.requests()[0].header("accept-encoding"), "gzip");
    EXPECT_TRUE(
        alternate.requests().empty()); // a response, however bad, is not a transport failure
}

TEST(VerifyLinksE2e, AnyUrlAndBodiesWithoutAccounts) {
    HttpStub service;
    service.route("GET", "/array", StubReply::json(200, R"([{"email":"a"}])"));
    service.route("GET", "/missing", StubReply::json(404, R"({"error":"not found"})"));
    // 599 has no registered reason phrase, so the report shows a marker in its place; accounts is
    // a string here and counts as none.
    service.route("GET", "/weird", StubReply::json(599, R"({"accounts":"none"})"));
    struct Case {
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {"/array", "HTTP 200 OK | Total accounts: 0\n"},
        {"/missing", "HTTP 404 Not Found | Total accounts: 0\n"},
        {"/weird", "HTTP 599 <unknown status code> | Total accounts: 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto run = run_tool({"verify-links", "--url", service.url(c.path)});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.want);
    }
}

TEST(VerifyLinksE2e, BodiesThatAreNotOneJsonDocumentFail) {
    HttpStub primary(8085);
    HttpStub alternate(18085);
    StubReply truncated = StubReply::json(200, R"({"accounts":[{"email":"a"}]})");
    // The head announces all 28 bytes of the body but only 10 follow, so the transfer itself
    // breaks off, which gives a different error from short JSON.
    truncated.close_after = 10;
    StubReply corrupt_gzip = StubReply::json(200, "");
    corrupt_gzip.headers.emplace_back("Content-Encoding", "gzip");
    corrupt_gzip.body = "\x1f\x8b\x08\x00garbage-not-deflate";
    struct Case {
        std::string name;
        StubReply reply;
        std::string error;
    };
    // The status plays no part: the 502 fails for its HTML body. The nul case passes its length,
    // 15 bytes of JSON plus 5 for the NUL and junk, because a string built from a bare literal
    // would end at the NUL. 1e400 is beyond the range of a double, unlike the 1e300 that
    // StatusIsReportedNotJudged accepts.
    const Case cases[] = {
        {"html",
         StubReply::text(502, "<html><body>Bad Gateway</body></html>"),
         "Error: error decoding response body\n"},
        {"empty", StubReply::json(200, ""), "Error: error decoding response body\n"},
        {"cut json",
         StubReply::json(200, R"({"accounts":[{"email":)"),
         "Error: error decoding response body\n"},
        {"trailing", StubReply::json(200, "{} x"), "Error: error decoding response body\n"},
        {"nul then junk",
         StubReply::json(200,
                         std::string(R"({"accounts":[]})"
                                     "\0junk",
                                     20)),
         "Error: error decoding response body\n"},
        {"deep",
         StubReply::json(200, std::string(129, '[') + std::string(129, ']')),
         "Error: error decoding response body\n"},
        {"huge exponent",
         StubReply::json(200, R"({"accounts":[1e400]})"),
         "Error: error decoding response body\n"},
        {"corrupt gzip", corrupt_gzip, "Error: error decoding response body\n"},
        {"closed mid-body", truncated, "Error: request or response body error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Routing the same path again replaces the previous reply, so one server does for all
        // cases.
        primary.route("GET", "/account-limits", c.reply);
        const auto run = run_tool({"verify-links"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(c.error + "\nCaused by:\n")) << run.err;
    }
    // Once the primary has begun to answer, a body that is cut off or unreadable does not bring in
    // the alternate.
    EXPECT_TRUE(alternate.requests().empty());
}

TEST(VerifyLinksE2e, UnusableUrlIsABuilderError) {
    const auto run = run_tool({"verify-links", "--url", "not a url"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: builder error")) << run.err;
}

// The one case at the real 10 s limit: a primary that never answers counts as down.
TEST(VerifyLinksE2e, SilentPrimaryTimesOutThenAlternateAnswers) {
    HttpStub primary(8085);
    primary.route("GET", "/account-limits", StubReply::hang());
    HttpStub alternate(18085);
    alternate.route("GET", "/account-limits", StubReply::json(200, R"({"accounts":[]})"));
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_tool({"verify-links"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "HTTP 200 OK | Total accounts: 0\n");
    // The lower bound allows for slight timer differences below 10 s. The upper one leaves about 3
    // s for starting the tool and asking the alternate, and would catch a second full timeout.
    EXPECT_GE(took, std::chrono::milliseconds{9900});
    EXPECT_LT(took, std::chrono::milliseconds{13000});
}

} // namespace
} // namespace tavrin::testing
