#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds with sanitizers and -Werror, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$(nproc)"
ctest --preset ci -j"$(nproc)"
