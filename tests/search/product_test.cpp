/*
 * Pins the exact text that write_search_hits produces for lists of hits, in the compact and the
 * pretty layout. Each table row pairs hits and a layout with the whole expected string, so member
 * order, number formatting, null and whitespace are all checked by one comparison. The product
 * comes from the first entry of the demo catalogue, so a change to that entry's data also has to
 * be made in the expected strings.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/placeholders.h"
#include "json/json_writer.h"
#include "search/catalogue.h"
#include "search/product.h"

namespace vantorell {
namespace {

std::string cdn_url(const std::string& path) {
  return "https://" + std::string(placeholders::kImageCdnHost) + path;
}

struct HitJsonCase {
  std::string name;
  std::vector<SearchHit> hits;
  JsonLayout layout;
  std::string json;
};

TEST(SearchHitJsonTest, WritesMembersInDeclarationOrder) {
  const Product headphones = demo_catalogue().at(0);
  const std::string image = cdn_url("/s/files/1/products/headphones.webp");
  // Changed on a copy, so the first two rows keep the 7999.0 compare-at price and the true stock
  // flag while the third expects null and false.
  Product no_compare_at = headphones;
  no_compare_at.compare_at_price.reset();
  no_compare_at.in_stock = false;

  // The last two rows hold the rule for an empty list: it is [] in both layouts, with no line
  // break inside the brackets even when pretty.
  const std::vector<HitJsonCase> cases = {
      {"compact hit",
       {{headphones, 16.0f, true}},
       JsonLayout::compact,
       R"([{"product":{"id":"prod_001","title":"Active Noise-Cancelling Wireless Headphones Pro",)"
       R"("handle":"anc-wireless-headphones-pro","category":"Audio & Electronics",)"
       R"("price":4999.0,"compare_at_price":7999.0,"in_stock":true,"image_url":")" +
           image + R"("},"score":16.0,"is_typo_match":true}])"},
      {"pretty hit",
       {{headphones, 10.0f, false}},
       JsonLayout::pretty,
       "[\n"
       "  {\n"
       "    \"product\": {\n"
       "      \"id\": \"prod_001\",\n"
       "      \"title\": \"Active Noise-Cancelling Wireless Headphones Pro\",\n"
       "      \"handle\": \"anc-wireless-headphones-pro\",\n"
       "      \"category\": \"Audio & Electronics\",\n"
       "      \"price\": 4999.0,\n"
       "      \"compare_at_price\": 7999.0,\n"
       "      \"in_stock\": true,\n"
       "      \"image_url\": \"" +
           image +
           "\"\n"
           "    },\n"
           "    \"score\": 10.0,\n"
           "    \"is_typo_match\": false\n"
           "  }\n"
           "]"},
      // The score is a 32-bit float: 0.1f is written "0.1", not as its 64-bit widening.
      {"absent compare-at price, fractional score",
       {{no_compare_at, 0.1f, false}},
       JsonLayout::compact,
       R"([{"product":{"id":"prod_001","title":"Active Noise-Cancelling Wireless Headphones Pro",)"
       R"("handle":"anc-wireless-headphones-pro","category":"Audio & Electronics",)"
       R"("price":4999.0,"compare_at_price":null,"in_stock":false,"image_url":")" +
           image + R"("},"score":0.1,"is_typo_match":false}])"},
      {"empty compact", {}, JsonLayout::compact, "[]"},
      {"empty pretty", {}, JsonLayout::pretty, "[]"},
  };
  for (const HitJsonCase& c : cases) {
    EXPECT_EQ(write_search_hits(c.hits, c.layout), c.json) << "case: " << c.name;
  }
}

}  // namespace
}  // namespace vantorell
