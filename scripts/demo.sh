#!/usr/bin/env bash
# Sets up, builds the release binary and runs the tool on bundled sample data (no network).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --demo
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target tavrin-tools res-pack >/dev/null
bin=build/release/tavrin-tools
demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"

build/release/tools/res-pack samples/archive.txt "$demo/sample.res"
echo "\$ tavrin-tools res-list sample.res"
"$bin" res-list "$demo/sample.res"
echo
echo "\$ tavrin-tools res-list sample.res GRAPHICS/"
"$bin" res-list "$demo/sample.res" GRAPHICS/
echo
sqlite3 "$demo/history.db" <samples/history.sql
echo "\$ TAVRIN_HISTORY_DB=history.db tavrin-tools topics --limit 5"
TAVRIN_HISTORY_DB="$demo/history.db" "$bin" topics --limit 5
echo
echo "\$ TAVRIN_HISTORY_DB=history.db tavrin-tools topics --action open --topic 398"
echo "  (no messenger runs here, so \"ipc_dispatched\" is false)"
TAVRIN_HISTORY_DB="$demo/history.db" "$bin" topics --action open --topic 398
echo
bash samples/make_fleet_demo.sh "$demo/fleet" >/dev/null
echo "\$ tavrin-tools fleet-audit"
HOME="$demo/fleet/home" TAVRIN_DATA_DIR="$demo/fleet/home/.tavrin-agent" "$bin" fleet-audit
echo
echo "\$ tavrin-tools --help"
"$bin" --help
