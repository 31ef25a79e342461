/*
 * Pins the demo catalogue to three listed products, building their image URLs from the same
 * placeholder host constant, so a changed host alters only the prefix of the expected URLs.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/placeholders.h"
#include "search/catalogue.h"

namespace vantorell {
namespace {

// The path must begin with a slash, since nothing is put between host and path.
std::string cdn_url(const std::string& path) {
  return "https://" + std::string(placeholders::kImageCdnHost) + path;
}

TEST(DemoCatalogueTest, HoldsTheThreeListedProductsInIndexingOrder) {
  const std::vector<Product> expected = {
      {"prod_001", "Active Noise-Cancelling Wireless Headphones Pro", "anc-wireless-headphones-pro",
       "Audio & Electronics", 4999.0, 7999.0, true, cdn_url("/s/files/1/products/headphones.webp")},
      {"prod_002", "Breathable Knit Orthopedic Running Sneakers", "orthopedic-running-sneakers",
       "Footwear", 2499.0, 3999.0, true, cdn_url("/s/files/1/products/sneakers.webp")},
      {"prod_003", "Smart Ergonomic Stainless Steel Water Bottle 1L", "ergonomic-steel-bottle-1l",
       "Home & Fitness", 1299.0, 1999.0, true, cdn_url("/s/files/1/products/bottle.webp")},
  };
  // Vector equality also fails on a missing, extra or reordered product.
  EXPECT_EQ(demo_catalogue(), expected);
}

}  // namespace
}  // namespace vantorell
