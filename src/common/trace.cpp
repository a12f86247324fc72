// The trace lines: their switch, their masking and their one write each.
#include "common/trace.hpp"

#include "common/environment.hpp"
#include "common/file.hpp"
#include "common/progress.hpp"
#include "common/secrets.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"

#include <unistd.h>

#include <algorithm>

namespace tavrin::common {

namespace detail {

bool trace_on = false;

void append_piece(std::string& line, std::chrono::steady_clock::duration elapsed) {
    line += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    line += " ms";
}

void write_trace(std::string_view text) {
    progress::clear_line();
    std::string line(kTracePrefix);
    line += trace_safe(text);
    line += '\n';
    try {
        write_all(STDERR_FILENO, line);
    } catch (const std::error_code&) {
        // a trace that cannot be written is dropped; the run goes on
    }
}

} // namespace detail

namespace {

constexpr std::size_t kMaxWordBytes = 200;
// A shorter value would match ordinary words of the trace.
constexpr std::size_t kMinSecretBytes = 8;
constexpr std::size_t kKeptSecretChars = 4;

bool is_scheme_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Every "scheme://user:password@host" in `text` as "scheme://host".
std::string without_user_info(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    for (auto marker = text.find("://"); marker != std::string_view::npos;
         marker = text.find("://", from)) {
        const auto authority = marker + 3;
        from = authority;
        if (marker == 0 || !is_scheme_byte(text[marker - 1])) {
            continue;
        }
        auto end = authority;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               static_cast<unsigned char>(text[end]) > ' ' && text[end] != '\'' &&
               text[end] != '"') {
            ++end;
        }
        const auto at = text.substr(authority, end - authority).rfind('@');
        if (at == std::string_view::npos) {
            continue;
        }
        out.append(text.substr(copied, authority - copied));
        copied = authority + at + 1;
        from = copied;
    }
    out.append(text.substr(copied));
    return out;
}

// `text` with every occurrence of `secret` cut to its first characters.
void mask_value(std::string& text, std::string_view secret) {
    if (secret.size() < kMinSecretBytes) {
        return;
    }
    const std::string shown = std::string(take_chars(lossy_utf8(secret), kKeptSecretChars)) + "…";
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + shown.size())) {
        text.replace(at, secret.size(), shown);
    }
}

bool is_plain_shell_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/' || c == '=' || c == ':' || c == ',' || c == '@' ||
           c == '%' || c == '+' || c >= 0x80;
}

std::string shell_word(std::string_view word) {
    std::string cut(word);
    bool shortened = false;
    if (cut.size() > kMaxWordBytes) {
        auto end = kMaxWordBytes;
        while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) {
            --end; // never inside a character
        }
        cut.resize(end);
        shortened = true;
    }
    const bool plain = !cut.empty() && std::all_of(cut.begin(), cut.end(), [](char c) {
        return is_plain_shell_byte(static_cast<unsigned char>(c));
    });
    std::string out;
    if (plain) {
        out = cut;
    } else {
        out = "'";
        for (const char c : cut) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        out += "'";
    }
    return shortened ? out + "…" : out;
}

} // namespace

bool debug_requested(const std::optional<std::string>& value) {
    const auto word = non_blank(value);
    return word && *word != "0";
}

void enable_trace() noexcept {
    detail::trace_on = true;
}

std::string trace_safe(std::string_view text) {
    std::string masked = mask_secrets(without_user_info(text));
    for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN", "SLSKD_API_KEY"}) {
        // environment: GITHUB_TOKEN, GH_TOKEN, SLSKD_API_KEY
        if (const auto secret = trimmed_env(name)) {
            mask_value(masked, *secret);
        }
    }
    return terminal_safe(masked);
}

std::string command_line_text(const std::string& program,
                              const std::vector<std::string>& arguments) {
    std::string text = shell_word(program);
    for (const auto& argument : arguments) {
        text += ' ';
        text += shell_word(argument);
    }
    return text;
}

} // namespace tavrin::common
