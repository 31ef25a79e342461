// A client of Shopify's Admin GraphQL API: one door (graphql: a POST of a query and its
// variables with the shop's access token) and one function per operation built on it.
// Errors are values naming what Shopify said: the HTTP status (429 with its Retry-After),
// the top-level `errors` (THROTTLED among them) or an operation's `userErrors`. Blocking, on
// libcurl (TLS verified, timeouts): call it from a command or a background worker, never
// from a request handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json_writer.h"

namespace vantorell {

// The Admin API version every request names; Shopify supports a stable version for a year.
inline constexpr std::string_view kShopifyAdminApiVersion = "2026-10";

// "https://DOMAIN/admin/api/<version>/graphql.json".
std::string default_shopify_admin_url(std::string_view shop_domain);

struct ShopifyFault {
  std::string why;
  // Shopify asked us to slow down (HTTP 429, or THROTTLED in `errors`); the wait it named
  // when it named one.
  bool throttled = false;
  std::optional<double> retry_after_seconds;
};

template <typename T>
class ShopifyResult {
 public:
  ShopifyResult(T value) : state_(std::move(value)) {}
  ShopifyResult(ShopifyFault fault) : state_(std::move(fault)) {}

  explicit operator bool() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const ShopifyFault& fault() const { return std::get<ShopifyFault>(state_); }
  const std::string& error() const { return fault().why; }

 private:
  std::variant<T, ShopifyFault> state_;
};

// The token comes from VANTORELL_SHOPIFY_ADMIN_TOKEN; it is sent in X-Shopify-Access-Token
// to `endpoint` only, never to a download URL, and never printed.
struct ShopifyAdminSettings {
  std::string endpoint;  // the graphql.json URL (an http:// one only for a local fake)
  std::string token;
  long timeout_seconds = 60;
  long download_timeout_seconds = 600;
};

struct BulkOperation {
  std::string id;
  std::string status;      // CREATED, RUNNING, COMPLETED, FAILED, CANCELED, EXPIRED...
  std::string error_code;  // when FAILED: ACCESS_DENIED, INTERNAL_SERVER_ERROR, TIMEOUT
  std::string url;         // when COMPLETED: the JSONL (empty when there were no objects)
  std::uint64_t object_count = 0;
};

// A single-use code for one buyer: `percent` off the whole order, from `starts_at` to
// `ends_at` (RFC 3339), any customer, once.
Json recovery_discount_input(std::string_view code, int percent, std::string_view starts_at,
                             std::string_view ends_at);

class ShopifyAdmin {
 public:
  explicit ShopifyAdmin(ShopifyAdminSettings settings) : settings_(std::move(settings)) {}

  // POSTs {"query":…,"variables":…}; returns the answer's `data` when HTTP 200 came with no
  // top-level `errors`, else the fault.
  ShopifyResult<Json> graphql(std::string_view query, const Json& variables) const;

  // bulkOperationRunQuery with `bulk_query`; the operation as created, or its userErrors.
  ShopifyResult<BulkOperation> run_bulk_query(std::string_view bulk_query) const;
  // currentBulkOperation(type: QUERY); a fault when there is none.
  ShopifyResult<BulkOperation> current_bulk_operation() const;
  // GET of a bulk operation's result URL, without the token; refuses an answer longer than
  // `max_bytes` without keeping more.
  ShopifyResult<std::string> download(const std::string& url, std::uint64_t max_bytes) const;
  // productSet (synchronous) of `input` for the product `identifier` names ({"handle": …}):
  // created or updated. The product's id, or its userErrors.
  ShopifyResult<std::string> product_set(const Json& identifier, const Json& input) const;
  // discountCodeBasicCreate of `input` (a DiscountCodeBasicInput, see recovery_discount_input):
  // the discount's id, or its userErrors.
  ShopifyResult<std::string> discount_code_basic_create(const Json& input) const;

  const ShopifyAdminSettings& settings() const { return settings_; }

 private:
  ShopifyAdminSettings settings_;
};

}  // namespace vantorell
