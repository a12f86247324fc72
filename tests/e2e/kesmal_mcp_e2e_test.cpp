/*
 * Runs the built binary's kesmal-mcp command as a child process and checks its exit status, stdout
 * and stderr against expected text. The base fixture plants a server script under a temporary HOME
 * and fills the environment, which a test then adjusts before it calls run_tool. What the command
 * sent to the server, and what it handed to tavrin-send, comes back through record files in the
 * same temporary directory. A derived fixture runs the base set-up first, then swaps the script
 * for a stricter Python server and returns to the default handshake.
 */
#include "common/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tavrin_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;
using namespace std::string_view_literals;

// The string-view literal keeps the embedded zero bytes, where a plain C string would end after
// the eight signature bytes. The value is 16 bytes: the signature, a chunk length of 13 and the
// chunk name IHDR. It is only the start of a PNG, so the tests pass as long as the command judges
// a file by its leading bytes.
constexpr auto kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;
// Compared byte for byte with what the server read, so the alphabetical member order and the
// closing newline matter as much as the values.
constexpr const char* kInitialize =
    R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{}}})"
    "\n";

// The built binary with a test HOME holding the fake server as the release build, the fakes first
// on PATH, and the record files of both fakes.
class KesmalMcpE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // The command finds the server through HOME, so this path below the temporary home has to
        // match the layout it looks for.
        const auto server = tmp_ / "home/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
        write_file(server, read_file(fakes_dir() / "kesmal_fake_server.sh"));
        // The script is started as a program, which fails without the execute bit.
        fs::permissions(server, fs::perms::owner_all);
        // An entry of std::nullopt stands for a variable that is not set. The tests of the default
        // handshake rely on this when they put std::nullopt over "minimal".
        options_.env = {
            {"HOME", (tmp_ / "home").string()},
            {"PATH", fakes_dir().string() + ":/usr/bin:/bin"},
            {"KESMAL_FAKE_LOG", (tmp_ / "server").string()},
            {"KESMAL_FAKE_REPLY", (tmp_ / "reply").string()},
            {"TAVRIN_SEND_LOG", (tmp_ / "send").string()},
            {"TOOL_INPUT_JSON", std::nullopt},
            {"KESMAL_FAKE_MODE", std::nullopt},
            {"KESMAL_FAKE_STDERR_BYTES", std::nullopt},
            {"KESMAL_FAKE_LINGER", std::nullopt},
            {"TAVRIN_SEND_EXIT", std::nullopt},
            {"TAVRIN_SEND_SLEEP", std::nullopt},
            // The shell stand-in answers by position: the minimal exchange.
            {"TAVRIN_MCP_HANDSHAKE", "minimal"},
        };
        // Relative image paths in a server's answer, such as "-page.png", resolve against this
        // directory.
        options_.cwd = tmp_.path();
        options_.timeout = std::chrono::seconds(30);
    }

    // Splits the recorded argument list at zero bytes. A newline would not do as the separator,
    // because a caption holds one itself. The bytes "a\0b\0" give {"a", "b"}: nothing follows the
    // last zero byte, so no empty argument is added.
    std::vector<std::string> send_argv() const {
        std::vector<std::string> args;
        std::istringstream in(read_file(tmp_ / "send.argv"));
        for (std::string arg; std::getline(in, arg, '\0');) {
            args.push_back(arg);
        }
        return args;
    }

    TempDir tmp_;
    // GoogleTest builds a new fixture for each test, so a changed entry does not leak into the
    // next test. Inside one test it stays in force for the later runs.
    RunOptions options_;
};

