// Text that other programs wrote, made safe to show in a terminal or a chat: no escape sequences,
// no carriage returns, no forged report lines.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::common {

enum class LineFeeds {
    Replace,      // a field inside one report line: every control character goes
    Keep,         // multi-line text the report shows as a block: line feeds stay, the rest goes
    KeepWithTabs, // a document's own text: line feeds and tabs stay, the rest goes
};

// Decodes `bytes` as UTF-8 (U+FFFD for invalid bytes) and replaces every C0 control character
// (tab included, unless kept), DEL and every C1 control character (U+0080..U+009F) with U+FFFD.
// For JSON output this is not needed: the JSON writer escapes control characters.
std::string terminal_safe(std::string_view bytes, LineFeeds line_feeds = LineFeeds::Replace);

} // namespace tavrin::common
