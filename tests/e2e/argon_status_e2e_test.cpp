// argon-status against loopback stand-ins of the GitHub API, the GitHub web site and the proxy.
#include "common/json.hpp"
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "web/argon_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tavrin::testing {
namespace {

constexpr std::string_view kPr1Api = "/repos/router-for-me/CLIProxyAPI/pulls/6610";
constexpr std::string_view kPr2Api = "/repos/router-for-me/CLIProxyAPI/pulls/6627";
constexpr std::string_view kIssueApi = "/repos/tolvane/antigravity-claude-proxy/issues/391";
constexpr std::string_view kPr1Web = "/router-for-me/CLIProxyAPI/pull/6610";
constexpr std::string_view kPr2Web = "/router-for-me/CLIProxyAPI/pull/6627";
constexpr std::string_view kIssueWeb = "/tolvane/antigravity-claude-proxy/issues/391";
constexpr std::string_view kBrowser =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0.0.0 Safari/537.36";

// Compared byte for byte at the start of whole reports, so the blank line and the bold markers
// count as much as the words.
constexpr std::string_view kHeading =
    "### 🛰 Мониторинг поддержки Gemini 4 Argon в апстриме\n\n"
    "**1. router-for-me/CLIProxyAPI:**\n";
// Expected as soon as one pull request is merged. A closed issue is enough too:
// BadApiBodiesFallBack gets this text from two closed pull requests and an issue page that says
// closed.
constexpr std::string_view kMergedVerdict =
    "\n🎉 **Внимание:** В апстриме обнаружены вмерженные изменения или закрытые тикеты! Можно "
    "тестировать/обновлять.\n";
// Expected when nothing is merged and a pull request is open, even if another item has no known
// state.
constexpr std::string_view kOpenVerdict =
    "\n⏳ **Статус:** Пулл-реквесты/тикеты по-прежнему открыты в апстриме.\n";
// Expected when no pull request is reported open or merged and the issue is unknown or was closed
// as not planned.
constexpr std::string_view kClosedVerdict =
    "\nℹ️ **Статус:** PR закрыты без мержа в апстриме.\n";

// Reads the manifest through the program's own function, because the version depends on the
// machine the test runs on. VersionComesFromTheInstalledManifest checks the value itself with
// manifests it controls.
std::string version_line() {
    return "  • Установленная версия: `" +
           web::installed_version(std::string(web::kInstalledManifest)) + "`\n";
}

// Builds a page whose embedded JSON holds two "state" members. The item's own comes first and the
// nested "other" must not be taken: page("MERGED") has to be read as merged.
std::string page(std::string_view state) {
    return "<html><script type=\"application/json\">{\"id\":1,\"state\":\"" + std::string(state) +
           "\",\"x\":{\"state\":\"other\"}}</script></html>";
}

// A GitHub stand-in: one stub for the API and one for the web site.
struct Github {
    HttpStub api;
    HttpStub web;

