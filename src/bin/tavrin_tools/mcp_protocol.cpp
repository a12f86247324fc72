// JSON-RPC 2.0 framing and the MCP lifecycle answers of the server, as pure functions.
#include "bin/tavrin_tools/mcp_protocol.hpp"

#include "bin/tavrin_tools/version.hpp"

#include <algorithm>

namespace tavrin::cli::mcp {

namespace {

using common::JsonValue;

bool usable_id(const JsonValue& id) {
    return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

std::string invalid_request(const JsonValue& id, std::string_view why) {
    return error_line(id, kInvalidRequest, "Invalid Request: " + std::string(why));
}

// Reads JSON text from its start far enough to find members and skip values, never past its end.
class PrefixScanner {
public:
    explicit PrefixScanner(std::string_view text) : text_(text) {}

    bool at_end() const { return at_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[at_]; }
    std::size_t at() const { return at_; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }
    bool take(char c) {
        skip_space();
        if (peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }
    // A string token, quotes and escapes as written; empty when the text ends inside it.
    std::string_view string_token() {
        const auto start = at_;
        if (peek() != '"') {
            return {};
        }
        for (++at_; !at_end(); ++at_) {
            if (text_[at_] == '\\') {
                ++at_;
            } else if (text_[at_] == '"') {
                ++at_;
                return text_.substr(start, at_ - start);
            }
        }
        return {};
    }
    // A number or literal token; empty when the text ends before something follows it.
    std::string_view bare_token() {
        const auto start = at_;
        while (!at_end() && std::string_view(",}] \t\n\r").find(peek()) == std::string_view::npos) {
            ++at_;
        }
        return at_end() ? std::string_view() : text_.substr(start, at_ - start);
    }
    // Skips one value; false when the text ends inside it.
    bool skip_value() {
        skip_space();
        if (peek() == '"') {
            return !string_token().empty();
        }
        if (peek() != '{' && peek() != '[') {
            return !bare_token().empty();
        }
        int depth = 0;
        while (!at_end()) {
            const char c = peek();
            if (c == '"') {
                if (string_token().empty()) {
                    return false;
                }
                continue;
            }
            ++at_;
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

std::variant<Message, std::string> read_message(std::string_view line) {
    auto parsed = common::parse_json(line);
    if (!parsed) {
        return error_line(nullptr, kParseError, "Parse error: the line is not one JSON value");
    }
    return read_message(*parsed);
}

std::variant<Message, std::string> read_message(const JsonValue& value) {
    if (!value.is_object()) {
        return invalid_request(nullptr, "a message is one JSON object");
    }
    const auto* id = common::json_member(value, "id");
    const JsonValue shown_id = id != nullptr && usable_id(*id) ? *id : JsonValue(nullptr);
    const auto* version = common::json_string_member(value, "jsonrpc");
    if (version == nullptr || *version != "2.0") {
        return invalid_request(shown_id, "jsonrpc must be \"2.0\"");
    }
    const auto* method = common::json_member(value, "method");
    Message message;
    if (method == nullptr) {
        if (id != nullptr && (value.contains("result") || value.contains("error"))) {
            message.kind = Message::Kind::Response;
            message.id = *id;
            return message;
        }
        return invalid_request(shown_id, "method is missing");
    }
    if (!method->is_string()) {
        return invalid_request(shown_id, "method must be a string");
    }
    message.method = method->get<std::string>();
    if (const auto* params = common::json_member(value, "params")) {
        if (!params->is_object() && !params->is_array()) {
            return invalid_request(shown_id, "params must be an object or an array");
        }
        message.params = *params;
    }
    if (id == nullptr) {
        message.kind = Message::Kind::Notification;
        return message;
    }
    if (!usable_id(*id)) {
        return invalid_request(nullptr, "id must be a string or an integer");
    }
    message.kind = Message::Kind::Request;
    message.id = *id;
    return message;
}

std::string result_line(const JsonValue& id, JsonValue result) {
    const JsonValue answer = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    return common::to_json_compact(answer) + "\n";
}

std::string error_line(const JsonValue& id, int code, std::string_view message) {
    const JsonValue answer = {{"jsonrpc", "2.0"},
                              {"id", id},
                              {"error", {{"code", code}, {"message", std::string(message)}}}};
    return common::to_json_compact(answer) + "\n";
}

std::string notification_line(std::string_view method, JsonValue params) {
    const JsonValue note = {
        {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
    return common::to_json_compact(note) + "\n";
}

std::string_view negotiated_version(const JsonValue& initialize_params) {
    const auto* asked = common::json_string_member(initialize_params, "protocolVersion");
    if (asked != nullptr) {
        const auto known = std::find(kProtocolVersions.begin(), kProtocolVersions.end(), *asked);
        if (known != kProtocolVersions.end()) {
            return *known;
        }
    }
    return kProtocolVersions.front();
}

JsonValue initialize_result(const JsonValue& initialize_params) {
    return {{"protocolVersion", std::string(negotiated_version(initialize_params))},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo",
             {{"name", "tavrin-tools"},
              {"title", "Tavrin tools"},
              {"version", std::string(version_number())}}}};
}

JsonValue id_from_prefix(std::string_view prefix) {
    PrefixScanner scan(prefix);
    if (!scan.take('{')) {
        return nullptr;
    }
    for (;;) {
        scan.skip_space();
        const auto key = scan.string_token();
        if (key.empty() || !scan.take(':')) {
            return nullptr;
        }
        scan.skip_space();
        if (key == R"("id")") {
            const auto token = scan.peek() == '"' ? scan.string_token() : scan.bare_token();
            auto id = common::parse_json(token);
            return id && usable_id(*id) ? std::move(*id) : JsonValue(nullptr);
        }
        if (!scan.skip_value() || !scan.take(',')) {
            return nullptr;
        }
    }
}

std::string id_key(const JsonValue& id) {
    return common::to_json_compact(id);
}

} // namespace tavrin::cli::mcp
