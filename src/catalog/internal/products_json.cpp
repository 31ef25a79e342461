// A products JSON document, read through nlohmann's SAX parser so that only one product's
// values are held at a time.
#include "catalog/internal/products_json.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/html_text.h"
#include "catalog/internal/catalogue_parts.h"
#include "json/json_writer.h"

namespace vantorell::catalog_internal {

namespace {

// A document starting with `{` is expected in the Admin API's form, one starting with `[` as
// the bare list some exports and fixtures hold; each fault names the form that was expected.
constexpr std::string_view kShapeMessage = "expected an object with a \"products\" list";
constexpr std::string_view kListShapeMessage = "expected a list of product objects";

// Hands the text to nlohmann byte by byte while counting the bytes it has taken, so that
// the handler knows where each value starts: the parser reports a `{` as soon as it has
// read it.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_ = nullptr;
  std::size_t* taken_ = nullptr;
};

// Why a product's value is refused, or nothing.
using Fault = std::optional<std::string>;

std::string shown_json(const Json& value) {
  return value.is_string() ? shown(value.get_ref<const std::string&>()) : shown(value.dump());
}

const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Fault read_text(const Json& object, std::string_view name, std::string& out) {
  const Json* value = member(object, name);
  if (!value) return std::nullopt;
  if (!value->is_string()) return std::string(name) + " is not a text: " + shown_json(*value);
  out = value->get<std::string>();
  return std::nullopt;
}

// Admin API money is a decimal text; a bare number is taken too.
std::optional<double> price_value(const Json& value) {
  if (value.is_string()) return parse_price(value.get_ref<const std::string&>());
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_float() && value.get<double>() >= 0.0) return value.get<double>();
  return std::nullopt;
}

Fault read_variant(const Json& variant, VariantTally& variants, CatalogueRecord& record) {
  if (!variant.is_object()) return "a variant is not an object: " + shown_json(variant);
  const Json* price_json = member(variant, "price");
  if (!price_json) return std::string("a variant has no price");
  const std::optional<double> price = price_value(*price_json);
  if (!price) return "price is not a decimal number: " + shown_json(*price_json);

  std::optional<double> compare_at_price;
  const Json* compare_json = member(variant, "compare_at_price");
  if (compare_json &&
      !(compare_json->is_string() && compare_json->get_ref<const std::string&>().empty())) {
    compare_at_price = price_value(*compare_json);
    if (!compare_at_price) {
      return "compare_at_price is not a decimal number: " + shown_json(*compare_json);
    }
  }

  bool in_stock = true;  // nothing said about inventory: not tracked, so buyable
  const auto available = variant.find("available");
  if (available != variant.end()) {
    if (!available->is_boolean())
      return "available is not true or false: " + shown_json(*available);
    in_stock = available->get<bool>();
  } else {
    std::string policy;
    if (Fault f = read_text(variant, "inventory_policy", policy)) return f;
    if (!policy.empty() && policy != "deny" && policy != "continue") {
      return "inventory_policy is neither deny nor continue: " + shown(policy);
    }
    const Json* quantity = member(variant, "inventory_quantity");
    if (quantity && !quantity->is_number_integer()) {
      return "inventory_quantity is not a whole number: " + shown_json(*quantity);
    }
    // An explicit null inventory_management is the Admin API's "not tracked".
    const auto management = variant.find("inventory_management");
    const bool untracked = management != variant.end() && management->is_null();
    if (quantity && !untracked) {
      const bool positive = quantity->is_number_unsigned() ? quantity->get<std::uint64_t>() > 0
                                                           : quantity->get<std::int64_t>() > 0;
      in_stock = positive || policy == "continue";
    }
  }
  variants.add(*price, compare_at_price, in_stock);

  std::string sku;
  if (Fault f = read_text(variant, "sku", sku)) return f;
  append_distinct(sku, record.skus);
  for (const std::string_view option : {"option1", "option2", "option3"}) {
    std::string value;
    if (Fault f = read_text(variant, option, value)) return f;
    append_distinct(value, record.option_values);
  }
  return std::nullopt;
}

Fault read_image(const Json& product, std::string& image_url) {
  const Json* images = member(product, "images");
  if (images) {
    if (!images->is_array()) return "images is not a list: " + shown_json(*images);
    if (!images->empty()) {
      if (!images->front().is_object())
        return "an image is not an object: " + shown_json(images->front());
      return read_text(images->front(), "src", image_url);
    }
  }
  const Json* image = member(product, "image");
  if (!image) return std::nullopt;
  if (!image->is_object()) return "image is not an object: " + shown_json(*image);
  return read_text(*image, "src", image_url);
}

