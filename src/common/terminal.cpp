// Control-character replacement for text reports.
#include "common/terminal.hpp"

#include "common/text.hpp"

namespace tavrin::common {

namespace {

// The input is first decoded leniently, then copied byte by byte with control characters swapped
// for this encoded U+FFFD. Because the decoded text is valid UTF-8, a C2 byte is certain to be a
// lead byte here.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

} // namespace

std::string terminal_safe(std::string_view bytes, LineFeeds line_feeds) {
    const std::string text = lossy_utf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const bool kept = (b == '\n' && line_feeds != LineFeeds::Replace) ||
                          (b == '\t' && line_feeds == LineFeeds::KeepWithTabs);
        if (!kept && (b < 0x20 || b == 0x7F)) {
            out.append(kReplacement);
        } else if (b == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // In valid UTF-8, C2 80..C2 9F are exactly U+0080..U+009F.
            out.append(kReplacement);
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace tavrin::common
