#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark, and the peer
# software the tests run against (the official MCP TypeScript SDK, from the npm registry at the
# versions locked in tests/fakes/mcp-sdk/package-lock.json).
# Idempotent: prints nothing and touches nothing when everything is present.
# --no-lint leaves out clang-format and clang-tidy (only the CI checks need them).
set -euo pipefail

packages=(
    build-essential cmake pkg-config git ca-certificates
    libboost1.81-dev libcurl4 libcurl4-openssl-dev nlohmann-json3-dev
    libsqlite3-dev sqlite3 libutf8proc-dev libfmt-dev
    googletest libgtest-dev libgmock-dev
    iproute2 util-linux python3 openssh-client openssh-server openssl curl coreutils strace
    hyperfine
    man-db groff-base zsh fish dpkg-dev debootstrap
    clang-14 libclang-rt-14-dev
)
case "${1:-}" in
    "") packages+=(clang-format-14 clang-tidy-14) ;;
    --no-lint) ;;
    *)
        echo "usage: scripts/setup.sh [--no-lint]" >&2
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
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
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
if [ ! "$sdk_dir/node_modules/.package-lock.json" -nt "$sdk_dir/package-lock.json" ]; then
    echo "setup: installing the MCP SDK into tests/fakes/mcp-sdk" >&2
    (cd "$sdk_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