// One product object onto a record; `active` says whether it is returned.
// `raw_id`: the id's text as written when it was read as a floating-point number.
Fault read_product(const Json& object, CatalogueRecord& record, bool& active,
                   const std::string& raw_id) {
  Product& product = record.product;
  if (Fault f = read_text(object, "title", product.title)) return f;
  if (product.title.empty()) return std::string("the product has no title");
  if (Fault f = read_text(object, "handle", product.handle)) return f;

  const Json* id = member(object, "id");
  if (!id) {
    product.id = product.handle;
  } else if (id->is_number_unsigned()) {
    // Exact: nlohmann keeps integers up to 2^64 - 1 as integers, never through a double.
    product.id = std::to_string(id->get<std::uint64_t>());
  } else if (id->is_string() && !id->get_ref<const std::string&>().empty()) {
    product.id = id->get<std::string>();
  } else {
    return "id is neither a whole number nor a text: " +
           (id->is_number_float() && !raw_id.empty() ? shown(raw_id) : shown_json(*id));
  }
  if (product.id.empty()) return std::string("the product has neither id nor handle");

  std::string status;
  if (Fault f = read_text(object, "status", status)) return f;
  const std::optional<ProductStatus> parsed_status = parse_status(status);
  if (!parsed_status) return "unknown status " + shown(status);
  active = *parsed_status == ProductStatus::kActive;

  if (Fault f = read_text(object, "product_type", record.product_type)) return f;
  product.category = category_of("", record.product_type);
  record.product_type = trim_spaces(record.product_type);
  std::string body_html;
  if (Fault f = read_text(object, "body_html", body_html)) return f;
  record.description = html_to_text(body_html);
  if (Fault f = read_text(object, "vendor", record.vendor)) return f;

  if (const Json* tags = member(object, "tags")) {
    if (tags->is_string()) {
      append_tags(tags->get_ref<const std::string&>(), record.tags);
    } else if (tags->is_array()) {
      for (const Json& tag : *tags) {
        if (!tag.is_string()) return "a tag is not a text: " + shown_json(tag);
        append_tags(tag.get_ref<const std::string&>(), record.tags);
      }
    } else {
      return "tags are neither a text nor a list of texts: " + shown_json(*tags);
    }
  }

  const Json* variants = member(object, "variants");
  if (!variants || !variants->is_array() || variants->empty()) {
    return std::string("the product has no variants");
  }
  VariantTally tally;
  for (const Json& variant : *variants) {
    if (Fault f = read_variant(variant, tally, record)) return f;
  }
  tally.apply(product);
  return read_image(object, product.image_url);
}

// The SAX handler: routes the document's outline itself and builds a value only for the
// product being read.
class ProductsHandler {
 public:
  ProductsHandler(std::string_view text, const CatalogueLimits& limits)
      : text_(text), limits_(limits) {}

