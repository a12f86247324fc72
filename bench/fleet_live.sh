#!/usr/bin/env bash
# Live checks of fleet-audit on a skills tree of 8,442 directories and 20,000 files, 2,000 of
# them read (1,000 SKILL.md and 1,000 tool.yaml), and a 200 MB usage log, versus `cat` of exactly
# those 2,000 files and the log, interleaved pair by pair (bench/pairs.py). Target: ratio <= 1.2.
# No history database and no agent repository directory: the run is the walk, the reads and the
# usage-log check.
source "$(dirname "$0")/common.sh"
ensure_release_build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data/skills" "$work/home"

python3 - "$data" "$work/read-list" <<'PY'
import json, os, sys
data, read_list = sys.argv[1], sys.argv[2]
body = "".join(f"Step {i}: run `tool --flag {i}` and check the result carefully.\n" for i in range(30))
skill = "# Skill\n\n" + body + "```bash\nexample --run\n```\n" + body
tool = "name: tool\ndescription: " + "does things " * 30 + "\nparams:\n  - name: x\n    type: string\n"
other = "notes " * 300
# skills/ + 41 groups + 1,000 skills + 7,400 directories inside them = 8,442 directories;
# 1,000 x (SKILL.md + tool.yaml + 18 other files) = 20,000 files.
nested = ["scripts", "scripts/lib", "assets", "assets/img", "docs", "docs/ref", "tests", "tests/data"]
read = []
for d in range(1000):
    base = os.path.join(data, "skills", f"group{d % 41:02d}", f"skill{d:04d}")
    subdirs = nested if d < 400 else nested[:7]
    for sub in subdirs:
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    for name, text in (("SKILL.md", skill), ("tool.yaml", tool)):
        path = os.path.join(base, name)
        with open(path, "w") as f:
            f.write(text)
        read.append(path)
    places = [""] + subdirs
    for k in range(18):
        with open(os.path.join(base, places[k % len(places)], f"file{k}.txt"), "w") as f:
            f.write(other)
line_ok = json.dumps({"ok": True, "model": "gpt-x", "tokens_in": 1234, "tokens_out": 567,
                      "latency_ms": 890, "note": "n" * 100}) + "\n"
line_bad = json.dumps({"ok": False, "model": "gpt-x", "error": "429 Too Many Requests"}) + "\n"
log = os.path.join(data, "llm_usage.jsonl")
with open(log, "w") as f:
    chunk = line_ok * 99 + line_bad
    written = 0
    while written < 200 * 1000 * 1000:
        f.write(chunk)
        written += len(chunk)
read.append(log)
with open(read_list, "wb") as f:
    f.write(b"\0".join(p.encode() for p in ["cat"] + read) + b"\0")
PY
echo "tree: $(find "$data/skills" -type d | wc -l) directories, $(find "$data/skills" -type f | wc -l) files;" \
     "$(($(tr -cd '\0' <"$work/read-list" | wc -c) - 1)) read by cat; usage log $(stat -c %s "$data/llm_usage.jsonl") bytes"
cat >"$work/expected" <<TEXT
🔍 **Дельта-аудит \`tavrin-agent\`** (HEAD: \`n/a\`)
- ⚠️ Репозиторий \`$work/home/tavrin-agent\` не найден: изменения кода не проверены.
- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):

### 🩺 Проверка живой БД, навыков и телеметрии
- ⚠️ База \`$data/history.db\` не найдена
- ⚠️ В последних 80 запросах LLM ошибок: **1** (последняя: \`gpt-x: 429 Too Many Requests\`)
TEXT
run="HOME=$work/home TAVRIN_DATA_DIR=$data GIT_CONFIG_NOSYSTEM=1 $TOOL fleet-audit"
expect_output "$work/expected" "$run"
compare_pairs "fleet-audit live checks / cat of the 2,000 files and the log" "<= 1.2" 15 \
    "$run" "@$work/read-list"