    RunOptions options() const {
        RunOptions o;
        o.env["TAVRIN_GITHUB_API"] = api.url("");
        o.env["TAVRIN_GITHUB_WEB"] = web.url("");
        clear_web_environment(o);
        return o;
    }
    std::string web_url(std::string_view path) const { return web.url(path); }
};

TEST(ArgonStatusE2e, SinceLastMarksTheItemThatChanged) {
    Github gh;
    const auto answer = [&](std::string_view pr2_state, bool pr2_merged) {
        gh.api.route("GET",
                     std::string(kPr1Api),
                     StubReply::json(200,
                                     R"({"html_url":"https://gh/pull/6610","title":"UA",)"
                                     R"("state":"open","merged":false})"));
        gh.api.route("GET",
                     std::string(kPr2Api),
                     StubReply::json(200,
                                     R"({"html_url":"https://gh/pull/6627","title":"Tiers",)"
                                     R"("state":")" +
                                         std::string(pr2_state) + R"(","merged":)" +
                                         (pr2_merged ? "true" : "false") + "}"));
        gh.api.route("GET",
                     std::string(kIssueApi),
                     StubReply::json(200,
                                     R"({"html_url":"https://gh/issues/391","title":"Argon",)"
                                     R"("state":"open"})"));
    };
    TempDir data;
    auto options = gh.options();
    options.env["TAVRIN_DATA_DIR"] = data.path().string();
    answer("open", false);
    const auto first = run_tool({"argon-status", "--since-last"}, options);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, run_tool({"argon-status"}, options).out);
    const auto unchanged = run_tool({"argon-status", "--since-last"}, options);
    EXPECT_EQ(unchanged.status, 0) << unchanged.err;
    EXPECT_EQ(unchanged.out, "");
    EXPECT_EQ(unchanged.err, "");

    answer("closed", true);
    const auto changed = run_tool({"argon-status", "--since-last"}, options);
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.out.find("🆕   • [PR #6627](https://gh/pull/6627): `ВМЕРЖЕН (MERGED)` — "
                               "*Tiers*\n"),
              std::string::npos)
        << changed.out;
    EXPECT_NE(changed.out.find("\n  • [PR #6610](https://gh/pull/6610): `Статус: open` — *UA*\n"),
              std::string::npos)
        << changed.out;
    EXPECT_NE(changed.out.find("➖   • [PR #6627](https://gh/pull/6627): `Статус: open` — "
                               "*Tiers*\n"),
              std::string::npos)
        << changed.out;
    EXPECT_EQ(run_tool({"argon-status", "--since-last"}, options).out, "");
}

TEST(ArgonStatusE2e, ReportFromTheApiAnswers) {
    Github gh;
    // The record is both closed and merged, and the merge must win: the line says MERGED and not
    // closed.
    gh.api.route("GET",
                 std::string(kPr1Api),
                 StubReply::json(200,
                                 R"({"html_url":"https://gh/pull/6610","title":"Use cli UA",)"
                                 R"("state":"closed","merged":true,"number":6610})"));
    StubReply pr2 = StubReply::json(
        200,
        R"({"html_url":"https://gh/pull/6627","title":"Tiers","state":"open","merged":false})");
    // Only this reply is compressed, which makes the second report line depend on the API client
    // unpacking gzip before it parses JSON.
    pr2.gzip = true;
    gh.api.route("GET", std::string(kPr2Api), pr2);
    gh.api.route("GET",
                 std::string(kIssueApi),
                 StubReply::json(200,
                                 R"({"html_url":"https://gh/issues/391","title":"Argon",)"
                                 R"("state":"open"})"));
    const auto run = run_tool({"argon-status"}, gh.options());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // One merged pull request decides the verdict although the other one and the issue are still
    // open.
    EXPECT_EQ(run.out,
              std::string(kHeading) +
                  "  • [PR #6610](https://gh/pull/6610): `ВМЕРЖЕН (MERGED)` — *Use cli UA*\n"
                  "  • [PR #6627](https://gh/pull/6627): `Статус: open` — *Tiers*\n"
                  "\n**2. tolvane/antigravity-claude-proxy:**\n"
                  "  • [Issue #391](https://gh/issues/391): `[open]` — *Argon*\n" +
                  version_line() + std::string(kMergedVerdict));
    // The API requests run at the same time and may arrive in any order, so the checks below hold
    // for each request and none relies on an index.
    const auto requests = gh.api.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("user-agent"), kBrowser);
        EXPECT_EQ(r.header("accept"), "application/vnd.github.v3+json");
    }
    // All three records were usable, so no page may have been asked for.
    EXPECT_TRUE(gh.web.requests().empty());

    // The mode argument changes nothing.
    const auto with_mode = run_tool({"argon-status", "anything"}, gh.options());
    EXPECT_EQ(with_mode.status, 0) << with_mode.err;
    // Both runs use the same stubs and environment, so a difference could only come from the extra
    // argument.
    EXPECT_EQ(with_mode.out, run.out);
}

