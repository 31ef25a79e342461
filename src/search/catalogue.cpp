/*
 * Builds the fixed demo products afresh on each call, with image addresses put together from the
 * placeholder CDN host.
 */
#include "search/catalogue.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/placeholders.h"

namespace vantorell {

namespace {

std::string image_url(std::string_view path) {
  // Nothing is put between host and path, so the path must bring its own leading slash.
  std::string url = "https://";
  url += placeholders::kImageCdnHost;
  url += path;
  return url;
}

}  // namespace

std::vector<Product> demo_catalogue() {
  // The order of the entries is the indexing order.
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

}  // namespace vantorell
