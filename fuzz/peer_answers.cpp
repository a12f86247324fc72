// What the peer subcommands make of a peer's answer, on any bytes: the document server's
// tools/call answer line and page description, the tool arguments from a payload, the mDNS
// lookup output, the payload inputs of nostr-query, and the ssh status answer of swarm-tavrin;
// also that outside text reaches a remote shell only Base64-encoded.
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "peers/kesmal_mcp.hpp"
#include "peers/nostr_query.hpp"
#include "peers/swarm_tavrin.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace tavrin;
using common::JsonValue;
using fuzz::require;

bool is_input_refusal(const common::ToolError& error) {
    return error.message() == "PARAMS is not valid JSON" ||
           error.message().starts_with("The payload member \"");
}

void check_kesmal(std::string_view line) {
    const auto reply = peers::interpret_answer(line);
    require(!reply.printed.empty() && reply.printed.back() == '\n', "the reply ends a line", line);
    require(common::is_valid_utf8(reply.printed), "the reply is valid UTF-8", line);
    if (reply.answer_text) {
        require(reply.printed ==
                    common::terminal_safe(*reply.answer_text, common::LineFeeds::KeepWithTabs) +
                        "\n",
                "an answer prints its text",
                line);
    }
    const std::string_view printed = reply.printed;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        const auto byte = static_cast<unsigned char>(printed[i]);
        const bool c1 = byte == 0xC2 && i + 1 < printed.size() &&
                        static_cast<unsigned char>(printed[i + 1]) <= 0x9F;
        require(((byte >= 0x20 && byte != 0x7F) || byte == '\n' || byte == '\t') && !c1,
                "the reply holds no control character but line feed and tab",
                line);
    }
    const auto parsed = common::parse_json(line);
    if (parsed) {
        const auto caption = peers::page_caption(*parsed);
        require(caption.starts_with("📖 Стр. ") && common::is_valid_utf8(caption),
                "a page caption has its form",
                line);
    }
    const auto text = common::lossy_utf8(line);
    const peers::KesmalMcp from_payload{std::nullopt, std::nullopt, text};
    const JsonValue payload = parsed ? *parsed : JsonValue::object();
    // Input that cannot be read is refused, naming it; anything else resolves.
    const auto resolve = [&](const peers::KesmalMcp& args,
                             const char* tool) -> std::optional<std::pair<std::string, JsonValue>> {
        try {
            return std::pair{peers::resolve_tool_name(args, payload),
                             peers::resolve_tool_arguments(args, tool, payload)};
        } catch (const common::ToolError& e) {
            require(is_input_refusal(e), "only unreadable input is refused, naming it", line);
            return std::nullopt;
        }
    };
    for (const auto* tool : {"inspect_pdf_page", "search_texts"}) {
        const peers::KesmalMcp from_params{std::nullopt, text, std::nullopt};
        for (const auto& resolved : {resolve(from_payload, tool), resolve(from_params, tool)}) {
            if (!resolved) {
                continue;
            }
            for (const auto handshake :
                 {peers::McpHandshake::Standard, peers::McpHandshake::Minimal}) {
                const auto lines =
                    peers::kesmal_request_lines(resolved->first, resolved->second, handshake);
                const auto requests = fuzz::split(lines, '\n');
                const std::size_t want = handshake == peers::McpHandshake::Standard ? 4 : 3;
                require(!lines.empty() && lines.back() == '\n' && requests.size() == want,
                        "one line per request, each ending in a line feed",
                        line);
                for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
                    require(
                        common::parse_json(requests[i]).has_value(), "every request is JSON", line);
                }
                require(requests[want - 2].find("\"tools/call\"") != std::string::npos,
                        "the last request is the tool call",
                        line);
            }
        }
    }
}

void check_nostr(std::string_view bytes) {
    if (const auto address = peers::mdns_address_from_output(bytes)) {
        require(!address->empty() && common::is_valid_utf8(*address),
                "an mDNS address is a non-empty text",
                bytes);
        require(common::trim(*address) == *address, "an mDNS address holds no white space", bytes);
    }
    const peers::NostrQuery query{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const auto parsed = common::parse_json(bytes);
    peers::NostrInputs inputs;
    try {
        inputs = peers::resolve_nostr_inputs(query, parsed ? *parsed : JsonValue::object());
    } catch (const common::ToolError& e) {
        require(is_input_refusal(e), "only a member of the wrong type is refused", bytes);
        return;
    }
    const auto header = peers::nostr_header(inputs);
    require(header.starts_with("=== NOSTR PEER QUERY ===\nAction: ") &&
                common::is_valid_utf8(header),
            "the header has its form",
            bytes);
}

// Tests the alphabet alone, and empty text passes. The alphabet has no quote, white space or
// backslash, so text made of it cannot close the quoted string that holds it.
bool is_base64(std::string_view text) {
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The part of `command` between `open` and `close`, which must be plain Base64.
void require_encoded(const std::string& command,
                     std::string_view open,
                     std::string_view close,
                     std::string_view input) {
    const auto start = command.find(open);
    require(start != std::string::npos, "the command carries its encoded part", command);
    const auto from = start + open.size();
    // The search starts after the opening marker, so end - from cannot go below zero. In "echo
    // 'aGk=' | base64 -d" start is 0, from is 6 and end is 10, and the four characters "aGk=" are
    // tested.
    const auto end = command.find(close, from);
    require(end != std::string::npos, "the encoded part is closed", command);
    require(is_base64(std::string_view(command).substr(from, end - from)),
            "outside text reaches the shell only Base64-encoded",
            input);
}

void check_swarm(std::string_view bytes) {
    // Covers a zero, a positive and a negative exit code, each with the same bytes in both text
    // fields of the remote output.
    for (const std::int32_t code : {0, 1, -1}) {
        const common::RemoteOutput remote{std::string(bytes), code, std::string(bytes)};
        const auto result = peers::swarm_result("status", remote);
        require(result.is_object() && result.contains("exit"), "a result has its exit code", bytes);
        // The bytes may be invalid UTF-8, so writing the report and parsing it again shows that
        // they do not break the JSON.
        const auto pretty = common::to_json_pretty(result);
        require(common::parse_json(pretty).has_value(), "a swarm report is JSON", bytes);
    }
    // The commands are built from the lossy form, while a failure still reports the raw input
    // bytes.
    const auto text = common::lossy_utf8(bytes);
    require_encoded(peers::swarm_ping_command(5233, text, text), "b64decode('", "')", bytes);
    require_encoded(peers::swarm_task_command(text), "echo '", "' | base64 -d", bytes);
}

} // namespace

// The three checks share no state, so their order does not matter. A broken invariant aborts
// inside the check, so the return is reached only when all of them hold.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_text(data, size);
    check_kesmal(bytes);
    check_nostr(bytes);
    check_swarm(bytes);
    return 0;
}
