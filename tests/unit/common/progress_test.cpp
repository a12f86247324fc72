/*
 * Checks the text of the progress line and that a wait stays silent, with poll timeouts passed
 * through, when standard error is not a terminal.
 */
#include "common/progress.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tavrin::common::progress {
namespace {

using namespace std::chrono_literals;

TEST(Progress, LineNamesTheSubcommandTheWaitAndTheSeconds) {
    struct Case {
        std::string what;
        std::chrono::steady_clock::duration elapsed;
        std::size_t more;
        std::size_t columns;
        std::string want;
    };
    // The text is cut to columns - 1 characters but keeps at least one: 20 columns leave 19, and 0
    // leaves "s". Cyrillic letters count once each, not per byte, and 1500ms rounds down to 1 s.
    const Case cases[] = {
        {"ssh pixel7", 1500ms, 0, 100, "swarm-tavrin: waiting for ssh pixel7 (1 s)"},
        {"ssh pixel7", 12s, 1, 100, "swarm-tavrin: waiting for ssh pixel7 (12 s), 1 more"},
        {"ssh pixel7", 3s, 0, 20, "swarm-tavrin: waiti"},
        {"ключ", 2s, 0, 35, "swarm-tavrin: waiting for ключ (2 "},
        {"x", 2s, 0, 0, "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(render_line("swarm-tavrin", c.what, c.elapsed, c.more, c.columns), c.want);
    }
}

TEST(Progress, NothingIsShownWhenStandardErrorIsNotATerminal) {
    if (::isatty(STDERR_FILENO) == 1) {
        GTEST_SKIP() << "standard error is a terminal";
    }
    begin("topics");
    EXPECT_FALSE(active());
    Wait wait("anything");
    EXPECT_EQ(wait.poll_timeout(5000), 5000);
    // A negative timeout becomes 0, so poll would not block forever.
    EXPECT_EQ(wait.poll_timeout(-3), 0);
    end();
}

} // namespace
} // namespace tavrin::common::progress
