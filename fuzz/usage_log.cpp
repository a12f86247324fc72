// The usage-log check on any file content, checked against a plain model: the whole file read,
// split into lines, the last 80 parsed. The file is a memory file, optionally with a hole in the
// middle (read as zero bytes) so that the streaming reader skips it.
// Input: one byte (bit 0: hole after the first `byte * 7 % size` bytes), then the content.
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "local/fleet_live_checks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tavrin;
using fuzz::require;

// Length in bytes of the unwritten gap; the same number of NUL bytes stands for it in the model's
// content.
constexpr std::size_t kHole = 16384;

struct Expected {
    std::size_t lines = 0;
    std::size_t errors = 0;
};

Expected model(std::string_view content) {
    Expected expected;
    // Empty or invalid content leaves both counts at 0, which the caller reads as "no finding
    // expected".
    if (content.empty() || !common::is_valid_utf8(content)) {
        return expected;
    }
    auto lines = fuzz::split(content, '\n');
    // A final line feed leaves an empty part that is not a line: "a\nb\n" splits into three parts
    // but has two lines. Keeping it would push a real line out of the last 80.
    if (content.back() == '\n') {
        lines.pop_back();
    }
    if (lines.size() > 80) {
        lines.erase(lines.begin(), lines.end() - 80);
    }
    expected.lines = lines.size();
    for (auto& line : lines) {
        // Drops one carriage return, so lines ending in CR LF parse like the others.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto parsed = common::parse_json(line);
        // Only an object whose "ok" is the boolean false counts as an error; a line that does not
        // parse still counts as a line. The order matters: the type tests come before the key
        // lookup and the conversion that depend on them.
        if (parsed && parsed->is_object() && parsed->contains("ok") &&
            (*parsed)["ok"].is_boolean() && !(*parsed)["ok"].get<bool>()) {
            ++expected.errors;
        }
    }
    return expected;
}

// The number that follows `marker` in `text`.
std::size_t number_after(const std::string& text, std::string_view marker) {
    // The marker must be followed by a number, as stoul throws when it finds no digits. It stops
    // at the first character after them.
    const auto at = text.find(marker);
    require(at != std::string::npos, "the finding names its counts", text);
    return std::stoul(text.substr(at + marker.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The descriptor and its path are made once and reused by every run in the process, so
    // descriptors do not pile up. The /proc path lets the checked code open the memory file by
    // name.
    static const int fd = ::memfd_create("usage-log", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    require(fd >= 0, "a memory file can be created");

    fuzz::Reader reader(fuzz::as_text(data, size));
    const auto control = reader.byte();
    const auto text = reader.rest();
    std::string content(text);
    // The file outlives the run, so without this a shorter input would keep the tail of the one
    // before, and old bytes could fill the hole.
    require(::ftruncate(fd, 0) == 0, "the memory file can be emptied");
    if ((control & 1) != 0 && !text.empty()) {
        // The cut is always below the text size and may be 0, which puts the hole first. Control
        // byte 3 with 10 bytes of text gives 21 % 10, so the hole follows the first byte.
        const auto cut = control * 7U % text.size();
        content = std::string(text.substr(0, cut)) + std::string(kHole, '\0') +
                  std::string(text.substr(cut));
        // The second write starts kHole bytes past the cut. The range between is never written and
        // reads as zeros, which makes the file equal to `content`.
        require(
            ::pwrite(fd, text.data(), cut, 0) == static_cast<ssize_t>(cut) &&
                ::pwrite(
                    fd, text.data() + cut, text.size() - cut, static_cast<off_t>(cut + kHole)) ==
                    static_cast<ssize_t>(text.size() - cut),
            "the memory file can be written");
    } else {
        require(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
                "the memory file can be written");
    }

    local::Findings findings;
    local::check_usage_log(path, findings);
    const auto anomalies = local::anomaly_lines(findings);
    const auto expected = model(content);
    // This also covers content the model rejects, where the checked code must stay silent too.
    if (expected.errors == 0) {
        require(anomalies.empty(), "no failed request, no finding", content);
        return 0;
    }
    // However many requests failed, they are reported together in one line that carries both
    // counts.
    require(anomalies.size() == 1, "failed requests make one finding", content);
    const auto& finding = anomalies.front();
    require(common::is_valid_utf8(finding), "the finding is valid UTF-8", finding);
    require(number_after(finding, "последних ") == expected.lines,
            "the finding counts the last lines",
            content);
    require(number_after(finding, "ошибок: **") == expected.errors,
            "the finding counts the failed requests",
            content);
    return 0;
}