TEST_F(KesmalMcpE2e, PageCallFromToolInputHandsTheImageToTheChat) {
    write_file(tmp_ / "page.png", kPng);
    // The tool's answer is JSON carried as a string inside another JSON document. This is the
    // inner text, and stdout must repeat it unchanged with one newline added.
    const std::string page =
        R"({"content_sha256":"9f86d081884c7d659a2feaa0c55ad015","is_ocr_extracted":false,)"
        R"("local_pdf_path":"/srv/)" +
        std::string(config::kDefaultSourceId) +
        R"(/book.pdf","pdf_page":41,)"
        R"("rendered_png_path":")" +
        (tmp_ / "page.png").string() + "\"}";
    std::string escaped;
    // Escaping the quotes is enough because the text holds no backslash or control character; a
    // temporary path with one of those would make the reply invalid.
    for (const char c : page) {
        escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    // Two lines, read by position under the minimal handshake: the first answers initialize, the
    // second answers the call.
    write_file(tmp_ / "reply",
               "{\"id\":0,\"result\":{}}\n{\"id\":1,\"result\":{\"content\":[{\"type\":\"text\","
               "\"text\":\"" +
                   escaped + "\"}]}}\n");
    // The action and its parameters come from this variable alone, since the command line below
    // names only the subcommand.
    options_.env["TOOL_INPUT_JSON"] =
        R"({"action":"inspect_pdf_page","params":{"page":41,"use_vision":true}})";

    const auto run = run_tool({"kesmal-mcp"}, options_);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, page + "\n");
    // The request holds render_png although the input did not ask for it: the command adds it for
    // a page inspection. Ids count up from 0, and the call follows initialize directly, with no
    // notification between them.
    EXPECT_EQ(read_file(tmp_ / "server.stdin"),
              std::string(kInitialize) +
                  R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
                  R"({"page":41,"render_png":true,"use_vision":true},"name":"inspect_pdf_page"}})"
                  "\n");
    // The page number is pdf_page, and the title belongs to the source id found in local_pdf_path.
    // The checksum is cut to its first 16 digits, so 9f86d081884c7d659a2feaa0c55ad015 becomes
    // 9f86d081884c7d65 plus three dots. The vision flag reads false although the request set
    // use_vision, so it does not echo the request.
    const std::vector<std::string> want{
        (tmp_ / "page.png").string(),
        "--caption",
        "📖 Стр. 41 — " + std::string(config::kDefaultSourceTitle) +
            "\n🔍 Vision-анализ: false | SHA-256: 9f86d081884c7d65..."};
    EXPECT_EQ(send_argv(), want);
}

TEST_F(KesmalMcpE2e, FailedHandOffPrintsFallbackAndOptionLikePathIsNotAnOption) {
    // A relative image path that starts with '-' reaches tavrin-send as "./-…", never as an option.
    write_file(tmp_ / "-page.png", kPng);
    // An empty object is enough as the initialize answer here. The image path sits under
    // rendered_png, a second accepted name beside rendered_png_path.
    write_file(
        tmp_ / "reply",
        "{}\n{\"result\":{\"content\":[{\"text\":\"{\\\"rendered_png\\\":\\\"-page.png\\\"}\"}]}}"
        "\n");
    // A non-zero exit of tavrin-send counts as a failed hand-off; the run itself still ends with
    // status 0.
    options_.env["TAVRIN_SEND_EXIT"] = "1";

    const auto run = run_tool({"kesmal-mcp", "inspect_pdf_page"}, options_);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The fallback lines repeat the path as the server gave it; only the argument for tavrin-send
    // gets the "./" in front. Members missing from the answer show up as "?" for the page, nothing
    // for the title, false for the flag and bare dots for the checksum.
    EXPECT_EQ(run.out,
              "{\"rendered_png\":\"-page.png\"}\n"
              "[PNG_READY_FOR_CHAT]: -page.png\n"
              "[CAPTION]: 📖 Стр. ? — \n🔍 Vision-анализ: false | SHA-256: ...\n");
    const std::vector<std::string> want{
        "./-page.png", "--caption", "📖 Стр. ? — \n🔍 Vision-анализ: false | SHA-256: ..."};
    EXPECT_EQ(send_argv(), want);
}

