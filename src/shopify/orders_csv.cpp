/*
 * Turns CSV text into orders or outcomes, stopping at a row that cannot be read. read_csv_rows
 * hands the rows to a callback; for orders that is an OrdersReader, which learns the column
 * positions from the first row and lets each later row open an order or extend the one opened
 * last. The rows of one order must therefore be adjacent. A fault becomes the whole result and
 * what was gathered before it is dropped, so take() is called only when reading ended without one.
 */
#include "shopify/orders_csv.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/unicode.h"
#include "shopify/currency_code.h"
#include "shopify/shopify_checkout.h"

namespace vantorell {
namespace {

// The values index both kColumnNames and at_, so enumerators and names must stay in the same
// order. kColumnCount has to remain last to be the size of both.
enum Column : std::size_t {
  kName,
  kId,
  kCreatedAt,
  kCurrency,
  kTotal,
  kDiscountAmount,
  kPaymentMethod,
  kShippingZip,
  kShippingCity,
  kShippingProvince,
  kShippingAddress1,
  kShippingAddress2,
  kShippingName,
  kBillingName,
  kShippingPhone,
  kPhone,
  kBillingPhone,
  kEmail,
  kTags,
  kFulfillmentStatus,
  kCancelledAt,
  kLineitemQuantity,
  kLineitemName,
  kLineitemSku,
  kColumnCount
};

// One header text per Column. A name left out would leave an empty text at the end of the array,
// which a blank header cell would then match.
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {"Name",
                                                                     "Id",
                                                                     "Created at",
                                                                     "Currency",
                                                                     "Total",
                                                                     "Discount Amount",
                                                                     "Payment Method",
                                                                     "Shipping Zip",
                                                                     "Shipping City",
                                                                     "Shipping Province",
                                                                     "Shipping Address1",
                                                                     "Shipping Address2",
                                                                     "Shipping Name",
                                                                     "Billing Name",
                                                                     "Shipping Phone",
                                                                     "Phone",
                                                                     "Billing Phone",
                                                                     "Email",
                                                                     "Tags",
                                                                     "Fulfillment Status",
                                                                     "Cancelled at",
                                                                     "Lineitem quantity",
                                                                     "Lineitem name",
                                                                     "Lineitem sku"};

// The export writes "2026-03-05 14:22:10 +0530": the space before the offset is the only
// difference from the form webhooks use.
std::optional<std::int64_t> export_time(std::string_view text) {
  // "2026-03-05 14:22:10 +0530" becomes "2026-03-05 14:22:10+0530". The space between date and
  // time stays, as parse_iso8601_seconds takes it in place of a T.
  std::string joined(trim_white_space(text));
  // Without an offset the last space is the one before the hour. A digit follows it, so nothing is
  // erased, and the parser then refuses the text for want of an offset.
  const std::size_t space = joined.find_last_of(' ');
  if (space != std::string::npos && space + 1 < joined.size() &&
      (joined[space + 1] == '+' || joined[space + 1] == '-')) {
    joined.erase(space, 1);
  }
  return parse_iso8601_seconds(joined);
}

// Pieces are trimmed and empty ones dropped: "a, ,b" split at "," gives "a" and "b". The separator
// must not be empty, or start would never advance.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // When no separator is left, at is the text's size, and adding the separator's length carries
  // start past the end and stops the loop.
  while (start <= text.size()) {
    const std::size_t at = std::min(text.find(separator, start), text.size());
    const std::string_view part = trim_white_space(text.substr(start, at - start));
    if (!part.empty()) parts.emplace_back(part);
    start = at + separator.size();
  }
  return parts;
}

// Holds the state that spans rows: the header's layout, the orders so far and the names already
// met. Call row() for the rows in file order, then take() once.
class OrdersReader {
 public:
  std::optional<CsvFault> row(const std::vector<std::string>& cells, std::size_t line) {
    if (!header_done_) return header(cells, line);
    // A column the header lacks and a cell missing from a short row both read as empty, so
    // optional columns need no test of their own. The view points into cells and must be copied to
    // outlive this call.
    const auto cell = [&](Column c) -> std::string_view {
      return at_[c] && *at_[c] < cells.size() ? std::string_view(cells[*at_[c]]) : "";
    };
    // Tested before the width, so a blank row may be longer than the header. Cells are not trimmed
    // here: a row holding only spaces is not skipped and fails below for its missing Name.
    if (std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); })) {
      return std::nullopt;
    }
    if (cells.size() > width_) {
      return CsvFault{"the row has more cells than the header's " + std::to_string(width_), line,
                      width_ + 1};
    }
    const std::string name(trim_white_space(cell(kName)));
    if (name.empty()) return fault(line, kName, "the row has no order Name");
    // A row with the same Name as the last order continues it, and its order-level cells are not
    // read again. Any other Name must be new: rows for A, B, A fault at the third.
    if (orders_.empty() || orders_.back().name != name) {
      if (!seen_.insert(name).second) {
        return fault(line, kName, "the rows of order " + name + " are not together");
      }
      if (std::optional<CsvFault> failed = start_order(name, cell, line)) return failed;
    }
    const std::string_view quantity = trim_white_space(cell(kLineitemQuantity));
    std::uint32_t line_units = 0;
    if (!quantity.empty()) {
      std::uint32_t& units = line_units;
      const auto [end, error] =
          std::from_chars(quantity.data(), quantity.data() + quantity.size(), units);
      // The end test refuses text after the digits, such as "2.0". A minus sign and a value above
      // 4294967295 come back as errors from from_chars.
      if (error != std::errc() || end != quantity.data() + quantity.size()) {
        return fault(line, kLineitemQuantity, "expected a whole number of units");
      }
      // Units count even when the row names no item or the order's lines are already full.
      orders_.back().items = add_units(orders_.back().items, units);
    }
    ShopOrder& order = orders_.back();
    const std::string_view title = trim_white_space(cell(kLineitemName));
    const std::string_view sku = trim_white_space(cell(kLineitemSku));
    // Past kMaxOrderLines only the line is dropped. A line whose quantity cell is empty is kept
    // with 0 units.
    if ((!title.empty() || !sku.empty()) && order.lines.size() < kMaxOrderLines) {
      order.lines.push_back({.product_id = {},
                             .variant_id = {},
                             .sku = std::string(sku),
                             .title = std::string(title),
                             .quantity = line_units});
    }
    return std::nullopt;
  }

  std::vector<ShopOrder> take() { return std::move(orders_); }

 private:
  // A template because cell is row()'s lambda, whose type has no name. The order is appended only
  // after its last check, so a fault leaves orders_ as it was.
  template <typename Cell>
  std::optional<CsvFault> start_order(const std::string& name, const Cell& cell, std::size_t line) {
    ShopOrder o;
    o.name = name;
    o.id = std::string(trim_white_space(cell(kId)));
    if (o.id.empty()) o.id = name;
    const std::optional<std::int64_t> created = export_time(cell(kCreatedAt));
    if (!created) {
      return fault(line, kCreatedAt, "expected a time such as 2026-03-05 14:22:10 +0530");
    }
    o.created_at = *created;
    o.currency = std::string(trim_white_space(cell(kCurrency)));
    // all_of also holds for an empty text; the test below lets an empty currency through, since
    // the column is optional.
    const bool letters = std::all_of(o.currency.begin(), o.currency.end(),
                                     [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!o.currency.empty() && (o.currency.size() != 3 || !letters)) {
      return fault(line, kCurrency, "expected a three-letter currency code such as INR");
    }
    // Most exports are in one currency: the last one found known is not looked up again.
    if (!o.currency.empty() && o.currency != known_currency_) {
      if (!is_iso_currency_code(o.currency)) {
        return fault(line, kCurrency, o.currency + " is not an ISO 4217 currency code");
      }
      known_currency_ = o.currency;
    }
    // Each pair ties a column to the field of o it fills. An empty cell leaves that field at its
    // default.
    for (const auto& [column, amount] :
         {std::pair{kTotal, &o.total}, std::pair{kDiscountAmount, &o.discounts}}) {
      const std::string_view text = trim_white_space(cell(column));
      if (text.empty()) continue;
      const std::optional<Money> parsed = parse_money(text);
      if (!parsed) return fault(line, column, "expected a decimal amount");
      if (parsed->ten_thousandths < 0) return fault(line, column, "must not be negative");
      // Far above any order: a mistake in the file, which would only distort the figures.
      if (!is_acceptable_amount(*parsed)) {
        return fault(line, column, "above 1000000000, the largest amount accepted");
      }
      *amount = *parsed;
    }
    // "Cash on Delivery (COD) + Gift card": each gateway the order was paid through.
    o.gateways = split(cell(kPaymentMethod), " + ");
    o.customer_name = std::string(trim_white_space(cell(kShippingName)));
    if (o.customer_name.empty())
      o.customer_name = std::string(trim_white_space(cell(kBillingName)));
    // In order of preference. The first phone that is not empty is kept as written, whether or not
    // it can be reached.
    for (const Column phone : {kShippingPhone, kPhone, kBillingPhone}) {
      const std::string_view text = trim_white_space(cell(phone));
      if (o.phone.empty() && !text.empty()) o.phone = std::string(text);
    }
    o.email = std::string(trim_white_space(cell(kEmail)));
    // Spreadsheets drop a pincode's quote: a zip read back as "'110094" keeps its digits.
    std::string_view zip = trim_white_space(cell(kShippingZip));
    if (zip.starts_with('\'')) zip.remove_prefix(1);
    o.pincode = std::string(zip);
    o.city = std::string(trim_white_space(cell(kShippingCity)));
    o.province = std::string(trim_white_space(cell(kShippingProvince)));
    o.address = std::string(trim_white_space(cell(kShippingAddress1)));
    const std::string_view address2 = trim_white_space(cell(kShippingAddress2));
    // The space goes only between two parts that both have text, so a lone second part does not
    // begin with one.
    if (!o.address.empty() && !address2.empty()) o.address += ' ';
    o.address += address2;
    o.tags = split(cell(kTags), ",");
    const std::string_view fulfilment = trim_white_space(cell(kFulfillmentStatus));
    o.fulfilled = fulfilment == "fulfilled" || fulfilment == "partial";
    const std::string_view cancelled = trim_white_space(cell(kCancelledAt));
    if (!cancelled.empty()) {
      // A cancellation time that cannot be read is a fault; otherwise the order would pass for one
      // not cancelled.
      o.cancelled_at = export_time(cancelled);
      if (!o.cancelled_at) {
        return fault(line, kCancelledAt, "expected a time such as 2026-03-05 14:22:10 +0530");
      }
    }
    orders_.push_back(std::move(o));
    return std::nullopt;
  }

  // Records the zero-based position of each known column. Unknown headers are ignored but still
  // count towards width_, and names must match in case once trimmed.
  std::optional<CsvFault> header(const std::vector<std::string>& cells, std::size_t line) {
    header_done_ = true;
    width_ = cells.size();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      for (std::size_t c = 0; c < kColumnCount; ++c) {
        if (trim_white_space(cells[i]) != kColumnNames[c]) continue;
        if (at_[c]) {
          return CsvFault{"a second \"" + std::string(kColumnNames[c]) + "\" column", line, i + 1};
        }
        at_[c] = i;
      }
    }
    // Checked after the whole header has been scanned. The fault has column 0, as there is no cell
    // to point at.
    for (const Column required : {kName, kCreatedAt}) {
      if (!at_[required]) {
        return CsvFault{"the header has no \"" + std::string(kColumnNames[required]) + "\" column",
                        line, 0};
      }
    }
    return std::nullopt;
  }

  // Columns are reported from 1: a cell at position 2 is column 3. A column the header lacks is
  // reported as 0.
  CsvFault fault(std::size_t line, Column column, std::string message) const {
    return CsvFault{std::string(kColumnNames[column]) + ": " + std::move(message), line,
                    at_[column] ? *at_[column] + 1 : 0};
  }

  bool header_done_ = false;
  // Cells in the header row, known or not: the most a later row may have.
  std::size_t width_ = 0;
  // Indexed by Column; empty where the header has no such column.
  std::array<std::optional<std::size_t>, kColumnCount> at_{};
  // In file order; the last one is still open to further rows.
  std::vector<ShopOrder> orders_;
  // Names of the orders begun so far, which shows when one comes back after another.
  std::unordered_set<std::string> seen_;
  std::string known_currency_;
};

}  // namespace

