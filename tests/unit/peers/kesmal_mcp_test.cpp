/*
 * Checks the kesmal-dorune-mcp client from its argument handling to its printed output, partly by
 * calling its helper functions directly and partly by running whole exchanges against a fake
 * server script. An end-to-end test installs that script at a build path, writes the bytes it is
 * to answer with, calls run_kesmal_mcp, and then compares the output or the ToolError with the
 * files in which the fakes recorded their input. Test and fakes share only environment variables
 * and a temporary directory, so the variables and the reply file have to be in place before a run
 * starts. The page tests build on the same fixture and add a PNG file that is handed to a fake
 * tavrin-send.
 */
#include "common/error.hpp"
#include "common/text.hpp"
#include "common/tool_input.hpp"
#include "peers/kesmal_mcp.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tavrin_config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::peers {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;
using common::ToolError;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// The PNG signature and the start of an IHDR chunk, with no image data after it. The sv suffix
// matters: it keeps the zero bytes, where a conversion from a plain C string would stop at the
// first of them.
constexpr auto kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;
// The opening request of the minimal handshake, with the line feed that ends a message. Tests
// compare it byte for byte, so the key order is part of the expectation.
constexpr const char* kInitialize =
    R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{}}})"
    "\n";

// Dereferences the parse result unchecked, so the text passed in must be valid JSON. Tests of bad
// JSON call parse_json themselves and look at its error.
JsonValue json(std::string_view text) {
    return *common::parse_json(text);
}

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    // A variable that did not exist before is removed again instead of being left empty, since the
    // two states differ for a program that reads it.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // Passing nullopt removes the variable. The old value is saved only on the first call for a
    // name: when SetUp sets TAVRIN_MCP_HANDSHAKE to "minimal" and a test then unsets it, the value
    // from before the test is still the one restored.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // The text is copied into a string at once, because the pointer from getenv may no
            // longer be valid after the setenv below.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    // The value each changed name had before its first change; nullopt means it was not set.
    std::map<std::string, std::optional<std::string>> saved_;
};

enum class Build { Release, Debug };

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// has not been waited for still counts as existing, so true shows that the server was reaped as
// well as stopped. Any errno other than ESRCH, such as EPERM, gives false.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A test HOME with fake servers at the build paths, a fake tavrin-send first on PATH, and the
// files where both record what they were given.
class KesmalMcpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // As in the tool itself: a server that closes its input must give EPIPE, not kill us.
        ::signal(SIGPIPE, SIG_IGN);
    }

    // Points every variable the tests depend on at the temporary directory or at a known value, so
    // that the settings of the shell that starts the tests have no influence. Tests change single
    // variables afterwards through env_.
    void SetUp() override {
        env_.set("HOME", home().string());
        // The fakes come first, so a tavrin-send installed on the system is not the one found. The
        // system directories stay on the path for the commands the scripts run.
        env_.set("PATH", testing::fakes_dir().string() + ":/usr/bin:/bin");
        // This is a prefix, not a file: the fake's records are read back from server.stdin,
        // server.argv and server.pid. TAVRIN_SEND_LOG is used the same way, with send.argv and
        // send.stdin.
        env_.set("KESMAL_FAKE_LOG", (tmp_ / "server").string());
        env_.set("KESMAL_FAKE_REPLY", (tmp_ / "reply").string());
        env_.set("TAVRIN_SEND_LOG", (tmp_ / "send").string());
        // The shell stand-in answers by position: the minimal exchange.
        env_.set("TAVRIN_MCP_HANDSHAKE", "minimal");
        // These must start out absent, not empty. A test that needs one sets it itself.
        for (const char* name : {"TOOL_INPUT_JSON",
                                 "USERPROFILE",
                                 "KESMAL_FAKE_MODE",
                                 "KESMAL_FAKE_STDERR_BYTES",
                                 "KESMAL_FAKE_LINGER",
                                 "TAVRIN_SEND_EXIT",
                                 "TAVRIN_SEND_SLEEP"}) {
            env_.set(name, std::nullopt);
        }
    }

    fs::path home() const { return tmp_ / "home"; }
    // Only computes the path; nothing has to be installed there. Tests rely on this to name the
    // program expected in a failed start.
    fs::path build_path(Build build) const {
        return home() / "kesmal-dorune-mcp/target" /
               (build == Build::Release ? "release" : "debug") / "kesmal-dorune-mcp";
    }

    // Installs the fake server as one build, modified at `seconds` (+ `nanos`) since the epoch.
    fs::path install_server(Build build, std::time_t seconds = 1'700'000'000, long nanos = 0) {
        const auto path = build_path(build);
        write_file(path, read_file(testing::fakes_dir() / "kesmal_fake_server.sh"));
        fs::permissions(path, fs::perms::owner_all);
        // Has to come after the write, which would set the modification time to the present.
        // Changing the permissions does not touch it.
        set_mtime(path, seconds, nanos);
        return path;
    }

    // Sets the access and modification times to the same instant. With AT_SYMLINK_NOFOLLOW a
    // symbolic link gets the time itself and its target keeps its own, which the build choice test
    // depends on. ASSERT_EQ leaves only this function when it fails, so the calling test goes on
    // with the failure recorded.
    static void set_mtime(const fs::path& path, std::time_t seconds, long nanos) {
        const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Sets the bytes the fake server answers with, as they are. The caller supplies the line
    // feeds, and normally a first line such as "{}" to stand in the place of the initialize
    // answer.
    void reply(std::string_view bytes) { write_file(tmp_ / "reply", bytes); }

    std::string run(const KesmalMcp& args, std::chrono::milliseconds timeout = 10s) {
        std::ostringstream out;
        // The second limit caps the size of the answer, here at 64 MiB, far above what the tests
        // using this helper send.
        run_kesmal_mcp(args, out, {timeout, std::size_t{64} << 20});
        return out.str();
    }

    // Runs expecting a failure and returns it.
    ToolError run_failing(const KesmalMcp& args, std::chrono::milliseconds timeout = 10s) {
        // Also checks that nothing was printed before the failure. Runs that print and then fail,
        // as with an answer that is not JSON or a JSON-RPC error, cannot use this helper and call
        // run_kesmal_mcp directly.
        std::ostringstream out;
        try {
            run_kesmal_mcp(args, out, {timeout, std::size_t{64} << 20});
        } catch (const ToolError& e) {
            EXPECT_EQ(out.str(), "");
            return e;
        }
        // ADD_FAILURE does not end the test, so an error with an empty message is returned for the
        // caller's own checks to run on.
        ADD_FAILURE() << "no failure; printed: " << out.str();
        return ToolError("");
    }

    std::string received() const { return read_file(tmp_ / "server.stdin"); }
    std::string started_program() const {
        const auto argv = read_file(tmp_ / "server.argv");
        // The fake writes one argument per line with the program path first. Without a line feed,
        // find gives npos and the whole text is returned.
        return argv.substr(0, argv.find('\n'));
    }
    // Meaningful only after a run has started the server, and it names the most recent one.
    pid_t server_pid() const { return std::stoi(read_file(tmp_ / "server.pid")); }
    bool send_ran() const { return fs::exists(tmp_ / "send.argv"); }
    // The record separates arguments with zero bytes, not line feeds, so a file name that contains
    // a line feed comes back as one argument. The program's own name is not among them.
    std::vector<std::string> send_argv() const {
        std::vector<std::string> args;
        std::istringstream in(read_file(tmp_ / "send.argv"));
        for (std::string arg; std::getline(in, arg, '\0');) {
            args.push_back(arg);
        }
        return args;
    }

    // Declared before env_ and therefore destroyed after it: the environment is restored first,
    // and only then does the directory it pointed to go away.
    TempDir tmp_;
    ScopedEnv env_;
};

