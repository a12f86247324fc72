// res-list: walks the directory tree of a .res archive held in memory and prints its files.
#include "local/res_list.hpp"

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/output.hpp"
#include "common/result.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

namespace tavrin::local {

namespace {

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kEntrySize = 32;
constexpr std::uint32_t kKindDirectory = 1;
// A decoded name: at most 16 characters of at most 3 bytes each.
constexpr std::size_t kMaxNameBytes = 48;
// Archives are read whole; none of the game's comes near this.
constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;

std::uint32_t read_u32(std::string_view bytes, std::uint64_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A directory waiting to be walked. It holds no path of its own: its path is its parent's, which
// is the first `parent_length` bytes of the path being walked when it is taken, then its name.
struct Frame {
    std::uint32_t start;
    std::uint32_t extent;
    std::uint32_t name_index;    // the entry that names it; unused for the root
    std::uint32_t depth;         // 0 for the root
    std::uint32_t parent_length; // bytes of the parent's path
};

// Finds the next entry index not yet visited, so that a hostile archive whose directories share
// or contain each other's ranges costs no more than one visit per entry.
class VisitMap {
public:
    explicit VisitMap(std::uint32_t count) : next_(std::size_t{count} + 1) {
        std::iota(next_.begin(), next_.end(), std::uint32_t{0});
    }
    // The smallest unvisited index >= i (the entry count when none is left).
    std::uint32_t find(std::uint32_t i) {
        std::uint32_t root = i;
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
    void mark(std::uint32_t i) { next_[i] = i + 1; }

private:
    std::vector<std::uint32_t> next_;
};

// Writes the lower-cased name of a 16-byte field to `out` (kMaxNameBytes of room); returns its
// length.
std::size_t decode_lower_into(std::string_view field, char* out) {
    std::size_t n = 0;
    for (const char c : field) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0) {
            break;
        }
        if (b < 0x80) {
            out[n++] = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c;
        } else if (b == 0xA8 || b == 0xB8) {
            out[n++] = '\xD1'; // U+0451
            out[n++] = '\x91';
        } else if (b >= 0xC0) {
            // U+0410..U+042F lower-case to U+0430..U+044F, which is where 0xE0..0xFF land too.
            const unsigned cp = 0x430 + ((b - 0xC0) & 0x1F);
            out[n++] = static_cast<char>(0xC0 | (cp >> 6));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out[n++] = '\xEF'; // U+FFFD
            out[n++] = '\xBF';
            out[n++] = '\xBD';
        }
    }
    return n;
}

} // namespace

std::uint32_t
ResKeys::append(std::string_view dir, std::string_view name, std::size_t first_block) {
    const auto length = dir.size() + (dir.empty() ? 0 : 1) + name.size();
    // An empty key still takes a byte, so that positions keep telling the visit order apart.
    const auto taken = std::max<std::size_t>(length, 1);
    if (blocks_.empty() || used_ + taken > room_) {
        // Each new block is as large as all before it together (up to kBlockSize), so the keys
        // never hold more than about twice what they use, however small the archive.
        room_ = blocks_.empty() ? first_block : std::min(kBlockSize, std::max(allocated_, taken));
        // Left uninitialised, as make_unique_for_overwrite would (which libc++ 14 lacks).
        blocks_.push_back(std::unique_ptr<char[]>(new char[room_]));
        allocated_ += room_;
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    at = std::copy(dir.begin(), dir.end(), at);
    if (!dir.empty()) {
        *at++ = '/';
    }
    std::copy(name.begin(), name.end(), at);
    const auto position = static_cast<std::uint32_t>(((blocks_.size() - 1) << kBlockShift) + used_);
    used_ += taken;
    return position;
}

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
    char buf[kMaxNameBytes];
    return std::string(buf, decode_lower_into(field.substr(0, 16), buf));
}

namespace {

// Keys are compared by their bytes; equal keys by visit order, which is their place in the key
// store, so that the last visited comes last.
class KeySorter {
public:
    KeySorter(const ResKeys& keys, std::vector<ResFile>& files) : keys_(keys), files_(files) {}

