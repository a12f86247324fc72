/*
 * Checks how account data from a service is turned into a text report and into one line of JSON,
 * and how the request handler fails when time runs out. The formatting tests parse JSON literals,
 * pass them through the entry or report builder and compare the rendered string exactly, so no
 * network is involved. The handler test runs the coroutine against a local HTTP stub and inspects
 * the error it ends with. Tests share no state; each builds its own input.
 */
#include "common/error.hpp"
#include "support/http_stub.hpp"
#include "web/verify_links.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <sstream>
#include <string>

namespace tavrin::web {
namespace {

using common::JsonValue;

JsonValue json(std::string_view text) {
    auto parsed = common::parse_json(text);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A bad literal marks the test failed and yields a default value.
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : JsonValue();
}

// A status of exactly "ok" hides the reason, and a missing or non-string status counts as "ok".
// For other statuses a non-empty link wins over the reason, and an empty reason leaves no
// parentheses. A missing or non-string email prints as "?".
TEST(VerifyLinksAccountLine, PicksTheLineFormFromLinkReasonAndStatus) {
    struct Case {
        std::string_view account;
        std::string_view want;
    };
    const Case cases[] = {
        {R"({"email":"acc1","status":"ok","invalidReason":"x"})", "  • acc1: ok\n"},
        {R"({"email":"acc1","status":"blocked","invalidReason":"quota"})",
         "  • acc1: blocked (quota)\n"},
        {R"({"email":"acc1","status":"blocked"})", "  • acc1: blocked\n"},
        {R"({"email":"acc1","status":"blocked","invalidReason":""})", "  • acc1: blocked\n"},
        {R"({"email":"acc1","status":"pending","verifyUrl":"link1","invalidReason":"x"})",
         "  • acc1: pending | verify=link1\n"},
        // The first spelling present decides alone, even when it is not a string.
        {R"({"verifyUrl":null,"verificationUrl":"link2"})", "  • ?: ok\n"},
        {R"({"verificationUrl":"link2","verify_url":"link3"})", "  • ?: ok | verify=link2\n"},
        {R"({"verify_url":"link3"})", "  • ?: ok | verify=link3\n"},
        {R"({"verifyUrl":"","verify_url":"link3"})", "  • ?: ok\n"},
        {R"({"email":7,"status":3,"invalidReason":"r"})", "  • ?: ok\n"},
        {R"({"status":"OK","invalidReason":"r"})", "  • ?: OK (r)\n"},
        {R"(17)", "  • ?: ok\n"},
        {R"("acc1")", "  • ?: ok\n"},
        {R"(null)", "  • ?: ok\n"},
        {R"([{"email":"a"}])", "  • ?: ok\n"},
        // Values are inserted without trimming or escaping, but no control character of the
        // service's reaches the terminal: no forged lines, no escape sequences.
        {R"({"email":" a\"b ","status":"x\ny","invalidReason":"é"})", "  •  a\"b : x\ufffdy (é)\n"},
        {R"({"email":"a\u001b]0;pwned\u0007","status":"blocked","invalidReason":"r\r\n  • b: ok"})",
         "  • a\ufffd]0;pwned\ufffd: blocked (r\ufffd\ufffd  • b: ok)\n"},
        {R"({"email":"a","status":"pending","verifyUrl":"https://v/\u009b2J"})",
         "  • a: pending | verify=https://v/\ufffd2J\n"},
    };
    for (const auto& c : cases) {
        // Names the input in a failure message, since every row shares the same assertion.
        SCOPED_TRACE(c.account);
        EXPECT_EQ(account_line(account_entry(json(c.account))), c.want);
    }
}

// Total and list are separate facts: 25 accounts are counted, but only acc0 to acc19 get a line,
// in input order. With no status given, each one shows "ok".
TEST(VerifyLinksReport, CountsEveryAccountAndListsTheFirstTwenty) {
    JsonValue accounts = JsonValue::array();
    for (int i = 0; i < 25; ++i) {
        accounts.push_back({{"email", "acc" + std::to_string(i)}});
    }
    // The extra member shows that body members other than "accounts" do not affect the report.
    const JsonValue body = {{"accounts", accounts}, {"other", 1}};
    std::string want = "HTTP 200 OK | Total accounts: 25\n";
    for (int i = 0; i < 20; ++i) {
        want += "  • acc" + std::to_string(i) + ": ok\n";
    }
    EXPECT_EQ(render_account_report(build_account_report(200, "u", body)), want);
}

// Only an array under the exact, case-sensitive key "accounts" counts. A top-level array, another
// type under that key and an empty array all reduce the report to its head line, without an error.
TEST(VerifyLinksReport, BodyWithoutAccountsArrayGivesTotalZero) {
    const std::string_view bodies[] = {
        R"([{"email":"a"}])",
        R"({})",
        R"({"accounts":{"email":"a"}})",
        R"({"accounts":null})",
        R"({"Accounts":[1]})",
        R"("accounts")",
        R"({"accounts":[]})",
    };
    for (const auto body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_EQ(render_account_report(build_account_report(503, "u", json(body))),
                  "HTTP 503 Service Unavailable | Total accounts: 0\n");
    }
}

// An element is never skipped for having the wrong type, so the total stays equal to the array
// length and the lines keep their positions.
TEST(VerifyLinksReport, NonObjectElementsAreCountedAndShownAsUnknownHealthy) {
    const auto body = json(R"({"accounts":[1,"x",{"email":"e","status":"s"},[],null]})");
    EXPECT_EQ(render_account_report(build_account_report(200, "u", body)),
              "HTTP 200 OK | Total accounts: 5\n"
              "  • ?: ok\n"
              "  • ?: ok\n"
              "  • e: s\n"
              "  • ?: ok\n"
              "  • ?: ok\n");
}

