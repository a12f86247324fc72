/*
 * Checks the topics tool at two levels: its text builders are called directly with tables of
 * inputs, and run_topics is driven end to end against a temporary SQLite file. The end-to-end
 * tests share a fixture that tells the tool where its database is through environment variables,
 * so the tool finds its input as it would in normal use. A test seeds user messages, runs the
 * tool, then reads the assistant messages back over a separate connection and, where notifications
 * matter, asks a stub messenger what arrived. A stub has to exist before the run whose
 * notifications it should receive. Many outputs are compared as whole strings, which makes member
 * order, escaping and the final newline part of the contract.
 */
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "local/topics.hpp"
#include "support/messenger_stub.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::local {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;
using common::SqliteDb;
using common::StepResult;
using namespace std::chrono_literals;
using common::kMessengerPort;
using testing::MessengerStub;

// The nullable, loosely typed columns are useful here: SQLite accepts NULL, a blob or non-numeric
// text in them, which is how the list failure cases get bad values in. AUTOINCREMENT numbers a
// fresh table from 1, and the expected message ids rely on that.
constexpr const char* kSchema =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, "
    "role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER);";

// Used both as an expected description and as input to greeting, so the text has to match the
// tool's own table byte for byte.
constexpr std::string_view kRetroDescription =
    "🎮 Исследование старого игрового движка, рендер, сценарии миссий";

// One stored row as assistant_messages reads it. The member order follows the SELECT there,
// because rows are built by aggregate initialization.
struct Message {
    std::string session_id;
    std::string role;
    std::string content;
    std::int64_t created_at = 0;
};

// Environment variables belong to the whole process, so two of these tests must not run at the
// same time on threads of one process.
class TopicsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This is only a path. No file exists until a test calls make_db or writes one, and the
        // missing-database test depends on that.
        db_path_ = tmp_ / "history.db";
        ::setenv("TAVRIN_HISTORY_DB", db_path_.c_str(), 1);
        ::setenv("TAVRIN_PROFILE_OWNER", "owner@chat.test", 1);
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once a test sets HOME again. The optional keeps an unset HOME apart from an empty one.
        if (const char* home = std::getenv("HOME")) {
            saved_home_ = home;
        }
    }

    void TearDown() override {
        ::unsetenv("TAVRIN_HISTORY_DB");
        ::unsetenv("TAVRIN_PROFILE_OWNER");
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        }
    }

    // A fresh database holding `threads`, one message each (thread id, created_at).
    void make_db(const std::vector<std::pair<std::string, std::int64_t>>& threads,
                 const std::string& extra_sql = "") {
        // Removing the old file lets a test call make_db repeatedly, with each database starting
        // empty and its ids at 1. Removing a file that is not there is not an error.
        fs::remove(db_path_);
        auto db = SqliteDb::open(db_path_, common::OpenMode::ReadWriteCreate);
        // Fatal assertions need a function that returns void, and they leave only this helper: the
        // calling test goes on after a failure here.
        ASSERT_TRUE(db);
        // execute returns an error when it fails and an empty value when it succeeds, hence
        // ASSERT_FALSE for a call that should work.
        ASSERT_FALSE(db->execute(kSchema));
        // One transaction covers all the seed rows; without it SQLite would commit each insert
        // separately.
        ASSERT_FALSE(db->execute("BEGIN"));
        auto insert = db->prepare("INSERT INTO messages (session_id, role, content, created_at) "
                                  "VALUES (?1, 'user', 'hello', ?2)");
        ASSERT_TRUE(insert);
        for (const auto& [id, at] : threads) {
            // Binding the id instead of pasting it into the SQL lets ids with quotes, percent
            // signs or invalid UTF-8 reach the table unchanged.
            ASSERT_FALSE(insert->bind_text(1, id));
            ASSERT_FALSE(insert->bind_int64(2, at));
            ASSERT_TRUE(insert->step());
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the second thread would fail without this.
            insert->reset();
        }
        ASSERT_FALSE(db->execute("COMMIT"));
        // The extra SQL runs after the seed rows are committed. A trigger created here therefore
        // does not act on them: the one that refuses the thread "bad" would otherwise block its
        // own seed row.
        if (!extra_sql.empty()) {
            const auto error = db->execute(extra_sql);
            ASSERT_FALSE(error) << error->message;
        }
    }

    // The rows this tool added, in insertion order.
    std::vector<Message> assistant_messages() {
        // A separate connection sees committed rows only, so a count taken here also proves that
        // the tool committed. Seed rows have the role "user" and are filtered out by the query.
        auto db = SqliteDb::open(db_path_, common::OpenMode::ReadOnly);
        EXPECT_TRUE(db);
        auto query = db->prepare("SELECT session_id, role, content, created_at FROM messages "
                                 "WHERE role = 'assistant' ORDER BY id");
        EXPECT_TRUE(query);
        std::vector<Message> rows;
        while (*query->step() == StepResult::Row) {
            rows.push_back({*query->column_text(0),
                            *query->column_text(1),
                            *query->column_text(2),
                            *query->column_int64(3)});
        }
        return rows;
    }

    // A ToolError is not caught here. It leaves the test body, and GoogleTest reports it as a
    // failure, so this helper suits runs that are expected to succeed.
    static std::string run(const Topics& args) {
        std::ostringstream out;
        run_topics(args, out);
        return out.str();
    }

    // The message of the ToolError the run ends with; nothing may have been printed.
    static std::string run_error(const Topics& args) {
        std::ostringstream out;
        try {
            run_topics(args, out);
        } catch (const common::ToolError& e) {
            EXPECT_EQ(out.str(), "");
            return e.message();
        }
        // Reached only when run_topics returned normally. ADD_FAILURE is non-fatal, which is what
        // allows it in a function that returns a value.
        ADD_FAILURE() << "no error; printed " << out.str();
        return "";
    }

    // The ToolError the run ends with, message first, then its causes.
    static std::vector<std::string> run_error_chain(const Topics& args) {
        std::ostringstream out;
        try {
            run_topics(args, out);
        } catch (const common::ToolError& e) {
            EXPECT_EQ(out.str(), "");
            auto chain = e.causes();
            chain.insert(chain.begin(), e.message());
            return chain;
        }
        ADD_FAILURE() << "no error; printed " << out.str();
        return {};
    }

    // How an open that failed on the database reads: nothing was written, and why.
    std::vector<std::string> nothing_inserted(const std::string& sqlite_message) const {
        // The chain has three levels for open, while list failures have just the last two. The
        // path is read from db_path_ at the time of the call, so a test that moves the database
        // must change that field first.
        return {"No message was inserted", "history database " + db_path_.string(), sqlite_message};
    }

    // The members are action, topic, message and limit, in that order. The limit of 30 is filled
    // in by this helper and passed to the tool explicitly.
    static Topics list(std::uint64_t limit = 30) { return {"list", "all", "", limit}; }
    static Topics open(std::string topic, std::string message = "") {
        return {"open", std::move(topic), std::move(message), 30};
    }

    testing::TempDir tmp_;
    // The tool does not see this field; it reads TAVRIN_HISTORY_DB or falls back to HOME. The
    // helpers use the field, so a test that redirects the tool has to change both.
    fs::path db_path_;
    std::optional<std::string> saved_home_;
};

