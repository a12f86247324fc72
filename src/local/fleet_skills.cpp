// The skills-tree walk and the text tests applied to skill files.
#include "local/fleet_skills.hpp"

#include "common/fd.hpp"
#include "common/platform.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin::local {

std::size_t count_fence_lines(std::string_view text) noexcept {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto newline = text.find('\n', pos);
        const auto end = newline == std::string_view::npos ? text.size() : newline;
        // A carriage return before the line feed only ever sits at the end, so it cannot change
        // how the line begins.
        const auto line = text.substr(pos, end - pos);
        if (common::trim(line).starts_with("```")) {
            ++count;
        }
        if (newline == std::string_view::npos) {
            break;
        }
        pos = newline + 1;
    }
    return count;
}

namespace {

bool is_word_byte(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_key_byte(unsigned char c) noexcept {
    return is_word_byte(c) || c == '-';
}

// Character counts of the tail [cursor, end) of one maximal run of key bytes. Occurrences found
// later inside the same run reuse it, so a file is never rescanned (a run stuffed with prefixes
// would otherwise cost quadratic time).
struct KeyRun {
    std::size_t cursor = 0;
    std::size_t end = 0;
    std::size_t digits = 0;
    std::size_t uppers = 0;
    std::size_t hyphens = 0;
    bool known = false;

    void tally(unsigned char c, int sign) noexcept {
        const auto delta = static_cast<std::size_t>(sign);
        if (c >= '0' && c <= '9') {
            digits += delta;
        } else if (c >= 'A' && c <= 'Z') {
            uppers += delta;
        } else if (c == '-') {
            hyphens += delta;
        }
    }
};

} // namespace

bool has_key_leak(std::string_view text, std::string_view prefix) noexcept {
    if (prefix.empty()) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    KeyRun run;
    std::size_t from = 0;
    while (true) {
        const auto start = text.find(prefix, from);
        if (start == std::string_view::npos) {
            return false;
        }
        const auto token_start = start + prefix.size();
        from = token_start;
        if (start > 0 && is_word_byte(bytes[start - 1])) {
            continue;
        }
        if (run.known && token_start >= run.cursor && token_start <= run.end) {
            for (; run.cursor < token_start; ++run.cursor) {
                run.tally(bytes[run.cursor], -1);
            }
        } else {
            run = KeyRun{};
            run.known = true;
            run.cursor = token_start;
            run.end = token_start;
            while (run.end < text.size() && is_key_byte(bytes[run.end])) {
                run.tally(bytes[run.end], 1);
                ++run.end;
            }
        }
        const auto length = run.end - token_start;
        const bool slug = run.digits == 0 && run.uppers == 0 && run.hyphens >= 2;
        if (length >= 20 && !slug) {
            return true;
        }
    }
}

namespace {

bool equals_ignoring_case(std::string_view text, std::size_t at, std::string_view word) noexcept {
    if (at + word.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        auto c = static_cast<unsigned char>(text[at + i]);
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
        }
        if (c != static_cast<unsigned char>(word[i])) {
            return false;
        }
    }
    return true;
}

// Ends of a credential value: white space, quotes and the separators of headers, JSON and queries.
bool ends_value(unsigned char c) noexcept {
    return c <= ' ' || c == '"' || c == '\'' || c == '`' || c == ',' || c == ';' || c == '&' ||
           c == '<' || c == '>' || c == ')' || c == ']' || c == '}' || c == '\\' || c == 0x7F;
}

// Where the secret starting at `from` ends, for the given rule.
enum class ValueEnd { KeyToken, Word, Line };

std::size_t value_end(std::string_view text, std::size_t from, ValueEnd rule) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    auto end = from;
    switch (rule) {
    case ValueEnd::KeyToken:
        while (end < text.size() && is_key_byte(bytes[end])) {
            ++end;
        }
        break;
    case ValueEnd::Word:
        while (end < text.size() && !ends_value(bytes[end])) {
            ++end;
        }
        break;
    case ValueEnd::Line:
        // An Authorization value may hold a scheme and a space ("Basic dXNl…"); it ends at the
        // end of the line or the quoting around it.
        while (end < text.size() && bytes[end] != '\n' && bytes[end] != '\r' && bytes[end] != '"' &&
               bytes[end] != '\'' && bytes[end] != '`' && bytes[end] != '\\') {
            ++end;
        }
        break;
    }
    return end;
}

// The number of bytes of the first `chars` characters of `text` from `from` (never past `end`).
std::size_t
char_bytes(std::string_view text, std::size_t from, std::size_t end, std::size_t chars) {
    auto at = from;
    for (std::size_t n = 0; n < chars && at < end; ++n) {
        ++at;
        while (at < end && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
            ++at;
        }
    }
    return at - from;
}

} // namespace

