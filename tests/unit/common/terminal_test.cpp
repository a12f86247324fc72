#include "common/terminal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::common {
namespace {

TEST(TerminalSafe, ReplacesEveryControlCharacter) {
    struct Case {
        std::string input;
        LineFeeds line_feeds;
        std::string want;
    };
    const Case kCases[] = {
        {"plain Ёж 🎉", LineFeeds::Replace, "plain Ёж 🎉"},
        // Window title, screen clear, and a forged report line.
        {"a\x1b]0;owned\x07z", LineFeeds::Replace, "a\uFFFD]0;owned\uFFFDz"},
        {"x\x1b[2Jy", LineFeeds::Replace, "x\uFFFD[2Jy"},
        {"ok\r\n✅ fake", LineFeeds::Replace, "ok\uFFFD\uFFFD✅ fake"},
        {"ok\r\n✅ fake", LineFeeds::Keep, "ok\uFFFD\n✅ fake"},
        {std::string("nul\0tab\tdel\x7f", 12), LineFeeds::Keep, "nul\uFFFDtab\uFFFDdel\uFFFD"},
        // A document's own layout stays; everything else still goes.
        {std::string("a\tb\r\nc\0\x1b[1m\x7f\u0085d\n", 16),
         LineFeeds::KeepWithTabs,
         "a\tb\uFFFD\nc\uFFFD\uFFFD[1m\uFFFD\uFFFDd\n"},
        {"tab\tonly", LineFeeds::Replace, "tab\uFFFDonly"},
        // C1 controls as characters (CSI U+009B) and as a lone byte (invalid UTF-8).
        {"a\u009b2Jb\u0085c", LineFeeds::Replace, "a\uFFFD2Jb\uFFFDc"},
        {"a\x9b"
         "2J",
         LineFeeds::Replace,
         "a\uFFFD2J"},
        // The neighbours of the C1 block stay.
        {"\u007e\u00a0\u00ff", LineFeeds::Replace, "\u007e\u00a0\u00ff"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(terminal_safe(c.input, c.line_feeds), c.want);
    }
}

} // namespace
} // namespace tavrin::common
