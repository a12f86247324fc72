#include "common/error.hpp"
#include "common/text.hpp"
#include "local/res_list.hpp"
#include "res_archive/writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sstream>

// Heap bytes held by this process, and the most held since the last reset: lets a test bound the
// memory a call holds at its peak.
namespace {
std::atomic<std::size_t> g_heap_live{0};
std::atomic<std::size_t> g_heap_peak{0};
constexpr std::size_t kHeapHeader = 16;
} // namespace

void* operator new(std::size_t size) {
    auto* block = static_cast<char*>(std::malloc(size + kHeapHeader));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    const auto live = g_heap_live.fetch_add(size) + size;
    for (auto peak = g_heap_peak.load();
         live > peak && !g_heap_peak.compare_exchange_weak(peak, live);) {
    }
    return block + kHeapHeader;
}

void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) {
        auto* block = static_cast<char*>(pointer) - kHeapHeader;
        g_heap_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
        std::free(block);
    }
}

void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

// The other forms that pair with the deletes above, so that no block from another allocator (the
// sanitizer's own nothrow form, say) reaches them without its header.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
    return operator new(size, nothrow);
}

void operator delete[](void* pointer) noexcept {
    operator delete(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    operator delete(pointer);
}

void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    operator delete(pointer);
}

namespace tavrin::local {
namespace {

using res_archive::encode_res;
using res_archive::layout_res;
using res_archive::RawResArchive;
using res_archive::RawResEntry;
using res_archive::ResNode;
using Listing = std::vector<std::pair<std::string, std::uint32_t>>;

ResNode dir(std::string name, std::vector<ResNode> children) {
    return {std::move(name), true, 0, std::move(children)};
}
ResNode file(std::string name, std::uint32_t extent) {
    return {std::move(name), false, extent, {}};
}

// Copies the keys out, so the result outlives the listing's storage.
std::vector<std::pair<std::string, std::uint32_t>> list(const std::string& bytes) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    const auto listing = list_res_archive(bytes);
    for (const auto& f : listing.files) {
        out.emplace_back(std::string(listing.key(f)), f.extent);
    }
    return out;
}

Listing list_tree(const std::vector<ResNode>& root) {
    return list(encode_res(layout_res(root)));
}

TEST(ResName, DecodingTable) {
    struct Case {
        std::string field;
        std::string_view want;
    };
    const Case cases[] = {
        {std::string("\xC0\xE0\xA8", 3), "\u0410\u0430\u0401"},
        {std::string("\xB8\xFF\xDF", 3), "\u0451\u044F\u042F"},
        {std::string("\x99\x80\xBF", 3), "\uFFFD\uFFFD\uFFFD"},
        {std::string("ABCDEFGHIJKLMNOP", 16), "ABCDEFGHIJKLMNOP"},
        {std::string("AB\0CD", 5), "AB"},
        {std::string("\0AB", 3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(decode_res_name(c.field), c.want);
    }
}

TEST(ResName, FusedLowerCasingMatchesUnicodeLowerCasing) {
    for (int b = 1; b < 256; ++b) {
        const std::string field(1, static_cast<char>(b));
        SCOPED_TRACE(b);
        EXPECT_EQ(decode_res_name_lower(field), common::to_lower(decode_res_name(field)));
    }
}

TEST(ResWalk, ListsFilesWithLowerCasedFullPaths) {
    const auto listing = list_tree({dir("DATA", {file("Map.BMP", 1234)})});
    EXPECT_EQ(listing, (Listing{{"data/map.bmp", 1234}}));
    EXPECT_EQ(list_tree({file(std::string("\xC0\xE0\xA8", 3), 7)}), (Listing{{"ааё", 7}}));
}

TEST(ResWalk, DuplicateKeysKeepTheLastVisitedEntry) {
    EXPECT_EQ(list_tree({file("A.TXT", 1), file("a.txt", 2)}), (Listing{{"a.txt", 2}}));
    // Subdirectories are visited after their parent, the highest index first: the earlier
    // directory's file is written last and wins.
    const auto listing = list_tree({dir("D", {file("X", 1)}), dir("d", {file("x", 2)})});
    EXPECT_EQ(listing, (Listing{{"d/x", 1}}));
    // Empty names at the top give the empty key; the last one wins however many there are.
    for (const std::uint32_t count : {3U, 30U}) {
        std::vector<ResNode> nameless;
        for (std::uint32_t extent = 1; extent <= count; ++extent) {
            nameless.push_back(file("", extent));
        }
        EXPECT_EQ(list_tree(nameless), (Listing{{"", count}})) << count << " files";
    }
}

TEST(ResWalk, FullSixteenByteNamesAndEveryNonOneKindIsAFile) {
    RawResArchive a;
    a.root_extent = 2;
    a.entries = {{0, 5, 2, "ABCDEFGHIJKLMNOP"}, {0, 9, 0xFFFFFFFF, "z"}};
    EXPECT_EQ(list(encode_res(a)), (Listing{{"abcdefghijklmnop", 5}, {"z", 9}}));
}

TEST(ResWalk, RangePastEndOfFileSkipsOnlyTheRestOfThatDirectory) {
    RawResArchive a;
    a.root_extent = 2;
    a.entries = {
        {2, 5, 1, "BIG"},  // children 2,3 exist; 4.. lie past the end of the file
        {4, 1, 1, "GONE"}, // wholly outside
        {0, 11, 0, "f1"},
        {0, 12, 0, "f2"},
    };
    EXPECT_EQ(list(encode_res(a)), (Listing{{"big/f1", 11}, {"big/f2", 12}}));
}

TEST(ResWalk, HostileHeadersEndQuickly) {
    struct Case {
        RawResArchive archive;
        Listing want;
    };
    std::vector<Case> cases;
    // A root extent of 2^32-1 over a two-entry table.
    cases.push_back({{0, 0xFFFFFFFF, 24, {{0, 1, 0, "a"}, {0, 2, 0, "b"}}}, {{"a", 1}, {"b", 2}}});
    // The table offset points into the header itself: entry 0 starts at byte 4.
    cases.push_back({{0, 1, 4, {}}, {}});
    // Root start past the table.
    cases.push_back({{0xFFFFFFFF, 0xFFFFFFFF, 24, {{0, 1, 0, "a"}}}, {}});
    for (const auto& c : cases) {
        EXPECT_EQ(list(encode_res(c.archive)), c.want);
    }
    // The table offset points far past the end of the file.
    auto far = encode_res({0, 3, 24, {{0, 1, 0, "a"}}});
    far[16] = '\xF0';
    far[19] = '\xFF';
    EXPECT_EQ(list(far), Listing{});
}

TEST(ResWalk, CyclicDirectoriesAreVisitedOnce) {
    RawResArchive a;
    a.root_extent = 2;
    a.entries = {
        {0, 2, 1, "SELF"}, // contains itself and its sibling
        {0, 0, 0, "leaf"},
    };
    EXPECT_EQ(list(encode_res(a)), (Listing{{"leaf", 0}}));

    // Every entry is a directory whose range is the whole table: quadratic or exponential walks
    // would never finish.
    RawResArchive wide;
    constexpr std::uint32_t kCount = 200000;
    wide.root_extent = kCount;
    wide.entries.assign(kCount, RawResEntry{0, kCount, 1, "d"});
    wide.entries.back() = {0, 1, 0, "f"};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(list(encode_res(wide)), (Listing{{"f", 1}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Walks an archive the plain way: every frame carries its full path, keys go into an ordered map.
// Returns nullopt when a file lies deeper than the nesting limit.
std::optional<Listing> reference_listing(const std::string& bytes, std::string_view prefix) {
    const auto u32 = [&](std::uint64_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(i)]);
        }
        return v;
    };
    struct Frame {
        std::uint64_t start, extent;
        std::string path;
        std::uint32_t depth;
    };
    const std::uint64_t table = u32(16);
    std::set<std::uint64_t> visited;
    std::map<std::string, std::uint32_t> keys;
    std::vector<Frame> pending{{u32(4), u32(8), "", 0}};
    while (!pending.empty()) {
        auto frame = pending.back();
        pending.pop_back();
        for (std::uint64_t i = 0; i < frame.extent; ++i) {
            const auto offset = table + 32 * (frame.start + i);
            if (offset + 32 > bytes.size()) {
                break;
            }
            if (!visited.insert(frame.start + i).second) {
                continue;
            }
            if (frame.depth >= kResMaxDepth) {
                return std::nullopt;
            }
            const auto name = decode_res_name(std::string_view(bytes).substr(offset + 16, 16));
            auto path = frame.path.empty() ? name : frame.path + "/" + name;
            if (u32(offset + 12) == 1) {
                pending.push_back(
                    {u32(offset + 4), u32(offset + 8), std::move(path), frame.depth + 1});
            } else {
                keys[common::to_lower(path)] = u32(offset + 8);
            }
        }
    }
    Listing out;
    for (const auto& [key, extent] : keys) {
        if (key.starts_with(prefix)) {
            out.emplace_back(key, extent);
        }
    }
    return out;
}

TEST(ResWalk, MatchesAPlainWalkOnRandomArchives) {
    // Few letters, so that names collide across directories and letter cases, plus the bytes
    // that sort around "/" ("." and "-" before it, "0" after), Cyrillic and unmapped bytes, and
    // zero bytes that cut names short (empty names included).
    const std::string alphabet("aA.-/0\xC0\xE0\xA8\x99\0b", 12);
    const char* const prefixes[] = {"", "a", "a/", "a.", "\xD0\xB0", "b/a"};
    std::mt19937 random(20240611);
    for (int round = 0; round < 1000; ++round) {
        RawResArchive a;
        const auto count = 1 + random() % 40;
        a.root_start = random() % 4;
        a.root_extent = random() % 8;
        for (std::uint32_t i = 0; i < count; ++i) {
            RawResEntry e;
            e.kind = random() % 5 < 2 ? 1 : random() % 3;
            e.start = random() % (count + 2);
            e.extent = e.kind == 1 ? random() % 7 : random() % 1000;
            for (auto n = random() % 17; n > 0; --n) {
                e.name += alphabet[random() % alphabet.size()];
            }
            a.entries.push_back(e);
        }
        const auto bytes = encode_res(a);
        for (const std::string_view prefix : prefixes) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " prefix " << prefix);
            const auto want = reference_listing(bytes, prefix);
            ASSERT_TRUE(want.has_value());
            const auto listing = list_res_archive(bytes, prefix);
            Listing got;
            for (const auto& f : listing.files) {
                got.emplace_back(std::string(listing.key(f)), f.extent);
            }
            ASSERT_EQ(got, *want);
        }
    }
}

// Levels of directories, each holding `side_dirs` empty directories (left pending while the walk
// goes deeper), `files` files, then the next level; the last level holds `bottom_files` files.
// Names take all 16 bytes, as the longest paths do.
std::string comb(std::uint32_t levels, std::uint32_t side_dirs, std::uint32_t bottom_files) {
    RawResArchive a;
    const std::uint32_t per_level = side_dirs + 1;
    a.root_extent = levels > 0 ? per_level : bottom_files;
    char name[17];
    for (std::uint32_t level = 0; level < levels; ++level) {
        for (std::uint32_t i = 0; i < side_dirs; ++i) {
            std::snprintf(name, sizeof name, "SIDE%05u_%06u", level % 100000, i % 1000000);
            a.entries.push_back({0, 0, 1, name});
        }
        const bool last = level + 1 == levels;
        std::snprintf(name, sizeof name, "LEVEL%011u", level);
        a.entries.push_back({static_cast<std::uint32_t>(a.entries.size() + 1),
                             last ? bottom_files : per_level,
                             1,
                             name});
    }
    for (std::uint32_t i = 0; i < bottom_files; ++i) {
        std::snprintf(name, sizeof name, "File%08u.bmp", i % 100000000u);
        a.entries.push_back({0, i, 0, name});
    }
    return encode_res(a);
}

std::string deep_error(const std::string& bytes, std::size_t budget = kResMaxListingBytes) {
    try {
        list_res_archive(bytes, {}, budget);
    } catch (const common::ToolError& e) {
        return e.message();
    }
    return "no error";
}

TEST(ResWalk, NestingIsCappedAt64Levels) {
    // 63 directory levels put a file 64 levels deep, the most allowed; one more is refused, even
    // when the deepest level holds only an empty directory.
    const auto listing = list(comb(63, 0, 1));
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(std::count(listing[0].first.begin(), listing[0].first.end(), '/'), 63);
    EXPECT_TRUE(listing[0].first.ends_with("/level00000000062/file00000000.bmp"));

    const std::string refused = "Invalid .res archive (directories nested deeper than 64 levels)";
    EXPECT_EQ(deep_error(comb(64, 0, 1)), refused);
    EXPECT_EQ(deep_error(comb(65, 0, 0)), refused);
    // An empty directory at the limit is not a level of files: nothing below it is visited.
    EXPECT_EQ(list(comb(64, 0, 0)), Listing{});
}

// Bytes held at the peak of one call, beyond what was held before it.
template <typename F> std::size_t peak_heap_of(F&& call) {
    const auto before = g_heap_live.load();
    g_heap_peak.store(before);
    call();
    return g_heap_peak.load() - before;
}

TEST(ResWalk, MemoryStaysLinearInTheArchiveSize) {
    struct Case {
        std::string name;
        std::string archive;
        std::string want; // error text, or the number of files listed
    };
    const std::string too_deep = "Invalid .res archive (directories nested deeper than 64 levels)";
    const Case cases[] = {
        // 20,000 levels of two directories each (640 KB): frames that copied their full path
        // held gigabytes here.
        {"deep", comb(10000, 1, 0), too_deep},
        // As deep as allowed, with a thousand directories pending at every level.
        {"deep and wide", comb(63, 1000, 10), "10"},
        // 200 files at the deepest level: keys are long, and take what the listing takes.
        {"deep files", comb(63, 0, 200), "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        std::size_t listed_bytes = 0;
        const auto peak = peak_heap_of([&] {
            try {
                const auto listing = list_res_archive(c.archive);
                outcome = std::to_string(listing.files.size());
                for (const auto& f : listing.files) {
                    listed_bytes += f.size;
                }
            } catch (const common::ToolError& e) {
                outcome = e.message();
            }
        });
        EXPECT_EQ(outcome, c.want);
        EXPECT_LE(peak, 3 * c.archive.size() + 2 * listed_bytes + (64 << 10))
            << "archive " << c.archive.size() << ", listed " << listed_bytes;
    }
}

TEST(ResWalk, ListingsBeyondTheBudgetAreRefusedBeforeTheyGrowFurther) {
    // 2,000 files 64 levels deep: over 2 MiB of keys from a 70 KB archive.
    const auto archive = comb(63, 0, 2000);
    std::string error;
    const auto peak = peak_heap_of([&] { error = deep_error(archive, std::size_t{1} << 20); });
    EXPECT_EQ(error, "Invalid .res archive (listing larger than 1 MiB)");
    EXPECT_LE(peak, (std::size_t{1} << 20) * 2 + 3 * archive.size());
    EXPECT_EQ(deep_error(archive, std::size_t{4} << 20), "no error");
}

std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The least processor time of a few runs, which is the least disturbed by other work.
std::chrono::nanoseconds cpu_time_of(const std::string& archive) {
    auto best = std::chrono::nanoseconds::max();
    for (int run = 0; run < 3; ++run) {
        const auto started = thread_cpu_time();
        const auto listing = list_res_archive(archive);
        best = std::min(best, thread_cpu_time() - started);
        EXPECT_FALSE(listing.files.empty());
    }
    return best;
}

TEST(ResWalk, TimeGrowsLinearlyWithNestedArchives) {
    // Four times the pending directories and the deep files: a linear walk and sort take about
    // four times as long, one that redoes work per level or per pending frame far more.
    const auto small = cpu_time_of(comb(63, 300, 300));
    const auto large = cpu_time_of(comb(63, 1200, 1200));
    EXPECT_LT(large.count(), 8 * small.count())
        << "small " << small.count() << " ns, large " << large.count() << " ns";
    // The archive that took seconds when every pending frame copied its path is refused at once.
    const auto deep = comb(131072, 1, 0);
    const auto started = thread_cpu_time();
    EXPECT_NE(deep_error(deep), "no error");
    EXPECT_LT((thread_cpu_time() - started).count(), small.count() + 50'000'000);
}

TEST(ResList, PrefixIsLowerCasedAndByteWise) {
    testing::TempDir tmp;
    const auto path = tmp / "a.res";
    testing::write_file(path,
                        encode_res(layout_res({dir("DATA", {file("Map.BMP", 1), file("b", 2)}),
                                               dir("database", {file("x", 3)}),
                                               file("zeta", 4)})));
    const auto run = [&](std::optional<std::string> prefix) {
        std::ostringstream out;
        run_res_list({path, std::move(prefix)}, out);
        return out.str();
    };
    EXPECT_EQ(run(std::nullopt), "data/b 2\ndata/map.bmp 1\ndatabase/x 3\nzeta 4\n");
    EXPECT_EQ(run("DATA/"), "data/b 2\ndata/map.bmp 1\n");
    EXPECT_EQ(run("data/"), run("DATA/"));
    EXPECT_EQ(run("data"), "data/b 2\ndata/map.bmp 1\ndatabase/x 3\n");
    EXPECT_EQ(run(""), run(std::nullopt));
    EXPECT_EQ(run("q"), "");
}

TEST(ResList, ControlCharactersInNamesNeverReachTheTerminal) {
    testing::TempDir tmp;
    const auto path = tmp / "a.res";
    // An escape sequence that would set the window title, a forged report line and a DEL.
    testing::write_file(
        path,
        encode_res(layout_res(
            {dir("D\x1B]0;x\x07", {file("a\rb", 1)}), file("n\nz 9", 2), file("q\x7F", 3)})));
    std::ostringstream out;
    run_res_list({path, std::nullopt}, out);
    EXPECT_EQ(out.str(),
              "d\uFFFD]0;x\uFFFD/a\uFFFDb 1\n"
              "n\uFFFDz 9 2\n"
              "q\uFFFD 3\n");
}

TEST(ResList, ReadAndSizeFailures) {
    testing::TempDir tmp;
    std::ostringstream out;
    try {
        run_res_list({tmp / "missing.res", std::nullopt}, out);
        FAIL() << "no error";
    } catch (const common::ToolError& e) {
        EXPECT_EQ(e.message(), "read " + (tmp / "missing.res").string());
        EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
    }
    testing::write_file(tmp / "short.res", std::string(23, 'x'));
    try {
        run_res_list({tmp / "short.res", std::nullopt}, out);
        FAIL() << "no error";
    } catch (const common::ToolError& e) {
        EXPECT_EQ(e.message(), "Invalid .res archive (<24 bytes)");
        EXPECT_TRUE(e.causes().empty());
    }
    RawResArchive empty;
    testing::write_file(tmp / "empty.res", encode_res(empty));
    EXPECT_EQ(testing::read_file(tmp / "empty.res").size(), 24u);
    run_res_list({tmp / "empty.res", std::nullopt}, out);
    EXPECT_EQ(out.str(), "");
}

TEST(ResList, OnlyARegularFileWithinTheSizeLimitIsRead) {
    testing::TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo.res").c_str(), 0600), 0);
    {
        // Sparse: one byte over the limit costs no disk space.
        std::ofstream big(tmp / "big.res", std::ios::binary);
    }
    std::filesystem::resize_file(tmp / "big.res", (std::uint64_t{512} << 20) + 1);
    struct Case {
        std::filesystem::path archive;
        std::string cause;
    };
    const Case cases[] = {
        {tmp / "fifo.res", "not a regular file"}, // used to wait for a writer forever
        {"/dev/zero", "not a regular file"},      // used to grow until memory ran out
        {tmp.path(), "Is a directory"},
        {tmp / "big.res", "larger than the 512 MiB limit for archives"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        std::ostringstream out;
        const auto start = std::chrono::steady_clock::now();
        try {
            run_res_list({c.archive, std::nullopt}, out);
            ADD_FAILURE() << "no error";
        } catch (const common::ToolError& e) {
            EXPECT_EQ(e.message(), "read " + c.archive.string());
            EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{2});
        EXPECT_EQ(out.str(), "");
    }
}

} // namespace
} // namespace tavrin::local
