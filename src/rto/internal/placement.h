// The features training learns from, each computed as it was known when its order was placed.
// Private to the rto library; its tests include it to check that no feature reads the future.
#pragma once

#include <cstddef>
#include <vector>

#include "rto/model.h"

namespace vantorell::rto_internal {

struct LabelledOrder {
  std::size_t row = 0;  // index into the rows given
  OrderFeatures features;
  bool returned = false;
};

struct Placement {
  std::vector<LabelledOrder> orders;  // the labelled orders, by created_at, then id
  OrderHistory history;               // every labelled order added
};

// Each labelled order's features from the outcomes known before it was placed: an earlier
// order counts from its outcome_at (at the latest 30 days after it was placed, for a history
// imported long after), never an order placed in the same second or later. The orders in
// time order (created_at, then id); the history holds every labelled order.
Placement placement_features(const std::vector<OrderRow>& rows);

}  // namespace vantorell::rto_internal
