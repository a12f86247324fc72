// Text helpers over UTF-8 byte strings; utf8proc supplies the case tables.
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utf8proc.h>

namespace tavrin::common {

// Works on UTF-8 bytes through one decoder: decode_utf8 checks and decodes a single character, and
// scanning, trimming, lossy decoding and lower-casing advance by the length it reports. That
// length is at least 1 even for bad input, which is what makes those loops end. decode_before
// reads backwards by finding a likely start and decoding forwards from it. Counting and cutting
// skip the decoder and look only at lead bytes, so they rely on valid text. The views that trim
// and take_chars return point into the caller's bytes.
bool is_white_space(char32_t cp) noexcept {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Takes from the lead byte how many continuation bytes must follow, then checks and folds them in
// one at a time. The first byte is read without a bounds check, so `at` must lie inside the text.
Utf8Char decode_utf8(std::string_view bytes, std::size_t at) noexcept {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    if (b0 < 0x80) {
        return {b0, 1, true, false};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // The range allowed for the next byte. Only the first continuation byte is ever narrowed: E0
    // and F0 raise the floor to bar overlong forms, ED lowers the ceiling to bar surrogates, and
    // F4 lowers it to bar values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        // Stray continuation bytes, C0 and C1 (which could only be overlong) and F5 upwards cannot
        // begin a character, so just this byte is taken.
        return {0xFFFD, 1, false, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (at + k >= bytes.size()) {
            return {0xFFFD, k, false, true};
        }
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        if (b < lo || b > hi) {
            // The offending byte is not counted, as it may begin a character itself: E2 41 gives
            // length 1, and the next call reads 41 as "A".
            return {0xFFFD, k, false, false};
        }
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true, false};
}

Utf8Scan scan_utf8(std::string_view bytes) noexcept {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word = 0;
            // Tests eight bytes at once, since a high bit set in any of them means non-ASCII.
            // memcpy permits any alignment, and byte order does not matter to the mask.
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto c = decode_utf8(bytes, i);
        if (!c.valid) {
            // A character is cut only by the end of the input, so everything from i on is the
            // tail: 61 E2 82 gives a tail of 2.
            return c.cut ? Utf8Scan{true, n - i} : Utf8Scan{false, 0};
        }
        i += c.length;
    }
    return {true, 0};
}

namespace {

// Decodes the character that ends just before `end`. Whatever the bytes, the result never
// reaches past `end` or before the start: when no character ends exactly at `end`, the last byte
// is taken as one invalid unit.
Utf8Char decode_before(std::string_view s, std::size_t end) noexcept {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, because a character has no more than four
    // bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
    }
    const auto d = decode_utf8(s, start);
    // For 61 80 the walk back stops at 61, whose length of 1 ends short of `end`. Without this
    // check the caller would take the 80 for part of a valid "a".
    if (start + d.length != end) {
        return {0xFFFD, 1, false, false};
    }
    return d;
}

} // namespace

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = decode_utf8(text, begin);
        if (!d.valid || !is_white_space(d.code_point)) {
            break;
        }
        begin += d.length;
    }
    std::size_t end = text.size();
    // Bounded by `begin`, so text that is all white space, already used up from the front, gives
    // an empty view.
    while (end > begin) {
        const auto d = decode_before(text, end);
        if (!d.valid || !is_white_space(d.code_point)) {
            break;
        }
        end -= d.length;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto scan = scan_utf8(bytes);
    // A character cut short at the end still leaves `valid` true, so the tail has to be tested as
    // well.
    return scan.valid && scan.incomplete_tail == 0;
}

// The number of bytes is chosen by the size of `cp` alone, so the caller must pass a real
// character value: no surrogate, and nothing above U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Going byte by byte cannot damage UTF-8, as every byte of a multi-byte character is 0x80 or
    // above. The explicit ranges also keep the result independent of the locale.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_utf8(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += d.length;
    }
    return out;
}

