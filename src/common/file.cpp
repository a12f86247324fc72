// Bounded whole-file reads.
#include "common/file.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::common {

namespace {

// Reads a regular file whole, up to a byte limit, and returns its bytes or an error code. Both
// public readers open the file with the same flags and pass the descriptor to read_open_file,
// which checks the type and size before it reads. Refusals that errno cannot express use the error
// category defined here.
class FileReadCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file read"; }
    std::string message(int value) const override {
        switch (static_cast<FileReadErrc>(value)) {
        case FileReadErrc::not_regular:
            return "not a regular file";
        case FileReadErrc::too_large:
            return "file larger than the size limit";
        }
        return "unknown file read error";
    }
};

constexpr std::size_t kFirstChunk = std::size_t{64} << 10;

Result<std::string, std::error_code> read_open_file(const UniqueFd& fd, std::uint64_t max_bytes) {
    // Reports the errno of the failed open, so the callers run nothing else between the open and
    // this call.
    if (!fd) {
        return unexpected(last_os_error());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return unexpected(last_os_error());
    }
    if (S_ISDIR(info.st_mode)) {
        return unexpected(std::error_code(EISDIR, std::system_category()));
    }
    if (!S_ISREG(info.st_mode)) {
        return unexpected(make_error_code(FileReadErrc::not_regular));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) {
        return unexpected(make_error_code(FileReadErrc::too_large));
    }
    // One byte more than the size (and never more than the limit allows) so that the end of the
    // file is seen by the read that fills the buffer; a file that grew is read on in chunks.
    const std::uint64_t most = max_bytes == kNoSizeLimit ? kNoSizeLimit : max_bytes + 1;
    std::string bytes;
    // A 100-byte file gets a 101-byte buffer: one read returns 100 and the next returns 0, with no
    // growth. With a limit of 10 the buffer stops at 11 bytes, enough to prove that the file is
    // too long.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, most)));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used >= most) {
                return unexpected(make_error_code(FileReadErrc::too_large));
            }
            // Files that report size 0 but have content start with one byte here, so the first
            // growth jumps to 65536 bytes; after that the buffer doubles.
            const auto grown = std::max<std::uint64_t>(bytes.size() * 2, kFirstChunk);
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(grown, most)));
        }
        const auto n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // A read interrupted by a signal is simply repeated; other failures discard what was
            // read.
            return unexpected(last_os_error());
        }
    }
    if (used > max_bytes) {
        return unexpected(make_error_code(FileReadErrc::too_large));
    }
    bytes.resize(used);
    return bytes;
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused right after the open.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

} // namespace

const std::error_category& file_read_category() noexcept {
    // Error codes compare categories by address, so there must be a single instance.
    static const FileReadCategory category;
    return category;
}

std::error_code make_error_code(FileReadErrc errc) noexcept {
    return {static_cast<int>(errc), file_read_category()};
}

Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes) {
    const UniqueFd fd(::open(path.c_str(), kOpenFlags));
    return read_open_file(fd, max_bytes);
}

Result<std::string, std::error_code>
read_regular_file_at(int dir_fd, const char* name, std::uint64_t max_bytes) {
    const UniqueFd fd(::openat(dir_fd, name, kOpenFlags));
    return read_open_file(fd, max_bytes);
}

} // namespace tavrin::common
