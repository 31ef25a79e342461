/*
 * Maps JSON bodies for checkouts, orders, fulfilments and deletions to the program's own structs.
 * Each exported map function runs an internal mapping through mapped(), which turns a thrown
 * MappingError into a JsonError. The mappings read members through small helpers that take a
 * missing or null member as absent and, as a rule, throw with the member's path when its kind is
 * wrong; addresses and marketing consent are read leniently instead. The two text parsers at the
 * end never throw a MappingError: they return nullopt, and their callers decide whether that is a
 * failure.
 */
#include "shopify/shopify_checkout.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cart_interceptor/recovery.h"
#include "shopify/currency_code.h"

namespace vantorell {
namespace {

// Failures carry the member path, so a store owner can see which piece was refused.
struct MappingError {
  // The member's path and what was expected, such as "customer: expected an object". mapped() puts
  // the kind of body in front, giving "checkout customer: expected an object".
  std::string message;
};

// Folds three cases into nullptr: not an object, no such member, and a null member. Callers can
// thus look inside a value without checking its kind first. The pointer leads into object and is
// valid only as long as object is.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// An address may be null, missing, or (in some payloads) an empty array: all mean none.
const Json* address(const Json& checkout, std::string_view name) {
  // A value of any other kind, a string included, is read as no address and not refused.
  const Json* value = member(checkout, name);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// object may be nullptr, so an absent customer or address can be passed straight in and gives an
// empty text. A number is refused, not converted. path serves only the message.
std::string text_of(const Json* object, std::string_view name, std::string_view path) {
  if (object == nullptr) return {};
  const Json* value = member(*object, name);
  if (value == nullptr) return {};
  if (!value->is_string()) throw MappingError{std::string(path) + ": expected a string"};
  return value->get<std::string>();
}

// Ids are integers beyond 2^53 (or strings in some payloads): written from the exact value.
std::string id_text(const Json* value, std::string_view path) {
  // Empty means no id; callers that cannot do without one check for that themselves.
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  // Unsigned goes first: is_number_integer also holds for unsigned values, and an id above the
  // signed 64-bit range would come out wrong from the signed branch. A number with a fraction or
  // exponent reaches the throw.
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  throw MappingError{std::string(path) + ": expected an integer or a string"};
}

// Gives the approximate double that the cart payload holds, with no limit on sign or size;
// money_of reads the exact amount. "12.50" gives 12.5, while "12,50" throws.
double amount_of(const Json* value, std::string_view path) {
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    if (const std::optional<double> amount = parse_decimal_amount(value->get<std::string>())) {
      return *amount;
    }
  }
  throw MappingError{std::string(path) + ": expected a decimal amount"};
}

std::uint32_t quantity_of(const Json* value, std::string_view path) {
  if (value == nullptr) return 0;
  // A non-negative integer in parsed JSON is held as unsigned. A negative number, 2.0, a string
  // and 4294967296 therefore all end at the throw below.
  if (value->is_number_unsigned()) {
    const std::uint64_t n = value->get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  throw MappingError{std::string(path) + ": expected an integer from 0 to 4294967295"};
}

// Takes updated_at, and created_at only when the first is missing or null. An updated_at that
// cannot be read throws and does not fall back. 0 stands for no time at all.
std::uint64_t epoch_of(const Json& checkout) {
  for (const std::string_view name : {"updated_at", "created_at"}) {
    const Json* value = member(checkout, name);
    if (value == nullptr) continue;
    const std::optional<std::int64_t> seconds =
        value->is_string() ? parse_iso8601_seconds(value->get<std::string>()) : std::nullopt;
    // Times before 1970 are refused before the cast, which would turn them into huge unsigned
    // values.
    if (!seconds || *seconds < 0) {
      throw MappingError{std::string(name) +
                         ": expected an ISO 8601 time after 1970 with an offset"};
    }
    return static_cast<std::uint64_t>(*seconds);
  }
  return 0;
}

// The caller's list is built before this runs. A text_of call in it that meets a wrong kind
// therefore throws even when an earlier text would have won.
std::string first_non_empty(std::initializer_list<std::string> texts) {
  for (const std::string& text : texts) {
    if (!text.empty()) return text;
  }
  return {};
}

// The first phone WhatsApp can reach; else the first given, which the scorer then rates.
std::string contact_phone(std::initializer_list<std::string> phones) {
  // The phone is returned as the body wrote it, not as the result of whatsapp_digits.
  for (const std::string& phone : phones) {
    if (whatsapp_digits(phone)) return phone;
  }
  return first_non_empty(phones);
}

// Keeps absent and unreadable apart: a missing or null time is nullopt, while a wrong kind or
// malformed text throws. Unlike epoch_of it lets times before 1970 through.
std::optional<std::int64_t> time_of(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  const std::optional<std::int64_t> seconds =
      value->is_string() ? parse_iso8601_seconds(value->get<std::string>()) : std::nullopt;
  if (!seconds)
    throw MappingError{std::string(name) + ": expected an ISO 8601 time with an offset"};
  return seconds;
}

// Money exactly as written: a decimal text, or a JSON number (some payloads), read from its
// shortest text, which is the one it was written with.
Money money_of(const Json* value, std::string_view path) {
  if (value == nullptr) return Money{};
  std::optional<Money> amount;
  // A boolean, array or object takes neither branch. The amount then stays empty, and the throw
  // below covers that case together with text that does not parse.
  if (value->is_string()) amount = parse_money(value->get<std::string>());
  if (value->is_number()) amount = parse_money(value->dump());
  if (!amount) {
    throw MappingError{std::string(path) +
                       ": expected a decimal amount (at most 4 decimals, below a trillion)"};
  }
  return *amount;
}

// A total as the figures may count it: not negative and at most a billion units. Anything
// else is refused whole (nothing stored), so the sender sees its mistake.
Money accepted_amount(const Json& object, std::string_view name) {
  // The name doubles as the path in messages, so this suits only members at the top level of the
  // body.
  const Money amount = money_of(member(object, name), name);
  if (amount.ten_thousandths < 0) throw MappingError{std::string(name) + ": must not be negative"};
  if (!is_acceptable_amount(amount)) {
    throw MappingError{std::string(name) + ": above 1000000000, the largest amount accepted"};
  }
  return amount;
}

// The body must be an object with line_items, which the exported callers check first. Without that
// member at() would throw an exception of the JSON library, which mapped() does not catch.
ShopifyAbandonedCartPayload map_checkout(const Json& checkout) {
  const Json* customer = member(checkout, "customer");
  // A customer of the wrong kind refuses the checkout, whereas an address of the wrong kind counts
  // as none.
  if (customer != nullptr && !customer->is_object()) {
    throw MappingError{"customer: expected an object"};
  }
  const Json* shipping = address(checkout, "shipping_address");
  const Json* billing = address(checkout, "billing_address");

  ShopifyAbandonedCartPayload payload;
  // The token names the checkout when there is one; the numeric or text id is only the fallback.
  payload.checkout_id = text_of(&checkout, "token", "token");
  if (payload.checkout_id.empty()) payload.checkout_id = id_text(member(checkout, "id"), "id");

  std::string full_name = text_of(customer, "first_name", "customer.first_name");
  const std::string last_name = text_of(customer, "last_name", "customer.last_name");
  // The space is added only between two names: a first name alone gets no trailing space, a last
  // name alone no leading one.
  if (!full_name.empty() && !last_name.empty()) full_name += ' ';
  full_name += last_name;
  // The customer's own name comes before the one on the parcel; map_order_facts_of has these two
  // the other way round.
  payload.customer_name =
      first_non_empty({full_name, text_of(shipping, "name", "shipping_address.name"),
                       text_of(billing, "name", "billing_address.name")});
  // For a checkout with marketing consent, map_facts may later put another phone in place of this
  // one.
  payload.phone = contact_phone({text_of(&checkout, "phone", "phone"),
                                 text_of(shipping, "phone", "shipping_address.phone"),
                                 text_of(customer, "phone", "customer.phone"),
                                 text_of(&checkout, "sms_marketing_phone", "sms_marketing_phone")});
  payload.email = text_of(&checkout, "email", "email");
  payload.shipping_pincode = text_of(shipping, "zip", "shipping_address.zip");
  payload.shipping_city = text_of(shipping, "city", "shipping_address.city");

  const Json& lines = checkout.at("line_items");
  // is_shopify_checkout asks only whether the member exists, so a null line_items gets this far
  // and is refused here.
  if (!lines.is_array()) throw MappingError{"line_items: expected an array"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Gives messages such as "line_items[2].price: expected a decimal amount", counting from 0.
    const std::string path = "line_items[" + std::to_string(i) + "]";
    const Json& line = lines[i];
    if (!line.is_object()) throw MappingError{path + ": expected an object"};
    // The values are matched by position, so their order must follow the fields of the item type.
    payload.items.push_back({id_text(member(line, "product_id"), path + ".product_id"),
                             text_of(&line, "title", path + ".title"),
                             amount_of(member(line, "price"), path + ".price"),
                             quantity_of(member(line, "quantity"), path + ".quantity")});
  }
  // Read as a double here. map_facts reads the same member again as exact Money, and applies the
  // limits on amounts there.
  payload.total_price = amount_of(member(checkout, "total_price"), "total_price");
  payload.payment_gateway = text_of(&checkout, "gateway", "gateway");
  payload.abandoned_epoch = epoch_of(checkout);
  return payload;
}

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Keeps the loop inside the text. pos moves only when every digit was read, and a sign or a
  // space is no digit: "+5" is refused where two digits are wanted.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Consumes one character when it is among one_of. On failure pos stays put, so the caller can try
// something else at the same place.
bool expect(std::string_view text, std::size_t& pos, std::string_view one_of) {
  if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// A currency code as Shopify writes it (ISO 4217: three upper-case letters); empty when the
// body has none. `first` is looked at before `second`.
std::string currency_of(const Json& body, std::string_view first, std::string_view second) {
  // Moves to the second member only when the first is missing, null or empty. A malformed first
  // code is refused even if the second is good.
  std::string code = text_of(&body, first, first);
  if (code.empty()) code = text_of(&body, second, second);
  if (code.empty()) return code;
  const bool letters = code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                       [](char c) { return c >= 'A' && c <= 'Z'; });
  // The message says currency whichever of the two members held the code.
  if (!letters) throw MappingError{"currency: expected a three-letter code such as INR"};
  if (!is_iso_currency_code(code)) {
    throw MappingError{"currency: " + code + " is not an ISO 4217 currency code"};
  }
  return code;
}

// Lenient on purpose: consent that cannot be read is no consent, never a refused checkout.
bool subscribed(const Json* object, std::string_view name) {
  // A consent that is not an object needs no test here, because member() then gives nullptr. Only
  // the exact state "subscribed" counts.
  const Json* consent = object == nullptr ? nullptr : member(*object, name);
  const Json* state = consent == nullptr ? nullptr : member(*consent, "state");
  return state != nullptr && state->is_string() && state->get<std::string>() == "subscribed";
}

// Consent on either channel is enough.
bool subscribed_to_messages(const Json* object) {
  return subscribed(object, "sms_marketing_consent") ||
         subscribed(object, "whatsapp_marketing_consent");
}

// The phone a marketing consent was given for, the first WhatsApp can reach: the checkout's
// own consent goes with its sms_marketing_phone (else the checkout's phone), the customer's
// with the customer's phone, and buyer_accepts_marketing with the buyer's own phones (the
// checkout's, else the customer's). An address's phone never carries consent: it may be
// whoever receives the parcel.
std::optional<std::string> consenting_phone(const Json& checkout) {
  const Json* customer = member(checkout, "customer");
  // Where map_checkout would refuse the body for this, here it only means there is no customer to
  // ask.
  if (customer != nullptr && !customer->is_object()) customer = nullptr;
  // Lenient as consent is: a phone of the wrong kind is no phone.
  const auto phone_of = [](const Json* object, std::string_view name) {
    const Json* value = object == nullptr ? nullptr : member(*object, name);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  // Candidates in order of preference, each added only under the consent that covers it. The same
  // phone may appear twice, and an absent one goes in as an empty text.
  std::vector<std::string> phones;
  if (subscribed_to_messages(&checkout)) {
    phones.push_back(phone_of(&checkout, "sms_marketing_phone"));
    phones.push_back(phone_of(&checkout, "phone"));
  }
  if (subscribed_to_messages(customer)) phones.push_back(phone_of(customer, "phone"));
  const Json* accepts = member(checkout, "buyer_accepts_marketing");
  // Only a JSON true counts; the string "true" is no consent.
  if (accepts != nullptr && accepts->is_boolean() && accepts->get<bool>()) {
    phones.push_back(phone_of(&checkout, "phone"));
    phones.push_back(phone_of(customer, "phone"));
  }
  for (std::string& phone : phones) {
    // The first reachable candidate ends the search. If none is reachable the result is nullopt,
    // even though consent was given.
    if (whatsapp_digits(phone)) return std::move(phone);
  }
  return std::nullopt;
}

// Builds on map_checkout and then adds what the cart payload lacks. That call comes first because
// the token and the phone below are taken from, or written over, its result.
CheckoutFacts map_facts(const Json& checkout) {
  CheckoutFacts facts;
  facts.cart = map_checkout(checkout);
  // This is the id when the body has no token. facts.checkout_id below is the body's id in either
  // case, so the two can be equal.
  facts.token = facts.cart.checkout_id;
  facts.checkout_id = id_text(member(checkout, "id"), "id");
  facts.cart_token = text_of(&checkout, "cart_token", "cart_token");
  facts.total_price = accepted_amount(checkout, "total_price");
  // A checkout's amounts are in the currency the shopper sees; the shop's is the fallback.
  facts.currency = currency_of(checkout, "presentment_currency", "currency");
  facts.abandoned_checkout_url =
      text_of(&checkout, "abandoned_checkout_url", "abandoned_checkout_url");
  facts.created_at = time_of(checkout, "created_at");
  facts.updated_at = time_of(checkout, "updated_at");
  facts.completed_at = time_of(checkout, "completed_at");
  // The consent belongs to its phone: the steps go to that phone or to none.
  if (std::optional<std::string> phone = consenting_phone(checkout)) {
    // Replaces the phone map_checkout chose, which may have been the shipping address's. Without a
    // consenting phone, that choice stays and marketing_consent is left at its default.
    facts.cart.phone = std::move(*phone);
    facts.marketing_consent = true;
  }
  // The token has already fallen back to the id, so an empty one means the body has neither.
  if (facts.token.empty()) throw MappingError{"token: a checkout needs its token or its id"};
  return facts;
}

// A narrower reading than map_order_facts_of: the order's id is not asked for, and both tokens may
// be empty.
OrderFacts map_order(const Json& order) {
  if (!order.is_object()) throw MappingError{"body: expected an object"};
  OrderFacts facts;
  facts.checkout_token = text_of(&order, "checkout_token", "checkout_token");
  facts.cart_token = text_of(&order, "cart_token", "cart_token");
  facts.total_price = accepted_amount(order, "total_price");
  // An order's total_price is in the shop's currency.
  facts.currency = currency_of(order, "currency", "presentment_currency");
  facts.created_at = time_of(order, "created_at");
  if (const Json* gateways = member(order, "payment_gateway_names")) {
    if (!gateways->is_array()) throw MappingError{"payment_gateway_names: expected an array"};
    for (const Json& name : *gateways) {
      if (!name.is_string()) throw MappingError{"payment_gateway_names: expected strings"};
      // Keeps the first name that is not empty. The loop still runs to the end, so a later entry
      // that is not a string refuses the order.
      if (facts.gateway.empty()) facts.gateway = name.get<std::string>();
    }
  }
  if (const Json* codes = member(order, "discount_codes")) {
    if (!codes->is_array()) throw MappingError{"discount_codes: expected an array"};
    // The limit counts codes kept, so entries with an empty code do not use it up. Entries after
    // the twentieth kept code are neither read nor checked.
    for (std::size_t i = 0; i < codes->size() && facts.discount_codes.size() < 20; ++i) {
      // An entry that is not an object gives an empty code and is passed over, while a code that
      // is not a string throws.
      const std::string code =
          text_of(&(*codes)[i], "code", "discount_codes[" + std::to_string(i) + "].code");
      if (!code.empty()) facts.discount_codes.push_back(code);
    }
  }
  return facts;
}

// Splits at commas, trims spaces and drops what is then empty: "repeat buyer, ,vip" gives "repeat
// buyer" and "vip".
std::vector<std::string> tags_of(const Json& order) {
  std::vector<std::string> tags;
  const std::string text = text_of(&order, "tags", "tags");
  std::size_t start = 0;
  // After the last piece, comma is the text's size and start becomes one more, which ends the
  // loop. An empty text makes one pass and adds nothing.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string tag = text.substr(start, comma - start);
    const std::size_t first = tag.find_first_not_of(' ');
    const std::size_t last = tag.find_last_not_of(' ');
    if (first != std::string::npos) tags.push_back(tag.substr(first, last - first + 1));
    start = comma + 1;
  }
  return tags;
}

// Reads the whole order. Fields are read in sequence and the first fault ends the mapping, so a
// body with several faults reports only one.
ShopOrder map_order_facts_of(const Json& order) {
  if (!order.is_object()) throw MappingError{"body: expected an object"};
  const Json* customer = member(order, "customer");
  if (customer != nullptr && !customer->is_object()) {
    throw MappingError{"customer: expected an object"};
  }
  const Json* shipping = address(order, "shipping_address");
  const Json* billing = address(order, "billing_address");
  ShopOrder o;
  o.id = id_text(member(order, "id"), "id");
  if (o.id.empty()) throw MappingError{"id: an order needs its id"};
  o.name = text_of(&order, "name", "name");
  // A missing creation time becomes 0, whereas a missing updated_at stays empty. A malformed one
  // throws in both cases.
  o.created_at = time_of(order, "created_at").value_or(0);
  o.updated_at = time_of(order, "updated_at");
  o.currency = currency_of(order, "currency", "presentment_currency");
  o.total = accepted_amount(order, "total_price");
  o.discounts = accepted_amount(order, "total_discounts");
  if (const Json* gateways = member(order, "payment_gateway_names")) {
    if (!gateways->is_array()) throw MappingError{"payment_gateway_names: expected an array"};
    for (const Json& name : *gateways) {
      if (!name.is_string()) throw MappingError{"payment_gateway_names: expected strings"};
      // All gateways are kept here, in the body's order; map_order keeps just one.
      o.gateways.push_back(name.get<std::string>());
    }
  }
  std::string full_name = text_of(customer, "first_name", "customer.first_name");
  const std::string last_name = text_of(customer, "last_name", "customer.last_name");
  if (!full_name.empty() && !last_name.empty()) full_name += ' ';
  full_name += last_name;
  // The name on the parcel comes before the customer's own, the reverse of map_checkout.
  o.customer_name = first_non_empty({text_of(shipping, "name", "shipping_address.name"), full_name,
                                     text_of(billing, "name", "billing_address.name")});
  // The billing phone is a last resort here; map_checkout does not look at it.
  o.phone = contact_phone({text_of(&order, "phone", "phone"),
                           text_of(shipping, "phone", "shipping_address.phone"),
                           text_of(customer, "phone", "customer.phone"),
                           text_of(billing, "phone", "billing_address.phone")});
  o.email = first_non_empty(
      {text_of(&order, "email", "email"), text_of(&order, "contact_email", "contact_email")});
  o.pincode = text_of(shipping, "zip", "shipping_address.zip");
  o.city = text_of(shipping, "city", "shipping_address.city");
  o.province = text_of(shipping, "province", "shipping_address.province");
  o.address = text_of(shipping, "address1", "shipping_address.address1");
  const std::string address2 = text_of(shipping, "address2", "shipping_address.address2");
  if (!o.address.empty() && !address2.empty()) o.address += ' ';
  o.address += address2;
  // An order may lack line_items and then simply has no lines or units, whereas a checkout must
  // have them.
  if (const Json* lines = member(order, "line_items")) {
    if (!lines->is_array()) throw MappingError{"line_items: expected an array"};
    for (std::size_t i = 0; i < lines->size(); ++i) {
      const std::string path = "line_items[" + std::to_string(i) + "]";
      const Json& line = (*lines)[i];
      if (!line.is_object()) throw MappingError{path + ": expected an object"};
      // Read outside the limit below, so every line's quantity is checked and counted. The other
      // members of lines past kMaxOrderLines are not read.
      const std::uint32_t quantity = quantity_of(member(line, "quantity"), path + ".quantity");
      o.items = add_units(o.items, quantity);
      if (o.lines.size() < kMaxOrderLines) {
        o.lines.push_back({.product_id = id_text(member(line, "product_id"), path + ".product_id"),
                           .variant_id = id_text(member(line, "variant_id"), path + ".variant_id"),
                           .sku = text_of(&line, "sku", path + ".sku"),
                           .title = text_of(&line, "title", path + ".title"),
                           .quantity = quantity});
      }
    }
  }
  o.tags = tags_of(order);
  o.checkout_token = text_of(&order, "checkout_token", "checkout_token");
  o.cart_token = text_of(&order, "cart_token", "cart_token");
  const std::string fulfillment_status =
      text_of(&order, "fulfillment_status", "fulfillment_status");
  // A null or missing status reads as empty and so as not fulfilled, until an entry in
  // fulfillments says otherwise.
  o.fulfilled = fulfillment_status == "fulfilled" || fulfillment_status == "partial";
  o.cancelled_at = time_of(order, "cancelled_at");
  if (const Json* fulfillments = member(order, "fulfillments")) {
    if (!fulfillments->is_array()) throw MappingError{"fulfillments: expected an array"};
    for (std::size_t i = 0; i < fulfillments->size(); ++i) {
      const std::string path = "fulfillments[" + std::to_string(i) + "]";
      const Json& f = (*fulfillments)[i];
      if (!f.is_object()) throw MappingError{path + ": expected an object"};
      // Any entry marks the order as fulfilled, whatever its own status says.
      o.fulfilled = true;
      const std::string shipment = text_of(&f, "shipment_status", path + ".shipment_status");
      // These flags are only ever set, never cleared. An order in two shipments, one delivered and
      // one failed, ends with both.
      if (shipment == "delivered") o.delivered_reported = true;
      if (shipment == "failure") o.failure_reported = true;
    }
  }
  return o;
}

// Shared by fulfilments and their events, which differ in the member that holds the status and in
// the times to try, given in order of preference.
FulfillmentNews news_of(const Json& body, std::string_view status_member,
                        std::initializer_list<std::string_view> time_members) {
  if (!body.is_object()) throw MappingError{"body: expected an object"};
  FulfillmentNews news;
  news.order_id = id_text(member(body, "order_id"), "order_id");
  if (news.order_id.empty()) throw MappingError{"order_id: the order is needed"};
  news.status = text_of(&body, status_member, status_member);
  // Applies only to fulfilment bodies, as the member name tells them apart; an event with no
  // status keeps an empty one. Here "success" becomes "shipped", and any other status leaves the
  // news empty.
  if (news.status.empty() && status_member == "shipment_status") {
    // A fulfilment with no shipment news yet is still a shipment.
    news.status = text_of(&body, "status", "status") == "success" ? "shipped" : "";
  }
  // The first time present wins. One that is present but malformed throws, and the next is not
  // tried.
  for (const std::string_view name : time_members) {
    if (const std::optional<std::int64_t> at = time_of(body, name)) {
      news.at = *at;
      break;
    }
  }
  return news;
}

// Runs a mapping, its failure named after `what` was mapped.
template <typename Map>
auto mapped(std::string_view what, Map map, const Json& value) -> JsonResult<decltype(map(value))> {
  // Only MappingError is turned into a result; any other exception passes through to the caller.
  // For an order without an id the message reads "order id: an order needs its id".
  try {
    return map(value);
  } catch (MappingError& e) {
    return JsonError{std::string(what) + " " + std::move(e.message)};
  }
}

FulfillmentNews map_fulfillment_news(const Json& fulfillment) {
  return news_of(fulfillment, "shipment_status", {"updated_at", "created_at"});
}

// Prefers happened_at and falls back to created_at when that is missing or null.
FulfillmentNews map_event_news(const Json& event) {
  return news_of(event, "status", {"happened_at", "created_at"});
}

CheckoutDeletion map_deletion(const Json& checkout) {
  if (!checkout.is_object()) throw MappingError{"body: expected an object"};
  // Each member is stored as found. Unlike in map_facts, the id does not stand in for a missing
  // token, so whoever uses the result must be ready for either to be empty.
  CheckoutDeletion deletion{.token = text_of(&checkout, "token", "token"),
                            .checkout_id = id_text(member(checkout, "id"), "id")};
  if (deletion.token.empty() && deletion.checkout_id.empty()) {
    throw MappingError{"token: a deleted checkout is named by its token or its id"};
  }
  return deletion;
}

}  // namespace

JsonResult<CheckoutFacts> map_checkout_facts(const Json& checkout) {
  // Has to come before the mapping, as map_checkout relies on line_items being there.
  if (!is_shopify_checkout(checkout)) {
    return JsonError{"not a checkout: expected an object with line_items"};
  }
  return mapped("checkout", map_facts, checkout);
}

// Needs no check of the body here: map_order refuses anything but an object itself.
JsonResult<OrderFacts> map_order_facts(const Json& order) {
  return mapped("order", map_order, order);
}

JsonResult<ShopOrder> map_shop_order(const Json& order) {
  return mapped("order", map_order_facts_of, order);
}

JsonResult<FulfillmentNews> map_fulfillment(const Json& fulfillment) {
  return mapped("fulfillment", map_fulfillment_news, fulfillment);
}

JsonResult<FulfillmentNews> map_fulfillment_event(const Json& event) {
  return mapped("fulfillment event", map_event_news, event);
}

JsonResult<CheckoutDeletion> map_checkout_deletion(const Json& checkout) {
  return mapped("checkout", map_deletion, checkout);
}

// Tests presence only, so line_items may still be null or of the wrong kind; map_checkout looks at
// that.
bool is_shopify_checkout(const Json& value) {
  return value.is_object() && value.contains("line_items");
}

// Gives the cart alone: currency, consent and the limits on amounts belong to map_checkout_facts.
JsonResult<ShopifyAbandonedCartPayload> map_shopify_checkout(const Json& checkout) {
  if (!is_shopify_checkout(checkout)) {
    return JsonError{"not a checkout: expected an object with line_items"};
  }
  return mapped("checkout", map_checkout, checkout);
}

// Accepts an optional minus, at least one digit, and optionally a point with at least one digit
// after it. "-12.50" and "007" pass; "+5", ".5", "5." and the empty text do not.
std::optional<double> parse_decimal_amount(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == '-') ++pos;
  const std::size_t integer_start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == integer_start) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t fraction_start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == fraction_start) return std::nullopt;
  }
  // Anything left over refuses the text, be it a space, a currency sign or an exponent.
  if (pos != text.size()) return std::nullopt;
  // The form is validated above, so from_chars sees nothing it would read differently
  // (no "inf", no exponent, no hexadecimal).
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The form alone does not bound the size: several hundred digits pass the checks above but are
  // out of range for a double, and give nullopt.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Returns seconds since 1970 in UTC. pos moves through the text from part to part, and any part
