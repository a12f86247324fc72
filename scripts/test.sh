#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, checks the layers, formatting and clang-tidy, builds the tool,
# the tests and the fuzz targets in one clang build (ASan, UBSan, -Werror), runs every test, then
# runs each fuzz target for 20 s (one per core).
# Runs every check even after one fails, so one run shows all problems; exits non-zero if any
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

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
start=$SECONDS
cmake --build --preset ci -j"$(nproc)"
echo "test.sh: build took $((SECONDS - start)) s" >&2
check bash scripts/check_tidy.sh ci
check ctest --preset ci -j"$(nproc)"
check env FUZZ_PRESET=ci FUZZ_JOBS="$(nproc)" bash scripts/fuzz.sh 20

if [ ${#failed[@]} -ne 0 ]; then
    printf 'test.sh: failed: %s\n' "${failed[@]}" >&2
    exit 1
fi
