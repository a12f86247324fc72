/*
 * Checks how the upstream status report is built, from a raw web page or API record up to the
 * finished Markdown or JSON, and then runs the whole command against a local stub server.
 * Rendering starts from an ArgonReport whose three records and three sources are matched by
 * position: slots 0 and 1 are pull requests, slot 2 is an issue. The handler tests drive
 * run_argon_status_with on an io_context and judge it by its output, its duration and the requests
 * the stub recorded.
 */
#include "support/http_stub.hpp"
#include "support/temp_dir.hpp"
#include "web/argon_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <sstream>

namespace tavrin::web {
namespace {

using common::JsonValue;

// Bad JSON in a test marks that test as failed but does not stop it: the caller gets a default
// JsonValue instead. EXPECT is needed here because gtest's ASSERT macros return without a value
// and so fit only void functions.
JsonValue json(std::string_view text) {
    auto parsed = common::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : JsonValue();
}

// Builds the input for the renderers. The sources default to Api, which counts as a checked
// answer, so a test that leaves them out has no unknown items. The flags for the rate limit, the
// token and the manifest keep the defaults of ArgonReport until a test sets them.
ArgonReport report_of(const std::array<JsonValue, 3>& records,
                      std::string version,
                      std::array<ItemSource, 3> sources = {
                          ItemSource::Api, ItemSource::Api, ItemSource::Api}) {
    ArgonReport report;
    report.records = records;
    report.sources = sources;
    report.version = std::move(version);
    return report;
}

// The word is the text between the first exact marker and the next double quote, with ASCII
// letters raised to upper case. An empty word is returned as it is, while UNKNOWN stands for a
// page where the marker or its closing quote is missing.
TEST(ArgonStatePage, PicksTheWordAfterTheFirstMarker) {
    struct Case {
        std::string_view page;
        std::string_view want;
    };
    // In the first page two markers compete and the earlier one wins, so the result is MERGED and
    // not OPEN. The page is searched as plain text, which is why the surrounding script tag and
    // the broken JSON around the marker do not matter.
    const Case cases[] = {
        {R"(<script>{"state":"MERGED","x":1} {"state":"open"}</script>)", "MERGED"},
        {R"({"state":"Open"})", "OPEN"},
        {R"({"state":"closed"})", "CLOSED"},
        {R"({"state":""})", ""},
        {R"({"state":"ünknown-1"})", "üNKNOWN-1"}, // only ASCII letters change
        {R"({"state": "closed"})", "UNKNOWN"},     // not the marker: space after the colon
        {R"({"state":"closed)", "UNKNOWN"},        // no closing quote
        {"<html>Not Found</html>", "UNKNOWN"},     // an error page tells nothing
        {"", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(state_word_from_page(c.page), c.want);
    }
}

// A record made from a page has the same members the renderers read from an API record. The state
// is written in lower case, and the title comes from the tracked item because the page word
// carries none.
TEST(ArgonRecord, SynthesizedFromThePageState) {
    const auto pr = synthesize_record(kTrackedItems[0], "W/pr", "MERGED");
    EXPECT_EQ(pr,
              json(R"({"html_url":"W/pr","merged":true,"state":"merged",)"
                   R"("title":"fix(antigravity): use cli user-agent to enable Gemini 4 )"
                   R"(Argon availability"})"));
    // The merge flag depends on an exact match with the upper-case word, which is the form
    // state_word_from_page returns. "Merged" in mixed case therefore gives false.
    EXPECT_EQ(synthesize_record(kTrackedItems[1], "u", "Merged")["merged"], false);
    EXPECT_EQ(synthesize_record(kTrackedItems[1], "u", "UNKNOWN")["state"], "unknown");
    // The third tracked item is an issue, so its record has no "merged" member at all. The
    // comparison covers the whole object and would fail if one were added.
    const auto issue = synthesize_record(kTrackedItems[2], "W/is", "CLOSED");
    EXPECT_EQ(issue,
              json(R"({"html_url":"W/is","state":"closed",)"
                   R"("title":"[Feature Request] Add support for Gemini 4 Argon"})"));
}

// Only the JSON value true counts as merged; the string "true" and the number 1 do not. Without it
// the label shows the state, and a state that is missing or not a string is shown as "open".
TEST(ArgonStateLabel, MergedOnlyWhenTheMemberIsTrue) {
    struct Case {
        std::string_view record;
        std::string_view want;
    };
    // The last two records are not objects. Their members read as absent, so an array that
    // contains a merged object still gets the default label instead of raising an error.
    const Case cases[] = {
        {R"({"merged":true,"state":"closed"})", "ВМЕРЖЕН (MERGED)"},
        {R"({"merged":false,"state":"closed"})", "Статус: closed"},
        {R"({"merged":"true","state":"closed"})", "Статус: closed"},
        {R"({"merged":1})", "Статус: open"},
        {R"({"merged":null,"state":7})", "Статус: open"},
        {R"({"state":"draft"})", "Статус: draft"},
        {R"([{"merged":true}])", "Статус: open"},
        {R"("merged")", "Статус: open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(state_label(json(c.record)), c.want);
    }
}

// The version is the manifest's string with a "v" put in front, without looking at what is already
// there, so "v3" becomes "vv3". A manifest that cannot be read or parsed, or whose version is not
// a string, gives the fallback v2.8.7.
TEST(ArgonVersion, ReadsTheManifestOrFallsBack) {
    testing::TempDir dir;
    struct Case {
        std::string_view manifest;
        std::string_view want;
        bool from_manifest;
    };
    // The third case has the same text as the fallback, so the version alone cannot tell the two
    // apart; from_manifest does. Text after the closing brace and a byte order mark before the
    // opening one both make the manifest unreadable as JSON.
    const Case cases[] = {
        {R"({"name":"p","version":"2.9.0"})", "v2.9.0", true},
        {"  {\"version\":\"v3\"}\n", "vv3", true},
        {R"({"version":"2.8.7"})", "v2.8.7", true}, // equal to the fallback, still read
        {R"({"version":2.9})", "v2.8.7", false},
        {R"({"version":null})", "v2.8.7", false},
        {R"({"name":"p"})", "v2.8.7", false},
        {R"(["version","1"])", "v2.8.7", false},
        {R"({"version":"1.0"} x)", "v2.8.7", false},
        {"\xEF\xBB\xBF{\"version\":\"1.0\"}", "v2.8.7", false},
        {"", "v2.8.7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        // The same file is written again for each case, so both reads below see the manifest of
        // the current case.
        testing::write_file(dir / "package.json", c.manifest);
        EXPECT_EQ(installed_version(dir / "package.json"), c.want);
        EXPECT_EQ(read_installed_version(dir / "package.json").from_manifest, c.from_manifest);
    }
    EXPECT_FALSE(read_installed_version(dir / "missing.json").from_manifest);
    EXPECT_EQ(installed_version(dir / "missing.json"), "v2.8.7");
    EXPECT_EQ(installed_version(dir.path()), "v2.8.7"); // a directory cannot be read as text
}

// Pins the full text, including blank lines and the order of the items. Titles go into the
// Markdown unescaped: "T2 *raw*" inside the emphasis marks comes out as "*T2 *raw**". One merged
// pull request is enough for the good-news verdict, although the other two items are open.
TEST(ArgonReport, RendersTheMarkdownByteForByte) {
    const std::array<JsonValue, 3> records = {
        json(R"({"html_url":"https://h/pull/6610","title":"T1","state":"closed","merged":true})"),
        json(R"({"html_url":"https://h/pull/6627","title":"T2 *raw*","state":"open"})"),
        json(R"({"html_url":"https://h/issues/391","title":"T3","state":"open"})"),
    };
    EXPECT_EQ(
        render_argon_report(report_of(records, "v2.9.0")),
        "### 🛰 Мониторинг поддержки Gemini 4 Argon в апстриме\n\n"
        "**1. router-for-me/CLIProxyAPI:**\n"
        "  • [PR #6610](https://h/pull/6610): `ВМЕРЖЕН (MERGED)` — *T1*\n"
        "  • [PR #6627](https://h/pull/6627): `Статус: open` — *T2 *raw**\n"
        "\n**2. tolvane/antigravity-claude-proxy:**\n"
        "  • [Issue #391](https://h/issues/391): `[open]` — *T3*\n"
        "  • Установленная версия: `v2.9.0`\n"
        "\n🎉 **Внимание:** В апстриме обнаружены вмерженные изменения или закрытые "
        "тикеты! Можно тестировать/обновлять.\n");
}

// An array, an object with members of the wrong type and a bare string must all render without an
// error. Link and title become empty, while the state label falls back to "open".
TEST(ArgonReport, RecordsOfTheWrongShapeShowEmptyLinkAndTitle) {
    const std::array<JsonValue, 3> records = {
        json(R"([1,2])"), json(R"({"html_url":5,"title":null})"), json("\"x\"")};
    EXPECT_EQ(
        render_argon_report(report_of(records, "v2.8.7")),
        "### 🛰 Мониторинг поддержки Gemini 4 Argon в апстриме\n\n"
        "**1. router-for-me/CLIProxyAPI:**\n"
        "  • [PR #6610](): `Статус: open` — **\n"
        "  • [PR #6627](): `Статус: open` — **\n"
        "\n**2. tolvane/antigravity-claude-proxy:**\n"
        "  • [Issue #391](): `[open]` — **\n"
        "  • Установленная версия: `v2.8.7`\n"
        // "open" shown by default is not a state: no record says open.
        "\nℹ️ **Статус:** PR закрыты без мержа в апстриме.\n");
}

// The verdict is chosen in order. A merged pull request or an issue closed as done wins, then an
// item whose state is literally "open", and what is left is reported as closed without a merge.
TEST(ArgonReport, VerdictFromMergedClosedAndOpenStates) {
    constexpr std::string_view kMerged = "\n🎉 **Внимание:**";
    constexpr std::string_view kOpen = "\n⏳ **Статус:** Пулл-реквесты/тикеты по-прежнему открыты в "
                                       "апстриме.\n";
    constexpr std::string_view kClosed =
        "\nℹ️ **Статус:** PR закрыты без мержа в апстриме.\n";
    struct Case {
        std::string_view pr1, pr2, issue;
        std::string_view verdict;
    };
    // Two cases show how literal the tests are. "CLOSED" in upper case does not close the issue,
    // so the open pull request decides. A state of "merged", a merged member holding the string
    // "true" and a merged flag on the issue count for nothing, so the result is the closed
    // verdict.
    const Case cases[] = {
        {R"({"merged":true,"state":"closed"})",
         R"({"state":"open"})",
         R"({"state":"open"})",
         kMerged},
        {R"({"merged":false,"state":"closed"})", R"({"merged":true})", R"({})", kMerged},
        {R"({"merged":false,"state":"closed"})",
         R"({"merged":false,"state":"closed"})",
         R"({"state":"open"})",
         kOpen},
        {R"({"merged":false,"state":"closed"})",
         R"({"merged":false,"state":"closed"})",
         R"({"state":"closed"})",
         kMerged},
        {R"({"merged":false,"state":"closed"})",
         R"({"merged":false,"state":"closed"})",
         R"({"state":"unknown"})",
         kClosed},
        {R"({"state":"open"})", R"({"state":"closed"})", R"({"state":"CLOSED"})", kOpen},
        {R"({"state":"merged"})", R"({"merged":"true"})", R"({"merged":true})", kClosed},
        // An issue closed as not planned is not a landed change.
        {R"({"merged":false,"state":"closed"})",
         R"({"merged":false,"state":"closed"})",
         R"({"state":"closed","state_reason":"not_planned"})",
         kClosed},
        {R"({"merged":false,"state":"closed"})",
         R"({"merged":false,"state":"closed"})",
         R"({"state":"closed","state_reason":"completed"})",
         kMerged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pr1) + " " + std::string(c.pr2) + " " + std::string(c.issue));
        const std::array<JsonValue, 3> records = {json(c.pr1), json(c.pr2), json(c.issue)};
        const auto report = render_argon_report(report_of(records, "v1"));
        // The last blank line of the report stands right before the verdict, because these reports
        // carry no rate-limit note after it. Adding 1 skips the first newline and keeps the
        // second, which is the "\n" that each expected verdict begins with.
        const auto verdict = report.rfind("\n\n");
        ASSERT_NE(verdict, std::string::npos);
        EXPECT_TRUE(report.substr(verdict + 1).starts_with(c.verdict)) << report;
    }
}

// "Closed without merge" is said only when all three states are known; otherwise the report says
// how many could not be checked. The merged and open verdicts stand as they are.
TEST(ArgonReport, UnknownStatesGiveTheUnknownVerdictWithTheirCount) {
    // The unknown records carry "merged": false as well, so a false flag alone must not be taken
    // as proof that a pull request was closed without a merge.
    const auto closed = json(R"({"merged":false,"state":"closed"})");
    const auto unknown = json(R"({"merged":false,"state":"unknown"})");
    const auto unknown_issue = json(R"({"state":"unknown"})");
    struct Case {
        std::array<JsonValue, 3> records;
        std::array<ItemSource, 3> sources;
        std::string_view verdict;
    };
    using S = ItemSource;
    // The count comes from the sources and not from the state text. In the third case the issue's
    // state is "unknown" but its source is Page, so nothing counts as unchecked and the closed
    // verdict stands. The last two cases show that one merged or open item outweighs two unchecked
    // ones.
    const Case cases[] = {
        {{closed, closed, unknown_issue},
         {S::Api, S::Api, S::Unknown},
         "\n⚠️ **Статус:** Не удалось проверить статус в апстриме "
         "(неизвестно: "
         "1 "
         "из "
         "3).\n"},
        {{unknown, unknown, unknown_issue},
         {S::Unknown, S::Unknown, S::Unknown},
         "\n⚠️ **Статус:** Не удалось проверить статус в апстриме "
         "(неизвестно: "
         "3 "
         "из "
         "3).\n"},
        // A page that says "unknown" is a known answer.
        {{closed, closed, unknown_issue},
         {S::Api, S::Page, S::Page},
         "\nℹ️ **Статус:** PR закрыты без мержа в апстриме.\n"},
        {{json(R"({"merged":true})"), unknown, unknown_issue},
         {S::Api, S::Unknown, S::Unknown},
         "\n🎉 **Внимание:** В апстриме обнаружены вмерженные изменения или закрытые тикеты! "
         "Можно тестировать/обновлять.\n"},
        {{unknown, unknown, json(R"({"state":"open"})")},
         {S::Unknown, S::Unknown, S::Api},
         "\n⏳ **Статус:** Пулл-реквесты/тикеты по-прежнему открыты в апстриме.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        const auto text = render_argon_report(report_of(c.records, "v1", c.sources));
        // The expected tail begins with the version line, so the verdict must follow it directly
        // and must also end the report.
        EXPECT_TRUE(text.ends_with("  • Установленная версия: `v1`\n" + std::string(c.verdict)))
            << text;
    }
}

// An issue closed as not planned shows its reason in the state but still leads to the closed
// verdict. The rate-limit note is a separate paragraph after the verdict and does not change it.
TEST(ArgonReport, NotPlannedShowsInTheStateAndTheRateLimitAddsANote) {
    auto report =
        report_of({json(R"({"merged":false,"state":"closed","title":"A"})"),
                   json(R"({"merged":false,"state":"closed","title":"B"})"),
                   json(R"({"state":"closed","state_reason":"not_planned","title":"C"})")},
                  "v2");
    report.rate_limited = true;
    const auto text = render_argon_report(report);
    EXPECT_NE(text.find("  • [Issue #391](): `[closed: not planned]` — *C*\n"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(
        "\nℹ️ **Статус:** PR закрыты без мержа в апстриме.\n"
        "\n⚠️ *GitHub API: лимит запросов исчерпан, статус взят "
        "с "
        "веб-страниц. Задайте GITHUB_TOKEN или GH_TOKEN.*\n"))
        << text;
    // With a token already in use the advice to set one would be pointless, so the note keeps its
    // first sentence and drops the second.
    report.token_used = true;
    EXPECT_TRUE(
        render_argon_report(report).ends_with("\n⚠️ *GitHub API: лимит запросов "
                                              "исчерпан, статус взят с веб-страниц.*\n"));
    EXPECT_EQ(state_label(json(R"({"state":"closed","state_reason":"not_planned"})")),
              "Статус: closed: not planned");

    struct Case {
        std::uint16_t status;
        std::optional<std::string> remaining, retry_after;
        bool want;
    };
    // A limit is recognised by two things together: the status is 403 or 429, and either the
    // remaining count is "0" or a retry time is given. A 403 with 12 requests left is an ordinary
    // refusal, and a 404 or 200 with "0" left does not count.
    const Case cases[] = {
        {403, "0", std::nullopt, true},
        {429, std::nullopt, "60", true},
        {403, "12", std::nullopt, false},
        {403, std::nullopt, std::nullopt, false},
        {404, "0", std::nullopt, false},
        {200, "0", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(github_rate_limited(c.status, c.remaining, c.retry_after), c.want) << c.status;
    }
}

// GitHub's texts and the manifest's version reach a terminal: no control character survives.
TEST(ArgonReport, OutsideTextIsMadeSafeForATerminal) {
    const auto report = report_of(
        {json(
             R"({"html_url":"https://u:p@h/1\u001b[2J","title":"T\r\n🎉 fake","state":"op\u0007en"})"),
         json(R"({"title":"\u009b31m"})"),
         json(R"({"state":"x\ny"})")},
        "v1\u001b]0;t\u0007");
    const auto text = render_argon_report(report);
    // Each control character becomes one U+FFFD, so "\r\n" turns into two of them. This keeps a
    // title from starting a new line that could pass for a line of the report, while the emoji in
    // it stays as it was.
    EXPECT_NE(
        text.find(
            "[PR #6610](https://h/1\ufffd[2J): `Статус: op\ufffden` — *T\ufffd\ufffd🎉 fake*\n"),
        std::string::npos)
        << text;
    // U+009B is a control character above the ASCII range and takes two bytes in UTF-8. The byte
    // loop at the end cannot notice it, so it is checked here by its replacement.
    EXPECT_NE(text.find("*\ufffd31m*"), std::string::npos) << text;
    EXPECT_NE(text.find("`[x\ufffdy]`"), std::string::npos) << text;
    EXPECT_NE(text.find("`v1\ufffd]0;t\ufffd`"), std::string::npos) << text;
    for (const char c : text) {
        // Plain char may be signed, which would make the bytes of Cyrillic text negative and fail
        // the comparison with 0x20. The cast to unsigned char avoids that.
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 || b == '\n') << static_cast<int>(b);
    }
}

TEST(ArgonReport, JsonCarriesTheSameFacts) {
    // The second record is an array on purpose: its entry still has every member, with an empty
    // link and title, the state "open" and merged false. The members of each object come out in
    // alphabetical order, and the text ends with one newline.
    auto report = report_of({json(R"({"html_url":"https://h/p/1","title":"T1","state":"closed",)"
                                  R"("merged":true})"),
                             json(R"([1])"),
                             json(R"({"html_url":"https://w/i","title":"F","state":"unknown"})")},
                            "v2.9.0",
                            {ItemSource::Api, ItemSource::Api, ItemSource::Unknown});
    report.rate_limited = true;
    report.version_from_manifest = true;
    // The issue has "merged": null because an issue has no merge flag, which differs from a pull
    // request that was not merged. One source is Unknown, so unknown_items is 1, yet the merged
    // first item still decides the verdict.
    EXPECT_EQ(render_argon_json(report),
              R"({"installed_version":"v2.9.0","installed_version_source":"package.json","items":[)"
              R"({"html_url":"https://h/p/1","kind":"pull_request","merged":true,"number":6610,)"
              R"("repository":"router-for-me/CLIProxyAPI","source":"api","state":"closed",)"
              R"("state_reason":null,"title":"T1"},)"
              R"({"html_url":"","kind":"pull_request","merged":false,"number":6627,)"
              R"("repository":"router-for-me/CLIProxyAPI","source":"api","state":"open",)"
              R"("state_reason":null,"title":""},)"
              R"({"html_url":"https://w/i","kind":"issue","merged":null,"number":391,)"
              R"("repository":"tolvane/antigravity-claude-proxy","source":"unknown",)"
              R"("state":"unknown","state_reason":null,"title":"F"}],)"
              R"("rate_limited":true,"schema_version":1,"unknown_items":1,"verdict":"merged"})"
              "\n");
    // A pull request whose state is unknown has no merge flag either.
    report.version_from_manifest = false;
    // Only the source changes here, not the record. That alone turns the flag of the second item
    // from false to null, and the first item keeps its true.
    report.sources[1] = ItemSource::Unknown;
    const auto unknown = json(render_argon_json(report));
    EXPECT_TRUE(unknown["items"][1]["merged"].is_null());
    EXPECT_EQ(unknown["items"][0]["merged"], true);
    EXPECT_EQ(unknown["installed_version_source"], "fallback");
    // Restores the source, so that the verdict checked next depends on the new records and not on
    // an unchecked item.
    report.sources[1] = ItemSource::Api;

    report.records[0] = json(R"({"state":"closed","merged":false})");
    report.records[2] = json(R"({"state":"closed","state_reason":"not_planned"})");
    report.sources[2] = ItemSource::Api;
    const auto parsed = json(render_argon_json(report));
    EXPECT_EQ(parsed["verdict"], "closed_without_merge");
    EXPECT_EQ(parsed["items"][2]["state_reason"], "not_planned");
    // The same three records gave "closed_without_merge" a moment ago. Once one source is Unknown,
    // that claim can no longer be made and the verdict becomes "unknown".
    report.sources[1] = ItemSource::Unknown;
    EXPECT_EQ(json(render_argon_json(report))["verdict"], "unknown");
}

// A setting that is unset, empty or made of white space counts as no setting, and the ideographic
// space U+3000 is white space here too. A setting with other text is handed on exactly as written.
TEST(ArgonProxy, BlankSettingMeansProbe) {
    EXPECT_EQ(usable_proxy_setting(std::nullopt), std::nullopt);
    EXPECT_EQ(usable_proxy_setting(""), std::nullopt);
    EXPECT_EQ(usable_proxy_setting("   "), std::nullopt);
    EXPECT_EQ(usable_proxy_setting("\t\u3000\n"), std::nullopt);
    EXPECT_EQ(usable_proxy_setting(" 127.0.0.1:3128 "), " 127.0.0.1:3128 "); // kept untrimmed
    EXPECT_EQ(usable_proxy_setting("http://p:1"), "http://p:1");
}

// A listening socket on an ephemeral loopback port; `backlog` 0 lets one connection in.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        // The port stays 0 in the zeroed address, so bind lets the kernel pick a free one and
        // getsockname reads it back afterwards. The checks use EXPECT because gtest's ASSERT
        // macros cannot be used in a constructor.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 0), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The kernel reports the port in network byte order, while the tests pass it on as an
        // ordinary number.
        port = ntohs(address.sin_port);
    }
    // The probe test closes the socket early and sets fd to -1. close(-1) merely fails, whereas
    // closing the old number again could hit a descriptor opened in the meantime.
    ~Listener() { ::close(fd); }
};

TEST(ArgonProxy, ProbeConnectsOrGivesUpWithinTheLimit) {
    using namespace std::chrono;
    Listener listener;
    // The test does not accept connections, so this one stays in the queue after the probe has
    // succeeded and fills it for the next attempt.
    EXPECT_TRUE(tcp_port_answers("127.0.0.1", listener.port, milliseconds{250}));

    // The accept queue is now full: further connection attempts go unanswered.
    const auto start = steady_clock::now();
    // Whether a full queue leaves the second attempt unanswered is up to the kernel, so the result
    // itself is not asserted. The upper bound holds either way; the lower bound applies when there
    // was no answer, with 10 ms of slack below the 250 ms limit.
    const bool answered = tcp_port_answers("127.0.0.1", listener.port, milliseconds{250});
    const auto took = steady_clock::now() - start;
    EXPECT_LT(took, milliseconds{1000});
    if (!answered) {
        EXPECT_GE(took, milliseconds{240});
    }

    const auto closed_port = listener.port;
    ::close(listener.fd);
    listener.fd = -1;
    // With the listener closed, the loopback port has nobody behind it and the probe must report
    // false. Text that is not an address also gives false instead of an exception.
    EXPECT_FALSE(tcp_port_answers("127.0.0.1", closed_port, milliseconds{250}));
    EXPECT_FALSE(tcp_port_answers("not an address", 10809, milliseconds{250}));
}

TEST(ArgonHandler, SilentServersCostOneTimeLimitTogetherThenOneEachForThePages) {
    testing::HttpStub github;
    // A fallback that hangs accepts requests and does not answer them, so both the API paths and
    // the page paths run into the time limit.
    github.fallback(testing::StubReply::hang());
    ArgonSettings settings;
    settings.origins = {github.url("/api"), github.url("/web")};
    settings.timeout = std::chrono::milliseconds{300};
    testing::TempDir dir;
    // No such file exists in the fresh directory, which forces the fallback version v2.8.7 checked
    // below.
    settings.manifest = dir / "absent.json";

    boost::asio::io_context ctx(1);
    std::ostringstream out;
    std::exception_ptr failure;
    const auto start = std::chrono::steady_clock::now();
    // The completion handler keeps the coroutine's exception, or null on success, because gtest
    // checks belong after the run. ctx.run() returns once the work is done, so settings, out and
    // failure must outlive that call.
    boost::asio::co_spawn(
        ctx, run_argon_status_with(settings, out), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(failure);
    // Three API requests in one 300 ms limit, then three pages one after another.
    EXPECT_GE(took, std::chrono::milliseconds{1200});
    EXPECT_LT(took, std::chrono::milliseconds{2500});
    EXPECT_EQ(github.requests().size(), 6u);
    const auto report = out.str();
    // Neither the API nor the pages gave a title, so the titles seen here come from the tracked
    // items.
    EXPECT_NE(report.find("`Статус: unknown` — *fix(antigravity)"), std::string::npos) << report;
    EXPECT_NE(report.find("): `[unknown]` — *[Feature Request]"), std::string::npos) << report;
    EXPECT_NE(report.find("`v2.8.7`"), std::string::npos);
    // Nothing could be checked: no claim that the pull requests were closed.
    EXPECT_TRUE(report.ends_with(
        "\n⚠️ **Статус:** Не удалось проверить статус в "
        "апстриме "
        "(неизвестно: 3 из 3).\n"))
        << report;
}

// The token goes with the three API requests and nowhere else; a rate-limited API is noted.
TEST(ArgonHandler, TokenOnlyOnTheApiAndRateLimitNoted) {
    testing::HttpStub github;
    auto limited = testing::StubReply::json(403, R"({"message":"API rate limit exceeded"})");
    // This header together with status 403 is what marks the answer as rate-limited. The item then
    // falls back to its web page.
    limited.headers.emplace_back("X-RateLimit-Remaining", "0");
    limited.headers.emplace_back("X-RateLimit-Reset", "1700000000");
    github.route("GET", "/api/repos/router-for-me/CLIProxyAPI/pulls/6610", limited);
    github.route("GET",
                 "/api/repos/router-for-me/CLIProxyAPI/pulls/6627",
                 testing::StubReply::json(200, R"({"state":"closed","merged":false})"));
    github.route(
        "GET",
        "/api/repos/tolvane/antigravity-claude-proxy/issues/391",
        testing::StubReply::json(200, R"({"state":"closed","state_reason":"not_planned"})"));
    // Serves the page of the rate-limited item. Its marker gives CLOSED, which becomes a record
    // with state "closed" and merged false, so three states are known and the closed verdict is
    // allowed.
    github.fallback(testing::StubReply::text(200, R"(<a>"state":"closed"</a>)"));
    ArgonSettings settings;
    settings.origins = {github.url("/api"), github.url("/web")};
    settings.timeout = std::chrono::milliseconds{2000};
    settings.token = "ghp_t0ken";
    testing::TempDir dir;
    settings.manifest = dir / "absent.json";

    boost::asio::io_context ctx(1);
    std::ostringstream out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        ctx, run_argon_status_with(settings, out), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    ASSERT_FALSE(failure);
    const auto report = out.str();
    // Searches for a fragment of the token, so a partly masked token in the report would be
    // noticed as well.
    EXPECT_EQ(report.find("t0ken"), std::string::npos);
    EXPECT_NE(report.find("`[closed: not planned]`"), std::string::npos) << report;
    // The note lacks the advice about setting a token because this run has one.
    EXPECT_TRUE(report.ends_with(
        "\nℹ️ **Статус:** PR закрыты без мержа в апстриме.\n"
        "\n⚠️ *GitHub API: лимит запросов исчерпан, статус взят "
        "с "
        "веб-страниц.*\n"))
        << report;
    std::size_t api = 0;
    for (const auto& r : github.requests()) {
        SCOPED_TRACE(r.target);
        // The two origins differ only by path prefix on one stub, so the prefix tells API requests
        // from page requests. The page request must go out without the header.
        if (r.target.starts_with("/api/")) {
            ++api;
            EXPECT_EQ(r.header("authorization"), "Bearer ghp_t0ken");
        } else {
            EXPECT_EQ(r.header("authorization"), std::nullopt);
        }
    }
    EXPECT_EQ(api, 3u);
    EXPECT_EQ(github.requests().size(), 4u); // one page, for the rate-limited item
}

} // namespace
} // namespace tavrin::web