// that does not fit ends the parse with nullopt. An offset is required, since without one the
// instant would be unknown.
std::optional<std::int64_t> parse_iso8601_seconds(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, "-")) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, "-")) return std::nullopt;
  const auto day = digits(text, pos, 2);
  // A space may stand in for the T, which the times of the CSV export depend on.
  if (!day || !expect(text, pos, "Tt ")) return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ":")) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ":")) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  // A fraction must have digits but is then dropped, not rounded: 10.999 seconds counts as 10.
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t fraction_start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == fraction_start) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  // When there is no Z, expect leaves pos where it was, so the sign can be looked for at the same
  // character.
  if (expect(text, pos, "Zz")) {
    offset_seconds = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    const auto offset_hours = digits(text, pos, 2);
    if (!offset_hours) return std::nullopt;
    // "+05:30" and the basic form "+0530" are both in use.
    if (pos < text.size() && text[pos] == ':') ++pos;
    const auto offset_minutes = digits(text, pos, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800, and "-0330" gives -12600. The sign covers the
    // minutes as well as the hours.
    offset_seconds = sign * (*offset_hours * 3600 + *offset_minutes * 60);
  } else {
    return std::nullopt;
  }
  // The time must fill the text: a trailing space or a zone name refuses it.
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // 60 is a leap second: it counts as the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // ok() has already refused dates such as 30 February, which this conversion would otherwise
  // carry over into March.
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted because local time runs ahead of UTC where it is positive. For
  // 2026-03-05T14:22:10+05:30, 20517 days give 1772668800, the time of day adds 51730 and the
  // offset takes off 19800: 1772700730. Times before 1970 come out negative.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
}

}  // namespace vantorell
