// kesmal-mcp: starts the document-search server, makes one initialize + tools/call exchange over
// its standard streams, prints the tool's answer, and hands rendered pages to the chat.
#include "peers/kesmal_mcp.hpp"

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/locations.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/settings.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/tool_input.hpp"
#include "common/trace.hpp"
#include "common/wait_limit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::peers {

namespace fs = std::filesystem;
using common::JsonValue;
using common::ToolError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServerName = "kesmal-dorune-mcp";
constexpr const char* kReleaseBuild = "kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
constexpr const char* kDebugBuild = "kesmal-dorune-mcp/target/debug/kesmal-dorune-mcp";
constexpr const char* kDatabase = "kesmal-dorune-mcp/kesmal_dorune.db";
constexpr std::string_view kPageTool = "inspect_pdf_page";
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} * 1024 * 1024;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// What the standard initialize names as the client's version.
constexpr std::string_view kClientVersion = "0.1.0";
// After the answer, how long the server may take to end by itself once its input is closed.
constexpr auto kExitGrace = std::chrono::milliseconds(100);
// After the output closed without an answer, how long to wait for the server's exit status and
// the rest of its standard error.
constexpr auto kCrashGrace = std::chrono::milliseconds(1000);
// How much of the server's standard error is kept for a failure report.
constexpr std::size_t kStderrTailBytes = 4096;
constexpr std::size_t kStderrTailLines = 5;

// Joining onto an empty home yields the relative path alone.
fs::path join(const fs::path& base, const char* child) {
    return base.empty() ? fs::path(child) : base / child;
}

// The tool arguments written as JSON text; `input` names where the text came from.
JsonValue parse_arguments(std::string_view text, const std::string& input) {
    auto parsed = common::parse_json(text);
    if (!parsed) {
        throw ToolError(input + " is not valid JSON", {parsed.error().message});
    }
    return std::move(*parsed);
}

// Text from the server as printed: its own line feeds and tabs stay, other controls do not.
std::string shown(std::string_view text) {
    return common::terminal_safe(text, common::LineFeeds::KeepWithTabs);
}

std::string describe(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

// Starts the server with its standard streams piped, writes `requests` and returns the tools/call
// answer line: the second line in the minimal exchange, the line whose "id" is 1 in the standard
// one. The minimal exchange closes the server's input after the requests; the standard one keeps
// it open until the answer has arrived. Only the tail of the server's standard error is kept, for
// a failure report. The server is stopped and reaped on every way out, so nothing outlives a run.
std::string exchange_with_server(const fs::path& program,
                                 const fs::path& database,
                                 std::string_view requests,
                                 McpHandshake handshake,
                                 const KesmalLimits& limits) {
    common::ChildCommand command;
    command.program = program.string();
    command.arguments = {"--db", database.string()};
    command.lookup = common::ProgramLookup::Exact; // never looked up on PATH
    auto server = common::ChildSession::start(std::move(command));
    if (!server) {
        throw ToolError::wrap("Failed to spawn " + program.string(), server.error());
    }
    server->keep_errors_tail(kStderrTailBytes);
    const auto deadline = Clock::now() + limits.timeout;
    common::progress::Wait waiting(std::string("the answer of ") + kServerName);
    server->watch(&waiting);
    const auto fail = [&](const common::SessionError& error) -> ToolError {
        switch (error.kind) {
        case common::SessionError::Kind::TimedOut:
            break;
        case common::SessionError::Kind::LineTooLong:
            return ToolError(std::string("Answer from ") + kServerName + " exceeds " +
                             std::to_string(limits.max_answer_bytes) + " bytes");
        case common::SessionError::Kind::WriteFailed:
            // Typically EPIPE: the server closed its input before taking every request.
            return ToolError::from(error.os_error);
        case common::SessionError::Kind::WaitFailed:
            return ToolError::wrap(std::string("Waiting for ") + kServerName, error.os_error);
        }
        return ToolError(std::string(kServerName) + " did not answer within " +
                         describe(limits.timeout));
    };

    server->send(requests);
    std::string answer;
    if (handshake == McpHandshake::Minimal) {
        server->close_input();
        // The first line answers initialize and is discarded unread.
        if (auto error = server->skip_line(deadline)) {
            throw fail(*error);
        }
        auto line = server->read_line(deadline, limits.max_answer_bytes);
        if (!line) {
            throw fail(line.error());
        }
        answer = std::move(*line);
    } else {
        for (;;) {
            auto line = server->read_line(deadline, limits.max_answer_bytes);
            if (!line) {
                throw fail(line.error());
            }
            if (line->empty() || is_call_answer(*line)) {
                answer = std::move(*line);
                break;
            }
        }
    }
    if (answer.empty()) {
        // The output ended without an answer: collect the rest of standard error and the exit
        // status for the report.
        server->abandon_input();
        const auto until = std::min(deadline, Clock::now() + kCrashGrace);
        server->drain_errors(until);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(until - Clock::now(), Clock::duration::zero()));
        const auto status = server->wait_for_exit(left);
        throw closed_before_answer(status, server->errors_tail());
    }
    if (auto error = server->finish_input(deadline)) {
        throw fail(*error);
    }
    if (handshake == McpHandshake::Standard) {
        // The answer is in: the server sees the end of its input and may end by itself.
        server->close_input();
        server->wait_for_exit(kExitGrace);
    }
    server->terminate();
    return answer;
}

