#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark.
# Idempotent: prints nothing and touches nothing when all packages are present.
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
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