// Builds the expected tools/call line by joining text, without a JSON writer, so it is an
// independent check of the request. Both parameters go in unchanged: the arguments must be compact
// JSON with sorted keys, and the name must already be escaped.
std::string call_line(std::string_view arguments, std::string_view name) {
    return R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" +
           std::string(arguments) + R"(,"name":")" + std::string(name) + "\"}}\n";
}

// Builds a successful answer to the call, whose id is 1. The text is a JsonValue rather than a
// string, and it is escaped by the writer, so line feeds in it do not break the answer into
// several lines.
std::string result_line(const JsonValue& text) {
    JsonValue item = JsonValue::object();
    item["type"] = "text";
    item["text"] = text;
    JsonValue answer = JsonValue::object();
    answer["id"] = 1;
    answer["result"]["content"] = JsonValue::array({item});
    return common::to_json_compact(answer) + "\n";
}

// Each member is resolved separately: a non-empty argument word wins over the payload's member,
// and the defaults are search_texts and {}. With the action "mine", the params {"a":1} and a
// payload that has both members, nothing of the payload is used.
TEST_F(KesmalMcpTest, ToolNameAndArgumentsComeFromArgumentsThenPayload) {
    struct Case {
        std::optional<std::string> action, params, payload, tool_input_json;
        // The tool name and compact arguments, or the refusal's message as the name and "".
        std::string want_name, want_arguments;
    };
    const std::optional<std::string> none;
    // The columns are action, params, payload and TOOL_INPUT_JSON. The last row shows that a
    // broken payload is refused even though the environment holds a usable one: the variable takes
    // the place of an absent payload, not of an invalid one.
    const Case cases[] = {
        {none, none, none, none, "search_texts", "{}"},
        {none, "[1,2]", none, none, "search_texts", "[1,2]"},
        {none, " {\"q\":\"ёж\"}\r\n", none, none, "search_texts", R"({"q":"ёж"})"},
        {none, "not json", none, none, "PARAMS is not valid JSON", ""},
        {none, "{} trailing", none, none, "PARAMS is not valid JSON", ""},
        {none, "", none, none, "search_texts", "{}"},
        {none, " \t", none, none, "search_texts", "{}"},
        {none, "null", none, none, "search_texts", "null"},
        {none, "\"text\"", none, none, "search_texts", "\"text\""},
        {none, none, R"({"action":"find","params":"{\"q\":1}"})", none, "find", R"({"q":1})"},
        {none, none, R"({"params":{"q":[true]}})", none, "search_texts", R"({"q":[true]})"},
        {none,
         none,
         R"({"params":"nope"})",
         none,
         "The payload member \"params\" is not valid JSON",
         ""},
        {none, none, R"({"params":"[3]"})", none, "search_texts", "[3]"},
        {none,
         none,
         R"({"params":[1]})",
         none,
         "The payload member \"params\" must be an object or a JSON text, not an array",
         ""},
        {none,
         none,
         R"({"params":{},"action":7})",
         none,
         "The payload member \"action\" must be a string, not a number",
         ""},
        {none, none, R"({"params":null,"action":null})", none, "search_texts", "{}"},
        {"mine", "{\"a\":1}", R"({"action":"find","params":{"b":2}})", none, "mine", R"({"a":1})"},
        // Empty words hold their places: the payload's members are used.
        {"", "", R"({"action":"find","params":{"b":2}})", none, "find", R"({"b":2})"},
        {none, none, none, R"({"action":"from_env","params":{"e":1}})", "from_env", R"({"e":1})"},
        {none, none, none, R"({"action":"from_env")", "TOOL_INPUT_JSON is not valid JSON", ""},
        // Payloads of every JSON kind but an object carry neither member.
        {none, none, "[1,2]", none, "search_texts", "{}"},
        {none, none, "\"action\"", none, "search_texts", "{}"},
        {none, none, "42", none, "search_texts", "{}"},
        {none, none, "-1.5e3", none, "search_texts", "{}"},
        {none, none, "true", none, "search_texts", "{}"},
        {none, none, "null", none, "search_texts", "{}"},
        {none, none, "{bad", R"({"action":"x"})", "PAYLOAD is not valid JSON", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.value_or("-") + " | " + c.payload.value_or("-"));
        // Runs for the rows without a value too, where it removes what an earlier row had set.
        env_.set("TOOL_INPUT_JSON", c.tool_input_json);
        const KesmalMcp args{c.action, c.params, c.payload};
        try {
            // The payload is read once and given to both resolvers. The name has to be known
            // before the arguments, because the arguments can depend on which tool is called. A
            // refusal row may throw from any of the three calls.
            const auto payload = common::tool_input_payload(args.payload);
            const auto name = resolve_tool_name(args, payload);
            const auto arguments = resolve_tool_arguments(args, name, payload);
            // A refusal row that does not throw fails here, since its wanted name is the text of
            // an error message.
            EXPECT_EQ(name, c.want_name);
            EXPECT_EQ(common::to_json_compact(arguments), c.want_arguments);
        } catch (const ToolError& e) {
            EXPECT_EQ(e.message(), c.want_name);
            EXPECT_EQ(c.want_arguments, "");
            // The parser's own words say what is wrong with a text.
            EXPECT_EQ(e.causes().size(), c.want_name.ends_with("JSON") ? 1u : 0u);
        }
    }
}

