// The run's trace, for a person or an agent finding out why a run went as it did: one line on
// standard error for each choice the run makes (paths, URLs, the proxy, fallbacks) and for each
// request and child with its outcome and time. It is off unless -v/--verbose or TAVRIN_DEBUG turn
// it on; standard output never carries it.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::common {

inline constexpr const char* kDebugVariable = "TAVRIN_DEBUG";
// What begins every trace line.
inline constexpr std::string_view kTracePrefix = "tavrin-tools: trace: ";

// Whether a TAVRIN_DEBUG value asks for the trace: set, not blank and not "0".
bool debug_requested(const std::optional<std::string>& value);

// Turns the trace on for the rest of the run. One thread; called once, at the top.
void enable_trace() noexcept;

namespace detail {
extern bool trace_on;
void write_trace(std::string_view text);

inline void append_piece(std::string& line, std::string_view text) {
    line += text;
}
template <std::integral Number>
requires(!std::same_as<Number, char> &&
         !std::same_as<Number, bool>) void append_piece(std::string& line, Number number) {
    line += std::to_string(number);
}
// "12 ms"
void append_piece(std::string& line, std::chrono::steady_clock::duration elapsed);
} // namespace detail

// Whether the trace is on: a test of one flag, so that a run without it pays nothing more.
inline bool trace_enabled() noexcept {
    return detail::trace_on;
}

// Writes kTracePrefix, the pieces (texts, whole numbers, durations in milliseconds) and a line
// feed on standard error in one write, below the progress line if one is shown, when the trace
// is on; the line is built only then, through trace_safe. Pieces that cost something to make
// are made under `if (trace_enabled())` by the caller. Called on the run's one thread.
template <typename... Pieces> void trace(const Pieces&... pieces) {
    if (!trace_enabled()) {
        return;
    }
    std::string line;
    (detail::append_piece(line, pieces), ...);
    detail::write_trace(line);
}

// `text` as a trace line may show it: user-info dropped from every URL in it, secrets masked as
// reports mask them (mask_secrets), every value of at least 8 bytes of GITHUB_TOKEN, GH_TOKEN or
// SLSKD_API_KEY cut to its first 4 characters and "…", and control characters replaced
// (terminal_safe).
std::string trace_safe(std::string_view text);

// A command line as a shell would read it back: each word as it is when it holds only
// characters no shell treats specially, else in single quotes; a word longer than 200 bytes is
// cut there (at a character boundary) and marked with "…".
std::string command_line_text(const std::string& program,
                              const std::vector<std::string>& arguments);

} // namespace tavrin::common
