#!/usr/bin/env bash
# verify-links against a loopback account-limits server on port 8085, versus `curl -s` of the same
# URL in the same run. Target: median ratio <= 1.2. Runs itself inside a private network namespace
# (tests/netns.sh).
source "$(dirname "$0")/common.sh"
if [ "${WEB_BENCH_NETNS:-}" != 1 ]; then
    if [ ! -x "$TOOL" ]; then
        cmake --preset release >/dev/null
        cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools >/dev/null
    fi
    exec env WEB_BENCH_NETNS=1 "$ROOT/tests/netns.sh" bash "$0" "$@"
fi
work=$(mktemp -d)
python3 "$ROOT/bench/web_bench_server.py" 8085 accounts &
server=$!
trap 'kill $server; rm -rf "$work"' EXIT
for _ in $(seq 200); do
    if (exec 3<>/dev/tcp/127.0.0.1/8085) 2>/dev/null; then break; fi
    sleep 0.05
done
url=http://127.0.0.1:8085/account-limits
unset ALL_PROXY all_proxy HTTP_PROXY http_proxy
"$TOOL" verify-links | grep -q '^HTTP 200 OK | Total accounts: 20$' || {
    echo "unexpected report" >&2
    exit 1
}
hyperfine -N --warmup 20 --runs 300 --export-json "$work/verify.json" \
    "$TOOL verify-links --url $url" "curl -s $url" >/dev/null
median_ratio "$work/verify.json"