std::variant<std::vector<ShopOrder>, CsvFault> read_orders_csv(std::string_view text) {
  OrdersReader reader;
  std::optional<CsvFault> fault =
      read_csv_rows(text, [&](const std::vector<std::string>& cells, std::size_t line) {
        return reader.row(cells, line);
      });
  if (fault) return std::move(*fault);
  return reader.take();
}

std::variant<std::vector<ReportedOutcome>, CsvFault> read_outcomes_csv(std::string_view text) {
  std::vector<ReportedOutcome> outcomes;
  bool first = true;
  std::optional<CsvFault> fault = read_csv_rows(
      text,
      [&](const std::vector<std::string>& cells, std::size_t line) -> std::optional<CsvFault> {
        // Only the first row can be the header, and it must match in lower case. Any other first
        // row is read as data.
        const bool is_header = first && cells.size() == 2 &&
                               trim_white_space(cells[0]) == "order" &&
                               trim_white_space(cells[1]) == "outcome";
        first = false;
        if (is_header) return std::nullopt;
        if (cells.size() != 2) {
          // Points at the first missing or surplus cell: one cell gives column 2, four cells give
          // column 3.
          return CsvFault{"expected two cells: the order and its outcome", line,
                          std::min<std::size_t>(cells.size() + 1, 3)};
        }
        const std::string order(trim_white_space(cells[0]));
        if (order.empty()) return CsvFault{"the order's name or id is empty", line, 1};
        const std::optional<OrderOutcome> outcome =
            outcome_named(std::string(trim_white_space(cells[1])));
        // A name that outcome_named knows is still refused unless is_labelled accepts it.
        if (!outcome || !is_labelled(*outcome)) {
          return CsvFault{"the outcome is delivered or rto", line, 2};
        }
        // Repeats are kept: an order listed twice gives two outcomes, in file order.
        outcomes.push_back({.order_id = order, .outcome = *outcome});
        return std::nullopt;
      });
  if (fault) return std::move(*fault);
  return outcomes;
}

}  // namespace vantorell