// Runs `tavrin-send IMAGE --caption CAPTION` with empty input and its output discarded. False
// when it cannot start, fails, or overruns the limit (it is then killed).
bool send_to_chat(const std::string& image,
                  const std::string& caption,
                  std::chrono::milliseconds timeout) {
    common::ChildCommand send;
    send.program = "tavrin-send";
    // A path that starts with '-' must not be read as an option of tavrin-send.
    send.arguments = {image.starts_with('-') ? "./" + image : image, "--caption", caption};
    send.input = common::ChildInput::Null;
    send.output = common::ChildOutput::Discard;
    send.errors = common::ChildOutput::Discard;
    const auto outcome = common::run_child(send, timeout);
    const auto* done = std::get_if<common::ChildCompleted>(&outcome);
    return done != nullptr && done->exit_code == 0;
}

// Only a regular file that is a PNG image is handed to the chat: the path comes from the
// server's answer, and anything else (a key, a database, a FIFO) must not be posted.
bool is_png_file(const std::string& path) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        return false;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    char head[8];
    std::size_t got = 0;
    while (got < sizeof head) {
        const auto n = ::read(file.get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(head, sizeof head) == kPngSignature;
}

// The image a page answer names, with its caption; nothing when the answer is not a JSON text
// naming one.
std::optional<PageHandOff> named_page(const std::string& answer_text) {
    const auto page = common::parse_json(answer_text);
    if (!page) {
        return std::nullopt;
    }
    const std::string* image = common::json_string_member(*page, "rendered_png_path");
    if (image == nullptr) {
        image = common::json_string_member(*page, "rendered_png");
    }
    if (image == nullptr) {
        return std::nullopt;
    }
    return PageHandOff{*image, page_caption(*page), is_png_file(*image), false};
}

// The modification time through std::filesystem, which reads the nanoseconds each system keeps
// under its own name (st_mtim, st_mtimespec).
std::optional<fs::file_time_type> modified_at(const fs::path& path) {
    std::error_code error;
    const auto time = fs::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    return time;
}

} // namespace

KesmalLimits default_kesmal_limits() {
    return {common::wait_limit(common::mcp_timeout()), kMaxAnswerBytes};
}

std::string resolve_tool_name(const KesmalMcp& args, const JsonValue& payload) {
    return common::input_text(args.action, payload, "action", "search_texts");
}

JsonValue resolve_tool_arguments(const KesmalMcp& args,
                                 std::string_view tool_name,
                                 const JsonValue& payload) {
    JsonValue arguments = JsonValue::object();
    const auto* from_payload = common::json_member(payload, "params");
    // An empty or blank PARAMS holds a place only, as an empty word does for the other inputs.
    if (args.params && !common::trim(*args.params).empty()) {
        arguments = parse_arguments(*args.params, "PARAMS");
    } else if (from_payload == nullptr || from_payload->is_null()) {
        // No arguments: the empty object.
    } else if (from_payload->is_string()) {
        arguments = parse_arguments(from_payload->get_ref<const std::string&>(),
                                    "The payload member \"params\"");
    } else if (from_payload->is_object()) {
        arguments = *from_payload;
    } else {
        throw ToolError("The payload member \"params\" must be an object or a JSON text, not " +
                        common::json_kind_phrase(*from_payload));
    }
    if (tool_name == kPageTool) {
        if (common::json_member_is_true(arguments, "use_vision")) {
            arguments["render_png"] = true;
        }
    }
    return arguments;
}

fs::path choose_server_program(const fs::path& home) {
    auto release = join(home, kReleaseBuild);
    auto debug = join(home, kDebugBuild);
    const auto release_time = modified_at(release);
    const auto debug_time = modified_at(debug);
    if (release_time && debug_time) {
        const bool debug_newer = *debug_time > *release_time;
        common::trace("document-search server: ",
                      (debug_newer ? debug : release).string(),
                      debug_newer ? " (the debug build is newer than the release build)"
                                  : " (the release build is not older than the debug build)");
        return debug_newer ? debug : release;
    }
    common::trace("document-search server: ",
                  (release_time ? release : debug).string(),
                  release_time ? " (no debug build)"
                  : debug_time ? " (no release build)"
                               : " (neither build exists)");
    return release_time ? release : debug;
}

