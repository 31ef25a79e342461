// Units sold per product over the last 90 days, the tie-break of a merchant's search: kept
// from the orders as they come and go out of the window, each order counted once however
// often it is updated.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/catalogue_record.h"
#include "rto/order.h"
#include "search/product.h"

namespace vantorell {

// Which catalogue product an order line is: its product id when the catalogue has it, else
// the product with that SKU, else the product with that title (case aside), else the title
// before its last " - " (the export's "Title - Variant"). The first product holding a SKU or
// title wins.
class ProductKeys {
 public:
  void add(const Product& product, const std::vector<std::string>& skus);
  void add(const CatalogueRecord& record) { add(record.product, record.skus); }
  // The product's id, or empty when no product matches.
  std::string product_of(const OrderLine& line) const;

 private:
  std::unordered_map<std::string, std::string> ids_;     // id → id
  std::unordered_map<std::string, std::string> skus_;    // SKU → id
  std::unordered_map<std::string, std::string> titles_;  // folded title → id
};

class SalesWindow {
 public:
  static constexpr std::int64_t kWindowSeconds = 90 * 24 * 3600;

  // A product whose total changed, and its total now.
  using Changes = std::vector<std::pair<std::string, std::uint64_t>>;

  // Counts `row` at `now` in place of what it counted before: an order placed less than
  // kWindowSeconds before `now`, not cancelled, adds its lines' units to their products.
  Changes record(const OrderRow& row, std::int64_t now, const ProductKeys& keys);
  // Drops the orders placed kWindowSeconds or more before `now`.
  Changes expire(std::int64_t now);
  // Counts for a product just added to `keys` the lines of the orders in the window that
  // named no product when they were counted and name this one by its id, a SKU or its
  // title. Costs the number of such lines, not the number of orders.
  Changes adopt(const Product& product, const std::vector<std::string>& skus,
                const ProductKeys& keys);
  Changes adopt(const CatalogueRecord& record, const ProductKeys& keys) {
    return adopt(record.product, record.skus, keys);
  }

  const std::unordered_map<std::string, std::uint64_t>& units() const { return units_; }
  std::uint64_t units_of(std::string_view product_id) const;

 private:
  struct Counted {
    std::int64_t created_at = 0;
    std::vector<std::pair<std::string, std::uint64_t>> units;  // by product
    std::vector<OrderLine> unmatched;                          // lines that named no product
  };
  void uncount(const std::string& order_id, const Counted& counted, Changes& changes);
  void count_line(Counted& counted, std::string id, std::uint64_t quantity);

  std::unordered_map<std::string, Counted> orders_;
  // By the id, SKU or folded title an unmatched line gives ("i", "s" or "t" before it): the
  // orders holding such lines.
  // A set, not a list: a title many orders name and no product has is common (a product
  // removed from the catalogue), and each order added or dropped must not walk all the others.
  std::unordered_map<std::string, std::unordered_set<std::string>> waiting_;
  std::set<std::pair<std::int64_t, std::string>> by_placing_;
  std::unordered_map<std::string, std::uint64_t> units_;
};

}  // namespace vantorell
