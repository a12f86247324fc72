// What the HTTP subcommands say when the other side answers badly: one loopback server on the slskd
// port stands in for GitHub, the account-limits endpoint, a failing proxy and the slskd daemon.
// An error page is never read as data, a run whose every request failed never ends in success,
// and each failure names what was asked and what was used.
#include "support/http_stub.hpp"
#include "support/process.hpp"
#include "web/argon_status.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kErrorPage = "<html><body>Too many requests</body></html>";

struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::vector<std::string> out_has; // texts standard output must hold
    std::string err_starts;           // the first line(s) of standard error
    std::vector<std::string> err_has; // texts standard error must also hold
};

class WebOutcomes : public ::testing::Test {
protected:
    void SetUp() override {
        // GitHub: the API refuses, the web pages are error pages or lack the state marker.
        stub_.route("GET", "/repos/router-for-me/CLIProxyAPI/pulls/6610", forbidden());
        stub_.route("GET", "/repos/router-for-me/CLIProxyAPI/pulls/6627", forbidden());
        stub_.route("GET", "/repos/tolvane/antigravity-claude-proxy/issues/391", forbidden());
        stub_.route(
            "GET", "/router-for-me/CLIProxyAPI/pull/6610", StubReply::text(429, kErrorPage));
        // An error page that happens to hold the marker says nothing about the item either.
        stub_.route("GET",
                    "/router-for-me/CLIProxyAPI/pull/6627",
                    StubReply::text(404, R"(<script>{"state":"open"}</script>)"));
        stub_.route("GET",
                    "/tolvane/antigravity-claude-proxy/issues/391",
                    StubReply::text(200, "<html>a new page layout</html>"));
        // A proxy in front of the account-limits endpoint that has lost its backend.
        stub_.route("GET", "/account-limits", StubReply::text(502, "<html>Bad Gateway</html>"));
        // slskd: a search that is accepted, then polls that all fail; another whose first poll
        // fails and whose second brings responses.
        stub_.route("POST", "/api/v0/searches", [](const RecordedRequest& request) {
            const bool flaky = request.body.find("flaky") != std::string::npos;
            return StubReply::json(200, flaky ? R"({"id":"ok"})" : R"({"id":"down"})");
        });
        stub_.route("GET", "/api/v0/searches/down", StubReply::text(500, "oops"));
        stub_.route("GET", "/api/v0/searches/down/responses", StubReply::text(500, "oops"));
        stub_.route("GET", "/api/v0/searches/ok", StubReply::json(200, R"({"isComplete":false})"));
        stub_.route("GET",
                    "/api/v0/searches/ok/responses",
                    std::vector<StubReply>{
                        StubReply::text(500, "oops"),
                        StubReply::json(200,
                                        R"([{"username":"peer","uploadSpeed":1048576,"files":)"
                                        R"([{"filename":"a.flac","size":1048576}]}])")});
        stub_.fallback(StubReply::json(200, "{}"));
    }

    static StubReply forbidden() {
        auto reply = StubReply::json(403, R"({"message":"API rate limit exceeded"})");
        reply.headers = {{"X-RateLimit-Remaining", "0"}};
        return reply;
    }

    RunResult run(const Case& c) const {
        RunOptions options;
        clear_web_environment(options);
        options.env["TAVRIN_GITHUB_API"] = stub_.url("");
        options.env["TAVRIN_GITHUB_WEB"] = stub_.url("");
        for (const auto& [name, value] : c.env) {
            options.env[name] = value;
        }
        return run_tool(c.argv, options);
    }

    HttpStub stub_{5030};
};

