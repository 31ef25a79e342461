// Shopify's catalogue as a bulk operation exports it: the query that asks for products with
// their variants and images, the JSONL it answers rebuilt into products (each child line
// names its product in `__parentId`), and a product turned back into productSet's input.
// Pure: text in, values out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json_writer.h"

namespace vantorell {

// The bulk query: every product with its options, variants and images.
extern const std::string_view kBulkProductsQuery;

// One product as exported: its own line's members, with "variants" and "images" arrays of its
// children's lines (without `__parentId`) in the order the export gave them.
struct ExportedProduct {
  std::string id;  // "gid://shopify/Product/…"
  std::string handle;
  std::string title;
  Json product;
};

struct BulkExportFault {
  std::size_t line = 0;  // 1-based; 0 when the fault is not one line's
  std::string why;
};

// The products of an export, in the order of their lines; all or nothing. A line that is
// not a JSON object, a product without an id or handle, a child naming no product of the
// export or of a kind the query does not ask for is a fault.
std::variant<std::vector<ExportedProduct>, BulkExportFault> rebuild_products(
    std::string_view jsonl);

// productSet's ProductSetInput for an exported product: its fields, its options and its
// variants (by option values, price, compare-at price, SKU, barcode), so that it is
// created again, or updated to what was exported, under its handle. Images are not sent.
Json product_set_input(const Json& product);

}  // namespace vantorell
