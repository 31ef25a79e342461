// Reading catalogue files: the same catalogue written as Shopify's product CSV export, as an
// Admin API products document and as a storefront's /products.json (fixtures written after
// the documented column and field names), then small inline texts for each fault.
#include "catalog/catalogue_file.h"
#include "catalog/html_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vantorell {

// Found by GoogleTest, so a failed comparison shows whole records.
void PrintTo(const CatalogueRecord& r, std::ostream* os) {
  const Product& p = r.product;
  *os << "{id " << p.id << ", title " << p.title << ", handle " << p.handle << ", category "
      << p.category << ", price " << p.price << ", compare_at "
      << (p.compare_at_price ? std::to_string(*p.compare_at_price) : "none") << ", in_stock "
      << p.in_stock << ", image " << p.image_url << ", vendor " << r.vendor << ", tags [";
  for (const std::string& tag : r.tags) *os << tag << ";";
  *os << "], type " << r.product_type << ", levels [";
  for (const std::string& level : r.category_levels) *os << level << ";";
  *os << "], skus [";
  for (const std::string& sku : r.skus) *os << sku << ";";
  *os << "], options [";
  for (const std::string& value : r.option_values) *os << value << ";";
  *os << "], description " << r.description << "}";
}

void PrintTo(const CatalogueError& e, std::ostream* os) {
  *os << "{" << e.message << " @ " << e.line << ":" << e.column << "}";
}

