/*
 * Turns an order row into compact JSON text and back. Writing appends straight to one string, with
 * a small writer for each object that shares the string but keeps its own comma state. Reading
 * first runs the parser's events through a state machine that fills the row as it goes; when that
 * stops, or no order object was met, the text is read again through a whole JSON tree, whose
 * answer is final. The two readers must agree on every text the first accepts, so a new member
 * goes into the writer and both readers together.
 */
#include "store/order_row_json.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "json/json_writer.h"

namespace vantorell {
namespace {

// --- Writing -------------------------------------------------------------------------------

// Writes the members of one object in the order given, which is the sorted order a JSON
// tree would write them in: the text is byte for byte the tree's compact text, without the
// tree. A member at its default (an empty text or list, false, zero, null) is left out.
class RowText {
 public:
  explicit RowText(std::string& out) : out_(out) {}

  // Starts an object with no member yet, so the first name gets no comma. A nested object has a
  // RowText of its own over the same string, which keeps this reset from touching the outer
  // object's state.
  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() { out_ += '}'; }
  // The name of a member whose value the caller writes next.
  void name(std::string_view key) {
    // The key goes out unescaped, so it must be plain text without quotes or backslashes. first_
    // is not cleared here: whoever writes the value does that, or calls done() after a nested one;
    // without it the next member would follow with no comma.
    if (!first_) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  void text(std::string_view key, std::string_view value, bool always = false) {
    if (value.empty() && !always) return;
    name(key);
    string(value);
    first_ = false;
  }
  void flag(std::string_view key, bool value) {
    if (!value) return;
    name(key);
    out_ += "true";
    first_ = false;
  }
  void number(std::string_view key, std::int64_t value) {
    name(key);
    out_ += std::to_string(value);
    first_ = false;
  }
  // A present zero is written and only an empty optional is left out, so the two stay apart when
  // read back.
  void optional(std::string_view key, const std::optional<std::int64_t>& value) {
    if (value) number(key, *value);
  }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      string(values[i]);
    }
    out_ += ']';
    first_ = false;
  }
  void real(std::string_view key, double value) {
    name(key);
    // The library's own number text gives a finite double back exactly, and shows it as a real:
    // one is written 1.0, not 1.
    out_ += Json(value).dump();
    first_ = false;
  }
  // After a nested value written through open() and close().
  void done() { first_ = false; }