// On text that does not parse, this records a failure and returns a default value instead of
// dereferencing an empty result.
JsonValue parsed(const std::string& line) {
    EXPECT_TRUE(line.ends_with("\n"));
    auto value = common::parse_json(line);
    EXPECT_TRUE(value) << line;
    return value ? *value : JsonValue();
}

// A known fragment matches anywhere in the id and is tried before the main thread, so an id ending
// in "_main" can still be a known topic. Matching is case-sensitive, and "mainline" does not count
// as main. An unknown id gets an empty title, leaving the caller to show the id instead.
TEST(DescribeTopic, KnownFragmentsThenMainThreadThenGeneric) {
    struct Case {
        std::string_view id;
        std::string_view title;
        std::string_view description;
    };
    const Case cases[] = {
        {"tg_1_topic_1792533518662_398", "Retro Engine Lab", kRetroDescription},
        {"topic_1792416742912_542",
         "Living Room TV / IPTV",
         "📺 Виртуальные HLS-потоки для домашнего IPTV-плеера"},
        {"x topic_1792404662096_458 y",
         "Shop Card Parser",
         "🛍️ Разбор карточек товаров интернет-магазина, "
         "решение "
         "авторизации"},
        {"topic_1792401276092_495",
         "Tavrin Client / Core",
         "🖥️ Настольный клиент, сквозное шифрование, "
         "резервные "
         "копии"},
        {"topic_1792618178295_104_main",
         "Tavrin Ops / DevOps",
         "⚙️ Эксплуатация, мониторинг и поддержка "
         "сервисов"},
        // Two fragments: the earlier table row wins, not the earlier position in the id.
        {"topic_1792618178295_104+topic_1792533518662_398", "Retro Engine Lab", kRetroDescription},
        {"main", "Основной диалог (Main)", "Общий рабочий чат"},
        {"tg_main", "Основной диалог (Main)", "Общий рабочий чат"},
        {"mainline", "", "Пользовательский топик"},
        {"Main", "", "Пользовательский топик"},
        {"TOPIC_1792533518662_398", "", "Пользовательский топик"},
        {"", "", "Пользовательский топик"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto got = describe_topic(c.id);
        EXPECT_EQ(got.title, c.title);
        EXPECT_EQ(got.description, c.description);
    }
}

// The outer percent signs are wildcards that let the target match anywhere, while those inside it
// are escaped: 50% becomes %50\%%. The backslash is the escape character and must be escaped too,
// or it would change the meaning of the character after it. An empty target gives %%, which
// matches every text.
TEST(ContainsPattern, EscapesBackslashPercentAndUnderscore) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"398", "%398%"},
        {"a_b", "%a\\_b%"},
        {"50%", "%50\\%%"},
        {"a\\b", "%a\\\\b%"},
        {"\\%_", "%\\\\\\%\\_%"},
        {"", "%%"},
    };
    for (const auto& [target, want] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(contains_pattern(target), want);
    }
}

