/*
 * Writes products and search hits as JSON. The two void functions append one object to a writer
 * the caller owns, so a product nests in a hit and a hit in an array. The two string functions
 * create the writer, open the outer value, loop over the hits and take the finished text.
 */
#include "search/product.h"

#include <cstdint>

#include <string>
#include <vector>

namespace vantorell {

void write_product(JsonWriter& out, const Product& product) {
  out.begin_object();
  out.member("id", product.id);
  out.member("title", product.title);
  out.member("handle", product.handle);
  out.member("category", product.category);
  out.member("price", product.price);
  out.key("compare_at_price");
  if (product.compare_at_price) {
    out.f64(*product.compare_at_price);
  } else {
    out.null();
  }
  out.member("in_stock", product.in_stock);
  out.member("image_url", product.image_url);
  out.end_object();
}

void write_search_hit(JsonWriter& out, const SearchHit& hit) {
  out.begin_object();
  // The key stays open until write_product supplies its object as the value.
  out.key("product");
  write_product(out, hit.product);
  out.member("score", hit.score);
  out.member("is_typo_match", hit.is_typo_match);
  out.end_object();
}

std::string write_search_hits(const std::vector<SearchHit>& hits, JsonLayout layout) {
  JsonWriter out(layout);
  out.begin_array();
  for (const SearchHit& hit : hits) write_search_hit(out, hit);
  out.end_array();
  return out.take();
}

// `total` is written as given, not derived from `hits`: 57 matches with a slice of 10 give
// "total":57 and ten hits.
std::string write_search_page(std::size_t total, const std::vector<SearchHit>& hits,
                              JsonLayout layout) {
  JsonWriter out(layout);
  out.begin_object();
  out.member("total", static_cast<std::uint64_t>(total));
  out.key("hits");
  out.begin_array();
  for (const SearchHit& hit : hits) write_search_hit(out, hit);
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace vantorell
