// Text helpers on any bytes: trimming stays inside its input, lossy decoding gives valid UTF-8,
// cutting never splits a character, lower-casing is idempotent, terminal-safe text holds no
// control characters.
#include "common/text.hpp"

#include "common/terminal.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace tavrin;
using fuzz::require;

// `valid` says whether the input is valid UTF-8. The bounds check runs either way, the other two
// only for valid text.
void check_trim(std::string_view input, bool valid) {
    // Trimming reads raw header bytes too, so it must stay inside any input.
    const fuzz::ExactCopy copy(input);
    const auto text = copy.view();
    const auto trimmed = common::trim(text);
    // Comparing pointers shows that the result is a view into the input and not into other memory;
    // this holds for an empty result too.
    require(trimmed.data() >= text.data() &&
                trimmed.data() + trimmed.size() <= text.data() + text.size(),
            "trim returns a part of its input",
            text);
    if (!valid) {
        return;
    }
    require(common::trim(trimmed) == trimmed, "trim is idempotent", text);
    require(common::is_valid_utf8(trimmed), "trim keeps whole characters", text);
}

// Expects valid UTF-8, since a prefix of broken text could not pass the validity check below.
void check_cutting(std::string_view text, std::size_t n) {
    const auto count = common::char_count(text);
    const auto cut = common::take_chars(text, n);
    require(text.starts_with(cut), "take_chars returns a prefix", text);
    require(common::is_valid_utf8(cut), "take_chars never splits a character", text);
    // The minimum covers a request for more than there is: 10 characters of "abc" give 3.
    require(common::char_count(cut) == std::min(n, count), "take_chars takes n characters", text);
    require(common::take_chars(text, count) == text, "take_chars of the count is everything", text);
}

// Lower-casing may change the byte length, so only validity and a stable second pass are required,
// not an equal size.
void check_lower(std::string_view text) {
    const auto lower = common::to_lower(text);
    require(common::is_valid_utf8(lower), "to_lower gives valid UTF-8", text);
    require(common::to_lower(lower) == lower, "to_lower is idempotent", text);
}

void check_terminal_safe(std::string_view bytes) {
    for (const auto mode : {common::LineFeeds::Replace, common::LineFeeds::Keep}) {
        const auto safe = common::terminal_safe(bytes, mode);
        require(common::is_valid_utf8(safe), "terminal_safe gives valid UTF-8", bytes);
        for (std::size_t i = 0; i < safe.size(); ++i) {
            const auto b = static_cast<unsigned char>(safe[i]);
            // A line feed is below 0x20 and would fail the next check, so it is excused in Keep
            // mode alone.
            const bool kept_line_feed = b == '\n' && mode == common::LineFeeds::Keep;
            require(kept_line_feed || (b >= 0x20 && b != 0x7F),
                    "terminal_safe drops C0 and DEL",
                    bytes);
            // In UTF-8 the C1 controls U+0080 to U+009F are the pairs C2 80 to C2 9F, which the
            // single-byte check above lets through. C2 A0 is the first pair allowed. The text was
            // found valid above, so a C2 byte is always a lead byte here.
            const bool c1 =
                b == 0xC2 && i + 1 < safe.size() && static_cast<unsigned char>(safe[i + 1]) < 0xA0;
            require(!c1, "terminal_safe drops C1", bytes);
        }
        require(common::terminal_safe(safe, mode) == safe, "terminal_safe is idempotent", bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_text(data, size);
    // Computed once on the raw bytes, because it decides which trim checks apply and whether lossy
    // decoding must leave the input as it is.
    const bool valid = common::is_valid_utf8(bytes);
    check_trim(bytes, valid);

    const auto lossy = common::lossy_utf8(bytes);
    require(common::is_valid_utf8(lossy), "lossy_utf8 gives valid UTF-8", bytes);
    require(!valid || lossy == bytes, "lossy_utf8 keeps valid text unchanged", bytes);
    require(common::lossy_utf8(lossy) == lossy, "lossy_utf8 is idempotent", bytes);
    // Invalid input gets a second pass in its lossy form, so the checks for valid text run on
    // every input. For valid input the lossy form equals the bytes and a second pass would repeat
    // the first.
    if (!valid) {
        check_trim(lossy, true);
    }

    // The first byte also picks the cut length, 0 to 63. Empty input has no first byte to read and
    // uses 0.
    check_cutting(lossy, size == 0 ? 0 : data[0] % 64);
    check_lower(lossy);
    // Takes the raw bytes, not the lossy form, so the function must also cope with invalid UTF-8.
    check_terminal_safe(bytes);
    return 0;
}
