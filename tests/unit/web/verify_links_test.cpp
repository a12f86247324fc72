#include "web/verify_links.hpp"

#include "common/error.hpp"
#include "support/http_stub.hpp"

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
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : JsonValue();
}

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
        // Values are inserted as they are: no trimming, no escaping.
        {R"({"email":" a\"b ","status":"x\ny","invalidReason":"é"})", "  •  a\"b : x\ny (é)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        EXPECT_EQ(account_line(json(c.account)), c.want);
    }
}

TEST(VerifyLinksReport, CountsEveryAccountAndListsTheFirstTwenty) {
    JsonValue accounts = JsonValue::array();
    for (int i = 0; i < 25; ++i) {
        accounts.push_back({{"email", "acc" + std::to_string(i)}});
    }
    const JsonValue body = {{"accounts", accounts}, {"other", 1}};
    std::string want = "HTTP 200 OK | Total accounts: 25\n";
    for (int i = 0; i < 20; ++i) {
        want += "  • acc" + std::to_string(i) + ": ok\n";
    }
    EXPECT_EQ(render_account_report("200 OK", body), want);
}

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
        EXPECT_EQ(render_account_report("503 Service Unavailable", json(body)),
                  "HTTP 503 Service Unavailable | Total accounts: 0\n");
    }
}

TEST(VerifyLinksReport, NonObjectElementsAreCountedAndShownAsUnknownHealthy) {
    const auto body = json(R"({"accounts":[1,"x",{"email":"e","status":"s"},[],null]})");
    EXPECT_EQ(render_account_report("200 OK", body),
              "HTTP 200 OK | Total accounts: 5\n"
              "  • ?: ok\n"
              "  • ?: ok\n"
              "  • e: s\n"
              "  • ?: ok\n"
              "  • ?: ok\n");
}

// Runs the handler with a short time limit; returns the error it failed with.
common::ToolError run_failing(std::string url, std::chrono::milliseconds timeout) {
    boost::asio::io_context ctx(1);
    std::ostringstream out;
    std::exception_ptr failure;
    const VerifyLinks args{std::move(url)};
    boost::asio::co_spawn(
        ctx, run_verify_links_with(args, timeout, out), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    EXPECT_EQ(out.str(), "");
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const common::ToolError& e) {
        return e;
    }
    ADD_FAILURE() << "the handler did not fail";
    return common::ToolError("");
}

TEST(VerifyLinksHandler, TimeLimitCoversTheHeadAndTheBody) {
    testing::HttpStub service;
    service.route("GET", "/silent", testing::StubReply::hang());
    auto stalled = testing::StubReply::json(200, R"({"accounts":[{"email":"a"}]})");
    stalled.stall_after = 5;
    service.route("GET", "/stalled", stalled);

    const auto start = std::chrono::steady_clock::now();
    const auto silent = run_failing(service.url("/silent"), std::chrono::milliseconds{300});
    EXPECT_EQ(silent.message(), "error sending request for url (" + service.url("/silent") + ")");
    ASSERT_FALSE(silent.causes().empty());
    EXPECT_EQ(silent.causes().front(), "operation timed out");

    const auto body = run_failing(service.url("/stalled"), std::chrono::milliseconds{300});
    EXPECT_EQ(body.message(), "request or response body error");
    ASSERT_FALSE(body.causes().empty());
    EXPECT_EQ(body.causes().front(), "operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{3});
}

} // namespace
} // namespace tavrin::web
