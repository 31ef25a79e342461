// What the store's tests share: a temporary folder and a store file opened in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "store/sqlite_ledger.h"

namespace vantorell {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary one, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantorell-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::unique_ptr<Ledger> open_or_fail(const std::string& path,
                                            StoreCheck check = StoreCheck::whole_file) {
  OpenedLedger opened = open_sqlite_ledger(path, check);
  EXPECT_TRUE(opened.ledger) << opened.error;
  return std::move(opened.ledger);
}

}  // namespace vantorell