// The id is cut at the first "topic_", not the last: "a_topic_x_topic_y" loses just "a_". An id
// without that exact lower-case fragment is returned whole.
TEST(MessengerThreadId, StartsAtTheFirstTopicFragment) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"tg_42_topic_1792533518662_398", "topic_1792533518662_398"},
        {"main", "main"},
        {"topic_", "topic_"},
        {"a_topic_x_topic_y", "topic_x_topic_y"},
        {"Topic_1", "Topic_1"},
    };
    for (const auto& [id, want] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(messenger_thread_id(id), want);
    }
}

// The full stop after the description is added by greeting, so a description must not bring its
// own.
TEST(Greeting, IsByteExact) {
    EXPECT_EQ(greeting("Retro Engine Lab", kRetroDescription),
              "👋 Ветка **Retro Engine Lab** активирована!\n\nТекущий контекст: 🎮 Исследование "
              "старого игрового движка, рендер, сценарии миссий.\nГотов продолжить работу над "
              "этой задачей.");
}

TEST(TopicListText, EntriesInByteOrderOfMembersWithLossyIds) {
    struct Case {
        const char* what;
        // Each summary reads id, message count, last activity: {"main", 2, 250} must come out with
        // message_count 2 and last_active 250. Swapping the two numbers would still compile.
        std::vector<ThreadSummary> threads;
        std::string want;
    };
    const Case cases[] = {
        {"no threads", {}, "{\"topics\":[]}\n"},
        {"a known topic, the main thread and an unknown id",
         {{"tg_7_topic_1792533518662_398", 1, 200}, {"main", 2, 250}, {"mainline", 2, 300}},
         "{\"topics\":[{\"description\":\"" + std::string(kRetroDescription) +
             "\",\"last_active\":200,\"message_count\":1,"
             "\"session_id\":\"tg_7_topic_1792533518662_398\",\"title\":\"Retro Engine Lab\"},"
             "{\"description\":\"Общий рабочий чат\",\"last_active\":250,\"message_count\":2,"
             "\"session_id\":\"main\",\"title\":\"Основной диалог (Main)\"},"
             "{\"description\":\"Пользовательский топик\",\"last_active\":300,"
             "\"message_count\":2,\"session_id\":\"mainline\",\"title\":\"mainline\"}]}\n"},
        {"ids are JSON-escaped and shown lossily; numbers keep their sign",
         {{"a\"b\\c\n\x01", -1, -5}, {"caf\xff", 0, 0}},
         "{\"topics\":[{\"description\":\"Пользовательский топик\",\"last_active\":-5,"
         "\"message_count\":-1,\"session_id\":\"a\\\"b\\\\c\\n\\u0001\","
         "\"title\":\"a\\\"b\\\\c\\n\\u0001\"},{\"description\":\"Пользовательский топик\","
         "\"last_active\":0,\"message_count\":0,\"session_id\":\"caf\uFFFD\","
         "\"title\":\"caf\uFFFD\"}]}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // add is called once for each thread and finish closes the array. With no add at all,
        // finish still has to produce a complete document with an empty array.
        TopicListText text;
        for (const auto& thread : c.threads) {
            text.add(thread);
        }
        const auto got = text.finish();
        EXPECT_EQ(got, c.want);
        // Parsing is a check independent of the comparison above: a mistake in the hand-escaped
        // expected text would otherwise go unnoticed if the output shared it.
        EXPECT_TRUE(common::parse_json(got)) << got;
    }
}

// Blank means nothing but whitespace, including the ideographic space U+3000, so a plain ASCII
// trim would not be enough. Text that is not blank keeps its leading spaces and final newline.
// Where the description has no title, the id takes its place, made valid UTF-8 first.
TEST(OpenedMessage, GivenTextVerbatimElseTheGreetingUnderTheDisplayTitle) {
    struct Case {
        std::string_view thread_id;
        std::string_view message;
        std::string_view title;
        std::string content;
    };
    const Case cases[] = {
        {"topic_9", "  done \"x\"\n", "topic_9", "  done \"x\"\n"},
        {"topic_9", " \u3000\n", "topic_9", greeting("topic_9", "Пользовательский топик")},
        {"tg_main",
         "",
         "Основной диалог (Main)",
         greeting("Основной диалог (Main)", "Общий рабочий чат")},
        {"x_topic_1792533518662_398",
         "",
         "Retro Engine Lab",
         greeting("Retro Engine Lab", kRetroDescription)},
        {"caf\xff", "", "caf\uFFFD", greeting("caf\uFFFD", "Пользовательский топик")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread_id);
        const auto got = opened_message(c.thread_id, c.message);
        EXPECT_EQ(got.title, c.title);
        EXPECT_EQ(got.content, c.content);
    }
}

// The newline at the end terminates the message, so newlines inside the text must be escaped to
// keep it on one line. The id is cut to its topic fragment before invalid bytes are replaced:
// "caf\xff_topic_1" becomes a plain "topic_1", while "caf\xff" has nothing to cut and shows
// U+FFFD.
TEST(NotificationLine, OneJsonLineToTheMessengersThreadId) {
    struct Case {
        std::string_view thread_id;
        std::string_view content;
        std::string want;
    };
    const Case cases[] = {
        {"tg_42_topic_1792533518662_398",
         "Back to it",
         "{\"action\":\"send\",\"text\":\"Back to it\",\"thread_id\":\"topic_1792533518662_398\","
         "\"to\":\"owner@chat.test\"}\n"},
        {"main",
         "a\nb \"q\"",
         "{\"action\":\"send\",\"text\":\"a\\nb \\\"q\\\"\",\"thread_id\":\"main\","
         "\"to\":\"owner@chat.test\"}\n"},
        {"caf\xff_topic_1",
         "hi",
         "{\"action\":\"send\",\"text\":\"hi\",\"thread_id\":\"topic_1\","
         "\"to\":\"owner@chat.test\"}\n"},
        {"caf\xff",
         "hi",
         "{\"action\":\"send\",\"text\":\"hi\",\"thread_id\":\"caf\uFFFD\","
         "\"to\":\"owner@chat.test\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread_id);
        EXPECT_EQ(notification_line(c.thread_id, c.content, "owner@chat.test"), c.want);
    }
}

TEST(RenderOpenResults, OneLineWithMembersInByteOrder) {
    EXPECT_EQ(render_open_results({}), "{\"results\":[]}\n");
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; an id passed
    // through floating point would print as ...992. The same entry shows that a message which was
    // not dispatched still has the status "success".
    EXPECT_EQ(render_open_results({{"tg_42_topic_1792533518662_398", "Retro Engine Lab", true, 3},
                                   {"caf\xff", "caf\uFFFD", false, 9007199254740993}}),
              "{\"results\":[{\"ipc_dispatched\":true,\"message_id\":3,"
              "\"session_id\":\"tg_42_topic_1792533518662_398\",\"status\":\"success\","
              "\"title\":\"Retro Engine Lab\"},{\"ipc_dispatched\":false,"
              "\"message_id\":9007199254740993,\"session_id\":\"caf\uFFFD\","
              "\"status\":\"success\",\"title\":\"caf\uFFFD\"}]}\n");
}

TEST_F(TopicsTest, ListDescribesThreadsMostRecentFirst) {
    // Both repeated threads count two messages and take their largest time, not their latest row:
    // mainline is seeded with 300 and then 50, and has to be listed first with 300.
    make_db({{"main", 100},
             {"mainline", 300},
             {"tg_7_topic_1792533518662_398", 200},
             {"main", 250},
             {"mainline", 50}});
    EXPECT_EQ(
        run(list()),
        "{\"topics\":[{\"description\":\"Пользовательский топик\",\"last_active\":300,"
        "\"message_count\":2,\"session_id\":\"mainline\",\"title\":\"mainline\"},"
        "{\"description\":\"Общий рабочий чат\",\"last_active\":250,\"message_count\":2,"
        "\"session_id\":\"main\",\"title\":\"Основной диалог (Main)\"},"
        "{\"description\":\"" +
            std::string(kRetroDescription) +
            "\",\"last_active\":200,\"message_count\":1,"
            "\"session_id\":\"tg_7_topic_1792533518662_398\",\"title\":\"Retro Engine Lab\"}]}\n");
}

TEST_F(TopicsTest, ListLimitDefaultsToThirtyAndZeroMeansAll) {
    std::vector<std::pair<std::string, std::int64_t>> threads;
    // Thread t0 gets time 1000 and t34 gets 1034, so the newest thread is known and the times have
    // no ties that could make the order unclear.
    for (int i = 0; i < 35; ++i) {
        threads.emplace_back("t" + std::to_string(i), 1000 + i);
    }
    make_db(threads);
    struct Case {
        std::uint64_t limit;
        std::size_t count;
    };
    // The largest 64-bit value does not fit the signed integer SQLite takes as a LIMIT, yet it
    // must behave as a very large limit and return all 35 threads.
    const Case cases[] = {
        {30, 30}, {0, 35}, {1, 1}, {std::numeric_limits<std::uint64_t>::max(), 35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // auto makes a copy here. A reference into the parsed document would dangle, since that
        // temporary is destroyed at the end of the statement.
        const auto topics = parsed(run(list(c.limit))).at("topics");
        ASSERT_EQ(topics.size(), c.count);
        EXPECT_EQ(topics.front().at("session_id"), "t34");
        // The oldest topic kept shows that the cut drops the oldest ones: with 30 topics it is t5
        // at 1005, with 35 it is t0 at 1000, with one it is t34 at 1034.
        EXPECT_EQ(topics.back().at("last_active"), 1035 - static_cast<int>(c.count));
    }
}

TEST_F(TopicsTest, ListFailuresNameTheDatabaseWithSqlitesMessageAsCause) {
    struct Case {
        std::string setup_sql; // run on a fresh database; empty: the file holds junk
        std::string message;
    };
    // SQLite keeps each bad value as given: 'now' cannot become an integer and stays text, a blob
    // is not converted for a TEXT column, and the maximum over a lone NULL is NULL. Each row forms
    // a thread beside the valid "good" one, so a single unreadable thread fails the whole list.
    const Case cases[] = {
        {"DROP TABLE messages;", "no such table: messages"},
        {"", "file is not a database"},
        {"INSERT INTO messages (session_id, role, content, created_at) VALUES "
         "('x','user','',NULL);",
         "Invalid column type Null at index: 2, name: max(created_at)"},
        {"INSERT INTO messages (session_id, role, content, created_at) VALUES "
         "(X'6869','user','',1);",
         "Invalid column type Blob at index: 0, name: session_id"},
        {"INSERT INTO messages (session_id, role, content, created_at) VALUES "
         "('x','user','','now');",
         "Invalid column type Text at index: 2, name: max(created_at)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.setup_sql.empty()) {
            fs::remove(db_path_);
            // 4096 bytes of 'x' do not begin with SQLite's file header, so opening may succeed and
            // the error appear only when the file is first read.
            testing::write_file(db_path_, std::string(4096, 'x'));
        } else {
            make_db({{"good", 5}}, c.setup_sql);
        }
        EXPECT_EQ(run_error_chain(list()),
                  (std::vector<std::string>{"history database " + db_path_.string(), c.message}));
    }
}

TEST_F(TopicsTest, ListDoesNotCreateAMissingDatabase) {
    // For list, a TAVRIN_HISTORY_DB that does not exist is passed over, so the fallback under HOME
    // is used.
    if (fs::exists("/home/oskat/agents/vorn-pixel/history.db")) {
        // The expectations below need the tool to reach the fallback under HOME, which cannot be
        // relied on where that other database exists.
        GTEST_SKIP() << "the operator's fixed history database exists on this machine";
    }
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    const auto expected_path = tmp_ / "home" / ".tavrin-agent/history.db";
    // The directory has to exist. Without it no open could create the file, and the check that
    // list leaves none behind would prove nothing.
    fs::create_directories(expected_path.parent_path());
    EXPECT_EQ(run_error_chain(list()),
              (std::vector<std::string>{"history database " + expected_path.string(),
                                        "unable to open database file"}));
    EXPECT_FALSE(fs::exists(expected_path));

    // Open refuses it instead, naming the path, and creates nothing anywhere.
    EXPECT_EQ(
        run_error_chain(open("x")),
        (std::vector<std::string>{"history database " + db_path_.string(),
                                  "TAVRIN_HISTORY_DB names a path where nothing exists",
                                  "create the database there, or correct or unset the variable"}));
    EXPECT_FALSE(fs::exists(db_path_));
    EXPECT_FALSE(fs::exists(expected_path));
    // A blank variable names nothing: open creates the fallback, then finds no table to insert
    // into; the empty file stays.
    ::setenv("TAVRIN_HISTORY_DB", "  ", 1);
    // Moves the path that nothing_inserted reports, since the tool now works on the fallback file.
    db_path_ = expected_path;
    EXPECT_EQ(run_error_chain(open("x")), nothing_inserted("no such table: messages"));
    EXPECT_TRUE(fs::exists(expected_path));
    // SQLite writes nothing to a new file until the first change to the database, so a run that
    // stops at the missing table leaves it at zero bytes.
    EXPECT_EQ(fs::file_size(expected_path), 0u);
}

TEST_F(TopicsTest, ActionsAreCaseSensitive) {
    // A valid database is in place, so the action is the one thing that can make these runs fail.
    make_db({{"main", 1}});
    for (const std::string action : {"List", "OPEN", "", "list "}) {
        // The rejected action is repeated exactly, including the trailing space of "list ", which
        // shows that it is not trimmed before the comparison.
        EXPECT_EQ(run_error({action, "all", "", 30}), "Unknown topics action: " + action);
    }
    EXPECT_TRUE(assistant_messages().empty());
}

TEST_F(TopicsTest, EmptyTableListsAndOpensNothing) {
    make_db({});
    EXPECT_EQ(run(list()), "{\"topics\":[]}\n");
    // "all" with no threads is an empty success. It is not taken as the name of a new thread,
    // unlike other topics that match nothing.
    EXPECT_EQ(run(open("all")), "{\"results\":[]}\n");
    EXPECT_TRUE(assistant_messages().empty());
}

TEST_F(TopicsTest, OpenResolvesTheMostRecentThreadContainingTheTopic) {
    struct Case {
        std::vector<std::pair<std::string, std::int64_t>> threads;
        std::string topic;
        std::string want;
    };
    // The kind of match outranks recency: in the second row tg_1_398 wins at time 100 over x398x
    // at 300, because it ends in "_398". In the "\x" row no id equals the topic, so the pattern
    // decides: were the backslash read as an escape, the newer "x" would match and win over
    // "dir\x".
    const Case cases[] = {
        // A thread named exactly so comes first, then the most recent thread ending in "_398",
        // then the most recent thread containing it.
        {{{"398", 100}, {"tg_topic_1792533518662_398", 200}}, "398", "398"},
        {{{"tg_1_398", 100}, {"tg_1_3980", 200}, {"x398x", 300}}, "398", "tg_1_398"},
        {{{"tg_1_398", 100}, {"tg_2_398", 200}, {"398_x", 300}}, "398", "tg_2_398"},
        {{{"tg_1_3980", 100}, {"x398x", 200}}, "398", "x398x"},
        // _, % and \ are literal characters, not wildcards or escapes.
        {{{"a_b", 100}, {"axb", 200}}, "a_b", "a_b"},
        {{{"50%", 100}, {"500", 200}}, "50%", "50%"},
        {{{"dir\\x", 100}, {"x", 200}}, "\\x", "dir\\x"},
        // No match: the topic text becomes a new thread.
        {{{"alpha", 100}}, "zeta", "zeta"},
        // An empty topic matches every thread; with no thread at all it is its own id.
        {{{"alpha", 100}, {"beta", 200}}, "", "beta"},
        {{}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + " -> " + c.want);
        make_db(c.threads);
        const auto results = parsed(run(open(c.topic, "hi"))).at("results");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].at("session_id"), c.want);
        // The stored row is checked as well as the printed id, so a result naming one thread while
        // the message went to another would fail. No stub runs in this test, and an undelivered
        // notification does not fail the run.
        const auto rows = assistant_messages();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].session_id, c.want);
    }
}

