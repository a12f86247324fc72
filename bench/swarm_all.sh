#!/usr/bin/env bash
# swarm-tavrin all status where each remote command takes 1 s (the fake ssh of tests/fakes sleeps
# 1 s before answering), versus a plain 1 s wait. Both ssh processes must run together, so the
# run lasts about as long as one of them. Target: ratio <= 1.15. A second figure compares with one
# fake ssh run on its own, so the fake's own start-up cancels out.
# Runs itself inside a private network namespace (tests/netns.sh): nothing leaves the machine.
source "$(dirname "$0")/common.sh"
if [ "${SWARM_BENCH_NETNS:-}" != 1 ]; then
    if [ ! -x "$TOOL" ]; then
        cmake --preset release >/dev/null
        cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools >/dev/null
    fi
    exec env SWARM_BENCH_NETNS=1 "$ROOT/tests/netns.sh" bash "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$ROOT/tests/fakes:$PATH"
export FAKE_SSH_DIR=$work
for agent in pixel7 braskor; do
    printf 'sleep 1\necho %s\n' "'{\"agent\":\"$agent\"}'" >"$work/$agent.reply"
done
"$TOOL" swarm-tavrin all status | grep -q '"agent": "braskor"'
hyperfine -N --warmup 1 --runs 10 --export-json "$work/all.json" \
    "$TOOL swarm-tavrin all status" "sleep 1" >/dev/null
median_ratio "$work/all.json"
hyperfine -N --warmup 1 --runs 10 --export-json "$work/one.json" \
    "$TOOL swarm-tavrin all status" "$ROOT/tests/fakes/ssh -o a -o b -o c pixel7 status" >/dev/null
median_ratio "$work/one.json"