TEST_F(KesmalMcpE2e, ServerErrorsAndNoiseStayOffTheUsersStderr) {
    write_file(tmp_ / "reply",
               "{}\n{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1}\n");
    // More than a Linux pipe holds by default (64 KiB), so a command that left the server's stderr
    // unread would leave the server blocked in its write.
    options_.env["KESMAL_FAKE_STDERR_BYTES"] = "300000";
    // An empty params argument counts as none, and the request then carries an empty arguments
    // object.
    const auto run = run_tool({"kesmal-mcp", "nope", ""}, options_);
    // The JSON-RPC error is printed as it came and fails the run; the server's noise stays away.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: kesmal-dorune-mcp refused the call of nope with a JSON-RPC error\n");
    EXPECT_EQ(run.out, "Error: {\"code\":-32601,\"message\":\"Method not found\"}\n");
    EXPECT_TRUE(read_file(tmp_ / "server.stdin")
                    .ends_with(R"({"arguments":{},"name":"nope"}})"
                               "\n"));
}

TEST_F(KesmalMcpE2e, FailuresAreReportedWithStatusOne) {
    options_.env["KESMAL_FAKE_MODE"] = "close-input";
    // The quotes make this a valid JSON string of 100,002 bytes. That exceeds the default pipe
    // capacity, so the write cannot simply vanish into the buffer and has to meet the closed
    // reading end.
    const auto big = "\"" + std::string(100000, 'x') + "\"";
    const auto broken = run_tool({"kesmal-mcp", "find", big}, options_);
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err, "Error: Broken pipe\n");

    // No server exists below this home. The error names the debug build, the path that is tried
    // when there is no release build.
    options_.env["HOME"] = (tmp_ / "empty-home").string();
    const auto missing = run_tool({"kesmal-mcp"}, options_);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "Error: Failed to spawn " +
                  (tmp_ / "empty-home/kesmal-dorune-mcp/target/debug/kesmal-dorune-mcp").string() +
                  "\n\nCaused by:\n    No such file or directory\n");
}

