// RAII wrappers over the SQLite C API.
#include "common/sqlite.hpp"

#include "common/trace.hpp"

#include <sqlite3.h>

#include <utility>

namespace tavrin::common {

namespace {

SqliteError connection_error(sqlite3* db, int code) {
    // sqlite3_errmsg speaks for the most recent call on the connection, which is the failed one.
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return SqliteError{code, text != nullptr ? text : sqlite3_errstr(code)};
}

const char* type_name(int type) {
    switch (type) {
    case SQLITE_NULL:
        return "Null";
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    default:
        return "Blob";
    }
}

} // namespace

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteError SqliteStatement::last_error(int code) const {
    return connection_error(db_, code);
}

SqliteError SqliteStatement::type_error(int index, int actual_type) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return SqliteError{SQLITE_MISMATCH,
                       std::string("Invalid column type ") + type_name(actual_type) +
                           " at index: " + std::to_string(index) +
                           ", name: " + (name != nullptr ? name : "")};
}

std::optional<SqliteError> SqliteStatement::bind_text(int index, std::string_view value) {
    const int rc = sqlite3_bind_text64(
        stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        return last_error(rc);
    }
    return std::nullopt;
}

std::optional<SqliteError> SqliteStatement::bind_int64(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) {
        return last_error(rc);
    }
    return std::nullopt;
}

SqliteResult<StepResult> SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return StepResult::Row;
    }
    if (rc == SQLITE_DONE) {
        return StepResult::Done;
    }
    return unexpected(last_error(rc));
}

SqliteResult<std::string> SqliteStatement::column_text(int index) const {
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_TEXT) {
        return unexpected(type_error(index, type));
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    if (bytes == nullptr) {
        // Only an out-of-memory condition leaves a TEXT value without bytes.
        return unexpected(last_error(sqlite3_errcode(db_)));
    }
    return std::string(bytes, size);
}

SqliteResult<std::int64_t> SqliteStatement::column_int64(int index) const {
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_INTEGER) {
        return unexpected(type_error(index, type));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

void SqliteStatement::reset() {
    // The result of reset repeats the last step's error, which the caller has already seen.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

namespace {

// Settings that must come before SQLite initialises itself at the first open (afterwards they are
// refused, harmlessly):
// - no bulk page cache: SQLite would carve one allocation of 20 pages into slots and write a
//   header into each, faulting in every page of it at start-up; a small database needs two or
//   three pages, and for a large one the slot-by-slot allocation costs nothing measurable;
// - no memory statistics: every allocation would take a mutex and update counters nothing reads;
// - single-thread mode: no mutex is created or taken. Only the runtime's thread uses SQLite (the
//   fleet audit's second thread reads a log file); a connection used from another thread would
//   need SQLITE_CONFIG_MULTITHREAD here instead.
void configure_sqlite_once() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
        return true;
    }();
    (void)configured;
}

} // namespace

SqliteResult<SqliteDb> SqliteDb::open(const std::filesystem::path& path,
                                      OpenMode mode,
                                      std::chrono::milliseconds busy_timeout) {
    configure_sqlite_once();
    const int flags = mode == OpenMode::ReadOnly
                          ? SQLITE_OPEN_READONLY
                          : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // This SQLite reads names that begin with "file:" as URIs whatever the flags say; "./" in
    // front keeps such a relative name the file it names.
    const auto name = path.is_relative() && path.native().starts_with("file:")
                          ? std::filesystem::path(".") / path
                          : path;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // A failed open still hands back a connection that carries the message and must be closed.
    SqliteDb db(raw);
    if (trace_enabled()) {
        trace("open SQLite database ",
              name.string(),
              mode == OpenMode::ReadOnly ? " read-only" : " read-write",
              rc == SQLITE_OK ? std::string() : std::string(": ") + sqlite3_errmsg(raw));
    }
    if (rc != SQLITE_OK) {
        return unexpected(connection_error(raw, rc));
    }
    sqlite3_extended_result_codes(raw, 1);
    const auto millis = static_cast<int>(busy_timeout.count());
    if (const int timeout_rc = sqlite3_busy_timeout(raw, millis); timeout_rc != SQLITE_OK) {
        return unexpected(connection_error(raw, timeout_rc));
    }
    return db;
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// close_v2 defers the close while a statement of this connection is still alive, instead of
// failing and leaking the connection.
SqliteDb::~SqliteDb() {
    sqlite3_close_v2(db_);
}

SqliteResult<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return unexpected(connection_error(db_, rc));
    }
    if (stmt == nullptr) {
        return unexpected(SqliteError{SQLITE_MISUSE, "empty SQL statement"});
    }
    return SqliteStatement(db_, stmt);
}

std::optional<SqliteError> SqliteDb::execute(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        SqliteError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
        sqlite3_free(message);
        return error;
    }
    return std::nullopt;
}

std::int64_t SqliteDb::last_insert_rowid() const {
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

} // namespace tavrin::common