std::size_t char_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (const char c : text) {
        // Every byte except a continuation byte (10xxxxxx) starts a character, so counting those
        // counts characters.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string_view take_chars(std::string_view text, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Tested on reaching the next lead byte, not right after the decrement, so that the
            // last kept character retains its continuation bytes: two characters of "né!" end at
            // byte 3.
            if (n == 0) {
                break;
            }
            --n;
        }
    }
    return text.substr(0, i);
}

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Letters and symbols that are cased without being Lu, Ll or Lt: DerivedCoreProperties'
// Other_Lowercase and Other_Uppercase (Unicode 15).
constexpr Range kOtherCased[] = {
    {0xAA, 0xAA},       {0xBA, 0xBA},       {0x2B0, 0x2B8},     {0x2C0, 0x2C1},
    {0x2E0, 0x2E4},     {0x345, 0x345},     {0x37A, 0x37A},     {0x10FC, 0x10FC},
    {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},
    {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},
    {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780},
    {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D},
    {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

// Word_Break MidLetter, MidNumLet and Single_Quote: case-ignorable whatever their category.
constexpr char32_t kMidLetters[] = {0x27,
                                    0x2E,
                                    0x3A,
                                    0xB7,
                                    0x387,
                                    0x55F,
                                    0x5F4,
                                    0x2018,
                                    0x2019,
                                    0x2024,
                                    0x2027,
                                    0xFE13,
                                    0xFE52,
                                    0xFE55,
                                    0xFF07,
                                    0xFF0E,
                                    0xFF1A};

bool is_cased(char32_t cp) noexcept {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) {
        return true;
    }
    return std::any_of(std::begin(kOtherCased), std::end(kOtherCased), [cp](const Range& r) {
        return cp >= r.first && cp <= r.last;
    });
}

bool is_case_ignorable(char32_t cp) noexcept {
    // Looked up before the category, because marks such as the full stop and the apostrophe are
    // punctuation and would fail the category test below.
    if (std::find(std::begin(kMidLetters), std::end(kMidLetters), cp) != std::end(kMidLetters)) {
        return true;
    }
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
           cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_LM ||
           cat == UTF8PROC_CATEGORY_SK;
}

// Final_Sigma: a cased character before it, with only case-ignorables between, and no such
// character after it. A character can be both cased and case-ignorable (U+02B0): cased wins.
bool is_final_sigma(std::string_view s, std::size_t at, std::size_t length) {
    bool cased_before = false;
    // Walks back from the sigma. A space or the start of the text ends the search without a cased
    // character, so a sigma standing alone is not final.
    for (std::size_t end = at; end > 0;) {
        const auto d = decode_before(s, end);
        end -= d.length;
        if (is_cased(d.code_point)) {
            cased_before = true;
            break;
        }
        if (!is_case_ignorable(d.code_point)) {
            break;
        }
    }
    if (!cased_before) {
        return false;
    }
    // Looks past ignorables for a cased character: in "ΑΣ.Β" the full stop is skipped and "Β"
    // makes the sigma non-final, while in "ΑΣ. " the space settles it as final.
    for (std::size_t i = at + length; i < s.size();) {
        const auto d = decode_utf8(s, i);
        i += d.length;
        if (is_cased(d.code_point)) {
            return false;
        }
        if (!is_case_ignorable(d.code_point)) {
            return true;
        }
    }
    return true;
}

} // namespace

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
            ++i;
            continue;
        }
        const auto d = decode_utf8(text, i);
        // Handled apart because this mapping yields two code points, while utf8proc_tolower
        // returns a single one.
        if (d.code_point == 0x130) {
            out += "i\xCC\x87";
        } else if (d.code_point == 0x3A3) {
            // The lower-case form depends on the neighbours, so the whole source text and the
            // sigma's position are passed, not just the code point.
            append_utf8(out, is_final_sigma(text, i, d.length) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out,
                        static_cast<char32_t>(
                            utf8proc_tolower(static_cast<utf8proc_int32_t>(d.code_point))));
        }
        i += d.length;
    }
    return out;
}

} // namespace tavrin::common
