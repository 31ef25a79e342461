// Shopify's product CSV export, parsed by libcsv in strict mode.
#include "catalog/internal/product_csv.h"

#include <csv.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unicode.h"
#include "catalog/html_text.h"
#include "catalog/internal/catalogue_parts.h"

namespace vantorell::catalog_internal {

namespace {

// The values index kFieldNames, column_of_ and row_, so a new field needs its name at the same
// position in kFieldNames, and kFieldCount must stay last.
enum Field : std::size_t {
  kHandle,
  kTitle,
  kVendor,
  kProductCategory,
  kType,
  kTags,
  kStatus,
  kPrice,
  kCompareAtPrice,
  kInventoryQty,
  kInventoryPolicy,
  kImageSrc,
  kBody,
  kSku,
  kOption1,
  kOption2,
  kOption3,
  kFieldCount
};

// Header cells are compared with these byte for byte, so a difference in case or spacing makes a
// column an unknown one, which is ignored.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"Handle",
                                                                   "Title",
                                                                   "Vendor",
                                                                   "Product Category",
                                                                   "Type",
                                                                   "Tags",
                                                                   "Status",
                                                                   "Variant Price",
                                                                   "Variant Compare At Price",
                                                                   "Variant Inventory Qty",
                                                                   "Variant Inventory Policy",
                                                                   "Image Src",
                                                                   "Body (HTML)",
                                                                   "Variant SKU",
                                                                   "Option1 Value",
                                                                   "Option2 Value",
                                                                   "Option3 Value"};

// One past the last real field, so it cannot be mistaken for a column in use.
constexpr std::size_t kNoField = kFieldCount;

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The number must fill the whole text: "-4" is read, while "3.5", "12 pcs", "+4" and a value
// beyond 64 bits give nothing.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// csv_free releases only the buffers libcsv allocated inside the parser; the struct itself came
// from new and needs its own delete.
struct CsvParserDeleter {
  void operator()(csv_parser* parser) const {
    csv_free(parser);
    delete parser;
  }
};

// The product being read: its rows so far. Outside the reader, so that clang sees its
// default member initializers before the reader's optional of it needs them.
struct Pending {
  // Kept because a missing price is noticed only after the product's last row, when row_line_ has
  // moved on.
  std::size_t line = 0;  // of its first row
  ProductStatus status = ProductStatus::kActive;
  CatalogueRecord record;
  VariantTally variants;
};

// Reads one text, then is done with. read() feeds lines to libcsv, which calls back into cell()
// and row_end(); the first row goes to header_end(), later ones to data_row(), which gathers rows
// in pending_ until the Handle changes. The first fault lands in error_, and the steps after it
// check that and do nothing.
class ProductCsvReader {
 public:
  // The sink is held by reference and must outlive the reader.
  ProductCsvReader(const CatalogueLimits& limits, const CatalogueRecordSink& each)
      : limits_(limits), each_(each) {}

  std::optional<CatalogueError> read(std::string_view text);

 private:
  // The product whose rows are being read.

  static void on_cell(void* bytes, std::size_t size, void* self) {
    static_cast<ProductCsvReader*>(self)->cell(
        std::string_view(static_cast<const char*>(bytes), bytes ? size : 0));
  }
  static void on_row_end(int, void* self) { static_cast<ProductCsvReader*>(self)->row_end(); }

  void cell(std::string_view bytes);
  void row_end();
  void header_end();
  void data_row();
  void start_product(const std::string& handle);
  void add_row();
  void finish_product();

  // The column of a field as errors name it (1-based; 0 when the column is absent).
  std::size_t column(Field field) const { return column_of_[field] ? *column_of_[field] + 1 : 0; }
  // Only the first fault is kept, so a later one that follows from it cannot replace it.
  void fail_at(std::size_t line, std::size_t column, std::string message) {
    if (!error_) error_ = CatalogueError{std::move(message), line, column};
  }
  // Names the line where the row starts, even when the faulty cell lies further down because an
  // earlier quoted cell spans lines.
  void fail(std::size_t column, std::string message) {
    fail_at(row_line_, column, std::move(message));
  }

