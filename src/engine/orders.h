// Orders and their risk: the store's orders as webhooks and imports bring them, the return
// (RTO) model they are scored with, its training, and the pincodes' records.
//
// Owned by the engine, over its ledger, settings and catalogue (the units sold follow the
// orders stored), which all outlive it. Every method is thread-safe and returns values. The
// model is replaced whole by a training or a load and scored with outside every lock; two
// trainings never run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/catalogue_search.h"
#include "engine/engine_settings.h"
#include "rto/model.h"
#include "rto/order.h"
#include "store/ledger.h"

namespace vantorell {

// One pincode's record, as the pincode list shows it.
struct PincodeRecord {
  std::string pincode;
  std::uint32_t orders = 0;  // delivered or returned
  std::uint32_t rto = 0;
  double rate = 0.0;
  double smoothed_rate = 0.0;
};

class Orders {
 public:
  Orders(Ledger& ledger, const EngineSettings& settings, CatalogueSearch& catalogue);

  // A store's news about one of its orders (see rto/order.h), applied once per non-empty
  // delivery id; an order that completes a checkout converts or recovers it too. A new order
  // is scored with the active model. `done` gets {"status":"ok"} once stored, or the failure;
  // it may run on another thread, or before this returns.
  void receive_event(OrderEvent event, std::optional<OrderFacts> completes_checkout,
                     std::string delivery_id, std::int64_t received_at, Ledger::AnswerDone done);
  // The orders of an export and the outcomes of a courier's report, all in one transaction.
  StoreResult<ImportedOrders> import(std::vector<OrderEvent> events);
  // Settles the shipped orders old enough to count as delivered; how many.
  StoreResult<std::size_t> settle();

  StoreResult<OrderPage> list(const OrderQuery& query) const;
  StoreResult<std::string> list_json(const OrderQuery& query) const;  // {"items","next"}
  StoreResult<std::optional<OrderRow>> find(std::string_view id_or_name) const;
  StoreResult<std::optional<std::string>> find_json(std::string_view id_or_name) const;

  // The order's score with the active model, as if it arrived now: stored nowhere.
  OrderScore score(const ShopOrder& order) const;
  // The active model (the rules until one is trained or loaded).
  std::shared_ptr<const RtoModel> model() const;
  ModelCard model_card() const;
  std::string model_json() const;  // see write_model_card
  // Trains on every order kept, keeps the model and makes it the one new orders are scored
  // with (the learned score only when it wins, see RtoModel::train); its card.
  StoreResult<ModelCard> train_model();
  // Retrains when a day has passed since the last training or 200 outcomes were recorded
  // since; whether it did.
  StoreResult<bool> train_when_due();
  // Loads the kept model, scoring against the kept orders (the rules when none is kept). A
  // kept model this version cannot read (one of other features) is replaced by a training on
  // the kept orders. Until then new orders are scored with the rules.
  StoreResult<bool> load_model();
  // The card of the model kept in the store, read without the orders (the rules' empty card
  // when none is kept or it cannot be read): what a glance at the store shows.
  StoreResult<ModelCard> kept_model_card() const;

  // The pincodes with the highest smoothed return rate first.
  StoreResult<std::vector<PincodeRecord>> pincodes(std::size_t limit) const;
  StoreResult<std::string> pincodes_json(std::size_t limit) const;  // {"items":[...]}

 private:
  OrderScorer scorer() const;
  void set_model(std::shared_ptr<const RtoModel> model);

  Ledger& ledger_;
  const EngineSettings& settings_;
  CatalogueSearch& catalogue_;

  mutable std::mutex model_mutex_;
  // Guarded by model_mutex_.
  std::shared_ptr<const RtoModel> model_ = std::make_shared<RtoModel>();
  // The outcomes recorded when the model was last trained or loaded.
  std::uint64_t trained_outcomes_ = 0;
  // Held while training, so that two trainings never run at once.
  std::mutex training_mutex_;
};

}  // namespace vantorell
