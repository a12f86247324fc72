# Shared by the benchmark scripts: locate the release build, build the baselines, check outputs
# and time two commands against each other (bench/pairs.py says how and why).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
TOOL=${TOOL:-$BUILD/tavrin-tools}
RES_PACK=${RES_PACK:-$BUILD/tools/res-pack}

ensure_release_build() {
    if [ ! -x "$TOOL" ] || [ ! -x "$RES_PACK" ] || [ ! -x "$BUILD/bench/bench-hello" ]; then
        cmake --preset release >/dev/null
        cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools res-pack bench-hello >/dev/null
    fi
}

# hello_default: prints the path of the C++ hello-world the start-up rows compare with, built by
# `g++ -O2` with the compiler's default linking (shared libstdc++, PIE), as a user would build it.
hello_default() {
    local out=$BUILD/bench/hello-default
    local src=$ROOT/bench/hello_default.cpp
    if [ ! -x "$out" ] || [ "$src" -nt "$out" ]; then
        mkdir -p "$BUILD/bench"
        ${BENCH_CXX:-g++} -O2 -o "$out" "$src"
    fi
    printf '%s\n' "$out"
}

# expect_output EXPECTED_FILE COMMAND: fails the script unless COMMAND prints exactly the file.
expect_output() { python3 "$ROOT/bench/pairs.py" expect "$1" "$2"; }

# compare_pairs LABEL TARGET PAIRS COMMAND_A COMMAND_B: A against B, interleaved pair by pair.
compare_pairs() { python3 "$ROOT/bench/pairs.py" compare "$@"; }

# wait_for_port PORT: waits until something accepts connections on 127.0.0.1:PORT.
wait_for_port() {
    for _ in $(seq 200); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "server on port $1 did not start" >&2
    exit 1
}

# median_ratio JSON: median of the 1st command / median of the 2nd, from hyperfine's export.
median_ratio() {
    python3 - "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["median"], r[1]["median"]
print(f"{r[0]['command']}: median {a*1000:.3f} ms")
print(f"{r[1]['command']}: median {b*1000:.3f} ms")
print(f"ratio: {a/b:.3f}")
PY
}
