// What a catalogue file reads into: a merchant's product with every text it is searched by,
// the fault that stops a read, and the limits a read keeps to. The readers of each format
// build these; catalogue_file.h picks the reader.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "search/product.h"

namespace vantorell {

struct CatalogueRecord {
  // id: the JSON id's exact digits (else the handle); for CSV the handle. category: the last
  // segment of the product category, else the product type. Price and compare-at price come
  // from the cheapest variant; in stock when any variant is (a variant with no inventory
  // figure counts as in stock); the image is the first one.
  Product product;
  std::string vendor;
  std::vector<std::string> tags;  // trimmed, empty ones left out, in file order
  std::string product_type;
  // Every level of the product category, broadest first ("Furniture", "Chairs", ...).
  std::vector<std::string> category_levels;
  // The variants' SKUs and option values, each once, in file order; "Default Title" (the
  // value of a product without options) is left out.
  std::vector<std::string> skus;
  std::vector<std::string> option_values;
  // The description as plain text: tags removed, entities decoded, scripts and styles
  // dropped (see html_text.h).
  std::string description;

  friend bool operator==(const CatalogueRecord&, const CatalogueRecord&) = default;
};

struct CatalogueError {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the fault is not at a place in the text
  std::size_t column = 0;  // 1-based CSV cell; 0 for JSON and for whole-row faults

  friend bool operator==(const CatalogueError&, const CatalogueError&) = default;
};

// The records or the error that prevented them.
class CatalogueResult {
 public:
  CatalogueResult(std::vector<CatalogueRecord> records) : state_(std::move(records)) {}
  CatalogueResult(CatalogueError error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<std::vector<CatalogueRecord>>(state_); }
  explicit operator bool() const { return ok(); }
  std::vector<CatalogueRecord>& records() { return std::get<std::vector<CatalogueRecord>>(state_); }
  const std::vector<CatalogueRecord>& records() const {
    return std::get<std::vector<CatalogueRecord>>(state_);
  }
  const CatalogueError& error() const { return std::get<CatalogueError>(state_); }

 private:
  std::variant<std::vector<CatalogueRecord>, CatalogueError> state_;
};

// Where a reader hands each record as it is read, so that a large file is never held as
// records.
using CatalogueRecordSink = std::function<void(CatalogueRecord&&)>;

struct CatalogueLimits {
  std::size_t max_bytes = std::size_t{200} * 1024 * 1024;
  std::size_t max_rows = 1'000'000;  // CSV data rows, or JSON products
};

}  // namespace vantorell
