// A catalogue product, a search hit, and their JSON forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json/json_writer.h"

namespace vantorell {

struct Product {
  std::string id;
  std::string title;
  std::string handle;
  std::string category;
  double price = 0.0;
  std::optional<double> compare_at_price;
  bool in_stock = false;
  std::string image_url;

  friend bool operator==(const Product&, const Product&) = default;
};

struct SearchHit {
  Product product;  // a copy, never a reference into the catalogue
  float score = 0.0f;
  bool is_typo_match = false;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// JSON forms, members in declaration order; an absent compare-at price is written as null
// and the score as a 32-bit float.
void write_product(JsonWriter& out, const Product& product);
void write_search_hit(JsonWriter& out, const SearchHit& hit);
// The hits as a JSON array, in the given order.
std::string write_search_hits(const std::vector<SearchHit>& hits, JsonLayout layout);
// {"total":N,"hits":[...]}: how many products matched in all, and the hits of one slice.
std::string write_search_page(std::size_t total, const std::vector<SearchHit>& hits,
                              JsonLayout layout);

}  // namespace vantorell
