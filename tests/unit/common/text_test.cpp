#include "common/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tavrin::common {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    constexpr Case kCases[] = {
        {"  a  ", "a"},
        {"\u00a0a\u2003", "a"},
        {"\t\n\v\f\r a b \u0085\u1680\u2028\u2029\u202f\u205f\u3000", "a b"},
        {"", ""},
        {" \u3000 ", ""},
        // Not White_Space: zero width space, BOM, Mongolian vowel separator.
        {"\u200ba\u200b", "\u200ba\u200b"},
        {"\ufeffa", "\ufeffa"},
        {"\u180ea", "\u180ea"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim(c.input), c.want);
    }
}

// Header values and other outside bytes reach trim unchecked: it must stay inside its input.
TEST(Trim, StopsAtInvalidBytesAndNeverLeavesItsInput) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    constexpr Case kCases[] = {
        {"a\xe2\x80\x83\x80", "a\xe2\x80\x83\x80"}, // a stray continuation after an em space
        {"\xe2\x80\x83\x80", "\x80"},
        {"\x80\x80\x80\x80\x80 ", "\x80\x80\x80\x80\x80"},
        {" \xe2\x80", "\xe2\x80"}, // truncated sequence at the end
        {"\xe2\x80\x83", ""},
        {"\xff a \xff", "\xff a \xff"},
        {"\xc2\xa0\xc2", "\xc2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        // A copy exactly as long as the input, so that a sanitizer sees any read outside it.
        const std::string owned(c.input);
        const auto bytes = std::make_unique<char[]>(owned.size());
        std::copy(owned.begin(), owned.end(), bytes.get());
        const std::string_view view(bytes.get(), owned.size());
        const auto trimmed = trim(view);
        EXPECT_EQ(trimmed, c.want);
        EXPECT_GE(trimmed.data(), view.data());
        EXPECT_LE(trimmed.data() + trimmed.size(), view.data() + view.size());
    }
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    constexpr Case kCases[] = {
        {"plain", "plain"},
        {"a\xffz", "a\uFFFDz"},
        {"\xe2\x82", "\uFFFD"}, // truncated sequence: one replacement
        {"\xe2\x82z", "\uFFFDz"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},           // overlong: each byte
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"}, // surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xd0\x96", "\u0416"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(lossy_utf8(c.input), c.want);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.want);
    }
}

TEST(Chars, CountAndCutByCodePoints) {
    EXPECT_EQ(char_count("Ёж🙂"), 3u);
    EXPECT_EQ(take_chars("Ёж🙂x", 3), "Ёж🙂");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    EXPECT_EQ(take_chars("ab", 0), "");
}

TEST(ToLower, FullUnicodeMapping) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    constexpr Case kCases[] = {
        {"DATA/Map.BMP", "data/map.bmp"},
        {"АЁЯ", "аёя"},
        {"\u0130", "i\u0307"},
        {"ΟΔΟΣ", "οδος"},
        {"Σ", "σ"},
        {"ΣΑ", "σα"},
        // Final sigma: a cased character before (case-ignorables between), none after.
        {"\u24B6\u03A3", "\u24D0\u03C2"},   // Ⓐ is cased (Other_Uppercase)
        {"A\u03A3\u24B7", "a\u03C3\u24D1"}, // so is the Ⓑ after
        {"\u00AA\u03A3", "\u00AA\u03C2"},   // ª (Other_Lowercase)
        {"\u02B0\u03A3", "\u02B0\u03C2"},   // ʰ: cased and case-ignorable
        {"A\u02B0\u03A3", "a\u02B0\u03C2"},
        {"\u03A3\u02B0", "\u03C3\u02B0"},       // nothing cased before
        {"A\u03A3\u02B0", "a\u03C3\u02B0"},     // ʰ after is cased
        {"A\uFF0E\u03A3", "a\uFF0E\u03C2"},     // fullwidth full stop: MidNumLet
        {"A\u0387\u03A3 B", "a\u0387\u03C2 b"}, // ano teleia: MidLetter
        {"A\u03A3\u0301", "a\u03C2\u0301"},     // a combining accent after
        {"A\u03A3'B", "a\u03C3'b"},
        {"A\u03A31", "a\u03C21"},
        {"1\u03A3", "1\u03C3"},
        {"\uFFFD", "\uFFFD"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_lower(c.input), c.want);
    }
}

