#!/usr/bin/env bash
# Sets up a fresh Debian 12 or 13 machine, checks the layers, formatting and clang-tidy, then
# builds and tests two configurations that between them cover every supported toolchain and path:
#   ci     clang with libc++, ASan, UBSan, -Werror, the Linux fast paths; the tool, every test and
#          the fuzz targets (each fuzzed 20 s, one per core);
#   arm64  g++ cross-compiled for Linux on arm64, -Werror, the portable POSIX paths
#          (TAVRIN_PORTABLE), every test run under qemu-user.
# Runs every check even after one fails, so one run shows all problems; exits non-zero if any
# failed. Each step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
total=$SECONDS

failed=()
# Runs one step, notes it when it fails, and says how long it took.
check() {
    local start=$SECONDS
    "$@" || failed+=("$*")
    echo "test.sh: $* took $((SECONDS - start)) s" >&2
}
start=$SECONDS
bash scripts/setup.sh
echo "test.sh: bash scripts/setup.sh took $((SECONDS - start)) s" >&2
check bash scripts/check_layers.sh
check bash scripts/check_environment.sh
check bash scripts/check_release_links.sh
check bash scripts/check_format.sh
for preset in ci arm64; do
    check cmake --preset "$preset" -DCMAKE_COLOR_DIAGNOSTICS=OFF >/dev/null
done
check cmake --build --preset ci -j"$(nproc)"
check bash scripts/check_tidy.sh ci
check ctest --preset ci -j"$(nproc)"
check cmake --build --preset arm64 -j"$(nproc)"
check ctest --preset arm64 -j"$(nproc)"
check env FUZZ_PRESET=ci FUZZ_JOBS="$(nproc)" bash scripts/fuzz.sh 20

echo "test.sh: all steps took $((SECONDS - total)) s" >&2
if [ ${#failed[@]} -ne 0 ]; then
    printf 'test.sh: failed: %s\n' "${failed[@]}" >&2
    exit 1
fi
