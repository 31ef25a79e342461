/*
 * Turns a model into JSON text and back, and makes copies that score against another history.
 * Writing puts the feature names beside the numbers, and reading compares them before it accepts
 * means, scales or weights. The small readers return an empty optional for a member that is
 * missing or of the wrong type, and from_json gathers all of them before filling a model, so the
 * caller gets a complete one or nothing. Order history is not in the text, so a model read back
 * has empty counts until with_history supplies them.
 */
#include "rto/model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "json/json_writer.h"

namespace vantorell {
namespace {

// In the order of the Feature enum: entry i names values[i]. Saved models carry these names, so
// renaming or reordering one makes older text unreadable. A list that is too short still compiles,
// leaving empty names at the end.
constexpr std::array<std::string_view, kFeatureCount> kFeatureNames{
    "pincode_rate",
    "district_rate",
    "state_rate",
    "customer_delivered",
    "customer_rto",
    "first_order",
    "cod",
    "order_value",
    "discount_share",
    "item_count",
    "hour_rate",
    "phone_unreachable",
    "address_short",
    "address_no_number",
    "address_repeated",
};

Json metrics_json(const std::optional<Metrics>& m) {
  if (!m) return nullptr;
  return Json{{"auc", m->auc},
              {"pr_auc", m->pr_auc},
              {"precision_at_20", m->precision_at_20},
              {"recall_at_20", m->recall_at_20},
              {"brier", m->brier}};
}

// The pointer refers into `object` and lasts only as long as it does. Null means the member is
// absent; a JSON null comes back as a real pointer.
const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // Integers pass as doubles. A NaN or infinity is dumped as null, so a model holding one is
  // refused by the type check when read back.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::uint64_t> count_of(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  // The parser marks only non-negative integers as unsigned, so -1 and 3.0 are refused rather than
  // converted.
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> text_of(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A metrics member: nothing when malformed, an empty optional inside when null.
std::optional<std::optional<Metrics>> metrics_of(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v) return std::nullopt;
  // The type is spelled out because nullopt here would empty the outer optional and mean
  // malformed.
  if (v->is_null()) return std::optional<Metrics>{};
  if (!v->is_object()) return std::nullopt;
  const auto auc = number(*v, "auc");
  const auto pr_auc = number(*v, "pr_auc");
  const auto precision = number(*v, "precision_at_20");
  const auto recall = number(*v, "recall_at_20");
  const auto brier = number(*v, "brier");
  if (!auc || !pr_auc || !precision || !recall || !brier) return std::nullopt;
  return std::optional<Metrics>{Metrics{*auc, *pr_auc, *precision, *recall, *brier}};
}

std::optional<std::array<double, kFeatureCount>> vector_of(const Json& object,
                                                           std::string_view name) {
  const Json* v = member(object, name);
  // A wrong length is refused before indexing, since position alone ties a number to its feature.
  if (!v || !v->is_array() || v->size() != kFeatureCount) return std::nullopt;
  std::array<double, kFeatureCount> out{};
  for (std::size_t i = 0; i < kFeatureCount; ++i) {
    const Json& e = (*v)[i];
    if (!e.is_number()) return std::nullopt;
    out[i] = e.get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

}  // namespace

// Features are divided by their scale, so a model that was never trained needs ones here, not
// zeros.
RtoModel::RtoModel() { scales_.fill(1.0); }

std::string RtoModel::to_json() const {
  Json features = Json::array();
  for (const std::string_view name : kFeatureNames) features.push_back(name);
  const ModelCard& c = card_;
  // from_json refuses a card lacking any of these members, so a rename has to be made on both
  // sides.
  Json card{{"active", c.active},
            {"trained_at", c.trained_at},
            {"training_seconds", c.training_seconds},
            {"labelled", c.labelled},
            {"rto", c.rto},
            {"labelled_cod", c.labelled_cod},
            {"rto_cod", c.rto_cod},
            {"holdout_orders", c.holdout_orders},
            {"learned", metrics_json(c.learned)},
            {"rules", metrics_json(c.rules)},
            {"why", c.why},
            {"high_threshold", c.high_threshold},
            {"medium_threshold", c.medium_threshold}};
  Json model{{"features", features}, {"means", means_}, {"scales", scales_},
             {"weights", weights_},  {"bias", bias_},   {"card", card}};
  return model.dump();
}

std::optional<RtoModel> RtoModel::from_json(std::string_view text) {
  // Broken text gives a discarded value instead of an exception, and that is not an object, so the
  // next check turns it away.
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const Json* features = member(j, "features");
  if (!features || !features->is_array() || features->size() != kFeatureCount) return std::nullopt;
  // A model kept by a build with other features would score nonsense: it is not read.
  for (std::size_t i = 0; i < kFeatureCount; ++i) {
    if (!(*features)[i].is_string() || (*features)[i].get<std::string>() != kFeatureNames[i]) {
      return std::nullopt;
    }
  }
  const auto means = vector_of(j, "means");
  const auto scales = vector_of(j, "scales");
  const auto weights = vector_of(j, "weights");
  const auto bias = number(j, "bias");
  const Json* card = member(j, "card");
  if (!means || !scales || !weights || !bias || !card || !card->is_object()) return std::nullopt;
  // A zero scale would divide by zero. Fitting stores 1 for a feature that never varied, so its
  // own output passes.
  if (std::any_of(scales->begin(), scales->end(), [](double s) { return !(s > 0); })) {
    return std::nullopt;
  }
  RtoModel model;
  ModelCard& c = model.card_;
  const auto active = text_of(*card, "active");
  const auto trained_at = member(*card, "trained_at");
  const auto training_seconds = number(*card, "training_seconds");
  const auto labelled = count_of(*card, "labelled");
  const auto rto = count_of(*card, "rto");
  const auto labelled_cod = count_of(*card, "labelled_cod");
  const auto rto_cod = count_of(*card, "rto_cod");
  const auto holdout = count_of(*card, "holdout_orders");
  const auto learned = metrics_of(*card, "learned");
  const auto rules = metrics_of(*card, "rules");
  const auto why = text_of(*card, "why");
  const auto high = number(*card, "high_threshold");
  const auto medium = number(*card, "medium_threshold");
  // learned() compares with one word only, so an unknown "active" would quietly count as the
  // rules. For the two metrics only the outer optional is tested: a null is valid and means there
  // were none.
  if (!active || (*active != "learned" && *active != "rules") || !trained_at ||
      !trained_at->is_number_integer() || !training_seconds || !labelled || !rto || !labelled_cod ||
      !rto_cod || !holdout || !learned || !rules || !why || !high || !medium) {
    return std::nullopt;
  }
  c.active = *active;
  c.trained_at = trained_at->get<std::int64_t>();
  c.training_seconds = *training_seconds;
  c.labelled = *labelled;
  c.rto = *rto;
  c.labelled_cod = *labelled_cod;
  c.rto_cod = *rto_cod;
  c.holdout_orders = *holdout;
  // Unwraps the outer optional only; the card may still receive empty metrics.
  c.learned = *learned;
  c.rules = *rules;
  c.why = *why;
  c.high_threshold = *high;
  c.medium_threshold = *medium;
  model.means_ = *means;
  model.scales_ = *scales;
  model.weights_ = *weights;
  model.bias_ = *bias;
  return model;
}

// The given history replaces the old one rather than adding to it, and this model stays unchanged.
RtoModel RtoModel::with_history(OrderHistory history) const {
  RtoModel model = *this;
  model.history_ = std::move(history);
  return model;
}

}  // namespace vantorell
