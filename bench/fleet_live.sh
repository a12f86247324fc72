#!/usr/bin/env bash
# Live checks of fleet-audit on a skills tree of 20,000 files (2,000 SKILL.md and 2,000
# tool.yaml among them), a 200 MB usage log and a small history database, versus `cat` of the
# same files (the ones the audit reads) into /dev/null, in one hyperfine run. Target: ratio <= 1.5.
# git is kept off PATH for the tool, so that the repository part costs nothing.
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
data=$work/data
mkdir -p "$data/skills" "$work/home" "$work/nobin"

python3 - "$data" <<'PY'
import os, sys, json, random
data = sys.argv[1]
random.seed(7)
body = "".join(f"Step {i}: run `tool --flag {i}` and check the result carefully.\n" for i in range(30))
skill = "# Skill\n\n" + body + "```bash\nexample --run\n```\n" + body
tool = "name: tool\ndescription: " + "does things " * 30 + "\nparams:\n  - name: x\n    type: string\n"
other = "notes " * 300
for d in range(2000):
    base = os.path.join(data, "skills", f"group{d % 40:02d}", f"skill{d:04d}")
    os.makedirs(os.path.join(base, "scripts"), exist_ok=True)
    with open(os.path.join(base, "SKILL.md"), "w") as f:
        f.write(skill)
    with open(os.path.join(base, "tool.yaml"), "w") as f:
        f.write(tool)
    for k in range(8):
        sub = base if k < 4 else os.path.join(base, "scripts")
        with open(os.path.join(sub, f"file{k}.txt"), "w") as f:
            f.write(other)
line_ok = json.dumps({"ok": True, "model": "gpt-x", "tokens_in": 1234, "tokens_out": 567,
                      "latency_ms": 890, "note": "n" * 100}) + "\n"
line_bad = json.dumps({"ok": False, "model": "gpt-x", "error": "429 Too Many Requests"}) + "\n"
target = 200 * 1000 * 1000
with open(os.path.join(data, "llm_usage.jsonl"), "w") as f:
    written = 0
    chunk = (line_ok * 99 + line_bad)
    while written < target:
        f.write(chunk)
        written += len(chunk)
PY
sqlite3_script="CREATE TABLE tool_call_log (tool_name TEXT, result_json TEXT, started_at INTEGER, finished_at INTEGER);
CREATE TABLE sessions (id TEXT, updated_at INTEGER);
CREATE TABLE skill_links (source_skill TEXT, target_skill TEXT);"
python3 - "$data/history.db" "$sqlite3_script" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.executescript(sys.argv[2])
now = int(time.time())
db.executemany("INSERT INTO tool_call_log VALUES (?, ?, ?, ?)",
               [(f"t{i}", "Error: x" if i % 50 == 0 else "{}", now - i * 60, now) for i in range(5000)])
db.executemany("INSERT INTO skill_links VALUES (?, ?)", [(f"s{i % 300}", f"t{i}") for i in range(10000)])
db.commit()
PY
{
    find "$data/skills" -type f \( -name SKILL.md -o -name tool.yaml \) -print0
    printf '%s\0%s\0' "$data/llm_usage.jsonl" "$data/history.db"
} >"$work/read-list"
echo "files: $(find "$data/skills" -type f | wc -l) in the tree, $(tr -cd '\0' <"$work/read-list" | wc -c) read;" \
     "usage log $(stat -c %s "$data/llm_usage.jsonl") bytes"
export HOME=$work/home TAVRIN_DATA_DIR=$data
hyperfine -N --warmup 3 --runs 20 --export-json "$work/live.json" \
    "env PATH=$work/nobin $TOOL fleet-audit" \
    "xargs -0 -a $work/read-list cat" >/dev/null
python3 - "$work/live.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["median"], r[1]["median"]
print(f"{r[0]['command']}: median {a*1000:.1f} ms")
print(f"{r[1]['command']}: median {b*1000:.1f} ms")
print(f"ratio: {a/b:.3f}")
PY
