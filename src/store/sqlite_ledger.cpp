#include "store/sqlite_ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store/internal/sqlite_ledger_impl.h"
#include "store/memory_ledger.h"

namespace vantorell::ledger_internal {

std::unique_ptr<Database> open_connection(const std::string& path) {
  auto db = std::make_unique<Database>(path);
  db->set_busy_timeout(kBusyTimeoutMs);
  return db;
}

void SqliteLedger::remember_delivery(WriterStatements& sql, std::string_view id,
                                     std::string_view answer, std::int64_t received_at) {
  sql.insert_delivery.fresh().bind(1, id).bind(2, answer).bind(3, received_at).run();
  if (!sql.caps) return;
  Statement& forget = sql.caps->forget_oldest_delivery;
  do {
    forget.fresh()
        .bind(1, static_cast<std::int64_t>(kRememberedDeliveries))
        .bind(2, static_cast<std::int64_t>(kRememberedDeliveryBytes))
        .run();
  } while (forget.changes() > 0);
}

void SqliteLedger::enqueue(WriteJob job) {
  if (in_memory_) return write_now(std::move(job));
  std::optional<StoreFailure> refused;
  {
    const std::scoped_lock lock(queue_mutex_);
    if (stopping_) {
      refused = StoreFailure{"the store is closing"};
    } else if (queued_bytes_ + job.bytes > kMaxQueuedBytes) {
      refused = StoreFailure{"too many changes are waiting to be written"};
    } else {
      queued_bytes_ += job.bytes;
      queue_.push_back(std::move(job));
    }
  }
  if (refused) {
    job.done(std::move(*refused));
    return;
  }
  wake_.notify_one();
}

void SqliteLedger::write_now(WriteJob job) {
  std::string answer;
  std::optional<StoreFailure> failed;
  {
    const std::scoped_lock lock(read_mutex_);
    failed = in_transaction([&] { answer = job.apply(*sql_); });
    ++memory_version_;
  }
  if (failed) return job.done(std::move(*failed));
  job.done(std::move(answer));
}

std::int64_t SqliteLedger::data_version() {
  if (in_memory_) return memory_version_;
  return reader_db_->query_int("PRAGMA data_version");
}

void SqliteLedger::write_loop() {
  SteadyClock::time_point last_flush = SteadyClock::now();
  SteadyClock::time_point last_expiry{};
  for (;;) {
    std::vector<WriteJob> batch;
    bool stop = false;
    {
      std::unique_lock lock(queue_mutex_);
      wake_.wait_for(lock, kSearchFlushInterval, [&] { return !queue_.empty() || stopping_; });
      batch.swap(queue_);
      queued_bytes_ = 0;
      stop = stopping_;
    }
    if (!batch.empty()) commit(batch);
    const SteadyClock::time_point now = SteadyClock::now();
    if (stop || now - last_flush >= kSearchFlushInterval) {
      flush_searches();
      last_flush = now;
    }
    if (last_expiry == SteadyClock::time_point{} || now - last_expiry >= kExpiryInterval) {
      expire_deliveries();
      last_expiry = now;
    }
    if (stop) return;
  }
}

void SqliteLedger::commit(std::vector<WriteJob>& batch) {
  std::vector<std::string> answers(batch.size());
  const std::optional<StoreFailure> failed = in_transaction([&] {
    for (std::size_t i = 0; i < batch.size(); ++i) answers[i] = batch[i].apply(*sql_);
  });
  if (!failed) {
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(answers[i]));
    return;
  }
  if (batch.size() == 1) {
    batch.front().done(*failed);
    return;
  }
  // One change that cannot be stored must not take the others down with it.
  for (WriteJob& job : batch) {
    std::string answer;
    const std::optional<StoreFailure> alone = in_transaction([&] { answer = job.apply(*sql_); });
    if (alone) {
      job.done(*alone);
    } else {
      job.done(std::move(answer));
    }
  }
}

