/*
 * Resolves order lines to catalogue products and keeps running unit totals per product, so a total
 * is read without walking the orders. An order goes in through record, which first takes back what
 * the same order counted before and then files its matched units and its unmatched lines
 * separately. Unmatched lines are indexed under the same kinds of key the lookup tries, which lets
 * adopt find them once a product appears. Orders leave through expire, oldest first. The order
 * map, the placing index, the waiting index and the totals describe the same set of orders and
 * must change together.
 */
#include "engine/sales_window.h"

#include <algorithm>

#include "base/unicode.h"

namespace vantorell {
namespace {

// Only ASCII letters are lowered; other bytes pass through unchanged, so multi-byte UTF-8 stays
// intact but an accented capital does not match its small form.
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
  // A product with no units has no entry, which units_of reads as 0. The change is still reported,
  // with 0, so that whoever applies the changes learns the total fell away.
  if (total == 0) {
    units.erase(id);
  } else {
    units[id] = total;
  }
  changes.emplace_back(id, total);
}

// The keys a line that matched nothing waits under: those ProductKeys::product_of reads.
std::vector<std::string> waiting_keys(const OrderLine& line) {
  std::vector<std::string> keys;
  if (!line.product_id.empty()) keys.push_back("i" + line.product_id);
  if (const std::string_view sku = trim_white_space(line.sku); !sku.empty())
    keys.push_back("s" + std::string(sku));
  const std::string title = folded(line.title);
  if (!title.empty()) keys.push_back("t" + title);
  // The last dash counts: "Linen Shirt - Red - M" also waits under "linen shirt - red", not under
  // "linen shirt".
  if (const std::size_t dash = title.rfind(" - "); dash != std::string::npos) {
    keys.push_back("t" + folded(std::string_view(title).substr(0, dash)));
  }
  return keys;
}

}  // namespace

void ProductKeys::add(const Product& product, const std::vector<std::string>& skus) {
  // try_emplace leaves an existing entry alone, so the order in which products are added decides
  // who owns a shared SKU or title.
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
  if (const std::size_t dash = title.rfind(" - "); dash != std::string::npos) {
    if (const std::string* id = found(titles_, folded(std::string_view(title).substr(0, dash)))) {
      return *id;
    }
  }
  return {};
}

void SalesWindow::uncount(const std::string& order_id, const Counted& counted, Changes& changes) {
  for (const auto& [id, sold] : counted.units) {
    const auto it = units_.find(id);
    const std::uint64_t total = it == units_.end() ? 0 : it->second;
    // The totals are unsigned: taking no more than the total stops at 0 instead of wrapping round.
    set_total(units_, id, total - std::min(total, sold), changes);
  }
  for (const OrderLine& line : counted.unmatched) {
    for (const std::string& key : waiting_keys(line)) {
      const auto it = waiting_.find(key);
      // Two lines of one order can share a key; the first may already have removed it.
      if (it == waiting_.end()) continue;
      it->second.erase(order_id);
      if (it->second.empty()) waiting_.erase(it);
    }
  }
}

void SalesWindow::count_line(Counted& counted, std::string id, std::uint64_t quantity) {
  const auto same = std::find_if(counted.units.begin(), counted.units.end(),
                                 [&](const auto& entry) { return entry.first == id; });
  if (same != counted.units.end()) {
    same->second += quantity;
  } else {
    counted.units.emplace_back(std::move(id), quantity);
  }
}

