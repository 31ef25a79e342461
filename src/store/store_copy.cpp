/*
 * Makes copies of a store file, checks them, adds an export to them and looks products up in that
 * export. Each public function opens its own connection, does its work and closes it on return.
 * Copying, checking and adding an export all end in counts_of, so their results can be compared
 * field by field. The helpers throw SqliteError, and each public function turns it into a
 * StoreFailure that says which task failed. exported_product_json depends on add_shopify_export
 * having run on the same file.
 */
#include "store/store_copy.h"

#include <sqlite3.h>

#include "store/sqlite.h"

namespace vantorell {
namespace {

using sqlite::SqliteError;
using sqlite::Statement;

// A connection of its own, read-only unless asked: a copy never changes the store it reads.
class Connection {
 public:
  // The destructor does not run when a constructor throws, so a failed open closes its handle
  // here. SQLite usually hands out a handle even then, and the message is copied out of it before
  // the close.
  Connection(const std::string& path, int flags) {
    const int code = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      // The low byte of an extended result code is the primary code: 526 & 0xFF gives 14,
      // SQLITE_CANTOPEN.
      throw SqliteError(code & 0xFF, message);
    }
    // The store's writers hold their lock for one commit at a time.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  // SQLite allocates the message, so it is copied and freed before the throw.
  void exec(const std::string& sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (code == SQLITE_OK) return;
    std::string text = message != nullptr ? message : sqlite3_errstr(code);
    sqlite3_free(message);
    throw SqliteError(code & 0xFF, text);
  }
  std::int64_t count(const std::string& sql) {
    Statement statement(db_, sql);
    if (!statement.step()) throw SqliteError(SQLITE_ERROR, "no row from " + sql);
    return statement.column_int(0);
  }
  // An aggregate without GROUP BY yields exactly one row, zero included, so a missing table reads
  // as 0.
  bool has_table(const std::string& name) {
    Statement statement(db_,
                        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    statement.bind(1, name);
    statement.step();
    return statement.column_int(0) > 0;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Makes an SQL string literal by doubling each single quote, so a quote in a path cannot end it
// early: it's.db becomes 'it''s.db'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Looks for the required tables first, so that an unrelated SQLite file is refused with a plain
// reason before any count runs.
StoreCounts counts_of(Connection& db) {
  for (const char* table : {"catalogue_products", "checkouts", "assessments"}) {
    if (!db.has_table(table)) {
      throw SqliteError(SQLITE_CORRUPT, std::string("it has no table ") + table +
                                            ": not a store file of this program");
    }
  }
  const auto n = [&](const char* sql) { return static_cast<std::uint64_t>(db.count(sql)); };
  StoreCounts counts{
      .products = n("SELECT count(*) FROM catalogue_products"),
      .orders = 0,
      .checkouts =
          n("SELECT count(*) FROM checkouts WHERE state NOT IN ('early_order', 'early_deletion')"),
      .assessments = n("SELECT count(*) FROM assessments"),
  };
  // A store that keeps its orders in a table of their own counts them there.
  if (db.has_table("shopify_products")) {
    counts.shopify_products = n("SELECT count(*) FROM shopify_products");
  }
  // Without an orders table, orders are derived from checkout states, and such rows count in both
  // figures: one row each of converted, recovered and early_order gives 2 orders and 2 checkouts.
  counts.orders =
      db.has_table("orders")
          ? n("SELECT count(*) FROM orders")
          : n("SELECT count(*) FROM checkouts WHERE state IN ('converted', 'recovered')");
  return counts;
}

}  // namespace

StoreResult<StoreCounts> copy_store(const std::string& store_path, const std::string& copy_path) {
  try {
    // Without SQLITE_OPEN_CREATE a missing store is an error, not a new empty file.
    Connection db(store_path, SQLITE_OPEN_READWRITE);
    // VACUUM INTO reads in one transaction, as the online backup would, but never restarts
    // when a writer commits meanwhile, so a busy store is still copied.
    db.exec("VACUUM INTO " + quoted(copy_path));
    // Counts the finished copy, not the store, which may have gained commits since the copy began.
    Connection copy(copy_path, SQLITE_OPEN_READONLY);
    return counts_of(copy);
  } catch (const SqliteError& e) {
    return StoreFailure{"the store could not be copied: " + std::string(e.what())};
  }
}

StoreResult<StoreCounts> check_store_copy(const std::string& path) {
  try {
    Connection db(path, SQLITE_OPEN_READONLY);
    Statement check(db.handle(), "PRAGMA integrity_check");
    if (!check.step()) return StoreFailure{"its integrity check gave no answer"};
    const std::string first = check.column_text(0);
    if (first != "ok") return StoreFailure{"it failed its integrity check (" + first + ")"};
    return counts_of(db);
  } catch (const SqliteError& e) {
    return StoreFailure{"it is not a readable store file: " + std::string(e.what())};
  }
}

StoreResult<StoreCounts> add_shopify_export(const std::string& copy_path,
                                            const ShopifyExportRows& rows) {
  try {
    Connection db(copy_path, SQLITE_OPEN_READWRITE);
    // Both tables and all rows stand or fall together: an exception before COMMIT closes the
    // connection, and SQLite rolls the transaction back. A copy that already has an export fails
    // at CREATE TABLE.
    db.exec("BEGIN");
    db.exec(
        "CREATE TABLE shopify_export (shop TEXT NOT NULL, bulk_operation_id TEXT NOT NULL, "
        "jsonl TEXT NOT NULL)");
    db.exec(
        "CREATE TABLE shopify_products (id TEXT PRIMARY KEY, handle TEXT NOT NULL UNIQUE, "
        "title TEXT NOT NULL, product_json TEXT NOT NULL)");
    {
      Statement insert(db.handle(),
                       "INSERT INTO shopify_export (shop, bulk_operation_id, jsonl) "
                       "VALUES (?1, ?2, ?3)");
      insert.bind(1, rows.shop);
      insert.bind(2, rows.bulk_operation_id);
      insert.bind(3, rows.jsonl);
      insert.run();
    }
    Statement product(db.handle(),
                      "INSERT INTO shopify_products (id, handle, title, product_json) "
                      "VALUES (?1, ?2, ?3, ?4)");
    // Two products with the same id or handle break a table constraint, so rows must be unique in
    // both.
    for (const ShopifyExportRows::Product& p : rows.products) {
      product.bind(1, p.id);
      product.bind(2, p.handle);
      product.bind(3, p.title);
      product.bind(4, p.json);
      product.run();
    }
    db.exec("COMMIT");
    return counts_of(db);
  } catch (const SqliteError& e) {
    return StoreFailure{"the Shopify export could not be added to the copy: " +
                        std::string(e.what())};
  }
}

StoreResult<std::optional<std::string>> exported_product_json(const std::string& path,
                                                              const std::string& handle) {
  try {
    Connection db(path, SQLITE_OPEN_READONLY);
    if (!db.has_table("shopify_products")) {
      return StoreFailure{"it holds no Shopify export (take one with backup --from-shopify)"};
    }
    Statement find(db.handle(), "SELECT product_json FROM shopify_products WHERE handle = ?1");
    find.bind(1, handle);
    // An unknown handle is a success with an empty optional, unlike a copy without an export,
    // which is a failure.
    if (!find.step()) return std::optional<std::string>();
    return std::optional<std::string>(find.column_text(0));
  } catch (const SqliteError& e) {
    return StoreFailure{"it is not a readable store file: " + std::string(e.what())};
  }
}

}  // namespace vantorell
