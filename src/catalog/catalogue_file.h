// A merchant's catalogue file read into records: Shopify's product CSV export, or a products
// JSON document as the Admin REST API and a storefront's /products.json return it.
//
// Reading is all or nothing: the records of every active product in file order, or the first
// fault with the 1-based line where it lies (for CSV, the line where the faulty row starts
// and the 1-based cell). Draft and archived products are checked but not returned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalogue_record.h"
#include "search/inverted_index.h"

namespace vantorell {

// Reads a whole catalogue text. The format is told by content: after an optional UTF-8
// byte-order mark, a first non-space byte `{` or `[` means JSON, anything else CSV.
//
// CSV: a header row, columns found by name (Handle and Title required, unknown ones ignored);
// a product is the run of consecutive rows sharing its Handle, the first of which carries its
// Title, Status and other product cells; a row with a Variant Price is a variant, one without
// (an image row) is not. RFC 4180 quoting; CR LF or LF.
// JSON: {"products": [...]} or a bare list of products [...] (the first non-space byte decides
// which form is expected), tags as one comma-separated text or a list of texts, inventory as
// inventory_quantity/inventory_policy or as `available`.
//
// Faults: a text over limits.max_bytes or with more than limits.max_rows rows or products,
// invalid UTF-8, malformed CSV quoting, a row with more cells than the header, a missing
// Handle or Title column, a product without title, a price that is not a decimal number, an
// unknown status, a JSON syntax error or a document of another shape.
CatalogueResult read_catalogue_text(std::string_view text, const CatalogueLimits& limits = {});

// The same, each record handed to `each` as it is read rather than gathered: a CSV export is
// read product by product (a products JSON document is parsed whole first). Nothing, or the
// first fault; the records handed before a fault are to be dropped.
std::optional<CatalogueError> read_catalogue_records(std::string_view text,
                                                     const CatalogueRecordSink& each,
                                                     const CatalogueLimits& limits = {});

// Reads the file at `path` (its size is checked against the limit before reading), then
// read_catalogue_text. A file that cannot be opened or read gives an error without line.
CatalogueResult read_catalogue_file(const std::string& path, const CatalogueLimits& limits = {});
// The file's bytes alone, read and measured as read_catalogue_file does.
std::variant<std::string, CatalogueError> read_catalogue_bytes(
    const std::string& path, const CatalogueLimits& limits = {});

// "PATH: line L, column C: message"; the column and the line are left out when 0.
std::string format_catalogue_error(const std::string& path, const CatalogueError& error);

// The index entry of a record: the product, found also by every other text of the record, each
// in its field.
IndexEntry index_entry(const CatalogueRecord& record);

// A product webhook's body (products/create, products/update: one product object as the
// Admin API writes it) read by the same rules as a products document.
struct ProductChange {
  std::optional<CatalogueRecord> active = {};  // the product to index
  std::string inactive_id = {};  // else: a draft or archived product, to take out
  bool deleted = false;          // inactive_id was deleted (products/delete), not set aside
  // Ids the product was known by before, to take out too: a product imported from the CSV
  // export is known by its handle until a webhook brings its numeric id.
  std::vector<std::string> superseded_ids = {};
};
// The change, or the error (its line counted in the body).
std::variant<ProductChange, CatalogueError> read_product_webhook(std::string_view body);

// The id of a products/delete body ({"id": ...}) as exact digits, or nothing.
std::optional<std::string> read_deleted_product_id(std::string_view body);

}  // namespace vantorell
