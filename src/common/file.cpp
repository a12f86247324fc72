// Bounded whole-file reads, and whole-file atomic writes.
#include "common/file.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tavrin::common {

namespace {

// Reads whole regular files into strings under a byte limit, and replaces files through a
// temporary file and a rename. Both read functions open the file and pass the descriptor to one
// reader, which checks type and size before reading; this category names the refusals that errno
// cannot express. replace_file checks the target, fills and flushes a sibling file by way of
// write_all, renames it and flushes the directory. Until the rename succeeds, a guard object
// unlinks the sibling when a step fails.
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
    // A failed open arrives here as an empty descriptor with errno still holding its reason, so
    // callers must do nothing that could change errno in between.
    if (!fd) {
        return unexpected(last_os_error());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return unexpected(last_os_error());
    }
    // Opening a directory with O_RDONLY succeeds, so the open alone does not report this case.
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
    // With a size of 10 and a limit of 100, most is 101 and the buffer 11 bytes: one read takes 10
    // and the next, into the spare byte, finds the end. kNoSizeLimit gets no extra byte above
    // because adding 1 would wrap to 0.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, most)));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used >= most) {
                return unexpected(make_error_code(FileReadErrc::too_large));
            }
            // A file that reports size 0 starts with a 1-byte buffer; once that is full, doubling
            // gives only 2, so kFirstChunk raises it to 65536.
            const auto grown = std::max<std::uint64_t>(bytes.size() * 2, kFirstChunk);
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(grown, most)));
        }
        const auto n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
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
    // One instance for the whole program: error categories are compared by address, so a second
    // one would make equal codes differ.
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

namespace fs = std::filesystem;

namespace {

// Removes the temporary file unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    void release() { path_.clear(); }

private:
    fs::path path_;
};

} // namespace

void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    // If 4 of 10 bytes are taken, the next call offers the remaining 6 from offset 4. Empty input
    // makes no system call at all.
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw n < 0 ? last_os_error() : std::make_error_code(std::errc::io_error);
        }
        done += static_cast<std::size_t>(n);
    }
}

void replace_file(const fs::path& path, std::string_view bytes) {
    const auto context = "write " + lossy_utf8(path.string());
    struct stat info {};
    // lstat reports the link itself, where stat would report its target. A missing target (ENOENT)
    // is fine: the rename then creates the file.
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            throw ToolError::wrap(
                context, "it is a symbolic link, which is never followed; remove it and run again");
        }
        if (S_ISDIR(info.st_mode)) {
            throw ToolError::wrap(context, std::make_error_code(std::errc::is_a_directory));
        }
        if (!S_ISREG(info.st_mode)) {
            throw ToolError::wrap(context, "it is not a regular file; remove it and run again");
        }
    } else if (errno != ENOENT) {
        throw ToolError::wrap(context, last_os_error());
    }
    const auto parent = path.parent_path();
    const fs::path directory = parent.empty() ? fs::path(".") : parent;
    UniqueFd fd;
    fs::path temp_path;
    for (unsigned attempt = 0; !fd; ++attempt) {
        // For "out/a.json" and process 4321 the first name is "out/.a.json.4321.0.tmp"; a name
        // already taken moves on to the next number, up to 100. Sharing the directory keeps the
        // rename within one file system.
        temp_path = directory / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                                 "." + std::to_string(attempt) + ".tmp");
        fd.reset(::open(temp_path.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        0644));
        if (!fd && (errno != EEXIST || attempt == 100)) {
            throw ToolError::wrap("create " + lossy_utf8(temp_path.string()), last_os_error());
        }
    }
    TempFile temp(temp_path);
    try {
        write_all(fd.get(), bytes);
        if (::fsync(fd.get()) != 0) {
            throw last_os_error();
        }
    } catch (const std::error_code& error) {
        throw ToolError::wrap(context, error);
    }
    // Closed by hand because close can still report a write error, which a destructor would lose;
    // release() keeps the descriptor from being closed twice.
    if (::close(fd.release()) != 0) {
        throw ToolError::wrap(context, last_os_error());
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        throw ToolError::wrap(context, last_os_error());
    }
    // From here the new content is in place, so a failed directory flush below throws but does not
    // bring back the old file.
    temp.release();
    // The rename is durable only once the directory itself is flushed.
    const UniqueFd dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) {
        throw ToolError::wrap("flush directory " + lossy_utf8(directory.string()), last_os_error());
    }
    const bool flushed = ::fsync(dir_fd.get()) == 0 || errno == EINVAL; // EINVAL: cannot be flushed
    // Saved before the message is built, since converting and joining strings may change errno.
    const auto error = last_os_error();
    if (!flushed) {
        throw ToolError::wrap("flush directory " + lossy_utf8(directory.string()), error);
    }
}

fs::path join(const fs::path& base, const fs::path& child) {
    return base.empty() ? child : base / child;
}

} // namespace tavrin::common
