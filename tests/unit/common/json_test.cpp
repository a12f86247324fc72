/*
 * Pins down how JSON text is read, written and queried. Parsing is checked through parse_json(),
 * which yields either a value or an error with a message; writing through to_json_compact() and
 * to_json_pretty(), compared byte for byte; and member lookup through helpers that answer "absent"
 * instead of failing. The double cases join both directions, since each finite number is written,
 * compared and parsed back. The tests share no state and can run in any order.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::common {
namespace {

TEST(JsonRead, AcceptsOneValueWithJsonWhiteSpace) {
    const auto v = parse_json(" \t\r\n{\"a\":1,\"a\":2} \n");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ((*v)["a"], 2); // last duplicate wins
}

TEST(JsonRead, RejectsWhatTheConventionsForbid) {
    // The entries with a NUL byte give their length explicitly, because a view built from a bare
    // literal would stop at the first NUL and test a shorter, possibly valid text.
    const std::string_view bad[] = {
        "",
        "{} x",
        "\xEF\xBB\xBF{}", // byte order mark
        "\"\xff\"",       // invalid UTF-8
        "[1,]",
        "01",
        "NaN",
        "\v1",          // vertical tab is not JSON white space
        "\"\\ud800\"",  // lone surrogate
        {"1\0junk", 6}, // nothing after the value, not even past a NUL byte
        {"{}\0", 3},
        {" [1]\n\0", 6},
        {"\0", 1},
        {"\"a\0b\"", 5},
    };
    for (const auto text : bad) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_FALSE(parse_json(text));
    }
    const auto nul = parse_json(std::string_view("[1]\n \0x", 7));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message,
              "parse error at line 2, column 2: syntax error while parsing "
              "value - unexpected NUL byte; expected end of input");
}

TEST(JsonRead, NestsAtMost128Levels) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_TRUE(parse_json(nested(128)));
    EXPECT_FALSE(parse_json(nested(129)));
    // Depth this far past the limit must come back as an ordinary parse failure, not exhaust the
    // stack.
    EXPECT_FALSE(parse_json(nested(100000)));
}

TEST(JsonRead, TypesNumbers) {
    // The first number is 2^64 - 1, the largest a 64-bit unsigned integer holds; the last is one
    // more and so falls back to a double. A fraction or an exponent makes a float even when the
    // value is whole, as in 1.0 and 1e3.
    const auto v = parse_json("[18446744073709551615,-1,1.0,1e3,18446744073709551616]");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
    EXPECT_TRUE((*v)[2].is_number_float());
    EXPECT_TRUE((*v)[3].is_number_float());
    EXPECT_TRUE((*v)[4].is_number_float());
}

TEST(JsonWrite, CompactAndPrettyWithKeysInByteOrder) {
    JsonValue v = JsonValue::object();
    v["b"] = 1;
    v["a"] = JsonValue::array({true, nullptr, "x"});
    v["\xc3\xa9"] = JsonValue::object();
    v["Z"] = JsonValue::array();
    // Keys were added as b, a, é, Z but come out by byte value: Z is 0x5A, a is 0x61, b is 0x62
    // and é starts with 0xC3.
    EXPECT_EQ(to_json_compact(v), R"({"Z":[],"a":[true,null,"x"],"b":1,"é":{}})");
    EXPECT_EQ(to_json_pretty(v),
              "{\n  \"Z\": [],\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"b\": 1,\n"
              "  \"é\": {}\n}");
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
    const JsonValue v = std::string("q\"b\\s/\x01\x1f\x7f\n\t\b\f\rЁ🙂");
    EXPECT_EQ(to_json_compact(v), "\"q\\\"b\\\\s/\\u0001\\u001f\x7f\\n\\t\\b\\f\\rЁ🙂\"");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
    EXPECT_EQ(to_json_compact(JsonValue(std::string("a\xff"))), "\"a\uFFFD\"");
}

TEST(JsonWrite, DoublesShortestWithPointZero) {
    struct Case {
        double value;
        std::string_view want;
    };
    // Whole numbers keep a ".0" so that they read back as floats. Plain notation still holds at
    // 1e15 and 1e-5, while 1e16 and 1.5e-7 take an exponent.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {123456.789, "123456.789"},
        {0.30000000000000004, "0.30000000000000004"},
        {0.0, "0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(to_json_compact(JsonValue(c.value)), c.want);
        // NaN and infinity are written as null, which does not read back as a number, so only
        // finite values make the round trip.
        if (std::isfinite(c.value)) {
            const auto back = parse_json(c.want);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->get<double>(), c.value);
        }
    }
}

TEST(JsonMembers, AnswerAbsentForEveryOtherShape) {
    const auto value = *parse_json(
        R"({"text":"t","empty":"","number":5,"yes":true,"no":false,"null":null,"list":["text"]})");
    ASSERT_NE(json_member(value, "number"), nullptr);
    EXPECT_EQ(*json_member(value, "number"), 5);
    EXPECT_NE(json_member(value, "null"), nullptr); // present, even as null
    EXPECT_EQ(json_member(value, "missing"), nullptr);

    ASSERT_NE(json_string_member(value, "text"), nullptr);
    EXPECT_EQ(*json_string_member(value, "text"), "t");
    for (const char* name : {"number", "yes", "null", "list", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(json_string_member(value, name), nullptr);
        EXPECT_EQ(json_string_or(value, name, "fallback"), "fallback");
    }
    // An empty string is a present string, so the fallback must not replace it.
    EXPECT_EQ(json_string_or(value, "empty", "fallback"), "");

    EXPECT_TRUE(json_member_is_true(value, "yes"));
    // Only a literal true counts; non-empty text or a non-zero number is not converted.
    for (const char* name : {"no", "text", "number", "null", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(json_member_is_true(value, name));
    }

    // The array and the string contain "text" as a value, which must not be mistaken for a member
    // name.
    for (const auto* other : {"[\"text\"]", "\"text\"", "null", "7"}) {
        SCOPED_TRACE(other);
        const auto not_object = *parse_json(other);
        EXPECT_EQ(json_member(not_object, "text"), nullptr);
        EXPECT_EQ(json_string_member(not_object, "text"), nullptr);
        EXPECT_FALSE(json_member_is_true(not_object, "text"));
    }
}

} // namespace
} // namespace tavrin::common
