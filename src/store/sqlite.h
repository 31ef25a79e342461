// A thin owner of SQLite connections and statements. Errors are thrown as SqliteError inside
// the store and turned into values (StoreFailure, an open error) at its edge.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vantorell::sqlite {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message, int system_errno = 0)
      : std::runtime_error(message), code_(code), system_errno_(system_errno) {}
  // The primary result code (SQLITE_BUSY, SQLITE_NOTADB, ...).
  int code() const { return code_; }
  // The operating system's errno behind an I/O failure, else 0.
  int system_errno() const { return system_errno_; }

 private:
  int code_;
  int system_errno_;
};

// What went wrong, in the merchant's words ("disk full", "permission denied"...) rather than
// SQLite's.
std::string describe(const SqliteError& error);

class Statement;

// One connection, closed with the object. Not thread-safe: its owner serialises its use.
class Database {
 public:
  // Opens an existing file for reading and writing; never creates one.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const char* sql);
  Statement prepare(std::string_view sql);
  // The first column of the first row of `sql`, which must have one.
  std::int64_t query_int(const char* sql);
  std::string query_text(const char* sql);
  bool read_only() const;
  void set_busy_timeout(int milliseconds);

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters count from 1, as in SQL.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);

  // Resets the statement and clears its parameters, for another use.
  Statement& fresh();
  // Runs to the next row: true when there is one.
  bool step();
  // Runs a statement that returns no rows, then resets it.
  void run();
  void reset();
  // The rows the last run of this statement's connection inserted, changed or deleted.
  std::int64_t changes() const;

  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Throws SqliteError with the connection's message when `code` is an error.
void check(sqlite3* db, int code);

}  // namespace vantorell::sqlite
