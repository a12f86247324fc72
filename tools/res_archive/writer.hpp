// Writes .res archives in memory: a tree form for well-formed archives and a raw form that can
// describe malformed ones (bad offsets, overlong names) byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::res_archive {

struct RawResEntry {
    std::uint32_t start = 0;
    std::uint32_t extent = 0;
    std::uint32_t kind = 0; // 1 = directory
    std::string name;       // raw bytes, at most 16 (shorter names are zero-padded)
};

struct RawResArchive {
    std::uint32_t root_start = 0;
    std::uint32_t root_extent = 0;
    std::uint32_t table_offset = 24;
    std::vector<RawResEntry> entries;
};

// Header, padding up to table_offset (when it lies after the header), then the entries.
std::string encode_res(const RawResArchive& archive);

struct ResNode {
    std::string name; // raw bytes
    bool directory = false;
    std::uint32_t extent = 0; // files: the listed number
    std::vector<ResNode> children;
};

// Lays the tree out breadth-first so that every directory's children are consecutive.
RawResArchive layout_res(const std::vector<ResNode>& root);

// Parses the indented description read by res-pack:
//   # comment
//   DATA/              a directory (trailing slash); its children are indented two more spaces
//     Map.BMP 1234     a file and its listed number
// Names may hold \xHH escapes for raw bytes. Throws std::runtime_error on malformed input.
std::vector<ResNode> parse_res_description(std::string_view text);

} // namespace tavrin::res_archive