void SqliteLedger::flush_searches() {
  if (pending_searches_.load() == 0) return;
  // Held from taking the count to the commit, so a reader never counts a search twice
  // (pending and stored) or not at all.
  const std::scoped_lock lock(read_mutex_);
  const std::uint64_t count = pending_searches_.exchange(0);
  const std::optional<StoreFailure> failed = in_transaction(
      [&] { sql_->count_searches.fresh().bind(1, static_cast<std::int64_t>(count)).run(); });
  if (failed) pending_searches_ += count;
}

void SqliteLedger::expire_deliveries() {
  in_transaction([&] {
    sql_->expire_deliveries.fresh().bind(1, unix_seconds_now() - kDeliveryRetentionSeconds).run();
    // Kept as long as the delivery ids: a retried checkout still finds its early order.
    sql_->checkouts.expire_early(unix_seconds_now() - kDeliveryRetentionSeconds);
    // And a deleted product stays deleted against them.
    sql_->product_versions.expire(unix_seconds_now() - kDeliveryRetentionSeconds);
  });
}

}  // namespace vantorell::ledger_internal

namespace vantorell {
namespace {

using namespace ledger_internal;

// What a database in memory adds to the store's tables. A process's memory bounds what it may
// hold, as a file's size does not: the triggers keep the recent list's assessments, the
// listing's receipts and the newest model, and count the remembered deliveries in the order
// they came, with their bytes, so that the oldest can be forgotten first. receipt_rest keeps
// what a file leaves to the vault of each receipt.
std::string memory_tables() {
  const std::string recent = std::to_string(Ledger::kRecentLimit);
  const std::string receipts = std::to_string(Ledger::kMaxSnapshots);
  return R"sql(
CREATE TABLE receipt_rest (
  id INTEGER PRIMARY KEY,
  total_checkouts_backed_up INTEGER NOT NULL,
  total_assessments_backed_up INTEGER NOT NULL,
  encrypted INTEGER NOT NULL,
  location TEXT NOT NULL,
  status TEXT NOT NULL,
  total_shopify_products_backed_up INTEGER
);
CREATE TRIGGER recent_assessments_only AFTER INSERT ON assessments BEGIN
  DELETE FROM assessments WHERE id <= new.id - )sql" +
         recent + R"sql(;
END;
CREATE TRIGGER listed_receipts_only AFTER INSERT ON snapshots BEGIN
  DELETE FROM snapshots WHERE id <= new.id - )sql" +
         receipts + R"sql(;
  DELETE FROM receipt_rest WHERE id <= new.id - )sql" +
         receipts + R"sql(;
END;
CREATE TRIGGER newest_model_only AFTER INSERT ON rto_models BEGIN
  DELETE FROM rto_models WHERE id < new.id;
END;
CREATE TABLE delivery_ages (
  seq INTEGER PRIMARY KEY,
  delivery_id TEXT NOT NULL,
  bytes INTEGER NOT NULL
);
CREATE TABLE delivery_totals (kept INTEGER NOT NULL, bytes INTEGER NOT NULL);
INSERT INTO delivery_totals (kept, bytes) VALUES (0, 0);
CREATE TRIGGER delivery_aged AFTER INSERT ON deliveries BEGIN
  INSERT INTO delivery_ages (delivery_id, bytes)
    VALUES (new.delivery_id,
            length(CAST(new.delivery_id AS BLOB)) + length(CAST(new.answer AS BLOB)));
  UPDATE delivery_totals SET kept = kept + 1,
    bytes = bytes + length(CAST(new.delivery_id AS BLOB)) + length(CAST(new.answer AS BLOB));
END;
CREATE TRIGGER delivery_forgotten AFTER DELETE ON delivery_ages BEGIN
  DELETE FROM deliveries WHERE delivery_id = old.delivery_id;
  UPDATE delivery_totals SET kept = kept - 1, bytes = bytes - old.bytes;
END;
)sql";
}

std::string folder_of(const std::filesystem::path& path) {
  // A bare file name lies in the current folder: "store.db" gives ".", while "/data/store.db"
  // gives "/data".
  return path.has_parent_path() ? path.parent_path().string() : std::string(".");
}

