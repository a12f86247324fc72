// The run's verdict, kept for the entry point.
#include "common/verdict.hpp"

namespace tavrin::common {

namespace {

// Holds one process-wide verdict in a function-local static that starts at Good; note_verdict can
// only raise it, and forget_verdict alone lowers it.
Verdict& noted() noexcept {
    static Verdict verdict = Verdict::Good;
    return verdict;
}

} // namespace

void note_verdict(Verdict verdict) noexcept {
    // Compares enumerator positions, so CouldNotCheck (1) noted after BadNews (2) changes nothing.
    if (static_cast<int>(verdict) > static_cast<int>(noted())) {
        noted() = verdict;
    }
}

Verdict run_verdict() noexcept {
    return noted();
}

void forget_verdict() noexcept {
    noted() = Verdict::Good;
}

int verdict_exit_status(Verdict verdict) noexcept {
    switch (verdict) {
    case Verdict::Good:
        return 0;
    case Verdict::CouldNotCheck:
        return kExitCouldNotCheck;
    case Verdict::BadNews:
        return kExitBadNews;
    }
    return 0;
}

} // namespace tavrin::common
