#!/usr/bin/env bash
# A whole fleet-audit on a repository with 10,000 commits since the audited baseline (data
# directory empty, so the live checks are cheap), versus the git queries it makes, run alone
# from a shell script, in one hyperfine run: the ratio says how much of the audit is git.
# A third command shows what listing the whole range would cost (`git log --oneline B..HEAD`
# without a limit); the audit asks git for the 10 lines it prints.
# TOOL=path/to/tavrin-tools overrides the release build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOL=${TOOL:-$ROOT/build/release/tavrin-tools}
if [ ! -x "$TOOL" ]; then
    cmake --preset release >/dev/null
    cmake --build "$ROOT/build/release" -j"$(nproc)" --target tavrin-tools >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/home/tavrin-agent
mkdir -p "$repo" "$work/data"
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
git -C "$repo" init -q -b main
# 10,001 commits through fast-import: a baseline with 200 files, then one changed file each.
python3 - <<'PY' | git -C "$repo" fast-import --quiet
import sys
out = sys.stdout
t = 1700000000
def commit(n, files):
    msg = f"change {n}\n".encode()
    out.write(f"commit refs/heads/main\nmark :{n + 1}\ncommitter Bench <b@b.invalid> {t + n} +0000\n")
    out.write(f"data {len(msg)}\n{msg.decode()}")
    if n > 0:
        out.write(f"from :{n}\n")
    for name, body in files:
        data = body.encode()
        out.write(f"M 100644 inline {name}\ndata {len(data)}\n{body}\n")
    out.write("\n")
commit(0, [(f"src/mod{i:03d}.rs", f"// module {i}\n" * 20) for i in range(200)])
for n in range(1, 10001):
    i = n % 200
    commit(n, [(f"src/mod{i:03d}.rs", f"// module {i} revision {n}\n" * 20)])
PY
git -C "$repo" reset -q --hard main
base=$(git -C "$repo" rev-parse main~10000)
printf '%s\n' "$base" >"$work/data/last_audited_commit.txt"
cat >"$work/git-only.sh" <<SH
git -C $repo rev-parse --short HEAD >/dev/null
git -C $repo rev-parse HEAD >/dev/null
git -C $repo log --oneline -n 10 --end-of-options $base..HEAD -- >/dev/null
git -C $repo diff --stat --end-of-options $base..HEAD -- >/dev/null
SH
echo "commits since the baseline: $(git -C "$repo" rev-list --count "$base..HEAD")"
export HOME=$work/home TAVRIN_DATA_DIR=$work/data
hyperfine -N --warmup 2 --runs 15 --export-json "$work/delta.json" \
    "$TOOL fleet-audit" \
    "sh $work/git-only.sh" \
    "git -C $repo log --oneline $base..HEAD" >/dev/null
python3 - "$work/delta.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
audit, git, full_log = (x["median"] for x in r)
print(f"fleet-audit: median {audit*1000:.1f} ms")
print(f"its git queries alone: median {git*1000:.1f} ms")
print(f"git share of the audit: {git/audit:.3f}")
print(f"unlimited git log of the range (not used): median {full_log*1000:.1f} ms")
PY
