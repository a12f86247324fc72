#!/usr/bin/env bash
# Runs clang-tidy 14 with the root .clang-tidy over the sources of src/ and tools/, one process per
# core, using the compile commands of a configured preset (default: ci). Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-ci}
db=build/$preset
if [ ! -f "$db/compile_commands.json" ]; then
    echo "check_tidy: $db/compile_commands.json is missing; run: cmake --preset $preset" >&2
    exit 1
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
    echo "check_tidy: clang-tidy not found (scripts/setup.sh installs it)" >&2
    exit 1
fi
# Newer releases add findings to the same check names; .clang-tidy is tuned for version 14
# (Debian 12's), so another version's verdict is left to a machine with 14.
if ! "$tidy" --version | grep -q 'version 14\.'; then
    echo "check_tidy: skipped: .clang-tidy is tuned for clang-tidy 14, this is" \
        "$("$tidy" --version | grep -o 'version [0-9.]*')" >&2
    exit 0
fi

# The compile commands are g++'s: clang does not know some of its warning options.
# Per file, print clang-tidy's output only when it found something.
find src tools -type f -name '*.cpp' | sort |
    xargs -P "$(nproc)" -I{} sh -c '
        if ! out=$("$0" -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option "$2" 2>&1); then
            printf "%s\n" "$out" | grep -v "^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$" >&2
            exit 1
        fi' "$tidy" "$db" {} ||
    {
        echo "check_tidy: clang-tidy found problems (see above)" >&2
        exit 1
    }
