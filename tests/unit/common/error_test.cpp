#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tavrin::common {
namespace {

TEST(ErrorReport, LayoutsByNumberOfCauses) {
    struct Case {
        ToolError error;
        std::string_view want;
    };
    const Case cases[] = {
        {ToolError("boom"), "Error: boom\n"},
        {ToolError::wrap("read a.res", std::make_error_code(std::errc::no_such_file_or_directory)),
         "Error: read a.res\n\nCaused by:\n    No such file or directory\n"},
        {ToolError::wrap("outer", ToolError("middle", {"inner", "root"})),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n    2: root\n"},
        {ToolError("two\nlines", {"cause\nsecond"}),
         "Error: two\nlines\n\nCaused by:\n    cause\n    second\n"},
        {ToolError("m", {"a\nb", "c"}), "Error: m\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(render_error_report(c.error), c.want);
    }
}

TEST(ErrorReport, IndicesStayRightAlignedPastNine) {
    std::vector<std::string> causes(11, "x");
    const auto report = render_error_report(ToolError("m", causes));
    EXPECT_NE(report.find("\n    9: x\n   10: x\n"), std::string::npos) << report;
}

} // namespace
} // namespace tavrin::common
