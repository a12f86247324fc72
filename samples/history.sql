-- A small chat-history database for trying `topics` by hand:
--   sqlite3 history.db < samples/history.sql
--   TAVRIN_HISTORY_DB=history.db tavrin-tools topics
BEGIN;
CREATE TABLE messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX messages_session ON messages (session_id, created_at);

INSERT INTO messages (session_id, role, content, created_at) VALUES
    ('main', 'user', 'Доброе утро! Что у нас на сегодня?', 1792600000),
    ('main', 'assistant', 'Три задачи в работе, сводка ниже.', 1792600012),
    ('tg_5512_topic_1792533518662_398', 'user', 'Mission 3 script does not load.', 1792610000),
    ('tg_5512_topic_1792533518662_398', 'assistant', 'The trigger table is off by one.', 1792610045),
    ('tg_5512_topic_1792533518662_398', 'user', 'Fixed, thanks.', 1792611000),
    ('tg_5512_topic_1792416742912_542', 'user', 'Channel 4 stutters again.', 1792500000),
    ('tg_5512_topic_1792618178295_104', 'user', 'Disk on the backup host is at 91%.', 1792620000),
    ('tg_5512_topic_1792618178295_104', 'assistant', 'Rotated logs, now at 64%.', 1792620300),
    ('tg_5512_topic_1792700000000_777', 'user', 'Ideas for the garden irrigation timer.', 1792400000),
    ('tg_5512_main', 'user', 'Ping from the phone.', 1792300000);
COMMIT;