  std::size_t* taken() { return &taken_; }
  std::optional<CatalogueError>& error() { return error_; }
  std::vector<CatalogueRecord>& records() { return records_; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(Json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
  bool number_float(Json::number_float_t value, const std::string& raw) {
    // An id is reported as written (1e3, 123456789012345678901234), never as a double.
    if (building() && stack_.size() == 1 && key_ == "id") raw_id_ = raw;
    return scalar(value);
  }
  bool string(std::string& value) { return scalar(std::move(value)); }
  bool binary(Json::binary_t&) { return fail_here("binary values are not JSON"); }

  bool key(std::string& name) {
    if (building()) {
      key_ = std::move(name);
    } else if (depth_ == 1) {
      top_key_ = std::move(name);
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (building()) return open(Json::object());
    switch (route(Kind::kObject)) {
      case Place::kTop:
        top_start_ = taken_ - 1;
        break;
      case Place::kProduct:
        product_start_ = taken_ - 1;
        product_ = Json::object();
        stack_.push_back(&product_);
        break;
      case Place::kFailed:
        return false;
      default:
        break;
    }
    ++depth_;
    return true;
  }

  bool end_object() {
    if (building()) {
      stack_.pop_back();
      if (building()) return true;
      --depth_;
      return finish_product();
    }
    if (--depth_ == 0 && !saw_products_) return fail_at(top_start_, std::string(kShapeMessage));
    return true;
  }

  bool start_array(std::size_t) {
    if (building()) return open(Json::array());
    const Place place = route(Kind::kArray);
    if (place == Place::kFailed) return false;
    if (place == Place::kProducts) {
      saw_products_ = true;
      in_products_ = true;
      products_depth_ = depth_ + 1;
    }
    ++depth_;
    return true;
  }

  bool end_array() {
    if (building()) {
      stack_.pop_back();
      return true;
    }
    if (--depth_ + 1 == products_depth_) in_products_ = false;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_read,
                   const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ...
    // ; last read: '...'": our own line gives the place, so only the reason is kept. What was
    // last read can be most of a hostile file, and need not be UTF-8.
    std::string what = e.what();
    const std::size_t column = what.find(", column ");
    const std::size_t reason = column == std::string::npos ? column : what.find(": ", column);
    if (reason != std::string::npos) what.erase(0, reason + 2);
    const std::string echo = "; last read: '" + last_read + "'";
    if (const std::size_t at = what.find(echo); at != std::string::npos)
      what.erase(at, echo.size());
    return fail_at(position == 0 ? 0 : position - 1, "invalid JSON: " + what);
  }

 private:
  enum class Kind { kObject, kArray, kScalar };
  enum class Place { kTop, kProducts, kProduct, kElsewhere, kFailed };

  bool building() const { return !stack_.empty(); }

  // Where a value that is not inside a product belongs; refuses a document of another shape.
  Place route(Kind kind) {
    const std::size_t here = taken_ == 0 ? 0 : taken_ - 1;
    if (depth_ == 0) {
      // The first byte decided which form is expected: a list is the products themselves.
      if (kind == Kind::kArray) return Place::kProducts;
      if (kind != Kind::kObject) return refuse(here, std::string(kShapeMessage));
      return Place::kTop;
    }
    if (depth_ == 1 && !in_products_ && top_key_ == "products") {
      if (kind != Kind::kArray || saw_products_) return refuse(here, std::string(kShapeMessage));
      return Place::kProducts;
    }
    if (in_products_ && depth_ == products_depth_) {
      if (++products_ > limits_.max_rows) {
        return refuse(here, "more than " + std::to_string(limits_.max_rows) + " products");
      }
      if (kind != Kind::kObject) {
        return refuse(here, products_depth_ == 1 ? std::string(kListShapeMessage)
                                                 : std::string("a product is not an object"));
      }
      return Place::kProduct;
    }
    return Place::kElsewhere;
  }

  Place refuse(std::size_t offset, std::string message) {
    fail_at(offset, std::move(message));
    return Place::kFailed;
  }

  bool scalar(Json value) {
    if (building()) {
      add(std::move(value));
      return true;
    }
    return route(Kind::kScalar) != Place::kFailed;
  }

  Json* add(Json value) {
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool open(Json container) {
    // Nothing Shopify writes nests this deep; a hostile document could nest far deeper.
    constexpr std::size_t kMaxProductDepth = 32;
    if (stack_.size() >= kMaxProductDepth)
      return fail_at(product_start_, "the product nests too deeply");
    stack_.push_back(add(std::move(container)));
    return true;
  }

  bool finish_product() {
    CatalogueRecord record;
    bool active = true;
    if (Fault f = read_product(product_, record, active, raw_id_))
      return fail_at(product_start_, std::move(*f));
    // Two products of one id would leave the index naming one by the other's words.
    const auto [first, inserted] =
        line_of_id_.emplace(record.product.id, line_at(text_, product_start_));
    if (!inserted) {
      return fail_at(product_start_, "product id " + shown(record.product.id) +
                                         " appears twice (first at line " +
                                         std::to_string(first->second) + ")");
    }
    if (active) records_.push_back(std::move(record));
    product_ = Json();
    raw_id_.clear();
    return true;
  }

  bool fail_at(std::size_t offset, std::string message) {
    if (!error_) error_ = CatalogueError{std::move(message), line_at(text_, offset), 0};
    return false;
  }
  bool fail_here(std::string message) {
    return fail_at(taken_ == 0 ? 0 : taken_ - 1, std::move(message));
  }

  const std::string_view text_;
  const CatalogueLimits limits_;

  std::size_t taken_ = 0;  // bytes the parser has read
  std::size_t depth_ = 0;  // objects and lists open outside the product being built
  std::string top_key_;    // the member of the top object being read
  std::size_t top_start_ = 0;
  bool saw_products_ = false;
  bool in_products_ = false;
  std::size_t products_depth_ = 0;  // 1 in a bare list, 2 under "products"
  std::size_t products_ = 0;

  Json product_;
  std::size_t product_start_ = 0;
  std::vector<Json*> stack_;  // the open values of product_, innermost last
  std::string key_;

  std::string raw_id_;  // the product's id as written, when it is a floating-point number
  std::unordered_map<std::string, std::size_t> line_of_id_;

  std::vector<CatalogueRecord> records_;
  std::optional<CatalogueError> error_;
};

}  // namespace

CatalogueResult read_products_json(std::string_view text, const CatalogueLimits& limits) {
  ProductsHandler handler(text, limits);
  const CountingIterator begin(text.data(), handler.taken());
  const CountingIterator end(text.data() + text.size(), handler.taken());
  const bool parsed = Json::sax_parse(begin, end, &handler);
  if (handler.error()) return std::move(*handler.error());
  if (!parsed) return CatalogueError{"invalid JSON"};
  return std::move(handler.records());
}

}  // namespace vantorell::catalog_internal
