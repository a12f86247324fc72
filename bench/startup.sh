#!/usr/bin/env bash
# Start-up: res-list on a tiny archive (and, when built, topics and fleet-audit on empty inputs)
# versus a hello-world built by the same project with the same flags. Target: ratio <= 1.3.
source "$(dirname "$0")/common.sh"
ensure_release_build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'A.TXT 1\n' | "$RES_PACK" - "$work/tiny.res"
hyperfine -N --warmup 50 --runs 1000 --export-json "$work/res.json" \
    "$TOOL res-list $work/tiny.res" "$BUILD/bench/bench-hello" >/dev/null
median_ratio "$work/res.json"
