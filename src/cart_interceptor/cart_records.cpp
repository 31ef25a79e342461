/*
 * Turns JSON text into cart payloads and risk assessments into JSON text. Reading goes through
 * field tables: the reader reports a field by its index in the table, and a switch sends that
 * index to the matching struct member. Writing goes the other way through one of two fixed member
 * orders, with the compact and pretty forms sharing the same one.
 */
#include "cart_interceptor/cart_records.h"

#include <array>

namespace vantorell {
namespace {

// The position of a name is its case number in read_item, so the table and the switch must change
// together. For example, "price" is index 2 and is read as a double.
constexpr std::array<std::string_view, 4> kItemFields = {"product_id", "title", "price",
                                                         "quantity"};
// The order here is tied to the case numbers in read_payload; "items" is 6, and the last name,
// "abandoned_epoch", is 9 and falls to the default case.
constexpr std::array<std::string_view, 10> kPayloadFields = {
    "checkout_id",   "customer_name", "phone",       "email",           "shipping_pincode",
    "shipping_city", "items",         "total_price", "payment_gateway", "abandoned_epoch"};

JsonStatus read_item(JsonReader& reader, ShopifyCartItem& item) {
  return reader.read_record("ShopifyCartItem", kItemFields, [&](std::size_t field) -> JsonStatus {
    switch (field) {
      case 0:
        return reader.read_string(item.product_id);
      case 1:
        return reader.read_string(item.title);
      case 2:
        return reader.read_f64(item.price);
      default:
        return reader.read_u32(item.quantity);
    }
  });
}

JsonStatus read_payload(JsonReader& reader, ShopifyAbandonedCartPayload& p) {
  return reader.read_record("ShopifyAbandonedCartPayload", kPayloadFields,
                            [&](std::size_t field) -> JsonStatus {
                              switch (field) {
                                case 0:
                                  return reader.read_string(p.checkout_id);
                                case 1:
                                  return reader.read_string(p.customer_name);
                                case 2:
                                  return reader.read_string(p.phone);
                                case 3:
                                  return reader.read_string(p.email);
                                case 4:
                                  return reader.read_string(p.shipping_pincode);
                                case 5:
                                  return reader.read_string(p.shipping_city);
                                case 6:
                                  // Lines are appended below, so the list has to start empty
                                  // whatever the record held before.
                                  p.items.clear();
                                  return reader.read_list([&]() -> JsonStatus {
                                    ShopifyCartItem item;
                                    // A status with a value is an error. It is returned before the
                                    // line is appended, so a half-read item never enters the list.
                                    if (JsonStatus e = read_item(reader, item)) return e;
                                    p.items.push_back(std::move(item));
                                    return std::nullopt;
                                  });
                                case 7:
                                  return reader.read_f64(p.total_price);
                                case 8:
                                  return reader.read_string(p.payment_gateway);
                                // Index 9, the only one without a case of its own.
                                default:
                                  return reader.read_u64(p.abandoned_epoch);
                              }
                            });
}

}  // namespace

JsonResult<ShopifyAbandonedCartPayload> read_cart_payload(std::string_view text) {
  return read_json_document<ShopifyAbandonedCartPayload>(text, read_payload);
}

// Appends one object to a writer that the caller owns, so it can stand alone or inside a larger
// document. An assessment without reasons still gets an empty array.
void write_assessment(JsonWriter& out, const RiskAssessment& a) {
  out.begin_object();
  out.member("checkout_id", a.checkout_id);
  out.member("risk_score_pct", a.risk_score_pct);
  out.member("risk_category", a.risk_category);
  out.key("reasons");
  out.begin_array();
  for (const std::string& reason : a.reasons) out.string(reason);
  out.end_array();
  out.member("recommended_action", a.recommended_action);
  out.member("whatsapp_recovery_message", a.whatsapp_recovery_message);
  out.end_object();
}

// Uses a writer of its own and differs from the pretty form in layout alone; a change to the
// members belongs in write_assessment.
std::string write_assessment_compact(const RiskAssessment& assessment) {
  JsonWriter out(JsonLayout::compact);
  write_assessment(out, assessment);
  return out.take();
}

std::string write_assessment_pretty(const RiskAssessment& assessment) {
  JsonWriter out(JsonLayout::pretty);
  write_assessment(out, assessment);
  return out.take();
}

// The sorting is done by hand, so a new member has to be put in its alphabetical place here as
// well as added to write_assessment. "risk_category" comes before "risk_score_pct" because "c"
// sorts before "s".
void write_assessment_sorted(JsonWriter& out, const RiskAssessment& a) {
  out.begin_object();
  out.member("checkout_id", a.checkout_id);
  out.key("reasons");
  out.begin_array();
  for (const std::string& reason : a.reasons) out.string(reason);
  out.end_array();
  out.member("recommended_action", a.recommended_action);
  out.member("risk_category", a.risk_category);
  out.member("risk_score_pct", a.risk_score_pct);
  out.member("whatsapp_recovery_message", a.whatsapp_recovery_message);
  out.end_object();
}

}  // namespace vantorell
