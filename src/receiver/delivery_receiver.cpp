#include "receiver/delivery_receiver.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "cart_interceptor/cart_records.h"
#include "catalog/catalogue_file.h"
#include "shopify/shopify_checkout.h"
#include "shopify/webhook.h"
#include "whatsapp/webhook_events.h"

namespace vantorell {
namespace {

constexpr std::string_view kAcknowledged = R"({"status":"ok"})";

enum class ProductTopic { change, deletion };
enum class OrderTopic {
  placed,      // an order, which also completes the checkout it came from
  changed,     // an order's later state: updated, cancelled
  fulfilment,  // a fulfilment's shipment status
  event,       // a fulfilment event's status
};

struct TopicEntry {
  std::string_view name;
  std::variant<CheckoutTopic, ProductTopic, OrderTopic> follows;
};

// Every topic acted on; any other is acknowledged and left alone.
constexpr std::array<TopicEntry, 12> kTopics{{
    {"checkouts/create", CheckoutTopic::checkout},
    {"checkouts/update", CheckoutTopic::checkout},
    {"checkouts/delete", CheckoutTopic::deletion},
    {"orders/create", OrderTopic::placed},
    {"orders/updated", OrderTopic::changed},
    {"orders/cancelled", OrderTopic::changed},
    {"fulfillments/create", OrderTopic::fulfilment},
    {"fulfillments/update", OrderTopic::fulfilment},
    {"fulfillment_events/create", OrderTopic::event},
    {"products/create", ProductTopic::change},
    {"products/update", ProductTopic::change},
    {"products/delete", ProductTopic::deletion},
}};

const TopicEntry* topic_entry(std::string_view name);

// What a Shopify object on the older cart route moves. The route was subscribed to checkout
// topics, so a delivery without one (or with another) is a checkout update; an order only
// completes its checkout there.
CheckoutTopic cart_route_topic(const TopicEntry* entry) {
  if (entry == nullptr) return CheckoutTopic::checkout;
  if (const CheckoutTopic* checkout = std::get_if<CheckoutTopic>(&entry->follows)) {
    return *checkout;
  }
  const OrderTopic* order = std::get_if<OrderTopic>(&entry->follows);
  return order != nullptr && *order == OrderTopic::placed ? CheckoutTopic::order
                                                          : CheckoutTopic::checkout;
}

const TopicEntry* topic_entry(std::string_view name) {
  const auto found = std::find_if(kTopics.begin(), kTopics.end(),
                                  [name](const TopicEntry& entry) { return entry.name == name; });
  return found == kTopics.end() ? nullptr : &*found;
}

DeliveryAnswer refused(std::string message) {
  return {.outcome = DeliveryAnswer::Outcome::refused, .body = std::move(message)};
}

// The engine's answer: its body once stored, else the reason (so the sender retries).
Ledger::AnswerDone answered_by(DeliveryDone done) {
  return [done = std::move(done)](StoreResult<std::string> stored) {
    if (!stored) {
      return done(
          {.outcome = DeliveryAnswer::Outcome::not_stored, .body = stored.failure().reason});
    }
    done({.outcome = DeliveryAnswer::Outcome::stored, .body = std::move(stored.value())});
  };
}

// The id a checkout or product event is applied once under: the event's own id, which every
// delivery of it (a retry, another subscription) carries, else the delivery's.
std::string checkout_event_id(const Delivery& delivery) {
  return std::string(delivery.event_id.empty() ? delivery.webhook_id : delivery.event_id);
}

void receive_checkout_event(SuiteEngine& engine, const Delivery& delivery,
                            JsonResult<CheckoutEvent> event, DeliveryDone done) {
  if (!event) return done(refused(event.error().message));
  engine.checkouts().receive_event(std::move(event.value()), checkout_event_id(delivery),
                                   delivery.received_at, answered_by(std::move(done)));
}

// The news an order topic's body carries, or the message naming what was refused.
JsonResult<OrderEvent> order_event_of(OrderTopic topic, const Json& body) {
  const auto as_event = [](auto read) -> JsonResult<OrderEvent> {
    if (!read) return read.error();
    return OrderEvent(std::move(read.value()));
  };
  switch (topic) {
    case OrderTopic::placed:
    case OrderTopic::changed:
      return as_event(map_shop_order(body));
    case OrderTopic::fulfilment:
      return as_event(map_fulfillment(body));
    case OrderTopic::event:
      return as_event(map_fulfillment_event(body));
  }
  return JsonError{"unknown topic"};
}

void receive_order_topic(SuiteEngine& engine, const Delivery& delivery, OrderTopic topic,
                         DeliveryDone done) {
  const JsonResult<Json> body = read_json(delivery.body);
  if (!body) return done(refused(body.error().message_with_position()));
  std::optional<OrderFacts> completes;
  if (topic == OrderTopic::placed) {
    JsonResult<OrderFacts> facts = map_order_facts(body.value());
    if (!facts) return done(refused(facts.error().message));
    completes = std::move(facts.value());
  }
  JsonResult<OrderEvent> event = order_event_of(topic, body.value());
  if (!event) {
    // An order body without an id can still complete its checkout, as it always could; it
    // cannot be followed as an order.
    if (completes && !(body.value().is_object() && body.value().contains("id"))) {
      return engine.checkouts().receive_event(CheckoutEvent(std::move(*completes)),
                                              checkout_event_id(delivery), delivery.received_at,
                                              answered_by(std::move(done)));
    }
    return done(refused(event.error().message));
  }
  engine.orders().receive_event(std::move(event.value()), std::move(completes),
                                checkout_event_id(delivery), delivery.received_at,
                                answered_by(std::move(done)));
}

// A products/* delivery's change to the catalogue, or the message naming what was refused.
std::variant<ProductChange, std::string> product_change_of(ProductTopic topic,
                                                           std::string_view body) {
  if (topic == ProductTopic::deletion) {
    std::optional<std::string> id = read_deleted_product_id(body);
    if (!id) return std::string("a products/delete body names the product's id");
    ProductChange change;
    change.inactive_id = std::move(*id);
    change.deleted = true;
    return change;
  }
  std::variant<ProductChange, CatalogueError> read = read_product_webhook(body);
  if (const CatalogueError* error = std::get_if<CatalogueError>(&read)) {
    return format_catalogue_error("product", *error);
  }
  return std::move(std::get<ProductChange>(read));
}

// When the store changed the product: its updated_at, when the body has a readable one.
std::optional<std::int64_t> product_updated_at(std::string_view body) {
  const JsonResult<Json> json = read_json(body);
  if (!json || !json.value().is_object()) return std::nullopt;
  const auto found = json.value().find("updated_at");
  if (found == json.value().end() || !found->is_string()) return std::nullopt;
  return parse_iso8601_seconds(found->get<std::string>());
}

void receive_product_topic(SuiteEngine& engine, const Delivery& delivery, ProductTopic topic,
                           DeliveryDone done) {
  std::variant<ProductChange, std::string> change = product_change_of(topic, delivery.body);
  if (std::string* error = std::get_if<std::string>(&change)) {
    return done(refused(std::move(*error)));
  }
  // A products/delete body has only the id: the deletion is stamped when it arrived.
  const std::optional<std::int64_t> changed_at =
      topic == ProductTopic::deletion ? std::nullopt : product_updated_at(delivery.body);
  engine.catalogue().change_product(
      std::move(std::get<ProductChange>(change)), changed_at, checkout_event_id(delivery),
      delivery.received_at, [done = std::move(done)](StoreResult<ProductChangeOutcome> stored) {
        // Stored, known already or older than what is kept: the store has
        // nothing to deliver again, and the catalogue's change has no
        // answer of its own.
        if (!stored) return answered_by(done)(stored.failure());
        answered_by(done)(std::string(kAcknowledged));
      });
}

}  // namespace

void receive_store_delivery(SuiteEngine& engine, const Delivery& delivery, DeliveryDone done) {
  const TopicEntry* entry = topic_entry(delivery.topic);
  if (entry == nullptr) {
    return done({.outcome = DeliveryAnswer::Outcome::stored, .body = std::string(kAcknowledged)});
  }
  if (const CheckoutTopic* checkout = std::get_if<CheckoutTopic>(&entry->follows)) {
    return receive_checkout_event(engine, delivery, read_checkout_event(*checkout, delivery.body),
                                  std::move(done));
  }
  if (const OrderTopic* order = std::get_if<OrderTopic>(&entry->follows)) {
    return receive_order_topic(engine, delivery, *order, std::move(done));
  }
  receive_product_topic(engine, delivery, std::get<ProductTopic>(entry->follows), std::move(done));
}

void receive_whatsapp_delivery(SuiteEngine& engine, const Delivery& delivery, DeliveryDone done) {
  JsonResult<WhatsAppUpdates> read = read_whatsapp_webhook(delivery.body);
  if (!read) return done(refused(read.error().message));
  const WhatsAppUpdates& updates = read.value();
  const std::array<std::uint64_t, 3> counts{updates.statuses.size(), updates.opt_outs.size(),
                                            updates.ignored};
  engine.whatsapp().receive_updates(
      std::move(read.value()), [counts, done = std::move(done)](StoreResult<std::size_t> stored) {
        if (!stored) {
          return done(
              {.outcome = DeliveryAnswer::Outcome::not_stored, .body = stored.failure().reason});
        }
        JsonWriter out(JsonLayout::compact);
        out.begin_object();
        out.member("status", std::string_view("ok"));
        out.member("statuses", counts[0]);
        out.member("opt_outs", counts[1]);
        out.member("ignored", counts[2]);
        out.member("changed", static_cast<std::uint64_t>(stored.value()));
        out.end_object();
        done({.outcome = DeliveryAnswer::Outcome::stored, .body = out.take()});
      });
}

DeliveryAnswer score_order_body(const SuiteEngine& engine, std::string_view body) {
  const JsonResult<Json> json = read_json(body);
  if (!json) return refused(json.error().message_with_position());
  Json order = json.value();
  // A what-if needs no id: it is not kept.
  if (order.is_object() && !order.contains("id")) order["id"] = "what-if";
  const JsonResult<ShopOrder> read = map_shop_order(order);
  if (!read) return refused(read.error().message);
  JsonWriter out(JsonLayout::compact);
  write_order_score(out, engine.orders().score(read.value()));
  return {.outcome = DeliveryAnswer::Outcome::stored, .body = out.take()};
}

void receive_cart_delivery(SuiteEngine& engine, const Delivery& delivery, DeliveryDone done) {
  JsonResult<WebhookBody> read = read_webhook_body(delivery.body);
  // A broken webhook must not pass for a scored (and counted) cart.
  if (!read) return done(refused(read.error().message));
  if (const Json* shopify_object = std::get_if<Json>(&read.value())) {
    return receive_checkout_event(
        engine, delivery,
        map_checkout_event(cart_route_topic(topic_entry(delivery.topic)), *shopify_object),
        std::move(done));
  }
  if (delivery.body.empty() && !delivery.keeps_demo) {
    return done({.outcome = DeliveryAnswer::Outcome::stored,
                 .body = write_assessment_compact(
                     engine.checkouts()
                         .assess_cart(std::get<ShopifyAbandonedCartPayload>(read.value()))
                         .value())});
  }
  engine.checkouts().answer_delivery(std::get<ShopifyAbandonedCartPayload>(read.value()),
                                     std::string(delivery.webhook_id),
                                     answered_by(std::move(done)));
}

}  // namespace vantorell
