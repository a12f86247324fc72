#!/usr/bin/env bash
# verify-links against a loopback account-limits server answering 25 accounts over plain HTTP,
# versus `curl -s` of the same URL, interleaved pair by pair (bench/pairs.py). Target: ratio
# <= 1.05. Runs itself inside a private network namespace (tests/netns.sh).
source "$(dirname "$0")/common.sh"
if [ "${WEB_BENCH_NETNS:-}" != 1 ]; then
    ensure_release_build
    exec env WEB_BENCH_NETNS=1 "$ROOT/tests/netns.sh" bash "$0" "$@"
fi
work=$(mktemp -d)
python3 "$ROOT/bench/web_bench_server.py" 8085 accounts 25 &
server=$!
trap 'kill $server; rm -rf "$work"' EXIT
wait_for_port 8085
url=http://127.0.0.1:8085/account-limits
unset ALL_PROXY all_proxy HTTP_PROXY http_proxy NO_PROXY no_proxy
cat >"$work/expected" <<'TEXT'
HTTP 200 OK | Total accounts: 25
  • acc0@example.com: blocked | verify=https://verify.example/0
  • acc1@example.com: ok
  • acc2@example.com: ok
  • acc3@example.com: blocked (quota)
  • acc4@example.com: ok
  • acc5@example.com: ok | verify=https://verify.example/5
  • acc6@example.com: blocked (quota)
  • acc7@example.com: ok
  • acc8@example.com: ok
  • acc9@example.com: blocked (quota)
  • acc10@example.com: ok | verify=https://verify.example/10
  • acc11@example.com: ok
  • acc12@example.com: blocked (quota)
  • acc13@example.com: ok
  • acc14@example.com: ok
  • acc15@example.com: blocked | verify=https://verify.example/15
  • acc16@example.com: ok
  • acc17@example.com: ok
  • acc18@example.com: blocked (quota)
  • acc19@example.com: ok
TEXT
expect_output "$work/expected" "$TOOL verify-links --url $url"
python3 - "$work/body" <<'PY'
import json, sys
accounts = [{"email": f"acc{i}@example.com", "status": "ok" if i % 3 else "blocked",
             "invalidReason": "quota", "verifyUrl": f"https://verify.example/{i}" if i % 5 == 0 else None}
            for i in range(25)]
open(sys.argv[1], "w").write(json.dumps({"accounts": accounts}))
PY
expect_output "$work/body" "curl -s $url"
compare_pairs "verify-links, 25 accounts over loopback HTTP / curl -s" "<= 1.05" 400 \
    "$TOOL verify-links --url $url" "curl -s $url"
