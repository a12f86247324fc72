// res-list: walks the directory tree of a .res archive held in memory and prints its files.
#include "local/res_list.hpp"

#include "common/error.hpp"
#include "common/output.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrin::local {

namespace {

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kEntrySize = 32;
constexpr std::uint32_t kKindDirectory = 1;

std::uint32_t read_u32(const std::string& bytes, std::uint64_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One open + fstat + read of the whole file.
common::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return common::unexpected(std::error_code(errno, std::system_category()));
    }
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    char chunk[1 << 16];
    while (true) {
        std::size_t room = bytes.capacity() - bytes.size();
        ssize_t n;
        if (room > 0) {
            const auto old = bytes.size();
            bytes.resize(bytes.capacity());
            n = ::read(fd, bytes.data() + old, room);
            bytes.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
        } else {
            n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                bytes.append(chunk, static_cast<std::size_t>(n));
            }
        }
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::error_code error(errno, std::system_category());
            ::close(fd);
            return common::unexpected(error);
        }
    }
    ::close(fd);
    return bytes;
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

std::map<std::string, std::uint32_t> list_res_archive(const std::string& bytes) {
    std::map<std::string, std::uint32_t> listing;
    const std::uint64_t size = bytes.size();
    const std::uint64_t table_offset = read_u32(bytes, 16);
    const std::uint64_t entry_count =
        table_offset + kEntrySize <= size ? (size - table_offset) / kEntrySize : 0;
    VisitMap visits(entry_count);

    std::vector<Frame> pending;
    pending.push_back({read_u32(bytes, 4), read_u32(bytes, 8), {}});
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
            std::string name = decode_res_name(std::string_view(bytes).substr(offset + 16, 16));
            std::string full = frame.path.empty() ? std::move(name) : frame.path + "/" + name;
            const auto extent = read_u32(bytes, offset + 8);
            if (read_u32(bytes, offset + 12) == kKindDirectory) {
                pending.push_back({read_u32(bytes, offset + 4), extent, std::move(full)});
            } else {
                listing.insert_or_assign(common::to_lower(full), extent);
            }
        }
    }
    return listing;
}

void run_res_list(const ResList& args, std::ostream& out) {
    auto bytes = read_whole_file(args.archive);
    if (!bytes) {
        throw common::ToolError::wrap("read " + args.archive.string(), bytes.error());
    }
    if (bytes->size() < kHeaderSize) {
        throw common::ToolError("Invalid .res archive (<24 bytes)");
    }
    const auto listing = list_res_archive(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();

    const auto prefix = common::to_lower(args.prefix.value_or(""));
    std::string line;
    for (auto it = listing.lower_bound(prefix); it != listing.end(); ++it) {
        const auto& [key, extent] = *it;
        if (!key.starts_with(prefix)) {
            break; // keys sharing the prefix are contiguous in byte order
        }
        line.assign(key);
        line += ' ';
        line += std::to_string(extent);
        line += '\n';
        if (!out.write(line.data(), static_cast<std::streamsize>(line.size()))) {
            break;
        }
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
