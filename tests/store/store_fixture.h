// What the store's tests share: a temporary folder and a store file opened in it.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace vantorell
