/*
 * Passes a store's orders to the ledger with a scorer made from the current model, reads them back
 * as rows or JSON, and retrains the model as outcomes come in. The model is never changed in
 * place: training or loading builds a new one and swaps the shared pointer under model_mutex_,
 * while scoring works on the pointer it copied. Training takes training_mutex_ first and
 * model_mutex_ inside it, so the reverse order must not be introduced. A ledger failure is
 * returned to the caller as it came.
 */
#include "engine/orders.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"

namespace vantorell {

Orders::Orders(Ledger& ledger, const EngineSettings& settings, CatalogueSearch& catalogue)
    : ledger_(ledger), settings_(settings), catalogue_(catalogue) {}

// Returns a share, not a reference, so a score under way finishes on its model even when set_model
// replaces it.
std::shared_ptr<const RtoModel> Orders::model() const {
  const std::scoped_lock lock(model_mutex_);
  return model_;
}

void Orders::set_model(std::shared_ptr<const RtoModel> model) {
  const std::scoped_lock lock(model_mutex_);
  model_ = std::move(model);
}

// Captures the model and the options as they are now, and nothing of this object. Every row scored
// by one scorer, such as those of a whole import, is thus judged by the same model.
OrderScorer Orders::scorer() const {
  ScoreOptions options{.rto_high = settings_.rto().rto_high,
                       .discount_code = settings_.checkout().discount_code};
  return [model = model(), options = std::move(options)](const OrderRow& row) {
    return model->score(row, options);
  };
}

void Orders::receive_event(OrderEvent event, std::optional<OrderFacts> completes_checkout,
                           std::string delivery_id, std::int64_t received_at,
                           Ledger::AnswerDone done) {
  // An order body without its placing time is taken as placed when it arrived.
  if (auto* order = std::get_if<ShopOrder>(&event); order != nullptr && order->created_at == 0) {
    order->created_at = received_at;
  }
  // The prefix keeps these ids apart from those of other deliveries: "abc" becomes
  // "order-event:abc". An empty id must stay empty, since prefixing it would give all deliveries
  // without an id the same one.
  if (!delivery_id.empty()) delivery_id.insert(0, "order-event:");
  ledger_.apply_order_event({.event = std::move(event),
                             .completes_checkout = std::move(completes_checkout),
                             .delivery_id = std::move(delivery_id),
                             .received_at = received_at},
                            settings_.rto().orders, scorer(),
                            [this, done = std::move(done)](StoreResult<OrderRow> stored) {
                              // This callback may run after receive_event has returned, so it owns
                              // `done`, and this object must outlive the ledger's last callback.
                              // On failure no sale is counted.
                              if (!stored) return done(stored.failure());
                              catalogue_.count_sale(stored.value());
                              done(std::string(kDeliveryAcknowledged));
                            });
}

StoreResult<ImportedOrders> Orders::import(std::vector<OrderEvent> events) {
  StoreResult<ImportedOrders> imported =
      ledger_.import_orders(events, settings_.rto().orders, scorer(), unix_seconds_now());
  // One query for the whole import rather than a count per order.
  if (imported) catalogue_.recount_sales();
  return imported;
}

StoreResult<std::size_t> Orders::settle() {
  // The waiting time is read at each call, so a changed setting applies from the next round.
  return ledger_.settle_orders(unix_seconds_now(), settings_.rto().orders.settle_after_seconds);
}

StoreResult<OrderPage> Orders::list(const OrderQuery& query) const { return ledger_.orders(query); }

StoreResult<std::string> Orders::list_json(const OrderQuery& query) const {
  const StoreResult<OrderPage> page = list(query);
  if (!page) return page.failure();
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const OrderRow& row : page.value().items) write_order_row(out, row);
  out.end_array();
  out.key("next");
  // The cursor for the next page, or null when the ledger gave none.
  if (page.value().next) {
    out.string(*page.value().next);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

StoreResult<std::optional<OrderRow>> Orders::find(std::string_view id_or_name) const {
  return ledger_.order(id_or_name);
}

// Keeps three results apart: a store failure, a success holding nothing when there is no such
// order, and the order's JSON.
StoreResult<std::optional<std::string>> Orders::find_json(std::string_view id_or_name) const {
  const StoreResult<std::optional<OrderRow>> row = find(id_or_name);
  if (!row) return row.failure();
  if (!row.value()) return std::optional<std::string>();
  JsonWriter out(JsonLayout::compact);
  write_order_row(out, *row.value());
  return std::optional<std::string>(out.take());
}

// Scores an order without storing it, by filling in the row fields the ledger would otherwise
// supply. A missing placing time becomes the present, much as receive_event uses the arrival time.
OrderScore Orders::score(const ShopOrder& order) const {
  const RtoSettings settings = settings_.rto();
  OrderRow row;
  row.order = order;
  if (row.order.created_at == 0) row.order.created_at = unix_seconds_now();
  row.seen_order = true;
  row.cod = is_cod_order(order.gateways, settings.orders);
  row.customer_key = customer_key(order.phone, order.email);
  return scorer()(row);
}

ModelCard Orders::model_card() const { return model()->card(); }

std::string Orders::model_json() const {
  JsonWriter out(JsonLayout::compact);
  write_model_card(out, model_card());
  return out.take();
}

StoreResult<ModelCard> Orders::train_model() {
  // A second caller waits here, then trains again on the orders kept by that time.
  const std::scoped_lock training(training_mutex_);
  StoreResult<std::vector<OrderRow>> rows = ledger_.all_orders();
  if (!rows) return rows.failure();
  const std::int64_t now = unix_seconds_now();
  auto model = std::make_shared<const RtoModel>(RtoModel::train(std::move(rows.value()), now));
  // Kept in the ledger before it is put to use: if the write fails, scoring goes on with the
  // previous model, and the ledger and the running engine do not part ways.
  if (std::optional<StoreFailure> failed = ledger_.keep_model(model->to_json(), now)) {
    return *failed;
  }
  set_model(model);
  const StoreResult<std::uint64_t> outcomes = ledger_.outcomes_recorded();
  const std::scoped_lock lock(model_mutex_);
  // If the count cannot be read, the old one stays and the next training may only come sooner:
  // with 300 remembered and 500 recorded, it is due at once.
  if (outcomes) trained_outcomes_ = outcomes.value();
  return model->card();
}

// Cheap enough to call every second: unless training is due, it reads one count from the ledger
// and compares. True means that a new model was trained and put to use.
StoreResult<bool> Orders::train_when_due() {
  constexpr std::int64_t kDay = 24 * 3600;
  constexpr std::uint64_t kOutcomesBetweenTrainings = 200;
  const StoreResult<std::uint64_t> outcomes = ledger_.outcomes_recorded();
  if (!outcomes) return outcomes.failure();
  const ModelCard card = model_card();
  std::uint64_t trained_outcomes = 0;
  {
    // The lock ends with this block because train_model takes the same mutex.
    const std::scoped_lock lock(model_mutex_);
    trained_outcomes = trained_outcomes_;
  }
  // A model never trained (trained_at 0) is due at the first outcome. A trained one is due once
  // 86,400 seconds have passed, even with no new outcome.
  const bool stale =
      card.trained_at == 0 ? outcomes.value() > 0 : unix_seconds_now() - card.trained_at >= kDay;
  // Counted from the total at the last training or load: after 350 outcomes, the next training by
  // count comes at 550.
  const bool enough_news = outcomes.value() >= trained_outcomes + kOutcomesBetweenTrainings;
  if (!stale && !enough_news) return false;
  const StoreResult<ModelCard> trained = train_model();
  if (!trained) return trained.failure();
  return true;
}

// False means that no model was kept and the current one stays; true means that a model was put in
// place, either the kept one or one newly trained.
StoreResult<bool> Orders::load_model() {
  StoreResult<std::optional<std::string>> kept = ledger_.kept_model();
  if (!kept) return kept.failure();
  if (!kept.value()) return false;
  std::optional<RtoModel> model = RtoModel::from_json(*kept.value());
  if (!model) {
    // Kept by a version whose features differ: trained again on the kept orders now, rather
    // than scoring with the rules until the next training comes due.
    StoreResult<ModelCard> trained = train_model();
    if (!trained) return trained.failure();
    return true;
  }
  StoreResult<std::vector<OrderRow>> rows = ledger_.all_orders();
  if (!rows) return rows.failure();
  std::vector<OrderRow> labelled = std::move(rows.value());
  // The history is rebuilt from the kept orders, added from the oldest to the newest by placing
  // time.
  std::sort(labelled.begin(), labelled.end(), [](const OrderRow& a, const OrderRow& b) {
    return a.order.created_at < b.order.created_at;
  });
  OrderHistory history;
  for (const OrderRow& row : labelled) history.add(row);
  set_model(std::make_shared<const RtoModel>(model->with_history(std::move(history))));
  const StoreResult<std::uint64_t> outcomes = ledger_.outcomes_recorded();
  const std::scoped_lock lock(model_mutex_);
  // Counting starts afresh from the present total, so that a restart alone does not make a
  // training due by count.
  if (outcomes) trained_outcomes_ = outcomes.value();
  return true;
}

// Only looks: unlike load_model, it neither trains nor replaces the model in use. A model that is
// absent or cannot be read gives the card of a default RtoModel.
StoreResult<ModelCard> Orders::kept_model_card() const {
  const StoreResult<std::optional<std::string>> kept = ledger_.kept_model();
  if (!kept) return kept.failure();
  if (!kept.value()) return RtoModel().card();
  const std::optional<RtoModel> model = RtoModel::from_json(*kept.value());
  return model ? model->card() : RtoModel().card();
}

// Computed from all kept orders at each call, so its cost grows with the store and not with
// `limit`.
StoreResult<std::vector<PincodeRecord>> Orders::pincodes(std::size_t limit) const {
  StoreResult<std::vector<OrderRow>> rows = ledger_.all_orders();
  if (!rows) return rows.failure();
  OrderHistory history;
  std::vector<std::string> pincodes;
  for (const OrderRow& row : rows.value()) {
    // Only rows that carry an order and have a labelled outcome count, so orders still under way
    // do not lower the rates.
    if (!row.seen_order || !is_labelled(row.outcome)) continue;
    history.add(row);
    pincodes.push_back(row.order.pincode);
  }
  // One pincode was added per order; sorting brings equal ones together, which std::unique needs
  // to drop the repeats.
  std::sort(pincodes.begin(), pincodes.end());
  pincodes.erase(std::unique(pincodes.begin(), pincodes.end()), pincodes.end());
  std::vector<PincodeRecord> records;
  for (const std::string& pincode : pincodes) {
    const PastOrders past = history.pincode(pincode);
    // Also keeps the rate below from dividing by zero. With 8 orders and 2 in rto, the rate is
    // 0.25.
    if (past.orders == 0) continue;
    records.push_back({.pincode = pincode,
                       .orders = past.orders,
                       .rto = past.rto,
                       .rate = static_cast<double>(past.rto) / past.orders,
                       .smoothed_rate = smoothed_pincode_rate(history, pincode)});
  }
  // The smoothed rate decides the order, the plain one is only reported. Ties go by pincode, so
  // that equal rates are listed the same way each time.
  std::sort(records.begin(), records.end(), [](const PincodeRecord& a, const PincodeRecord& b) {
    if (a.smoothed_rate != b.smoothed_rate) return a.smoothed_rate > b.smoothed_rate;
    return a.pincode < b.pincode;
  });
  // Cut only after sorting, so that the highest rates are the ones kept.
  if (records.size() > limit) records.resize(limit);
  return records;
}

// With no labelled orders the answer is {"items":[]}, not an error.
StoreResult<std::string> Orders::pincodes_json(std::size_t limit) const {
  const StoreResult<std::vector<PincodeRecord>> records = pincodes(limit);
  if (!records) return records.failure();
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const PincodeRecord& record : records.value()) {
    out.begin_object();
    out.member("pincode", record.pincode);
    out.member("orders", record.orders);
    out.member("rto", record.rto);
    out.member("rate", record.rate);
    out.member("smoothed_rate", record.smoothed_rate);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace vantorell