  const CatalogueLimits limits_;
  const CatalogueRecordSink& each_;

  std::size_t line_ = 1;      // of the bytes being handed to the parser
  std::size_t row_line_ = 0;  // where the row being parsed starts
  // Stays set while a quoted cell runs over several lines, so that those lines do not move
  // row_line_.
  bool in_row_ = false;
  // Cells completed so far, which is also the 0-based index of the next one. A fault reported by
  // libcsv therefore lies in cell cells_in_row_ + 1.
  std::size_t cells_in_row_ = 0;
  bool row_blank_ = true;
  std::size_t data_rows_ = 0;

  bool header_done_ = false;
  std::vector<std::string> header_;
  std::vector<std::size_t> field_at_;  // per header column: the field it holds, or kNoField
  // The reverse of field_at_: from a field to its 0-based column, empty when the header lacks it.
  // header_end() fills both.
  std::array<std::optional<std::size_t>, kFieldCount> column_of_{};
  std::array<std::string, kFieldCount> row_{};  // the used cells of the current row

  std::optional<Pending> pending_;
  // Holds each handle seen, drafts included, for the whole read, so it grows with the number of
  // products even though records are handed on one by one.
  std::unordered_map<std::string, std::size_t> first_line_of_handle_;
  std::optional<CatalogueError> error_;
};

std::optional<CatalogueError> ProductCsvReader::read(std::string_view text) {
  std::unique_ptr<csv_parser, CsvParserDeleter> parser(new csv_parser{});
  // CSV_STRICT turns misplaced quotes into errors, and CSV_STRICT_FINI makes csv_fini report a
  // quote still open at the end of the text.
  if (csv_init(parser.get(), CSV_STRICT | CSV_STRICT_FINI) != 0) {
    return CatalogueError{"out of memory"};
  }
  // The cell buffer grows by this much at a time: a long Body (HTML) cell should not take
  // thousands of reallocations.
  csv_set_blk_size(parser.get(), 64 * 1024);

  // Handed over a line at a time, so that the line of every row and error is known: libcsv
  // itself does not count lines, and a quoted cell may span several.
  std::size_t pos = 0;
  while (pos < text.size() && !error_) {
    const std::size_t newline = text.find('\n', pos);
    // The newline goes along with its line, because the parser needs it to end the row or to keep
    // it inside a quoted cell.
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(pos, end - pos);
    // libcsv skips blank lines between rows without a word.
    if (!in_row_ && !is_blank_line(line)) {
      in_row_ = true;
      row_line_ = line_;
    }
    // libcsv returns how many bytes it took; fewer than given means it stopped at a fault. Faults
    // found in the callbacks do not show here and are caught by the loop's condition.
    if (csv_parse(parser.get(), line.data(), line.size(), on_cell, on_row_end, this) !=
        line.size()) {
      if (csv_error(parser.get()) == CSV_EPARSE) {
        fail(cells_in_row_ + 1, "a quote inside an unquoted cell, or text after a closing quote");
      } else {
        fail(cells_in_row_ + 1, "the cell is too large to hold in memory");
      }
    }
    pos = end;
    // Advanced only after the parse, so that the callbacks see the number of the line they are
    // working on.
    ++line_;
  }
  // When the text does not end in a newline, this call delivers the last cell and row, so it has
  // to come before finish_product().
  if (!error_ && csv_fini(parser.get(), on_cell, on_row_end, this) != 0) {
    fail(cells_in_row_ + 1, "a quoted cell is not closed");
  }
  // No further handle follows to close the last product.
  if (!error_) finish_product();
  return std::move(error_);
}

void ProductCsvReader::cell(std::string_view bytes) {
  // A callback cannot stop libcsv, so the remaining cells of the line still arrive after a fault
  // and are dropped here.
  if (error_) return;
  if (!in_row_) {
    // A row after a lone CR, within the same line.
    in_row_ = true;
    row_line_ = line_;
  }
  const std::size_t index = cells_in_row_++;
  if (!is_valid_utf8(bytes)) return fail(index + 1, "the cell is not valid UTF-8");
  if (!header_done_) {
    header_.emplace_back(bytes);
    return;
  }
  // Only surplus cells are a fault; a row shorter than the header leaves its missing fields empty.
  if (index >= header_.size()) {
    return fail(index + 1,
                "the row has more cells than the header's " + std::to_string(header_.size()));
  }
  // Text in an ignored column counts too, so a row holding nothing but that is not blank and fails
  // for want of a Handle.
  if (!bytes.empty()) row_blank_ = false;
  if (field_at_[index] != kNoField) row_[field_at_[index]].assign(bytes);
}

void ProductCsvReader::row_end() {
  if (error_) return;
  if (header_done_) {
    data_row();
  } else {
    header_end();
  }
  in_row_ = false;
  cells_in_row_ = 0;
  row_blank_ = true;
  // Needed for short rows, which would otherwise inherit the previous row's values in the cells
  // they lack. clear() also usually keeps the strings' capacity for the next row.
  for (std::string& cell : row_) cell.clear();
}

// For the header "Handle,Colour,Title", field_at_ becomes kHandle, kNoField, kTitle, and
// column_of_[kTitle] is 2, which errors show as column 3.
void ProductCsvReader::header_end() {
  header_done_ = true;
  field_at_.assign(header_.size(), kNoField);
  for (std::size_t i = 0; i < header_.size(); ++i) {
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (header_[i] != kFieldNames[f]) continue;
      // With two columns of one name, the later cell would silently overwrite the earlier in row_.
      // Ignored columns may repeat.
      if (column_of_[f]) return fail(i + 1, "a second " + shown(kFieldNames[f]) + " column");
      column_of_[f] = i;
      field_at_[i] = f;
    }
  }
  // When both are missing, Handle is the one reported, since the first fault is kept.
  for (const Field required : {kHandle, kTitle}) {
    if (!column_of_[required])
      fail(0, "the header has no " + shown(kFieldNames[required]) + " column");
  }
}

