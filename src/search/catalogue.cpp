#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/placeholders.h"
#include "search/inverted_index.h"

namespace vantorell {

namespace {

std::string image_url(std::string_view path) {
  std::string url = "https://";
  url += placeholders::kImageCdnHost;
  url += path;
  return url;
}

}  // namespace

std::vector<Product> demo_catalogue() {
  return {
      {"prod_001", "Active Noise-Cancelling Wireless Headphones Pro", "anc-wireless-headphones-pro",
       "Audio & Electronics", 4999.0, 7999.0, true,
       image_url("/s/files/1/products/headphones.webp")},
      {"prod_002", "Breathable Knit Orthopedic Running Sneakers", "orthopedic-running-sneakers",
       "Footwear", 2499.0, 3999.0, true, image_url("/s/files/1/products/sneakers.webp")},
      {"prod_003", "Smart Ergonomic Stainless Steel Water Bottle 1L", "ergonomic-steel-bottle-1l",
       "Home & Fitness", 1299.0, 1999.0, true, image_url("/s/files/1/products/bottle.webp")},
  };
}

InvertedIndex build_index(std::vector<Product> products) {
  InvertedIndex index;
  for (Product& product : products) index.index_product(std::move(product));
  index.trie_.compact();
  return index;
}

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

}  // namespace vantorell
