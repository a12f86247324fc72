// A small RAII layer over the SQLite C API: connections that get their busy time-out right after
// opening, prepared statements with numbered parameters, and typed column reads that refuse a
// value of another type instead of converting it silently.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::common {

// Paths are always file names: one that begins with "file:" is not read as a URI.
enum class OpenMode {
    ReadOnly,        // the file must exist; it is never created or written
    ReadWriteCreate, // created when missing; no per-connection mutex
};

// How long a statement waits for another process's lock before failing with "database is locked".
inline constexpr auto kSqliteBusyTimeout = std::chrono::milliseconds{5000};

struct SqliteError {
    int code = 0;        // SQLite's extended result code (5 busy, 14 cannot open, 20 type mismatch)
    std::string message; // SQLite's own text, e.g. "no such table: messages"
};

template <typename T> using SqliteResult = Result<T, SqliteError>;

enum class StepResult { Row, Done };

// One prepared statement. Owned by one connection and used on one thread; destroy it before the
// connection that made it.
class SqliteStatement {
public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Parameters are numbered from 1 (?1, ?2, ...). The text is copied. nullopt when bound.
    std::optional<SqliteError> bind_text(int index, std::string_view value);
    std::optional<SqliteError> bind_int64(int index, std::int64_t value);

    // Runs to the next row. Blocks for at most the connection's busy time-out on a locked database.
    SqliteResult<StepResult> step();

    // Reads a column (from 0) of the current row. Fails unless its storage type is TEXT (bytes
    // returned as stored, not checked for UTF-8) or INTEGER respectively; a NULL is an error too.
    SqliteResult<std::string> column_text(int index) const;
    SqliteResult<std::int64_t> column_int64(int index) const;

    // Makes the statement ready to run again and ends the read it may hold open; bindings are
    // cleared.
    void reset();

private:
    friend class SqliteDb;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    SqliteError last_error(int code) const;
    SqliteError type_error(int index, int actual_type) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// One connection; closed by the destructor.
class SqliteDb {
public:
    // Opens `path` and sets the busy time-out at once. Never throws.
    static SqliteResult<SqliteDb> open(const std::filesystem::path& path,
                                       OpenMode mode,
                                       std::chrono::milliseconds busy_timeout = kSqliteBusyTimeout);

    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb();

    // Compiles the first statement of `sql`.
    SqliteResult<SqliteStatement> prepare(std::string_view sql);

    // Runs one or more statements that return no rows of interest (schema, fixtures). nullopt on
    // success.
    std::optional<SqliteError> execute(const std::string& sql);

    // The row id of the most recent successful INSERT on this connection.
    std::int64_t last_insert_rowid() const;

private:
    explicit SqliteDb(sqlite3* db) : db_(db) {}

    sqlite3* db_ = nullptr;
};

} // namespace tavrin::common
