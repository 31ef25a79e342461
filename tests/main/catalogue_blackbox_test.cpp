// The merchant's catalogue as a command-line user gives it: a file imported into the search,
// kept in the store for later runs, and a bad file refused with one line and nothing
// imported, the stored catalogue left as it was.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_runner.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::run_process;

// NO_COLOR=1 goes with each run, so the checks can match the output as plain text with no escape
// sequences between the words.
ProcessResult run(const std::vector<std::string>& args) {
  return run_process(VANTORELL_BINARY, args, {"NO_COLOR=1"});
}

class CatalogueFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and dir_ is
  // taken from it only after the call. If that fails, the fatal assertion leaves dir_ empty and
  // googletest skips the test body.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantorell-catalogue-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, so a call can stand right in an argument list. The unnamed stream is
  // closed at the end of its statement, which puts the whole text on disk before the program
  // starts. Writing a name again replaces the old content.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Builds the name only and creates nothing: store.db is left for the program to make, and
  // none.csv has to stay absent.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// Three rows but two products: the second brass-diya row repeats the handle with only a price, and
// the product is then expected at ₹299, not at the first row's 349. The quoted tags hold a comma
// that must not split the cell.
const std::string kCsv =
    "Handle,Title,Vendor,Type,Tags,Variant Price,Status\n"
    "brass-diya,Brass Diya,Kalakriti,Decor,\"festive, puja\",349.00,active\n"
    "brass-diya,,,,,299.00,\n"
    "silk-stole,Silk Stole,Banaras Looms,Stoles,,1299.00,active\n";

TEST_F(CatalogueFiles, AnImportedCatalogueIsSearchedAndKeptInTheStore) {
  const std::string store = path("store.db");
  const std::string csv = write("products.csv", kCsv);
  // `kalakriti` stands only in the Vendor column, so this hit shows that the vendor is searched as
  // well as the title.
  const ProcessResult imported =
      run({"search", "-q", "kalakriti", "--catalog", csv, "--data", store});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_NE(
      imported.out.find("Found 1 results for 'kalakriti':\n"
                        " • [brass-diya] Brass Diya (₹299) | Score: 4.0 | Typo Match: EXACT\n"),
      std::string::npos)
      << imported.out;
  // A later run on the store finds the same products without the file.
  const ProcessResult later = run({"search", "-q", "stole", "--data", store});
  EXPECT_NE(later.out.find("[silk-stole] Silk Stole"), std::string::npos) << later.out;
  EXPECT_NE(run({"status", "--data", store}).out.find("| Products: 2 |"), std::string::npos);
  // Without a store the catalogue lives for the one command.
  EXPECT_NE(run({"status", "--catalog", csv}).out.find("| Products: 2 |"), std::string::npos);
  // With neither option there are three products, so the 2 above means that a given catalogue
  // takes their place; added to them it would make 5.
  EXPECT_NE(run({"status"}).out.find("| Products: 3 |"), std::string::npos);
}

// Shopify's own products.json fixtures come as {"products":[...]} and as a bare list; each is
// read by its content, whatever the file is called.
TEST_F(CatalogueFiles, ProductsJsonIsReadInEitherForm) {
  // `Diwali` occurs only in body_html, inside a tag, so finding it needs the description's text.
  // The numeric id 7 is shown as [7], and the price given as text as ₹299.
  const std::string product =
      R"({"id":7,"title":"Brass Diya","body_html":"<p>Hand-cast for <em>Diwali</em></p>",)"
      R"("variants":[{"price":"299.00","sku":"DIYA-7"}]})";
  for (const std::string& text : {"{\"products\":[" + product + "]}", "[" + product + "]"}) {
    const std::string file = write("products.txt", text);
    const ProcessResult found = run({"search", "-q", "diwali", "--catalog", file});
    ASSERT_EQ(found.exit_status, 0) << text << "\n" << found.err;
    EXPECT_NE(
        found.out.find("Found 1 results for 'diwali':\n • [7] Brass Diya (₹299) | Score: 2.0"),
        std::string::npos)
        << found.out;
  }
  // A list of something other than objects gets an error that names the line, not an empty
  // catalogue.
  const ProcessResult refused = run({"status", "--catalog", write("list.json", "[1]")});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("line 1: expected a list of product objects"), std::string::npos)
      << refused.err;
}

// The count is of every product that matched, and the line names the slice shown when it is
// not all of them.
TEST_F(CatalogueFiles, TheCountIsOfEveryMatch) {
  std::string csv = "Handle,Title,Variant Price\n";
  // Twelve is just over the ten lines shown, so the total and the slice differ.
  for (int i = 1; i <= 12; ++i)
    csv += "chair-" + std::to_string(i) + ",Chair " + std::to_string(i) + ",100\n";
  const std::string file = write("chairs.csv", csv);
  const ProcessResult many = run({"search", "-q", "chairs", "--catalog", file});
  EXPECT_NE(many.out.find("Found 12 results for 'chairs' (showing 1–10):\n"), std::string::npos)
      << many.out;
  // `chair` alone matches all twelve, so the count stays 12; the `7` only lifts chair-7 to the
  // first place.
  const ProcessResult one = run({"search", "-q", "chair 7", "--catalog", file});
  EXPECT_NE(one.out.find("Found 12 results for 'chair 7' (showing 1–10):\n • [chair-7] Chair 7"),
            std::string::npos)
      << one.out;
}