TEST(ArgonStatusE2e, RateLimitedApiFallsBackToThePages) {
    Github gh;
    // The fallback answers paths that have no route of their own, so here all three API lookups
    // are refused and the pages must supply the states.
    gh.api.fallback(StubReply::json(403, R"({"message":"API rate limit exceeded"})"));
    // The page gives the state in capitals and the report must treat it without regard to case.
    // For the issue, CLOSED is printed as [closed].
    gh.web.route("GET", std::string(kPr1Web), StubReply::text(200, page("MERGED")));
    gh.web.route("GET", std::string(kPr2Web), StubReply::text(200, page("MERGED")));
    gh.web.route("GET", std::string(kIssueWeb), StubReply::text(200, page("CLOSED")));
    const auto run = run_tool({"argon-status"}, gh.options());
    EXPECT_EQ(run.status, 0) << run.err;
    // A page supplies only the state. The titles expected here appear in no stub, so they come
    // from the program itself, and the links are the page addresses.
    EXPECT_EQ(run.out,
              std::string(kHeading) + "  • [PR #6610](" + gh.web_url(kPr1Web) +
                  "): `ВМЕРЖЕН (MERGED)` — *fix(antigravity): use cli user-agent to enable "
                  "Gemini 4 Argon availability*\n"
                  "  • [PR #6627](" +
                  gh.web_url(kPr2Web) +
                  "): `ВМЕРЖЕН (MERGED)` — *feat(antigravity): support gemini-4-argon "
                  "low/medium/high tiers*\n"
                  "\n**2. tolvane/antigravity-claude-proxy:**\n"
                  "  • [Issue #391](" +
                  gh.web_url(kIssueWeb) +
                  "): `[closed]` — *[Feature Request] Add support for Gemini 4 Argon*\n" +
                  version_line() + std::string(kMergedVerdict));
    const auto pages = gh.web.requests();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].path(), kPr1Web); // in item order
    EXPECT_EQ(pages[1].path(), kPr2Web);
    EXPECT_EQ(pages[2].path(), kIssueWeb);
    for (const auto& r : pages) {
        EXPECT_EQ(r.header("user-agent"), kBrowser);
        // Pages are requested with the same browser user agent as the API but without the GitHub
        // media type, which makes sense only for the API.
        EXPECT_EQ(r.header("accept"), "*/*");
    }
}

TEST(ArgonStatusE2e, EveryKindOfApiFailureAndPageOutcome) {
    Github gh;
    // API: server error with JSON, a 200 that is HTML, a connection closed without an answer.
    gh.api.route("GET", std::string(kPr1Api), StubReply::json(500, R"({"state":"closed"})"));
    gh.api.route("GET", std::string(kPr2Api), StubReply::text(200, "<html>hi</html>"));
    gh.api.route("GET", std::string(kIssueApi), StubReply::close());
    // Pages: an error page (whose state is unknown), a gzipped page in mixed case, no page at
    // all.
    gh.web.route("GET", std::string(kPr1Web), StubReply::text(404, "<html>Not Found</html>"));
    StubReply mixed = StubReply::text(200, page("Open"));
    mixed.gzip = true;
    gh.web.route("GET", std::string(kPr2Web), mixed);
    gh.web.route("GET", std::string(kIssueWeb), StubReply::close());
    const auto run = run_tool({"argon-status"}, gh.options());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string want_items = "  • [PR #6610](" + gh.web_url(kPr1Web) +
                                   "): `Статус: unknown` — *fix(antigravity): use cli "
                                   "user-agent to enable Gemini 4 Argon availability*\n"
                                   "  • [PR #6627](" +
                                   gh.web_url(kPr2Web) +
                                   "): `Статус: open` — *feat(antigravity): "
                                   "support gemini-4-argon low/medium/high tiers*\n"
                                   "\n**2. tolvane/antigravity-claude-proxy:**\n"
                                   "  • [Issue #391](" +
                                   gh.web_url(kIssueWeb) +
                                   "): `[unknown]` — *[Feature Request] Add "
                                   "support for Gemini 4 Argon*\n";
    EXPECT_EQ(run.out,
              std::string(kHeading) + want_items + version_line() + std::string(kOpenVerdict));
}

