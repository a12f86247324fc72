// res-list: lists the file entries of an Allods 2 .res archive.
#pragma once

#include <cstddef>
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
    // One line of JSON: {"archive","files":[{"name","number"}...],"prefix","schema_version"}.
    bool json = false;
};

// Decodes a 16-byte name field: up to the first zero byte, Cyrillic letters of Windows-1251 mapped,
// other bytes from 0x80 to 0xBF as U+FFFD.
std::string decode_res_name(std::string_view field);

// decode_res_name followed by lower-casing, in one pass over the bytes.
std::string decode_res_name_lower(std::string_view field);

// Bounds that keep hostile archives cheap: memory and time stay linear in the archive size.
// A file path of more directory levels than this makes the archive invalid.
inline constexpr std::uint32_t kResMaxDepth = 64;
// Keys and their records together; beyond this the archive is refused. Below 4 GiB, so that key
// positions fit 32 bits.
inline constexpr std::size_t kResMaxListingBytes = std::size_t{128} << 20;

// Keys back to back in visit order, in blocks that never move. A key's position names its block
// and its place there, and positions grow with the visit order.
class ResKeys {
    static constexpr unsigned kBlockShift = 20;
    static constexpr std::uint32_t kBlockMask = (std::uint32_t{1} << kBlockShift) - 1;

public:
    static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;

    // Appends dir + "/" + name (name alone when dir is empty) and returns its position. The first
    // block holds `first_block` bytes (so that small archives stay small), later ones 1 MiB; a key
    // is at most 4 KiB.
    std::uint32_t append(std::string_view dir, std::string_view name, std::size_t first_block);
    const char* at(std::uint32_t position) const {
        return blocks_[position >> kBlockShift].get() + (position & kBlockMask);
    }
    // Bytes taken by the blocks so far.
    std::size_t allocated() const { return allocated_; }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;
    std::size_t room_ = 0;
    std::size_t allocated_ = 0;
};

struct ResFile {
    std::uint32_t position; // of the key (the full path, lower-cased) in ResListing::keys
    std::uint32_t size;
    std::uint32_t extent;
};

struct ResListing {
    ResKeys keys;
    std::vector<ResFile> files;
    std::string_view key(const ResFile& file) const { return {keys.at(file.position), file.size}; }
};

// The files of an archive of at least 24 bytes whose keys begin with `prefix` (already
// lower-cased), in byte order of the keys, each key once with the value of its last visited entry.
// Each entry index is visited at most once, so directories whose ranges contain themselves, an
// ancestor or each other cannot make the walk loop or blow up; repeated visits are skipped
// silently. Throws ToolError when a file lies more than kResMaxDepth levels deep, or when the keys
// and their records would take more than `max_listing_bytes` (a multiple of 1 MiB).
ResListing list_res_archive(std::string_view bytes,
                            std::string_view prefix = {},
                            std::size_t max_listing_bytes = kResMaxListingBytes);

// Blocking; throws ToolError on failure, among them an archive that is not a regular file or is
// larger than 512 MiB. A reader that closes the pipe early ends the listing quietly with success.
void run_res_list(const ResList& args, std::ostream& out);

} // namespace tavrin::local
