// res-list: lists the file entries of an Allods 2 .res archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::local {

struct ResList {
    std::filesystem::path archive;
    std::optional<std::string> prefix;
};

// Decodes a 16-byte name field: up to the first zero byte, Cyrillic letters of Windows-1251 mapped,
// other bytes from 0x80 to 0xBF as U+FFFD.
std::string decode_res_name(std::string_view field);

// decode_res_name followed by lower-casing, in one pass over the bytes.
std::string decode_res_name_lower(std::string_view field);

struct ResFile {
    std::string_view key; // the full path, lower-cased; points into ResListing::storage
    std::uint32_t extent;
    bool operator==(const ResFile&) const = default;
};

struct ResListing {
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<ResFile> files;
};

// The files of an archive of at least 24 bytes whose keys begin with `prefix` (already
// lower-cased), in byte order of the keys, each key once with the value of its last visited entry.
// Each entry index is visited at most once, so directories whose ranges contain themselves, an
// ancestor or each other cannot make the walk loop or blow up; repeated visits are skipped
// silently. Throws ToolError when the keys would take more than 1 GiB (deep nesting repeats
// directory names in every key below it).
ResListing list_res_archive(const std::string& bytes, std::string_view prefix = {});

// Blocking; throws ToolError on failure, among them an archive that is not a regular file or is
// larger than 512 MiB. A reader that closes the pipe early ends the listing quietly with success.
void run_res_list(const ResList& args, std::ostream& out);

} // namespace tavrin::local
