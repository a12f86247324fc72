// The .res listing on any archive bytes, checked against a plain model of the walk: a stack of
// directory ranges, each entry index visited once, the last visit of a key winning, and a
// directory too deep refused when it still has an entry to visit.
// Input: one byte n, then n % 8 bytes of key prefix, then the archive.
#include "local/res_list.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tavrin;
using fuzz::require;

std::uint32_t u32_at(std::string_view bytes, std::uint64_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes[offset + static_cast<unsigned>(i)]);
    }
    return value;
}

// The files by key, or nothing when the archive is refused for its depth.
std::optional<std::map<std::string, std::uint32_t>> model_listing(std::string_view bytes,
                                                                  std::string_view prefix) {
    const std::uint64_t table = u32_at(bytes, 16);
    const std::uint64_t count = table + 32 <= bytes.size() ? (bytes.size() - table) / 32 : 0;
    std::vector<bool> visited(count);
    struct Range {
        std::uint64_t start, extent;
        std::uint32_t depth;
        std::string path;
    };
    std::vector<Range> stack{{u32_at(bytes, 4), u32_at(bytes, 8), 0, {}}};
    std::map<std::string, std::uint32_t> files;
    while (!stack.empty()) {
        const Range range = std::move(stack.back());
        stack.pop_back();
        const auto end = std::min(range.start + range.extent, count);
        for (auto i = range.start; i < end; ++i) {
            if (!visited[i] && range.depth >= local::kResMaxDepth) {
                return std::nullopt;
            }
        }
        for (auto i = range.start; i < range.start + range.extent && i < count; ++i) {
            if (visited[i]) {
                continue;
            }
            visited[i] = true;
            const auto entry = bytes.substr(table + 32 * i, 32);
            const auto name = common::to_lower(local::decode_res_name(entry.substr(16, 16)));
            require(common::is_valid_utf8(name), "decoded names are valid UTF-8", entry);
            const auto key = range.path.empty() ? name : range.path + "/" + name;
            if (u32_at(entry, 12) == 1) {
                stack.push_back({u32_at(entry, 4), u32_at(entry, 8), range.depth + 1, key});
            } else if (key.starts_with(prefix)) {
                files[key] = u32_at(entry, 8);
            }
        }
    }
    return files;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader reader(fuzz::as_text(data, size));
    const auto prefix_length = reader.byte() % 8;
    std::string prefix;
    for (int i = 0; i < prefix_length; ++i) {
        prefix += static_cast<char>(reader.byte());
    }
    prefix = common::to_lower(common::lossy_utf8(prefix));
    const std::string archive(reader.rest());
    if (archive.size() < 24) {
        return 0; // refused before listing
    }
    const auto want = model_listing(archive, prefix);
    try {
        const auto listing = local::list_res_archive(archive, prefix);
        require(want.has_value(), "an archive nested too deep is refused", archive);
        require(listing.files.size() == want->size(), "the listing has the model's files", archive);
        auto expected = want->begin();
        for (const auto& file : listing.files) {
            require(listing.key(file) == expected->first && file.extent == expected->second,
                    "the listing matches the model key by key",
                    listing.key(file));
            ++expected;
        }
    } catch (const common::ToolError& e) {
        require(!want.has_value(), "only an archive nested too deep is refused", e.what());
    }
    return 0;
}
