#!/usr/bin/env bash
# Builds the Debian package, checks its control data, runs lintian on it (no errors; the warnings
# left are explained in ARCHITECTURE.md, "Package"), installs it on a pristine Debian 12 root
# (debootstrap --variant=minbase from this machine's apt mirror) and runs there:
# tavrin-tools --version, man tavrin-tools, a bash completion and tavrin-tools doctor.
# Needs root (debootstrap, chroot). Prints the time each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
phase() { echo "test_deb: $* ($((SECONDS - start)) s)" >&2; }

bash scripts/setup.sh --no-lint
# Packaging, its check and the pristine root need three more tools.
for p in dpkg-dev debootstrap lintian; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
    fi
done
cmake --preset package >/dev/null
cmake --build --preset package -j"$(nproc)" >/dev/null
rm -f build/package/tavrin-tools_*.deb
cpack --preset package >/dev/null
deb=$(ls build/package/tavrin-tools_*.deb)
phase "built $deb"

info=$(dpkg-deb -I "$deb")
depends=$(printf '%s\n' "$info" | sed -n 's/^ Depends: //p')
echo "test_deb: Depends: $depends" >&2
case ", $depends," in
*", libcurl4 (>= "*) ;;
*) echo "test_deb: FAIL: Depends lacks libcurl4" >&2; exit 1 ;;
esac
case ", $depends," in
*", libc6 (>= "*) ;;
*) echo "test_deb: FAIL: Depends lacks libc6 (dpkg-shlibdeps did not run?)" >&2; exit 1 ;;
esac
listing=$(dpkg-deb -c "$deb")
for path in ./usr/bin/tavrin-tools ./usr/share/man/man1/tavrin-tools.1.gz \
    ./usr/share/doc/tavrin-tools/copyright ./usr/share/doc/tavrin-tools/changelog.gz \
    ./usr/share/bash-completion/completions/tavrin-tools \
    ./usr/share/zsh/vendor-completions/_tavrin-tools \
    ./usr/share/fish/vendor_completions.d/tavrin-tools.fish; do
    printf '%s\n' "$listing" | grep -q " $path\$" || { echo "test_deb: FAIL: $path missing" >&2; exit 1; }
done

package_version=$(dpkg-deb -f "$deb" Version)
built_version=$(build/package/tavrin-tools --version)
[ "$built_version" = "tavrin-tools $package_version" ] ||
    { echo "test_deb: FAIL: package $package_version, program '$built_version'" >&2; exit 1; }
# Errors fail; warnings and informational tags are printed (ARCHITECTURE.md explains them).
lintian --display-info "$deb" >&2 || { echo "test_deb: FAIL: lintian found errors" >&2; exit 1; }
phase "lintian: no errors"

# The pristine root, from the mirror this machine's apt uses.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
cache=${TAVRIN_DEBOOTSTRAP_CACHE:-/var/cache/tavrin-debootstrap}
mkdir -p "$cache"
root=$(mktemp -d /tmp/tavrin-deb-root.XXXXXX)
# mktemp makes the directory 0700; package scripts that drop to their own user (man-db) need to
# reach the files below it.
chmod 755 "$root"
cleanup() {
    umount "$root/proc" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT
debootstrap --variant=minbase --cache-dir="$cache" bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
    { tail -n 20 "$root.log" >&2; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
phase "debootstrap done"
# Reach the mirror the way this machine does.
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
if [ -d /etc/apt/sources.list.d ]; then
    cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null &&
        rm -f "$root/etc/apt/sources.list"
fi
cp /etc/apt/apt.conf.d/* "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/tavrin-tools.deb"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb LANG=C.UTF-8 "$@"; }
in_root apt-get update -qq >/dev/null
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    /tmp/tavrin-tools.deb man-db >/dev/null
phase "installed the package and man-db"

fail() { echo "test_deb: FAIL: $*" >&2; exit 1; }
version=$(in_root tavrin-tools --version)
[ "$version" = "$built_version" ] || fail "--version printed '$version'"
echo "test_deb: $version" >&2
page=$(in_root env MANPAGER=cat MANWIDTH=80 man tavrin-tools 2>&1)
grep -q "EXIT STATUS" <<<"$page" || fail "man tavrin-tools: $page"
warnings=$(in_root env MANWIDTH=80 man --warnings tavrin-tools 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warnings: $warnings"
offered=$(in_root bash -c 'source /usr/share/bash-completion/completions/tavrin-tools
COMP_WORDS=(tavrin-tools to); COMP_CWORD=1; _tavrin_tools; echo "${COMPREPLY[*]}"')
[ "$offered" = topics ] || fail "bash completion of 'to' offered '$offered'"
doctor=$(in_root tavrin-tools doctor)
grep -q "^✓ libcurl: " <<<"$doctor" || fail "libcurl does not load: $doctor"
phase "PASS: --version, man, bash completion and doctor's libcurl check on a fresh Debian 12"