TEST_F(WebOutcomes, ErrorPagesAndFailedRequestsAreNeverReadAsAnswers) {
    const auto manifest =
        web::read_installed_version(std::string(web::kInstalledManifest)).from_manifest;
    const std::string version_source = manifest ? "package.json" : "fallback";
    const std::string limits_url = "http://127.0.0.1:5030/account-limits";
    const Case cases[] = {
        {"argon-status: error pages and a page without a marker are unknown",
         {"argon-status"},
         {},
         0,
         {"  • [PR #6610](http://127.0.0.1:5030/router-for-me/CLIProxyAPI/pull/6610): "
          "`Статус: unknown`",
          "  • [PR #6627](http://127.0.0.1:5030/router-for-me/CLIProxyAPI/pull/6627): "
          "`Статус: unknown`",
          "`[unknown]` — *[Feature Request] Add support for Gemini 4 Argon*\n",
          "\n⚠️ **Статус:** Не удалось проверить статус в апстриме (неизвестно: 3 из 3).\n"},
         "",
         {}},
        {"argon-status --json: merged is null when the state is unknown",
         {"argon-status", "--json"},
         {},
         0,
         {R"("installed_version_source":")" + version_source + "\"",
          R"("merged":null,"number":6610,)",
          R"("merged":null,"number":6627,)",
          R"("unknown_items":3,"verdict":"unknown"})"},
         "",
         {}},
        {"slskd-search: no poll answered",
         {"slskd-search", "down"},
         {},
         1,
         {},
         "Error: slskd accepted the search, but none of its polls was answered\n\nCaused by:\n",
         {"HTTP status server error (500 Internal Server Error) for url "
          "(http://127.0.0.1:5030/api/v0/searches/down/responses)"}},
        {"slskd-search: one failed poll among answered ones",
         {"slskd-search", "flaky"},
         {},
         0,
         {R"("search_id":"ok","top_results":[{"bitrate":0,"filename":"a.flac",)",
          R"("total_flac":1})"},
         "",
         {}},
        {"verify-links: an HTML error page from a proxy",
         {"verify-links", "--url", limits_url},
         {},
         1,
         {},
         "Error: error decoding response body\n\nCaused by:\n",
         {"\n    1: HTTP status 502 Bad Gateway\n"}},
        {"verify-links: both instances down",
         {"verify-links"},
         {},
         1,
         {},
         "Error: error sending request for url (http://127.0.0.1:8085/account-limits)\n",
         {"http://127.0.0.1:18085/account-limits was tried next and failed too: error sending "
          "request for url (http://127.0.0.1:18085/account-limits)"}},
        {"verify-links: a URL that cannot be used",
         {"verify-links", "--url", "http://[::1"},
         {},
         1,
         {},
         "Error: builder error\n\nCaused by:\n    0: --url 'http://[::1' is not a usable URL\n",
         {}},
        {"argon-status: an ARGON_PROXY that cannot be used",
         {"argon-status"},
         {{"ARGON_PROXY", "http://[::1"}},
         1,
         {},
         "Error: builder error\n\nCaused by:\n    0: ARGON_PROXY 'http://[::1' is not a valid "
         "proxy URL\n",
         {}},
        {"argon-status: a TAVRIN_CA_BUNDLE that cannot be read",
         {"argon-status"},
         {{"TAVRIN_CA_BUNDLE", "/nonexistent/roots.pem"}},
         1,
         {},
         "Error: builder error\n\nCaused by:\n",
         {"TAVRIN_CA_BUNDLE", "/nonexistent/roots.pem"}},
        {"verify-links: a proxy that is not listening",
         {"verify-links", "--url", limits_url},
         {{"HTTP_PROXY", "http://user:secret@127.0.0.1:9"}},
         1,
         {},
         "Error: error sending request for url (" + limits_url + ")\n",
         {"via proxy 127.0.0.1:9\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.out_has.empty()) {
            EXPECT_EQ(r.out, "");
        }
        for (const auto& text : c.out_has) {
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n--- in:\n" << r.out;
        }
        if (c.err_starts.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
        }
        for (const auto& text : c.err_has) {
            EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n--- in:\n" << r.err;
        }
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }
}

// The library's real file, as this process's loader finds it; empty when it cannot be loaded.
fs::path loaded_curl_file() {
    void* handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        return {};
    }
    link_map* map = nullptr;
    fs::path file;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        std::error_code error;
        file = fs::canonical(map->l_name, error);
    }
    ::dlclose(handle);
    return file;
}

TEST(WebOutcomesWithoutCurl, AMissingHttpLibraryIsNamed) {
    if (std::getenv("TAVRIN_TESTS_UNDER_EMULATOR") != nullptr) {
        GTEST_SKIP() << "the emulated tool loads another architecture's libcurl";
    }
    const auto library = loaded_curl_file();
    if (library.empty()) {
        GTEST_SKIP() << "libcurl.so.4 cannot be loaded here";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "hiding libcurl needs root (a private mount namespace)";
    }
    // The tool runs in a private mount namespace where /dev/null lies over the library.
    const std::string hide = "mount --bind /dev/null \"$1\" && shift && exec \"$@\"";
    if (run_process({"unshare", "--mount", "sh", "-c", hide, "hide", library.string(), "true"})
            .status != 0) {
        GTEST_SKIP() << "unshare --mount or mount --bind is not available";
    }
    HttpStub limits;
    limits.route("GET", "/account-limits", StubReply::json(200, R"({"accounts":[]})"));
    const auto url = limits.url("/account-limits");
    RunOptions options;
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
        options.env[name] = std::nullopt;
    }
    const auto run = run_process({"unshare",
                                  "--mount",
                                  "sh",
                                  "-c",
                                  hide,
                                  "hide",
                                  library.string(),
                                  tool_path().string(),
                                  "verify-links",
                                  "--url",
                                  url},
                                 options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: builder error\n\nCaused by:\n    0: the HTTP library "
                                    "libcurl.so.4 cannot be loaded\n    1: "))
        << run.err;
    EXPECT_TRUE(limits.requests().empty());
    // The same run with the library in place reaches the endpoint.
    const auto loaded = run_tool({"verify-links", "--url", url}, options);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(limits.requests().size(), 1u);
}

} // namespace
} // namespace tavrin::testing