    // In-place most-significant-byte radix sort. A group whose keys share a run of bytes (the
    // directories above them) skips the run in one pass instead of one pass per byte, so the work
    // is bounded by the bytes that tell the keys apart. Iterative, so long keys cannot overflow
    // the stack.
    void sort() {
        std::vector<Task> tasks{{0, files_.size(), 0}};
        while (!tasks.empty()) {
            auto [lo, hi, depth] = tasks.back();
            tasks.pop_back();
            if (hi - lo <= kSmall) {
                insertion_sort(lo, hi, depth);
                continue;
            }
            depth += common_prefix(lo, hi, depth);
            std::size_t counts[257] = {};
            for (std::size_t i = lo; i < hi; ++i) {
                ++counts[bucket(files_[i], depth)];
            }
            // After the shared run, either every key ends here or the keys fall in two buckets or
            // more.
            std::size_t next[257], ends[257];
            std::size_t at = lo;
            for (std::size_t b = 0; b < 257; ++b) {
                next[b] = at;
                at += counts[b];
                ends[b] = at;
            }
            for (std::size_t b = 0; b < 257; ++b) {
                while (next[b] < ends[b]) {
                    ResFile moving = files_[next[b]];
                    for (auto c = bucket(moving, depth); c != b; c = bucket(moving, depth)) {
                        std::swap(moving, files_[next[c]++]);
                    }
                    files_[next[b]++] = moving;
                }
            }
            // Bucket 0 holds the keys that end here: all equal, ordered by visit alone.
            std::sort(files_.begin() + static_cast<std::ptrdiff_t>(lo),
                      files_.begin() + static_cast<std::ptrdiff_t>(lo + counts[0]),
                      [](const ResFile& x, const ResFile& y) { return x.position < y.position; });
            for (std::size_t b = 1; b < 257; ++b) {
                if (counts[b] > 1) {
                    tasks.push_back({ends[b] - counts[b], ends[b], depth + 1});
                }
            }
        }
    }

private:
    static constexpr std::size_t kSmall = 24;
    struct Task {
        std::size_t lo, hi, depth;
    };

    // Byte `depth` of a key plus one, or 0 past its end, so that a shorter key sorts first.
    unsigned bucket(const ResFile& file, std::size_t depth) const {
        return depth < file.size ? static_cast<unsigned char>(keys_.at(file.position)[depth]) + 1u
                                 : 0u;
    }

    // Key order from byte `depth` on, the bytes before it being equal.
    bool less_from(const ResFile& a, const ResFile& b, std::size_t depth) const {
        const std::string_view ka(keys_.at(a.position) + depth, a.size - depth);
        const std::string_view kb(keys_.at(b.position) + depth, b.size - depth);
        const int c = ka.compare(kb);
        return c != 0 ? c < 0 : a.position < b.position;
    }

    void insertion_sort(std::size_t lo, std::size_t hi, std::size_t depth) {
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const ResFile moving = files_[i];
            std::size_t j = i;
            for (; j > lo && less_from(moving, files_[j - 1], depth); --j) {
                files_[j] = files_[j - 1];
            }
            files_[j] = moving;
        }
    }

    // How many bytes from `depth` on every key of the group shares.
    std::size_t common_prefix(std::size_t lo, std::size_t hi, std::size_t depth) const {
        const ResFile& first = files_[lo];
        const char* a = keys_.at(first.position) + depth;
        std::size_t common = first.size - depth;
        for (std::size_t i = lo + 1; i < hi && common > 0; ++i) {
            const auto& file = files_[i];
            const auto room = std::min<std::size_t>(common, file.size - depth);
            common = static_cast<std::size_t>(
                std::mismatch(a, a + room, keys_.at(file.position) + depth).first - a);
        }
        return common;
    }