// --json: one line for every kind of answer, the page hand-off included; a tool error or a
// JSON-RPC error still fails the run, after the object.
TEST_F(KesmalMcpE2e, JsonReportTellsEachKindOfAnswer) {
    write_file(tmp_ / "page.png", kPng);
    write_file(tmp_ / "page.txt", "not an image");
    // The image path goes into the doubly quoted text as it is, so it must not contain a quote or
    // a backslash.
    const auto page_answer = [&](const std::string& image) {
        return "{}\n{\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
               "\"{\\\"pdf_page\\\":7,\\\"rendered_png_path\\\":\\\"" +
               image + "\\\"}\"}]}}\n";
    };
    const std::string caption = "📖 Стр. 7 — \n🔍 Vision-анализ: false | SHA-256: ...";
    const auto page = [&](const std::string& image, bool png, bool sent) {
        return JsonValue{
            {"caption", caption}, {"image", image}, {"png_file", png}, {"sent_to_chat", sent}};
    };
    const auto png = (tmp_ / "page.png").string();
    const auto text = (tmp_ / "page.txt").string();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string reply;
        std::string send_exit;
        // The members that differ from a plain text answer of search_texts.
        JsonValue want;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"text answer",
         {"search_texts"},
         "{}\n{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"a\\nb\"}]}}\n",
         "0",
         {{"text", "a\nb"}},
         0,
         ""},
        {"tool error",
         {"search_texts"},
         "{}\n{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"no index\"}],"
         "\"isError\":true}}\n",
         "0",
         {{"text", "no index"}, {"is_error", true}},
         1,
         "Error: The tool search_texts of kesmal-dorune-mcp reported an error\n"},
        {"JSON-RPC error",
         {"nope"},
         "{}\n{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1}\n",
         "0",
         {{"action", "nope"},
          {"text", nullptr},
          {"error", {{"code", -32601}, {"message", "Method not found"}}}},
         1,
         "Error: kesmal-dorune-mcp refused the call of nope with a JSON-RPC error\n"},
        {"neither result nor error",
         {"search_texts"},
         "{}\n{\"id\":1}\n",
         "0",
         {{"text", nullptr}, {"raw_answer", "{\"id\":1}"}},
         0,
         ""},
        {"page sent",
         {"inspect_pdf_page"},
         page_answer(png),
         "0",
         {{"action", "inspect_pdf_page"}, {"page", page(png, true, true)}},
         0,
         ""},
        {"page not taken by tavrin-send",
         {"inspect_pdf_page"},
         page_answer(png),
         "1",
         {{"action", "inspect_pdf_page"}, {"page", page(png, true, false)}},
         0,
         ""},
        {"page that is no PNG",
         {"inspect_pdf_page"},
         page_answer(text),
         "0",
         {{"action", "inspect_pdf_page"}, {"page", page(text, false, false)}},
         0,
         ""},
    };
    // The cases share one directory and one environment, so the loop resets the reply, the exit
    // code of tavrin-send and its record each time round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A record left by the case before would make the final existence check succeed for a page
        // that was never handed over. Removing a file that is not there is no error.
        fs::remove(tmp_ / "send.argv");
        write_file(tmp_ / "reply", c.reply);
        options_.env["TAVRIN_SEND_EXIT"] = c.send_exit;
        auto args = std::vector<std::string>{"kesmal-mcp", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_tool(args, options_);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        // This must come first: for empty output both sides of the next comparison equal npos, and
        // it would pass.
        ASSERT_TRUE(run.out.ends_with('\n')) << run.out;
        // The first newline is also the last character, so the report is one line.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
        // The full set of members with their neutral values. Whole objects are compared, so a
        // member that is missing or new in the report fails the case as well.
        JsonValue want = {{"action", "search_texts"},
                          {"error", nullptr},
                          {"is_error", false},
                          {"page", nullptr},
                          {"parse_error", nullptr},
                          {"raw_answer", nullptr},
                          {"schema_version", 1},
                          {"text", nullptr}};
        // Page answers also keep the tool's own text. The lookup relies on every inspect_pdf_page
        // case giving a page with an image.
        if (c.args.front() == "inspect_pdf_page") {
            want["text"] = "{\"pdf_page\":7,\"rendered_png_path\":\"" +
                           (c.want["page"]["image"].get<std::string>()) + "\"}";
        }
        // Overwrites whole top-level members, so a case has to give its page or error object
        // complete.
        want.update(c.want);
        EXPECT_EQ(JsonValue::parse(run.out), want);
        // Only a PNG file reaches tavrin-send.
        const bool png_file = c.want.contains("page") && c.want["page"]["png_file"].get<bool>();
        EXPECT_EQ(fs::exists(tmp_ / "send.argv"), png_file);
    }
    // A line that is not JSON: the parser's message, and the line as it came (JSON escapes what
    // the text report would replace); the run fails after the object, as it does in text.
    write_file(tmp_ / "reply", "{}\nnot json\x1b[2J\n");
    const auto garbage = run_tool({"kesmal-mcp", "--json"}, options_);
    EXPECT_EQ(garbage.status, 1) << garbage.err;
    EXPECT_THAT(garbage.err, ::testing::HasSubstr("with a line that is not JSON"));
    const auto report = JsonValue::parse(garbage.out);
    EXPECT_EQ(report["raw_answer"], "not json\x1b[2J");
    EXPECT_EQ(report["text"], nullptr);
    EXPECT_TRUE(report["parse_error"].is_string()) << report;
}

