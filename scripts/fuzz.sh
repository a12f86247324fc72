#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, the fuzz preset) and runs each one for a
# fixed time, starting from its seed corpus in fuzz/corpus/<target>. Fails when any target
# crashes, breaks an invariant, trips a sanitizer, takes more than 2 s on one input or more than
# 2 GB of memory. Inputs found on the way are kept in build/fuzz/corpus/<target>, failing inputs
# in build/fuzz/artifacts/<target>.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]     (default: 20 s, every target)
#
# FUZZ_JOBS=N runs N targets at a time (default 1). FUZZ_PRESET names the CMake preset whose build
# holds the targets (default: fuzz; scripts/test.sh uses ci, which builds them with the tests).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
jobs=${FUZZ_JOBS:-1}

preset=${FUZZ_PRESET:-fuzz}
bin=build/$preset/fuzz

mkdir -p build
if ! { cmake --preset "$preset" && cmake --build "build/$preset" --target fuzz -j"$(nproc)"; } \
    >build/fuzz-build.log 2>&1; then
    tail -40 build/fuzz-build.log >&2
    echo "fuzz: build failed (log: build/fuzz-build.log)" >&2
    exit 1
fi

if [ $# -eq 0 ]; then
    set -- $(cd fuzz && ls *.cpp | sed -e 's/\.cpp$//' -e '/^fuzz_support$/d')
fi

run_target() {
    local target=$1
    local work=build/fuzz/corpus/$target artifacts=build/fuzz/artifacts/$target
    local log=build/fuzz/logs/$target.log
    mkdir -p "$work" "$artifacts" build/fuzz/logs
    local extra=()
    case $target in
    web_answers | peer_answers | json) extra+=(-dict=fuzz/answers.dict) ;;
    esac
    local status=0
    # New inputs go to the work corpus (first directory); the seeds in the tree stay as they are.
    "$bin/fuzz_$target" "$work" "fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" >"$log" 2>&1 ||
        status=$?
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    if [ "$status" -eq 0 ]; then
        printf 'fuzz %-14s ok     %9s runs  coverage %s\n' "$target" "${runs:-?}" "${cov:-?}"
        return 0
    fi
    printf 'fuzz %-14s FAILED (status %s); log %s, inputs in %s\n' \
        "$target" "$status" "$log" "$artifacts"
    grep -E '^(invariant broken|==[0-9]+==ERROR|SUMMARY)|runtime error|Assertion' "$log" |
        head -5 | sed 's/^/    /'
    return 1
}

failed=()
pids=()
names=()
for target in "$@"; do
    if [ ! -x "$bin/fuzz_$target" ]; then
        echo "fuzz: no target '$target' (targets are the .cpp files in fuzz/)" >&2
        exit 2
    fi
    run_target "$target" &
    pids+=($!)
    names+=("$target")
    if [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}" || failed+=("${names[0]}")
        pids=("${pids[@]:1}")
        names=("${names[@]:1}")
    fi
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${names[$i]}")
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
