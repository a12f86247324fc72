/*
 * Checks three functions that make program activity fit to print as a debug trace: one decides
 * from a setting whether tracing is on, one masks a line of text, and one renders a program with
 * its arguments as shell text. Each test walks a table and compares whole results, so a single
 * extra or lost byte fails. The masking takes part of its input from environment variables, which
 * is why that test sets them before its loop.
 */
#include "common/trace.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::common {
namespace {

using testing::ScopedEnv;

TEST(DebugRequested, SetNotBlankAndNotZero) {
    struct Case {
        std::optional<std::string> value;
        bool want;
    };
    // Blanks around the value are dropped before it is compared with "0", and the comparison is by
    // text, not by number: " 0 " is off while "00" is on.
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {" \t", false},
        {"0", false},
        {" 0 ", false},
        {"1", true},
        {"yes", true},
        {"00", true},
        {"false", true}, // any other word asks for it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(debug_requested(c.value), c.want);
    }
}

TEST(TraceSafe, DropsUserInfoMasksSecretsAndControlCharacters) {
    // trace_safe is not handed the secrets, so these guards must live through the loop. The value
    // has blanks around it that the text to mask lacks: searching for it untrimmed would find
    // nothing.
    const ScopedEnv token("GITHUB_TOKEN", " supersecretvalue ");
    const ScopedEnv short_key("SLSKD_API_KEY", "abc");
    const ScopedEnv gh("GH_TOKEN", "");
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    constexpr Case kCases[] = {
        {"GET http://user:pw@h/p", "GET http://h/p"},
        {"via https://a:b@proxy:3128 (from HTTPS_PROXY)",
         "via https://proxy:3128 (from HTTPS_PROXY)"},
        {"http://u@a/ and socks5://x:y@b:1080", "http://a/ and socks5://b:1080"},
        // An "@" after the authority belongs to the path or query.
        {"http://h/p?mail=a@b", "http://h/p?mail=a@b"},
        {"mail user@host stays", "mail user@host stays"},
        {"://x@y without a scheme", "://x@y without a scheme"},
        {"Authorization: Bearer abcdefgh12345", "Authorization: Bear…"},
        {"GET http://h/x?token=abcdef123456", "GET http://h/x?token=abcd…"},
        // The values of the secret variables, trimmed, wherever they stand; short ones are left.
        {"path/supersecretvalue/x supersecretvalue", "path/supe…/x supe…"},
        {"abc stays", "abc stays"},
        // One line each: no line feed, no escape sequence gets through.
        {"a\nb\x1b[31mc", "a\uFFFDb\uFFFD[31mc"},
        {"bad \xff byte", "bad \uFFFD byte"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trace_safe(c.input), c.want);
    }
}

TEST(CommandLineText, QuotesWhatAShellWouldReadOtherwiseAndCutsLongWords) {
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::string want;
    };
    const std::string long_word(250, 'a');
    // "é" is two bytes: the cut at 200 bytes falls inside the 100th one and steps back.
    std::string accented = "b";
    // 120 repeats make 1 + 240 = 241 bytes, well past the limit. The 100th "é" takes the bytes at
    // 199 and 200, so the expected 199 bytes are "b" and 99 whole characters.
    for (int i = 0; i < 120; ++i) {
        accented += "é";
    }
    const Case cases[] = {
        {"git",
         {"-C", "/repo", "rev-parse", "--short", "HEAD"},
         "git -C /repo rev-parse --short HEAD"},
        {"ssh",
         {"-o", "BatchMode=yes", "pixel7", "echo hi; exit 1"},
         "ssh -o BatchMode=yes pixel7 'echo hi; exit 1'"},
        {"sh", {"it's", "", "$HOME", "a*"}, "sh 'it'\\''s' '' '$HOME' 'a*'"},
        {"/opt/my tool", {"user@host:22", "a,b=c%d+e"}, "'/opt/my tool' user@host:22 a,b=c%d+e"},
        {"echo", {long_word}, "echo " + std::string(200, 'a') + "…"},
        {"echo", {accented}, "echo " + accented.substr(0, 199) + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(command_line_text(c.program, c.arguments), c.want);
    }
}

} // namespace
} // namespace tavrin::common