// Why the open failed, in words for the merchant.
std::string open_reason(const SqliteError& e) {
  switch (e.code()) {
    case SQLITE_NOTADB:
      return "it is not an SQLite database";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "it is locked by another program (waited " + std::to_string(kBusyTimeoutMs / 1000) +
             " s)";
    case SQLITE_CORRUPT:
      return "it is damaged (" + std::string(e.what()) + ")";
    default:
      return sqlite::describe(e);
  }
}

// A write that failed without saying why (SQLite does not always keep the errno): the two
// causes that are common and can be seen from here.
std::string write_failure(const SqliteError& e, const std::filesystem::path& path) {
  // Other codes already say what went wrong; only these two leave room for the guesses below.
  if (e.code() != SQLITE_IOERR && e.code() != SQLITE_FULL) return open_reason(e);
  struct statvfs space {};
  // Free space for ordinary users, in bytes, widened first so that the product cannot overflow 32
  // bits. Ten free blocks of 4096 bytes are 40960, below the 65536 asked for, and count as a full
  // disk.
  if (::statvfs(folder_of(path).c_str(), &space) == 0 &&
      static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < 64 * 1024) {
    return "disk full";
  }
  rlimit limit{};
  // A known ENOSPC already names the disk, so the limit is considered only without it. The limit
  // is in bytes: 1048576 is shown as 1024 KiB.
  if (e.system_errno() != ENOSPC && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    return "the file size limit is reached (ulimit -f " + std::to_string(limit.rlim_cur / 1024) +
           " KiB)";
  }
  return open_reason(e);
}

// The log and its index are created beside the file: a folder that refuses new files refuses
// the store, whatever the file's own permissions.
std::optional<std::string> folder_problem(const std::filesystem::path& path) {
  // Creating a file in a folder takes both write and search permission on it.
  if (::access(folder_of(path).c_str(), W_OK | X_OK) == 0) return std::nullopt;
  if (errno == EROFS) return "read-only folder (the file system is mounted read-only)";
  if (errno == EACCES || errno == EPERM) {
    return "read-only folder: permission denied to create its -wal and -shm files beside it";
  }
  // Other causes, such as a folder that is missing, are left for the open itself to report.
  return std::nullopt;
}

std::string create_failure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "disk full: it cannot be created";
    case EROFS:
      return "read-only folder (the file system is mounted read-only): it cannot be created";
    case EACCES:
    case EPERM:
      return "read-only folder: permission denied to create it";
    default:
      return std::string("cannot create it: ") + std::strerror(error);
  }
}

// Creates the folder and an empty file readable by its owner only: the store holds
// shoppers' names and phone numbers.
std::optional<std::string> create_missing(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) return "it is a directory";
  // An existing file is left as it is, including its permissions.
  if (std::filesystem::exists(status)) return std::nullopt;
  // A bare file name has no parent, and creating a folder with an empty name would fail.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      return "cannot create its folder: " + (error == std::errc::permission_denied
                                                 ? std::string("permission denied")
                                                 : error.message());
    }
  }
  // Created here because Database opens only existing files. The mode applies from the first
  // moment, so the file is never briefly readable by others, and SQLite gives its log files the
  // same permissions. O_EXCL avoids taking over a file that appeared meanwhile; if another process
  // was quicker, EEXIST is accepted and its file is used.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) return create_failure(errno);
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

