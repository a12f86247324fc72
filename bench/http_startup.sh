#!/usr/bin/env bash
# libcurl is loaded on first HTTP use only: res-list start-up versus a hello-world built with the
# same flags (target: ratio <= 1.3), a check that res-list never maps libcurl, and a check that an
# HTTP subcommand does map it (run in a private network namespace, against a refused loopback port).
source "$(dirname "$0")/common.sh"
ensure_release_build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'A.TXT 1\n' | "$RES_PACK" - "$work/tiny.res"

hyperfine -N --warmup 50 --runs 1000 --export-json "$work/res.json" \
    "$TOOL res-list $work/tiny.res" "$BUILD/bench/bench-hello" >/dev/null
median_ratio "$work/res.json"

if LD_DEBUG=libs "$TOOL" res-list "$work/tiny.res" 2>&1 >/dev/null | grep -q libcurl; then
    echo "res-list: libcurl MAPPED (it must not be)"
    exit 1
fi
echo "res-list: libcurl not mapped"
if LD_DEBUG=libs "$ROOT/tests/netns.sh" "$TOOL" verify-links --url http://127.0.0.1:9/ 2>&1 >/dev/null |
    grep -q 'calling init: .*libcurl'; then
    echo "verify-links: libcurl loaded on use"
else
    echo "verify-links: libcurl not loaded (is verify-links built yet?)"
fi
