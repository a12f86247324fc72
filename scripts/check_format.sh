#!/usr/bin/env bash
# Checks that the C++ files under src, tests, tools, bench and fuzz match .clang-format (clang-format 14)
# and lists the ones that drift. With --fix, rewrites them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=check
case "${1:-}" in
    "") ;;
    --fix) mode=fix ;;
    *)
        echo "usage: scripts/check_format.sh [--fix]" >&2
        exit 2
        ;;
esac

fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
    echo "check_format: clang-format not found (scripts/setup.sh installs it)" >&2
    exit 1
fi
# Each clang-format release lays some code out differently; the files follow version 14
# (Debian 12's). Another version cannot judge them, so the check is left to a machine with 14.
if ! "$fmt" --version | grep -q 'version 14\.'; then
    echo "check_format: skipped: the files follow clang-format 14, this is $("$fmt" --version)" >&2
    exit 0
fi

mapfile -t files < <(find src tests tools bench fuzz -type f \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) | sort)

if [ "$mode" = fix ]; then
    "$fmt" -i "${files[@]}"
    exit 0
fi

drifted=()
for f in "${files[@]}"; do
    if ! "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1; then
        drifted+=("$f")
    fi
done
if [ ${#drifted[@]} -ne 0 ]; then
    printf '%s\n' "${drifted[@]}" >&2
    echo "check_format: ${#drifted[@]} of ${#files[@]} files differ from .clang-format;" \
        "scripts/check_format.sh --fix rewrites them" >&2
    exit 1
fi
