#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        UniqueFd moved(std::move(read_end));
        EXPECT_FALSE(read_end);
        EXPECT_EQ(moved.get(), fds[0]);
        moved = std::move(write_end); // closes the read end, takes the write end
        EXPECT_FALSE(is_open(fds[0]));
        EXPECT_TRUE(is_open(fds[1]));
        EXPECT_EQ(moved.release(), fds[1]);
    }
    EXPECT_TRUE(is_open(fds[1])); // released: ours to close
    ::close(fds[1]);
}

TEST(ReadRegularFile, ReadsEveryByte) {
    TempDir dir;
    const std::string bytes = std::string("a\0b\xff\n", 5) + std::string(300000, 'x');
    write_file(dir / "data", bytes);
    write_file(dir / "empty", "");
    fs::create_symlink(dir / "data", dir / "link");
    EXPECT_EQ(read_regular_file(dir / "data", kNoSizeLimit).value(), bytes);
    EXPECT_EQ(read_regular_file(dir / "link", kNoSizeLimit).value(), bytes);
    EXPECT_EQ(read_regular_file(dir / "empty", 0).value(), "");

    const UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(read_regular_file_at(dir_fd.get(), "data", kNoSizeLimit).value(), bytes);
    // A file whose size the kernel does not know up front is still read to its end.
    const auto status = read_regular_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(ReadRegularFile, SizeLimitIsInclusive) {
    TempDir dir;
    write_file(dir / "ten", "0123456789");
    EXPECT_EQ(read_regular_file(dir / "ten", 10).value(), "0123456789");
    const auto over = read_regular_file(dir / "ten", 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), FileReadErrc::too_large);
    EXPECT_EQ(over.error().message(), "file larger than the size limit");
}

TEST(ReadRegularFile, RefusesAnythingButARegularFileWithoutWaiting) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::error_code want;
    };
    const Case cases[] = {
        {dir / "missing", {ENOENT, std::system_category()}},
        {dir / "sub", {EISDIR, std::system_category()}},
        {dir / "fifo", FileReadErrc::not_regular}, // no writer: an open without O_NONBLOCK hangs
        {"/dev/zero", FileReadErrc::not_regular},  // endless
        {"/dev/null", FileReadErrc::not_regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = std::chrono::steady_clock::now();
        const auto result = read_regular_file(c.path, kNoSizeLimit);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want) << result.error().message();
    }
    EXPECT_EQ(make_error_code(FileReadErrc::not_regular).message(), "not a regular file");
}

// Names in `dir`, for checking that no temporary file is left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, WritesTheWholeFileAndLeavesNothingElse) {
    TempDir tmp;
    const auto target = tmp / "marker.txt";
    replace_file(target, "first\n");
    EXPECT_EQ(testing::read_file(target), "first\n");
    const std::string big(1 << 20, 'x'); // more than one write may take into a pipe-sized buffer
    replace_file(target, big);
    EXPECT_EQ(testing::read_file(target), big);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"marker.txt"});
    // A relative name is replaced in the working directory.
    const auto saved = fs::current_path();
    fs::current_path(tmp.path());
    replace_file("relative.txt", "r");
    fs::current_path(saved);
    EXPECT_EQ(testing::read_file(tmp / "relative.txt"), "r");
}

TEST(ReplaceFile, NeverWritesThroughALinkOrOverSomethingElse) {
    TempDir tmp;
    write_file(tmp / "victim", "kept");
    fs::create_symlink(tmp / "victim", tmp / "link");
    fs::create_directory(tmp / "dir");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "dir", "fifo"}) {
        SCOPED_TRACE(name);
        try {
            replace_file(tmp / name, "new");
            ADD_FAILURE() << "no error";
        } catch (const ToolError& error) {
            EXPECT_EQ(error.message(), "write " + (tmp / name).string());
        }
    }
    EXPECT_EQ(testing::read_file(tmp / "victim"), "kept");
    EXPECT_TRUE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dir", "fifo", "link", "victim"}));
}

TEST(WriteAll, ReportsTheDescriptorsError) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const UniqueFd write_end(fds[1]);
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    try {
        write_all(write_end.get(), "x");
        ADD_FAILURE() << "no error";
    } catch (const std::error_code& error) {
        EXPECT_EQ(error.value(), EPIPE);
    }
    ::signal(SIGPIPE, old);
}

TEST(UnixNow, IsTheWallClockInWholeSeconds) {
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    const auto now = unix_now();
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

} // namespace
} // namespace tavrin::common
