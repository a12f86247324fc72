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
        {"\uFFFD", "\uFFFD"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_lower(c.input), c.want);
    }
}

} // namespace
} // namespace tavrin::common