TEST_F(CatalogueFiles, ABadFileIsRefusedWithOneLineAndTheStoredCatalogueStays) {
  const std::string store = path("store.db");
  // The store gets its two products first, so that a refused import has something it could damage.
  ASSERT_EQ(run({"status", "--catalog", write("good.csv", kCsv), "--data", store}).exit_status, 0);
  struct Row {
    std::string name;
    std::string text;
    std::string error;  // after "error: FILE: "
  };
  // In price.csv and twice.json a good product comes before the bad one, so an import that saved
  // products as it read them would already have changed the store by the time it failed.
  const std::vector<Row> rows{
      {"no-handle.csv", "Title,Variant Price\nKurta,1\n",
       "line 1: the header has no `Handle` column"},
      {"unclosed.csv", "Handle,Title\na,\"Kurta\n",
       "line 2, column 2: a quoted cell is not closed"},
      {"wide.csv", "Handle,Title,Variant Price\na,Kurta,1,extra\n",
       "line 2, column 4: the row has more cells than the header's 3"},
      {"price.csv", "Handle,Title,Variant Price\na,Kurta,1\nb,Mat,1.2.3\n",
       "line 3, column 3: Variant Price is not a decimal number: `1.2.3`"},
      {"twice.json",
       "{\"products\": [\n{\"id\": 7, \"title\": \"Brass Diya\", \"variants\": [{\"price\": "
       "\"1\"}]},\n"
       "{\"id\": 7, \"title\": \"Silk Stole\", \"variants\": [{\"price\": \"1\"}]}\n]}",
       "line 3: product id `7` appears twice (first at line 2)"},
      {"float-id.json", R"([{"id": 1e3, "title": "Lamp", "variants": [{}]}])",
       "line 1: id is neither a whole number nor a text: `1e3`"},
      {"huge-id.json", R"([{"id": 123456789012345678901234, "title": "Lamp", "variants": [{}]}])",
       "line 1: id is neither a whole number nor a text: `123456789012345678901234`"},
      {"header-only.csv", "Handle,Title,Variant Price\n",
       "no active products in the file; the stored catalogue is kept (--allow-empty-catalog "
       "empties it)"},
      {"empty-list.json", "{\"products\": []}",
       "no active products in the file; the stored catalogue is kept (--allow-empty-catalog "
       "empties it)"},
  };
  for (const Row& row : rows) {
    const std::string file = write(row.name, row.text);
    // Each command that takes a catalogue must stop at the bad file, `mcp` and `run` before they
    // begin to serve. `search` also needs a query, or it would end as a usage error with status 2.
    for (const char* command : {"status", "search", "mcp", "run"}) {
      std::vector<std::string> args{command, "--catalog", file, "--data", store};
      if (std::string(command) == "search") args.insert(args.end(), {"-q", "diya"});
      const ProcessResult r = run(args);
      EXPECT_EQ(r.exit_status, 1) << command << " " << row.name;
      EXPECT_EQ(r.out, "") << command << " " << row.name;
      // The whole of standard error is compared, so a second line would fail the test too.
      EXPECT_EQ(r.err, "error: " + file + ": " + row.error + "\n") << command;
    }
  }
  const ProcessResult missing = run({"status", "--catalog", path("none.csv")});
  EXPECT_EQ(missing.exit_status, 1);
  // rfind with position 0 tests for a prefix; the reason after the path is left open.
  EXPECT_EQ(missing.err.rfind("error: " + path("none.csv") + ": ", 0), 0u) << missing.err;
  const ProcessResult shape = run({"status", "--catalog", write("shape.json", "{\"items\": []}")});
  EXPECT_EQ(shape.exit_status, 1);
  EXPECT_NE(shape.err.find("products"), std::string::npos) << shape.err;

  // After 36 refused runs on this store, nine files with four commands each, both products must
  // still be there.
  EXPECT_NE(run({"search", "-q", "diya", "--data", store}).out.find("[brass-diya]"),
            std::string::npos);
  EXPECT_NE(run({"status", "--data", store}).out.find("| Products: 2 |"), std::string::npos);

  // Asked for, an empty file does empty it.
  const ProcessResult emptied = run(
      {"status", "--catalog", path("header-only.csv"), "--allow-empty-catalog", "--data", store});
  // The same header-only.csv was refused in the loop above; only the added option makes the
  // difference.
  EXPECT_EQ(emptied.exit_status, 0) << emptied.err;
  EXPECT_EQ(run({"search", "-q", "diya", "--data", store}).out.find("[brass-diya]"),
            std::string::npos);
}

}  // namespace
}  // namespace vantorell
