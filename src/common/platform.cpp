// Linux fast paths and their portable POSIX counterparts; TAVRIN_HAVE_* come from
// cmake/platform.cmake.
#include "common/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#ifdef TAVRIN_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

namespace tavrin::common {

namespace {

// Returns false with errno as the failing fcntl left it. O_NONBLOCK is added to the flags read
// back, so the descriptor's other status flags survive. A build with both pipe2 and SOCK_CLOEXEC
// has no caller for this, hence maybe_unused.
[[maybe_unused]] bool set_flags(int fd, bool non_blocking) noexcept {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return false;
    }
    if (!non_blocking) {
        return true;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

bool make_cloexec_pipe(int fds[2]) noexcept {
#ifdef TAVRIN_HAVE_PIPE2
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    // Another thread's fork+exec between the two calls could inherit these ends; the program
    // starts its children with posix_spawn from one thread, so nothing does.
    if (::pipe(fds) != 0) {
        return false;
    }
    if (!set_flags(fds[0], false) || !set_flags(fds[1], false)) {
        // close() may overwrite errno, and the caller is promised the error of the fcntl that
        // failed.
        const int saved = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = saved;
        return false;
    }
    return true;
#endif
}

UniqueFd open_tcp_socket(int family) noexcept {
#ifdef TAVRIN_HAVE_SOCK_CLOEXEC
    return UniqueFd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
#else
    UniqueFd socket(::socket(family, SOCK_STREAM, 0));
    if (socket && !set_flags(socket.get(), true)) {
        // The fcntl error is kept across the close in reset(); the emptied socket then skips the
        // option below and is returned as the failure.
        const int saved = errno;
        socket.reset();
        errno = saved;
    }
#ifdef SO_NOSIGPIPE
    if (socket) {
        const int on = 1;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    }
#endif
    return socket;
#endif
}

ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size) noexcept {
#if defined(TAVRIN_HAVE_MSG_NOSIGNAL)
    return ::send(fd, data, size, MSG_NOSIGNAL);
#elif defined(SO_NOSIGPIPE)
    // Set again at each send, so a descriptor that did not come from open_tcp_socket is covered
    // too.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    return ::send(fd, data, size, 0);
#else
    // With SIGPIPE blocked, one raised by send() stays pending instead of being delivered, and can
    // be taken before the old mask returns.
    sigset_t pipe_only;
    sigset_t before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE already pending for another reason is left for its owner.
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const auto sent = ::send(fd, data, size, 0);
    // Saved at once, since the signal calls below may change errno before the caller reads it.
    const int saved = errno;
    if (sent < 0 && saved == EPIPE && !was_pending) {
        sigemptyset(&pending);
        // sigwait would block with no SIGPIPE pending, so this is checked again just before it.
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            ::sigwait(&pipe_only, &taken);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return sent;
#endif
}

// Answers for the build alone: where this is true, open_pidfd_linux can still come back empty on a
// kernel without the call.
bool pidfds_supported() noexcept {
#ifdef TAVRIN_HAVE_PIDFD_OPEN
    return true;
#else
    return false;
#endif
}

UniqueFd open_pidfd_linux(pid_t pid) noexcept {
#ifdef TAVRIN_HAVE_PIDFD_OPEN
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    // The same errno a kernel without the call gives, so callers need one fallback for both cases.
    errno = ENOSYS;
    return UniqueFd();
#endif
}

namespace {

bool is_dot_or_dot_dot(const char* name) {
    // Stops at the first byte that decides: ".git" fails at name[1], "..a" at name[2], and an
    // empty name at name[0], so nothing past the terminator is read.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

void for_each_dir_entry(int dir, DirVisit visit, void* context) {
#ifdef TAVRIN_HAVE_GETDENTS64
    constexpr std::size_t kDirBuffer = std::size_t{32} * 1024;
    // Each call owns its buffer, so a visitor that lists another directory does not overwrite the
    // entries still being walked here; on the heap, nested calls do not pile 32 KiB each onto the
    // stack.
    const std::unique_ptr<char[]> buffer(new char[kDirBuffer]);
    while (true) {
        const auto got = ::getdents64(dir, buffer.get(), kDirBuffer);
        if (got <= 0) {
            return; // the end, or an unreadable directory
        }
        // One read returns many records of varying length, and d_reclen leads to the next. With
        // records of 24 and 32 bytes, got is 56 and the offsets are 0 and 24; the loop ends at 56.
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + offset);
            offset += entry->d_reclen;
            if (!is_dot_or_dot_dot(entry->d_name)) {
                // The name points into the buffer, which the next read overwrites: a visitor that
                // keeps it must copy it.
                visit(context, entry->d_name, entry->d_type);
            }
        }
    }
#else
    // fdopendir takes the descriptor it is given, so it gets a duplicate: the caller's stays
    // open and positioned for openat/fstatat.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return;
    }
    // On success the stream owns the duplicate and closedir closes it; on failure it is still ours
    // to close.
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return;
    }
    ::rewinddir(stream);
    while (const dirent* entry = ::readdir(stream)) {
        if (!is_dot_or_dot_dot(entry->d_name)) {
            visit(context, entry->d_name, entry->d_type);
        }
    }
    ::closedir(stream);
#endif
}

} // namespace tavrin::common