namespace {

const std::string kFixtures = VANTORELL_CATALOG_FIXTURES;

CatalogueRecord record(std::string id, std::string title, std::string handle, std::string category,
                       double price, std::optional<double> compare_at, bool in_stock,
                       std::string image, std::string vendor, std::vector<std::string> tags) {
  CatalogueRecord r;
  r.product = {std::move(id), std::move(title), std::move(handle), std::move(category),
               price,         compare_at,       in_stock,          std::move(image)};
  r.vendor = std::move(vendor);
  r.tags = std::move(tags);
  return r;
}

// The active products of every fixture, read off the files by hand, with the CSV's ids (the
// handles). The kurta's cheapest variant is its second, which has no compare-at price though
// its first and third do; the saree's image comes from an image-only row.
std::vector<CatalogueRecord> expected_catalogue() {
  return {
      record("organic-cotton-kurta", "Organic Cotton Kurta", "organic-cotton-kurta", "Kurtas",
             1399.0, std::nullopt, true, "https://cdn.example.com/kurta-front.jpg", "Khadi Works",
             {"cotton", "summer", "kurta"}),
      record("handloom-saree", "हाथ से बुनी सूती साड़ी", "handloom-saree", "Sarees", 8999.0, 10999.5,
             false, "https://cdn.example.com/saree.jpg", "Bunkar Collective", {"handloom", "silk"}),
      record("brass-lamp", "பித்தளை குத்துவிளக்கு", "brass-lamp", "Candle Holders", 749.0,
             std::nullopt, true, "", "Kumbakonam Crafts", {"pooja", "brass", "festive"}),
  };
}

// The records without the texts only searching reads, which differ between the formats
// (the CSV export has the category path and the options, the JSON documents do not).
std::vector<CatalogueRecord> shared_fields(std::vector<CatalogueRecord> records) {
  for (CatalogueRecord& r : records) {
    r.product_type.clear();
    r.category_levels.clear();
    r.skus.clear();
    r.option_values.clear();
    r.description.clear();
  }
  return records;
}

struct SearchTexts {
  std::string product_type;
  std::vector<std::string> category_levels;
  std::vector<std::string> skus;
  std::vector<std::string> option_values;
  std::string description;
  friend bool operator==(const SearchTexts&, const SearchTexts&) = default;
  friend void PrintTo(const SearchTexts& t, std::ostream* os) {
    *os << "{type " << t.product_type << ", " << t.category_levels.size() << " levels, "
        << t.skus.size() << " skus, " << t.option_values.size() << " options, description "
        << t.description << "}";
  }
};

std::vector<SearchTexts> search_texts(const std::vector<CatalogueRecord>& records) {
  std::vector<SearchTexts> texts;
  for (const CatalogueRecord& r : records) {
    texts.push_back({r.product_type, r.category_levels, r.skus, r.option_values, r.description});
  }
  return texts;
}

TEST(CatalogueFile, OneCatalogueInEveryFormatGivesTheSameRecords) {
  std::vector<CatalogueRecord> with_json_ids = expected_catalogue();
  // 2^53 + 1: a double would make it ...992.
  with_json_ids[0].product.id = "9007199254740993";
  with_json_ids[1].product.id = "8123456789014";
  with_json_ids[2].product.id = "8123456789015";
  const struct {
    std::string file;
    std::vector<CatalogueRecord> expected;
  } rows[] = {
      {"products_export.csv", expected_catalogue()},
      {"products_admin.json", with_json_ids},
      {"products_storefront.json", with_json_ids},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const CatalogueResult result = read_catalogue_file(kFixtures + "/" + row.file);
    ASSERT_TRUE(result.ok()) << format_catalogue_error(row.file, result.error());
    EXPECT_EQ(shared_fields(result.records()), row.expected);
  }
}

// The texts a product is searched by, as each format carries them: the description's HTML
// removed (the CSV's doubled quotes and the JSON's CR LF alike), every category level, SKUs
// and option values once each, "Default Title" left out.
TEST(CatalogueFile, EveryFormatGivesTheTextsItCarries) {
  const std::string kurta = "Soft, breathable cotton. Cut \"true to size\", hand-stitched.";
  const std::string saree = "Six yards, \"handwoven\".";
  const std::vector<SearchTexts> json = {{"Kurtas", {}, {}, {}, kurta},
                                         {"Sarees", {}, {}, {}, saree},
                                         {"Candle Holders", {}, {}, {}, ""}};
  const struct {
    std::string file;
    std::vector<SearchTexts> expected;
  } rows[] = {
      {"products_export.csv",
       {{"",
         {"Apparel & Accessories", "Clothing", "Kurtas"},
         {"KURTA-S", "KURTA-M", "KURTA-L"},
         {"S", "M", "L"},
         kurta},
        {"Sarees", {}, {"SAREE-1"}, {}, saree},
        {"Diya", {"Home & Garden", "Decor", "Candle Holders"}, {"LAMP-1"}, {}, ""}}},
      {"products_admin.json", json},
      {"products_storefront.json", json},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const CatalogueResult result = read_catalogue_file(kFixtures + "/" + row.file);
    ASSERT_TRUE(result.ok()) << format_catalogue_error(row.file, result.error());
    EXPECT_EQ(search_texts(result.records()), row.expected);
  }
  // A JSON product's variants carry their SKUs and options.
  const CatalogueResult json_variants = read_catalogue_text(
      R"([{"title":"Chair","handle":"c","body_html":"<p>Cane &amp; teak</p><script>x()</script>",
           "variants":[{"price":"1","sku":"CH-1","option1":"Teak","option2":"XL"},
                       {"price":"2","sku":"CH-2","option1":"Teak","option2":null}]}])");
  ASSERT_TRUE(json_variants.ok()) << format_catalogue_error("text", json_variants.error());
  EXPECT_EQ(search_texts(json_variants.records()),
            (std::vector<SearchTexts>{{"", {}, {"CH-1", "CH-2"}, {"Teak", "XL"}, "Cane & teak"}}));
}

