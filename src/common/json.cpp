// Strict JSON reader and canonical writer.
#include "common/json.hpp"

#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavrin::common {

namespace {

struct DepthExceeded {};

std::string strip_exception_prefix(const char* what) {
    std::string_view text = what;
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

// "parse error at line L, column C: ..." for a NUL byte at `offset`, counted as the reader
// counts its positions (lines by line feed, columns in bytes from 1).
std::string nul_byte_message(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "parse error at line " + std::to_string(line) + ", column " +
           std::to_string(offset - line_start + 1) +
           ": syntax error while parsing value - unexpected NUL byte; expected end of input";
}

} // namespace

Result<JsonValue, JsonError> parse_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return unexpected(JsonError{"byte order mark not allowed at line 1, column 1"});
    }
    const JsonValue::parser_callback_t limit_depth =
        [](int depth, JsonValue::parse_event_t event, JsonValue&) {
            if ((event == JsonValue::parse_event_t::object_start ||
                 event == JsonValue::parse_event_t::array_start) &&
                depth >= kJsonMaxDepth) {
                throw DepthExceeded{};
            }
            return true;
        };
    try {
        auto value = JsonValue::parse(text.begin(), text.end(), limit_depth);
        // The reader takes a NUL byte outside a string for the end of the input, so "1\0junk"
        // would read as 1. A NUL anywhere is never JSON.
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
            return unexpected(JsonError{nul_byte_message(text, nul)});
        }
        return value;
    } catch (const DepthExceeded&) {
        return unexpected(JsonError{"recursion limit exceeded"});
    } catch (const JsonValue::exception& e) {
        return unexpected(JsonError{strip_exception_prefix(e.what())});
    }
}

std::string format_json_double(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    // Shortest round-trip digits, then laid out as decimal or exponent form.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1; // digits before the decimal point
    if (point > 0 && point <= 16) {
        if (length <= point) {
            out += digits;
            out.append(static_cast<std::size_t>(point - length), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else if (point <= 0 && point > -5) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

namespace {

void write_string(std::string& out, const std::string& raw) {
    const std::string owned = is_valid_utf8(raw) ? std::string() : lossy_utf8(raw);
    const std::string& text = owned.empty() ? raw : owned;
    out += '"';
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (b < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", b);
                out += esc;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void write_value(std::string& out, const JsonValue& v, int indent, int level) {
    const auto newline = [&](int depth) {
        if (indent > 0) {
            out += '\n';
            out.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent), ' ');
        }
    };
    switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
        out += "null";
        break;
    case JsonValue::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case JsonValue::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
    case JsonValue::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
    case JsonValue::value_t::number_float:
        out += format_json_double(v.get<double>());
        break;
    case JsonValue::value_t::string:
        write_string(out, v.get_ref<const std::string&>());
        break;
    case JsonValue::value_t::binary:
        out += "null";
        break;
    case JsonValue::value_t::array: {
        if (v.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline(level + 1);
            write_value(out, item, indent, level + 1);
        }
        newline(level);
        out += ']';
        break;
    }
    case JsonValue::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        // std::map orders keys by std::string comparison, which is byte order.
        for (const auto& [key, item] : v.items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline(level + 1);
            write_string(out, key);
            out += indent > 0 ? ": " : ":";
            write_value(out, item, indent, level + 1);
        }
        newline(level);
        out += '}';
        break;
    }
    }
}

} // namespace

std::string to_json_compact(const JsonValue& value) {
    std::string out;
    write_value(out, value, 0, 0);
    return out;
}

std::string json_report_line(JsonValue report, SchemaVersion version) {
    if (version == SchemaVersion::Included) {
        report["schema_version"] = kReportSchemaVersion;
    }
    return to_json_compact(report) + "\n";
}

std::string to_json_pretty(const JsonValue& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

const JsonValue* json_member(const JsonValue& value, std::string_view name) noexcept {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto& object = value.get_ref<const JsonValue::object_t&>();
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

const std::string* json_string_member(const JsonValue& value, std::string_view name) noexcept {
    const auto* member = json_member(value, name);
    return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>()
                                                    : nullptr;
}

std::string
json_string_or(const JsonValue& value, std::string_view name, std::string_view fallback) {
    const auto* text = json_string_member(value, name);
    return text != nullptr ? *text : std::string(fallback);
}

bool json_member_is_true(const JsonValue& value, std::string_view name) noexcept {
    const auto* member = json_member(value, name);
    return member != nullptr && member->is_boolean() && member->get<bool>();
}

std::string json_kind_phrase(const JsonValue& value) {
    const std::string kind = value.type_name();
    return (kind == "array" || kind == "object" ? "an " : "a ") + kind;
}

} // namespace tavrin::common