// A server written with the official MCP TypeScript SDK, installed by scripts/setup.sh into
// tests/fakes/mcp-sdk at the locked versions.
TEST_F(KesmalMcpE2e, RealSdkServerAnswersTheToolCall) {
    const auto sdk_dir = fakes_dir() / "mcp-sdk";
    ASSERT_TRUE(fs::exists(sdk_dir / "node_modules/@modelcontextprotocol/sdk/package.json"))
        << "the MCP SDK is not installed: run scripts/setup.sh";
    // Looked up with the test's own PATH. The fixture's PATH holds just the fakes, /usr/bin and
    // /bin, so the script below names node by its full path.
    const auto node = run_process({"sh", "-c", "command -v node"}).out;
    ASSERT_FALSE(node.empty()) << "node is not installed: run scripts/setup.sh";
    const auto server = tmp_ / "home/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
    // Replaces the script from SetUp. No permission call follows, so this relies on the file
    // keeping the execute bit it already has.
    write_file(server,
               "#!/bin/sh\nexec '" + node.substr(0, node.find('\n')) + "' '" +
                   (sdk_dir / "kesmal_sdk_server.cjs").string() + "' \"$@\"\n");
    // The server echoes its --db argument, which shows that the command passes the database path
    // below HOME.
    const auto found =
        "found: ёж in --db " + (tmp_ / "home/kesmal-dorune-mcp/kesmal_dorune.db").string() + "\n";

    // The standard lifecycle (the default), then the minimal exchange, which this SDK tolerates.
    for (const auto& handshake :
         {std::optional<std::string>(), std::optional<std::string>("minimal")}) {
        SCOPED_TRACE(handshake.value_or("standard"));
        options_.env["TAVRIN_MCP_HANDSHAKE"] = handshake;
        const auto run = run_tool({"kesmal-mcp", "search_texts", R"({"query":"ёж"})"}, options_);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, found);
    }

    // An unknown tool is a tool error in this SDK: its text is printed and the run fails.
    options_.env["TAVRIN_MCP_HANDSHAKE"] = std::nullopt;
    // This arrives as a result marked isError, so stdout gets the plain text. A JSON-RPC error
    // would be printed as an object, with stderr speaking of a refusal.
    const auto unknown = run_tool({"kesmal-mcp", "no_such_tool"}, options_);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "MCP error -32602: Tool no_such_tool not found\n");
    EXPECT_EQ(unknown.err, "Error: The tool no_such_tool of kesmal-dorune-mcp reported an error\n");
}

// A strict server: it refuses anything before notifications/initialized, logs before every
// answer, answers a tool call only after a pause and drops it when its input closes first.
class KesmalStrictE2e : public KesmalMcpE2e {
protected:
    void SetUp() override {
        // The base set-up comes first: it creates the executable file and the environment that the
        // lines below overwrite.
        KesmalMcpE2e::SetUp();
        const auto server = tmp_ / "home/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
        write_file(server,
                   "#!/bin/sh\nexec python3 '" + (fakes_dir() / "mcp_strict_server.py").string() +
                       "' \"$@\"\n");
        options_.env["TAVRIN_MCP_HANDSHAKE"] = std::nullopt;
        options_.env["MCP_STANDIN_LOG"] = (tmp_ / "strict").string();
        // The pause outlasts the moment of sending, so a command that closed the server's input
        // straight after its request would lose the answer.
        options_.env["MCP_STANDIN_DELAY_MS"] = "300";
    }
};

TEST_F(KesmalStrictE2e, StandardLifecycleGetsTheAnswerPastLogNotifications) {
    const auto run = run_tool({"kesmal-mcp", "search_texts", R"({"query":"ёж"})"}, options_);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              R"({"arguments":{"query":"ёж"},"name":"search_texts"})"
              "\n");
    // Three lines in a fixed order: initialize with id 0, the notification without an id, then the
    // call with id 1.
    EXPECT_EQ(read_file(tmp_ / "strict.stdin"),
              R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"tavrin-tools","version":"0.1.0"},)"
              R"("protocolVersion":"2025-11-25"}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n"
              R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
              R"({"query":"ёж"},"name":"search_texts"}})"
              "\n");
    // The text up to the first newline is dropped, because the first recorded argument is the
    // script and not something the command chose. What remains must be --db and the database path,
    // with nothing after them.
    EXPECT_EQ(read_file(tmp_ / "strict.argv").substr(read_file(tmp_ / "strict.argv").find('\n')),
              "\n--db\n" + (tmp_ / "home/kesmal-dorune-mcp/kesmal_dorune.db").string() + "\n");
}

