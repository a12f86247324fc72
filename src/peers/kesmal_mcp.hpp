// kesmal-mcp: one JSON-RPC tool call to the local document-search server.
#pragma once

#include "common/error.hpp"
#include "common/json.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrin::peers {

// The server's tools this subcommand knows of; any other name is passed on as it is.
inline constexpr std::string_view kKesmalTools[] = {"search_texts", "inspect_pdf_page"};

struct KesmalMcp {
    std::optional<std::string> action;
    std::optional<std::string> params;
    std::optional<std::string> payload;
    // One line of JSON (render_kesmal_json) instead of the text answer.
    bool json = false;
};

// Blocking; throws ToolError on failure (a tool error or a JSON-RPC error after the report).
void run_kesmal_mcp(const KesmalMcp& args, std::ostream& out);

// Bounds of one run. `timeout` covers the whole exchange with the server (writing both requests
// and reading both answers) and, separately, the run of `tavrin-send`.
struct KesmalLimits {
    std::chrono::milliseconds timeout;
    std::size_t max_answer_bytes; // longest tools/call answer line kept
};

// The configured limits (TAVRIN_MCP_TIMEOUT_SECONDS, 64 MiB).
KesmalLimits default_kesmal_limits();

// run_kesmal_mcp with explicit limits. When the server does not answer in time it is killed and
// the run fails; a `tavrin-send` that overruns is killed and counts as failed.
void run_kesmal_mcp(const KesmalMcp& args, std::ostream& out, const KesmalLimits& limits);

// The pure steps of a run, exposed for tests.

// The `action` argument, else the payload's "action" when it is a text, else "search_texts".
std::string resolve_tool_name(const KesmalMcp& args, const common::JsonValue& payload);

// The tool arguments from the `params` argument (unless empty or blank) or the payload's "params"
// (JSON text or object), {} when neither is there; then the vision rule for "inspect_pdf_page".
// Throws ToolError naming PARAMS or the member when the text is not JSON or the member has
// another type.
common::JsonValue resolve_tool_arguments(const KesmalMcp& args,
                                         std::string_view tool_name,
                                         const common::JsonValue& payload);

// The debug build when its modification time is strictly later than the release build's, else
// the release build; whichever one exists when only one does; the debug path when neither does.
std::filesystem::path choose_server_program(const std::filesystem::path& home);

// How the exchange with the server goes.
enum class McpHandshake {
    // The protocol's lifecycle: initialize (with protocolVersion, capabilities and clientInfo),
    // notifications/initialized, then tools/call; the answer is the line whose "id" is 1, and the
    // server's input stays open until it arrives.
    Standard,
    // Two requests (a bare initialize, then tools/call), the input closed after them, and the
    // answers taken by position: the second line is the tool's.
    Minimal,
};

// TAVRIN_MCP_HANDSHAKE: "minimal", else "standard" (also when unset or blank). Any other value
// fails, naming the variable.
McpHandshake handshake_from_env();

// The protocol revision the standard initialize asks for.
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";

// The request lines of the exchange, each ending in a line feed.
std::string kesmal_request_lines(std::string_view tool_name,
                                 const common::JsonValue& arguments,
                                 McpHandshake handshake);

// In the standard exchange, whether an output line (line feed included) is the tools/call answer:
// a JSON object whose "id" is the number 1. Everything else is skipped: blank lines, lines that are
// not JSON (a server's stray log output), notifications, other answers and requests.
bool is_call_answer(std::string_view line);

// The failure when the server closes its output before answering: the server's exit (`wait_status`
// as waitpid gives it; absent when it was still running) and the last lines of its standard
// error (at most five, made safe for a terminal) are the causes.
common::ToolError closed_before_answer(std::optional<int> wait_status,
                                       std::string_view stderr_tail);

// What to print for the tools/call answer line (as read, line feed included), made safe for a
// terminal: control characters other than line feed and tab become U+FFFD. `answer_text` is set
// when the line carried a "result" (the tool's text as sent, possibly empty). The run fails after
// printing a tool error, a JSON-RPC error or a line that is not JSON.
struct KesmalReply {
    std::string printed;
    std::optional<std::string> answer_text;
    bool tool_error = false;           // the result said "isError": true
    bool rpc_error = false;            // the answer was a JSON-RPC error, not a result
    common::JsonValue error = nullptr; // that error's "error" member as received; else null
    // The line was not JSON: the parser's message.
    std::optional<std::string> parse_error = std::nullopt;
};
KesmalReply interpret_answer(std::string_view line);

// What became of the image an inspect_pdf_page answer names ("rendered_png_path", else
// "rendered_png").
struct PageHandOff {
    std::string image; // the path as the answer gives it
    std::string caption;
    bool png_file = false;     // a regular file holding a PNG image: nothing else is sent
    bool sent_to_chat = false; // tavrin-send took it
};

// The --json report of a run: {"action","error","is_error","page","parse_error","raw_answer",
// "schema_version","text"} and a line feed. `text` is the tool's text answer (null without a
// result), `raw_answer` the answer line when it was neither a result nor an error (else null),
// `page` the hand-off of inspect_pdf_page (null when there was none).
std::string render_kesmal_json(std::string_view tool_name,
                               std::string_view line,
                               const KesmalReply& reply,
                               const std::optional<PageHandOff>& page);

// The caption of a rendered page described by an inspect_pdf_page answer object.
std::string page_caption(const common::JsonValue& page);

} // namespace tavrin::peers
