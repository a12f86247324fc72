// res-list: walks the directory tree of a .res archive held in memory and prints its files.
#include "local/res_list.hpp"

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/output.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

namespace tavrin::local {

namespace {

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kEntrySize = 32;
constexpr std::uint32_t kKindDirectory = 1;
constexpr std::size_t kArenaBlock = std::size_t{1} << 20;
// Archives are read whole; none of the game's comes near this.
constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;
// Deeply nested hostile archives make keys grow with depth; refuse listings beyond this.
constexpr std::size_t kMaxListingBytes = std::size_t{1} << 30;

std::uint32_t read_u32(const std::string& bytes, std::uint64_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Frame {
    std::uint64_t start;
    std::uint64_t extent;
    std::string path;
};

// Finds the next entry index not yet visited, so that a hostile archive whose directories share
// or contain each other's ranges costs no more than one visit per entry.
class VisitMap {
public:
    explicit VisitMap(std::uint64_t count) : next_(count + 1) {
        std::iota(next_.begin(), next_.end(), std::uint64_t{0});
    }
    // The smallest unvisited index >= i (the entry count when none is left).
    std::uint64_t find(std::uint64_t i) {
        std::uint64_t root = i;
        while (next_[root] != root) {
            root = next_[root];
        }
        while (next_[i] != root) {
            const auto up = next_[i];
            next_[i] = root;
            i = up;
        }
        return root;
    }
    void mark(std::uint64_t i) { next_[i] = i + 1; }

private:
    std::vector<std::uint64_t> next_;
};

} // namespace

std::string decode_res_name(std::string_view field) {
    std::string name;
    for (const char c : field) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0) {
            break;
        }
        if (b < 0x80) {
            name += c;
        } else if (b == 0xA8) {
            common::append_utf8(name, 0x401);
        } else if (b == 0xB8) {
            common::append_utf8(name, 0x451);
        } else if (b >= 0xC0) {
            common::append_utf8(name, 0x410 + (b - 0xC0));
        } else {
            common::append_utf8(name, 0xFFFD);
        }
    }
    return name;
}

std::string decode_res_name_lower(std::string_view field) {
    // At most 16 characters of at most 3 bytes each.
    char buf[48];
    std::size_t n = 0;
    for (const char c : field) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0) {
            break;
        }
        if (b < 0x80) {
            buf[n++] = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c;
        } else if (b == 0xA8 || b == 0xB8) {
            buf[n++] = '\xD1'; // U+0451
            buf[n++] = '\x91';
        } else if (b >= 0xC0) {
            // U+0410..U+042F lower-case to U+0430..U+044F, which is where 0xE0..0xFF land too.
            const unsigned cp = 0x430 + ((b - 0xC0) & 0x1F);
            buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
            buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            buf[n++] = '\xEF'; // U+FFFD
            buf[n++] = '\xBF';
            buf[n++] = '\xBD';
        }
    }
    return std::string(buf, n);
}

namespace {

struct Record {
    const char* key;
    std::uint32_t length;
    std::uint32_t order; // visit order: among equal keys the last visited wins
    std::uint32_t extent;
};

int char_at(const Record& r, std::size_t depth) {
    return depth < r.length ? static_cast<unsigned char>(r.key[depth]) : -1;
}

// Orders keys whose first `depth` bytes are known to be equal; equal keys by visit order.
bool less_from(const Record& a, const Record& b, std::size_t depth) {
    const std::string_view ka(a.key + depth, a.length - depth);
    const std::string_view kb(b.key + depth, b.length - depth);
    const int c = ka.compare(kb);
    return c != 0 ? c < 0 : a.order < b.order;
}

// Multikey quicksort: keys sharing long directory prefixes are compared one byte position at a
// time instead of from the start on every comparison. Iterative, so deep keys cannot overflow the
// stack.
void sort_records(std::vector<Record>& records) {
    struct Task {
        std::size_t lo, hi, depth;
    };
    std::vector<Task> tasks{{0, records.size(), 0}};
    while (!tasks.empty()) {
        const auto [lo, hi, depth] = tasks.back();
        tasks.pop_back();
        if (hi - lo < 2) {
            continue;
        }
        if (hi - lo < 12) {
            for (std::size_t i = lo + 1; i < hi; ++i) {
                for (std::size_t j = i; j > lo && less_from(records[j], records[j - 1], depth);
                     --j) {
                    std::swap(records[j], records[j - 1]);
                }
            }
            continue;
        }
        const int a = char_at(records[lo], depth);
        const int b = char_at(records[lo + (hi - lo) / 2], depth);
        const int c = char_at(records[hi - 1], depth);
        const int pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        std::size_t lt = lo, i = lo, gt = hi;
        while (i < gt) {
            const int ch = char_at(records[i], depth);
            if (ch < pivot) {
                std::swap(records[lt++], records[i++]);
            } else if (ch > pivot) {
                std::swap(records[i], records[--gt]);
            } else {
                ++i;
            }
        }
        tasks.push_back({lo, lt, depth});
        tasks.push_back({gt, hi, depth});
        if (pivot >= 0) {
            tasks.push_back({lt, gt, depth + 1});
        } else {
            // Identical keys: order them by visit so that the last visited comes last.
            std::sort(records.begin() + static_cast<std::ptrdiff_t>(lt),
                      records.begin() + static_cast<std::ptrdiff_t>(gt),
                      [](const Record& x, const Record& y) { return x.order < y.order; });
        }
    }
}

// Whether dir + "/" + name (or name alone for the root) begins with `prefix`.
bool key_has_prefix(std::string_view dir, std::string_view name, std::string_view prefix) {
    if (!dir.empty()) {
        const auto n = std::min(dir.size(), prefix.size());
        if (dir.substr(0, n) != prefix.substr(0, n)) {
            return false;
        }
        prefix.remove_prefix(n);
        if (prefix.empty()) {
            return true;
        }
        if (prefix.front() != '/') {
            return false;
        }
        prefix.remove_prefix(1);
    }
    return name.starts_with(prefix);
}

} // namespace

