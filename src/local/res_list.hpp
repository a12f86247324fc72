// res-list: lists the file entries of an Allods 2 .res archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrin::local {

struct ResList {
    std::filesystem::path archive;
    std::optional<std::string> prefix;
};

// Decodes a 16-byte name field: up to the first zero byte, Cyrillic letters of Windows-1251 mapped,
// other bytes from 0x80 to 0xBF as U+FFFD.
std::string decode_res_name(std::string_view field);

// Lower-cased full path -> listed number, for an archive of at least 24 bytes. Each entry index is
// visited at most once, so directories whose ranges contain themselves, an ancestor or each other
// cannot make the walk loop or blow up; later visits of an entry are skipped silently.
std::map<std::string, std::uint32_t> list_res_archive(const std::string& bytes);

// Blocking; throws ToolError on failure. A reader that closes the pipe early ends the listing
// quietly with success.
void run_res_list(const ResList& args, std::ostream& out);

} // namespace tavrin::local
