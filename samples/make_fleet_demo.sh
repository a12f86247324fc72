#!/usr/bin/env bash
# Builds a sample agent home for `tavrin-tools fleet-audit` in the directory given as argument:
#   DIR/home/tavrin-agent     a git repository with a few commits after the audited one
#   DIR/home/.tavrin-agent    the data directory: audit marker, history.db, skills, usage log
# Run the audit with HOME=DIR/home TAVRIN_DATA_DIR=DIR/home/.tavrin-agent.
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
dir=$1
home=$dir/home
repo=$home/tavrin-agent
data=$home/.tavrin-agent
rm -rf "$home"
mkdir -p "$repo" "$data"

export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
git_at() { # DATE ARGS...: git in the sample repository with pinned dates and author
    local when=$1
    shift
    GIT_AUTHOR_DATE=$when GIT_COMMITTER_DATE=$when \
        git -C "$repo" -c user.name="Tavrin Dev" -c user.email=dev@tavrin.invalid "$@"
}
git_at "2025-05-01T09:00:00 +0000" init -q -b main
printf '[package]\nname = "tavrin-agent"\nversion = "0.9.0"\n' >"$repo/Cargo.toml"
mkdir -p "$repo/src"
printf 'fn main() {}\n' >"$repo/src/main.rs"
git_at "2025-05-01T09:00:00 +0000" add -A
git_at "2025-05-01T09:00:00 +0000" commit -q -m "Initial agent skeleton"
git -C "$repo" rev-parse HEAD >"$data/last_audited_commit.txt"

printf 'pub fn route() {}\n' >"$repo/src/router.rs"
git_at "2025-05-02T10:15:00 +0000" add -A
git_at "2025-05-02T10:15:00 +0000" commit -q -m "Add skill router"
printf 'pub fn route() { /* retries */ }\npub fn retry() {}\n' >"$repo/src/router.rs"
git_at "2025-05-03T18:40:00 +0000" commit -q -am "Retry failed tool calls"
sed -i 's/0.9.0/0.9.1/' "$repo/Cargo.toml"
git_at "2025-05-04T08:05:00 +0000" commit -q -am "Release 0.9.1"

mkdir -p "$data/skills/deploy" "$data/skills/search" "$data/skills/.drafts/notes"
printf '# Deploy\n\nRun the release script:\n\n```bash\n./release.sh --prod\n' \
    >"$data/skills/deploy/SKILL.md"
printf '# Search\n\n```text\nquery -> results\n```\n' >"$data/skills/search/SKILL.md"
printf 'name: search\nenv:\n  API_KEY: AIzaSyB7dEmoKeyN0tReal4Sample9xYz\n' \
    >"$data/skills/search/tool.yaml"
printf '# Notes\nslug sk-not-a-real-key-just-a-slug is fine.\n' >"$data/skills/.drafts/notes/SKILL.md"

python3 - "$data/history.db" <<'PY'
import sqlite3, sys, time
now = int(time.time())
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE tool_call_log (id INTEGER PRIMARY KEY, tool_name TEXT, result_json TEXT,
                            started_at INTEGER, finished_at INTEGER);
CREATE TABLE sessions (id TEXT PRIMARY KEY, updated_at INTEGER);
CREATE TABLE skill_links (source_skill TEXT, target_skill TEXT);
""")
calls = [
    ("shell", None, now - 3600, None),
    ("web_fetch", "Error: connect timeout after 30s\nretrying later", now - 1800, now - 1770),
    ("gmail_send", '{"success":false,"error":"quota exceeded"}', now - 600, now - 598),
    ("calendar", '{"success":true}', now - 300, now - 299),
]
db.executemany("INSERT INTO tool_call_log (tool_name, result_json, started_at, finished_at) "
               "VALUES (?, ?, ?, ?)", calls)
db.executemany("INSERT INTO sessions VALUES (?, ?)",
               [("tg_123", now - 50), ("tg_null", now - 3600), ("web_null", now - 86400)])
db.executemany("INSERT INTO skill_links VALUES (?, ?)",
               [("router", f"skill{i}") for i in range(27)] + [("search", f"s{i}") for i in range(5)])
db.commit()
PY

{
    for i in $(seq 1 40); do
        echo '{"ok":true,"model":"gemini-2.5-pro","tokens":1200}'
    done
    echo '{"ok":false,"model":"gemini-2.5-pro","error":"503 UNAVAILABLE: model overloaded"}'
    for i in $(seq 1 9); do
        echo '{"ok":true,"model":"gpt-4.1","tokens":800}'
    done
    echo '{"ok":false,"model":"gpt-4.1","error":"429 Too Many Requests: rate limit reached"}'
} >"$data/llm_usage.jsonl"