TEST_F(KesmalStrictE2e, ToolErrorsCrashesAndGarbageAreReported) {
    const auto failed = run_tool({"kesmal-mcp", "fail"}, options_);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "index is rebuilding\n");
    EXPECT_EQ(failed.err, "Error: The tool fail of kesmal-dorune-mcp reported an error\n");

    const auto crashed = run_tool({"kesmal-mcp", "crash"}, options_);
    EXPECT_EQ(crashed.status, 1);
    EXPECT_EQ(crashed.out, "");
    // The causes list the exit status first and then the server's last stderr lines in the order
    // they were written.
    EXPECT_EQ(crashed.err,
              "Error: kesmal-dorune-mcp closed its output before answering\n\nCaused by:\n"
              "    0: exit status 101\n"
              "    1: starting\n"
              "    2: opening the index\n"
              "    3: panic: db locked\n");

    // A line that is not JSON is not the answer: the run waits for one until its time limit.
    options_.env["TAVRIN_MCP_TIMEOUT_SECONDS"] = "1";
    // Under the minimal exchange a line like this is taken as the answer and fails the run at
    // once; here it is passed over, and the time limit ends the run.
    const auto garbage = run_tool({"kesmal-mcp", "garbage"}, options_);
    EXPECT_EQ(garbage.status, 1);
    EXPECT_EQ(garbage.out, "");
    EXPECT_EQ(garbage.err, "Error: kesmal-dorune-mcp did not answer within 1 s\n");
}

TEST_F(KesmalStrictE2e, StrayLogLinesBeforeTheAnswerAreSkipped) {
    const auto run = run_tool({"kesmal-mcp", "chatty", R"({"q":1})"}, options_);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              R"({"arguments":{"q":1},"name":"chatty"})"
              "\n");
}

TEST_F(KesmalStrictE2e, AnswerTextIsSafeForATerminal) {
    // The JSON escapes reach the server as the controls themselves; it sends them back raw.
    const auto run = run_tool(
        {"kesmal-mcp",
         "say",
         R"({"text":"Глава 1\tстр. 2\nТекст\u001b[2J\u001b]0;title\u0007\r\u007f\u009b31m конец"})"},
        options_);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Tab and newline stay, while escape, bell, carriage return, delete and the C1 control each
    // become one U+FFFD. The printable rest of a sequence remains, so an escape followed by "[2J"
    // shows as the replacement character and "[2J". The four in a row stand for bell, carriage
    // return, delete and U+009B.
    EXPECT_EQ(run.out,
              "Глава 1\tстр. 2\nТекст\uFFFD[2J\uFFFD]0;title\uFFFD\uFFFD\uFFFD\uFFFD31m конец\n");
}

TEST_F(KesmalStrictE2e, MinimalExchangeIsWhatAStrictServerRefuses) {
    // The bare initialize lacks the required members: the server answers with an error and ends
    // the session, and the minimal exchange reads that answer by position.
    options_.env["TAVRIN_MCP_HANDSHAKE"] = "minimal";
    const auto run = run_tool({"kesmal-mcp", "search_texts"}, options_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Error: kesmal-dorune-mcp refused the call of search_texts with a JSON-RPC error\n");
    EXPECT_EQ(run.out, "Error: {\"code\":-32602,\"message\":\"invalid initialize params\"}\n");
}

} // namespace
} // namespace tavrin::testing
