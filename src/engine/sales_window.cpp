/*
 * Matches order lines to catalogue products and keeps running totals of units sold inside a
 * sliding window. Recording an order updates three containers that must agree: what the order
 * counted, the orders sorted by placing time, and the totals per product. Expiry walks the placing
 * times from the oldest and takes back what those orders had counted. Both return the totals they
 * changed, in order, for the caller to pass on. Nothing here locks, so callers must serialise
 * access.
 */
#include "engine/sales_window.h"

#include <algorithm>

#include "base/unicode.h"

namespace vantorell {
namespace {

// Lowers ASCII letters alone, so the bytes of other UTF-8 characters keep their values: " Blue
// Kurta " becomes "blue kurta".
std::string folded(std::string_view title) {
  std::string out(trim_white_space(title));
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

const std::string* found(const std::unordered_map<std::string, std::string>& map,
                         const std::string& key) {
  if (key.empty()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

void set_total(std::unordered_map<std::string, std::uint64_t>& units, const std::string& id,
               std::uint64_t total, SalesWindow::Changes& changes) {
  // A total of zero leaves the map but is still reported, so that whoever applies the changes can
  // clear the old figure.
  if (total == 0) {
    units.erase(id);
  } else {
    units[id] = total;
  }
  changes.emplace_back(id, total);
}

}  // namespace

void ProductKeys::add(const Product& product, const std::vector<std::string>& skus) {
  ids_.try_emplace(product.id, product.id);
  for (const std::string& sku : skus) {
    if (!sku.empty()) skus_.try_emplace(sku, product.id);
  }
  if (std::string title = folded(product.title); !title.empty()) {
    titles_.try_emplace(std::move(title), product.id);
  }
}

std::string ProductKeys::product_of(const OrderLine& line) const {
  if (const std::string* id = found(ids_, line.product_id)) return *id;
  if (const std::string* id = found(skus_, std::string(trim_white_space(line.sku)))) return *id;
  const std::string title = folded(line.title);
  if (const std::string* id = found(titles_, title)) return *id;
  // Cuts at the last separator alone: "shirt - blue - m" is looked up as "shirt - blue", not as
  // "shirt".
  if (const std::size_t dash = title.rfind(" - "); dash != std::string::npos) {
    if (const std::string* id = found(titles_, folded(std::string_view(title).substr(0, dash)))) {
      return *id;
    }
  }
  return {};
}

void SalesWindow::uncount(const Counted& counted, Changes& changes) {
  for (const auto& [id, sold] : counted.units) {
    const auto it = units_.find(id);
    const std::uint64_t total = it == units_.end() ? 0 : it->second;
    // Capped at the total, as the unsigned subtraction would otherwise wrap round to a huge
    // number.
    set_total(units_, id, total - std::min(total, sold), changes);
  }
}

SalesWindow::Changes SalesWindow::record(const OrderRow& row, std::int64_t now,
                                         const ProductKeys& keys) {
  Changes changes;
  const std::string& order_id = row.order.id;
  // The earlier count is taken back first: a product at 10 whose order goes from 2 units to 3 is
  // reported as 8, then 11, and the later entry holds. The placing entry is found by the kept
  // time, since the row's may differ.
  if (const auto kept = orders_.find(order_id); kept != orders_.end()) {
    uncount(kept->second, changes);
    by_placing_.erase({kept->second.created_at, order_id});
    orders_.erase(kept);
  }
  const bool counts = row.seen_order && !row.cancelled && row.outcome != OrderOutcome::cancelled &&
                      row.order.created_at > now - kWindowSeconds;
  if (!counts) return changes;
  Counted counted{.created_at = row.order.created_at, .units = {}};
  for (const OrderLine& line : row.order.lines) {
    if (line.quantity == 0) continue;
    std::string id = keys.product_of(line);
    if (id.empty()) continue;
    const auto same = std::find_if(counted.units.begin(), counted.units.end(),
                                   [&](const auto& entry) { return entry.first == id; });
    if (same != counted.units.end()) {
      same->second += line.quantity;
    } else {
      counted.units.emplace_back(std::move(id), line.quantity);
    }
  }
  if (counted.units.empty()) return changes;
  for (const auto& [id, sold] : counted.units) {
    set_total(units_, id, units_of(id) + sold, changes);
  }
  by_placing_.emplace(counted.created_at, order_id);
  orders_.emplace(order_id, std::move(counted));
  return changes;
}

SalesWindow::Changes SalesWindow::expire(std::int64_t now) {
  Changes changes;
  // An order placed exactly kWindowSeconds ago is dropped here and refused by record, so the two
  // agree on the boundary.
  while (!by_placing_.empty() && by_placing_.begin()->first <= now - kWindowSeconds) {
    const auto oldest = by_placing_.begin();
    const auto kept = orders_.find(oldest->second);
    if (kept != orders_.end()) {
      uncount(kept->second, changes);
      orders_.erase(kept);
    }
    by_placing_.erase(oldest);
  }
  return changes;
}

std::uint64_t SalesWindow::units_of(std::string_view product_id) const {
  const auto it = units_.find(std::string(product_id));
  return it == units_.end() ? 0 : it->second;
}

}  // namespace vantorell
