// FdStreambuf: one buffer, write(2) straight to the descriptor.
#include "common/output.hpp"

#include "common/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::common {

// Gathers stream output in one fixed buffer and hands it to the descriptor when the buffer is
// full, on a flush and at destruction. overflow, xsputn and sync all go through drain, which
// empties the buffer before anything newer is written, so bytes keep their order. The first write
// error is kept in error_ and makes each later write_all fail at once; stream_error fetches it
// from the stream. The descriptor is not closed here.
FdStreambuf::FdStreambuf(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdStreambuf::~FdStreambuf() {
    drain();
}

bool FdStreambuf::write_all(const char* data, std::size_t size) {
    if (error_) {
        return false;
    }
    // Output goes to a clean line, not after a status line on the same terminal.
    progress::clear_line();
    while (size > 0) {
        const auto n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = std::error_code(errno, std::system_category());
            return false;
        }
        // A write may take only part: with 100 bytes left and 60 taken, the next round sends the
        // last 40.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FdStreambuf::drain() {
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    // Resetting the pointers leaves the bytes in place for write_all, but if that fails they are
    // dropped, not retried.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return size == 0 || write_all(buffer_.data(), size);
}

FdStreambuf::int_type FdStreambuf::overflow(int_type ch) {
    if (!drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

std::streamsize FdStreambuf::xsputn(const char* s, std::streamsize n) {
    const auto size = static_cast<std::size_t>(n);
    const auto room = static_cast<std::size_t>(epptr() - pptr());
    if (size <= room) {
        std::memcpy(pptr(), s, size);
        pbump(static_cast<int>(n));
        return n;
    }
    if (!drain()) {
        return 0;
    }
    // At the default capacity, a 10000-byte string skips the copy and goes straight to the
    // descriptor.
    if (size >= buffer_.size()) {
        return write_all(s, size) ? n : 0;
    }
    std::memcpy(pptr(), s, size);
    pbump(static_cast<int>(n));
    return n;
}

int FdStreambuf::sync() {
    return drain() ? 0 : -1;
}

std::error_code stream_error(const std::ostream& out) {
    if (const auto* fd_buf = dynamic_cast<const FdStreambuf*>(out.rdbuf())) {
        return fd_buf->error();
    }
    return {};
}

bool is_broken_pipe(const std::error_code& error) noexcept {
    return error == std::errc::broken_pipe;
}

} // namespace tavrin::common
