// Credentials in text that other programs or files wrote, found and cut short before a report or
// a trace line shows them.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::common {

// True when `prefix` occurs in `text` with no ASCII letter, digit or "_" right before it and is
// followed by a run of at least 20 key characters (ASCII letters, digits, "_", "-") that is not a
// lower-case hyphenated slug (no digit, no capital, two or more "-"). Occurrences are searched
// left to right, each search resuming right after the previous occurrence.
bool has_key_leak(std::string_view text, std::string_view prefix) noexcept;

// `text` with every secret it shows cut to its first 4 characters followed by "…": a token the
// key-leak test flags for either key prefix (the KeyPrefixShort and KeyPrefixLong settings), the
// value after "Bearer ", the rest of an "Authorization:" value, and "key=" / "token=" values
// (case-insensitive). Values of 4 characters or fewer stay as they are.
std::string mask_secrets(std::string_view text);

} // namespace tavrin::common