// The same facts as the text, as one object; the service's own member names for the accounts.
TEST(VerifyLinksReport, JsonCarriesTheSameFacts) {
    JsonValue accounts = json(R"([
        {"email":"acc1","status":"blocked","invalidReason":"quota"},
        {"email":"acc2","status":"pending","verificationUrl":"https://v/2","invalidReason":"x"},
        {"status":3},
        "odd"
    ])");
    // 4 accounts above plus 21 here make 25, which is past the limit of 20 listed.
    for (int i = 0; i < 21; ++i) {
        accounts.push_back({{"email", "more" + std::to_string(i)}});
    }
    // The URL carries user information so that the check on "url" below can show it is dropped
    // from the output while host, port and path stay.
    const auto report = build_account_report(
        503, "http://user:pw@127.0.0.1:18085/account-limits", JsonValue{{"accounts", accounts}});
    const auto line = render_account_json(report);
    ASSERT_TRUE(line.ends_with("}\n"));
    // The first newline must be the last character, which keeps the whole object on one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto parsed = json(line);
    EXPECT_EQ(parsed["status"], 503);
    EXPECT_EQ(parsed["status_text"], "503 Service Unavailable");
    EXPECT_EQ(parsed["url"], "http://127.0.0.1:18085/account-limits");
    EXPECT_EQ(parsed["total_accounts"], 25);
    ASSERT_EQ(parsed["accounts"].size(), 20u); // the accounts the text lists
    // Comparing parsed values ignores member order; the prefix and suffix checks at the end pin
    // the order in the raw text. An absent link appears as null instead of being left out.
    EXPECT_EQ(
        parsed["accounts"][0],
        json(R"({"email":"acc1","invalidReason":"quota","status":"blocked","verifyUrl":null})"));
    // The link arrives as verificationUrl and leaves as verifyUrl. Unlike the text line, the JSON
    // keeps the reason next to a link.
    EXPECT_EQ(
        parsed["accounts"][1],
        json(
            R"({"email":"acc2","invalidReason":"x","status":"pending","verifyUrl":"https://v/2"})"));
    // A status of 3 is not a string, so it falls back to "ok", while the other absent members
    // become null.
    EXPECT_EQ(parsed["accounts"][2],
              json(R"({"email":null,"invalidReason":null,"status":"ok","verifyUrl":null})"));
    EXPECT_EQ(parsed["accounts"][3], parsed["accounts"][2]);
    // Index 19 is the last one listed; after the 4 literal accounts it holds number 19 - 4 = 15.
    EXPECT_EQ(parsed["accounts"][19]["email"], "more15");
    EXPECT_TRUE(line.starts_with(R"({"accounts":[{"email":"acc1","invalidReason":"quota",)"))
        << line;
    EXPECT_TRUE(
        line.ends_with(R"("status":503,"status_text":"503 Service Unavailable",)"
                       R"("total_accounts":25,"url":"http://127.0.0.1:18085/account-limits"})"
                       "\n"))
        << line;
}

// Runs the handler with a short time limit; returns the error it failed with.
common::ToolError run_failing(std::string url, std::chrono::milliseconds timeout) {
    boost::asio::io_context ctx(1);
    std::ostringstream out;
    std::exception_ptr failure;
    const VerifyLinks args{std::move(url)};
    // Nothing runs until ctx.run(), which returns once the coroutine has finished and the
    // completion handler has stored its exception. The locals used here outlive that call.
    boost::asio::co_spawn(
        ctx, run_verify_links_with(args, timeout, out), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    // A failed run must leave the output empty, with no partial report.
    EXPECT_EQ(out.str(), "");
    try {
        if (failure) {
            // Rethrowing is how the stored exception regains its type. Anything other than a
            // ToolError escapes and fails the calling test.
            std::rethrow_exception(failure);
        }
    } catch (const common::ToolError& e) {
        return e;
    }
    // Reached only when the coroutine finished without an exception; the value returned next just
    // satisfies the return type.
    ADD_FAILURE() << "the handler did not fail";
    return common::ToolError("");
}

// One route never answers and the other stops partway through its reply, so the limit has to hold
// in both phases. The outer message tells them apart, and the first cause is the timeout in both.
TEST(VerifyLinksHandler, TimeLimitCoversTheHeadAndTheBody) {
    testing::HttpStub service;
    service.route("GET", "/silent", testing::StubReply::hang());
    auto stalled = testing::StubReply::json(200, R"({"accounts":[{"email":"a"}]})");
    stalled.stall_after = 5;
    service.route("GET", "/stalled", stalled);

    const auto start = std::chrono::steady_clock::now();
    const auto silent = run_failing(service.url("/silent"), std::chrono::milliseconds{300});
    EXPECT_EQ(silent.message(), "error sending request for url (" + service.url("/silent") + ")");
    // Must hold before front() is read, so a missing cause ends the test here.
    ASSERT_FALSE(silent.causes().empty());
    EXPECT_EQ(silent.causes().front(), "operation timed out");

    const auto body = run_failing(service.url("/stalled"), std::chrono::milliseconds{300});
    EXPECT_EQ(body.message(), "request or response body error");
    ASSERT_FALSE(body.causes().empty());
    EXPECT_EQ(body.causes().front(), "operation timed out");
    // Both runs together should take about 2 * 300 ms, so 3 seconds leaves room for a slow machine
    // yet still exposes a limit that is applied late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{3});
}

} // namespace
} // namespace tavrin::web
