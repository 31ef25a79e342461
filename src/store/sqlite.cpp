/*
 * Wraps a SQLite connection and its prepared statements: destructors free the handles, and failed
 * opens, execs, prepares, binds and steps become SqliteError. A Database compiles SQL into
 * Statements that keep its raw handle. A caller binds, steps and reads columns, then calls fresh()
 * before the next use, because SQLite refuses to bind to a statement that has been stepped and not
 * reset. Each connection also registers exact_sum, whose two callbacks share a running total in
 * SQLite's per-group memory.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/money.h"

namespace vantorell::sqlite {
namespace {

// exact_sum(x): the sum of integer amounts in 128 bits, as decimal text. SQLite's SUM fails
// with "integer overflow" past 2^63, and a figure must never fail for data that was accepted.
// The context memory is only 8-byte aligned: the wide value is copied in and out.
void exact_sum_step(sqlite3_context* context, int /*count*/, sqlite3_value** values) {
  // The first call for a group gets zeroed memory, later ones the same block. A group of only
  // NULLs therefore ends at zero, as one with no rows does, where SUM would give NULL.
  void* memory = sqlite3_aggregate_context(context, sizeof(WideUnits));
  if (memory == nullptr) return sqlite3_result_error_nomem(context);
  const int type = sqlite3_value_type(values[0]);
  if (type == SQLITE_NULL) return;
  if (type != SQLITE_INTEGER) return sqlite3_result_error(context, "exact_sum: not an integer", -1);
  WideUnits sum = 0;
  std::memcpy(&sum, memory, sizeof sum);
  sum += sqlite3_value_int64(values[0]);
  std::memcpy(memory, &sum, sizeof sum);
}

void exact_sum_final(sqlite3_context* context) {
  // Zeroed when allocated; nothing allocated means no row.
  void* memory = sqlite3_aggregate_context(context, 0);
  MoneySum sum;
  if (memory != nullptr) std::memcpy(&sum.ten_thousandths, memory, sizeof sum.ten_thousandths);
  const std::string text = sum_units_text(sum);
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

void check(sqlite3* db, int code) {
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The low byte is the primary code: SQLITE_IOERR_WRITE, 778, gives 778 & 0xFF = 10,
  // SQLITE_IOERR, which the switches on code() can match.
  throw SqliteError(code & 0xFF, message, db != nullptr ? sqlite3_system_errno(db) : 0);
}

std::string describe(const SqliteError& error) {
  // The errno comes first because it is more exact: SQLITE_IOERR with ENOSPC reads "disk full",
  // while with EIO it reaches the second switch and gets the system's text.
  switch (error.system_errno()) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return "disk full";
    case EROFS:
      return "read-only file system";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      break;
  }
  switch (error.code()) {
    case SQLITE_FULL:
      return "disk full";
    case SQLITE_READONLY:
      return "read-only: it cannot be written";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "permission denied";
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return error.system_errno() != 0
                 ? std::string("input/output error: ") + std::strerror(error.system_errno())
                 : std::string("input/output error");
    default:
      return error.what();
  }
}

Database::Database(const std::string& path) {
  const int code =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // A failed open usually still yields a handle, and no destructor runs when a constructor
    // throws, so it is closed here. The message belongs to the connection and is copied before
    // that.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    const int system_errno = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(code & 0xFF, message, system_errno);
  }
  sqlite3_extended_result_codes(db_, 0);
  const int registered = sqlite3_create_function_v2(
      db_, "exact_sum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr, nullptr,
      exact_sum_step, exact_sum_final, nullptr);
  if (registered != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(registered & 0xFF, message);
  }
}

Database::~Database() { sqlite3_close_v2(db_); }

// Runs several statements separated by semicolons and stops at the first failure; those before it
// stay done unless the caller opened a transaction.
void Database::exec(const char* sql) {
  char* message = nullptr;
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (code == SQLITE_OK) return;
  std::string text = message != nullptr ? message : sqlite3_errstr(code);
  sqlite3_free(message);
  throw SqliteError(code & 0xFF, text, sqlite3_system_errno(db_));
}

Statement Database::prepare(std::string_view sql) { return Statement(db_, sql); }

std::int64_t Database::query_int(const char* sql) {
  Statement statement(db_, sql);
  if (!statement.step()) throw SqliteError(SQLITE_ERROR, std::string("no row from ") + sql);
  return statement.column_int(0);
}

std::string Database::query_text(const char* sql) {
  Statement statement(db_, sql);
  if (!statement.step()) throw SqliteError(SQLITE_ERROR, std::string("no row from ") + sql);
  return statement.column_text(0);
}

// SQLite falls back to reading only when the system denies writing, so a successful open does not
// prove the file can be written.
bool Database::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

void Database::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// A null pointer would bind SQL NULL, so an empty view is passed as "" to stay an empty string.
Statement& Statement::bind(int index, std::string_view text) {
  // SQLite copies the bytes; an empty view may have no address at all.
  check(db_, sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

bool Statement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  check(db_, code);
  return false;
}

// A failed step throws past the reset, so the next use has to start with fresh().
void Statement::run() {
  step();
  reset();
}

Statement& Statement::fresh() {
  reset();
  return *this;
}

void Statement::reset() {
  // The result is ignored because it only repeats the failure step() has already thrown.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Still valid after run(), since a reset leaves the count alone. Rows changed by triggers are not
// included.
std::int64_t Statement::changes() const { return sqlite3_changes64(db_); }

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its length, because the fetch may convert the value and change its
  // byte count. NULL reads as an empty string; column_is_null() tells them apart.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return text == nullptr
             ? std::string()
             : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

}  // namespace vantorell::sqlite
