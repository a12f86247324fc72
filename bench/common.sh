# Shared by the benchmark scripts: locate the release build and compute median ratios.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
TOOL=$BUILD/tavrin-tools
RES_PACK=$BUILD/tools/res-pack
ensure_release_build() {
    if [ ! -x "$TOOL" ] || [ ! -x "$RES_PACK" ] || [ ! -x "$BUILD/bench/bench-hello" ]; then
        cmake --preset release >/dev/null
        cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools res-pack bench-hello >/dev/null
    fi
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
