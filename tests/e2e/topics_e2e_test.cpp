/*
 * Runs the topics command against a small SQLite history in a temporary directory and checks its
 * exit status, its output and what it leaves in the database. The fixture writes the same three
 * threads before each of its tests, so expected ids, counts and order all follow from that seed.
 * Where delivery matters, a stub on loopback records what the tool sends, and where contention
 * matters, a forked child holds the database lock. Both helpers report through a flag whether they
 * are ready, and the tests assert it before running the tool. The last test leaves the fixture
 * aside and loads the sample history instead.
 */
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::testing {
namespace {

// Set by the cross build's test runner: qemu-user 7.2 can deadlock a child forked without exec.
bool under_emulator() {
    // Only the presence of the variable counts; its value is not read.
    return std::getenv("TAVRIN_TESTS_UNDER_EMULATOR") != nullptr;
}

namespace fs = std::filesystem;
using common::OpenMode;
using common::SqliteDb;
using namespace std::chrono_literals;

// The rows get ids 1 to 3, so the first message a test adds has id 4. Insertion order is not time
// order: by created_at the newest thread is the tg_42 one, then 398, then main. The id 398 is also
// the ending of the tg_42 id, which lets the tests tell an exact match from a suffix match.
constexpr const char* kSchema =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
    "role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "INSERT INTO messages (session_id, role, content, created_at) VALUES "
    "('main', 'user', 'hi', 1700000000), "
    "('tg_42_topic_1792533518662_398', 'user', 'render?', 1700000300), "
    "('398', 'user', 'old', 1700000100);";

// The messenger on its real port (each test has its own network namespace): records the bytes of
// every connection up to its end.
class MessengerStub {
public:
    // Binds and listens before it returns, so a tool started afterwards can connect at once; the
    // kernel queues the connection until the thread accepts it.
    MessengerStub() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5233);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failure, such as the port being in use, is only recorded here. Tests must assert
        // listening() or they would see an empty record for the wrong reason.
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 16) == 0;
        // Started last because serve() reads listening_, which is a plain bool and must have its
        // final value before the thread exists.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread is told to stop, then joined, and only then is the socket
    // closed, so serve() never polls a closed or reused descriptor. Joining takes about 20 ms when
    // idle, longer while a connection is still open.
    ~MessengerStub() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool listening() const { return listening_; }
    // Returns a copy taken under the lock, so the caller can compare it while serve() goes on
    // adding entries.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Handles one connection at a time and stores each as a single entry, however many reads it
    // took. The number of entries is therefore the number of connections, not of messages.
    void serve() {
        while (!stop_ && listening_) {
            pollfd waiting{fd_, POLLIN, 0};
            // The short timeout is what lets the loop notice stop_ when nobody connects.
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::string bytes;
            char buffer[4096];
            pollfd readable{client, POLLIN, 0};
            // The 3 s limit applies to each wait for data, not to the whole connection. A peer
            // that stays connected but silent is recorded with what it sent so far.
            while (client >= 0 && ::poll(&readable, 1, 3000) > 0) {
                const auto n = ::read(client, buffer, sizeof buffer);
                // Zero is the peer's orderly end, a negative value an error; both finish the
                // entry.
                if (n <= 0) {
                    break;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(client);
            // Locked only for the append, so received() does not wait for a slow peer. An entry
            // becomes visible only after its connection has been closed here.
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(bytes));
        }
    }

    int fd_;
    bool listening_ = false;
    // Atomic because the destructor sets it while the thread reads it.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::string> received_;
    std::thread thread_;
};

// A second process holding an exclusive lock on the database for `hold`, then committing.
class LockHolder {
public:
    // Returns only when the child has the lock or has failed to get it. The child reports through
    // a pipe, so no sleep is needed to guess when the lock is in place.
    LockHolder(const fs::path& db_path, std::chrono::milliseconds hold) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // Opened after the fork, in the child itself, because an SQLite connection must not be
            // carried across a fork.
            auto db = SqliteDb::open(db_path, OpenMode::ReadWriteCreate);
            // execute() yields an error on failure, so a true value means the lock was not gained.
            // The child then exits without writing its byte, and the parent reads end of file.
            if (!db || db->execute("BEGIN EXCLUSIVE")) {
                ::_exit(1);
            }
            // Sent only once the exclusive transaction has begun; this byte is what makes locked()
            // true.
            [[maybe_unused]] const auto written = ::write(ready[1], "L", 1);
            // The child leaves through _exit afterwards, so it runs none of the test program's
            // exit handlers or the destructors of objects copied by the fork.
            std::this_thread::sleep_for(hold);
            ::_exit(db->execute("COMMIT") ? 1 : 0);
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own write end by now. If it were still open, this read would
        // block forever when the child ends without sending a byte.
        locked_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // Ends the holder at once if it is still holding on; the lock dies with it.
    ~LockHolder() {
        // The check is essential: kill with pid -1 would signal every process the user may signal.
        // A child that has already ended stays a zombie until waitpid, so its pid cannot have
        // passed to another process.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// Gives each test its own directory and database, so a test may drop the table or rename the file
// without affecting the next.
class TopicsE2e : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so tests can rely on the seeded
    // rows.
    void SetUp() override {
        db_path_ = tmp_ / "history.db";
        auto db = SqliteDb::open(db_path_, OpenMode::ReadWriteCreate);
        ASSERT_TRUE(db);
        ASSERT_FALSE(db->execute(kSchema));
    }

    // Puts "topics" before the arguments and points the tool at this test's database. The owner
    // address set here comes back as "to" in what the stub records. Tests that need another
    // environment or working directory call run_tool themselves.
    RunResult tool(const std::vector<std::string>& args) {
        RunOptions options;
        options.env = {{"TAVRIN_HISTORY_DB", db_path_.string()},
                       {"TAVRIN_PROFILE_OWNER", "owner@chat.test"}};
        std::vector<std::string> argv = {"topics"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tool(argv, options);
    }

    TempDir tmp_;
    fs::path db_path_;
};

TEST_F(TopicsE2e, ListsAndOpensWithOneLineOfJson) {
    // A limit of 2 keeps the two newest threads and drops main. Thread 398 has no title of its
    // own, so its id stands in and the description is a generic one.
    const auto listed = tool({"--limit", "2"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.out,
              "{\"topics\":[{\"description\":\"🎮 Исследование старого игрового движка, рендер, "
              "сценарии миссий\",\"last_active\":1700000300,\"message_count\":1,\"session_id\":"
              "\"tg_42_topic_1792533518662_398\",\"title\":\"Retro Engine Lab\"},"
              "{\"description\":\"Пользовательский топик\",\"last_active\":1700000100,"
              "\"message_count\":1,\"session_id\":\"398\",\"title\":\"398\"}]}\n");

    MessengerStub messenger;
    ASSERT_TRUE(messenger.listening());
    // No thread is named so: the one that ends with "_" and the topic is taken.
    const auto opened =
        tool({"--action", "open", "--topic", "1792533518662_398", "--message", "Back to it"});
    EXPECT_EQ(opened.status, 0);
    EXPECT_EQ(opened.err, "");
    EXPECT_EQ(opened.out,
              "{\"results\":[{\"ipc_dispatched\":true,\"message_id\":4,"
              "\"session_id\":\"tg_42_topic_1792533518662_398\",\"status\":\"success\","
              "\"title\":\"Retro Engine Lab\"}]}\n");
    // The tool closed the connection before exiting; the stub has read it by now or soon.
    for (int i = 0; i < 100 && messenger.received().empty(); ++i) {
        // Waits at most 100 times 20 ms, about 2 s, and stops as soon as an entry appears.
        std::this_thread::sleep_for(20ms);
    }
    // Comparing the whole vector also proves there was exactly one connection. The thread_id sent
    // is the session id without its "tg_42_" part.
    EXPECT_EQ(messenger.received(),
              std::vector<std::string>{"{\"action\":\"send\",\"text\":\"Back to it\","
                                       "\"thread_id\":\"topic_1792533518662_398\","
                                       "\"to\":\"owner@chat.test\"}\n"});
}

TEST_F(TopicsE2e, FailuresGoToStandardErrorWithStatusOne) {
    // Action names are case-sensitive. The parser only warns about an unknown value, so the run
    // gets as far as the handler and ends with status 1.
    const auto unknown = tool({"--action", "OPEN"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    // The parser names the known actions first; the handler's refusal follows.
    EXPECT_EQ(unknown.err,
              "warning: 'OPEN' is not a known value for '--action <ACTION>' (known values: list, "
              "open)\nError: Unknown topics action: OPEN\n");

    {
        auto db = SqliteDb::open(db_path_, OpenMode::ReadWriteCreate);
        ASSERT_TRUE(db);
        ASSERT_FALSE(db->execute("DROP TABLE messages"));
    }
    // The same missing table is reported in two ways: list names the database directly, while open
    // puts "No message was inserted" in front. A single cause is printed without a number, several
    // are numbered from 0.
    const auto listed = tool({});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err,
              "Error: history database " + db_path_.string() +
                  "\n\nCaused by:\n    no such table: messages\n");
    const auto opened = tool({"--action", "open", "--topic", "x"});
    EXPECT_EQ(opened.status, 1);
    EXPECT_EQ(opened.out, "");
    EXPECT_EQ(opened.err,
              "Error: No message was inserted\n\nCaused by:\n    0: history database " +
                  db_path_.string() + "\n    1: no such table: messages\n");
}

TEST_F(TopicsE2e, NamedDatabaseThatDoesNotExistIsRefusedByOpen) {
    MessengerStub messenger;
    ASSERT_TRUE(messenger.listening());
    const auto home = tmp_ / "home";
    fs::create_directories(home / ".tavrin-agent");
    // A valid database in the place the tool could fall back to. If it did, the open would succeed
    // and add a fourth row here.
    fs::copy_file(db_path_, home / ".tavrin-agent/history.db");
    RunOptions options;
    const auto typo = tmp_ / "histroy.db";
    options.env = {{"TAVRIN_HISTORY_DB", typo.string()}, {"HOME", home.string()}};
    const auto run =
        run_tool({"topics", "--action", "open", "--topic", "main", "--message", "x"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: history database " + typo.string() +
                  "\n\nCaused by:\n    0: TAVRIN_HISTORY_DB names a path where nothing exists\n"
                  "    1: create the database there, or correct or unset the variable\n");
    // An open that creates missing files would have left an empty database under the mistyped
    // name.
    EXPECT_FALSE(fs::exists(typo));
    // Nothing went to the database under HOME either, and the messenger heard nothing.
    auto db = SqliteDb::open(home / ".tavrin-agent/history.db", OpenMode::ReadOnly);
    ASSERT_TRUE(db);
    auto count = db->prepare("SELECT count(*) FROM messages");
    ASSERT_TRUE(count);
    ASSERT_TRUE(count->step());
    EXPECT_EQ(*count->column_int64(0), 3);
    // Absence cannot be waited for, so a late connection gets 100 ms to show up before the record
    // is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(messenger.received().empty());
}

TEST_F(TopicsE2e, DatabaseNamesAreFileNamesNotUris) {
    // "file:lit.db" is a file of that name in the working directory, not a URI for lit.db.
    fs::rename(db_path_, tmp_ / "file:lit.db");
    // The list run only reads; the open run writes. Both outputs must contain main, which shows
    // that each found the seeded rows in the renamed file. No messenger stub is started here, and
    // open must still exit with 0.
    for (const auto& args : {std::vector<std::string>{"topics"},
                             {"topics", "--action", "open", "--topic", "main", "--message", "x"}}) {
        RunOptions options;
        options.env = {{"TAVRIN_HISTORY_DB", "file:lit.db"}};
        options.cwd = tmp_.path();
        const auto run = run_tool(args, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("\"session_id\":\"main\""), std::string::npos) << run.out;
    }
    EXPECT_FALSE(fs::exists(tmp_ / "lit.db"));
    auto db = SqliteDb::open(tmp_ / "file:lit.db", OpenMode::ReadOnly);
    ASSERT_TRUE(db);
    // The seed holds only user rows, so the single assistant row is the one the open run wrote.
    auto count = db->prepare("SELECT count(*) FROM messages WHERE role = 'assistant'");
    ASSERT_TRUE(count);
    ASSERT_TRUE(count->step());
    EXPECT_EQ(*count->column_int64(0), 1);
}

TEST_F(TopicsE2e, BusyDatabaseIsWaitedFor) {
    if (under_emulator()) {
        GTEST_SKIP() << "needs a forked child, which qemu-user can deadlock";
    }
    LockHolder holder(db_path_, 1200ms);
    ASSERT_TRUE(holder.locked());
    const auto start = std::chrono::steady_clock::now();
    const auto run = tool({"--action", "open", "--topic", "main", "--message", "late"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    // Lower than the 1200 ms hold because the hold is already running when the clock starts; the
    // 300 ms margin covers that gap.
    EXPECT_GE(elapsed, 900ms);
    const auto result = common::parse_json(run.out);
    ASSERT_TRUE(result) << run.out;
    EXPECT_EQ(result->at("results").at(0).at("session_id"), "main");
    EXPECT_EQ(result->at("results").at(0).at("message_id"), 4);
}

TEST_F(TopicsE2e, BusyDatabaseFailsAfterFiveSeconds) {
    if (under_emulator()) {
        GTEST_SKIP() << "needs a forked child, which qemu-user can deadlock";
    }
    // Held longer than the tool is expected to wait, so the run can only end by giving up. The
    // destructor kills the holder, so the test does not last the full 8 s.
    LockHolder holder(db_path_, 8000ms);
    ASSERT_TRUE(holder.locked());
    const auto start = std::chrono::steady_clock::now();
    const auto run = tool({"--limit", "0"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: history database " + db_path_.string() +
                  "\n\nCaused by:\n    database is locked\n");
    EXPECT_GE(elapsed, 4900ms);
    // Below the 8 s hold, so a run that merely waited for the lock to be released would fail here.
    EXPECT_LT(elapsed, 7500ms);
}

TEST_F(TopicsE2e, BusyDatabaseFailsOpenWithoutWritingOrNotifying) {
    if (under_emulator()) {
        GTEST_SKIP() << "needs a forked child, which qemu-user can deadlock";
    }
    MessengerStub messenger;
    ASSERT_TRUE(messenger.listening());
    {
        // The inner block ends the holder before the rows are counted; otherwise the test's own
        // read would meet the lock.
        LockHolder holder(db_path_, 7000ms);
        ASSERT_TRUE(holder.locked());
        const auto run = tool({"--action", "open", "--topic", "398", "--message", "late"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "Error: No message was inserted\n\nCaused by:\n    0: history database " +
                      db_path_.string() + "\n    1: database is locked\n");
    }
    auto db = SqliteDb::open(db_path_, OpenMode::ReadOnly);
    ASSERT_TRUE(db);
    auto count = db->prepare("SELECT count(*) FROM messages");
    ASSERT_TRUE(count);
    ASSERT_TRUE(count->step());
    EXPECT_EQ(*count->column_int64(0), 3);
    EXPECT_TRUE(messenger.received().empty());
}

// Returns -1 when the database cannot be opened or queried, a value no real count can have.
std::int64_t message_count(const fs::path& db_path) {
    auto db = SqliteDb::open(db_path, OpenMode::ReadOnly);
    if (!db) {
        return -1;
    }
    auto count = db->prepare("SELECT count(*) FROM messages");
    if (!count || !count->step()) {
        return -1;
    }
    return *count->column_int64(0);
}

TEST_F(TopicsE2e, DryRunNamesTheThreadAndHowItMatchedWritingNothing) {
    MessengerStub messenger;
    ASSERT_TRUE(messenger.listening());
    // The bytes of the whole file are compared later, so even a write that leaves the row count
    // unchanged would show.
    const auto before = read_file(db_path_);
    struct Case {
        std::string topic;
        std::string session_id;
        std::string match;
    };
    // Each row reaches a different stage of matching. 398 is exact although another id also ends
    // in _398; 1792533518662_398 follows an underscore at the end of the long id;
    // TOPIC_1792533518662 is found inside it regardless of case; nowhere matches nothing and is
    // kept as the thread id itself.
    const Case cases[] = {
        {"398", "398", "exact"},
        {"1792533518662_398", "tg_42_topic_1792533518662_398", "suffix"},
        {"TOPIC_1792533518662", "tg_42_topic_1792533518662_398", "substring"},
        {"nowhere", "nowhere", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const auto run =
            tool({"--action", "open", "--dry-run", "--topic", c.topic, "--message", "Back"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // Of the threads in these cases only this one has a title; the others show their id.
        const auto title =
            c.session_id == "tg_42_topic_1792533518662_398" ? "Retro Engine Lab" : c.session_id;
        EXPECT_EQ(run.out,
                  "{\"dry_run\":true,\"results\":[{\"match\":\"" + c.match +
                      "\",\"message\":\"Back\",\"session_id\":\"" + c.session_id +
                      "\",\"title\":\"" + title + "\"}]}\n");
    }
    // Without a message the greeting is shown; "all" plans one entry per thread, newest first.
    const auto all = tool({"--action", "open", "--dry-run", "--topic", "all"});
    EXPECT_EQ(all.status, 0) << all.err;
    const auto planned = common::parse_json(all.out);
    ASSERT_TRUE(planned) << all.out;
    // One entry for each seeded thread. Main has the oldest message, 1700000000, so it comes last,
    // at index 2.
    ASSERT_EQ(planned->at("results").size(), 3u);
    EXPECT_EQ(planned->at("results").at(0).at("match"), "exact");
    EXPECT_EQ(planned->at("results").at(2).at("session_id"), "main");
    EXPECT_EQ(planned->at("results").at(2).at("message"),
              "👋 Ветка **Основной диалог (Main)** активирована!\n\nТекущий контекст: Общий "
              "рабочий чат.\nГотов продолжить работу над этой задачей.");

    EXPECT_EQ(read_file(db_path_), before);
    // SQLite's rollback journal has this name; one left behind would mean that a write had begun.
    EXPECT_FALSE(fs::exists(fs::path(db_path_.string() + "-journal")));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(messenger.received().empty());
}

TEST_F(TopicsE2e, ExactRefusesAnyOtherMatchAndListsFiveCandidates) {
    MessengerStub messenger;
    ASSERT_TRUE(messenger.listening());
    {
        auto db = SqliteDb::open(db_path_, OpenMode::ReadWriteCreate);
        ASSERT_TRUE(db);
        // Seven ids now contain 98. Only a_98 ends in _98, so it leads although four others are
        // newer or older around it. The rest follow by time: e398 (700), d398 (600), b398c (500)
        // and the tg_42 thread (300) fill the five places, leaving out 398 (100) and c_398 (10).
        ASSERT_FALSE(db->execute("INSERT INTO messages (session_id, role, content, created_at) "
                                 "VALUES ('a_98', 'user', 'x', 1700000400), "
                                 "('b398c', 'user', 'x', 1700000500), "
                                 "('c_398', 'user', 'x', 1700000010), "
                                 "('d398', 'user', 'x', 1700000600), "
                                 "('e398', 'user', 'x', 1700000700)"));
    }
    const auto count = message_count(db_path_);
    // The refusal must be the same with and without --dry-run, and neither may write.
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry);
        std::vector<std::string> args = {"--action", "open", "--exact", "--topic", "98"};
        if (dry) {
            args.emplace_back("--dry-run");
        }
        const auto refused = tool(args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        // Threads ending in "_98" first, then the newest containing it; five at most.
        const std::string why =
            "Error: No thread is named exactly 98\n\nCaused by:\n"
            "    0: close candidates: a_98, e398, d398, b398c, tg_42_topic_1792533518662_398\n"
            "    1: pass the whole thread id with --topic, or leave out --exact\n";
        // A real open adds its own first line, which turns the refusal into cause 0 and moves the
        // other causes down by one.
        EXPECT_EQ(refused.err,
                  dry ? why
                      : "Error: No message was inserted\n\nCaused by:\n    0: No thread is named "
                        "exactly 98\n    1: close candidates: a_98, e398, d398, b398c, "
                        "tg_42_topic_1792533518662_398\n    2: pass the whole "
                        "thread id with --topic, or leave out --exact\n");
    }
    const auto unknown = tool({"--action", "open", "--exact", "--topic", "zzz"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no thread id contains it; see topics --action list"),
              std::string::npos)
        << unknown.err;
    // Covers all three refused runs above.
    EXPECT_EQ(message_count(db_path_), count);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(messenger.received().empty());

    // An exact id is accepted and written as without the option.
    const auto opened = tool({"--action", "open", "--exact", "--topic", "398", "--message", "m"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_NE(opened.out.find("\"session_id\":\"398\""), std::string::npos) << opened.out;
    EXPECT_EQ(message_count(db_path_), count + 1);

    // Without --action the command lists, and there --dry-run is refused rather than ignored.
    const auto listed = tool({"--dry-run"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "Error: --dry-run and --exact apply to --action open only\n");
}

// Uses no fixture, since the sample script creates the tables itself.
TEST(TopicsSample, SampleHistoryDatabaseLoadsAndLists) {
    TempDir tmp;
    const auto db_path = tmp / "history.db";
    {
        auto db = SqliteDb::open(db_path, OpenMode::ReadWriteCreate);
        ASSERT_TRUE(db);
        const auto error = db->execute(read_file(source_dir() / "samples/history.sql"));
        ASSERT_FALSE(error) << error->message;
    }
    RunOptions options;
    options.env = {{"TAVRIN_HISTORY_DB", db_path.string()}};
    // A limit of 0 does not mean an empty list: at least four topics are expected below.
    const auto run = run_tool({"topics", "--limit", "0"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto listed = common::parse_json(run.out);
    ASSERT_TRUE(listed) << run.out;
    const auto& topics = listed->at("topics");
    ASSERT_GE(topics.size(), 4u);
    std::vector<std::string> titles;
    for (const auto& topic : topics) {
        titles.push_back(topic.at("title"));
    }
    // The titles are looked up anywhere in the list, so the sample's order may change without
    // breaking the test.
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Основной диалог (Main)"), titles.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Retro Engine Lab"), titles.end());
}

} // namespace
} // namespace tavrin::testing
