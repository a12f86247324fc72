#!/usr/bin/env bash
# `topics --action open --topic all` on 1,000 threads (10 messages each) with no messenger
# listening, against the sqlite3 shell running the same lookups and inserts; then where the time
# goes: lookups alone, inserts (one commit each) alone, and the system calls of one run.
# Runs inside a private network namespace, so nothing can be listening on port 5233.
#   bench/topics_open.sh [path/to/tavrin-tools]     (default build/release/tavrin-tools)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${TAVRIN_BENCH_IN_NETNS:-}" ]; then
    exec env TAVRIN_BENCH_IN_NETNS=1 tests/netns.sh bash "$0" "$@"
fi
bin=$(realpath "${1:-build/release/tavrin-tools}")
work=$(realpath -m "${BENCH_DIR:-build/bench/topics_open}")
mkdir -p "$work"
base=$work/base.db
db=$work/history.db

if [ ! -s "$base" ]; then
    rm -f "$base"
    sqlite3 "$base" <<'SQL'
CREATE TABLE messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX messages_session ON messages (session_id, created_at);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO messages (session_id, role, content, created_at)
SELECT 'tg_5512_topic_' || (1792000000000 + i % 1000) || '_' || printf('%03d', i % 1000),
       'user', 'message ' || i, 1790000000 + i
FROM n;
COMMIT;
SQL
fi

# The same statements the tool runs, one lookup and one autocommitted insert per thread.
greeting="👋 Ветка **x** активирована!\n\nТекущий контекст: Пользовательский топик.\nГотов продолжить работу над этой задачей."
script_rows="SELECT session_id, replace(replace(replace(session_id, '\\', '\\\\'), '%', '\\%'), '_', '\\_')
             FROM messages GROUP BY session_id ORDER BY max(created_at) DESC"
rm -f "$work/lookups.sql.tmp" "$work/inserts.sql.tmp"
sqlite3 -separator ' ' "$base" "$script_rows" | while read -r id pattern; do
    echo "SELECT session_id FROM messages WHERE session_id = '$id' OR session_id LIKE '%$pattern%' ESCAPE '\\' ORDER BY created_at DESC LIMIT 1;" >>"$work/lookups.sql.tmp"
    echo "INSERT INTO messages (session_id, role, content, created_at) VALUES ('$id', 'assistant', '$greeting', 1800000000);" >>"$work/inserts.sql.tmp"
done
mv "$work/lookups.sql.tmp" "$work/lookups.sql"
mv "$work/inserts.sql.tmp" "$work/inserts.sql"
paste -d '\n' "$work/lookups.sql" "$work/inserts.sql" >"$work/both.sql"

TAVRIN_HISTORY_DB=$db
export TAVRIN_HISTORY_DB
cp "$base" "$db"
"$bin" topics --action open --topic all | python3 -c '
import json, sys
r = json.load(sys.stdin)["results"]
dispatched = sum(x["ipc_dispatched"] for x in r)
print(f"{len(r)} threads opened, {dispatched} notifications dispatched")'

hyperfine --warmup 1 --runs 10 --export-json "$work/hyperfine.json" --prepare "cp '$base' '$db'" \
    -n tavrin-tools "'$bin' topics --action open --topic all" \
    -n sqlite3-same-sql "sqlite3 '$db' <'$work/both.sql'" \
    -n sqlite3-lookups-only "sqlite3 '$db' <'$work/lookups.sql'" \
    -n sqlite3-inserts-only "sqlite3 '$db' <'$work/inserts.sql'"

python3 - "$work/hyperfine.json" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
ours = results["tavrin-tools"]
for name, median in results.items():
    print(f"{name:22s} median {median * 1000:8.1f} ms")
print(f"ratio tavrin-tools / sqlite3 running the same SQL: {ours / results['sqlite3-same-sql']:.3f}")
PY

if command -v strace >/dev/null; then
    echo "system calls of one run (wall time inside each call):"
    cp "$base" "$db"
    strace -f -c -w -o "$work/strace.txt" "$bin" topics --action open --topic all >/dev/null
    head -n 12 "$work/strace.txt"
fi
