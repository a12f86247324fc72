// Whole-file reads of regular files, bounded in size: the one way the tool loads a file it did not
// write itself; and the one way it writes one: whole, atomically, never through a link.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::common {

// Why a whole-file read was refused, beyond what errno can say.
enum class FileReadErrc {
    not_regular = 1, // a FIFO, socket or device ("not a regular file")
    too_large,       // more bytes than the caller's limit ("file larger than the size limit")
};

const std::error_category& file_read_category() noexcept;
std::error_code make_error_code(FileReadErrc errc) noexcept;

inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// The bytes of the regular file at `path` (symbolic links followed). A directory fails with EISDIR,
// any other file that is not regular with FileReadErrc::not_regular, without waiting on it (a FIFO
// with no writer, a terminal); a file of more than `max_bytes` bytes, or one that grows past that
// while it is read, with FileReadErrc::too_large. Other failures carry errno. Blocking.
Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes);

// The same for `name` in the directory open as `dir_fd`.
Result<std::string, std::error_code>
read_regular_file_at(int dir_fd, const char* name, std::uint64_t max_bytes);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. Throws std::error_code (errno,
// or io_error when the descriptor takes nothing).
void write_all(int fd, std::string_view bytes);

// Replaces the file at `path` with `bytes` atomically: a new file created exclusively in the same
// directory, flushed, renamed over `path`, and the directory flushed. Throws ToolError when `path`
// is a symbolic link or not a regular file (it is never followed or opened), or when any step
// fails; the temporary file is removed then.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

// `base / child`, except that joining onto the empty path yields `child` alone (a relative path).
std::filesystem::path join(const std::filesystem::path& base, const std::filesystem::path& child);

} // namespace tavrin::common

template <> struct std::is_error_code_enum<tavrin::common::FileReadErrc> : std::true_type {};
