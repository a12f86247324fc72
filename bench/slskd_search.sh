#!/usr/bin/env bash
# slskd-search against the slskd stand-in (tests/support/slskd_standin.*, served by tests/standins/slskd_standin.cpp), key required:
#   complete  the search goes quiet after 0.6 s and completes after the 4 s idle time the tool
#             asks for, so the tool should finish at the first poll after that (about 4.8 s);
#   trickle   the search never completes, so the tool uses the whole 9 s window, then stops it.
# Prints the median of each and their ratio (expected about 0.5: finished on completion, not at
# the end of the window). Runs itself inside a private network namespace (tests/netns.sh).
source "$(dirname "$0")/common.sh"
STANDIN=$BUILD/tests/slskd-standin
if [ "${WEB_BENCH_NETNS:-}" != 1 ]; then
    if [ ! -x "$TOOL" ] || [ ! -x "$STANDIN" ]; then
        cmake --preset release >/dev/null
        cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools slskd-standin >/dev/null
    fi
    exec env WEB_BENCH_NETNS=1 "$ROOT/tests/netns.sh" bash "$0" "$@"
fi
work=$(mktemp -d)
export SLSKD_API_KEY=bench-key
trap 'rm -rf "$work"' EXIT
# Each case gets its own namespace, so that both can use the daemon's fixed port 5030: the
# stand-in is started there, then the tool runs once.
cat >"$work/case.sh" <<CASE
#!/usr/bin/env bash
set -eu
"$STANDIN" 5030 "\$1" >/dev/null &
server=\$!
trap 'kill \$server' EXIT
for _ in \$(seq 200); do
    if (exec 3<>/dev/tcp/127.0.0.1/5030) 2>/dev/null; then break; fi
    sleep 0.05
done
"$TOOL" slskd-search "Artist - Track"
CASE
chmod +x "$work/case.sh"
case_cmd() { echo "$ROOT/tests/netns.sh $work/case.sh $1"; }

# Check the output of each case before timing it.
complete=$($(case_cmd complete))
echo "$complete" | grep -q '"total_flac":2' || { echo "unexpected result: $complete" >&2; exit 1; }
echo "$complete" | grep -q '"bitDepth":24' || { echo "unexpected result: $complete" >&2; exit 1; }
trickle=$($(case_cmd trickle))
echo "$trickle" | grep -q '"username":"peer' || { echo "unexpected result: $trickle" >&2; exit 1; }

hyperfine -N --warmup 0 --runs 5 --export-json "$work/slskd.json" \
    "$(case_cmd complete)" "$(case_cmd trickle)" >/dev/null
median_ratio "$work/slskd.json"