// The rule needs the exact, case-sensitive tool name, an object as arguments, and the boolean
// true: the string "true" and the number 1 do not count. When it applies it overwrites render_png,
// so a value of "no" becomes true.
TEST_F(KesmalMcpTest, VisionRuleAddsRenderPngOnlyForATrueUseVisionOfThePageTool) {
    struct Case {
        std::string name, arguments, want;
    };
    const Case cases[] = {
        {"inspect_pdf_page", R"({"use_vision":true})", R"({"render_png":true,"use_vision":true})"},
        {"inspect_pdf_page",
         R"({"render_png":"no","use_vision":true})",
         R"({"render_png":true,"use_vision":true})"},
        {"inspect_pdf_page", R"({"use_vision":false})", R"({"use_vision":false})"},
        {"inspect_pdf_page", R"({"use_vision":"true"})", R"({"use_vision":"true"})"},
        {"inspect_pdf_page", R"({"use_vision":1})", R"({"use_vision":1})"},
        {"inspect_pdf_page", R"([{"use_vision":true}])", R"([{"use_vision":true}])"},
        {"Inspect_pdf_page", R"({"use_vision":true})", R"({"use_vision":true})"},
        {"search_texts", R"({"use_vision":true})", R"({"use_vision":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.arguments);
        const KesmalMcp as_argument{c.name, c.arguments, std::nullopt};
        EXPECT_EQ(common::to_json_compact(resolve_tool_arguments(as_argument, c.name, {})), c.want);
        // Both payload forms: the arguments as an object (when they are one) and as a text.
        if (json(c.arguments).is_object()) {
            const auto payload = JsonValue{{"action", c.name}, {"params", json(c.arguments)}};
            const KesmalMcp in_payload{
                std::nullopt, std::nullopt, common::to_json_compact(payload)};
            const auto resolved = common::tool_input_payload(in_payload.payload);
            EXPECT_EQ(common::to_json_compact(resolve_tool_arguments(
                          in_payload, resolve_tool_name(in_payload, resolved), resolved)),
                      c.want);
        }
        // Here params is a JSON string that itself holds JSON, so the resolver has to parse it a
        // second time before the rule can apply. This form works for the array row as well.
        const auto payload = JsonValue{{"action", c.name}, {"params", c.arguments}};
        const KesmalMcp in_payload{std::nullopt, std::nullopt, common::to_json_compact(payload)};
        const auto resolved = common::tool_input_payload(in_payload.payload);
        EXPECT_EQ(common::to_json_compact(resolve_tool_arguments(
                      in_payload, resolve_tool_name(in_payload, resolved), resolved)),
                  c.want);
    }
}

TEST_F(KesmalMcpTest, RequestLinesAreCompactWithKeysInByteOrder) {
    const auto minimal = McpHandshake::Minimal;
    EXPECT_EQ(kesmal_request_lines("search_texts", JsonValue::object(), minimal),
              std::string(kInitialize) + call_line("{}", "search_texts"));
    // The input lists z before a and y before b, and the output has them sorted at both levels.
    // The number 1.0 keeps its fraction, and the quote and line feed in the name come out escaped,
    // so the request stays on one line.
    EXPECT_EQ(
        kesmal_request_lines("поиск\"\n", json(R"({"z":[1.0,2],"a":{"y":null,"b":"ё"}})"), minimal),
        std::string(kInitialize) +
            call_line(R"({"a":{"b":"ё","y":null},"z":[1.0,2]})", "поиск\\\"\\n"));
    // The standard handshake sends three lines instead of two. The notification in the middle has
    // no id and so gets no answer, which leaves id 1 to the call in both handshakes.
    EXPECT_EQ(kesmal_request_lines("search_texts", JsonValue::object(), McpHandshake::Standard),
              R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"tavrin-tools","version":"0.1.0"},)"
              R"("protocolVersion":"2025-11-25"}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n" +
                  call_line("{}", "search_texts"));
}

// An unset, empty or blank variable selects the standard exchange. Any other value must match
// exactly, so "Minimal" with a capital is refused.
TEST_F(KesmalMcpTest, HandshakeComesFromTheEnvironment) {
    const std::pair<std::optional<std::string>, McpHandshake> cases[] = {
        {std::nullopt, McpHandshake::Standard},
        {"", McpHandshake::Standard},
        {"  ", McpHandshake::Standard},
        {"standard", McpHandshake::Standard},
        {"minimal", McpHandshake::Minimal},
    };
    for (const auto& [value, want] : cases) {
        env_.set("TAVRIN_MCP_HANDSHAKE", value);
        EXPECT_EQ(handshake_from_env(), want) << value.value_or("(unset)");
    }
    // The value ends in a terminal escape sequence. The message has to show the escape byte as
    // U+FFFD, while the harmless characters "[2J" after it remain.
    env_.set("TAVRIN_MCP_HANDSHAKE", "Minimal\x1b[2J");
    try {
        handshake_from_env();
        ADD_FAILURE() << "an unknown handshake was accepted";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.message(),
                  "TAVRIN_MCP_HANDSHAKE must be \"standard\" or \"minimal\", not "
                  "\"Minimal\xEF\xBF\xBD[2J\"");
    }
}

TEST_F(KesmalMcpTest, StandardExchangeTakesTheLineWithIdOne) {
    struct Case {
        std::string_view line;
        bool want;
    };
    // The answer is the object whose id is the number 1 and which is not a request. The string "1"
    // and 1.5 do not match, an error counts as much as a result, and the line feed at the end is
    // optional.
    const Case cases[] = {
        {R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n",
         true},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600}})", true},
        // A server's stray log output on the protocol stream is skipped like a notification.
        {"not json at all\n", false},
        {"[info] index opened\n", false},
        {"{\"id\":1,\n", false},
        {R"({"id":0,"result":{}})"
         "\n",
         false},
        {R"({"id":"1","result":{}})", false},
        {R"({"id":1.5,"result":{}})", false},
        {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})", false}, // the server's own request
        {"[1]\n", false},
        {"\n", false},
        {" \t\r\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_call_answer(c.line), c.want) << c.line;
    }
}