TEST(ScanUtf8, ReportsInvalidBytesAndCharactersCutAtTheEnd) {
    struct Case {
        std::string bytes;
        bool valid;
        std::size_t tail;
    };
    const Case cases[] = {
        {"plain ascii text longer than eight bytes", true, 0},
        {"ключ ✅ 🩺", true, 0},
        {"abc\xD0", true, 1},              // first byte of "к"
        {"abcdefgh\xF0\x9F\xA9", true, 3}, // 🩺 without its last byte
        {"\xF0\x9F\xA9\xBA", true, 0},
        {"\xC0\xAF", false, 0},             // overlong
        {"\xED\xA0\x80", false, 0},         // surrogate
        {"\xF4\x90\x80\x80", false, 0},     // beyond U+10FFFF
        {"aaaaaaaa\xFFzzzzzzzz", false, 0}, // invalid byte after the fast path
        {"\xE2\x9C"
         "abcdefghij",
         false,
         0}, // cut character in the middle
        {std::string("nul\0inside", 10), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto scan = scan_utf8(c.bytes);
        EXPECT_EQ(scan.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(scan.incomplete_tail, c.tail);
        }
    }
}

TEST(DecodeUtf8, DecodesOneCharacterOrItsMaximalInvalidSubpart) {
    struct Case {
        std::string_view bytes;
        std::size_t at;
        char32_t code_point;
        std::size_t length;
        bool valid;
        bool cut;
    };
    constexpr Case kCases[] = {
        {"a", 0, U'a', 1, true, false},
        {"x\u00e9", 1, U'\u00e9', 2, true, false},
        {"\u20ac", 0, U'\u20ac', 3, true, false},
        {"\U0001F6F0", 0, U'\U0001F6F0', 4, true, false},
        {"\xff", 0, 0xFFFD, 1, false, false},
        {"\xC0\xAF", 0, 0xFFFD, 1, false, false},     // overlong lead
        {"\xED\xA0\x80", 0, 0xFFFD, 1, false, false}, // surrogate: only 80..9F after ED
        {"\xE2\x82(", 0, 0xFFFD, 2, false, false},    // cut by a non-continuation byte
        {"\xF0\x9F\x9B", 0, 0xFFFD, 3, false, true},  // cut by the end of the bytes
        {"ab\xE2", 2, 0xFFFD, 1, false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bytes);
        const auto d = decode_utf8(c.bytes, c.at);
        EXPECT_EQ(d.code_point, c.code_point);
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.valid, c.valid);
        EXPECT_EQ(d.cut, c.cut);
    }
}

TEST(DecodeUtf8, AgreesWithTheValidityCheckOnEveryTwoByteSequence) {
    // Decoding a whole text character by character is valid exactly when the text is.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char raw[2] = {static_cast<char>(a), static_cast<char>(b)};
            const std::string_view bytes(raw, 2);
            bool valid = true;
            for (std::size_t i = 0; i < bytes.size();) {
                const auto d = decode_utf8(bytes, i);
                valid = valid && d.valid;
                i += d.length;
            }
            ASSERT_EQ(valid, is_valid_utf8(bytes)) << a << " " << b;
        }
    }
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("MERGED Ünï 42 _Z@["), "merged Ünï 42 _z@[");
    EXPECT_EQ(ascii_upper("open ёж `a{z"), "OPEN ёж `A{Z");
}

} // namespace
} // namespace tavrin::common
