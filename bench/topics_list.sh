#!/usr/bin/env bash
# `topics` list with no limit on 1,000,000 messages in 10,000 threads, against the sqlite3 shell
# running the same SELECT with JSON output on the same file. Prints the median ratio (target <= 1.05).
#   bench/topics_list.sh [path/to/tavrin-tools]     (default build/release/tavrin-tools)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/tavrin-tools}")
work=${BENCH_DIR:-build/bench/topics_list}
mkdir -p "$work"
db=$work/history-1m.db

if [ ! -s "$db" ]; then
    echo "building $db (1,000,000 messages, 10,000 threads)..."
    rm -f "$db"
    sqlite3 "$db" <<'SQL'
CREATE TABLE messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX messages_session ON messages (session_id, created_at);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO messages (session_id, role, content, created_at)
SELECT 'tg_5512_topic_' || (1792000000000 + i % 10000) || '_' || printf('%03d', i % 1000),
       CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
       'message ' || i || ': a line of conversation of ordinary length, nothing more',
       1790000000 + i
FROM n;
COMMIT;
SQL
fi

sql="SELECT session_id, count(*), max(created_at) FROM messages GROUP BY session_id ORDER BY max(created_at) DESC"
# Same rows either way?
ours=$(TAVRIN_HISTORY_DB="$db" "$bin" topics --limit 0 | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["topics"]))')
theirs=$(sqlite3 -readonly -json "$db" "$sql" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "rows: tavrin-tools $ours, sqlite3 $theirs"

hyperfine --warmup 3 --runs 40 --export-json "$work/hyperfine.json" \
    -n tavrin-tools "TAVRIN_HISTORY_DB='$db' '$bin' topics --limit 0" \
    -n sqlite3-json "sqlite3 -readonly -json '$db' '$sql'"

python3 - "$work/hyperfine.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, base = results["tavrin-tools"], results["sqlite3-json"]
print(f"median wall: tavrin-tools {ours['median'] * 1000:.1f} ms, "
      f"sqlite3 -json {base['median'] * 1000:.1f} ms, ratio {ours['median'] / base['median']:.3f} "
      "(target <= 1.05)")
# On a busy machine the wall clock also measures other people's work; CPU time does not.
cpu = lambda r: r["user"] + r["system"]
print(f"mean CPU (user+system): tavrin-tools {cpu(ours) * 1000:.1f} ms, "
      f"sqlite3 -json {cpu(base) * 1000:.1f} ms, ratio {cpu(ours) / cpu(base):.3f}")
PY
