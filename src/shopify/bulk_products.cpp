/*
 * Holds the bulk query for a shop's products, rebuilds whole products from the JSONL it yields,
 * and turns a rebuilt product into productSet input. The export is flat: a variant or image comes
 * on its own line and names its product in __parentId. Rebuilding therefore takes two passes, one
 * that parses lines and sets children aside, and one that attaches them by product id. The first
 * fault ends the work and is returned with its line number in place of the products.
 */
#include "shopify/bulk_products.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "json/json_reader.h"

namespace vantorell {

// Three connections (products, variants, images) at a depth of two, within what Shopify's
// bulk queries accept; the fields are those productSet can put back, and the images' for
// the record.
const std::string_view kBulkProductsQuery = R"({
  products {
    edges {
      node {
        id handle title descriptionHtml vendor productType status tags
        options { name position values }
        variants {
          edges {
            node {
              id title sku barcode price compareAtPrice position taxable inventoryPolicy
              selectedOptions { name value }
            }
          }
        }
        images { edges { node { id url altText width height } } }
      }
    }
  }
})";

namespace {

// A missing member, a null and a value of another type all read as empty, so callers need only
// check the string.
std::string text_of(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies `name` from `from` to `to` when it is there and not null.
void copy_member(const Json& from, Json& to, const char* name) {
  // Skipping null leaves the member out of the input altogether: a variant with a null
  // compareAtPrice gets no such member.
  const auto it = from.find(name);
  if (it != from.end() && !it->is_null()) to[name] = *it;
}

}  // namespace

// Products come back in the order of their own lines, and each one's variants and images in the
// order of theirs.
std::variant<std::vector<ExportedProduct>, BulkExportFault> rebuild_products(
    std::string_view jsonl) {
  std::vector<ExportedProduct> products;
  std::unordered_map<std::string, std::size_t> index_of;
  // Children may come before their product in a future export; they are attached at the end.
  struct Child {
    // Kept because a missing parent or an unknown kind of child shows only in the second pass,
    // when the line itself is gone.
    std::size_t line;
    std::string parent;
    Json value;
  };
  std::vector<Child> children;
  std::size_t number = 0;
  while (!jsonl.empty()) {
    const std::size_t end = jsonl.find('\n');
    std::string_view line = jsonl.substr(0, end);
    jsonl.remove_prefix(end == std::string_view::npos ? jsonl.size() : end + 1);
    // Counted before blank lines are skipped, so a fault's number matches the line in the export.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    JsonResult<Json> parsed = read_json(line);
    if (!parsed) return BulkExportFault{number, parsed.error().message_with_position()};
    if (!parsed.value().is_object()) return BulkExportFault{number, "not a JSON object"};
    Json value = std::move(parsed.value());
    const auto parent = value.find("__parentId");
    if (parent != value.end()) {
      if (!parent->is_string()) return BulkExportFault{number, "__parentId is not a string"};
      // Copied out before the erase below, which invalidates the iterator. The erase keeps the
      // export's link member out of the stored child.
      std::string parent_id = parent->get<std::string>();
      value.erase("__parentId");
      children.push_back({number, std::move(parent_id), std::move(value)});
      continue;
    }
    ExportedProduct product;
    product.id = text_of(value, "id");
    product.handle = text_of(value, "handle");
    product.title = text_of(value, "title");
    if (!product.id.starts_with("gid://shopify/Product/")) {
      return BulkExportFault{number, "a line without __parentId is not a product"};
    }
    if (product.handle.empty()) return BulkExportFault{number, "the product has no handle"};
    // The size before push_back is the index this product will get. An index stays valid while the
    // vector grows, where a pointer to an element would not.
    if (!index_of.emplace(product.id, products.size()).second) {
      return BulkExportFault{number, "product " + product.id + " appears twice"};
    }
    // Both lists are set even for a product without children, so later readers find an array, and
    // the second pass has one to append to.
    value["variants"] = Json::array();
    value["images"] = Json::array();
    product.product = std::move(value);
    products.push_back(std::move(product));
  }
  for (Child& child : children) {
    const auto found = index_of.find(child.parent);
    if (found == index_of.end()) {
      return BulkExportFault{child.line, "__parentId " + child.parent + " names no product"};
    }
    const std::string id = text_of(child.value, "id");
    const char* list = id.starts_with("gid://shopify/ProductVariant/") ? "variants"
                       : id.starts_with("gid://shopify/ProductImage/") ||
                               id.starts_with("gid://shopify/MediaImage/")
                           ? "images"
                           : nullptr;
    if (list == nullptr) {
      return BulkExportFault{child.line, "a child that is neither a variant nor an image"};
    }
    products[found->second].product[list].push_back(std::move(child.value));
  }
  return products;
}

// Builds the input from a product as rebuild_products leaves it. The product's id and images are
// not carried over, nor are the variants' ids and titles; the handle is what still identifies the
// product.
Json product_set_input(const Json& product) {
  Json input = Json::object();
  for (const char* name :
       {"handle", "title", "descriptionHtml", "vendor", "productType", "status", "tags"}) {
    copy_member(product, input, name);
  }
  const auto options = product.find("options");
  const auto variants = product.find("variants");
  // Shopify takes options and variants together or not at all.
  if (options == product.end() || !options->is_array() || options->empty() ||
      variants == product.end() || !variants->is_array() || variants->empty()) {
    return input;
  }
  Json product_options = Json::array();
  for (const Json& option : *options) {
    if (!option.is_object()) continue;
    Json set = Json::object();
    copy_member(option, set, "name");
    copy_member(option, set, "position");
    Json values = Json::array();
    if (const auto given = option.find("values"); given != option.end() && given->is_array()) {
      // Each plain value becomes an object: ["S", "M"] turns into [{"name": "S"}, {"name": "M"}].
      for (const Json& value : *given) values.push_back(Json{{"name", value}});
    }
    set["values"] = std::move(values);
    product_options.push_back(std::move(set));
  }
  Json variant_inputs = Json::array();
  for (const Json& variant : *variants) {
    if (!variant.is_object()) continue;
    Json set = Json::object();
    for (const char* name :
         {"price", "compareAtPrice", "sku", "barcode", "position", "taxable", "inventoryPolicy"}) {
      copy_member(variant, set, name);
    }
    Json option_values = Json::array();
    if (const auto selected = variant.find("selectedOptions");
        selected != variant.end() && selected->is_array()) {
      for (const Json& chosen : *selected) {
        if (!chosen.is_object()) continue;
        // The names shift here: {"name": "Size", "value": "M"} becomes {"optionName": "Size",
        // "name": "M"}. "name" now holds the value, matching the "name" of an entry in that
        // option's "values" above.
        option_values.push_back(
            Json{{"optionName", chosen.value("name", "")}, {"name", chosen.value("value", "")}});
      }
    }
    set["optionValues"] = std::move(option_values);
    variant_inputs.push_back(std::move(set));
  }
  // Set together at the end, so the early return above leaves an input with neither list.
  input["productOptions"] = std::move(product_options);
  input["variants"] = std::move(variant_inputs);
  return input;
}

}  // namespace vantorell
