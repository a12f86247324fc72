// The .res listing on any archive bytes, checked against a plain model of the walk: a stack of
// directory ranges, each entry index visited once, the last visit of a key winning.
// Input: one byte n, then n % 8 bytes of key prefix, then the archive.
#include "local/res_list.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
#include <map>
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

std::map<std::string, std::uint32_t> model_listing(std::string_view bytes,
                                                   std::string_view prefix) {
    const std::uint64_t table = u32_at(bytes, 16);
    const std::uint64_t count = table + 32 <= bytes.size() ? (bytes.size() - table) / 32 : 0;
    std::vector<bool> visited(count);
    struct Range {
        std::uint64_t start, extent;
        std::string path;
    };
    std::vector<Range> stack{{u32_at(bytes, 4), u32_at(bytes, 8), {}}};
    std::map<std::string, std::uint32_t> files;
    while (!stack.empty()) {
        const Range range = std::move(stack.back());
        stack.pop_back();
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
                stack.push_back({u32_at(entry, 4), u32_at(entry, 8), key});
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
    local::ResListing listing;
    try {
        listing = local::list_res_archive(archive, prefix);
    } catch (const common::ToolError&) {
        return 0; // a refusal is a clean outcome
    }
    const auto want = model_listing(archive, prefix);
    require(listing.files.size() == want.size(), "the listing has the model's files", archive);
    auto expected = want.begin();
    for (const auto& file : listing.files) {
        require(file.key == expected->first && file.extent == expected->second,
                "the listing matches the model key by key",
                file.key);
        ++expected;
    }
    return 0;
}