// Checks the file without writing to it, then migrates it and turns on the write-ahead log.
std::optional<std::string> prepare_store(Database& db, StoreCheck check_scope) {
  if (db.read_only()) return "permission denied: no permission to write it";
  const std::int64_t version = db.query_int("PRAGMA user_version");
  if (version > kStoreSchemaVersion) {
    return "its schema version " + std::to_string(version) + " is newer than this program's (" +
           std::to_string(kStoreSchemaVersion) + ")";
  }
  // A new file has no tables yet: quick_check of the whole (empty) file.
  const bool whole = check_scope == StoreCheck::whole_file || version < kStoreSchemaVersion;
  std::vector<const char*> checks{"PRAGMA quick_check(counters)", "PRAGMA quick_check(snapshots)"};
  if (check_scope == StoreCheck::catalogue_tables) {
    checks.push_back("PRAGMA quick_check(catalogue_products)");
  }
  if (whole) checks = {"PRAGMA quick_check"};
  for (const char* pragma : checks) {
    const std::string check = db.query_text(pragma);
    if (check != "ok") return "it failed its integrity check (" + check + ")";
  }
  if (db.query_text("PRAGMA journal_mode = WAL") != "wal") {
    return "it cannot use a write-ahead log";
  }
  const auto ours = static_cast<std::int64_t>(store_schema::kApplicationId);
  if (version == kStoreSchemaVersion && db.query_int("PRAGMA application_id") == ours) {
    return std::nullopt;
  }
  db.exec("BEGIN IMMEDIATE");
  try {
    const auto migrations = store_schema::migrations();
    // Read again inside the transaction: another process may have migrated meanwhile.
    for (auto v = db.query_int("PRAGMA user_version"); v < kStoreSchemaVersion; ++v) {
      db.exec(migrations[static_cast<std::size_t>(v)]);
      db.exec(("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
    }
    // A header field, not a schema change: files made before it are adopted here, once.
    db.exec(("PRAGMA application_id = " + std::to_string(ours)).c_str());
    db.exec("COMMIT");
  } catch (const SqliteError&) {
    // SQLite may have rolled back already (a full disk does): the first failure is the cause.
    try {
      db.exec("ROLLBACK");
    } catch (const SqliteError&) {
    }
    throw;
  }
  return std::nullopt;
}

static_assert(kStoreSchemaVersion == 12, "add the new migration and its test from an old file");
static_assert(CartInterceptor::kRecentLimit == Ledger::kRecentLimit);
static_assert(SnapshotVault::kMaxSnapshots == Ledger::kMaxSnapshots);

}  // namespace

std::unique_ptr<Ledger> make_memory_ledger() {
  auto db = std::make_unique<Database>(":memory:");
  // Sorts, statement journals and temporary tables in memory as well: without a file nothing
  // is written to disk.
  db->exec("PRAGMA temp_store = MEMORY");
  for (const char* migration : store_schema::migrations()) db->exec(migration);
  db->exec(memory_tables().c_str());
  return std::make_unique<SqliteLedger>(":memory:", std::move(db), nullptr);
}

OpenedLedger open_sqlite_ledger(const std::string& path, StoreCheck check_scope) {
  const auto refuse = [&](const std::string& reason) {
    return OpenedLedger{.ledger = nullptr,
                        .error = "the store \"" + path + "\" cannot be used: " + reason};
  };
  if (std::string problem = store_file::special_name_problem(path); !problem.empty()) {
    return refuse(problem);
  }
  // Looked at before anything opens it for writing: another program's file, or one of a newer
  // version, is left exactly as it was.
  const store_file::Inspection inspection = store_file::inspect(path, kStoreSchemaVersion);
  if (inspection.verdict == store_file::Verdict::refused) return refuse(inspection.reason);
  const bool creating = inspection.verdict == store_file::Verdict::absent;
  if (!creating) {
    if (std::optional<std::string> problem = folder_problem(path)) return refuse(*problem);
  }
  if (std::optional<std::string> problem = create_missing(path)) return refuse(*problem);
  // A creation that fails leaves nothing behind: no empty file to be mistaken for a store.
  const auto undo_creation = [&] {
    if (!creating) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  };
  try {
    auto writer_db = open_connection(path);
    if (std::optional<std::string> problem = prepare_store(*writer_db, check_scope)) {
      writer_db.reset();
      undo_creation();
      return refuse(*problem);
    }
    writer_db->exec("PRAGMA synchronous = FULL");
    // A write that fires the figures' triggers keeps a statement journal: in memory, not in a
    // temporary file written for every webhook.
    writer_db->exec("PRAGMA temp_store = MEMORY");
    auto reader_db = open_connection(path);
    return OpenedLedger{
        .ledger = std::make_unique<SqliteLedger>(path, std::move(writer_db), std::move(reader_db)),
        .error = {}};
  } catch (const SqliteError& e) {
    undo_creation();
    return refuse(write_failure(e, path));
  }
}

}  // namespace vantorell