 private:
  void string(std::string_view value) {
    // The direct writer is given only valid UTF-8. Other text takes the path below, where bad
    // bytes become U+FFFD, so it does not read back the same.
    if (is_valid_utf8(value)) return append_json_string(out_, value);
    // Never met from the webhooks' JSON or a checked export; a tree would refuse the text
    // outright, which would stop the store's writer.
    out_ += Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  std::string& out_;
  bool first_ = true;
};

void write_lines(RowText& w, std::string& out, const std::vector<OrderLine>& lines) {
  if (lines.empty()) return;
  w.name("lines");
  out += '[';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const OrderLine& line = lines[i];
    if (i > 0) out += ',';
    RowText l(out);
    l.open();
    l.text("product_id", line.product_id);
    // Written even at zero, so a line whose texts are all empty is {"quantity":0} and still counts
    // as a line when read.
    l.number("quantity", line.quantity);
    l.text("sku", line.sku);
    l.text("title", line.title);
    l.text("variant_id", line.variant_id);
    l.close();
  }
  out += ']';
  w.done();
}

// A typical order then stays within the bytes a page of the table holds for it, with no
// overflow page of its own. The id, name, times, currency, total and outcome are always
// written, for a person reading the file and for the figures' queries.
void write_order(std::string& out, const ShopOrder& o) {
  RowText w(out);
  w.open();
  w.text("address", o.address);
  w.optional("cancelled_at", o.cancelled_at);
  w.text("cart_token", o.cart_token);
  w.text("checkout_token", o.checkout_token);
  w.text("city", o.city);
  w.number("created_at", o.created_at);
  w.text("currency", o.currency, /*always=*/true);
  w.text("customer_name", o.customer_name);
  w.flag("delivered_reported", o.delivered_reported);
  if (o.discounts.ten_thousandths != 0) w.number("discounts", o.discounts.ten_thousandths);
  w.text("email", o.email);
  w.flag("failure_reported", o.failure_reported);
  w.flag("fulfilled", o.fulfilled);
  w.texts("gateways", o.gateways);
  w.text("id", o.id, /*always=*/true);
  if (o.items != 0) w.number("items", o.items);
  write_lines(w, out, o.lines);
  w.text("name", o.name, /*always=*/true);
  w.text("phone", o.phone);
  w.text("pincode", o.pincode);
  w.text("province", o.province);
  w.texts("tags", o.tags);
  w.number("total", o.total.ten_thousandths);
  w.optional("updated_at", o.updated_at);
  w.close();
}

void write_score(std::string& out, const OrderScore& s) {
  RowText w(out);
  w.open();
  w.text("action", s.action);
  w.text("band", s.band, /*always=*/true);
  w.text("message", s.message);
  w.text("model", s.model, /*always=*/true);
  w.texts("reasons", s.reasons);
  w.real("rto_risk", s.rto_risk);
  // The optional is tested first and then written even when empty, so a link that is set but empty
  // is read back as set.
  if (s.whatsapp_link) w.text("whatsapp_link", *s.whatsapp_link, /*always=*/true);
  w.close();
}

std::string row_text(const OrderRow& row) {
  std::string out;
  out.reserve(1024);
  RowText w(out);
  w.open();
  w.flag("cancelled", row.cancelled);
  w.flag("cancelled_after_fulfilment", row.cancelled_after_fulfilment);
  w.flag("cod", row.cod);
  w.text("customer_key", row.customer_key);
  w.flag("delivered_reported", row.delivered_reported);
  w.flag("failure_reported", row.failure_reported);
  w.flag("fulfilled", row.fulfilled);
  w.number("last_seen", row.last_seen);
  w.name("order");
  write_order(out, row.order);
  w.done();
  w.text("outcome", outcome_name(row.outcome), /*always=*/true);
  w.optional("outcome_at", row.outcome_at);
  w.flag("rto_tagged", row.rto_tagged);
  if (row.score) {
    w.name("score");
    write_score(out, *row.score);
    w.done();
  }
  w.flag("seen_order", row.seen_order);
  w.close();
  return out;
}

// --- Reading through the tree ----------------------------------------------------------------

Money money_from(const Json& value) {
  // A missing member arrives here as null and, like a text or a fraction, counts as no money
  // instead of refusing the row.
  return Money{value.is_number_integer() ? value.get<std::int64_t>() : 0};
}

std::optional<std::int64_t> optional_from(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<std::int64_t>();
}

std::vector<std::string> texts_from(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Json& text : value) {
    if (text.is_string()) texts.push_back(text.get<std::string>());
  }
  return texts;
}

// Rows kept before orders had lines read as orders without them.
std::vector<OrderLine> lines_from(const Json& value) {
  std::vector<OrderLine> lines;
  if (!value.is_array()) return lines;
  for (const Json& line : value) {
    // Only objects count towards the limit, and lines past kMaxOrderLines are dropped with the
    // rest of the order kept. RowEvents::end_object() applies the same limit.
    if (!line.is_object() || lines.size() == kMaxOrderLines) continue;
    // value() gives the default for a missing member but throws when the member has a type that
    // does not convert, null included; order_row_from_tree catches that and gives no row.
    lines.push_back({.product_id = line.value("product_id", ""),
                     .variant_id = line.value("variant_id", ""),
                     .sku = line.value("sku", ""),
                     .title = line.value("title", ""),
                     .quantity = line.value("quantity", std::uint32_t{0})});
  }
  return lines;
}

