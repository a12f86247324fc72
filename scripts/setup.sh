#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark, and the peer
# software the tests run against (the official MCP TypeScript SDK, from the npm registry at the
# versions locked in tests/fakes/mcp-sdk/package-lock.json). Works on Debian 12 (bookworm) and 13
# (trixie): where a package's name differs between releases, the one this release carries is
# chosen, and the script says which it installs.
# Idempotent: prints nothing and touches nothing when everything is present.
# --demo installs only what scripts/demo.sh needs: the release build and the sample data (no
# test, lint, cross, fuzz or benchmark tools, no Node.js). --no-lint leaves out clang-format and
# clang-tidy (only the CI checks need them).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

with_tests=1
lint=1
case "${1:-}" in
    "") ;;
    --no-lint) lint=0 ;;
    --demo) with_tests=0 lint=0 ;;
    *)
        echo "usage: scripts/setup.sh [--no-lint | --demo]" >&2
        exit 2
        ;;
esac

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}
# The version apt would install, empty when the release has no such package.
candidate() {
    apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: \([^(].*\)$/\1/p'
}
updated=0
apt_update() {
    if [ "$updated" = 0 ]; then
        $SUDO apt-get update -qq >/dev/null
        updated=1
    fi
}

# Boost 1.81 or newer: Debian 13's libboost-dev (1.83); on Debian 12 that one is 1.74, and
# libboost1.81-dev is the newest. Chosen without asking apt when one is already installed.
boost_package() {
    local p v
    for p in libboost-dev libboost1.83-dev libboost1.81-dev; do
        if installed "$p"; then
            v=$(dpkg-query -W -f='${Version}' "$p")
            if dpkg --compare-versions "${v#*:}" ge 1.81; then
                echo "$p"
                return
            fi
        fi
    done
    [ -n "$(candidate cmake)" ] || apt_update
    for p in libboost-dev libboost1.83-dev libboost1.81-dev; do
        v=$(candidate "$p")
        if [ -n "$v" ] && dpkg --compare-versions "${v#*:}" ge 1.81; then
            echo "$p"
            return
        fi
    done
    echo "setup: this release has no Boost 1.81 or newer (libboost-dev or libboost1.8x-dev)" >&2
    exit 1
}
boost=$(boost_package)

# Building the tool (the release preset also configures the tests, so GoogleTest is here) and
# making the sample data. The LLVM packages without a version are the release's own (14 on
# Debian 12, 19 on 13).
packages=(
    build-essential cmake pkg-config git ca-certificates
    "$boost" libcurl4-openssl-dev nlohmann-json3-dev
    libsqlite3-dev sqlite3 libutf8proc-dev
    googletest libgtest-dev libgmock-dev python3
)
# Tests, benchmarks and fuzzing: network namespaces, fake peers, shells for the completion tests,
# man for the manual page test, clang with libc++ and the sanitizer and libFuzzer runtimes, and
# the arm64 cross build run under qemu (its libraries through multiarch).
test_packages=(
    iproute2 util-linux openssh-client openssh-server openssl curl coreutils strace
    hyperfine
    man-db groff-base zsh fish
    clang libclang-rt-dev libc++-dev libc++abi-dev
    g++-aarch64-linux-gnu qemu-user
)
arm64_packages=(
    "$boost:arm64" libcurl4-openssl-dev:arm64 libsqlite3-dev:arm64 libutf8proc-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64
)
if [ "$with_tests" = 1 ]; then
    packages+=("${test_packages[@]}")
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "setup: adding the arm64 architecture (dpkg --add-architecture arm64)" >&2
        $SUDO dpkg --add-architecture arm64
        updated=0
    fi
fi
if [ "$lint" = 1 ]; then
    packages+=(clang-format clang-tidy)
fi

missing=()
for p in "${packages[@]}"; do
    if ! installed "$p"; then
        missing+=("$p")
    fi
done
missing_arm64=()
if [ "$with_tests" = 1 ]; then
    for p in "${arm64_packages[@]}"; do
        if ! installed "$p"; then
            missing_arm64+=("$p")
        fi
    done
fi
# Node.js and npm run the SDK's server in the tests; a machine that has them from elsewhere
# keeps its own (Debian's packages would conflict with some other distributions of Node.js).
if [ "$with_tests" = 1 ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
    missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
    release=$(. /etc/os-release && echo "${PRETTY_NAME:-unknown}")
    echo "setup: on $release, installing ${missing[*]}" >&2
    apt_update
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The arm64 libraries after the native ones, without their manual pages and documents: a
# Multi-Arch "same" package must ship byte-identical shared files in every architecture, and
# some releases build the two apart (Debian 13's libpsl-dev, pulled in by libcurl's development
# package, differs in its compressed manual page), which dpkg refuses. The native package keeps
# its pages; the arm64 build needs only headers and libraries.
if [ ${#missing_arm64[@]} -gt 0 ]; then
    echo "setup: installing the arm64 libraries ${missing_arm64[*]}" >&2
    apt_update
    $SUDO apt-get install -y -qq --no-install-recommends \
        -o DPkg::Options::=--path-exclude=/usr/share/man/* \
        -o DPkg::Options::=--path-exclude=/usr/share/doc/* \
        "${missing_arm64[@]}" >/dev/null
fi

# The SDK exactly as locked; installed again only when the lockfile is newer than the install.
sdk_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/fakes/mcp-sdk"
if [ "$with_tests" = 1 ] &&
    [ ! "$sdk_dir/node_modules/.package-lock.json" -nt "$sdk_dir/package-lock.json" ]; then
    echo "setup: installing the MCP SDK into tests/fakes/mcp-sdk" >&2
    (cd "$sdk_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
