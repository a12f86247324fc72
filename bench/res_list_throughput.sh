#!/usr/bin/env bash
# Throughput: res-list on an archive of 200,000 files in nested directories versus
# `LC_ALL=C sort --parallel=1` of a file holding the same output lines in shuffled order,
# interleaved pair by pair (bench/pairs.py). Target: ratio <= 0.8.
source "$(dirname "$0")/common.sh"
ensure_release_build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 50 top directories x 20 subdirectories x 200 files = 200,000 files. The listing the archive
# must produce is written beside it: full lower-case paths and sizes in byte order.
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
tree, lines = [], []
for a in range(50):
    tree.append(f"Zone{a:02d}/")
    for b in range(20):
        tree.append(f"  Sub{b:02d}/")
        for c in range(200):
            name, size = f"F{(c * 7919) % 100000:05d}.Bmp", a * 4000 + b * 200 + c
            tree.append(f"    {name} {size}")
            lines.append(f"zone{a:02d}/sub{b:02d}/{name.lower()} {size}\n")
open(f"{work}/tree.txt", "w").write("\n".join(tree) + "\n")
open(f"{work}/expected", "w").write("".join(sorted(lines, key=lambda s: s.encode())))
random.Random(7).shuffle(lines)
open(f"{work}/lines.txt", "w").write("".join(lines))
PY
"$RES_PACK" "$work/tree.txt" "$work/big.res"
echo "archive: $(stat -c %s "$work/big.res") bytes, $(wc -l <"$work/lines.txt") lines"
expect_output "$work/expected" "$TOOL res-list $work/big.res"
expect_output "$work/expected" "LC_ALL=C sort --parallel=1 $work/lines.txt"
compare_pairs "res-list, 200,000 nested files / LC_ALL=C sort --parallel=1 of the lines" "<= 0.8" 30 \
    "$TOOL res-list $work/big.res" "LC_ALL=C sort --parallel=1 $work/lines.txt"
