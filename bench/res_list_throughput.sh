#!/usr/bin/env bash
# Throughput: res-list on an archive of 200,000 files in nested directories versus
# `LC_ALL=C sort --parallel=1` of a file holding the same output lines. Target: ratio <= 0.8.
source "$(dirname "$0")/common.sh"
ensure_release_build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 50 top directories x 20 subdirectories x 200 files = 200,000 files.
awk 'BEGIN {
    for (a = 0; a < 50; a++) {
        printf "Zone%02d/\n", a
        for (b = 0; b < 20; b++) {
            printf "  Sub%02d/\n", b
            for (c = 0; c < 200; c++) printf "    F%05d.Bmp %d\n", (c * 7919) % 100000, a * 4000 + b * 200 + c
        }
    }
}' >"$work/tree.txt"
"$RES_PACK" "$work/tree.txt" "$work/big.res"
"$TOOL" res-list "$work/big.res" | shuf --random-source=<(yes) >"$work/lines.txt"
echo "archive: $(stat -c %s "$work/big.res") bytes, $(wc -l <"$work/lines.txt") lines"
hyperfine -N --warmup 3 --runs 30 --export-json "$work/tp.json" \
    "$TOOL res-list $work/big.res" \
    "env LC_ALL=C sort --parallel=1 $work/lines.txt" >/dev/null
median_ratio "$work/tp.json"
