/*
 * Writes the model card and order scores as JSON. Both the single-score writer and the order
 * listing in order.cpp go through write_score_members(), so a score has the same members in each,
 * apart from the message draft.
 */
#include <chrono>

#include "base/clock.h"
#include "rto/internal/score_json.h"
#include "rto/model.h"

namespace vantorell {
namespace {

void write_metrics(JsonWriter& out, const std::optional<Metrics>& metrics) {
  if (!metrics) return out.null();
  out.begin_object();
  out.member("auc", metrics->auc);
  out.member("pr_auc", metrics->pr_auc);
  out.member("precision_at_20", metrics->precision_at_20);
  out.member("recall_at_20", metrics->recall_at_20);
  out.member("brier", metrics->brier);
  out.end_object();
}

}  // namespace

void write_model_card(JsonWriter& out, const ModelCard& card) {
  out.begin_object();
  out.member("active", card.active);
  out.key("trained_at");
  // Zero stands for no training time and becomes null rather than a date in 1970.
  if (card.trained_at == 0) {
    out.null();
  } else {
    out.string(format_rfc3339(SystemTime(std::chrono::seconds(card.trained_at))));
  }
  out.member("training_seconds", card.training_seconds);
  out.member("labelled", card.labelled);
  out.member("rto", card.rto);
  out.member("labelled_cod", card.labelled_cod);
  out.member("rto_cod", card.rto_cod);
  out.key("holdout");
  out.begin_object();
  out.member("orders", card.holdout_orders);
  out.key("learned");
  write_metrics(out, card.learned);
  out.key("rules");
  write_metrics(out, card.rules);
  out.end_object();
  out.member("why", card.why);
  out.key("thresholds");
  out.begin_object();
  out.member("high", card.high_threshold);
  out.member("medium", card.medium_threshold);
  out.end_object();
  out.end_object();
}

void write_order_score(JsonWriter& out, const OrderScore& score) {
  out.begin_object();
  // The helper writes members only, so the object has to be opened before the call and closed
  // after it.
  rto_internal::write_score_members(out, score, /*with_message=*/true);
  out.end_object();
}

namespace rto_internal {

void write_score_members(JsonWriter& out, const std::optional<OrderScore>& score,
                         bool with_message) {
  // Stands in for a missing score and must live as long as the reference below. The members are
  // still written then: empty strings, an empty reasons array, and null for the risk and the link.
  const OrderScore none;
  const OrderScore& s = score ? *score : none;
  out.key("rto_risk");
  // The test is on the score, not the number: the default risk of 0.0 would read as a real
  // prediction of no risk.
  if (score) {
    out.f64(s.rto_risk);
  } else {
    out.null();
  }
  out.member("band", s.band);
  out.key("reasons");
  out.begin_array();
  for (const std::string& reason : s.reasons) out.string(reason);
  out.end_array();
  out.member("model", s.model);
  out.member("action", s.action);
  if (with_message) out.member("message", s.message);
  out.key("whatsapp_link");
  if (s.whatsapp_link) {
    out.string(*s.whatsapp_link);
  } else {
    out.null();
  }
}

}  // namespace rto_internal

}  // namespace vantorell