SalesWindow::Changes SalesWindow::record(const OrderRow& row, std::int64_t now,
                                         const ProductKeys& keys) {
  Changes changes;
  const std::string& order_id = row.order.id;
  // Taken back before the order is judged, so an update that cancels it removes its units. If a
  // product stands at 5 with 2 from this order, and the update says 3, the changes hold 3 and then
  // 6: the last entry for a product is the current one.
  if (const auto kept = orders_.find(order_id); kept != orders_.end()) {
    uncount(order_id, kept->second, changes);
    by_placing_.erase({kept->second.created_at, order_id});
    orders_.erase(kept);
  }
  // The exact complement of the test in expire: an order placed exactly 7,776,000 seconds ago is
  // out in both.
  const bool counts = row.seen_order && !row.cancelled && row.outcome != OrderOutcome::cancelled &&
                      row.order.created_at > now - kWindowSeconds;
  if (!counts) return changes;
  Counted counted{.created_at = row.order.created_at, .units = {}, .unmatched = {}};
  for (const OrderLine& line : row.order.lines) {
    if (line.quantity == 0) continue;
    std::string id = keys.product_of(line);
    if (id.empty()) {
      counted.unmatched.push_back(line);
      continue;
    }
    count_line(counted, std::move(id), line.quantity);
  }
  if (counted.units.empty() && counted.unmatched.empty()) return changes;
  for (const auto& [id, sold] : counted.units) {
    set_total(units_, id, units_of(id) + sold, changes);
  }
  for (const OrderLine& line : counted.unmatched) {
    for (std::string& key : waiting_keys(line)) waiting_[std::move(key)].insert(order_id);
  }
  // The placing time is read before the move on the next line empties `counted`.
  by_placing_.emplace(counted.created_at, order_id);
  orders_.emplace(order_id, std::move(counted));
  return changes;
}

SalesWindow::Changes SalesWindow::expire(std::int64_t now) {
  Changes changes;
  while (!by_placing_.empty() && by_placing_.begin()->first <= now - kWindowSeconds) {
    const auto oldest = by_placing_.begin();
    const auto kept = orders_.find(oldest->second);
    if (kept != orders_.end()) {
      uncount(kept->first, kept->second, changes);
      orders_.erase(kept);
    }
    by_placing_.erase(oldest);
  }
  return changes;
}

SalesWindow::Changes SalesWindow::adopt(const Product& product,
                                        const std::vector<std::string>& skus,
                                        const ProductKeys& keys) {
  // The ids are copied out because uncount below edits the very sets they come from.
  std::vector<std::string> order_ids;
  const auto take = [&](const std::string& key) {
    const auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    order_ids.insert(order_ids.end(), it->second.begin(), it->second.end());
  };
  take("i" + product.id);
  for (const std::string& sku : skus) {
    if (const std::string_view trimmed = trim_white_space(sku); !trimmed.empty())
      take("s" + std::string(trimmed));
  }
  if (const std::string title = folded(product.title); !title.empty()) take("t" + title);
  // An order can wait under several of this product's keys, say its SKU and its title; it is
  // visited once.
  std::sort(order_ids.begin(), order_ids.end());
  order_ids.erase(std::unique(order_ids.begin(), order_ids.end()), order_ids.end());

  Changes changes;
  for (const std::string& order_id : order_ids) {
    const auto kept = orders_.find(order_id);
    if (kept == orders_.end()) continue;
    Counted& counted = kept->second;
    // The order's waiting keys go and come back for the lines that still match nothing.
    Changes none;
    // Units are left empty in this copy, so uncount clears the waiting keys only and the totals
    // already counted stand.
    Counted before{.created_at = counted.created_at, .units = {}, .unmatched = counted.unmatched};
    uncount(order_id, before, none);
    std::vector<OrderLine> still;
    for (OrderLine& line : counted.unmatched) {
      // The product must already be in `keys`, or its lines match nothing and go back to waiting.
      std::string id = keys.product_of(line);
      if (id.empty()) {
        still.push_back(std::move(line));
        continue;
      }
      // Each line adds to the total as it now stands, so two lines of 1 and 2 units take a product
      // from 4 to 5 and then 7. This comes before count_line, which takes the id away.
      set_total(units_, id, units_of(id) + line.quantity, changes);
      count_line(counted, std::move(id), line.quantity);
    }
    counted.unmatched = std::move(still);
    for (const OrderLine& line : counted.unmatched) {
      for (std::string& key : waiting_keys(line)) waiting_[std::move(key)].insert(order_id);
    }
  }
  return changes;
}

std::uint64_t SalesWindow::units_of(std::string_view product_id) const {
  const auto it = units_.find(std::string(product_id));
  return it == units_.end() ? 0 : it->second;
}

}  // namespace vantorell
