// The system calls whose fast form is Linux-only, each with a portable POSIX path beside it
// (cmake/platform.cmake decides which one is compiled; TAVRIN_PORTABLE forces the portable one).
// The rest of the program calls these and never the Linux forms.
#pragma once

#include "common/fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <type_traits>

namespace tavrin::common {

// pipe2(O_CLOEXEC), or pipe and fcntl. Returns false (errno set) when no pipe could be made.
bool make_cloexec_pipe(int fds[2]) noexcept;

// A TCP socket that is close-on-exec and non-blocking (SOCK_CLOEXEC | SOCK_NONBLOCK at creation,
// or fcntl after). Empty (errno set) on failure.
UniqueFd open_tcp_socket(int family) noexcept;

// send() that never raises SIGPIPE when the peer is gone: MSG_NOSIGNAL, SO_NOSIGPIPE, or SIGPIPE
// blocked in this thread around the call (a SIGPIPE it raises is taken before the mask is
// restored). Returns what send() returns, errno as send() sets it.
ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size) noexcept;

// Whether this build waits for children through pidfds (pidfd_open); without, they are polled.
bool pidfds_supported() noexcept;

// pidfd_open(pid, 0); empty (errno set) where the build or the kernel has no pidfds.
UniqueFd open_pidfd_linux(pid_t pid) noexcept;

// Entry types as dirent's d_type gives them (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN, ...).
using DirVisit = void (*)(void* context, const char* name, unsigned char type);

// Calls `visit` for every entry of the open directory `dir` except "." and "..", in the order the
// system lists them, and leaves `dir` open for the caller's openat/fstatat. With getdents64 the
// entries come straight from the descriptor (no DIR stream); otherwise through fdopendir on a
// duplicate. `visit` may itself list other directories. Stops quietly at an unreadable entry list.
void for_each_dir_entry(int dir, DirVisit visit, void* context);

template <typename Visitor> void for_each_dir_entry(int dir, Visitor&& visit) {
    for_each_dir_entry(
        dir,
        [](void* context, const char* name, unsigned char type) {
            (*static_cast<std::remove_reference_t<Visitor>*>(context))(name, type);
        },
        &visit);
}

} // namespace tavrin::common
