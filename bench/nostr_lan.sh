#!/usr/bin/env bash
# nostr-query LAN check with three silent candidates (the mDNS answer and both fallbacks; their
# SYNs are dropped, so no connection ever completes) versus a plain 1.2 s wait, the probe limit.
# The audit API is down (refused at once) and the resolver is the test fake, so the run is the
# probe phase plus start-up; a second figure isolates the probe phase. Target: ratio <= 1.1.
# Runs itself inside a private network namespace (tests/netns.sh): nothing leaves the machine.
source "$(dirname "$0")/common.sh"
if [ "${NOSTR_BENCH_NETNS:-}" != 1 ]; then
    if [ ! -x "$TOOL" ]; then
        cmake --preset release >/dev/null
        cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools >/dev/null
    fi
    exec env NOSTR_BENCH_NETNS=1 "$ROOT/tests/netns.sh" bash "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Traffic to the peer's LAN goes out on loopback, where no address answers it: silent.
ip route add 192.168.1.0/24 dev lo
export PATH="$ROOT/tests/fakes:$PATH"
export AVAHI_FAKE_OUTPUT=$'vorn-peer.local\t192.168.1.60\n'
"$TOOL" nostr-query | grep -q 'Device unreachable on checked candidates: 192.168.1.60, 192.168.1.50, 192.168.1.51.'
# 1. The whole run (start-up, refused API, resolver, probes) against the bare limit.
hyperfine -N --warmup 1 --runs 10 --export-json "$work/lan.json" \
    "$TOOL nostr-query" "sleep 1.2" >/dev/null
median_ratio "$work/lan.json"
# 2. The probe phase alone: the baseline is a run whose only candidate fails at once (no route),
#    followed by the limit, so start-up and the API request cancel out.
hyperfine -N --warmup 1 --runs 10 --export-json "$work/phase.json" \
    "$TOOL nostr-query" "bash -c '$TOOL nostr-query status 192.168.2.1 >/dev/null; sleep 1.2'" \
    >/dev/null
median_ratio "$work/phase.json"
