#!/usr/bin/env bash
# argon-status against a loopback GitHub stand-in whose three API answers each take 1 s, versus a
# plain 1 s wait: the three requests overlap, so the run should cost about one answer.
# Target: median ratio <= 1.15. Runs itself inside a private network namespace (tests/netns.sh).
source "$(dirname "$0")/common.sh"
if [ "${WEB_BENCH_NETNS:-}" != 1 ]; then
    if [ ! -x "$TOOL" ]; then
        cmake --preset release >/dev/null
        cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools >/dev/null
    fi
    exec env WEB_BENCH_NETNS=1 "$ROOT/tests/netns.sh" bash "$0" "$@"
fi
work=$(mktemp -d)
python3 "$ROOT/bench/web_bench_server.py" 7443 github &
server=$!
trap 'kill $server; rm -rf "$work"' EXIT
wait_for_port 7443
export TAVRIN_GITHUB_API=http://127.0.0.1:7443 TAVRIN_GITHUB_WEB=http://127.0.0.1:7443
unset ARGON_PROXY ALL_PROXY all_proxy HTTP_PROXY http_proxy HTTPS_PROXY https_proxy
# Every item must come from the API (no page fallback), or the figure means nothing.
"$TOOL" argon-status | grep -q '⏳' || { echo "unexpected report" >&2; exit 1; }
hyperfine -N --warmup 1 --runs 15 --export-json "$work/argon.json" \
    "$TOOL argon-status" "sleep 1" >/dev/null
median_ratio "$work/argon.json"
