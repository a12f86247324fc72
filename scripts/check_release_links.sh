#!/usr/bin/env bash
# Builds the shipped program (the package preset: Release, no tests; only the tavrin-tools target)
# and checks that its dynamic section lists neither libm nor libcurl. Both are loaded on first use
# (ARCHITECTURE.md, "Start-up"); a new libm call outside the lazy list, or a direct link to
# libcurl, would bring them back to every start without failing anything else.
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
exit $status
