// What the store's tests share: a temporary folder and a store file opened in it.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/schema.h"
#include "store/sqlite_ledger.h"
#include "support/temp_dir.h"

namespace vantorell {

namespace fs = std::filesystem;

inline std::unique_ptr<Ledger> open_or_fail(const std::string& path,
                                            StoreCheck check = StoreCheck::whole_file) {
  OpenedLedger opened = open_sqlite_ledger(path, check);
  EXPECT_TRUE(opened.ledger) << opened.error;
  return std::move(opened.ledger);
}

// Runs SQL on the file (created when missing) through a connection of the test's own, as
// another program would.
inline void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(code, SQLITE_OK) << message;
}

// The SQL that makes an empty store file of an older `version`: its migrations and number.
inline std::string schema_at_version(std::size_t version) {
  std::string sql;
  const auto migrations = store_schema::migrations();
  for (std::size_t v = 0; v < version; ++v) sql += migrations[v];
  return sql + "PRAGMA user_version = " + std::to_string(version) + ";";
}

}  // namespace vantorell
