// Invariant failures and input splitting for the fuzz targets.
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavrin::fuzz {

void fail(std::string_view what, std::string_view detail) {
    // The precision bounds the read, because a string_view need not end in a NUL byte.
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        // The cut comes before escaping, where one byte can grow to four characters, so at most
        // 8000 characters are printed.
        const auto shown = escaped(detail.substr(0, 2000));
        std::fprintf(stderr, "  %s\n", shown.c_str());
    }
    std::abort();
}

std::uint8_t Reader::byte() {
    if (rest_.empty()) {
        return 0;
    }
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
}

std::string_view Reader::until(char separator) {
    const auto at = rest_.find(separator);
    const auto part = rest_.substr(0, at);
    // A missing separator is handled apart because npos + 1 wraps to 0 and would remove nothing.
    // With "a,b" and a comma, `at` is 1 and two bytes go, leaving "b".
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return part;
}

std::vector<std::string> split(std::string_view bytes, char separator) {
    std::vector<std::string> parts;
    while (true) {
        const auto at = bytes.find(separator);
        // With no separator left, substr(0, npos) takes the whole remainder, so empty input still
        // gives one empty part.
        parts.emplace_back(bytes.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        bytes.remove_prefix(at + 1);
    }
}

std::string escaped(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a literal \x in the input cannot be confused with an
        // escape.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

} // namespace tavrin::fuzz
