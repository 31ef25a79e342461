/*
 * Decides whether the file at a path can serve as this program's store, without writing to it.
 * inspect first reads the raw header, preferring a newer one committed in the write-ahead log, and
 * a nonzero application id there settles the verdict together with the schema version. Only a file
 * whose id is zero is opened through SQLite: in place as immutable when it has no log, otherwise
 * as a private copy with its log. Its table names then separate blank, adoptable and foreign
 * files. special_name_problem looks only at the text of the path.
 */
#include "store/store_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/schema.h"
#include "store/sqlite.h"

namespace vantorell::store_file {
namespace {

namespace fs = std::filesystem;

// The length is given because the 16th byte is a NUL, at which a view built from the bare literal
// would stop.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderSize = 100;

// Reads four bytes, so `at` may be at most 96. Each byte is widened before its shift, which keeps
// a high first byte out of a signed int's sign bit.
std::uint32_t big_endian_at(const std::array<unsigned char, kHeaderSize>& header, std::size_t at) {
  return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
         (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

Inspection refuse(std::string reason) { return {Verdict::refused, std::move(reason)}; }

std::string newer_reason(std::int64_t version, std::int64_t newest_version) {
  return "its schema version " + std::to_string(version) + " is newer than this program's (" +
         std::to_string(newest_version) + ")";
}

std::string read_failure(int error) {
  if (error == EACCES || error == EPERM) return "permission denied: it cannot be read";
  return std::string("it cannot be read: ") + std::strerror(error);
}

// An immutable view: no lock, no -shm, no write of any kind. It sees the main file only, so
// it is used when no write-ahead log holds newer pages.
std::string immutable_uri(const std::string& path) {
  // Characters with a meaning in a URI must be escaped, or SQLite would cut the path short at a
  // '?' or '#': /data/a?.db becomes file:/data/a%3F.db?immutable=1.
  std::string uri = "file:";
  const std::string absolute = fs::absolute(path).string();
  // The unsigned type keeps bytes above 127 valid for isalnum and two hex digits long in the
  // escape.
  for (const unsigned char c : absolute) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri + "?immutable=1";
}

std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The newest committed copy of the database header in the write-ahead log, read as SQLite
// lays the log out: a 32-byte header, then frames of a 24-byte header and one page. Frames of
// an older generation (other salts) and those after the last commit do not count. The log's
// checksums are not verified: at worst a torn frame refuses our own file, never adopts another.
bool header_from_log(const std::string& log, std::array<unsigned char, kHeaderSize>& header) {
  // Writes to `header` only when it returns true, so the caller keeps the main file's header
  // otherwise.
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  unsigned char head[32];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  const std::uint32_t magic = big_endian(head);
  if (magic != 0x377f0682 && magic != 0x377f0683) return false;
  const std::uint32_t page_size = big_endian(head + 8);
  if (page_size < 512 || page_size > 65536) return false;
  std::array<unsigned char, kHeaderSize> pending{};
  bool have_pending = false;
  bool found = false;
  // With 4096-byte pages the frames start at 32, 4152, 8272 and so on; a short read marks the end
  // of the log.
  for (off_t at = 32;; at += 24 + static_cast<off_t>(page_size)) {
    unsigned char frame[24];
    if (::pread(fd, frame, sizeof frame, at) != static_cast<ssize_t>(sizeof frame)) break;
    // Compares both salts at once; a mismatch means a leftover from before the log was restarted,
    // and so does what follows it.
    if (std::memcmp(frame + 8, head + 16, 8) != 0) break;
    // Only page 1 carries the database header, in its first 100 bytes.
    if (big_endian(frame) == 1) {
      if (::pread(fd, pending.data(), pending.size(), at + 24) !=
          static_cast<ssize_t>(pending.size())) {
        break;
      }
      have_pending = true;
    }
    // A nonzero second field marks a commit frame. If page 1 is logged and then page 5 with the
    // commit mark, the header is taken at the second frame; a page 1 logged after the last commit
    // stays in `pending` and is dropped.
    if (big_endian(frame + 4) != 0 && have_pending) {
      header = pending;
      found = true;
    }
  }
  return found;
}

struct Contents {
  std::uint32_t application_id = 0;
  std::int64_t version = 0;
  std::vector<std::string> foreign_tables;
  bool any_table = false;
};

Contents read_contents(sqlite3* db) {
  Contents contents;
  sqlite::Statement id(db, "PRAGMA application_id");
  if (id.step()) contents.application_id = static_cast<std::uint32_t>(id.column_int(0));
  sqlite::Statement version(db, "PRAGMA user_version");
  if (version.step()) contents.version = version.column_int(0);
  // The underscore is escaped because LIKE treats it as a wildcard, which would also hide a table
  // named sqlitex.
  sqlite::Statement tables(
      db,
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY name");
  while (tables.step()) {
    contents.any_table = true;
    std::string name = tables.column_text(0);
    if (!store_schema::creates_table(name)) contents.foreign_tables.push_back(std::move(name));
  }
  return contents;
}

class Connection {
 public:
  Connection(const std::string& name, int flags) {
    const int code = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
      const int system_errno = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw sqlite::SqliteError(code & 0xFF, message, system_errno);
    }
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The database as SQLite would see it with its log: the file and its -wal copied into a private
// folder and read there, so that the log's recovery writes only the copies.
Contents read_with_log(const std::string& path, const std::string& log) {
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  std::string pattern = (fs::temp_directory_path() / "vantorell-inspect-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw sqlite::SqliteError(SQLITE_CANTOPEN, "cannot make a private folder", errno);
  }
  const fs::path folder = pattern;
  // Declared before the connection, so it is destroyed after it: the database is closed before its
  // folder is removed, also when an exception is thrown.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{folder};
  const fs::path copy = folder / "copy.db";
  std::error_code error;
  fs::copy_file(path, copy, error);
  // SQLite finds a log only by the database's own name plus -wal, so the copy's log is named after
  // the copy.
  if (!error) fs::copy_file(log, copy.string() + "-wal", error);
  if (error) throw sqlite::SqliteError(SQLITE_CANTOPEN, error.message(), error.value());
  Connection db(copy.string(), SQLITE_OPEN_READWRITE);
  return read_contents(db.get());
}

}  // namespace

std::string special_name_problem(const std::string& path) {
  if (path.empty()) return "the path is empty";
  if (path == ":memory:" || path.rfind("file:", 0) == 0) {
    return "it is one of SQLite's special names, not a plain file path (for a file of that "
           "name, write ./" +
           path + ")";
  }
  return {};
}

Inspection inspect(const std::string& path, std::int64_t newest_version) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Only a missing path counts as absent; other errors refuse, since a file may well be there.
    if (errno == ENOENT) return {Verdict::absent, {}};
    return refuse(read_failure(errno));
  }
  if (S_ISDIR(status.st_mode)) return refuse("it is a directory");
  if (!S_ISREG(status.st_mode)) return refuse("it is not a regular file");

  std::array<unsigned char, kHeaderSize> header{};
  std::size_t got = 0;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(read_failure(errno));
    // A read may return less than asked or be interrupted, so it repeats until the header is full
    // or nothing more comes.
    while (got < header.size()) {
      const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const std::string log = path + "-wal";
  std::error_code error;
  const std::uintmax_t log_size = fs::file_size(log, error);
  const bool has_log = !error && log_size > 0;
  // An empty main file with a log is not blank yet, as its pages may still be in the log.
  if (got == 0 && !has_log) return {Verdict::blank, {}};
  if (got > 0 &&
      (got < kHeaderSize ||
       std::string_view(reinterpret_cast<const char*>(header.data()), kMagic.size()) != kMagic)) {
    return refuse("it is not an SQLite database");
  }

  // Setting `got` lets an empty main file be judged by the header its log has committed.
  if (has_log && header_from_log(log, header)) got = kHeaderSize;
  Contents seen;
  if (got > 0) {
    seen.application_id = big_endian_at(header, 68);
    seen.version = big_endian_at(header, 60);
  }
  if (seen.application_id != 0 && seen.application_id != store_schema::kApplicationId) {
    return refuse("it belongs to another program (its application_id is " +
                  hex(seen.application_id) + ", this program's " +
                  hex(store_schema::kApplicationId) + ")");
  }
  // With the id set, the version decides alone: if the newest is 6, a file at 7 is refused and one
  // at 6 or below is ours.
  if (seen.application_id == store_schema::kApplicationId) {
    if (seen.version > newest_version) return refuse(newer_reason(seen.version, newest_version));
    return {Verdict::ours, {}};
  }

  try {
    if (has_log) {
      seen = read_with_log(path, log);
    } else {
      Connection db(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      seen = read_contents(db.get());
    }
  } catch (const sqlite::SqliteError& e) {
    if (e.code() == SQLITE_NOTADB) return refuse("it is not an SQLite database");
    if (e.code() == SQLITE_CORRUPT) return refuse("it is damaged (" + std::string(e.what()) + ")");
    return refuse(sqlite::describe(e));
  }
  // `seen` now holds what SQLite itself read, which can differ from the raw header, so the id and
  // version are judged again.
  if (seen.application_id != 0 && seen.application_id != store_schema::kApplicationId) {
    return refuse("it belongs to another program (its application_id is " +
                  hex(seen.application_id) + ", this program's " +
                  hex(store_schema::kApplicationId) + ")");
  }
  if (!seen.foreign_tables.empty()) {
    std::string names;
    for (const std::string& name : seen.foreign_tables) {
      names += (names.empty() ? "" : ", ") + name;
      // The check follows the append, so the list ends with a whole name and may run somewhat past
      // 200 characters.
      if (names.size() > 200) break;
    }
    return refuse("it is another program's database (tables this program did not make: " + names +
                  ")");
  }
  if (seen.version > newest_version) return refuse(newer_reason(seen.version, newest_version));
  if (seen.application_id == store_schema::kApplicationId) return {Verdict::ours, {}};
  // Here the id is zero and each table found is one the schema creates; with no tables at all the
  // file counts as blank.
  return {seen.any_table ? Verdict::adoptable : Verdict::blank, {}};
}

}  // namespace vantorell::store_file
