// The built-in demo catalogue.
#pragma once

#include <vector>

#include "search/product.h"

namespace vantorell {

// The three demo products, in indexing order.
std::vector<Product> demo_catalogue();

}  // namespace vantorell
