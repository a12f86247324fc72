#!/usr/bin/env bash
# Builds the shipped program (the package preset: Release, no tests; only the tavrin-tools target)
# and checks that its dynamic section lists neither libm nor libcurl. Both are loaded on first use
# (ARCHITECTURE.md, "Start-up"); a new libm call outside the lazy list, or a direct link to
# libcurl, would bring them back to every start without failing anything else.
# It also checks the hardening the package promises (ARCHITECTURE.md, "Package"): full RELRO (a
# GNU_RELRO segment and BIND_NOW), the stack protector (__stack_chk_fail imported) and fortified
# calls (at least one __*_chk function imported). PIE is left out on purpose.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake --preset package "${launcher[@]}" >/dev/null
cmake --build --preset package -j"$(nproc)" --target tavrin-tools >/dev/null
binary=build/package/tavrin-tools
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if [ -z "$needed" ]; then
    echo "check_release_links: readelf lists no NEEDED entry for $binary" >&2
    exit 1
fi
status=0
for library in $needed; do
    case $library in
    libm.so* | libcurl.so* | libcurl-*.so*)
        echo "check_release_links: $binary is linked to $library, which must be loaded on first use" >&2
        status=1
        ;;
    esac
done
[ $status -eq 0 ] && echo "check_release_links: $binary needs only: $(echo $needed)" >&2

hardening_missing() {
    echo "check_release_links: $binary lacks $1 (TAVRIN_HARDENING of the package preset)" >&2
    status=1
}
if ! readelf -lW "$binary" | grep -q '^ *GNU_RELRO '; then
    hardening_missing "a GNU_RELRO segment (-z relro)"
fi
if ! readelf -dW "$binary" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[: ]NOW'; then
    hardening_missing "BIND_NOW (-z now), so RELRO is only partial"
fi
imported=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
if ! grep -qx '__stack_chk_fail' <<<"$imported"; then
    hardening_missing "the stack protector (no __stack_chk_fail import; -fstack-protector-strong)"
fi
fortified=$(grep -E '^__[a-z0-9_]+_chk$' <<<"$imported" | grep -vx '__stack_chk_fail' || true)
if [ -z "$fortified" ]; then
    hardening_missing "fortified calls (no __*_chk import; -D_FORTIFY_SOURCE=2)"
fi
[ $status -eq 0 ] &&
    echo "check_release_links: $binary has full RELRO, the stack protector and fortified calls ($(echo $fortified))" >&2
exit $status
