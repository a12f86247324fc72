// The Model Context Protocol as the server speaks it: reading a line into a message, the lines it
// sends, and the version and capabilities it agrees on. Pure: no I/O.
#pragma once

#include "common/json.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::cli::mcp {

// The protocol versions spoken, newest first.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {
    "2025-06-18", "2025-03-26", "2024-11-05"};
// The one version that lets a line hold a batch (a JSON array of messages).
inline constexpr std::string_view kBatchVersion = "2025-03-26";

// A request line longer than this (its line feed excluded) is answered with an error and skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// Calls held back while the concurrency bound is reached; beyond them a call is refused.
inline constexpr std::size_t kMaxWaitingCalls = 64;

// Standard JSON-RPC error codes, and the one server-defined code used here.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerBusy = -32000;

// One message from the client.
struct Message {
    enum class Kind { Request, Notification, Response };
    Kind kind = Kind::Request;
    common::JsonValue id;     // a string or a number; null unless a request
    std::string method;       // empty for a response
    common::JsonValue params; // an object, or null when absent
};

// Reads one line (its line feed removed). What cannot be a message comes back as the complete
// error line to send: -32700 (id null) for text that is not JSON, -32600 for JSON that is not a
// JSON-RPC 2.0 message (id null unless the message had a usable one). Never throws.
std::variant<Message, std::string> read_message(std::string_view line);
// The same for a value already parsed (an element of a batch).
std::variant<Message, std::string> read_message(const common::JsonValue& value);

// Complete lines to send, each ending in a line feed.
std::string result_line(const common::JsonValue& id, common::JsonValue result);
std::string error_line(const common::JsonValue& id, int code, std::string_view message);
std::string notification_line(std::string_view method, common::JsonValue params);

// The client's protocolVersion when it is one of ours, else our newest.
std::string_view negotiated_version(const common::JsonValue& initialize_params);
// The result of initialize: protocolVersion, capabilities.tools, serverInfo.
common::JsonValue initialize_result(const common::JsonValue& initialize_params);

// The id of a message from the first bytes of its line, when they hold its top-level "id" member
// whole (a string or an integer); null otherwise. For a line too long to read in full.
common::JsonValue id_from_prefix(std::string_view prefix);

// A key that tells request ids apart ("1" and 1 differ).
std::string id_key(const common::JsonValue& id);

} // namespace tavrin::cli::mcp
