// The ledger in an SQLite file: what the program records survives restarts and crashes, and
// several processes can work on one file.
//
// One writer thread applies every change. Changes that arrive while a transaction commits
// wait and then share the next commit (group commit), so a caller waits for about one disk
// flush however many others write at once. A change is reported done only after its commit;
// a failed commit changes nothing, in the file or in memory. Reads go through a connection
// of their own and see what has committed, by this process or another. The same ledger runs
// over a database in memory for a store without a file (memory_ledger.h).
#pragma once

#include <memory>
#include <string>

#include "store/ledger.h"

namespace vantorell {

// The schema this program writes; files of an older version are migrated when opened.
inline constexpr int kStoreSchemaVersion = 12;

// How much of the file is checked before use. A glance at the figures checks the tables it
// reads (the counters, the receipts), a search the catalogue too; anything that records or
// serves checks the whole file, which takes time in proportion to its size (about a second
// per 400 MB).
enum class StoreCheck { figures_tables, catalogue_tables, whole_file };

struct OpenedLedger {
  std::unique_ptr<Ledger> ledger;  // null on failure
  std::string error;               // names the path and the reason
};

// Opens the store at `path`, creating the file (readable by its owner only) and its folder
// when missing. Refuses, leaving the file byte for byte as it was, a path that cannot be
// created or opened for writing, a file that is not an SQLite database, one of a newer
// schema version, one that fails PRAGMA quick_check (over `check_scope`), and one still
// locked by another process after the busy timeout (a few seconds).
OpenedLedger open_sqlite_ledger(const std::string& path, StoreCheck check_scope);

}  // namespace vantorell