// Offline: nothing answers. No verdict claims the pull requests were closed; the JSON report says
// the same.
TEST(ArgonStatusE2e, NothingAnswersGivesTheUnknownVerdict) {
    Github gh;
    // Both stubs accept the connection and close it without a reply, so the API attempt and the
    // page attempt fail for all three items.
    gh.api.fallback(StubReply::close());
    gh.web.fallback(StubReply::close());
    const auto run = run_tool({"argon-status"}, gh.options());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("`Статус: unknown`"), std::string::npos) << run.out;
    // The count in brackets is unknown items out of all items. The exit status stays 0, because a
    // failed lookup is a result of the report and not an error of the tool.
    EXPECT_TRUE(run.out.ends_with(
        "\n⚠️ **Статус:** Не удалось проверить статус в "
        "апстриме "
        "(неизвестно: 3 из 3).\n"))
        << run.out;

    const auto json = run_tool({"argon-status", "--json"}, gh.options());
    EXPECT_EQ(json.status, 0) << json.err;
    const auto parsed = common::parse_json(json.out);
    ASSERT_TRUE(parsed) << json.out;
    // The first line feed is also the last character, so the JSON report is exactly one line.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
    EXPECT_EQ((*parsed)["verdict"], "unknown");
    EXPECT_EQ((*parsed)["unknown_items"], 3);
    // A dropped connection says nothing about a limit, so the flag must stay false although no
    // item could be read.
    EXPECT_EQ((*parsed)["rate_limited"], false);
    // Fatal on purpose: the checks below index element 2, which must exist.
    ASSERT_EQ((*parsed)["items"].size(), 3u);
    // Even an item that could not be looked up keeps a link to its page, so the reader can open it
    // by hand.
    EXPECT_EQ((*parsed)["items"][2]["html_url"], gh.web_url(kIssueWeb));
    EXPECT_EQ((*parsed)["items"][2]["source"], "unknown");
    EXPECT_EQ((*parsed)["installed_version"],
              web::installed_version(std::string(web::kInstalledManifest)));
}

