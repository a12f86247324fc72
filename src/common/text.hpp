// Unicode-aware text helpers shared by every subcommand: trimming, lossy decoding, counting and
// cutting by characters, and lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::common {

// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Removes leading and trailing White_Space characters. Any bytes are accepted: trimming stops at
// the first invalid sequence from either end.
std::string_view trim(std::string_view text) noexcept;

// One character read from UTF-8 bytes.
struct Utf8Char {
    char32_t code_point; // U+FFFD when the bytes are not a valid character
    std::size_t length;  // bytes taken: the character's, or the maximal invalid subpart's (>= 1)
    bool valid;
    bool cut; // not valid only because the bytes end inside a character that was valid so far
};

// Decodes the character that starts at byte `at` (< bytes.size()), following the Unicode
// "maximal subpart" practice for invalid sequences. The one UTF-8 decoder of the program.
Utf8Char decode_utf8(std::string_view bytes, std::size_t at) noexcept;

struct Utf8Scan {
    bool valid = true;
    // Bytes at the end that begin a character the text cuts short (valid so far): a caller that
    // reads in chunks prepends them to the next chunk. Text ends valid only when this is 0.
    std::size_t incomplete_tail = 0;
};

// Checks `bytes` as UTF-8, with a fast path over ASCII.
Utf8Scan scan_utf8(std::string_view bytes) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of characters (code points) in valid UTF-8 text.
std::size_t char_count(std::string_view text) noexcept;

// The first `n` characters of valid UTF-8 text (all of it when it is shorter).
std::string_view take_chars(std::string_view text, std::size_t n) noexcept;

// Full Unicode lower-case mapping of valid UTF-8 text (U+0130 becomes "i" U+0307, a final capital
// sigma becomes U+03C2).
std::string to_lower(std::string_view text);

// Only A-Z and a-z changed; every other byte is kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

} // namespace tavrin::common
