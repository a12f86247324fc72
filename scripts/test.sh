#!/usr/bin/env bash
# Sets up a fresh Debian 12 or 13 machine, checks the layers, the environment table, the release
# binary's links, formatting and clang-tidy, then builds and tests three configurations that
# between them cover every supported toolchain and path:
#   ci      clang with libstdc++, ASan, UBSan, -Werror, the Linux fast paths: the tool, every
#           test and the fuzz targets (each fuzzed 20 s, one per core);
#   libcxx  clang with libc++ and the portable POSIX paths (the toolchain and the paths of macOS
#           and Termux), -Werror: every test;
#   arm64   g++ cross-compiled for Linux on arm64 with the Linux fast paths, -Werror: the suites of
#           tests/emulated_suites.txt under qemu-user (README, "Other systems", says why the
#           rest stay native-only).
# Runs every check even after one fails, so one run shows all problems; exits non-zero if any
# failed. Each step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
total=$SECONDS
start=$SECONDS
bash scripts/setup.sh
echo "test.sh: bash scripts/setup.sh took $((SECONDS - start)) s" >&2

failed=()
# Runs one step, notes it when it fails, and says how long it took.
check() {
    local start=$SECONDS
    "$@" || failed+=("$*")
    echo "test.sh: $* took $((SECONDS - start)) s" >&2
}
check bash scripts/check_layers.sh
check bash scripts/check_environment.sh
check bash scripts/check_release_links.sh
check bash scripts/check_format.sh
cmake --preset ci >/dev/null
check cmake --build --preset ci -j"$(nproc)"
check bash scripts/check_tidy.sh ci
check ctest --preset ci -j"$(nproc)"
cmake --preset libcxx >/dev/null
check cmake --build --preset libcxx -j"$(nproc)"
check ctest --preset libcxx -j"$(nproc)"
cmake --preset arm64 >/dev/null
check cmake --build --preset arm64 -j"$(nproc)"
# The test suites that run under the emulator; the others stay native-only (README, "Other systems").
emulated=$(grep -v '^#' tests/emulated_suites.txt | paste -sd'|')
check ctest --preset arm64 -j"$(nproc)" -R "^(${emulated})\."
check env FUZZ_PRESET=ci FUZZ_JOBS="$(nproc)" bash scripts/fuzz.sh 20

echo "test.sh: all steps took $((SECONDS - total)) s" >&2
if [ ${#failed[@]} -ne 0 ]; then
    printf 'test.sh: failed: %s\n' "${failed[@]}" >&2
    exit 1
fi
