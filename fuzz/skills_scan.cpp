// The skill-file scanners on any bytes, each checked against a plain model: the chunked UTF-8
// check against the whole-text one, fence counting against a line-by-line count, and the key-leak
// test against a rescan of every occurrence.
// Input: one byte choosing the key prefix ("sk-", "AIzaSy", else the next 1..4 bytes) and the
// chunk size, then the text.
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "local/fleet_skills.hpp"
#include "tavrin_config.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace tavrin;
using fuzz::require;

// The streaming use: each chunk scanned after the cut-short tail of the one before.
bool chunked_utf8(std::string_view bytes, std::size_t chunk) {
    // Holds the bytes of a character that the end of a chunk cut in two; they go in front of the
    // next piece.
    std::string carried;
    while (!bytes.empty()) {
        // The chunk size must be at least 1, or nothing is removed and the loop never ends. The
        // caller passes 1 to 16.
        const auto piece = bytes.substr(0, chunk);
        bytes.remove_prefix(piece.size());
        const std::string buffer = carried + std::string(piece);
        const auto scan = common::scan_utf8(buffer);
        if (!scan.valid) {
            return false;
        }
        require(scan.incomplete_tail < 4 && scan.incomplete_tail <= buffer.size(),
                "a cut-short tail is part of one character",
                buffer);
        // With chunk size 1, the bytes C3 A9 take two rounds: the first leaves a tail of one byte,
        // the second scans both together and leaves none.
        carried = buffer.substr(buffer.size() - scan.incomplete_tail);
    }
    // Bytes still carried at the end belong to a character that was never completed, so the text
    // is invalid.
    return carried.empty();
}

// Character by character through the decoder, without the fast path over ASCII.
bool plain_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = common::decode_utf8(text, i);
        if (!c.valid) {
            return false;
        }
        i += c.length;
    }
    return true;
}

// Decodes the character at `i` and moves `i` past it. The text must be valid UTF-8 and `i` inside
// it, because the lead byte alone decides how many bytes are read. For E2 80 83 the length is 3,
// the mask 0x7F >> 3 is 0x0F, and the value grows from 2 to 0x80 to 0x2003.
char32_t decode(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = lead < 0x80 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    return cp;
}

// Counts lines, not fences: a line adds at most one, and only if three backticks are the first
// thing after its white space.
std::size_t model_fences(std::string_view text) {
    std::size_t count = 0;
    for (const auto& line : fuzz::split(text, '\n')) {
        std::size_t i = 0;
        while (i < line.size()) {
            auto next = i;
            if (!common::is_white_space(decode(line, next))) {
                break;
            }
            // `i` moves only past white space, so after the break it still points at the start of
            // the first other character.
            i = next;
        }
        count += std::string_view(line).substr(i).starts_with("```") ? 1 : 0;
    }
    return count;
}

bool is_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool model_key_leak(std::string_view text, std::string_view prefix) {
    // An empty prefix matches everywhere and would move the search below by 0 bytes, so the loop
    // could run forever.
    if (prefix.empty()) {
        return false;
    }
    // The search resumes right after the prefix, not after the run that follows it, so a second
    // prefix inside that run is judged as well.
    for (auto at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + prefix.size())) {
        // A prefix inside a longer word does not count: "sk-" in "task-" follows the letter a. A
        // hyphen before it is not a word character and does not rule it out.
        if (at > 0 && is_word(static_cast<unsigned char>(text[at - 1]))) {
            continue;
        }
        std::size_t end = at + prefix.size(), digits = 0, uppers = 0, hyphens = 0;
        for (; end < text.size(); ++end) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (!is_word(c) && c != '-') {
                break;
            }
            digits += c >= '0' && c <= '9';
            uppers += c >= 'A' && c <= 'Z';
            hyphens += c == '-';
        }
        // Lower-case names joined by hyphens are not keys: "my-long-skill-file-name" has 23
        // characters but three hyphens and no digit or capital. One digit or capital is enough to
        // end this exception.
        const bool slug = digits == 0 && uppers == 0 && hyphens >= 2;
        if (end - at - prefix.size() >= 20 && !slug) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader reader(fuzz::as_text(data, size));
    // The low two bits choose the prefix, the next two its length in the default case, and the
    // high four the chunk size. For 0x36 the prefix is the next 2 bytes and the chunk size is 4.
    const auto control = reader.byte();
    std::string prefix;
    switch (control % 4) {
    case 0:
        prefix = config::kKeyPrefixShort;
        break;
    case 1:
        prefix = config::kKeyPrefixLong;
        break;
    default:
        for (int i = 0, n = 1 + (control >> 2) % 4; i < n; ++i) {
            // The reader gives 0 once the input runs out, so the prefix has its full length even
            // for short input.
            prefix += static_cast<char>(reader.byte());
        }
    }
    const std::size_t chunk = 1 + (control >> 4);
    // The copy is made after the prefix bytes are taken, and it must outlive `text`, which points
    // into it.
    const fuzz::ExactCopy copy(reader.rest());
    const auto text = copy.view();

    const bool valid = plain_utf8(text);
    require(common::is_valid_utf8(text) == valid,
            "the fast UTF-8 check agrees with the plain one",
            text);
    require(chunked_utf8(text, chunk) == valid, "chunked UTF-8 checking agrees", text);

    require(local::has_key_leak(text, prefix) == model_key_leak(text, prefix),
            "the key-leak test agrees with a rescan",
            prefix + "|" + std::string(text));

    // The fence model decodes without checking, so both counts run on the lossy form, which is
    // valid UTF-8.
    const auto lossy = common::lossy_utf8(text);
    require(local::count_fence_lines(lossy) == model_fences(lossy),
            "the fence count agrees with a line-by-line count",
            lossy);
    return 0;
}