TEST(HtmlText, KeepsTheWordsOfADescription) {
  const struct {
    std::string html;
    std::string text;
  } rows[] = {
      {"<p>Soft <b>cotton</b></p>\n<ul><li>Hand-stitched</li></ul>", "Soft cotton Hand-stitched"},
      {"Tom &amp; Jerry &lt;3 &quot;x&quot; &#8377;499 &#x20B9;5 it&rsquo;s&nbsp;here",
       "Tom & Jerry <3 \"x\" ₹499 ₹5 it’s here"},
      // What a script or style holds is no word of the description; nor is a comment.
      {"a<script type=x>var cane=1;</script>b<STYLE>.c{}</STYLE>c<!-- wicker -->d", "a b c d"},
      // Unknown, unfinished and out-of-range references stay or become U+FFFD.
      {"&bogus; & &#0; &#x110000; &#xD800; &#", "&bogus; & \uFFFD \uFFFD \uFFFD &#"},
      // A lone '<' is text; an unfinished tag carries none; a tag named like script is not one.
      {"a < b", "a < b"},
      {"a <b", "a"},
      {"<scripture>word</scripture>", "word"},
      {"<script>never closed", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(html_to_text(row.html), row.text) << "html: " << row.html;
    EXPECT_LE(html_to_text(row.html).size(), row.html.size());
  }
}

TEST(CatalogueFile, SmallTextsThatRead) {
  const auto plain = [](std::string id, std::string title, double price, bool in_stock) {
    return record(id, std::move(title), id, "", price, std::nullopt, in_stock, "", "", {});
  };
  const struct {
    std::string text;
    std::vector<CatalogueRecord> expected;
  } rows[] = {
      // Columns in any order; no Status column is active; no inventory columns is in stock;
      // LF line ends, none after the last row; a quoted comma.
      {"Title,Variant Price,Handle\n\"Kurta, blue\",10,a", {plain("a", "Kurta, blue", 10, true)}},
      // No price column at all: the product is read, at price 0.
      {"Handle,Title\na,Kurta\n", {plain("a", "Kurta", 0, true)}},
      // A header alone, and rows of empty cells a spreadsheet left behind.
      {"Handle,Title\n,\n\n", {}},
      // A variant without an inventory figure is not tracked, so buyable.
      {"Handle,Title,Variant Price,Variant Inventory Qty\na,K,5,0\na,,4,\n",
       {plain("a", "K", 4, true)}},
      {"Handle,Title,Variant Price,Variant Inventory Qty\na,K,5,0\na,,4,-2\n",
       {plain("a", "K", 4, false)}},
      {R"({"products":[]})", {}},
      // A bare list of products, the form of Shopify's own fixtures, empty or not.
      {R"([])", {}},
      {" \n[{\"title\":\"K\",\"handle\":\"a\",\"variants\":[{\"price\":\"7.5\"}]}]",
       {plain("a", "K", 7.5, true)}},
      // No id: the handle stands in. A "products" member deeper down is not the list.
      {R"({"meta":{"products":5},"products":[{"title":"K","handle":"a","variants":[{"price":"7.5"}]}]})",
       {plain("a", "K", 7.5, true)}},
      // The largest id there is, and an untracked variant despite its quantity.
      {R"({"products":[{"id":18446744073709551615,"title":"K","handle":"a",
          "variants":[{"price":3,"inventory_quantity":0,"inventory_management":null}]}]})",
       {record("18446744073709551615", "K", "a", "", 3, std::nullopt, true, "", "", {})}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const CatalogueResult result = read_catalogue_text(row.text);
    ASSERT_TRUE(result.ok()) << format_catalogue_error("text", result.error());
    EXPECT_EQ(result.records(), row.expected);
  }
}