void ProductCsvReader::data_row() {
  // Counted before the blank test, so rows of empty cells use up the limit as well. With max_rows
  // at 2, the third data row fails.
  if (++data_rows_ > limits_.max_rows) {
    return fail(0, "more than " + std::to_string(limits_.max_rows) + " rows");
  }
  // Spreadsheets leave rows of empty cells behind.
  if (row_blank_) return;
  const std::string& handle = row_[kHandle];
  if (handle.empty()) return fail(column(kHandle), "the row has no Handle");
  // Only the neighbouring row's handle is compared. The old product must be finished first,
  // because start_product() replaces pending_ and would lose it.
  if (!pending_ || pending_->record.product.handle != handle) {
    finish_product();
    start_product(handle);
  }
  add_row();
}

void ProductCsvReader::start_product(const std::string& handle) {
  // finish_product() may just have failed on the product before this one.
  if (error_) return;
  // emplace leaves an existing entry alone and returns it, so for handles A, B, A the third row
  // finds A's first line. This is tested before the Title, because a stray later row often has
  // none and would get a misleading error.
  const auto [first, inserted] = first_line_of_handle_.emplace(handle, row_line_);
  if (!inserted) {
    return fail(column(kHandle), "the rows of handle " + shown(handle) +
                                     " are not together: it also starts at line " +
                                     std::to_string(first->second));
  }
  if (row_[kTitle].empty()) return fail(column(kTitle), "the product has no Title");
  // An inactive product is still built and checked to its end; finish_product() is where it is
  // held back.
  const std::optional<ProductStatus> status = parse_status(row_[kStatus]);
  if (!status) return fail(column(kStatus), "unknown Status " + shown(row_[kStatus]));

  Pending& p = pending_.emplace();
  p.line = row_line_;
  p.status = *status;
  Product& product = p.record.product;
  product.id = handle;
  product.handle = handle;
  product.title = row_[kTitle];
  product.category = category_of(row_[kProductCategory], row_[kType]);
  p.record.vendor = row_[kVendor];
  append_tags(row_[kTags], p.record.tags);
  p.record.product_type = trim_spaces(row_[kType]);
  p.record.category_levels = category_levels(row_[kProductCategory]);
  p.record.description = html_to_text(row_[kBody]);
}

