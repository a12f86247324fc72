// Whole-file reads of regular files, bounded in size: the one way the tool loads a file it did not
// write itself.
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

// Replaces the file at `path` with `bytes` atomically: a new file created exclusively in the same
// directory, flushed, renamed over `path`, and the directory flushed, so a reader sees the old
// bytes or the new ones, never a mix. A symbolic link at `path` is refused with ELOOP and never
// followed, a directory with EISDIR, any other file that is not regular with
// FileReadErrc::not_regular; the temporary file is removed on any failure. Nothing on success.
// Blocking.
std::optional<std::error_code> replace_file(const std::filesystem::path& path,
                                            std::string_view bytes);

} // namespace tavrin::common

template <> struct std::is_error_code_enum<tavrin::common::FileReadErrc> : std::true_type {};
