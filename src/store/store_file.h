// A candidate store file looked at before it is opened for writing: whether it is ours, new,
// or someone else's. Nothing here writes, locks or checkpoints: a refused file, its -wal and
// its -shm are left byte for byte as they were.
#pragma once

#include <cstdint>
#include <string>

namespace vantorell::store_file {

enum class Verdict {
  absent,     // nothing at the path: the store may create it
  blank,      // an empty file or a database without tables: the store may fill it
  ours,       // carries our application_id
  adoptable,  // application_id 0 and only our tables: made before the id was written
  refused,    // `reason` says why
};

struct Inspection {
  Verdict verdict = Verdict::refused;
  std::string reason;
};

// `newest_version` is the schema version this program writes; a file of a newer one is refused.
Inspection inspect(const std::string& path, std::int64_t newest_version);

// Why `path` cannot be taken as a store's name, or empty: SQLite's special names (":memory:",
// "file:" URIs, "") are refused rather than interpreted.
std::string special_name_problem(const std::string& path);

}  // namespace vantorell::store_file