ResListing list_res_archive(const std::string& bytes, std::string_view prefix) {
    const std::uint64_t size = bytes.size();
    const std::uint64_t table_offset = read_u32(bytes, 16);
    const std::uint64_t entry_count =
        table_offset + kEntrySize <= size ? (size - table_offset) / kEntrySize : 0;
    VisitMap visits(entry_count);

    // Keys live in arena blocks that never move, so 200,000 files cost no per-key allocation.
    ResListing listing;
    auto& blocks = listing.storage;
    // Small archives get a small first block: a tiny listing should not map a megabyte.
    const std::size_t block_size = std::clamp<std::size_t>(bytes.size(), 4096, kArenaBlock);
    std::size_t block_used = block_size, arena_total = 0;
    const auto store = [&](std::string_view dir, std::string_view name) -> const char* {
        const auto length = dir.size() + (dir.empty() ? 0 : 1) + name.size();
        arena_total += length;
        if (arena_total > kMaxListingBytes) {
            throw common::ToolError("Invalid .res archive (listing larger than 1 GiB)");
        }
        if (block_used + length > block_size || blocks.empty()) {
            blocks.push_back(std::make_unique_for_overwrite<char[]>(std::max(block_size, length)));
            block_used = 0;
        }
        char* at = blocks.back().get() + block_used;
        block_used += length;
        char* p = std::copy(dir.begin(), dir.end(), at);
        if (!dir.empty()) {
            *p++ = '/';
        }
        std::copy(name.begin(), name.end(), p);
        return at;
    };
    std::vector<Record> records;

    std::vector<Frame> pending;
    pending.push_back({read_u32(bytes, 4), read_u32(bytes, 8), {}});
    std::uint32_t order = 0;
    while (!pending.empty()) {
        Frame frame = std::move(pending.back());
        pending.pop_back();
        const std::uint64_t end = frame.start + frame.extent;
        for (std::uint64_t index = visits.find(std::min(frame.start, entry_count)); index < end;
             index = visits.find(index)) {
            if (index >= entry_count) {
                break; // the entry lies past the end of the file: skip the rest of this directory
            }
            visits.mark(index);
            const auto offset = table_offset + kEntrySize * index;
            // Lower-casing never looks across "/", so each name is lower-cased on its own.
            const auto name =
                decode_res_name_lower(std::string_view(bytes).substr(offset + 16, 16));
            const auto extent = read_u32(bytes, offset + 8);
            if (read_u32(bytes, offset + 12) == kKindDirectory) {
                std::string path = frame.path.empty() ? name : frame.path + "/" + name;
                pending.push_back({read_u32(bytes, offset + 4), extent, std::move(path)});
                continue;
            }
            const auto length = frame.path.size() + (frame.path.empty() ? 0 : 1) + name.size();
            if (!key_has_prefix(frame.path, name, prefix)) {
                continue;
            }
            const char* key = store(frame.path, name);
            records.push_back({key, static_cast<std::uint32_t>(length), order++, extent});
        }
    }

    sort_records(records);
    listing.files.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view key(records[i].key, records[i].length);
        if (i + 1 < records.size() &&
            key == std::string_view(records[i + 1].key, records[i + 1].length)) {
            continue; // a later visit of the same key replaces this one
        }
        listing.files.push_back({key, records[i].extent});
    }
    return listing;
}

void run_res_list(const ResList& args, std::ostream& out) {
    auto bytes = common::read_regular_file(args.archive, kMaxArchiveBytes);
    if (!bytes) {
        if (bytes.error() == common::FileReadErrc::too_large) {
            throw common::ToolError::wrap("read " + args.archive.string(),
                                          "larger than the 512 MiB limit for archives");
        }
        throw common::ToolError::wrap("read " + args.archive.string(), bytes.error());
    }
    if (bytes->size() < kHeaderSize) {
        throw common::ToolError("Invalid .res archive (<24 bytes)");
    }
    const auto prefix = common::to_lower(args.prefix.value_or(""));
    const auto listing = list_res_archive(*bytes, prefix);
    bytes->clear();
    bytes->shrink_to_fit();

    // Lines are composed in one 8 KiB chunk and handed to the stream a chunk at a time.
    constexpr std::size_t kChunk = 8192;
    std::string chunk;
    chunk.reserve(kChunk);
    const auto emit = [&] {
        const bool ok = out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())).good();
        chunk.clear();
        return ok;
    };
    for (const auto& file : listing.files) {
        char number[16];
        const auto number_end = std::to_chars(number, number + sizeof number, file.extent).ptr;
        const auto line_size = file.key.size() + 2 + static_cast<std::size_t>(number_end - number);
        if (chunk.size() + line_size > kChunk && !chunk.empty() && !emit()) {
            break;
        }
        chunk += file.key;
        chunk += ' ';
        chunk.append(number, number_end);
        chunk += '\n';
    }
    if (!chunk.empty() && out) {
        emit();
    }
    out.flush();
    if (!out) {
        const auto error = common::stream_error(out);
        if (common::is_broken_pipe(error)) {
            return;
        }
        throw common::ToolError(error ? error.message() : "failed to write output");
    }
}

} // namespace tavrin::local
