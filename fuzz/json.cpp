// The strict JSON reader on any bytes, and the writer: what is read is written and read back to
// the same value, any string (valid UTF-8 or not) is written as JSON that reads back, and every
// finite double is written in a form that reads back to the same bits.
#include "common/json.hpp"

#include "common/text.hpp"
#include "fuzz_support.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace tavrin;
using common::JsonValue;
using fuzz::require;

int depth_of(const JsonValue& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value) {
            deepest = std::max(deepest, depth_of(item));
        }
        return deepest + 1;
    }
    return 0;
}

void check_round_trip(std::string_view input, const JsonValue& value) {
    const auto compact = common::to_json_compact(value);
    const auto again = common::parse_json(compact);
    require(again.has_value(), "compact output reads back", compact);
    require(*again == value, "compact output reads back to the same value", input);
    require(common::to_json_compact(*again) == compact, "compact output is stable", input);

    const auto pretty = common::to_json_pretty(value);
    const auto pretty_again = common::parse_json(pretty);
    require(pretty_again.has_value() && *pretty_again == value,
            "pretty output reads back to the same value",
            input);
}

void check_read(std::string_view input) {
    const auto parsed = common::parse_json(input);
    if (!parsed) {
        require(!parsed.error().message.empty(), "a parse error says why", input);
        return;
    }
    // JSON text never holds a raw NUL: not between tokens, not inside strings.
    require(input.find('\0') == std::string_view::npos, "a NUL byte is a parse error", input);
    require(common::is_valid_utf8(input), "invalid UTF-8 is a parse error", input);
    require(
        depth_of(*parsed) <= common::kJsonMaxDepth, "nesting beyond the limit is refused", input);
    check_round_trip(input, *parsed);
}

void check_string_writing(std::string_view bytes) {
    JsonValue object = JsonValue::object();
    object["text"] = std::string(bytes);
    object["keys"][std::string(bytes)] = true;
    const auto compact = common::to_json_compact(object);
    require(common::is_valid_utf8(compact), "written JSON is valid UTF-8", bytes);
    const auto again = common::parse_json(compact);
    require(again.has_value(), "a written string reads back", compact);
    const auto lossy = common::lossy_utf8(bytes);
    require((*again)["text"] == lossy, "a string reads back as its lossy form", bytes);
    require((*again)["keys"].contains(lossy), "a key reads back as its lossy form", bytes);
}

void check_double(std::string_view bytes) {
    double value = 0;
    if (bytes.size() < sizeof value) {
        return;
    }
    std::memcpy(&value, bytes.data(), sizeof value);
    const auto text = common::format_json_double(value);
    if (!std::isfinite(value)) {
        require(text == "null", "a non-finite double is written as null", text);
        return;
    }
    const auto again = common::parse_json(text);
    require(again.has_value() && again->is_number_float(), "a double reads back as a double", text);
    const double read = again->get<double>();
    require(std::memcmp(&read, &value, sizeof value) == 0, "a double reads back bit for bit", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    check_read(input);
    check_string_writing(input);
    check_double(input);
    return 0;
}
