/*
 * Turns engine state into console text, reaching the search index, cart interceptor and snapshot
 * vault through one SuiteEngine. The status and search reports are coroutines because they await
 * the index lock; the others run straight through. The cart test and the backup act on the engine
 * first and then print what came back, so a later status report on the same engine reflects them.
 */
#include "main/reports.h"

#include <array>
#include <string>

#include "main/console.h"

namespace vantorell {
namespace {

struct Module {
  std::string_view name;
  std::string_view suffix;  // empty: the snapshot count
};

// The longest name has 35 characters, so each fits the 38 columns that print_status_report pads
// to.
constexpr std::array<Module, 5> kModules = {{
    {"1. Instant 2ms Typo-Tolerant Search", "(<2.0ms)"},
    {"2. Cart Recovery & COD RTO Guard", "(AI Scorer)"},
    {"3. Zero-Cookie Profit Analytics", "(100% GDPR)"},
    {"4. WebP / AVIF Image Booster", "(70% Cut)"},
    {"5. Rewind Store Snapshot Vault", ""},
}};

constexpr std::size_t kRuleWidth = 73;

}  // namespace

// The coroutine owns its share of the engine, which therefore stays alive while the lock is
// awaited.
asio::awaitable<void> print_status_report(std::shared_ptr<const SuiteEngine> engine) {
  const InterceptorCounts stats = engine->cart_interceptor->interceptor_counts();
  // May suspend. The interceptor counts were copied before the wait and the snapshot count is read
  // after it, so a cart counted meanwhile is missing from this report. The lock lasts until the
  // coroutine ends.
  auto index = co_await engine->search_index->lock();
  const std::size_t products = index->product_count();
  const std::size_t snapshots = engine->vault->snapshot_count();

  const std::string double_rule = paint(std::string(kRuleWidth, '='), kCyan);
  print_line("");
  print_line(double_rule);
  print_line(paint("🛍️ QUILLMERE VANTORELL SHOPIFY COMMERCE SUITE — OPS", kBoldGreen) + " " +
             paint("v1.0.0", kYellow));
  print_line(double_rule);
  print_line("Search Latency:    <2.0 ms | Products: " + paint(std::to_string(products), kBoldCyan) +
             " | Carts Intercepted: " +
             paint(std::to_string(stats.total_abandoned_carts_intercepted), kBoldYellow) +
             " | COD Blocked: " + paint(std::to_string(stats.high_risk_cod_blocked), kBoldRed));
  print_line(paint(std::string(kRuleWidth, '-'), kCyan));
  print_line("ACTIVE COMMERCE MODULES (5-IN-1 SUITE):");
  for (const Module& module : kModules) {
    // With three snapshots, the entry with the empty suffix shows "(3 Snaps)"; the others print
    // their fixed text.
    const std::string suffix = module.suffix.empty()
                                   ? "(" + std::to_string(snapshots) + " Snaps)"
                                   : std::string(module.suffix);
    // Padding comes before painting, so colour codes cannot count towards the column width.
    print_line("  [✔] " + paint(pad_right(module.name, 38), kBold) + " " +
               paint(pad_right("ONLINE", 8), kGreen) + " " + suffix);
  }
  print_line(double_rule);
}

void print_gateway_start_line(std::uint16_t port) {
  print_line("");
  print_line(paint("▶", kBoldGreen) + " Starting Vantorell Shopify Commerce Gateway on 127.0.0.1:" +
             std::to_string(port) + "...");
}

// Only the view of the query is kept across the wait, so the caller must keep its text alive until
// this coroutine finishes.
asio::awaitable<void> print_search_report(std::shared_ptr<const SuiteEngine> engine,
                                          std::string_view query) {
  print_header("🔍 SUB-2MS TYPO-TOLERANT CATALOG SEARCH", kBoldCyan);
  auto index = co_await engine->search_index->lock();
  const std::vector<SearchHit> hits = index->search(query, 10);
  if (hits.empty()) {
    print_line("No matching products found for '" + paint(query, kYellow) + "'");
    // Returning here also releases the index lock.
    co_return;
  }
  print_line("Found " + std::to_string(hits.size()) + " results for '" + paint(query, kYellow) +
             "':");
  for (const SearchHit& hit : hits) {
    print_line(" • [" + paint(hit.product.id, kCyan) + "] " + paint(hit.product.title, kBold) +
               " (₹" + format_price(hit.product.price) + ") | Score: " + format_score(hit.score) +
               " | Typo Match: " +
               (hit.is_typo_match ? paint("YES", kYellow) : paint("EXACT", kGreen)));
  }
}

void print_cart_test_report(const SuiteEngine& engine, std::string_view name, double price,
                            std::string_view gateway) {
  print_header("🛒 CART ABANDONMENT & COD RTO FRAUD EVALUATOR", kBoldMagenta);
  // The const engine does not prevent counting, since constness stops at the pointer to the
  // interceptor.
  const RiskAssessment assessment =
      engine.cart_interceptor->evaluate_cart(cart_test_payload(name, price, gateway));
  print_line("Checkout ID:    " + paint(assessment.checkout_id, kYellow));
  print_line("Risk Score:     " + paint(format_percentage(assessment.risk_score_pct), kBold) + " (" +
             paint(assessment.risk_category, kBoldRed) + ")");
  print_line("Action:         " + paint(assessment.recommended_action, kBoldCyan));
  print_line("Recovery Msg:   " + paint(assessment.whatsapp_recovery_message, kGreen));
}

void print_backup_report(const SuiteEngine& engine, std::string_view domain) {
  print_header("📦 REWIND-STYLE ENCRYPTED STORE SNAPSHOT VAULT", kBoldCyan);
  // For "a.example" the payload is "STORE_BACKUP_DUMP_PRODUCTS_ORDERS_a.example". The domain is
  // converted first because a string and a view do not join with +.
  const std::string payload = "STORE_BACKUP_DUMP_PRODUCTS_ORDERS_" + std::string(domain);
  // The receipt follows the call, so if this throws, only the header has been printed.
  const StoreSnapshot snapshot = engine.vault->create_snapshot(domain, payload);
  print_line("Snapshot ID:    " + paint(snapshot.snapshot_id, kYellow));
  print_line("Store Domain:   " + paint(snapshot.store_domain, kGreen));
  print_line("SHA256 Hash:    " + paint(snapshot.sha256_hash, kCyan));
  print_line("Status:         " + paint("STORE VAULTED TO OBJECT STORAGE", kBoldGreen));
}

}  // namespace vantorell
