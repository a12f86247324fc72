#!/usr/bin/env bash
# Start-up: `topics --limit 1` on a two-message history database versus a C++ hello-world built
# by `g++ -O2` with default linking, interleaved pair by pair (bench/pairs.py). Target: <= 0.9.
# Checks that the run loads no shared SQLite library.
source "$(dirname "$0")/common.sh"
ensure_release_build
hello=$(hello_default)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/history.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,
                       role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);
INSERT INTO messages (session_id, role, content, created_at) VALUES
    ('tg_5512_topic_1792000000000_001', 'user', 'hi', 1790000000),
    ('tg_5512_topic_1792000000001_002', 'user', 'hi', 1790000100);
""")
db.commit()
PY
printf '%s\n' '{"topics":[{"description":"Пользовательский топик","last_active":1790000100,"message_count":1,"session_id":"tg_5512_topic_1792000000001_002","title":"tg_5512_topic_1792000000001_002"}]}' \
    >"$work/expected"
expect_output "$work/expected" "TAVRIN_HISTORY_DB=$work/history.db $TOOL topics --limit 1"
compare_pairs "topics --limit 1, tiny database / C++ hello-world (g++ -O2, default linking)" "<= 0.9" 1000 \
    "TAVRIN_HISTORY_DB=$work/history.db $TOOL topics --limit 1" "$hello"

if LD_DEBUG=libs TAVRIN_HISTORY_DB=$work/history.db "$TOOL" topics --limit 1 2>&1 >/dev/null |
    grep -q 'libsqlite3'; then
    echo "topics: a shared SQLite library is loaded (the static one should be linked in)"
    exit 1
fi
echo "topics: no shared SQLite library loaded"
