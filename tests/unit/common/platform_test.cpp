// The system-call wrappers behave the same whichever path the build compiled (the Linux fast
// path by default, the portable POSIX one with TAVRIN_PORTABLE=ON).
#include "common/fd.hpp"
#include "common/platform.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

namespace tavrin::common {
namespace {

using testing::TempDir;
using testing::write_file;

bool close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

TEST(Platform, PipeEndsAreCloseOnExecAndCarryBytes) {
    int fds[2];
    ASSERT_TRUE(make_cloexec_pipe(fds));
    const UniqueFd read_end(fds[0]);
    const UniqueFd write_end(fds[1]);
    EXPECT_TRUE(close_on_exec(read_end.get()));
    EXPECT_TRUE(close_on_exec(write_end.get()));
    EXPECT_FALSE(non_blocking(read_end.get()));
    ASSERT_EQ(::write(write_end.get(), "ab", 2), 2);
    char got[2] = {};
    ASSERT_EQ(::read(read_end.get(), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "ab");
}

TEST(Platform, TcpSocketIsCloseOnExecAndNonBlocking) {
    const auto socket = open_tcp_socket(AF_INET);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(close_on_exec(socket.get()));
    EXPECT_TRUE(non_blocking(socket.get()));
}

// A connected pair on loopback whose accepting end is closed at once.
struct Orphaned {
    UniqueFd client;
};

Orphaned connect_then_drop_peer() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    EXPECT_TRUE(accepted);
    // With unread data in its queue the closing end answers with a reset, so the writer's next
    // sends fail with EPIPE or ECONNRESET instead of being buffered.
    EXPECT_EQ(::write(client.get(), "x", 1), 1);
    ::usleep(20000);
    accepted.reset();
    return {std::move(client)};
}

TEST(Platform, SendToAGonePeerFailsWithoutSigpipe) {
    // SIGPIPE at its default action would end this test process.
    struct sigaction before {};
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &fatal, &before), 0);
    auto pair = connect_then_drop_peer();
    ssize_t sent = 0;
    int error = 0;
    for (int i = 0; i < 50 && sent >= 0; ++i) {
        sent = send_no_sigpipe(pair.client.get(), "hello", 5);
        error = errno;
        ::usleep(2000);
    }
    EXPECT_LT(sent, 0);
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
    // No SIGPIPE is left pending for the thread to take later.
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(Platform, PidfdsOnlyWhereTheBuildHasThem) {
    const pid_t self = ::getpid();
    const auto pidfd = open_pidfd_linux(self);
    if (!pidfds_supported()) {
        EXPECT_FALSE(pidfd);
        EXPECT_EQ(errno, ENOSYS);
    } else if (!pidfd) {
        // An old kernel or a seccomp filter: the callers poll instead.
        EXPECT_TRUE(errno == ENOSYS || errno == EPERM) << errno;
    }
}

TEST(Platform, DirectoryEntriesAreListedOnceWithTheirTypes) {
    const TempDir dir;
    write_file(dir / "a.txt", "a");
    write_file(dir / "sub/b.txt", "b");
    write_file(dir / "sub/deeper/c.txt", "c");
    ASSERT_EQ(::symlink("a.txt", (dir / "link").c_str()), 0);
    for (int i = 0; i < 300; ++i) { // more than one getdents64 buffer of long names
        write_file(dir / ("many/" + std::string(100, 'n') + std::to_string(i)), "");
    }

    // Lists nested directories from inside the visitor, as a recursive walk does.
    std::map<std::string, unsigned char> seen;
    const auto list = [&](auto& self, int fd, const std::string& prefix) -> void {
        for_each_dir_entry(fd, [&](const char* name, unsigned char type) {
            const std::string path = prefix + name;
            EXPECT_TRUE(seen.emplace(path, type).second) << path << " listed twice";
            struct stat info {};
            ASSERT_EQ(::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW), 0) << path;
            if (S_ISDIR(info.st_mode)) {
                const UniqueFd child(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                ASSERT_TRUE(child);
                self(self, child.get(), path + "/");
            }
        });
    };
    const UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    list(list, root.get(), "");

    EXPECT_EQ(seen.size(), 7U + 300U);
    for (const auto& [path, type] :
         std::map<std::string, unsigned char>{{"a.txt", DT_REG},
                                              {"link", DT_LNK},
                                              {"sub", DT_DIR},
                                              {"sub/b.txt", DT_REG},
                                              {"sub/deeper", DT_DIR},
                                              {"sub/deeper/c.txt", DT_REG}}) {
        ASSERT_TRUE(seen.contains(path)) << path;
        // Some file systems do not fill in the type; the walkers stat those entries.
        if (seen[path] != DT_UNKNOWN) {
            EXPECT_EQ(seen[path], type) << path;
        }
    }
    EXPECT_FALSE(seen.contains(".") || seen.contains(".."));

    // The caller's descriptor is left open and still usable.
    struct stat info {};
    EXPECT_EQ(::fstatat(root.get(), "a.txt", &info, 0), 0);
}

} // namespace
} // namespace tavrin::common
