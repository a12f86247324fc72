#!/usr/bin/env bash
# Sets up, builds the release binary and runs the tool on bundled sample data (no network).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" >/dev/null
bin=build/release/tavrin-tools
demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"

build/release/tests/res-pack samples/archive.txt "$demo/sample.res"
echo "\$ tavrin-tools res-list sample.res"
"$bin" res-list "$demo/sample.res"
echo
echo "\$ tavrin-tools res-list sample.res GRAPHICS/"
"$bin" res-list "$demo/sample.res" GRAPHICS/
echo
echo "\$ tavrin-tools --help"
"$bin" --help
