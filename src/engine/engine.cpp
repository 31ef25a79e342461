#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iterator>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "cart_interceptor/recovery.h"
#include "cart_interceptor/scorer.h"
#include "catalog/catalogue_file.h"
#include "search/catalogue.h"
#include "store/memory_ledger.h"
#include "store/sqlite_ledger.h"

namespace vantorell {
namespace {

constexpr std::string_view kAcknowledged = R"({"status":"ok"})";

// A checkout as the order it would become if the buyer chose cash on delivery: the question
// the COD guard asks of it. A checkout has at least one unit; its time is when it was made.
OrderRow checkout_as_cod_order(const CheckoutRow& checkout) {
  OrderRow row;
  row.order.id = checkout.token;
  row.order.created_at = checkout.created_at.value_or(checkout.last_seen);
  row.order.total = checkout.total_price;
  row.order.gateways = {"Cash on Delivery (COD)"};
  row.order.customer_name = checkout.customer_name;
  row.order.phone = checkout.phone;
  row.order.email = checkout.email;
  row.order.pincode = checkout.pincode;
  row.order.city = checkout.city;
  row.order.items = 1;
  row.seen_order = true;
  row.cod = true;
  row.customer_key = customer_key(checkout.phone, checkout.email);
  return row;
}

}  // namespace

namespace {

void add_index_keys(ProductKeys& keys, const InvertedIndex& index) {
  for (std::uint32_t ordinal = 0; ordinal < index.product_count(); ++ordinal) {
    if (const Product* product = index.find_product(index.id_at(ordinal))) {
      keys.add(*product, {});
    }
  }
}

}  // namespace

SuiteEngine::SuiteEngine(std::vector<Product> catalogue, std::unique_ptr<Ledger> ledger)
    : index_(std::make_unique<InvertedIndex>(build_index(std::move(catalogue)))),
      ledger_(std::move(ledger)) {
  add_index_keys(product_keys_, *index_);
}

SuiteEngine::SuiteEngine(std::vector<IndexEntry> catalogue, std::unique_ptr<Ledger> ledger,
                         const SearchRules& rules)
    : index_(std::make_unique<InvertedIndex>(build_entry_index(std::move(catalogue), rules))),
      ledger_(std::move(ledger)) {
  add_index_keys(product_keys_, *index_);
}

SuiteEngine::SuiteEngine(std::unique_ptr<Ledger> ledger, StoredCatalogueLater)
    : index_(std::make_unique<InvertedIndex>(build_entry_index({}, merchant_search_rules()))),
      catalogue_ready_(false),
      ledger_(std::move(ledger)) {}

StoreResult<std::optional<std::size_t>> SuiteEngine::load_stored_catalogue(
    std::stop_token stop) {
  // Read straight into index entries and keys: the records themselves are never all held.
  std::vector<IndexEntry> entries;
  ProductKeys keys;
  const StoreResult<bool> imported = ledger_->read_catalogue([&](CatalogueRecord&& record) {
    keys.add(record);
    entries.push_back(index_entry(record));
    return !stop.stop_requested();
  });
  if (!imported) return imported.failure();
  if (stop.stop_requested()) return std::optional<std::size_t>();
  const SearchRules* rules = &merchant_search_rules();
  if (!imported.value()) {
    // Only the demo catalogue alone keeps the demo's rules.
    if (entries.empty()) rules = &demo_search_rules();
    std::vector<IndexEntry> demo;
    for (Product& product : demo_catalogue()) {
      keys.add(product, {});
      demo.push_back({.product = std::move(product), .texts = {}});
    }
    entries.insert(entries.begin(), std::make_move_iterator(demo.begin()),
                   std::make_move_iterator(demo.end()));
  }
  auto index = std::make_unique<InvertedIndex>(build_entry_index(std::move(entries), *rules));
  std::unique_ptr<InvertedIndex> old;
  std::size_t products = 0;
  {
    const std::scoped_lock sales_lock(sales_mutex_);
    const std::unique_lock lock(index_mutex_);
    for (const auto& change : changes_while_loading_) apply_to_index(*change, *index, keys);
    changes_while_loading_.clear();
    index->set_units_sold(sales_.units());
    product_keys_ = std::move(keys);
    old = std::exchange(index_, std::move(index));
    catalogue_ready_ = true;
    products = index_->product_count();
  }
  // Lines that name products by SKU are matched now that the keys are all known.
  recount_sales();
  return std::optional<std::size_t>(products);
}

void SuiteEngine::load_stored_catalogue_in_background() {
  catalogue_loader_ = std::jthread([this](std::stop_token stop) {
    const StoreResult<std::optional<std::size_t>> loaded = load_stored_catalogue(stop);
    if (!loaded) {
      std::fprintf(stderr, "error: the catalogue cannot be read from the store: %s\n",
                   loaded.failure().reason.c_str());
    }
  });
}

std::optional<std::string> SuiteEngine::catalogue_unready() const {
  {
    const std::shared_lock lock(index_mutex_);
    if (catalogue_ready_) return std::nullopt;
  }
  const StoreResult<StoredCatalogueSize> size = ledger_->stored_catalogue_size();
  return "the catalogue is still being indexed (" +
         (size ? std::to_string(size.value().products) + " products" : std::string("the store's products")) +
         "); try again in a few seconds";
}

std::uint64_t SuiteEngine::product_count() const {
  {
    const std::shared_lock lock(index_mutex_);
    if (catalogue_ready_) return index_->product_count();
  }
  // Counted as stored, as the index will hold them: the demo catalogue, unless one was
  // imported, and the store's products.
  const StoreResult<StoredCatalogueSize> size = ledger_->stored_catalogue_size();
  if (!size) return 0;
  return size.value().products + (size.value().imported ? 0 : demo_catalogue().size());
}

std::vector<SearchHit> SuiteEngine::search(std::string_view query, std::size_t limit,
                                           SearchCounting counting) {
  return search_page(query, SearchRequest{.limit = limit, .offset = 0, .prefix = false}, counting)
      .hits;
}

SearchPage SuiteEngine::search_page(std::string_view query, const SearchRequest& request,
                                    SearchCounting counting) {
  if (counting == SearchCounting::counted) ledger_->count_searches(1);
  std::shared_ptr<const SynonymSet> synonyms;
  {
    const std::lock_guard lock(synonyms_mutex_);
    synonyms = synonyms_;
  }
  SearchRequest with_synonyms = request;
  with_synonyms.synonyms = synonyms.get();
  const std::shared_lock lock(index_mutex_);
  return index_->search_page(query, with_synonyms);
}

void SuiteEngine::set_synonyms(std::string path, std::shared_ptr<const SynonymSet> synonyms) {
  const std::lock_guard lock(synonyms_mutex_);
  synonyms_path_ = std::move(path);
  synonyms_ = std::move(synonyms);
}

SuiteEngine::SynonymsReload SuiteEngine::reload_synonyms() {
  const std::lock_guard reloading(synonyms_reload_mutex_);
  std::string path;
  {
    const std::lock_guard lock(synonyms_mutex_);
    path = synonyms_path_;
  }
  if (path.empty()) return {.outcome = SynonymsReload::Outcome::no_file, .groups = 0, .error = {}};
  // Read outside the lock: searches keep the old set meanwhile.
  SynonymsRead read = read_synonyms_file(path);
  if (!read.synonyms) {
    return {
        .outcome = SynonymsReload::Outcome::failed, .groups = 0, .error = path + ": " + read.error};
  }
  const std::size_t groups = read.synonyms->group_count();
  const std::lock_guard lock(synonyms_mutex_);
  synonyms_ = std::move(read.synonyms);
  return {.outcome = SynonymsReload::Outcome::reloaded, .groups = groups, .error = {}};
}

StoreResult<RiskAssessment> SuiteEngine::evaluate_cart(const ShopifyAbandonedCartPayload& payload) {
  RiskAssessment assessment = score_cart(payload);
  std::promise<StoreResult<std::string>> stored;
  ledger_->record_assessment(
      {.assessment = assessment, .delivery_id = {}, .answer = {}},
      [&stored](StoreResult<std::string> result) { stored.set_value(std::move(result)); });
  const StoreResult<std::string> result = stored.get_future().get();
  if (!result) return result.failure();
  return assessment;
}

StoreResult<RiskAssessment> SuiteEngine::assess_cart(
    const ShopifyAbandonedCartPayload& payload) const {
  return score_cart(payload);
}

void SuiteEngine::answer_delivery(const ShopifyAbandonedCartPayload& payload,
                                  std::string delivery_id, Ledger::AnswerDone done) {
  RiskAssessment assessment = score_cart(payload);
  std::string answer = write_assessment_compact(assessment);
  ledger_->record_assessment({.assessment = std::move(assessment),
                              .delivery_id = std::move(delivery_id),
                              .answer = std::move(answer)},
                             std::move(done));
}

void SuiteEngine::receive_checkout_event(CheckoutEvent event, std::string delivery_id,
                                         std::int64_t received_at, Ledger::AnswerDone done) {
  const bool answers_assessment = std::holds_alternative<CheckoutFacts>(event);
  // Kept apart from the ids of the suite's own deliveries, whose remembered answers they
  // would otherwise be taken for.
  if (!delivery_id.empty()) delivery_id.insert(0, "checkout-event:");
  ledger_->apply_checkout_event({.event = std::move(event),
                                 .delivery_id = std::move(delivery_id),
                                 .received_at = received_at},
                                [this, answers_assessment, done = std::move(done)](
                                    StoreResult<std::optional<CheckoutRow>> stored) {
                                  if (!stored) return done(stored.failure());
                                  if (!answers_assessment || !stored.value())
                                    return done(std::string(kAcknowledged));
                                  done(write_assessment_compact(checkout_assessment(
                                      *stored.value(), checkout_settings().discount_code)));
                                });
}

void SuiteEngine::receive_whatsapp_updates(WhatsAppUpdates updates, Ledger::CountDone done) {
  // Most of what Meta sends is buyers' messages that change nothing: they need not wait for
  // the writer.
  if (updates.statuses.empty() && updates.opt_outs.empty()) return done(std::size_t{0});
  ledger_->apply_whatsapp_updates(std::move(updates), std::move(done));
}

bool SuiteEngine::phone_opted_out(std::string_view phone) const {
  const std::optional<std::string> digits = opt_out_phone(phone);
  if (!digits) return false;
  const StoreResult<bool> opted_out = ledger_->phone_opted_out(*digits);
  return !opted_out || opted_out.value();
}

StoreResult<bool> SuiteEngine::checkout_opted_out(const CheckoutRow& row) const {
  // Under the digits the outbox would send to, which is where a stop is kept.
  const std::optional<std::string> digits = whatsapp_digits(row.phone);
  if (!digits) return false;
  return ledger_->phone_opted_out(*digits);
}

std::shared_ptr<const RtoModel> SuiteEngine::active_model() const {
  const std::scoped_lock lock(model_mutex_);
  return model_;
}

OrderScorer SuiteEngine::order_scorer() const {
  ScoreOptions options{.rto_high = rto_settings().rto_high,
                       .discount_code = checkout_settings().discount_code};
  return [model = active_model(), options = std::move(options)](const OrderRow& row) {
    return model->score(row, options);
  };
}

void SuiteEngine::receive_order_event(OrderEvent event,
                                      std::optional<OrderFacts> completes_checkout,
                                      std::string delivery_id, std::int64_t received_at,
                                      Ledger::AnswerDone done) {
  // An order body without its placing time is taken as placed when it arrived.
  if (auto* order = std::get_if<ShopOrder>(&event); order != nullptr && order->created_at == 0) {
    order->created_at = received_at;
  }
  if (!delivery_id.empty()) delivery_id.insert(0, "order-event:");
  ledger_->apply_order_event({.event = std::move(event),
                              .completes_checkout = std::move(completes_checkout),
                              .delivery_id = std::move(delivery_id),
                              .received_at = received_at},
                             rto_settings().orders, order_scorer(),
                             [this, done = std::move(done)](StoreResult<OrderRow> stored) {
                               if (!stored) return done(stored.failure());
                               count_sale(stored.value());
                               done(std::string(kAcknowledged));
                             });
}

StoreResult<ImportedOrders> SuiteEngine::import_orders(std::vector<OrderEvent> events) {
  StoreResult<ImportedOrders> imported =
      ledger_->import_orders(events, rto_settings().orders, order_scorer(), unix_seconds_now());
  // One query for the whole import rather than a count per order.
  if (imported) recount_sales();
  return imported;
}

void SuiteEngine::count_sale(const OrderRow& row) {
  const std::scoped_lock lock(sales_mutex_);
  apply_sales(sales_.record(row, unix_seconds_now(), product_keys_));
}

void SuiteEngine::apply_sales(const SalesWindow::Changes& changes) {
  if (changes.empty()) return;
  const std::unique_lock lock(index_mutex_);
  // No sales at all: ties fall back to the catalogue's order, as for a store without orders.
  if (sales_.units().empty()) return index_->set_units_sold({});
  for (const auto& [id, units] : changes) index_->set_units_sold_of(id, units);
}

StoreResult<std::size_t> SuiteEngine::recount_sales() {
  const std::scoped_lock lock(sales_mutex_);
  const std::int64_t now = unix_seconds_now();
  StoreResult<std::vector<OrderRow>> rows =
      ledger_->orders_placed_after(now - SalesWindow::kWindowSeconds);
  if (!rows) return rows.failure();
  sales_ = SalesWindow();
  std::size_t counted = 0;
  for (const OrderRow& row : rows.value()) {
    if (!sales_.record(row, now, product_keys_).empty()) ++counted;
  }
  const std::unique_lock index_lock(index_mutex_);
  index_->set_units_sold(sales_.units());
  return counted;
}

void SuiteEngine::add_product_keys(const std::vector<CatalogueRecord>& records) {
  const std::scoped_lock lock(sales_mutex_);
  for (const CatalogueRecord& record : records) product_keys_.add(record);
}

std::uint64_t SuiteEngine::units_sold(std::string_view product_id) const {
  const std::scoped_lock lock(sales_mutex_);
  return sales_.units_of(product_id);
}

std::size_t SuiteEngine::expire_sales() {
  const std::scoped_lock lock(sales_mutex_);
  const SalesWindow::Changes changes = sales_.expire(unix_seconds_now());
  apply_sales(changes);
  return changes.size();
}

StoreResult<bool> SuiteEngine::load_rto_model() {
  StoreResult<std::optional<std::string>> kept = ledger_->kept_model();
  if (!kept) return kept.failure();
  if (!kept.value()) return false;
  std::optional<RtoModel> model = RtoModel::from_json(*kept.value());
  if (!model) return false;
  StoreResult<std::vector<OrderRow>> rows = ledger_->all_orders();
  if (!rows) return rows.failure();
  std::vector<OrderRow> labelled = std::move(rows.value());
  std::sort(labelled.begin(), labelled.end(), [](const OrderRow& a, const OrderRow& b) {
    return a.order.created_at < b.order.created_at;
  });
  OrderHistory history;
  for (const OrderRow& row : labelled) history.add(row);
  auto loaded = std::make_shared<const RtoModel>(model->with_history(std::move(history)));
  {
    const std::scoped_lock lock(model_mutex_);
    model_ = std::move(loaded);
  }
  const StoreResult<std::uint64_t> outcomes = ledger_->outcomes_recorded();
  const std::scoped_lock lock(settings_mutex_);
  if (outcomes) trained_outcomes_ = outcomes.value();
  return true;
}

StoreResult<ModelCard> SuiteEngine::train_rto_model() {
  const std::scoped_lock training(training_mutex_);
  StoreResult<std::vector<OrderRow>> rows = ledger_->all_orders();
  if (!rows) return rows.failure();
  const std::int64_t now = unix_seconds_now();
  auto model = std::make_shared<const RtoModel>(RtoModel::train(std::move(rows.value()), now));
  if (std::optional<StoreFailure> failed = ledger_->keep_model(model->to_json(), now)) {
    return *failed;
  }
  {
    const std::scoped_lock lock(model_mutex_);
    model_ = model;
  }
  const StoreResult<std::uint64_t> outcomes = ledger_->outcomes_recorded();
  const std::scoped_lock lock(settings_mutex_);
  if (outcomes) trained_outcomes_ = outcomes.value();
  return model->card();
}

StoreResult<bool> SuiteEngine::train_when_due() {
  constexpr std::int64_t kDay = 24 * 3600;
  constexpr std::uint64_t kOutcomesBetweenTrainings = 200;
  const StoreResult<std::uint64_t> outcomes = ledger_->outcomes_recorded();
  if (!outcomes) return outcomes.failure();
  const ModelCard card = rto_model_card();
  std::uint64_t trained_outcomes = 0;
  {
    const std::scoped_lock lock(settings_mutex_);
    trained_outcomes = trained_outcomes_;
  }
  const bool stale =
      card.trained_at == 0 ? outcomes.value() > 0 : unix_seconds_now() - card.trained_at >= kDay;
  const bool enough_news = outcomes.value() >= trained_outcomes + kOutcomesBetweenTrainings;
  if (!stale && !enough_news) return false;
  const StoreResult<ModelCard> trained = train_rto_model();
  if (!trained) return trained.failure();
  return true;
}

ModelCard SuiteEngine::rto_model_card() const { return active_model()->card(); }

StoreResult<ModelCard> SuiteEngine::kept_rto_model_card() const {
  const StoreResult<std::optional<std::string>> kept = ledger_->kept_model();
  if (!kept) return kept.failure();
  if (!kept.value()) return RtoModel().card();
  const std::optional<RtoModel> model = RtoModel::from_json(*kept.value());
  return model ? model->card() : RtoModel().card();
}

OrderScore SuiteEngine::score_order(const ShopOrder& order) const {
  const RtoSettings settings = rto_settings();
  OrderRow row;
  row.order = order;
  if (row.order.created_at == 0) row.order.created_at = unix_seconds_now();
  row.seen_order = true;
  row.cod = is_cod_order(order.gateways, settings.orders);
  row.customer_key = customer_key(order.phone, order.email);
  return order_scorer()(row);
}

StoreResult<OrderPage> SuiteEngine::orders(const OrderQuery& query) const {
  return ledger_->orders(query);
}

StoreResult<std::optional<OrderRow>> SuiteEngine::order(std::string_view id_or_name) const {
  return ledger_->order(id_or_name);
}

StoreResult<std::vector<PincodeRecord>> SuiteEngine::rto_pincodes(std::size_t limit) const {
  StoreResult<std::vector<OrderRow>> rows = ledger_->all_orders();
  if (!rows) return rows.failure();
  OrderHistory history;
  std::vector<std::string> pincodes;
  for (const OrderRow& row : rows.value()) {
    if (!row.seen_order || !is_labelled(row.outcome)) continue;
    history.add(row);
    pincodes.push_back(row.order.pincode);
  }
  std::sort(pincodes.begin(), pincodes.end());
  pincodes.erase(std::unique(pincodes.begin(), pincodes.end()), pincodes.end());
  std::vector<PincodeRecord> records;
  for (const std::string& pincode : pincodes) {
    const PastOrders past = history.pincode(pincode);
    if (past.orders == 0) continue;
    records.push_back({.pincode = pincode,
                       .orders = past.orders,
                       .rto = past.rto,
                       .rate = static_cast<double>(past.rto) / past.orders,
                       .smoothed_rate = smoothed_pincode_rate(history, pincode)});
  }
  std::sort(records.begin(), records.end(), [](const PincodeRecord& a, const PincodeRecord& b) {
    if (a.smoothed_rate != b.smoothed_rate) return a.smoothed_rate > b.smoothed_rate;
    return a.pincode < b.pincode;
  });
  if (records.size() > limit) records.resize(limit);
  return records;
}

std::string SuiteEngine::rto_model_json() const {
  JsonWriter out(JsonLayout::compact);
  write_model_card(out, rto_model_card());
  return out.take();
}

StoreResult<std::string> SuiteEngine::orders_json(const OrderQuery& query) const {
  const StoreResult<OrderPage> page = orders(query);
  if (!page) return page.failure();
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const OrderRow& row : page.value().items) write_order_row(out, row);
  out.end_array();
  out.key("next");
  if (page.value().next) {
    out.string(*page.value().next);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

StoreResult<std::optional<std::string>> SuiteEngine::order_json(std::string_view id_or_name) const {
  const StoreResult<std::optional<OrderRow>> row = order(id_or_name);
  if (!row) return row.failure();
  if (!row.value()) return std::optional<std::string>();
  JsonWriter out(JsonLayout::compact);
  write_order_row(out, *row.value());
  return std::optional<std::string>(out.take());
}

StoreResult<std::string> SuiteEngine::rto_pincodes_json(std::size_t limit) const {
  const StoreResult<std::vector<PincodeRecord>> records = rto_pincodes(limit);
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

StoreResult<std::size_t> SuiteEngine::settle_orders() {
  return ledger_->settle_orders(unix_seconds_now(), rto_settings().orders.settle_after_seconds);
}

void SuiteEngine::set_rto_settings(RtoSettings settings) {
  const std::scoped_lock lock(settings_mutex_);
  rto_settings_ = std::move(settings);
}

RtoSettings SuiteEngine::rto_settings() const {
  const std::scoped_lock lock(settings_mutex_);
  return rto_settings_;
}

StoreResult<std::size_t> SuiteEngine::abandon_overdue_checkouts() {
  const CheckoutSettings settings = checkout_settings();
  std::shared_ptr<const RecoverySenderSettings> sender;
  {
    const std::scoped_lock lock(settings_mutex_);
    sender = sender_settings_;
  }
  static const std::vector<SequenceStep> kNoSequence;
  return ledger_->abandon_overdue(
      unix_seconds_now(), settings.abandon_after_seconds,
      [&settings](const CheckoutRow& row) {
        return checkout_assessment(row, settings.discount_code);
      },
      sender ? sender->sequence : kNoSequence);
}

void SuiteEngine::start_sending(RecoverySenderSettings settings) {
  auto shared = std::make_shared<const RecoverySenderSettings>(std::move(settings));
  {
    const std::scoped_lock lock(settings_mutex_);
    sender_settings_ = shared;
  }
  // Another process sending from the same file keeps its steps in flight; only the steps of
  // an owner gone are failed.
  ledger_->fail_interrupted_steps(sender_alive);
  sender_ = std::jthread([this, shared](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      send_due_recovery();
      // Wakes early only to stop.
      wake.wait_for(lock, stop, std::chrono::milliseconds(shared->tick_ms), [] { return false; });
    }
  });
}

SendRound SuiteEngine::send_due_recovery() {
  std::shared_ptr<const RecoverySenderSettings> sender;
  {
    const std::scoped_lock lock(settings_mutex_);
    sender = sender_settings_;
  }
  if (!sender) return {};
  static const std::string owner = sender_identity();
  return send_due_steps(*ledger_, *sender, checkout_settings().discount_code, owner,
                        unix_seconds_now);
}

StoreResult<std::optional<std::string>> SuiteEngine::checkout_json(const std::string& token) const {
  StoreResult<std::optional<CheckoutMessages>> found = ledger_->checkout_messages(token);
  if (!found) return found.failure();
  if (!found.value()) return std::optional<std::string>();
  const CheckoutMessages& messages = *found.value();
  JsonWriter out(JsonLayout::compact);
  const auto text_or_null = [&out](std::string_view name, std::string_view text) {
    out.key(name);
    if (text.empty()) {
      out.null();
    } else {
      out.string(text);
    }
  };
  const auto time_text = [](std::int64_t seconds) {
    return format_rfc3339(SystemTime(std::chrono::seconds(seconds)));
  };
  out.begin_object();
  out.key("checkout");
  // The row as listed, its link with the code its next message carries: its own once made.
  const StoreResult<bool> stopped = checkout_opted_out(messages.row);
  if (!stopped) return stopped.failure();
  write_checkout_row(out, messages.row,
                     messages.code.empty() ? checkout_settings().discount_code : messages.code,
                     std::nullopt, stopped.value());
  text_or_null("code", messages.code);
  out.key("messages");
  out.begin_array();
  for (const StepRecord& step : messages.steps) {
    out.begin_object();
    out.member("step", static_cast<std::uint64_t>(step.step));
    out.member("template", step.template_name);
    out.member("discount", step.discount);
    out.member("state", step_state_name(step.state));
    out.member("due_at", time_text(step.due_at));
    out.member("attempts", static_cast<std::uint64_t>(step.attempts));
    text_or_null("sent_at", step.sent_at ? time_text(*step.sent_at) : std::string());
    text_or_null("message_id", step.message_id);
    text_or_null("status", step.status);
    text_or_null("error", step.error);
    text_or_null("code", step.code);
    out.member("credited", step.credited);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return std::optional<std::string>(out.take());
}

void SuiteEngine::start_abandoning_checkouts() {
  abandoner_ = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      // A failure (a full disk, a busy file) is retried on the next round: the rows stay open.
      abandon_overdue_checkouts();
      settle_orders();
      train_when_due();
      expire_sales();
      // Wakes early only to stop.
      wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  });
}

StoreResult<CheckoutList> SuiteEngine::checkouts(std::optional<CheckoutState> state,
                                                 std::size_t limit) const {
  StoreResult<std::vector<CheckoutRow>> rows = ledger_->checkouts(state, limit);
  if (!rows) return rows.failure();
  CheckoutList list{.rows = std::move(rows.value()),
                    .discount_code = checkout_settings().discount_code,
                    .learned = {},
                    .opted_out = {}};
  list.opted_out.reserve(list.rows.size());
  for (const CheckoutRow& checkout : list.rows) {
    const StoreResult<bool> stopped = checkout_opted_out(checkout);
    if (!stopped) return stopped.failure();
    list.opted_out.push_back(stopped.value());
  }
  const std::shared_ptr<const RtoModel> model = active_model();
  if (!model->learned()) return list;
  const ScoreOptions options{.rto_high = rto_settings().rto_high, .discount_code = {}};
  list.learned.reserve(list.rows.size());
  for (const CheckoutRow& checkout : list.rows) {
    const OrderScore score = model->score(checkout_as_cod_order(checkout), options);
    list.learned.push_back({.rto_risk = score.rto_risk, .band = score.band});
  }
  return list;
}

StoreResult<std::string> SuiteEngine::checkouts_json(std::optional<CheckoutState> state,
                                                     std::size_t limit) const {
  const StoreResult<CheckoutList> list = checkouts(state, limit);
  if (!list) return list.failure();
  JsonWriter out(JsonLayout::compact);
  write_checkout_list(out, list.value());
  return out.take();
}

StoreResult<RecoveryAnalytics> SuiteEngine::recovery_analytics() const {
  StoreResult<RecoveryAnalytics> figures = ledger_->recovery_analytics();
  std::shared_ptr<const RecoverySenderSettings> sender;
  {
    const std::scoped_lock lock(settings_mutex_);
    sender = sender_settings_;
  }
  if (!figures || !sender) return figures;
  // Every configured step is shown, also before anything was planned for it.
  std::vector<RecoveryAnalytics::SequenceStep>& steps = figures.value().sequence;
  for (std::size_t i = 0; i < sender->sequence.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    const auto at = std::find_if(steps.begin(), steps.end(),
                                 [number](const auto& step) { return step.step >= number; });
    if (at != steps.end() && at->step == number) {
      at->template_name = sender->sequence[i].template_name;
      continue;
    }
    RecoveryAnalytics::SequenceStep step;
    step.step = number;
    step.template_name = sender->sequence[i].template_name;
    steps.insert(at, std::move(step));
  }
  return figures;
}

StoreResult<std::size_t> SuiteEngine::prune_checkouts(std::int64_t cutoff) {
  return ledger_->prune_checkouts(cutoff);
}

StoreResult<std::string> SuiteEngine::recovery_analytics_json() const {
  const StoreResult<RecoveryAnalytics> analytics = recovery_analytics();
  if (!analytics) return analytics.failure();
  JsonWriter out(JsonLayout::compact);
  write_recovery_analytics(out, analytics.value());
  return out.take();
}

void SuiteEngine::set_checkout_settings(CheckoutSettings settings) {
  const std::scoped_lock lock(settings_mutex_);
  settings_ = std::move(settings);
}

CheckoutSettings SuiteEngine::checkout_settings() const {
  const std::scoped_lock lock(settings_mutex_);
  return settings_;
}

StoreResult<StoreSnapshot> SuiteEngine::create_snapshot(std::string_view store_domain,
                                                        std::string_view payload,
                                                        const ShopifyExportRows* shopify) {
  std::shared_ptr<const VaultSettings> vault;
  VaultUpload upload = VaultUpload::before_answer;
  {
    const std::scoped_lock lock(settings_mutex_);
    vault = vault_;
    upload = vault_upload_;
  }
  if (vault) {
    VaultResult<StoreSnapshot> kept = snapshot_store(
        *vault, store_domain,
        upload == VaultUpload::in_background ? RemoteUpload::later : RemoteUpload::now, shopify);
    if (!kept) return StoreFailure{kept.error()};
    if (vault->remote && upload == VaultUpload::in_background) {
      {
        const std::scoped_lock lock(settings_mutex_);
        upload_wanted_ = true;
      }
      upload_wake_.notify_one();
    }
    return ledger_->record_snapshot(std::move(kept.value()));
  }
  if (shopify != nullptr) {
    return StoreFailure{"Shopify's catalogue is kept in a snapshot of a store file (--data PATH)"};
  }
  StoreSnapshot snapshot = take_snapshot(store_domain, payload);
  snapshot.total_products_backed_up = product_count();
  const StoreResult<RecoveryAnalytics> checkouts = ledger_->recovery_analytics();
  if (!checkouts) return checkouts.failure();
  const RecoveryAnalytics& seen = checkouts.value();
  snapshot.total_orders_backed_up = seen.converted + seen.recovered;
  snapshot.total_checkouts_backed_up =
      seen.open + seen.abandoned + seen.converted + seen.recovered + seen.closed;
  snapshot.total_assessments_backed_up =
      ledger_->figures(WithRecent::no).total_abandoned_carts_intercepted;
  snapshot.status = std::string(kNothingStoredStatus);
  return ledger_->record_snapshot(std::move(snapshot));
}

void SuiteEngine::set_vault(std::shared_ptr<const VaultSettings> vault, VaultUpload upload) {
  const bool background = vault && vault->remote && upload == VaultUpload::in_background;
  {
    const std::scoped_lock lock(settings_mutex_);
    vault_ = vault;
    vault_upload_ = upload;
    upload_wanted_ = background;
  }
  if (!background || uploader_.joinable()) return;
  uploader_ = std::jthread([this, vault = std::move(vault)](std::stop_token stop) {
    std::unique_lock lock(settings_mutex_);
    while (!stop.stop_requested()) {
      upload_wake_.wait_for(lock, stop, std::chrono::minutes(1), [this] { return upload_wanted_; });
      if (stop.stop_requested()) return;
      upload_wanted_ = false;
      lock.unlock();
      // A failure (the service down) is tried again after the next snapshot or minute: the
      // snapshots wait in the folder meanwhile.
      const VaultResult<UploadRound> done = upload_pending(*vault);
      if (!done) std::fprintf(stderr, "error: snapshots not uploaded: %s\n", done.error().c_str());
      for (const std::string& refused : done ? done.value().refused : std::vector<std::string>{}) {
        std::fprintf(stderr, "error: not uploaded, and never will be with this key: %s\n",
                     refused.c_str());
      }
      lock.lock();
    }
  });
}

std::optional<VaultResult<std::vector<StoreSnapshot>>> SuiteEngine::vault_snapshots() const {
  std::shared_ptr<const VaultSettings> vault;
  {
    const std::scoped_lock lock(settings_mutex_);
    vault = vault_;
  }
  if (!vault) return std::nullopt;
  return vault->folder.list();
}

void SuiteEngine::start_snapshotting(std::string domain, std::chrono::seconds period) {
  snapshotter_ = std::jthread([this, domain = std::move(domain), period](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The first after one period: the command line's own snapshot, if wanted, is `backup`.
    while (!wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
      // A failure (a full disk) is tried again at the next period; nothing is claimed.
      const StoreResult<StoreSnapshot> taken = create_snapshot(domain, {});
      if (!taken)
        std::fprintf(stderr, "error: scheduled snapshot not kept: %s\n",
                     taken.failure().reason.c_str());
    }
  });
}

SuiteFigures SuiteEngine::figures(WithRecent with_recent) const {
  const std::uint64_t products = product_count();
  LedgerFigures recorded = ledger_->figures(with_recent);
  return SuiteFigures{
      .total_products_indexed = products,
      .total_searches_executed = recorded.total_searches_executed,
      .total_abandoned_carts_intercepted = recorded.total_abandoned_carts_intercepted,
      .high_risk_cod_blocked = recorded.high_risk_cod_blocked,
      .store_snapshots_count = recorded.store_snapshots_count,
      .recent_assessments = std::move(recorded.recent_assessments),
  };
}

InterceptorStats SuiteEngine::interceptor_stats() const {
  LedgerFigures recorded = ledger_->figures(WithRecent::yes);
  InterceptorStats stats;
  stats.total_abandoned_carts_intercepted = recorded.total_abandoned_carts_intercepted;
  stats.high_risk_cod_blocked = recorded.high_risk_cod_blocked;
  stats.recent_assessments = std::move(recorded.recent_assessments);
  return stats;
}

std::vector<StoreSnapshot> SuiteEngine::list_snapshots() const { return ledger_->list_snapshots(); }

StoreResult<AssessmentPage> SuiteEngine::assessments(std::size_t limit,
                                                     std::optional<std::uint64_t> before) const {
  return ledger_->assessments(limit, before);
}

void SuiteEngine::replace_catalogue(std::vector<Product> catalogue) {
  auto index = std::make_unique<InvertedIndex>(build_index(std::move(catalogue)));
  std::unique_ptr<InvertedIndex> old;
  {
    const std::unique_lock lock(index_mutex_);
    old = std::exchange(index_, std::move(index));
  }
  // The old index is freed here, outside the lock.
}

void SuiteEngine::upsert_product(Product product, std::string_view extra_terms) {
  const std::unique_lock lock(index_mutex_);
  index_->upsert_product(std::move(product), extra_terms);
}

bool SuiteEngine::remove_product(std::string_view id) {
  const std::unique_lock lock(index_mutex_);
  return index_->remove_product(id);
}

void SuiteEngine::apply_to_index(const ProductChangeRecord& change, InvertedIndex& index,
                                 ProductKeys& keys) {
  for (const std::string& id : change.superseded_ids) index.remove_product(id);
  if (!change.record) {
    index.remove_product(change.id);
    return;
  }
  // The demo catalogue's rules end with the first product of the store's own.
  index.set_rules(merchant_search_rules());
  index.upsert_entry(index_entry(*change.record));
  keys.add(*change.record);
}

void SuiteEngine::change_product(ProductChange change, std::optional<std::int64_t> changed_at,
                                 std::string delivery_id, std::int64_t received_at,
                                 Ledger::ProductDone done) {
  auto record = std::make_shared<ProductChangeRecord>();
  record->superseded_ids = std::move(change.superseded_ids);
  if (change.active) {
    record->kind = ProductChangeKind::kept;
    record->id = change.active->product.id;
    record->record = std::move(change.active);
    record->changed_at = changed_at;
  } else if (change.deleted) {
    record->kind = ProductChangeKind::deleted;
    record->id = std::move(change.inactive_id);
    record->changed_at = received_at;
  } else {
    record->kind = ProductChangeKind::inactive;
    record->id = std::move(change.inactive_id);
    record->changed_at = changed_at;
  }
  // Kept apart from the ids of other deliveries, whose remembered answers they would
  // otherwise be taken for.
  if (!delivery_id.empty()) delivery_id.insert(0, "product-event:");
  record->delivery_id = std::move(delivery_id);
  record->received_at = received_at;
  // The index follows the ledger, in the order the ledger stored the changes, and takes each
  // change whole under one lock.
  ledger_->change_product(
      *record, [this, record, done = std::move(done)](StoreResult<ProductChangeOutcome> stored) {
        if (stored && stored.value() == ProductChangeOutcome::applied) {
          const std::scoped_lock sales_lock(sales_mutex_);
          const std::unique_lock lock(index_mutex_);
          if (!catalogue_ready_) {
            changes_while_loading_.push_back(record);
          } else {
            apply_to_index(*record, *index_, product_keys_);
            if (record->record) {
              // Orders counted before the product existed name it by id, SKU or title.
              sales_.adopt(*record->record, product_keys_);
              const std::string& id = record->id;
              index_->set_units_sold_of(id, sales_.units_of(id));
            }
          }
        }
        done(std::move(stored));
      });
}

namespace {

std::vector<IndexEntry> entries_of(const std::vector<CatalogueRecord>& records, bool after_demo) {
  std::vector<IndexEntry> entries;
  if (after_demo) {
    for (Product& product : demo_catalogue()) {
      entries.push_back({.product = std::move(product), .texts = {}});
    }
  }
  for (const CatalogueRecord& record : records) entries.push_back(index_entry(record));
  return entries;
}

}  // namespace

std::shared_ptr<SuiteEngine> create_engine(std::optional<std::vector<CatalogueRecord>> imported) {
  if (!imported) return std::make_shared<SuiteEngine>(demo_catalogue(), make_memory_ledger());
  auto engine = std::make_shared<SuiteEngine>(entries_of(*imported, false), make_memory_ledger());
  engine->add_product_keys(*imported);
  return engine;
}

namespace {

// Up to this many stored products, a catalogue loaded in the background is loaded at once.
constexpr std::uint64_t kIndexedBeforeServing = 10'000;

// The engine over an opened ledger whose catalogue is stored already, read when `load` says.
OpenedEngine engine_over(std::unique_ptr<Ledger> ledger, const std::string& store_path,
                         CatalogueLoad load) {
  if (load == CatalogueLoad::in_background) {
    // A small catalogue is indexed in well under a second: before the caller serves, so that
    // its first searches are answered.
    const StoreResult<StoredCatalogueSize> size = ledger->stored_catalogue_size();
    if (size && size.value().products <= kIndexedBeforeServing) load = CatalogueLoad::at_once;
  }
  auto engine =
      std::make_shared<SuiteEngine>(std::move(ledger), SuiteEngine::StoredCatalogueLater{});
  switch (load) {
    case CatalogueLoad::at_once:
      if (const auto loaded = engine->load_stored_catalogue(); !loaded) {
        return {.engine = nullptr,
                .error = "the catalogue in \"" + store_path +
                         "\" cannot be read: " + loaded.failure().reason};
      }
      break;
    case CatalogueLoad::in_background:
      engine->load_stored_catalogue_in_background();
      break;
    case CatalogueLoad::never:
      break;
  }
  return {.engine = std::move(engine), .error = {}};
}

}  // namespace

OpenedEngine open_engine(const std::string& store_path, StoreCheck check_scope,
                         std::optional<std::vector<CatalogueRecord>> imported,
                         CatalogueLoad load) {
  if (!imported) {
    return open_engine(store_path, check_scope, Ledger::CatalogueSource(), load);
  }
  return open_engine(
      store_path, check_scope,
      [&imported](const Ledger::ProductKeeper& keep) -> std::optional<std::string> {
        for (const CatalogueRecord& record : *imported) keep(record);
        return std::nullopt;
      },
      load);
}

OpenedEngine open_engine(const std::string& store_path, StoreCheck check_scope,
                         const Ledger::CatalogueSource& source, CatalogueLoad load) {
  OpenedLedger opened = open_sqlite_ledger(store_path, check_scope);
  if (!opened.ledger) return {.engine = nullptr, .error = std::move(opened.error)};
  if (source) {
    if (std::optional<StoreFailure> failed = opened.ledger->replace_catalogue(source)) {
      return {.engine = nullptr,
              .error = "the catalogue was not stored in \"" + store_path + "\": " + failed->reason};
    }
  }
  return engine_over(std::move(opened.ledger), store_path, load);
}

}  // namespace vantorell