void ProductCsvReader::add_row() {
  if (error_) return;
  Pending& p = *pending_;
  std::optional<double> price;
  // An empty price is no fault in itself: it marks a row that adds an image rather than a variant.
  if (!row_[kPrice].empty()) {
    price = parse_price(row_[kPrice]);
    if (!price) {
      return fail(column(kPrice), "Variant Price is not a decimal number: " + shown(row_[kPrice]));
    }
  }
  std::optional<double> compare_at_price;
  if (!row_[kCompareAtPrice].empty()) {
    compare_at_price = parse_price(row_[kCompareAtPrice]);
    if (!compare_at_price) {
      return fail(column(kCompareAtPrice), "Variant Compare At Price is not a decimal number: " +
                                               shown(row_[kCompareAtPrice]));
    }
  }
  std::optional<std::int64_t> quantity;
  if (!row_[kInventoryQty].empty()) {
    quantity = parse_whole_number(row_[kInventoryQty]);
    if (!quantity) {
      return fail(column(kInventoryQty),
                  "Variant Inventory Qty is not a whole number: " + shown(row_[kInventoryQty]));
    }
  }
  const std::string& policy = row_[kInventoryPolicy];
  // Checked before the row is known to be a variant, so a bad policy on an image row is a fault
  // too.
  if (!policy.empty() && policy != "deny" && policy != "continue") {
    return fail(column(kInventoryPolicy),
                "Variant Inventory Policy is neither deny nor continue: " + shown(policy));
  }
  // The first row that has an image wins. This stands before the variant test so that image-only
  // rows can supply it.
  if (p.record.product.image_url.empty()) p.record.product.image_url = row_[kImageSrc];

  // Without a price column, each product's first row stands for its one variant.
  const bool is_variant = column_of_[kPrice] ? price.has_value() : p.variants.empty();
  if (!is_variant) return;
  append_distinct(row_[kSku], p.record.skus);
  for (const Field option : {kOption1, kOption2, kOption3}) {
    append_distinct(row_[option], p.record.option_values);
  }
  // A variant without an inventory figure is not tracked, so it can always be bought.
  const bool in_stock = !quantity || *quantity > 0 || policy == "continue";
  // The price falls back to 0 only when the file has no price column. A quantity of 0 or -2 is out
  // of stock under "deny" or an empty policy, and in stock under "continue".
  p.variants.add(price.value_or(0.0), compare_at_price, in_stock);
}

void ProductCsvReader::finish_product() {
  // Nothing is pending before the first product, nor in a file with only a header.
  if (error_ || !pending_) return;
  Pending& p = *pending_;
  // Reached only when the price column exists but no row of the product filled it; without that
  // column the first row always counts as a variant.
  if (p.variants.empty())
    return fail_at(p.line, column(kPrice), "the product has no Variant Price");
  p.variants.apply(p.record.product);
  // Inactive products stop here, after passing the same checks, so a fault in a draft still fails
  // the whole read.
  if (p.status == ProductStatus::kActive) each_(std::move(p.record));
  pending_.reset();
}

}  // namespace

CatalogueResult read_product_csv(std::string_view text, const CatalogueLimits& limits) {
  std::vector<CatalogueRecord> records;
  std::optional<CatalogueError> error = read_product_csv_each(
      text, limits, [&records](CatalogueRecord&& record) { records.push_back(std::move(record)); });
  if (error) return std::move(*error);
  return records;
}

std::optional<CatalogueError> read_product_csv_each(std::string_view text,
                                                    const CatalogueLimits& limits,
                                                    const CatalogueRecordSink& each) {
  // A fresh reader for each text, since the header, the handles seen and the fault all belong to a
  // single read.
  return ProductCsvReader(limits, each).read(text);
}

}  // namespace vantorell::catalog_internal
