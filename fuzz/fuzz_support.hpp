// Helpers shared by the fuzz targets: checked invariants and splitting one input into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

// Stops the run with a report naming the broken invariant; libFuzzer then saves the input.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void require(bool condition, std::string_view what, std::string_view detail = {}) {
    if (!condition) {
        fail(what, detail);
    }
}

// The input as text (any bytes).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A heap copy of exactly the text's size (a std::string may keep short text inside itself), so
// AddressSanitizer reports a read past either end.
class ExactCopy {
public:
    explicit ExactCopy(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
        text.copy(bytes_.get(), size_);
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

// Takes bytes off the front of an input: small numbers that steer a target, then the rest.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    // The next byte, 0 when none is left.
    std::uint8_t byte();
    // The text up to the next `separator` (dropped), or everything left.
    std::string_view until(char separator);
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// Splits at every `separator`: n separators give n + 1 parts.
std::vector<std::string> split(std::string_view bytes, char separator);

// Printable ASCII as is, every other byte (and the backslash) as \xNN, for failure reports.
std::string escaped(std::string_view bytes);

} // namespace tavrin::fuzz
