// A bulk operation's JSONL rebuilt into products, and a product turned back into productSet's
// input: the line orders and faults an export can hold.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "shopify/bulk_products.h"

namespace vantorell {
namespace {

// The three constants form one family: the variant and the image name this product's id in
// __parentId. Each is a single line without a line break, so a test can join them in whatever
// order it needs.
constexpr const char* kTee =
    R"({"id":"gid://shopify/Product/1","handle":"tee","title":"Tee","options":[{"name":"Size","position":1,"values":["S"]}]})";
constexpr const char* kVariant =
    R"({"id":"gid://shopify/ProductVariant/11","price":"9.00","selectedOptions":[{"name":"Size","value":"S"}],"__parentId":"gid://shopify/Product/1"})";
constexpr const char* kImage =
    R"({"id":"gid://shopify/ProductImage/5","url":"https://cdn/x.jpg","__parentId":"gid://shopify/Product/1"})";

TEST(BulkProducts, ChildrenJoinTheirProductWhateverTheLineOrder) {
  // The second text puts both children ahead of their product, ends lines with CRLF and leaves the
  // last line unterminated. Joining therefore cannot rely on having met the parent first.
  for (const std::string& jsonl : {std::string(kTee) + "\n" + kVariant + "\n" + kImage + "\n",
                                   std::string(kImage) + "\r\n" + kVariant + "\r\n" + kTee}) {
    auto rebuilt = rebuild_products(jsonl);
    ASSERT_TRUE(std::holds_alternative<std::vector<ExportedProduct>>(rebuilt)) << jsonl;
    const auto& products = std::get<std::vector<ExportedProduct>>(rebuilt);
    ASSERT_EQ(products.size(), 1u) << jsonl;
    EXPECT_EQ(products[0].handle, "tee");
    ASSERT_EQ(products[0].product["variants"].size(), 1u) << jsonl;
    // The link to the parent serves the join and must not stay in the rebuilt variant.
    EXPECT_FALSE(products[0].product["variants"][0].contains("__parentId"));
    EXPECT_EQ(products[0].product["images"][0]["url"], "https://cdn/x.jpg");
  }
  EXPECT_TRUE(std::get<std::vector<ExportedProduct>>(rebuild_products("")).empty());
}

TEST(BulkProducts, AFaultNamesItsLine) {
  const struct {
    std::string jsonl;
    std::size_t line;
    std::string why;
  } cases[] = {
      {std::string(kTee) + "\n{\"id\":", 2, "at line 1"},
      {"[1]", 1, "not a JSON object"},
      {R"({"id":"gid://shopify/Product/1","title":"No handle"})", 1, "the product has no handle"},
      {R"({"id":"gid://shopify/Collection/1","handle":"c"})", 1, "is not a product"},
      {std::string(kTee) + "\n" + kTee, 2, "appears twice"},
      {std::string(kTee) + "\n" + R"({"id":"x","__parentId":7})", 2, "__parentId is not a string"},
      {std::string(kTee) + "\n" +
           R"({"id":"gid://shopify/Metafield/3","__parentId":"gid://shopify/Product/1"})",
       2, "neither a variant nor an image"},
      {kVariant, 1, "names no product"},
  };
  for (const auto& c : cases) {
    auto rebuilt = rebuild_products(c.jsonl);
    ASSERT_TRUE(std::holds_alternative<BulkExportFault>(rebuilt)) << c.jsonl;
    const BulkExportFault& fault = std::get<BulkExportFault>(rebuilt);
    EXPECT_EQ(fault.line, c.line) << c.jsonl;
    EXPECT_NE(fault.why.find(c.why), std::string::npos) << c.jsonl << " → " << fault.why;
  }
}

TEST(BulkProducts, OptionsAndVariantsAreSentTogetherOrNotAtAll) {
  auto rebuilt = rebuild_products(std::string(kTee) + "\n" + kVariant);
  const Json& tee = std::get<std::vector<ExportedProduct>>(rebuilt)[0].product;
  const Json input = product_set_input(tee);
  // The export lists option values as plain strings, while the input wants objects: "S" becomes
  // {"name":"S"}. A variant's selectedOptions likewise turn from name and value into optionName
  // and name.
  EXPECT_EQ(input["productOptions"],
            Json::parse(R"([{"name":"Size","position":1,"values":[{"name":"S"}]}])"));
  EXPECT_EQ(input["variants"],
            Json::parse(R"([{"price":"9.00","optionValues":[{"optionName":"Size","name":"S"}]}])"));
  // A product exported without variants keeps Shopify's own when it is set again.
  auto alone = rebuild_products(kTee);
  const Json bare = product_set_input(std::get<std::vector<ExportedProduct>>(alone)[0].product);
  // kTee does list a Size option, but without a variant both keys must be left out, not sent as
  // empty arrays.
  EXPECT_FALSE(bare.contains("productOptions"));
  EXPECT_FALSE(bare.contains("variants"));
  EXPECT_EQ(bare["handle"], "tee");
}

}  // namespace
}  // namespace vantorell
