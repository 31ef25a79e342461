// Shopify's product CSV export, read into records. Private to the catalogue library.
#pragma once

#include <string_view>

#include "catalog/catalogue_record.h"

namespace vantorell::catalog_internal {

// The text is a whole catalogue without its byte-order mark, within limits.max_bytes.
CatalogueResult read_product_csv(std::string_view text, const CatalogueLimits& limits);

}  // namespace vantorell::catalog_internal
