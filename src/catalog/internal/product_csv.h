// Shopify's product CSV export, read into records. Private to the catalogue library.
#pragma once

#include <string_view>

#include "catalog/catalogue_record.h"

namespace vantorell::catalog_internal {

// The text is a whole catalogue without its byte-order mark, within limits.max_bytes.
CatalogueResult read_product_csv(std::string_view text, const CatalogueLimits& limits);
// The same, each record handed to `each` as its product's rows end; nothing or the first
// fault (the records handed before it are to be dropped).
std::optional<CatalogueError> read_product_csv_each(std::string_view text,
                                                    const CatalogueLimits& limits,
                                                    const CatalogueRecordSink& each);

}  // namespace vantorell::catalog_internal
