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

// Each labelled order's features from the labelled orders placed strictly before it: orders
// placed in the same second see none of each other, whatever their ids.
Placement placement_features(const std::vector<OrderRow>& rows);

}  // namespace vantorell::rto_internal