McpHandshake handshake_from_env() {
    const auto value = common::env_var("TAVRIN_MCP_HANDSHAKE");
    if (!value || common::trim(*value).empty() || *value == "standard") {
        return McpHandshake::Standard;
    }
    if (*value == "minimal") {
        return McpHandshake::Minimal;
    }
    throw ToolError("TAVRIN_MCP_HANDSHAKE must be \"standard\" or \"minimal\", not \"" +
                    common::terminal_safe(*value) + "\"");
}

std::string kesmal_request_lines(std::string_view tool_name,
                                 const JsonValue& arguments,
                                 McpHandshake handshake) {
    JsonValue initialize_params = {{"capabilities", JsonValue::object()}};
    if (handshake == McpHandshake::Standard) {
        initialize_params["protocolVersion"] = kMcpProtocolVersion;
        initialize_params["clientInfo"] = {{"name", "tavrin-tools"}, {"version", kClientVersion}};
    }
    JsonValue initialize = {
        {"id", 0},
        {"jsonrpc", "2.0"},
        {"method", "initialize"},
        {"params", std::move(initialize_params)},
    };
    JsonValue call = {
        {"id", 1},
        {"jsonrpc", "2.0"},
        {"method", "tools/call"},
        {"params", {{"arguments", arguments}, {"name", std::string(tool_name)}}},
    };
    std::string lines = common::to_json_compact(initialize) + "\n";
    if (handshake == McpHandshake::Standard) {
        const JsonValue initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
        lines += common::to_json_compact(initialized) + "\n";
    }
    return lines + common::to_json_compact(call) + "\n";
}

bool is_call_answer(std::string_view line) {
    if (common::trim(line).empty()) {
        return false;
    }
    const auto parsed = common::parse_json(line);
    if (!parsed) {
        return false;
    }
    const auto* id = common::json_member(*parsed, "id");
    return id != nullptr && id->is_number_integer() && id->get<std::int64_t>() == 1 &&
           common::json_member(*parsed, "method") == nullptr;
}

ToolError closed_before_answer(std::optional<int> wait_status, std::string_view stderr_tail) {
    std::vector<std::string> causes;
    if (!wait_status) {
        causes.emplace_back("the server was still running; it was stopped");
    } else if (WIFEXITED(*wait_status)) {
        causes.push_back("exit status " + std::to_string(WEXITSTATUS(*wait_status)));
    } else if (WIFSIGNALED(*wait_status)) {
        causes.push_back("killed by signal " + std::to_string(WTERMSIG(*wait_status)));
    }
    std::vector<std::string> lines;
    std::size_t end = stderr_tail.size();
    while (end > 0 && lines.size() < kStderrTailLines) {
        const auto start = stderr_tail.rfind('\n', end - 1);
        const auto from = start == std::string_view::npos ? 0 : start + 1;
        const auto safe = common::terminal_safe(stderr_tail.substr(from, end - from));
        const auto text = common::trim(safe);
        if (!text.empty()) {
            lines.emplace_back(common::take_chars(text, 300));
        }
        if (start == std::string_view::npos) {
            break;
        }
        end = start;
    }
    causes.insert(causes.end(), lines.rbegin(), lines.rend());
    return ToolError(std::string(kServerName) + " closed its output before answering",
                     std::move(causes));
}

KesmalReply interpret_answer(std::string_view line) {
    auto parsed = common::parse_json(line);
    if (!parsed) {
        KesmalReply reply{shown("Failed parsing: " + parsed.error().message + ", raw: ") +
                              shown(line) + "\n",
                          std::nullopt};
        reply.parse_error = parsed.error().message;
        return reply;
    }
    const JsonValue& answer = *parsed;
    if (const auto* result = common::json_member(answer, "result")) {
        std::string text;
        const auto* content = common::json_member(*result, "content");
        if (content != nullptr && content->is_array() && !content->empty()) {
            if (const auto* first_text = common::json_string_member(content->front(), "text")) {
                text = *first_text;
            }
        }
        const auto* is_error = common::json_member(*result, "isError");
        const bool tool_error =
            is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
        return {shown(text) + "\n", text, tool_error};
    }
    if (const auto* error = common::json_member(answer, "error")) {
        return {"Error: " + shown(common::to_json_compact(*error)) + "\n",
                std::nullopt,
                false,
                true,
                *error};
    }
    return {shown(line) + "\n", std::nullopt};
}