std::string mask_secrets(std::string_view text) {
    const auto prefix_short = common::setting(common::SettingId::KeyPrefixShort).value;
    const auto prefix_long = common::setting(common::SettingId::KeyPrefixLong).value;
    constexpr std::size_t kKept = 4;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0; // text before this offset is in `out`
    std::size_t at = 0;
    // Masks [value, end) when it is longer than the kept part; returns where scanning resumes.
    const auto mask = [&](std::size_t value, std::size_t end) {
        const auto kept = char_bytes(text, value, end, kKept);
        if (value + kept >= end) {
            return end;
        }
        out.append(text.substr(copied, value + kept - copied));
        out += "…";
        copied = end;
        return end;
    };
    while (at < text.size()) {
        const bool word_start = at == 0 || !is_word_byte(bytes[at - 1]);
        std::size_t next = at + 1;
        bool matched = false;
        for (const std::string_view prefix :
             {std::string_view(prefix_short), std::string_view(prefix_long)}) {
            if (matched || !word_start || !text.substr(at).starts_with(prefix)) {
                continue;
            }
            const auto value = at + prefix.size();
            const auto end = value_end(text, value, ValueEnd::KeyToken);
            // The same decision as the key-leak rule, made on this one token.
            if (has_key_leak(text.substr(at, end - at), prefix)) {
                next = mask(value, end);
                matched = true;
            }
        }
        if (!matched && word_start && equals_ignoring_case(text, at, "bearer ")) {
            auto value = at + 7;
            while (value < text.size() && bytes[value] == ' ') {
                ++value;
            }
            next = mask(value, value_end(text, value, ValueEnd::Word));
            matched = true;
        }
        if (!matched && word_start && equals_ignoring_case(text, at, "authorization")) {
            auto value = at + 13;
            while (value < text.size() && (bytes[value] == '"' || bytes[value] == '\'')) {
                ++value; // "Authorization": "…" in JSON
            }
            if (value < text.size() && (bytes[value] == ':' || bytes[value] == '=')) {
                ++value;
                while (value < text.size() &&
                       (bytes[value] == ' ' || bytes[value] == '"' || bytes[value] == '\'')) {
                    ++value;
                }
                next = mask(value, value_end(text, value, ValueEnd::Line));
                matched = true;
            }
        }
        if (!matched) {
            for (const std::string_view name :
                 {std::string_view("key="), std::string_view("token=")}) {
                if (!matched && equals_ignoring_case(text, at, name)) {
                    const auto value = at + name.size();
                    next = mask(value, value_end(text, value, ValueEnd::Word));
                    matched = true;
                }
            }
        }
        at = std::max(next, at + 1);
    }
    out.append(text.substr(copied));
    return out;
}

namespace {

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

struct DirIdHash {
    std::size_t operator()(const DirId& id) const noexcept {
        return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.ino) *
                                              0x9E3779B97F4A7C15ULL ^
                                          static_cast<std::uint64_t>(id.dev));
    }
};

// Every directory entered so far, wherever it was reached from: with links followed, a tree of
// links that fan out (or loop) would otherwise be walked once per path to each directory.
using Visited = std::unordered_set<DirId, DirIdHash>;

// Each level holds a descriptor and a buffer until its walk ends: a tree nested deeper than this
// is not followed further down, so a hostile tree cannot exhaust memory or descriptors.
constexpr unsigned kMaxDepth = 128;

// Takes ownership of `fd`. `relative` is the directory's path below the root ("" for the root);
// it is restored before returning. No path is built for an entry unless it is a directory to
// descend into: files are visited by name relative to the directory's descriptor.
void walk_dir(common::UniqueFd dir,
              unsigned depth,
              std::string& relative,
              Visited& visited,
              const FileVisitor& visit) {
    const int fd = dir.get();
    const auto base_length = relative.size();
    common::for_each_dir_entry(fd, [&](const char* name, unsigned char type) {
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat target {};
            if (::fstatat(fd, name, &target, 0) != 0) {
                return; // a broken link, or the entry vanished
            }
            type = S_ISDIR(target.st_mode) ? DT_DIR : S_ISREG(target.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            visit(relative, fd, name);
            return;
        }
        if (type != DT_DIR || depth >= kMaxDepth) {
            return;
        }
        common::UniqueFd child(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!child) {
            return; // unreadable
        }
        struct stat info {};
        if (::fstat(child.get(), &info) != 0 ||
            !visited.insert({info.st_dev, info.st_ino}).second) {
            return; // already walked, or a link back to a directory above
        }
        if (base_length != 0) {
            relative += '/';
        }
        relative += name;
        walk_dir(std::move(child), depth + 1, relative, visited, visit);
        relative.resize(base_length);
    });
}

} // namespace

std::string walk_path(const std::string& dir_relative, const char* name) {
    return dir_relative.empty() ? std::string(name) : dir_relative + "/" + name;
}

void walk_files(const std::string& root, const FileVisitor& visit) {
    common::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        return;
    }
    Visited visited{{info.st_dev, info.st_ino}};
    std::string relative;
    walk_dir(std::move(fd), 0, relative, visited, visit);
}

} // namespace tavrin::local
