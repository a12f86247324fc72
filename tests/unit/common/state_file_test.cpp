#include "common/file.hpp"
#include "common/state_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>

namespace tavrin::common {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(MarkChangedLines, MarksNewLinesAndListsTheVanishedOnes) {
    struct Case {
        std::string_view previous;
        std::string_view current;
        std::string_view want;
    };
    constexpr Case kCases[] = {
        {"a\nb\n", "a\nc\n", "a\n🆕 c\n➖ b\n"},
        // A line that is only moved is not a change.
        {"a\nb\n", "b\na\n", "b\na\n"},
        // Repeats count: the second copy of a line is new.
        {"x\n", "x\nx\n", "x\n🆕 x\n"},
        {"x\nx\n", "x\n", "x\n➖ x\n"},
        // Blank lines are lines too; text without a final line feed gets one.
        {"a\n\nb\n", "a\nb", "a\nb\n➖ \n"},
        {"", "a\n", "🆕 a\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.current);
        EXPECT_EQ(mark_changed_lines(c.previous, c.current), c.want);
    }
}

TEST(ReportState, RoundTripsAndNamesWhatIsWrong) {
    const auto bytes = encode_report_state("argon-status", "text", "line \"1\"\nline 2\n");
    EXPECT_TRUE(bytes.ends_with("}\n"));
    StateProblem problem;
    const auto stored = decode_report_state(bytes, "argon-status", problem);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->format, "text");
    EXPECT_EQ(stored->report, "line \"1\"\nline 2\n");

    struct Case {
        std::string_view bytes;
        std::string_view reason;
    };
    constexpr Case kCases[] = {
        {"", "not JSON"},
        {"{\"schema_version\":1", "not JSON"},
        {"[]", "no schema_version 1"},
        {"{\"schema_version\":\"1\"}", "no schema_version 1"},
        {"{\"schema_version\":2,\"subcommand\":\"argon-status\",\"format\":\"text\","
         "\"report\":\"\"}",
         "no schema_version 1"},
        {"{\"schema_version\":1,\"subcommand\":\"argon-status\",\"format\":\"text\"}",
         "subcommand, format or report missing"},
        {"{\"schema_version\":1,\"subcommand\":\"verify-links\",\"format\":\"text\","
         "\"report\":\"\"}",
         "kept for verify-links"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bytes);
        StateProblem why;
        EXPECT_FALSE(decode_report_state(c.bytes, "argon-status", why));
        EXPECT_EQ(why.reason, c.reason);
    }
}

// Standard output of a reader that went away: every write fails.
class FailingBuf : public std::streambuf {
protected:
    int_type overflow(int_type /*ch*/) override { return traits_type::eof(); }
};

// TAVRIN_DATA_DIR pointed at a fresh directory for one test.
class DataDirScope {
public:
    explicit DataDirScope(const fs::path& dir) {
        if (const char* old = std::getenv("TAVRIN_DATA_DIR")) {
            old_ = old;
        }
        ::setenv("TAVRIN_DATA_DIR", dir.c_str(), 1);
    }
    ~DataDirScope() {
        if (old_) {
            ::setenv("TAVRIN_DATA_DIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TAVRIN_DATA_DIR");
        }
    }
    DataDirScope(const DataDirScope&) = delete;
    DataDirScope& operator=(const DataDirScope&) = delete;

private:
    std::optional<std::string> old_;
};

std::string since_last_run(const std::string& report, SinceLast mode) {
    std::ostringstream out;
    write_since_last(out, "verify-links", "text", report, mode);
    return out.str();
}

TEST(WriteSinceLast, StoresAReportOnlyOnceTheReaderHasIt) {
    const TempDir tmp;
    const DataDirScope scope(tmp.path());
    const auto state = tmp.path() / "verify-links.since-last.json";

    EXPECT_EQ(since_last_run("a\n", SinceLast::Compare), "a\n");
    EXPECT_EQ(since_last_run("a\n", SinceLast::Compare), "");
    const auto stored_a = read_file(state);

    // The change cannot be written: the state keeps the old report...
    FailingBuf failing;
    std::ostream broken(&failing);
    write_since_last(broken, "verify-links", "text", "b\n", SinceLast::Compare);
    EXPECT_FALSE(broken.good());
    EXPECT_EQ(read_file(state), stored_a);
    // ...so the next run still reports the change, and then stores it.
    EXPECT_EQ(since_last_run("b\n", SinceLast::Compare), "🆕 b\n➖ a\n");
    EXPECT_EQ(since_last_run("b\n", SinceLast::Compare), "");

    // Off neither reads nor writes the state.
    EXPECT_EQ(since_last_run("c\n", SinceLast::Off), "c\n");
    EXPECT_EQ(since_last_run("b\n", SinceLast::Compare), "");
    // Reset prints the whole report even when it is unchanged.
    EXPECT_EQ(since_last_run("b\n", SinceLast::Reset), "b\n");
}

} // namespace
} // namespace tavrin::common