TEST_F(TopicsTest, OpenAllReachesEachThreadItselfAndStampsOneTime) {
    make_db({{"other", 50}, {"t1", 100}, {"xt1x", 200}});
    // The clock is read in whole seconds before and after the run, so the stored time must lie
    // between the two, with both ends allowed.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto results = parsed(run(open("all", "ping"))).at("results");
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_EQ(results.size(), 3u);
    // t1 is contained in the more recent xt1x, but is itself a thread and gets its own message.
    EXPECT_EQ(results[0].at("session_id"), "xt1x");
    EXPECT_EQ(results[1].at("session_id"), "t1");
    EXPECT_EQ(results[2].at("session_id"), "other");
    const auto rows = assistant_messages();
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].session_id, results[i].at("session_id").get<std::string>());
        // Every row must carry the same time, even when the run crosses a second boundary, so the
        // time cannot be read afresh for each thread.
        EXPECT_EQ(rows[i].created_at, rows[0].created_at);
    }
    EXPECT_GE(rows[0].created_at, before);
    EXPECT_LE(rows[0].created_at, after);
}

TEST_F(TopicsTest, OpenNotifiesTheMessengerOncePerTargetAfterInserting) {
    // What another connection sees once each notification has arrived: at least the messages
    // notified so far, committed (the run may already have gone further).
    std::vector<std::size_t> visible;
    // The callback opens its own connection on each notification. If the tool notified before
    // committing, the count it records would be too low.
    MessengerStub messenger(kMessengerPort,
                            [&] { visible.push_back(assistant_messages().size()); });
    ASSERT_TRUE(messenger.listening());
    make_db({{"main", 50}, {"tg_42_topic_1792533518662_398", 100}});
    // The two seed rows take ids 1 and 2, so the new messages are 3 and 4, with the more recent
    // topic thread first.
    const auto out = run(open("all"));
    EXPECT_EQ(out,
              "{\"results\":[{\"ipc_dispatched\":true,\"message_id\":3,"
              "\"session_id\":\"tg_42_topic_1792533518662_398\",\"status\":\"success\","
              "\"title\":\"Retro Engine Lab\"},{\"ipc_dispatched\":true,\"message_id\":4,"
              "\"session_id\":\"main\",\"status\":\"success\","
              "\"title\":\"Основной диалог (Main)\"}]}\n");
    const auto retro = greeting("Retro Engine Lab", kRetroDescription);
    const auto main = greeting("Основной диалог (Main)", "Общий рабочий чат");
    const std::vector<std::string> want = {
        "{\"action\":\"send\",\"text\":\"👋 Ветка **Retro Engine Lab** активирована!\\n\\n"
        "Текущий контекст: " +
            std::string(kRetroDescription) +
            ".\\nГотов продолжить работу над этой задачей.\",\"thread_id\":"
            "\"topic_1792533518662_398\",\"to\":\"owner@chat.test\"}\n",
        "{\"action\":\"send\",\"text\":\"👋 Ветка **Основной диалог (Main)** активирована!\\n\\n"
        "Текущий контекст: Общий рабочий чат.\\nГотов продолжить работу над этой задачей.\","
        "\"thread_id\":\"main\",\"to\":\"owner@chat.test\"}\n",
    };
    // The expected lines spell the greeting out instead of calling greeting, so a change in its
    // wording shows up here even though the stored rows below are compared with the function's own
    // result.
    EXPECT_EQ(messenger.received(2), want);
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_GE(visible[0], 1u);
    EXPECT_GE(visible[1], 2u);
    const auto rows = assistant_messages();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].role, "assistant");
    EXPECT_EQ(rows[0].content, retro);
    EXPECT_EQ(rows[1].content, main);
}