// Needs "order" to be an object, which order_row_from_tree checks before calling. Members read
// with a plain default throw on a wrong type and lose the whole row, while those read through
// Json() and a helper fall back to their default: "total":"5" gives zero, "email":5 gives no row.
OrderRow row_from(const Json& json) {
  const Json& o = json.at("order");
  OrderRow row;
  row.order = ShopOrder{
      .id = o.value("id", ""),
      .name = o.value("name", ""),
      .created_at = o.value("created_at", std::int64_t{0}),
      .updated_at = optional_from(o.value("updated_at", Json())),
      .currency = o.value("currency", ""),
      .total = money_from(o.value("total", Json())),
      .discounts = money_from(o.value("discounts", Json())),
      .gateways = texts_from(o.value("gateways", Json())),
      .customer_name = o.value("customer_name", ""),
      .phone = o.value("phone", ""),
      .email = o.value("email", ""),
      .pincode = o.value("pincode", ""),
      .city = o.value("city", ""),
      .province = o.value("province", ""),
      .address = o.value("address", ""),
      .items = o.value("items", std::uint32_t{0}),
      .lines = lines_from(o.value("lines", Json())),
      .tags = texts_from(o.value("tags", Json())),
      .checkout_token = o.value("checkout_token", ""),
      .cart_token = o.value("cart_token", ""),
      .fulfilled = o.value("fulfilled", false),
      .cancelled_at = optional_from(o.value("cancelled_at", Json())),
      .delivered_reported = o.value("delivered_reported", false),
      .failure_reported = o.value("failure_reported", false),
  };
  row.seen_order = json.value("seen_order", false);
  row.cod = json.value("cod", false);
  row.customer_key = json.value("customer_key", "");
  row.fulfilled = json.value("fulfilled", false);
  row.delivered_reported = json.value("delivered_reported", false);
  row.failure_reported = json.value("failure_reported", false);
  row.rto_tagged = json.value("rto_tagged", false);
  row.cancelled = json.value("cancelled", false);
  row.cancelled_after_fulfilment = json.value("cancelled_after_fulfilment", false);
  row.outcome = outcome_named(json.value("outcome", "open")).value_or(OrderOutcome::open);
  row.outcome_at = optional_from(json.value("outcome_at", Json()));
  row.last_seen = json.value("last_seen", std::int64_t{0});
  if (const auto score = json.find("score"); score != json.end() && score->is_object()) {
    const Json& link = score->value("whatsapp_link", Json());
    row.score = OrderScore{
        .rto_risk = score->value("rto_risk", 0.0),
        .band = score->value("band", ""),
        .reasons = texts_from(score->value("reasons", Json())),
        .model = score->value("model", ""),
        .action = score->value("action", ""),
        .message = score->value("message", ""),
        .whatsapp_link = link.is_string() ? std::optional(link.get<std::string>()) : std::nullopt,
    };
  }
  return row;
}

// --- Reading in one pass ---------------------------------------------------------------------

// Fills a row from the parser's events, without building the tree. It accepts only what it
// reads exactly as the tree does: anything else (a member of another type, an "order" that is
// not an object, a number out of range) stops it, and the tree reads that text instead.
class RowEvents {
 public:
  using Integer = Json::number_integer_t;
  using Unsigned = Json::number_unsigned_t;

  // Whether the text held an order object: the one thing a row needs.
  bool complete() const { return seen_order_object_; }
  OrderRow take() { return std::move(row_); }

