#!/usr/bin/env bash
# Start-up: `res-list` on a one-file archive versus a C++ hello-world built by `g++ -O2` with
# default linking, interleaved pair by pair (bench/pairs.py). Target: ratio <= 0.7.
# A second figure compares with a hello-world linked the way the tool is (bench-hello): the
# floor these link choices allow. Checks that res-list does not map libcurl, and says whether
# it loads libm.
source "$(dirname "$0")/common.sh"
ensure_release_build
hello=$(hello_default)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'A.TXT 1\n' | "$RES_PACK" - "$work/tiny.res"
printf 'a.txt 1\n' >"$work/expected"
expect_output "$work/expected" "$TOOL res-list $work/tiny.res"
printf 'Hello, world!\n' >"$work/hello.expected"
expect_output "$work/hello.expected" "$hello"
compare_pairs "res-list, tiny archive / C++ hello-world (g++ -O2, default linking)" "<= 0.7" 1000 \
    "$TOOL res-list $work/tiny.res" "$hello"
compare_pairs "res-list, tiny archive / hello-world linked like the tool" "(floor)" 500 \
    "$TOOL res-list $work/tiny.res" "$BUILD/bench/bench-hello"

if LD_DEBUG=libs "$TOOL" res-list "$work/tiny.res" 2>&1 >/dev/null | grep -q libcurl; then
    echo "res-list: libcurl MAPPED (it must not be)"
    exit 1
fi
echo "res-list: libcurl not mapped"
# Informational: libm is loaded on first use only while every libm function the program calls
# is in the wrap list of CMakeLists.txt.
if LD_DEBUG=libs "$TOOL" res-list "$work/tiny.res" 2>&1 >/dev/null | grep -q 'libm\.so'; then
    echo "res-list: libm loaded at start (a libm function is missing from the wrap list)"
else
    echo "res-list: libm not loaded"
fi