// GITHUB_TOKEN blank, GH_TOKEN set: the latter goes to the API, never to the pages or the output.
TEST(ArgonStatusE2e, TokenFromTheEnvironmentAndRateLimitNote) {
    Github gh;
    StubReply limited = StubReply::json(403, R"({"message":"API rate limit exceeded"})");
    // This header is what brings the note at the end of the report. The 403 in
    // RateLimitedApiFallsBackToThePages has the same body without it and gives no note.
    limited.headers.emplace_back("X-RateLimit-Remaining", "0");
    gh.api.fallback(limited);
    // The route takes precedence over the fallback, so only the two pull requests are refused and
    // the issue is read from the API.
    gh.api.route("GET",
                 std::string(kIssueApi),
                 StubReply::json(200,
                                 R"({"html_url":"https://gh/issues/391","title":"Argon",)"
                                 R"("state":"closed","state_reason":"not_planned"})"));
    gh.web.fallback(StubReply::text(200, page("CLOSED")));
    auto options = gh.options();
    // Two spaces must count as no token. If the blank value were accepted, GH_TOKEN would not be
    // tried and the authorization check below would fail.
    options.env["GITHUB_TOKEN"] = "  ";
    options.env["GH_TOKEN"] = "gho_e2eSecret";
    const auto run = run_tool({"argon-status"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    // Searches for the tail of the token only, so a shortened or partly masked token would be
    // noticed too.
    EXPECT_EQ(run.out.find("e2eSecret"), std::string::npos);
    // The reason not_planned is printed with a space in place of the underscore.
    EXPECT_NE(run.out.find("  • [Issue #391](https://gh/issues/391): `[closed: not planned]` — "
                           "*Argon*\n"),
              std::string::npos)
        << run.out;
    // An issue closed as not planned does not count as good news, so the two closed pull requests
    // decide the verdict. The note about the limit comes after it, as the last line.
    EXPECT_TRUE(run.out.ends_with(std::string(kClosedVerdict) + "\n⚠️ *GitHub API: лимит "
                                                                "запросов исчерпан, статус взят с "
                                                                "веб-страниц.*\n"))
        << run.out;
    for (const auto& r : gh.api.requests()) {
        EXPECT_EQ(r.header("authorization"), "Bearer gho_e2eSecret") << r.target;
    }
    // Only the two refused pull requests need a page; the issue already has its record.
    ASSERT_EQ(gh.web.requests().size(), 2u);
    for (const auto& r : gh.web.requests()) {
        // The page requests must carry no authorization header at all, not merely an empty one.
        EXPECT_EQ(r.header("authorization"), std::nullopt) << r.target;
    }
}

TEST(ArgonStatusE2e, JsonOfTheWrongShapeIsUsedAsTheRecord) {
    Github gh;
    // Valid JSON but not an object, so no field can be read: link and title come out empty and the
    // state is shown as open. It still counts as an answer.
    gh.api.route("GET", std::string(kPr1Api), StubReply::json(200, "[1,2,3]"));
    // 1e300 fits a double, so this record is accepted, unlike the 1e400 in BadApiBodiesFallBack.
    gh.api.route("GET",
                 std::string(kPr2Api),
                 StubReply::json(200, R"({"state":"closed","merged":false,"n":1e300})"));
    // The 30-digit integer is beyond 64 bits and must not make the parser reject the record.
    gh.api.route(
        "GET",
        std::string(kIssueApi),
        StubReply::json(200, R"({"state":"unknown","big":123456789012345678901234567890})"));
    const auto run = run_tool({"argon-status"}, gh.options());
    EXPECT_EQ(run.status, 0) << run.err;
    // The two asterisks in a row are the emphasis marks around an empty title. The verdict is the
    // closed one although the first line prints open, so that printed default does not count as an
    // open pull request.
    EXPECT_EQ(run.out,
              std::string(kHeading) +
                  "  • [PR #6610](): `Статус: open` — **\n"
                  "  • [PR #6627](): `Статус: closed` — **\n"
                  "\n**2. tolvane/antigravity-claude-proxy:**\n"
                  "  • [Issue #391](): `[unknown]` — **\n" +
                  version_line() + std::string(kClosedVerdict));
    EXPECT_TRUE(gh.web.requests().empty());
}

TEST(ArgonStatusE2e, BadApiBodiesFallBack) {
    Github gh;
    // Well-formed JSON, but 129 nested arrays are deeper than the parser accepts.
    gh.api.route("GET",
                 std::string(kPr1Api),
                 StubReply::json(200, std::string(129, '[') + std::string(129, ']')));
    // The closing brace is left out, so the body is cut short and its "open" must not be used; the
    // page then says closed.
    gh.api.route("GET", std::string(kPr2Api), StubReply::json(200, R"({"state":"open")"));
    // 1e400 is beyond the largest double, about 1.8e308, and the body is refused as a whole.
    gh.api.route("GET", std::string(kIssueApi), StubReply::json(200, R"({"n":1e400})"));
    gh.web.fallback(StubReply::text(200, page("closed")));
    const auto run = run_tool({"argon-status"}, gh.options());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(gh.web.requests().size(), 3u);
    EXPECT_NE(run.out.find("`Статус: closed` — *fix(antigravity)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("`[closed]`"), std::string::npos) << run.out;
    // The pull requests are only closed, so it is the closed issue, for which a page gives no
    // reason, that leads to this verdict.
    EXPECT_TRUE(run.out.ends_with(kMergedVerdict)) << run.out;
}

TEST(ArgonStatusE2e, ApiRequestsOverlapAndPagesGoOneByOne) {
    Github gh;
    // Each API answer waits until all three requests have arrived: only overlapping requests get
    // their JSON; requests made one after another would fall back to the pages.
    std::atomic<int> arrived{0};
    for (const auto path : {kPr1Api, kPr2Api, kIssueApi}) {
        // The handler holds its reply until the shared counter reaches 3, so the stub has to serve
        // the three connections at the same time.
        gh.api.route("GET", std::string(path), [&arrived](const RecordedRequest&) {
            ++arrived;
            // The limit keeps a sequential client from blocking the test for good. Its first
            // request would wait 3 seconds with the counter at 1, get a 503 and leave a page
            // request that the check below reports.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{3};
            while (arrived.load() < 3 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds{5});
            }
            return arrived.load() >= 3 ? StubReply::json(200, R"({"state":"open","merged":false})")
                                       : StubReply::json(503, "{}");
        });
    }
    const auto run = run_tool({"argon-status"}, gh.options());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(gh.web.requests().empty());
    EXPECT_TRUE(run.out.ends_with(kOpenVerdict)) << run.out;

    Github slow;
    // Refuses all API requests so that the second half of the test measures the page requests
    // only.
    slow.api.fallback(StubReply::json(404, "{}"));
    std::atomic<int> in_flight{0};
    // The highest number of page requests seen in progress at one moment.
    std::atomic<int> most{0};
    slow.web.fallback(StubReply::text(200, page("closed")));
    for (const auto path : {kPr1Web, kPr2Web, kIssueWeb}) {
        slow.web.route("GET", std::string(path), [&](const RecordedRequest&) {
            const int now = ++in_flight;
            int seen = most.load();
            // Raises the maximum without a lock. When another handler changed it first, the
            // exchange fails and reloads seen, and the loop ends once the stored value is at least
            // now. With now 2 and most 1 it stores 2; with now 1 it leaves 2 alone.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Keeps the request in progress long enough for an overlapping one to be counted
            // before in_flight drops again.
            std::this_thread::sleep_for(std::chrono::milliseconds{150});
            --in_flight;
            return StubReply::text(200, page("closed"));
        });
    }
    const auto sequential = run_tool({"argon-status"}, slow.options());
    EXPECT_EQ(sequential.status, 0) << sequential.err;
    EXPECT_EQ(slow.web.requests().size(), 3u);
    EXPECT_EQ(most.load(), 1);
}

TEST(ArgonStatusE2e, ArgonProxyCarriesEveryRequest) {
    Github gh; // never reached directly
    HttpStub proxy;
    // Only this item is refused, so one page request follows and shows that pages use the proxy as
    // well.
    proxy.route("GET", std::string(kPr1Api), StubReply::json(403, "{}"));
    proxy.route("GET", std::string(kPr2Api), StubReply::json(200, R"({"state":"open"})"));
    proxy.route("GET", std::string(kIssueApi), StubReply::json(200, R"({"state":"open"})"));
    proxy.route("GET", std::string(kPr1Web), StubReply::text(200, page("open")));
    HttpStub local_proxy(10809); // must not be probed when ARGON_PROXY is set
    auto options = gh.options();
    options.env["ARGON_PROXY"] = "127.0.0.1:" + std::to_string(proxy.port()); // no scheme
    // These would break the run if they were used, since this test starts nothing on port 1.
    // Success therefore shows that ARGON_PROXY takes precedence over them.
    options.env["HTTPS_PROXY"] = "http://127.0.0.1:1";
    options.env["HTTP_PROXY"] = "http://127.0.0.1:1";
    const auto run = run_tool({"argon-status"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(kOpenVerdict)) << run.out;
    const auto seen = proxy.requests();
    // Three API requests and the one page for the refused pull request.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen) {
        EXPECT_TRUE(r.target.starts_with("http://127.0.0.1:")) << r.target; // absolute form
    }
    // Pages are asked only after the API answers are in, so the page request is the last one
    // recorded.
    EXPECT_EQ(seen.back().target, gh.web_url(kPr1Web));
    EXPECT_TRUE(gh.api.requests().empty());
    EXPECT_TRUE(gh.web.requests().empty());
    // Counts connections and not requests, because a bare probe would connect without sending
    // anything.
    EXPECT_EQ(local_proxy.connections(), 0u);
}

TEST(ArgonStatusE2e, LocalProxyIsFoundByTheProbe) {
    const char* const settings[] = {nullptr, "", "   "}; // unset, empty or blank: probe
    for (const char* setting : settings) {
        SCOPED_TRACE(setting ? "\"" + std::string(setting) + "\"" : "unset");
        Github gh;
        // The port is fixed because it is the one the tool probes. The stub lives inside the loop
        // body, so it is gone before the next round binds the same port.
        HttpStub local_proxy(10809);
        // The same record serves all three lookups. "draft" is neither open nor merged, so the
        // verdict is the closed one.
        local_proxy.fallback(StubReply::json(200, R"({"state":"draft","merged":false})"));
        auto options = gh.options();
        if (setting) {
            options.env["ARGON_PROXY"] = setting;
        }
        const auto run = run_tool({"argon-status"}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with(kClosedVerdict)) << run.out;
        // The probe's own connection, then the requests.
        EXPECT_EQ(local_proxy.requests().size(), 3u);
        // A lower bound, since the three requests may share one connection or use several. One
        // connection belongs to the probe and at least one to the requests.
        EXPECT_GE(local_proxy.connections(), 2u);
        EXPECT_TRUE(gh.api.requests().empty());
    }
}

TEST(ArgonStatusE2e, UnusableArgonProxyFailsBeforeAnyOutput) {
    Github gh;
    auto options = gh.options();
    // The bracket that starts an IPv6 address is never closed, so the value cannot be parsed as an
    // address. It must be reported and not ignored in favour of a direct connection.
    options.env["ARGON_PROXY"] = "http://[not-a-proxy";
    const auto run = run_tool({"argon-status"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: builder error")) << run.err;
    // The proxy is set up before the first request, so a bad value leaves no traffic behind.
    EXPECT_TRUE(gh.api.requests().empty());
}

TEST(ArgonStatusE2e, VersionComesFromTheInstalledManifest) {
    Github gh;
    gh.api.fallback(StubReply::json(200, R"({"state":"open"})"));
    const auto options = gh.options();
    // Runs the tool where /home is an empty tmpfs in a private mount namespace, so the real
    // manifest is hidden and stays untouched. In the script, "sh" is $0 and the manifest text is
    // $1; after the shift, "$@" is the tool and its argument, which exec starts in place of the
    // shell. Passing the text as an argument spares it any shell quoting.
    const auto with_manifest = [&](const std::string& content) {
        std::vector<std::string> argv = {
            "unshare",
            "--mount",
            "sh",
            "-c",
            "mount -t tmpfs tmpfs /home && mkdir -p /home/user/antigravity-proxy && "
            "printf '%s' \"$1\" > /home/user/antigravity-proxy/package.json && shift && "
            "exec \"$@\"",
            "sh",
            content,
            tool_path().string(),
            "argon-status"};
        return run_process(argv, options);
    };
    // Creating a mount namespace needs rights that many build machines withhold, so the test is
    // skipped there and does not fail.
    const auto probe = run_process({"unshare", "--mount", "true"});
    if (probe.status != 0) {
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    }
    const auto string_version = with_manifest(R"({"name":"antigravity-proxy","version":"2.9.0"})");
    EXPECT_EQ(string_version.status, 0) << string_version.err;
    EXPECT_NE(string_version.out.find("  • Установленная версия: `v2.9.0`\n"), std::string::npos)
        << string_version.out;
    // A version that is a number and not a string is not used: 2.9 gives the built-in v2.8.7.
    const auto number_version = with_manifest(R"({"version":2.9})");
    EXPECT_EQ(number_version.status, 0) << number_version.err;
    EXPECT_NE(number_version.out.find("  • Установленная версия: `v2.8.7`\n"), std::string::npos)
        << number_version.out;
}

} // namespace
} // namespace tavrin::testing