    const ResKeys& keys_;
    std::vector<ResFile>& files_;
};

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

ResListing
list_res_archive(std::string_view bytes, std::string_view prefix, std::size_t max_listing_bytes) {
    const std::uint64_t size = bytes.size();
    const std::uint64_t table_offset = read_u32(bytes, 16);
    // Entry indexes fit 32 bits below 128 GiB, far beyond any archive held in memory.
    const auto entry_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        table_offset + kEntrySize <= size ? (size - table_offset) / kEntrySize : 0,
        std::numeric_limits<std::uint32_t>::max() - 1));
    VisitMap visits(entry_count);

    ResListing listing;
    auto& files = listing.files;
    // Each entry is visited once, so no more records than entries are ever needed; reserved room
    // that stays unused costs no memory.
    files.reserve(entry_count);
    const std::size_t first_block =
        std::clamp<std::size_t>(bytes.size(), 4096, ResKeys::kBlockSize);
    const auto store = [&](std::string_view dir, std::string_view name, std::uint32_t extent) {
        const auto position = listing.keys.append(dir, name, first_block);
        if (listing.keys.allocated() + files.size() * sizeof(ResFile) > max_listing_bytes) {
            throw common::ToolError("Invalid .res archive (listing larger than " +
                                    std::to_string(max_listing_bytes >> 20) + " MiB)");
        }
        const auto length = dir.size() + (dir.empty() ? 0 : 1) + name.size();
        files.push_back({position, static_cast<std::uint32_t>(length), extent});
    };
    const auto entry = [&](std::uint32_t index) {
        return bytes.substr(table_offset + kEntrySize * std::uint64_t{index}, kEntrySize);
    };

    // The path of the directory being walked. Frames are taken last in, first out, so the parent
    // of the next frame is always the current directory or one of its ancestors, and its path is
    // a prefix of this one: taking a frame cuts the path back and appends one name.
    std::string path;
    char name_buf[kMaxNameBytes];
    std::vector<Frame> pending;
    pending.push_back({read_u32(bytes, 4), read_u32(bytes, 8), 0, 0, 0});
    while (!pending.empty()) {
        const Frame frame = pending.back();
        pending.pop_back();
        const std::uint64_t end = std::uint64_t{frame.start} + frame.extent;
        std::uint32_t index = visits.find(std::min(frame.start, entry_count));
        if (index >= end || index >= entry_count) {
            continue; // nothing left to visit in this directory
        }
        if (frame.depth >= kResMaxDepth) {
            throw common::ToolError("Invalid .res archive (directories nested deeper than " +
                                    std::to_string(kResMaxDepth) + " levels)");
        }
        if (frame.depth > 0) {
            path.resize(frame.parent_length);
            if (!path.empty()) {
                path += '/';
            }
            path.append(name_buf, decode_lower_into(entry(frame.name_index).substr(16), name_buf));
        }
        for (; index < end; index = visits.find(index)) {
            if (index >= entry_count) {
                break; // the entry lies past the end of the file: skip the rest of this directory
            }
            visits.mark(index);
            const auto fields = entry(index);
            const auto extent = read_u32(fields, 8);
            if (read_u32(fields, 12) == kKindDirectory) {
                pending.push_back({read_u32(fields, 4),
                                   extent,
                                   index,
                                   frame.depth + 1,
                                   static_cast<std::uint32_t>(path.size())});
                continue;
            }
            // Lower-casing never looks across "/", so each name is lower-cased on its own.
            const std::string_view name(name_buf, decode_lower_into(fields.substr(16), name_buf));
            if (!key_has_prefix(path, name, prefix)) {
                continue;
            }
            store(path, name, extent);
        }
    }

    KeySorter(listing.keys, files).sort();
    // A later visit of the same key replaces the earlier ones: keep the last of each run.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i + 1 < files.size() && listing.key(files[i]) == listing.key(files[i + 1])) {
            continue;
        }
        files[kept++] = files[i];
    }
    files.resize(kept);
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
    if (common::trace_enabled()) {
        common::trace("archive ",
                      args.archive.string(),
                      ": ",
                      bytes->size(),
                      " bytes, ",
                      listing.files.size(),
                      prefix.empty() ? " files" : " files under the prefix '" + prefix + "'");
    }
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
    // The JSON form wraps the same entries: the object's members before "files" open it, those
    // after close it.
    if (args.json) {
        chunk += "{\"archive\":";
        chunk += common::to_json_compact(common::JsonValue(args.archive.string()));
        chunk += ",\"files\":[";
    }
    bool first = true;
    for (const auto& file : listing.files) {
        char number[16];
        const auto number_end = std::to_chars(number, number + sizeof number, file.extent).ptr;
        const auto line_size =
            file.size + (args.json ? 24 : 2) + static_cast<std::size_t>(number_end - number);
        if (chunk.size() + line_size > kChunk && !chunk.empty() && !emit()) {
            break;
        }
        const auto key = listing.key(file);
        const bool has_control = std::any_of(key.begin(), key.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b == 0x7F;
        });
        if (args.json) {
            // Decoded names are UTF-8 already; only quotes, backslashes and controls need escapes.
            chunk += first ? "{\"name\":" : ",{\"name\":";
            first = false;
            if (has_control || key.find_first_of("\"\\") != std::string_view::npos) {
                chunk += common::to_json_compact(common::JsonValue(std::string(key)));
            } else {
                chunk += '"';
                chunk += key;
                chunk += '"';
            }
            chunk += ",\"number\":";
            chunk.append(number, number_end);
            chunk += '}';
            continue;
        }
        // Names come from the archive: a control character in one must not reach the terminal.
        if (has_control) {
            chunk += common::terminal_safe(key);
        } else {
            chunk += key;
        }
        chunk += ' ';
        chunk.append(number, number_end);
        chunk += '\n';
    }
    if (args.json && out) {
        chunk += "],\"prefix\":";
        chunk += args.prefix ? common::to_json_compact(common::JsonValue(*args.prefix)) : "null";
        chunk += ",\"schema_version\":" + std::to_string(common::kReportSchemaVersion) + "}\n";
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
