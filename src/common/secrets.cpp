// The key-leak test and the masking of credentials in text.
#include "common/secrets.hpp"

#include "common/settings.hpp"

#include <algorithm>
#include <cstddef>

namespace tavrin::common {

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
    const auto prefix_short = setting(SettingId::KeyPrefixShort).value;
    const auto prefix_long = setting(SettingId::KeyPrefixLong).value;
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

} // namespace tavrin::common