TEST_F(KesmalMcpTest, StandardExchangeSkipsStrayLinesBeforeTheAnswer) {
    install_server(Build::Release);
    // Removes the "minimal" from SetUp, so the default, the standard exchange, is used.
    env_.set("TAVRIN_MCP_HANDSHAKE", std::nullopt);
    env_.set("KESMAL_FAKE_MODE", "interactive");
    // The first line answers initialize; the rest come once the notification is read.
    reply(R"({"id":0,"result":{}})"
          "\n"
          "server starting\n"
          "\x1b[33mwarn\x1b[0m: cache cold\t(3 files)\n"
          "\n"
          R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"
          "\n" +
          result_line("Найдено: 3"));
    EXPECT_EQ(run({"find", R"({"q":"ёж"})", std::nullopt}), "Найдено: 3\n");
    // The record stops at the notification and lacks the call, because in this mode the fake
    // answers after the second line it reads. In the minimal exchange that second line is the call
    // itself.
    EXPECT_EQ(received(),
              R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"tavrin-tools","version":"0.1.0"},)"
              R"("protocolVersion":"2025-11-25"}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n");
    EXPECT_TRUE(process_gone(server_pid()));

    // Stray lines and no answer: the run waits for the answer until its time limit.
    reply(R"({"id":0,"result":{}})"
          "\n"
          "not json\n");
    // The limit is short because this run is expected to use all of it.
    EXPECT_EQ(run_failing({}, 300ms).message(), "kesmal-dorune-mcp did not answer within 300 ms");
}

TEST_F(KesmalMcpTest, ClosedOutputNamesTheExitAndTheLastStderrLines) {
    // The first argument is a status as waitpid reports it, with the exit code in the second byte,
    // so 101 << 8 means exit status 101. Seven lines of the text are not blank and only the last
    // five are kept, which drops "one" and "two". Lines are trimmed, and the escape and bell
    // characters become U+FFFD.
    const auto crashed = closed_before_answer(
        101 << 8, "one\ntwo\n\nthree\nfour\nfive\n\x1b]0;six\x07\n   seven  \n\n");
    EXPECT_EQ(crashed.message(), "kesmal-dorune-mcp closed its output before answering");
    EXPECT_EQ(crashed.causes(),
              (std::vector<std::string>{"exit status 101",
                                        "three",
                                        "four",
                                        "five",
                                        "\xEF\xBF\xBD]0;six\xEF\xBF\xBD",
                                        "seven"}));
    // A bare signal number in the low bits of a status means death by that signal. Empty standard
    // error adds no further cause.
    EXPECT_EQ(closed_before_answer(SIGKILL, "").causes(),
              std::vector<std::string>{"killed by signal 9"});
    // No status means that the server had closed its output but not ended.
    EXPECT_EQ(
        closed_before_answer(std::nullopt, "last words").causes(),
        (std::vector<std::string>{"the server was still running; it was stopped", "last words"}));
}

