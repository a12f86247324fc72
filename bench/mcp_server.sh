#!/usr/bin/env bash
# `tavrin-tools mcp`: a tools/call of res-list on a one-file archive over a running server,
# against the same job run directly from the command line, interleaved pair by pair (the server
# starts a child per call, so the target is a small overhead: ratio <= 1.2). Also the tools/list
# latency, beside a ping's. res-list reaches nothing outside this machine.
source "$(dirname "$0")/common.sh"
ensure_release_build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'A.TXT 1\n' | "$RES_PACK" - "$work/tiny.res"
printf 'a.txt 1\n' >"$work/expected"
expect_output "$work/expected" "$TOOL res-list $work/tiny.res"
python3 "$ROOT/bench/mcp_server_pairs.py" "$TOOL" "$work/tiny.res" "$work/expected" 500
