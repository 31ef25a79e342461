// What the CSV and JSON readers share: the rules that must read the same in both formats
// (prices, status, category, tags, the cheapest variant). Knows neither reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalogue_record.h"

namespace vantorell::catalog_internal {

// A price as Shopify writes it: digits, optionally a point and digits ("1499", "1499.00").
// Nothing for a sign, spaces, an exponent or any other form.
std::optional<double> parse_price(std::string_view text);

enum class ProductStatus { kActive, kDraft, kArchived };
// "active", "draft" or "archived"; the empty text is active. Nothing for anything else.
std::optional<ProductStatus> parse_status(std::string_view text);

// The last segment of a taxonomy path ("Apparel > Clothing > Shirts" → "Shirts"), else the
// product type.
std::string category_of(std::string_view taxonomy_path, std::string_view product_type);
// Every segment of a taxonomy path, trimmed, empty ones left out, broadest first.
std::vector<std::string> category_levels(std::string_view taxonomy_path);

// Appends `value` (trimmed) unless it is empty, already there, or "Default Title", the
// option value of a product that has no options.
void append_distinct(std::string_view value, std::vector<std::string>& values);

// Comma-separated tags, each trimmed of spaces and tabs, empty ones left out.
void append_tags(std::string_view comma_separated, std::vector<std::string>& tags);
std::string trim_spaces(std::string_view text);

// A value from the file as an error message shows it: in backquotes, cut to a few dozen bytes
// at a UTF-8 boundary, so a hostile cell cannot blow up the message.
std::string shown(std::string_view value);

// The 1-based line of the byte at `offset`.
std::size_t line_at(std::string_view text, std::size_t offset);

// The variants of one product, as they come.
class VariantTally {
 public:
  // The first of equally cheap variants keeps its compare-at price.
  void add(double price, std::optional<double> compare_at_price, bool in_stock);
  bool empty() const { return count_ == 0; }
  // Price, compare-at price and stock onto the product.
  void apply(Product& product) const;

 private:
  std::size_t count_ = 0;
  double price_ = 0.0;
  std::optional<double> compare_at_price_;
  bool in_stock_ = false;
};

// The size limit as messages name it ("200 MB").
std::string describe_byte_limit(std::size_t bytes);

}  // namespace vantorell::catalog_internal
