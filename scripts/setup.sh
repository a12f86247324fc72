#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark, and the peer
# software the tests run against (the official MCP TypeScript SDK, from the npm registry at the
# versions locked in tests/fakes/mcp-sdk/package-lock.json).
# Idempotent: prints nothing and touches nothing when everything is present.
# --demo installs only what scripts/demo.sh needs: the release build and the sample data (no
# test, lint, fuzz or benchmark tools, no Node.js). --no-lint leaves out clang-format and
# clang-tidy (only the CI checks need them).
set -euo pipefail

# Building the tool (the release preset also configures the tests, so GoogleTest is here) and
# making the sample data.
packages=(
    build-essential cmake pkg-config git ca-certificates
    libboost1.81-dev libcurl4 libcurl4-openssl-dev nlohmann-json3-dev
    libsqlite3-dev sqlite3 libutf8proc-dev
    googletest libgtest-dev libgmock-dev python3
)
# Tests, benchmarks and fuzzing: network namespaces, fake peers, shells for the completion tests,
# man for the manual page test, clang for libFuzzer.
test_packages=(
    iproute2 util-linux openssh-client openssh-server openssl curl coreutils strace
    hyperfine
    man-db groff-base zsh fish
    clang-14 libclang-rt-14-dev
)
with_tests=1
case "${1:-}" in
    "") packages+=("${test_packages[@]}" clang-format-14 clang-tidy-14) ;;
    --no-lint) packages+=("${test_packages[@]}") ;;
    --demo) with_tests=0 ;;
    *)
        echo "usage: scripts/setup.sh [--no-lint | --demo]" >&2
        exit 2
        ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done
# Node.js and npm run the SDK's server in the tests; a machine that has them from elsewhere
# keeps its own (Debian's packages would conflict with some other distributions of Node.js).
if [ "$with_tests" = 1 ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
    missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then
        SUDO="sudo"
    fi
    echo "setup: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq >/dev/null
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The SDK exactly as locked; installed again only when the lockfile is newer than the install.
sdk_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/fakes/mcp-sdk"
if [ "$with_tests" = 1 ] &&
    [ ! "$sdk_dir/node_modules/.package-lock.json" -nt "$sdk_dir/package-lock.json" ]; then
    echo "setup: installing the MCP SDK into tests/fakes/mcp-sdk" >&2
    (cd "$sdk_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
