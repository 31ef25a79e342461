// The store file as a command-line user names it: another program's database is refused and
// left as it was, and SQLite's special names are not interpreted.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process_runner.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::run_process;

// Reads the file unaltered; one that cannot be opened gives an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a new folder of its own and removes it afterwards with all it holds.
class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantorell-store-files-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Runs the program with `dir_` as its working folder.
  ProcessResult run_in_dir(const std::vector<std::string>& args) const {
    // sh takes the folder as $0 and "placeholder" as $1, which shift drops, leaving the binary and
    // its arguments in "$@". Passing them as parameters spares any quoting, and a failed cd runs
    // nothing. The binary is looked up after the cd, so a relative path would be resolved inside
    // dir_.
    std::vector<std::string> shell{"-c", "cd \"$0\" && shift && exec \"$@\"", dir_.string(),
                                   "placeholder", VANTORELL_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_process("/bin/sh", shell, {"NO_COLOR=1"});
  }

  fs::path dir_;
};

TEST_F(StoreFiles, AnotherProgramsDatabaseIsRefusedAndLeftAsItWas) {
  const std::string foreign = path("notes.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the bytes are read, so the comparison starts from a finished file with no
  // connection open.
  sqlite3_close(db);
  const std::string before = read_bytes(foreign);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--data", foreign},
        std::vector<std::string>{"search", "-q", "diya", "--data", foreign}}) {
    const ProcessResult r = run_process(VANTORELL_BINARY, args, {"NO_COLOR=1"});
    EXPECT_EQ(r.exit_status, 1) << args[0];
    EXPECT_NE(r.err.find("\"" + foreign + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("another program's database (tables this program did not make: notes)"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(read_bytes(foreign), before);
  // SQLite keeps its write-ahead log in these side files, so comparing the main file alone would
  // not show that they had been created.
  EXPECT_FALSE(fs::exists(foreign + "-wal"));
  EXPECT_FALSE(fs::exists(foreign + "-shm"));
}

TEST_F(StoreFiles, SpecialNamesAreRefusedAndCreateNothing) {
  for (const std::string name : {":memory:", "file:store.db", "file::memory:?cache=shared"}) {
    const ProcessResult r = run_in_dir({"status", "--data", name});
    EXPECT_EQ(r.exit_status, 1) << name;
    EXPECT_NE(r.err.find("special names, not a plain file path"), std::string::npos) << r.err;
  }
  // The names were given relative to dir_, so a file made from one would appear here. This check
  // must precede the next run, which does create a file.
  EXPECT_TRUE(fs::is_empty(dir_));
  // Written as a path, the same name is a file like any other.
  const ProcessResult plain = run_in_dir({"status", "--data", "./:memory:"});
  EXPECT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_TRUE(fs::is_regular_file(path(":memory:")));
}

}  // namespace
}  // namespace vantorell
