// Buffered output over a file descriptor that remembers why a write failed, so that callers can
// tell a reader that went away (EPIPE) from a real output failure.
#pragma once

#include <ostream>
#include <streambuf>
#include <system_error>
#include <vector>

namespace tavrin::common {

class FdStreambuf : public std::streambuf {
public:
    explicit FdStreambuf(int fd, std::size_t capacity = 8192);
    ~FdStreambuf() override;
    FdStreambuf(const FdStreambuf&) = delete;
    FdStreambuf& operator=(const FdStreambuf&) = delete;

    // The first write error seen (empty while every write succeeded).
    std::error_code error() const noexcept { return error_; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    bool write_all(const char* data, std::size_t size);
    bool drain();

    int fd_;
    std::vector<char> buffer_;
    std::error_code error_;
};

// The write error behind a failed stream, when its buffer is an FdStreambuf; empty otherwise.
std::error_code stream_error(const std::ostream& out);

// True when `error` means the reader closed its end of the pipe.
bool is_broken_pipe(const std::error_code& error) noexcept;

} // namespace tavrin::common
