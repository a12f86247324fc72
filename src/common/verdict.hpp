// What a run found, for callers that act on the exit status (--exit-status): handlers note bad
// news and checks that could not be made; the entry point turns the note into a status.
#pragma once

namespace tavrin::common {

// Ordered by weight: a run keeps the heaviest it noted. Bad news that was checked outweighs a
// check that could not be made, since it is certain.
enum class Verdict { Good, CouldNotCheck, BadNews };

// Keeps `verdict` when it weighs more than what the run noted so far. One thread.
void note_verdict(Verdict verdict) noexcept;
// The heaviest verdict noted in this run; Good when none was.
Verdict run_verdict() noexcept;
// Drops what the run noted so far: Good again. For a report that is not shown because nothing
// changed since the last run, so there is nothing new to act on.
void forget_verdict() noexcept;

// --exit-status statuses: 0 done and good, 1 failed (the entry point's own), 3 checked and bad
// news, 4 could not check.
inline constexpr int kExitBadNews = 3;
inline constexpr int kExitCouldNotCheck = 4;
int verdict_exit_status(Verdict verdict) noexcept;

} // namespace tavrin::common