TEST_F(TopicsTest, GivenTextIsStoredVerbatimAndBlankTextMeansGreeting) {
    MessengerStub messenger;
    make_db({{"topic_9", 1}});
    run(open("topic_9", "  done \"x\"\n"));
    // The second run goes to the same thread and adds a second message; it neither replaces the
    // first nor is dropped as a repeat.
    run(open("topic_9", " \u3000\n"));
    const auto rows = assistant_messages();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, "  done \"x\"\n");
    EXPECT_EQ(rows[1].content, greeting("topic_9", "Пользовательский топик"));
    const auto received = messenger.received(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0],
              "{\"action\":\"send\",\"text\":\"  done \\\"x\\\"\\n\",\"thread_id\":\"topic_9\","
              "\"to\":\"owner@chat.test\"}\n");
}

TEST_F(TopicsTest, MessengerDownStillInsertsAndReportsNotDispatched) {
    make_db({{"main", 1}});
    // No stub is created in this test, so delivery fails. The message is stored by then, which is
    // why the result is still a success and only ipc_dispatched tells the difference.
    const auto results = parsed(run(open("main"))).at("results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("ipc_dispatched"), false);
    EXPECT_EQ(results[0].at("status"), "success");
    EXPECT_EQ(assistant_messages().size(), 1u);
}

// Every failure of an open leaves the database as it was and tells the messenger nothing.
TEST_F(TopicsTest, OpenFailuresInsertNothingAndNotifyNobody) {
    // One stub covers every failure below, so the single check at the end shows that none of them
    // sent anything.
    MessengerStub messenger;
    ASSERT_TRUE(messenger.listening());
    // The second of two threads refuses the insert.
    make_db({{"bad", 100}, {"good", 200}},
            "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.session_id = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'thread bad is archived'); END;");
    // "good" is more recent and is inserted first; then the trigger aborts on "bad". The table
    // must still end up without assistant messages, so all the inserts have to share one
    // transaction, and notifications have to wait until it is committed.
    EXPECT_EQ(run_error_chain(open("all")), nothing_inserted("thread bad is archived"));
    EXPECT_TRUE(assistant_messages().empty());
    // Running it again fails the same way instead of adding to what a first run left.
    EXPECT_EQ(run_error_chain(open("all")), nothing_inserted("thread bad is archived"));
    EXPECT_TRUE(assistant_messages().empty());

    // A lookup that fails (SQLite refuses a LIKE pattern this long) does not fall back to a new
    // thread named after the topic.
    make_db({{"main", 100}});
    // SQLite's default limit for a LIKE pattern is 50000 bytes, so 60000 characters make the
    // lookup itself fail. Treating that error as "no match" would create a thread with a
    // 60000-character name.
    EXPECT_EQ(run_error_chain(open(std::string(60000, 'x'))),
              nothing_inserted("LIKE or GLOB pattern too complex"));
    EXPECT_TRUE(assistant_messages().empty());

    // Another connection holds the write lock past the busy time-out.
    make_db({{"main", 100}});
    {
        auto holder = SqliteDb::open(db_path_, common::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(holder);
        // IMMEDIATE takes the write lock at once; a plain BEGIN would hold no lock until its first
        // write, and the tool would get through.
        ASSERT_FALSE(holder->execute("BEGIN IMMEDIATE"));
        EXPECT_EQ(run_error_chain(open("main")), nothing_inserted("database is locked"));
        ASSERT_FALSE(holder->execute("COMMIT"));
    }
    EXPECT_TRUE(assistant_messages().empty());

    EXPECT_TRUE(messenger.received(1).empty());
}

TEST_F(TopicsTest, OpenOnACorruptDatabaseLeavesItsBytesAlone) {
    const std::string junk(4096, 'x');
    testing::write_file(db_path_, junk);
    EXPECT_EQ(run_error_chain(open("main")), nothing_inserted("file is not a database"));
    // The tool opens the file for writing, so comparing the bytes shows that the failed open
    // neither repaired nor replaced it.
    EXPECT_EQ(testing::read_file(db_path_), junk);
}

TEST_F(TopicsTest, ThreadIdsThatAreNotUtf8AreShownLossilyButWrittenExactly) {
    MessengerStub messenger;
    // A hex escape runs on for as long as hex digits follow. The underscore ends \xff here, but a
    // letter from a to f or a digit in its place would become part of the escape.
    make_db({{"caf\xff_topic_1", 10}});
    EXPECT_EQ(run(list()),
              "{\"topics\":[{\"description\":\"Пользовательский топик\",\"last_active\":10,"
              "\"message_count\":1,\"session_id\":\"caf\uFFFD_topic_1\","
              "\"title\":\"caf\uFFFD_topic_1\"}]}\n");
    // "all" has to carry the raw ids from the lookup through to the insert. Reusing the printable
    // form would store the message under a new thread spelled with U+FFFD, and the original thread
    // would get nothing.
    const auto results = parsed(run(open("all", "hi"))).at("results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("session_id"), "caf\uFFFD_topic_1");
    const auto rows = assistant_messages();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_id, "caf\xff_topic_1"); // the same thread, not a look-alike
    const auto received = messenger.received(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0],
              "{\"action\":\"send\",\"text\":\"hi\",\"thread_id\":\"topic_1\","
              "\"to\":\"owner@chat.test\"}\n");
}

} // namespace
} // namespace tavrin::local