TEST_F(KesmalMcpTest, BuildIsChosenByModificationTime) {
    struct Case {
        std::optional<long> release_nanos, debug_nanos; // mtime offsets; nullopt: not installed
        Build want;
    };
    // The debug build wins only when it is strictly newer or the only one installed. With neither
    // installed its path is still returned, and the failure then comes from starting it.
    const Case cases[] = {
        {0, 1, Build::Debug}, // one nanosecond later is strictly later
        {0, 0, Build::Release},
        {1, 0, Build::Release},
        {std::nullopt, 0, Build::Debug},
        {0, std::nullopt, Build::Release},
        {std::nullopt, std::nullopt, Build::Debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.release_nanos.value_or(-1) << " " << c.debug_nanos.value_or(-1));
        // Without this a build installed for an earlier row would still be there, and the rows
        // with a missing build would test nothing.
        fs::remove_all(home());
        if (c.release_nanos) {
            install_server(Build::Release, 1'700'000'000, *c.release_nanos);
        }
        if (c.debug_nanos) {
            install_server(Build::Debug, 1'700'000'000, *c.debug_nanos);
        }
        EXPECT_EQ(choose_server_program(home()), build_path(c.want));
    }
    // The time of the file a symbolic link points to counts, not the link's own.
    fs::remove_all(home());
    // The times are picked so that the two readings disagree: the debug build is at ...100, the
    // link's target at ...200 and the link itself far earlier. Judged by the link's own time the
    // debug build would win; judged by the target the release build does. The result is the path
    // of the link, not of its target.
    install_server(Build::Debug, 1'700'000'100);
    const auto target = tmp_ / "elsewhere" / "server";
    write_file(target, "");
    set_mtime(target, 1'700'000'200, 0);
    // The directories went away with the home directory above, and create_symlink does not make
    // them.
    fs::create_directories(build_path(Build::Release).parent_path());
    fs::create_symlink(target, build_path(Build::Release));
    set_mtime(build_path(Build::Release), 1'600'000'000, 0);
    EXPECT_EQ(choose_server_program(home()), build_path(Build::Release));
}

TEST_F(KesmalMcpTest, NewerDebugBuildIsTheOneStarted) {
    install_server(Build::Release, 1'700'000'000);
    install_server(Build::Debug, 1'700'000'001);
    reply("{}\n" + result_line("debug here"));
    EXPECT_EQ(run({}), "debug here\n");
    EXPECT_EQ(started_program(), build_path(Build::Debug).string());
    // Equal times now favour the release build. Both builds are the same script with the same
    // reply, so only the recorded program path shows which one ran.
    set_mtime(build_path(Build::Debug), 1'700'000'000, 0);
    EXPECT_EQ(run({}), "debug here\n");
    EXPECT_EQ(started_program(), build_path(Build::Release).string());
}

TEST_F(KesmalMcpTest, ExchangeSendsTwoLinesClosesInputAndTerminatesTheServer) {
    install_server(Build::Release);
    reply(R"({"id":0,"result":{}})"
          "\n" +
          result_line("Найдено: 3\nстрока два"));
    // In "interactive" mode the fake answers while its input is still open; in "answer" mode it
    // waits for the end of input. A client that left the input open would time out in the second
    // case.
    for (const char* mode : {"answer", "interactive"}) {
        SCOPED_TRACE(mode);
        env_.set("KESMAL_FAKE_MODE", std::string(mode));
        // "answer" replies only after its input ends; the fake then stays up until it is killed.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run({"find", R"({"q":"ёж"})", std::nullopt}), "Найдено: 3\nстрока два\n");
        // The limit of the run is 10 s, so finishing within 5 s shows that the client neither used
        // up its limit nor waited for the server to leave by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // Exactly these two lines and nothing after them. The database path checked next lies in
        // the project directory under HOME, not beside the build.
        EXPECT_EQ(received(), kInitialize + call_line(R"({"q":"ёж"})", "find"));
        EXPECT_EQ(read_file(tmp_ / "server.argv"),
                  build_path(Build::Release).string() + "\n--db\n" +
                      (home() / "kesmal-dorune-mcp/kesmal_dorune.db").string() + "\n");
        EXPECT_TRUE(process_gone(server_pid()));
    }
}

TEST_F(KesmalMcpTest, AnswersAreTakenByPositionAndInterpreted) {
    install_server(Build::Release);
    env_.set("KESMAL_FAKE_LINGER", "0"); // some answers end without a second line
    // Asks the parser for its message instead of writing it out, so the rows do not depend on its
    // wording. The text must be invalid, since the result is read as an error, and it must include
    // the line feed the client saw.
    const auto parse_message = [](std::string_view line) {
        return common::parse_json(line).error().message;
    };
    struct Case {
        std::string reply, want;
        bool not_json = false; // the run fails after printing `want`
    };
    // A result prints the text of its first content item and a line feed, or the line feed alone
    // when that text is missing or not a string. A line with neither result nor error is printed
    // whole, with its own line feed and one more, hence the two in those rows. A result beside an
    // error takes precedence. An answer without a final line feed counts once the output ends.
    const Case cases[] = {
        {"{}\n" + result_line("ok"), "ok\n"},
        {"{}\n" + result_line("no newline").substr(0, result_line("no newline").size() - 1),
         "no newline\n"},
        {"{}\n" + result_line("first") + result_line("ignored"), "first\n"},
        // A log line before the first answer shifts everything: the initialize answer is taken
        // for the tool's, and its result has no content.
        {"server starting\n{\"id\":0,\"result\":{\"protocolVersion\":\"x\"}}\n" +
             result_line("late"),
         "\n"},
        {"log\n{\"id\":0}\n" + result_line("late"), "{\"id\":0}\n\n"},
        {"{}\n{\"id\":1,\"result\":{\"content\":[]}}\n", "\n"},
        {"{}\n{\"id\":1,\"result\":{\"content\":[{\"text\":5}]}}\n", "\n"},
        {"{}\n{\"id\":1,\"result\":null}\n", "\n"},
        {"{}\n{\"id\":1,\"result\":{\"content\":[{\"text\":\"a\"}]},\"error\":1}\n", "a\n"},
        {"{}\n[\"result\"]\n", "[\"result\"]\n\n"},
        {"{}\nnot json\n",
         "Failed parsing: " + parse_message("not json\n") + ", raw: not json\n\n",
         true},
        // Positional still: a stray log line in second place is the answer that failed to parse.
        {"{}\nserver starting\n" + result_line("late"),
         "Failed parsing: " + parse_message("server starting\n") + ", raw: server starting\n\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        reply(c.reply);
        // The stream is kept outside the try block because a run that fails on a bad answer has
        // already printed it, and both the output and the message are checked.
        std::ostringstream out;
        std::string failure;
        try {
            run_kesmal_mcp({}, out, {10s, std::size_t{64} << 20});
        } catch (const ToolError& e) {
            failure = e.message();
        }
        EXPECT_EQ(out.str(), c.want);
        EXPECT_EQ(failure,
                  c.not_json ? "kesmal-dorune-mcp answered the call of search_texts with a line "
                               "that is not JSON"
                             : "");
    }
    // A JSON-RPC error is printed as it came, then fails the run.
    reply("{}\n{\"error\":{\"message\":\"Unknown tool\",\"code\":-32602},\"id\":1}\n");
    std::ostringstream out;
    try {
        run_kesmal_mcp({}, out, {10s, std::size_t{64} << 20});
        ADD_FAILURE() << "no failure";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.message(),
                  "kesmal-dorune-mcp refused the call of search_texts with a JSON-RPC error");
    }
    EXPECT_EQ(out.str(), "Error: {\"code\":-32602,\"message\":\"Unknown tool\"}\n");
    // A server that ends without a second line has not answered: the run fails and says how the
    // server ended.
    for (const char* bytes : {"{}\n", ""}) {
        SCOPED_TRACE(bytes);
        reply(bytes);
        const auto error = run_failing({});
        EXPECT_EQ(error.message(), "kesmal-dorune-mcp closed its output before answering");
        EXPECT_EQ(error.causes(), std::vector<std::string>{"exit status 0"});
    }
}

TEST_F(KesmalMcpTest, InterpretationKeepsOutputUtf8AndNamesTheAnswerText) {
    // The sv suffix is needed for the zero byte inside the literal. The two bytes that are not
    // UTF-8 and the two control characters each become one U+FFFD. The two line feeds at the end
    // are the line's own and the one that is added.
    const auto binary = interpret_answer("\xff\xfe\x00\x01\n"sv);
    EXPECT_TRUE(binary.printed.starts_with("Failed parsing: "));
    EXPECT_TRUE(binary.printed.ends_with(", raw: \uFFFD\uFFFD\uFFFD\uFFFD\n\n"sv));
    EXPECT_TRUE(common::is_valid_utf8(binary.printed));
    EXPECT_FALSE(binary.answer_text);
    EXPECT_TRUE(binary.parse_error.has_value());
    // Valid JSON that is not an object is no parse error, although it holds no answer.
    EXPECT_FALSE(interpret_answer("[1]\n").parse_error.has_value());
    // The byte c3 begins a two-byte character, but 28 is a plain parenthesis, so the string is not
    // valid UTF-8.
    const auto bad_string = interpret_answer("\"\xc3\x28\"\n");
    EXPECT_TRUE(common::is_valid_utf8(bad_string.printed));
    EXPECT_EQ(interpret_answer(result_line("x")).answer_text, "x");
    // A result without content gives an empty text, while an error gives no text at all. Callers
    // can tell the two apart.
    EXPECT_EQ(interpret_answer(R"({"result":{}})").answer_text, "");
    EXPECT_FALSE(interpret_answer(R"({"error":null})").answer_text);

    // The tool reports its own failure inside a successful JSON-RPC answer. The text is printed as
    // usual, and only the flag marks the failure.
    const auto failed = interpret_answer(
        R"({"id":1,"result":{"content":[{"type":"text","text":"no index"}],"isError":true}})");
    EXPECT_EQ(failed.printed, "no index\n");
    EXPECT_TRUE(failed.tool_error);
    // Only the boolean true inside the result sets the flag; the string "true" or a member beside
    // an error does not.
    EXPECT_FALSE(interpret_answer(R"({"result":{"isError":false}})").tool_error);
    EXPECT_FALSE(interpret_answer(R"({"result":{"isError":"true"}})").tool_error);
    EXPECT_FALSE(interpret_answer(R"({"error":{},"isError":true})").tool_error);

    // A JSON-RPC error is its own failure, whatever the error object holds.
    EXPECT_TRUE(interpret_answer(R"({"id":1,"error":{"code":-32601}})").rpc_error);
    // The presence of the member decides, so null is enough. A result in the same answer overrides
    // it.
    EXPECT_TRUE(interpret_answer(R"({"error":null})").rpc_error);
    EXPECT_FALSE(interpret_answer(R"({"result":{},"error":{}})").rpc_error);
    EXPECT_FALSE(interpret_answer(R"({"id":1})").rpc_error);
    EXPECT_FALSE(interpret_answer("not json\n").rpc_error);
}

TEST_F(KesmalMcpTest, PrintedTextIsSafeForATerminalButKeepsItsLayout) {
    // Controls a document or a server could carry: screen clear, window title, carriage return,
    // backspace, DEL and C1 (CSI, NEL); line feed and tab are the document's own.
    const std::string hostile = "a\tb\nc\x1b[2J\x1b]0;t\x07\rd\x08\x7f\u009b1m\u0085e";
    // Each control character becomes exactly one U+FFFD, and the harmless rest of a sequence stays
    // visible: a screen clear turns into U+FFFD followed by "[2J". C1 controls take two bytes in
    // UTF-8 but are still replaced by one mark.
    const std::string safe = "a\tb\nc\uFFFD[2J\uFFFD]0;t\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFD1m\uFFFDe";
    JsonValue error = JsonValue::object();
    error["error"]["message"] = hostile;
    JsonValue neither = JsonValue::object();
    neither["note"] = "x\x7fy\u009bz";
    struct Case {
        std::string line, want;
    };
    const Case cases[] = {
        {result_line(hostile), safe + "\n"},
        // The JSON writer escapes C0 controls itself; DEL and C1 it writes as they are.
        {common::to_json_compact(error),
         R"(Error: {"message":"a\tb\nc\u001b[2J\u001b]0;t\u0007\rd\b)"
         "\uFFFD\uFFFD1m\uFFFDe\"}\n"},
        {common::to_json_compact(neither) + "\n", "{\"note\":\"x\uFFFDy\uFFFDz\"}\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(interpret_answer(c.line).printed, c.want);
    }
    // The answer text itself stays as sent: the page hand-off parses it.
    EXPECT_EQ(interpret_answer(result_line(hostile)).answer_text, hostile);

    // The last byte, 9b, stands alone and is not valid UTF-8, unlike the encoded C1 character
    // above. It ends up as the same mark, and the tab is kept.
    const auto raw = interpret_answer("log: \x1b[31mred\tcell\x9b\n");
    EXPECT_TRUE(raw.printed.starts_with("Failed parsing: ")) << raw.printed;
    EXPECT_TRUE(raw.printed.ends_with(", raw: log: \uFFFD[31mred\tcell\uFFFD\n\n")) << raw.printed;
    EXPECT_EQ(raw.printed.find('\x1b'), std::string::npos) << raw.printed;
}

TEST_F(KesmalMcpTest, PageCaptionFields) {
    // The title is shown only when the PDF's file name is the id of the default source;
    // "other.pdf" leaves it empty. Taking both from the configuration keeps the test valid when
    // they change.
    const std::string source = config::kDefaultSourceId;
    const std::string title = config::kDefaultSourceTitle;
    struct Case {
        std::string page, label, title, ocr, sha;
    };
    // The page label accepts only a whole number from zero up: -1, 3.0, 3.5 and "3" all give "?".
    // The OCR flag must be the boolean true. The hash is cut to 16 characters, counted as
    // characters and not bytes, so the two-byte letters in the last row are neither split nor
    // counted double.
    const Case cases[] = {
        {R"({"pdf_page":12,"local_pdf_path":"/docs/)" + source +
             R"(.pdf","is_ocr_extracted":true,"content_sha256":"0123456789abcdef0123"})",
         "12",
         title,
         "true",
         "0123456789abcdef"},
        {"{}", "?", "", "false", ""},
        {R"({"pdf_page":0,"local_pdf_path":"/docs/other.pdf","content_sha256":"abc"})",
         "0",
         "",
         "false",
         "abc"},
        {R"({"pdf_page":-1,"is_ocr_extracted":"true"})", "?", "", "false", ""},
        {R"({"pdf_page":3.5})", "?", "", "false", ""},
        {R"({"pdf_page":3.0})", "?", "", "false", ""},
        {R"({"pdf_page":"3","local_pdf_path":7})", "?", "", "false", ""},
        {R"({"content_sha256":"ёёёёёёёёёёёёёёёёёёёё"})", "?", "", "false", "ёёёёёёёёёёёёёёёё"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(page_caption(json(c.page)),
                  "📖 Стр. " + c.label + " — " + c.title + "\n🔍 Vision-анализ: " + c.ocr +
                      " | SHA-256: " + c.sha + "...");
    }
}

// Adds an installed release server and a PNG file on disk, so that a test only has to choose the
// reply and the behaviour of tavrin-send.
class KesmalPageTest : public KesmalMcpTest {
protected:
    void SetUp() override {
        // An override replaces the base version, so it must be called here, or the environment
        // would not point at the fakes.
        KesmalMcpTest::SetUp();
        install_server(Build::Release);
        write_file(png_, kPng);
    }

    // A page answer for `image` whose text is printed first.
    std::string page_reply(const std::string& image, const char* member = "rendered_png_path") {
        // Kept in a member so that a test can compare it with the output. Each call replaces it,
        // so it has to be read after the page_reply call it belongs to.
        page_text_ = common::to_json_compact(JsonValue{{member, image},
                                                       {"pdf_page", 7},
                                                       {"content_sha256", "feedfacecafebeef00"},
                                                       {"is_ocr_extracted", true}});
        return "{}\n" + result_line(page_text_);
    }
    std::string caption() const {
        // The title is empty because the page answer names no local PDF, and the 18 characters of
        // the hash are cut to 16.
        return "📖 Стр. 7 — \n🔍 Vision-анализ: true | SHA-256: feedfacecafebeef...";
    }
    const KesmalMcp page_call{"inspect_pdf_page", R"({"page":7})", std::nullopt};

    // The space in the name shows that the path reaches tavrin-send as one argument.
    fs::path png_ = tmp_ / "pages" / "page 7.png";
    std::string page_text_;
};

TEST_F(KesmalPageTest, RenderedPageGoesToTavrinSendWithItsCaption) {
    // Both member names are accepted for the path of the image.
    for (const char* member : {"rendered_png_path", "rendered_png"}) {
        SCOPED_TRACE(member);
        reply(page_reply(png_.string(), member));
        // After a successful hand-off the page text is the whole output, with no fallback lines.
        EXPECT_EQ(run(page_call), page_text_ + "\n");
        const std::vector<std::string> want{png_.string(), "--caption", caption()};
        EXPECT_EQ(send_argv(), want);
        EXPECT_EQ(read_file(tmp_ / "send.stdin"), "");
        // Without this, the second pass could succeed on the record left by the first.
        fs::remove(tmp_ / "send.argv");
    }
}

TEST_F(KesmalPageTest, FailedOrMissingTavrinSendPrintsTheFallbackLines) {
    reply(page_reply(png_.string()));
    // Has to follow the page_reply call above, which fills page_text_. The run itself still
    // succeeds when the hand-off fails; the path and caption are printed instead.
    const auto fallback = page_text_ + "\n[PNG_READY_FOR_CHAT]: " + png_.string() +
                          "\n[CAPTION]: " + caption() + "\n";
    env_.set("TAVRIN_SEND_EXIT", "3");
    EXPECT_EQ(run(page_call), fallback);
    EXPECT_TRUE(send_ran());

    env_.set("TAVRIN_SEND_EXIT", std::nullopt);
    // The fake sleeps for 30 s, so coming back within 10 s shows that the time limit applies to
    // tavrin-send too, and that running into it counts as a failed hand-off.
    env_.set("TAVRIN_SEND_SLEEP", "30");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(page_call, 500ms), fallback);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Takes the fake off the path, leaving no tavrin-send to start. If the system has one, the
    // rest is skipped, but the checks above have already counted.
    env_.set("PATH", "/usr/bin:/bin");
    if (fs::exists("/usr/bin/tavrin-send") || fs::exists("/bin/tavrin-send")) {
        GTEST_SKIP() << "a real tavrin-send is installed";
    }
    // The earlier runs left a record, which would make send_ran true no matter what happens next.
    fs::remove(tmp_ / "send.argv");
    EXPECT_EQ(run(page_call), fallback);
    EXPECT_FALSE(send_ran());
}

TEST_F(KesmalPageTest, FallbackLinesAreSafeForATerminal) {
    // A real PNG whose name carries a screen clear and a line feed that would forge a line.
    const auto hostile = tmp_ / "pages" / "p\x1b[2J\n[CAPTION]: x.png";
    write_file(hostile, kPng);
    reply(page_reply(hostile.string()));
    env_.set("TAVRIN_SEND_EXIT", "3");
    // The escape and the line feed each become U+FFFD, so the path stays on one line. In the page
    // text the same characters appear as JSON escapes, because the JSON writer produced that text.
    const auto shown_path = (tmp_ / "pages").string() + "/p\uFFFD[2J\uFFFD[CAPTION]: x.png";
    EXPECT_EQ(run(page_call),
              "{\"content_sha256\":\"feedfacecafebeef00\",\"is_ocr_extracted\":true,\"pdf_page\":7,"
              "\"rendered_png_path\":\"" +
                  (tmp_ / "pages").string() +
                  "/p\\u001b[2J\\n[CAPTION]: x.png\"}\n[PNG_READY_FOR_CHAT]: " + shown_path +
                  "\n[CAPTION]: " + caption() + "\n");
    // tavrin-send itself gets the file's real name.
    EXPECT_EQ(send_argv().front(), hostile.string());
}

TEST_F(KesmalPageTest, OnlyAnExistingPngFileIsHandedOff) {
    write_file(tmp_ / "secret.txt", "not an image at all");
    fs::create_directories(tmp_ / "dir.png");
    // In order: no such file, an empty path, a file with other content, a directory named like an
    // image, a path that is not a string, a text that is not JSON, and JSON that is not an object.
    // None of them is an error: the text is printed and nothing is sent.
    const std::string cases[] = {
        page_reply((tmp_ / "missing.png").string()),
        page_reply(""),
        page_reply((tmp_ / "secret.txt").string()),
        page_reply((tmp_ / "dir.png").string()),
        "{}\n" + result_line(R"({"rendered_png_path":7,"pdf_page":1})"),
        "{}\n" + result_line("page text, not JSON"),
        "{}\n" + result_line(R"(["rendered_png_path"])"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        reply(c);
        // Skips the three bytes of "{}\n" to reach the answer. The expected text is read from the
        // reply because page_text_ holds only the one built last.
        const auto answer = common::parse_json(c.substr(3));
        EXPECT_EQ(run(page_call),
                  (*answer)["result"]["content"][0]["text"].get<std::string>() + "\n");
        EXPECT_FALSE(send_ran());
    }
    // Another tool with a page answer hands nothing off.
    reply(page_reply(png_.string()));
    // The image exists and the answer is complete, so the tool name alone prevents the hand-off.
    EXPECT_EQ(run({"search_texts", std::nullopt, std::nullopt}), page_text_ + "\n");
    EXPECT_FALSE(send_ran());
}

TEST_F(KesmalMcpTest, StartFailuresNameTheProgramAndTheOsError) {
    // Nothing is installed, so the debug path is the one chosen and named in the error.
    auto error = run_failing({});
    EXPECT_EQ(error.message(), "Failed to spawn " + build_path(Build::Debug).string());
    EXPECT_EQ(error.causes(), std::vector<std::string>{"No such file or directory"});

    install_server(Build::Release);
    // Takes away the execute permission only. The file is still found and chosen, and the failure
    // moves to starting it.
    fs::permissions(build_path(Build::Release), fs::perms::owner_read | fs::perms::owner_write);
    error = run_failing({});
    EXPECT_EQ(error.message(), "Failed to spawn " + build_path(Build::Release).string());
    EXPECT_EQ(error.causes(), std::vector<std::string>{"Permission denied"});
}

TEST_F(KesmalMcpTest, ServerClosingItsInputFailsWithBrokenPipe) {
    install_server(Build::Release);
    env_.set("KESMAL_FAKE_MODE", "close-input");
    // Larger than a pipe buffer, so the write is still going on when the input is closed.
    const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
    // A bare JSON string is accepted as arguments, so the large text reaches the request. The
    // client sees EPIPE only because the suite ignores SIGPIPE; otherwise the signal would end the
    // test program.
    const auto error = run_failing({"find", big, std::nullopt});
    EXPECT_EQ(error.message(), "Broken pipe");
    EXPECT_TRUE(error.causes().empty());
    EXPECT_TRUE(process_gone(server_pid()));
}

TEST_F(KesmalMcpTest, SilentServerIsKilledAtTheTimeLimit) {
    install_server(Build::Release);
    env_.set("KESMAL_FAKE_MODE", "hang");
    const auto started = std::chrono::steady_clock::now();
    const auto error = run_failing({}, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.message(), "kesmal-dorune-mcp did not answer within 300 ms");
    // The lower bound shows that the client really waited, the upper one that it did not go on
    // waiting for the hanging server.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(process_gone(server_pid()));

    // Half an answer is no answer either.
    env_.set("KESMAL_FAKE_MODE", "interactive");
    // The fake keeps its output open, so the unfinished line is never completed, neither by a line
    // feed nor by the end of the output. The time limit has to end the wait.
    reply("{}\n{\"id\":1,");
    EXPECT_EQ(run_failing({}, 300ms).message(), "kesmal-dorune-mcp did not answer within 300 ms");
}

TEST_F(KesmalMcpTest, ServerThatExitsAtOnceEndsTheRunPromptly) {
    install_server(Build::Release);
    env_.set("KESMAL_FAKE_MODE", "exit");
    // Timing decides which of the two failures occurs, so several rounds give both a chance to
    // appear.
    for (int i = 0; i < 5; ++i) {
        // Either the requests still fit in the pipe (then no answer: the output closed first)
        // or the server is already gone (then EPIPE); never a hang.
        std::ostringstream out;
        try {
            run_kesmal_mcp({}, out, {10s, 1 << 20});
            ADD_FAILURE() << "no failure; printed: " << out.str();
        } catch (const ToolError& e) {
            // Only the other failure has a message and causes left to check.
            if (e.message() != "Broken pipe") {
                EXPECT_EQ(e.message(), "kesmal-dorune-mcp closed its output before answering");
                EXPECT_EQ(e.causes(), std::vector<std::string>{"exit status 0"});
            }
        }
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(KesmalMcpTest, ServerStandardErrorIsDrainedAndDropped) {
    install_server(Build::Release);
    // Far more than a pipe holds, written before the server reads its input.
    env_.set("KESMAL_FAKE_STDERR_BYTES", std::to_string(4 << 20));
    reply("{}\n" + result_line("after the noise"));
    // 4 MiB of noise would fill the pipe if nobody read it. The server would then block in its
    // write before reading the request, and the run would end at its time limit instead of with
    // this answer.
    EXPECT_EQ(run({}, 20s), "after the noise\n");
}

TEST_F(KesmalMcpTest, HugeAndBinaryAnswersNeverCrash) {
    install_server(Build::Release);
    const std::string huge_text(2 << 20, 'a');
    // The first line is 3 MiB and not JSON. The minimal exchange only passes over it, so its
    // content does not matter, and both lines together remain below the 64 MiB limit.
    reply(std::string(3 << 20, 'z') + "\n" + result_line(huge_text));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, which are megabytes
    // long.
    EXPECT_TRUE(run({}) == huge_text + "\n");

    std::string binary;
    for (int i = 0; i < 70000; ++i) {
        // 7919 is odd, so every run of 256 steps yields each byte value once. A line feed
        // therefore comes every 256 bytes, first at index 150, and the second line, the one taken
        // as the answer, is 256 bytes of mixed data.
        binary += static_cast<char>((i * 7919) % 256);
    }
    reply(binary);
    std::ostringstream printed;
    // The raw line is printed before the exception, so the stream can be checked after it.
    EXPECT_THROW(run_kesmal_mcp({}, printed, {10s, std::size_t{64} << 20}), ToolError);
    const auto out = printed.str();
    EXPECT_TRUE(out.starts_with("Failed parsing: ")) << out.substr(0, 200);
    EXPECT_TRUE(common::is_valid_utf8(out));

    reply("{}\n" + result_line(std::string(5000, 'b')));
    std::ostringstream ignored;
    try {
        // The text alone has 5000 bytes, more than the 4096 allowed. The run has to fail rather
        // than print a shortened answer, and the server must still be stopped.
        run_kesmal_mcp({}, ignored, {10s, 4096});
        ADD_FAILURE() << "an answer over the limit was accepted";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.message(), "Answer from kesmal-dorune-mcp exceeds 4096 bytes");
    }
    EXPECT_TRUE(process_gone(server_pid()));
}

} // namespace
} // namespace tavrin::peers