TEST(CatalogueFile, FaultsNameTheirPlace) {
  const std::string h = "Handle,Title,Variant Price\n";
  const struct {
    std::string text;
    CatalogueError expected;
  } rows[] = {
      {"", {"the file is empty", 0, 0}},
      {"\xEF\xBB\xBF \r\n", {"the file is empty", 0, 0}},
      {"Title,Variant Price\nKurta,1\n", {"the header has no `Handle` column", 1, 0}},
      {"\n\nHandle,Price\na,1\n", {"the header has no `Title` column", 3, 0}},
      {"Handle,Title,Handle\n", {"a second `Handle` column", 1, 3}},
      {h + "a,\"Kurta\n,1\n", {"a quoted cell is not closed", 2, 2}},
      {h + "a,Ku\"rta,1\n",
       {"a quote inside an unquoted cell, or text after a closing quote", 2, 2}},
      {h + "a,\"Kurta\"x,1\n",
       {"a quote inside an unquoted cell, or text after a closing quote", 2, 2}},
      {h + "a,Kurta,1,extra\n", {"the row has more cells than the header's 3", 2, 4}},
      {h + "a,Kurta,1.2.3\n", {"Variant Price is not a decimal number: `1.2.3`", 2, 3}},
      {h + "a,Kurta,\"1,499\"\n", {"Variant Price is not a decimal number: `1,499`", 2, 3}},
      {h + "a,Kurta,-5\n", {"Variant Price is not a decimal number: `-5`", 2, 3}},
      {h + "a,Kurta,\n", {"the product has no Variant Price", 2, 3}},
      {h + "a,,1\n", {"the product has no Title", 2, 2}},
      {h + ",Kurta,1\n", {"the row has no Handle", 2, 1}},
      {h + "a,K,1\nb,S,2\na,,3\n",
       {"the rows of handle `a` are not together: it also starts at line 2", 4, 1}},
      {h + "a,Kur\xFFta,1\n", {"the cell is not valid UTF-8", 2, 2}},
      // A row's line is where it starts, past quoted cells that span lines; blank lines and
      // CR LF count as lines, the byte-order mark does not.
      {"Handle,Title,Body (HTML),Variant Price\na,K,\"x\ny\nz\",1\nb,S,\"p\nq\",abc\n",
       {"Variant Price is not a decimal number: `abc`", 5, 4}},
      {"\xEF\xBB\xBF"
       "Handle,Title,Variant Price\r\na,K,1\r\n\r\nb,,2\r\n",
       {"the product has no Title", 4, 2}},
      {"Handle,Title,Variant Price,Status\na,K,1,hidden\n", {"unknown Status `hidden`", 2, 4}},
      {"Handle,Title,Variant Price,Variant Inventory Qty\na,K,1,2.5\n",
       {"Variant Inventory Qty is not a whole number: `2.5`", 2, 4}},
      {"Handle,Title,Variant Price,Variant Compare At Price\na,K,1,free\n",
       {"Variant Compare At Price is not a decimal number: `free`", 2, 4}},
      {"Handle,Title,Variant Price,Variant Inventory Policy\na,K,1,sometimes\n",
       {"Variant Inventory Policy is neither deny nor continue: `sometimes`", 2, 4}},
      {h + "a,K,\"" + std::string(100, '9') + "x\"\n",
       {"Variant Price is not a decimal number: `9999999999999999999999999999999999999999...`", 2,
        3}},

      // JSON: a fault in a product is placed at the line where the product starts.
      {"{\"products\": [\n{\"title\": \"a\",}\n]}",
       {"invalid JSON: syntax error while parsing object key - unexpected '}'; expected string "
        "literal",
        2, 0}},
      {"{\"products\": [{\"title\": \"\xC3\x28\"}]}",
       {"invalid JSON: syntax error while parsing value - invalid string: ill-formed UTF-8 byte", 1,
        0}},
      {"{\"products\": []} x",
       {"invalid JSON: syntax error while parsing value - invalid literal; expected end of input",
        1, 0}},
      {"{\"items\": []}", {"expected an object with a \"products\" list", 1, 0}},
      {"{\n\"products\":\n{}}", {"expected an object with a \"products\" list", 3, 0}},
      {"{\"products\": [], \"products\": []}",
       {"expected an object with a \"products\" list", 1, 0}},
      {"{\"products\": [\n5]}", {"a product is not an object", 2, 0}},
      // A text that starts as a list is expected to be a list of product objects.
      {"[{\"title\": \"K\", \"handle\": \"a\", \"variants\": [{\"price\": \"1\"}]},\n5]",
       {"expected a list of product objects", 2, 0}},
      {"[[]]", {"expected a list of product objects", 1, 0}},
      {"[{\"handle\": \"a\", \"variants\": [{\"price\": \"1\"}]}]",
       {"the product has no title", 1, 0}},
      {"[",
       {"invalid JSON: syntax error while parsing value - unexpected end of input; expected '[', "
        "'{', or a literal",
        1, 0}},
      {"{\"products\": [\n{\"handle\": \"a\",\n\"variants\": [{\"price\": \"1\"}]}]}",
       {"the product has no title", 2, 0}},
      {"{\"products\": [\n{\"title\": \"K\", \"handle\": \"a\",\n\"variants\": [{\"price\": "
       "\"x\"}]}]}",
       {"price is not a decimal number: `x`", 2, 0}},
      {R"({"products": [{"id": 1, "title": "K", "variants": [{"price": -1}]}]})",
       {"price is not a decimal number: `-1`", 1, 0}},
      {R"({"products": [{"title": "K", "handle": "a", "variants": []}]})",
       {"the product has no variants", 1, 0}},
      {R"({"products": [{"title": "K", "handle": "a"}]})", {"the product has no variants", 1, 0}},
      {R"({"products": [{"title": "K", "variants": [{"price": "1"}]}]})",
       {"the product has neither id nor handle", 1, 0}},
      {R"({"products": [{"id": 1.5, "title": "K", "variants": [{"price": "1"}]}]})",
       {"id is neither a whole number nor a text: `1.5`", 1, 0}},
      {R"({"products": [{"id": 1, "title": "K", "status": "hidden", "variants": [{"price": "1"}]}]})",
       {"unknown status `hidden`", 1, 0}},
      {R"({"products": [{"id": 1, "title": "K", "tags": 5, "variants": [{"price": "1"}]}]})",
       {"tags are neither a text nor a list of texts: `5`", 1, 0}},
      {R"({"products": [{"id": 1, "title": "K", "variants": [{"price": "1", "compare_at_price": "1,5"}]}]})",
       {"compare_at_price is not a decimal number: `1,5`", 1, 0}},
      {R"({"products": [{"id": 1, "title": "K", "variants": [{"price": "1", "inventory_quantity": "3"}]}]})",
       {"inventory_quantity is not a whole number: `3`", 1, 0}},
      {R"({"products": [{"id": 1, "title": "K", "variants": [{"price": "1", "available": "yes"}]}]})",
       {"available is not true or false: `yes`", 1, 0}},
      {"{\"products\": [\n{\"id\": 1, \"title\": \"K\", \"x\": " + std::string(40, '[') +
           std::string(40, ']') + "}]}",
       {"the product nests too deeply", 2, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const CatalogueResult result = read_catalogue_text(row.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.expected);
  }
}

// A fault in the last row still leaves nothing: no product read before it is returned.
TEST(CatalogueFile, NothingIsReturnedBesideAnError) {
  const CatalogueResult result =
      read_catalogue_text("Handle,Title,Variant Price\na,K,1\nb,S,2\nc,T,x\n");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().line, 4u);
}

TEST(CatalogueFile, RowAndProductLimits) {
  // The real limit on rows: a million rows of one product read, one more does not.
  std::string csv = "Handle,Title,Variant Price\na,K,1\n";
  for (int i = 1; i < 1'000'000; ++i) csv += "a,,\n";
  ASSERT_TRUE(read_catalogue_text(csv).ok());
  csv += "a,,\n";
  EXPECT_EQ(read_catalogue_text(csv).error(),
            (CatalogueError{"more than 1000000 rows", 1'000'002, 0}));

  CatalogueLimits two;
  two.max_rows = 2;
  // Each of its own id: one id twice is a fault of its own.
  const auto product = [](int id) {
    return R"({"id": )" + std::to_string(id) + R"(, "title": "K", "variants": [{"price": "1"}]})";
  };
  EXPECT_TRUE(
      read_catalogue_text("{\"products\": [" + product(1) + ",\n" + product(2) + "]}", two).ok());
  EXPECT_EQ(
      read_catalogue_text(
          "{\"products\": [" + product(1) + ",\n" + product(2) + ",\n" + product(3) + "]}", two)
          .error(),
      (CatalogueError{"more than 2 products", 3, 0}));

  CatalogueLimits small;
  small.max_bytes = 20;
  EXPECT_EQ(read_catalogue_text("Handle,Title\na,Kurta\nb,Shawl\n", small).error(),
            (CatalogueError{"the file is larger than 20 bytes", 0, 0}));
}

class CatalogueFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("catalog_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(CatalogueFileOnDisk, FilesThatCannotBeRead) {
  // Over 200 MB by one byte, and sparse: refused from its size before anything is read.
  const std::string big = (dir_ / "big.csv").string();
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 200 * 1024 * 1024 + 1), 0);
  ::close(fd);

  const struct {
    std::string path;
    std::string expected;
  } rows[] = {
      {big, big + ": the file is larger than 200 MB"},
      {(dir_ / "missing.csv").string(),
       (dir_ / "missing.csv").string() + ": cannot open: No such file or directory"},
      {dir_.string(), dir_.string() + ": cannot read: Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const CatalogueResult result = read_catalogue_file(row.path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(format_catalogue_error(row.path, result.error()), row.expected);
  }
}

TEST(CatalogueFile, ErrorLinesNameTheFile) {
  EXPECT_EQ(format_catalogue_error("shop.csv", {"the product has no Title", 4, 2}),
            "shop.csv: line 4, column 2: the product has no Title");
  EXPECT_EQ(format_catalogue_error("shop.json", {"a product is not an object", 2, 0}),
            "shop.json: line 2: a product is not an object");
}

}  // namespace
}  // namespace vantorell
