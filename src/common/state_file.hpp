// Change-only reports: the last report of a subcommand kept in a small state file in the data
// directory, so that a run on a timer says something only when the report changed.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrin::common {

// Off: the plain report. Compare: only what changed since the stored report. Reset: forget the
// stored report first, then as Compare (the whole report is printed and stored).
enum class SinceLast { Off, Compare, Reset };
// What --since-last accepts after '=': "reset" asks for Reset.
inline constexpr std::string_view kSinceLastValues[] = {"reset"};

// Marks the lines of a changed report: each line of `current` not in `previous` (counting
// repeats) gets "🆕 " in front; the lines of `previous` no longer there follow, each after "➖ ".
std::string mark_changed_lines(std::string_view previous, std::string_view current);

// The state file's bytes: one line of JSON {"format","report","schema_version":1,"subcommand"}.
std::string
encode_report_state(std::string_view subcommand, std::string_view format, std::string_view report);

// The stored report, when `bytes` are a state file of this version for `subcommand`; the reason
// it cannot be read otherwise. `format` holds the stored format ("text" or "json").
struct StoredReport {
    std::string format;
    std::string report;
};
struct StateProblem {
    std::string reason;
};
std::optional<StoredReport>
decode_report_state(std::string_view bytes, std::string_view subcommand, StateProblem& problem);

// <data_dir>/<subcommand>.since-last.json
std::filesystem::path report_state_path(std::string_view subcommand);

// Writes to `out` what a run with `mode` prints for the new `report` of `subcommand` in `format`:
// the report itself when off or when nothing usable is stored (first run, reset, other format; a
// corrupt or unreadable state file also warns on standard error), nothing when it equals the
// stored one (the run's verdict is then forgotten: call this after noting it), else the text
// report with its changed lines marked (a JSON report unmarked). Then, unless off or unchanged,
// flushes `out` and stores the new report only when the write succeeded, so that a change the
// reader never got is reported again. Blocking; throws ToolError when the state cannot be stored
// or its path holds a link, a directory or another file that is not regular.
void write_since_last(std::ostream& out,
                      std::string_view subcommand,
                      std::string_view format,
                      const std::string& report,
                      SinceLast mode);

} // namespace tavrin::common