  // Each callback gives true to go on and false to stop the parser, which hands the text to the
  // tree. Null clears the members that may be empty; for one the tree would throw on, such as
  // "email", or settle itself, such as "total", it stops.
  bool null() {
    if (skipping()) return true;
    if (Optional* optional = optional_target()) return *optional = std::nullopt, true;
    if (at() == Place::score && key_ == "whatsapp_link") {
      row_.score->whatsapp_link.reset();
      return true;
    }
    return unknown_member();
  }
  bool boolean(bool value) {
    if (skipping()) return true;
    if (bool* flag = flag_target()) return *flag = value, true;
    return unknown_member();
  }
  bool number_integer(Integer value) { return whole_number(value, value < 0); }
  bool number_unsigned(Unsigned value) {
    // A number above 9223372036854775807 does not fit the signed type, so it is passed over where
    // its value does not matter and otherwise left to the tree's own conversion.
    if (value > static_cast<Unsigned>(std::numeric_limits<Integer>::max())) {
      return skipping() || unknown_member();
    }
    return whole_number(static_cast<Integer>(value), false);
  }
  bool number_float(Json::number_float_t value, const std::string&) {
    if (skipping()) return true;
    if (at() == Place::score && key_ == "rto_risk") return row_.score->rto_risk = value, true;
    return unknown_member();
  }
  bool string(std::string& value) {
    if (skipping()) return true;
    if (at() == Place::texts) return texts_->push_back(std::move(value)), true;
    if (at() == Place::score && key_ == "whatsapp_link") {
      row_.score->whatsapp_link = std::move(value);
      return true;
    }
    if (at() == Place::top && key_ == "outcome") {
      row_.outcome = outcome_named(value).value_or(OrderOutcome::open);
      return true;
    }
    if (std::string* text = text_target()) return *text = std::move(value), true;
    return unknown_member();
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    // At the root known_member() is true whatever the key, so the first object enters Place::top.
    // An object under an unread name is skipped whole; one under a name that wants another type,
    // such as "cod":{}, comes to a false below and goes to the tree.
    if (skipping() || !known_member()) return skip();
    switch (at()) {
      case Place::none:
        return enter(Place::top);
      case Place::top:
        if (key_ == "order") {
          // Reset, since a repeated "order" replaces the earlier one whole, as in the tree, and
          // does not mix with it. The reset of the score below does the same, and also makes the
          // optional hold a value before text_target() reaches into it.
          row_.order = ShopOrder{};
          seen_order_object_ = true;
          return enter(Place::order);
        }
        if (key_ == "score") {
          row_.score = OrderScore{};
          return enter(Place::score);
        }
        return false;
      case Place::lines:
        // line_ is reused for each line, so without this a member missing from one line could keep
        // what an earlier line left there.
        line_ = OrderLine{};
        return enter(Place::line);
      default:
        return false;
    }
  }
  bool end_object() {
    // The place is still that of the object being closed. Lines past the limit are parsed but
    // dropped, as lines_from does.
    if (at() == Place::line && row_.order.lines.size() < kMaxOrderLines) {
      row_.order.lines.push_back(std::move(line_));
    }
    return leave();
  }
  bool start_array(std::size_t) {
    if (skipping() || !known_member()) return skip();
    if (at() == Place::order && key_ == "lines") {
      row_.order.lines.clear();
      return enter(Place::lines);
    }
    std::vector<std::string>* texts = nullptr;
    if (at() == Place::order && key_ == "gateways") texts = &row_.order.gateways;
    if (at() == Place::order && key_ == "tags") texts = &row_.order.tags;
    if (at() == Place::score && key_ == "reasons") texts = &row_.score->reasons;
    if (texts == nullptr) return false;
    texts->clear();
    // Points into row_, so it holds only while the order or score it belongs to is not replaced;
    // no such event can come between a list's start and its end.
    texts_ = texts;
    return enter(Place::texts);
  }
  bool end_array() { return leave(); }
  bool key(std::string& name) {
    // After a nested value closes, this still holds the inner object's last name. That does no
    // harm, as an object's next event is a new key or its end, and neither looks at the old one.
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Place { none, top, order, score, lines, line, texts, skipped };
  using Optional = std::optional<std::int64_t>;

  Place at() const { return places_.empty() ? Place::none : places_.back(); }
  bool skipping() const { return at() == Place::skipped; }
  bool enter(Place place) {
    places_.push_back(place);
    return true;
  }
  bool leave() {
    places_.pop_back();
    return true;
  }
  // Skipped objects and arrays are pushed as well, nested ones too, so their ends pop the right
  // place: in {"x":{"y":[1]}} two are pushed and popped before the top object goes on.
  bool skip() { return enter(Place::skipped); }

  // A value the tree reads no member from is passed over; inside a list of texts or lines,
  // the tree drops what is not a text or an object, which this leaves to the tree.
  bool unknown_member() {
    const Place place = at();
    return (place == Place::top || place == Place::order || place == Place::score ||
            place == Place::line) &&
           !known_member();
  }

  // Must name every member row_from reads at this level. A name missing here is passed over
  // silently and its default kept, where the tree would have read it, so the two readers would
  // differ.
  bool known_member() {
    switch (at()) {
      case Place::none:
        return true;
      case Place::top:
        return key_ == "order" || key_ == "score" || key_ == "outcome" ||
               flag_target() != nullptr ||
               text_target() != nullptr ||
               optional_target() != nullptr ||
               key_ == "last_seen";
      case Place::order:
        return key_ == "lines" || key_ == "gateways" || key_ == "tags" || key_ == "created_at" ||
               key_ == "total" || key_ == "discounts" || key_ == "items" ||
               flag_target() != nullptr ||
               text_target() != nullptr ||
               optional_target() != nullptr;
      case Place::score:
        return key_ == "rto_risk" || key_ == "reasons" || key_ == "whatsapp_link" ||
               text_target() != nullptr;
      case Place::line:
        return key_ == "quantity" || text_target() != nullptr;
      default:
        // An element of a list.
        return true;
    }
  }

  bool whole_number(Integer value, bool negative) {
    if (skipping()) return true;
    switch (at()) {
      case Place::top:
        if (key_ == "last_seen") return row_.last_seen = value, true;
        break;
      case Place::order:
        if (key_ == "created_at") return row_.order.created_at = value, true;
        if (key_ == "total") return row_.order.total = Money{value}, true;
        if (key_ == "discounts") return row_.order.discounts = Money{value}, true;
        if (key_ == "items") return units(row_.order.items, value, negative);
        break;
      case Place::score:
        if (key_ == "rto_risk") return row_.score->rto_risk = static_cast<double>(value), true;
        break;
      case Place::line:
        if (key_ == "quantity") return units(line_.quantity, value, negative);
        break;
      default:
        break;
    }
    if (Optional* optional = optional_target()) return *optional = value, true;
    return unknown_member();
  }

  static bool units(std::uint32_t& out, Integer value, bool negative) {
    // The sign needs its own test because a negative value is below the maximum too. 4294967295 is
    // taken, while 4294967296 and -1 stop the pass and are left to the tree.
    if (negative || value > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  // Gives the member a value goes to, or null. boolean() stores through it and known_member() only
  // asks whether it is there, so a flag added here serves both. "fulfilled" and the two reported
  // flags exist at two levels, so the place is tested before the key.
  bool* flag_target() {
    if (at() == Place::top) {
      if (key_ == "seen_order") return &row_.seen_order;
      if (key_ == "cod") return &row_.cod;
      if (key_ == "fulfilled") return &row_.fulfilled;
      if (key_ == "delivered_reported") return &row_.delivered_reported;
      if (key_ == "failure_reported") return &row_.failure_reported;
      if (key_ == "rto_tagged") return &row_.rto_tagged;
      if (key_ == "cancelled") return &row_.cancelled;
      if (key_ == "cancelled_after_fulfilment") return &row_.cancelled_after_fulfilment;
    } else if (at() == Place::order) {
      if (key_ == "fulfilled") return &row_.order.fulfilled;
      if (key_ == "delivered_reported") return &row_.order.delivered_reported;
      if (key_ == "failure_reported") return &row_.order.failure_reported;
    }
    return nullptr;
  }

  std::string* text_target() {
    switch (at()) {
      case Place::top:
        if (key_ == "customer_key") return &row_.customer_key;
        break;
      case Place::order: {
        ShopOrder& o = row_.order;
        if (key_ == "id") return &o.id;
        if (key_ == "name") return &o.name;
        if (key_ == "currency") return &o.currency;
        if (key_ == "customer_name") return &o.customer_name;
        if (key_ == "phone") return &o.phone;
        if (key_ == "email") return &o.email;
        if (key_ == "pincode") return &o.pincode;
        if (key_ == "city") return &o.city;
        if (key_ == "province") return &o.province;
        if (key_ == "address") return &o.address;
        if (key_ == "checkout_token") return &o.checkout_token;
        if (key_ == "cart_token") return &o.cart_token;
        break;
      }
      case Place::score: {
        // Place::score is entered only after start_object() gave row_.score a value, so the
        // optional may be opened here.
        OrderScore& s = *row_.score;
        if (key_ == "band") return &s.band;
        if (key_ == "model") return &s.model;
        if (key_ == "action") return &s.action;
        if (key_ == "message") return &s.message;
        break;
      }
      case Place::line:
        if (key_ == "product_id") return &line_.product_id;
        if (key_ == "variant_id") return &line_.variant_id;
        if (key_ == "sku") return &line_.sku;
        if (key_ == "title") return &line_.title;
        break;
      default:
        break;
    }
    return nullptr;
  }

  Optional* optional_target() {
    if (at() == Place::top && key_ == "outcome_at") return &row_.outcome_at;
    if (at() == Place::order && key_ == "updated_at") return &row_.order.updated_at;
    if (at() == Place::order && key_ == "cancelled_at") return &row_.order.cancelled_at;
    return nullptr;
  }

  OrderRow row_;
  OrderLine line_;
  std::vector<std::string>* texts_ = nullptr;
  // The objects and lists now open, innermost last; the last one decides what a key or value
  // means.
  std::vector<Place> places_;
  std::string key_;
  bool seen_order_object_ = false;
};

}  // namespace

std::string order_row_text(const OrderRow& row) { return row_text(row); }

std::optional<OrderRow> order_row_from_tree(std::string_view text) {
  // Without exceptions, bad JSON gives a discarded value, which is not an object and so ends at
  // the test below.
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("order") || !json["order"].is_object()) {
    return std::nullopt;
  }
  try {
    return row_from(json);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<OrderRow> order_row_from_text(std::string_view text) {
  RowEvents events;
  // The parse fails both on bad JSON and on a stop by a callback, and the half-filled row is then
  // dropped with events. The tree reads the text from the start, so it settles both cases.
  if (Json::sax_parse(text, &events) && events.complete()) return events.take();
  return order_row_from_tree(text);
}

}  // namespace vantorell