std::string page_caption(const JsonValue& page) {
    std::string label = "?";
    if (const auto* number = common::json_member(page, "pdf_page")) {
        if (number->is_number_unsigned()) {
            label = std::to_string(number->get<std::uint64_t>());
        } else if (number->is_number_integer() && number->get<std::int64_t>() >= 0) {
            label = std::to_string(number->get<std::int64_t>());
        }
    }
    const auto* source = common::json_string_member(page, "local_pdf_path");
    const std::string_view source_path = source != nullptr ? *source : std::string_view();
    const auto source_id = common::setting(common::SettingId::DefaultSourceId).value;
    const std::string title = source_path.find(source_id) != std::string_view::npos
                                  ? common::setting(common::SettingId::DefaultSourceTitle).value
                                  : "";
    const bool ocr = common::json_member_is_true(page, "is_ocr_extracted");
    std::string sha;
    if (const auto* hash = common::json_string_member(page, "content_sha256")) {
        sha = common::take_chars(*hash, 16);
    }
    return "📖 Стр. " + label + " — " + title + "\n🔍 Vision-анализ: " + (ocr ? "true" : "false") +
           " | SHA-256: " + sha + "...";
}

std::string render_kesmal_json(std::string_view tool_name,
                               std::string_view line,
                               const KesmalReply& reply,
                               const std::optional<PageHandOff>& page) {
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? JsonValue(*text) : JsonValue(nullptr);
    };
    JsonValue report = JsonValue::object();
    report["action"] = std::string(tool_name);
    report["text"] = text_or_null(reply.answer_text);
    report["is_error"] = reply.tool_error;
    report["error"] = reply.rpc_error ? reply.error : JsonValue(nullptr);
    report["parse_error"] = text_or_null(reply.parse_error);
    if (!reply.answer_text && !reply.rpc_error) {
        if (line.ends_with('\n')) {
            line.remove_suffix(1);
        }
        report["raw_answer"] = std::string(line);
    } else {
        report["raw_answer"] = nullptr;
    }
    if (page) {
        report["page"] = {{"image", page->image},
                          {"caption", page->caption},
                          {"png_file", page->png_file},
                          {"sent_to_chat", page->sent_to_chat}};
    } else {
        report["page"] = nullptr;
    }
    return common::json_report_line(std::move(report));
}

void run_kesmal_mcp(const KesmalMcp& args, std::ostream& out, const KesmalLimits& limits) {
    const auto payload = common::tool_input_payload(args.payload);
    const auto tool_name = resolve_tool_name(args, payload);
    const auto arguments = resolve_tool_arguments(args, tool_name, payload);
    const auto home = common::home_dir();
    const auto program = choose_server_program(home);
    const auto handshake = handshake_from_env();
    out.flush();
    const auto line = exchange_with_server(program,
                                           join(home, kDatabase),
                                           kesmal_request_lines(tool_name, arguments, handshake),
                                           handshake,
                                           limits);
    const auto reply = interpret_answer(line);
    // A tool error is reported and nothing is handed to the chat.
    auto page = tool_name == kPageTool && reply.answer_text && !reply.tool_error
                    ? named_page(*reply.answer_text)
                    : std::nullopt;
    const auto send_page = [&] {
        page->sent_to_chat = send_to_chat(page->image, page->caption, limits.timeout);
    };
    if (args.json) {
        if (page && page->png_file) {
            send_page();
        }
        out << render_kesmal_json(tool_name, line, reply, page);
    } else {
        out << reply.printed;
    }
    if (reply.tool_error) {
        throw ToolError("The tool " + common::terminal_safe(tool_name) + " of " + kServerName +
                        " reported an error");
    }
    if (reply.rpc_error) {
        throw ToolError(std::string(kServerName) + " refused the call of " +
                        common::terminal_safe(tool_name) + " with a JSON-RPC error");
    }
    if (reply.parse_error) {
        throw ToolError(std::string(kServerName) + " answered the call of " +
                        common::terminal_safe(tool_name) + " with a line that is not JSON");
    }
    if (!args.json && page && page->png_file) {
        // The answer is out before the chat gets the image.
        out.flush();
        send_page();
        if (!page->sent_to_chat) {
            out << "[PNG_READY_FOR_CHAT]: " << common::terminal_safe(page->image)
                << "\n[CAPTION]: " << shown(page->caption) << "\n";
        }
    }
}

void run_kesmal_mcp(const KesmalMcp& args, std::ostream& out) {
    run_kesmal_mcp(args, out, default_kesmal_limits());
}

} // namespace tavrin::peers
