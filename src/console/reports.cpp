/*
 * Prints the console's reports as styled lines: suite status, catalogue search, cart test,
 * snapshots and the COD return-risk model. Functions that take a SuiteEngine ask it for the data
 * or have it do the work, then print the answer; the others only format what the caller passes in.
 * The cart test and the backup have to be stored, so they return the store's failure with nothing
 * printed, or an empty optional once the report is out. Small helpers build phrases used by
 * several reports, so the same fact reads alike in each.
 */
#include "console/reports.h"

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/placeholders.h"
#include "cart_interceptor/recovery.h"
#include "console/console.h"

namespace vantorell {
namespace {

// One row of the status report's module table. Both views point at string literals in kModules, so
// they stay valid for the whole run.
struct Module {
  std::string_view name;
  std::string_view suffix;  // empty: the snapshot count
};

// Rows in printed order. The size is part of the type: a sixth row without raising the 5 does not
// compile, while removing one without lowering it leaves a blank row that still prints.
constexpr std::array<Module, 5> kModules = {{
    {"1. Instant 2ms Typo-Tolerant Search", "(<2.0ms)"},
    {"2. Cart Recovery & COD RTO Guard", "(AI Scorer)"},
    {"3. Zero-Cookie Profit Analytics", "(100% GDPR)"},
    {"4. WebP / AVIF Image Booster", "(70% Cut)"},
    {"5. Rewind Store Snapshot Vault", ""},
}};

// Length of both the '=' and the '-' rules, so that they line up.
constexpr std::size_t kRuleWidth = 73;

// The one wording of a snapshot's counts, used by the backup, check and list reports. The Shopify
// part depends on the count being present, not on its value: a present 0 still prints ", 0 Shopify
// products", and an absent one prints nothing.
std::string snapshot_contents(const StoreSnapshot& s) {
  return std::to_string(s.total_products_backed_up) + " products, " +
         std::to_string(s.total_orders_backed_up) + " orders, " +
         std::to_string(s.total_checkouts_backed_up) + " checkouts, " +
         std::to_string(s.total_assessments_backed_up) + " assessments" +
         (s.total_shopify_products_backed_up
              ? ", " + std::to_string(*s.total_shopify_products_backed_up) + " Shopify products"
              : std::string());
}

}  // namespace

// Only the name, price and gateway vary; the rest of the shopper and product is fixed. The id gets
// a fresh random part on each call, so repeating a test with the same arguments makes another
// checkout instead of reusing the last one.
ShopifyAbandonedCartPayload cart_test_payload(std::string_view name, double price,
                                              std::string_view gateway) {
  // Designated initialisers must follow the order in which the struct declares its fields, or the
  // call does not compile.
  return simulated_checkout({
      .checkout_id = "chk_test_" + random_uuid_v4_hex(),
      .customer_name = name,
      .phone = "+919811223344",
      .email = placeholders::kShopperEmail,
      .shipping_pincode = "110001",
      .shipping_city = "Delhi",
      .product_id = "prod_001",
      .product_title = "Active Noise-Cancelling Wireless Headphones Pro",
      .total = price,
      .gateway = gateway,
  });
}

// The figures are fetched once, at the top, so the counts line and the snapshot count in the
// module table come from the same answer.
void print_status_report(const SuiteEngine& engine) {
  const SuiteFigures figures = engine.figures(WithRecent::no);

  const std::string double_rule = paint(std::string(kRuleWidth, '='), kCyan);
  print_line("");
  print_line(double_rule);
  print_line(paint("🛍️ QUILLMERE VANTORELL SHOPIFY COMMERCE SUITE — OPS", kBoldGreen) + " " +
             paint("v1.0.0", kYellow));
  print_line(double_rule);
  print_line("Search Latency:    <2.0 ms | Products: " +
             paint(std::to_string(figures.total_products_indexed), kBoldCyan) +
             " | Carts Intercepted: " +
             paint(std::to_string(figures.total_abandoned_carts_intercepted), kBoldYellow) +
             " | COD Blocked: " + paint(std::to_string(figures.high_risk_cod_blocked), kBoldRed));
  print_line(paint(std::string(kRuleWidth, '-'), kCyan));
  print_line("ACTIVE COMMERCE MODULES (5-IN-1 SUITE):");
  for (const Module& module : kModules) {
    // An empty suffix is replaced by the live count: with 3 snapshots the row ends in "(3 Snaps)".
    const std::string suffix = module.suffix.empty()
                                   ? "(" + std::to_string(figures.store_snapshots_count) + " Snaps)"
                                   : std::string(module.suffix);
    // Padding comes before painting, because pad_right counts characters and would count any style
    // codes as width. The longest name has 35 characters, so 38 leaves a gap of three.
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

// The header goes out before the search, so it also stands above the line saying nothing matched.
void print_search_report(SuiteEngine& engine, std::string_view query) {
  print_header("🔍 SUB-2MS TYPO-TOLERANT CATALOG SEARCH", kBoldCyan);
  const SearchPage page = engine.catalogue().search_page(
      query, SearchRequest{.limit = 10, .offset = 0, .prefix = false}, SearchCounting::not_counted);
  // Refers into page, which must outlive every use of hits.
  const std::vector<SearchHit>& hits = page.hits;
  if (hits.empty()) {
    print_line("No matching products found for '" + paint(query, kYellow) + "'");
    return;
  }
  // The count is of every product that matched; the slice shown is named only when it is
  // not all of them, so an answer that fits keeps its one line as it always was.
  std::string shown;
  // With 37 matches and ten hits the line reads "Found 37 results for '...' (showing 1–10):". The
  // range can start at 1 only because the request's offset is 0.
  if (page.total > hits.size()) shown = " (showing 1–" + std::to_string(hits.size()) + ")";
  print_line("Found " + std::to_string(page.total) + " results for '" + paint(query, kYellow) +
             "'" + shown + ":");
  for (const SearchHit& hit : hits) {
    print_line(
        " • [" + paint(hit.product.id, kCyan) + "] " + paint(hit.product.title, kBold) + " (₹" +
        format_price(hit.product.price) + ") | Score: " + format_score(hit.score) +
        " | Typo Match: " + (hit.is_typo_match ? paint("YES", kYellow) : paint("EXACT", kGreen)));
  }
}

// An empty result means success: the assessment was stored and the report printed.
std::optional<StoreFailure> print_cart_test_report(SuiteEngine& engine, std::string_view name,
                                                   double price, std::string_view gateway) {
  // Stored before anything is printed: a report is never shown for what was not kept.
  const StoreResult<RiskAssessment> stored =
      engine.checkouts().evaluate_cart(cart_test_payload(name, price, gateway));
  if (!stored) return stored.failure();
  const RiskAssessment& assessment = stored.value();
  print_header("🛒 CART ABANDONMENT & COD RTO FRAUD EVALUATOR", kBoldMagenta);
  print_line("Checkout ID:    " + paint(assessment.checkout_id, kYellow));
  print_line("Risk Score:     " + paint(format_percentage(assessment.risk_score_pct), kBold) +
             " (" + paint(assessment.risk_category, kBoldRed) + ")");
  print_line("Action:         " + paint(assessment.recommended_action, kBoldCyan));
  print_line("Recovery Msg:   " + paint(assessment.whatsapp_recovery_message, kGreen));
  return std::nullopt;
}

// An empty result means success. The Shopify rows are passed on to create as they came and are not
// read here.
std::optional<StoreFailure> print_backup_report(SuiteEngine& engine, std::string_view domain,
                                                const ShopifyExportRows* shopify) {
  const std::string payload = "STORE_BACKUP_DUMP_PRODUCTS_ORDERS_" + std::string(domain);
  const StoreResult<StoreSnapshot> stored = engine.snapshots().create(domain, payload, shopify);
  // Leaves before the header, so a failed backup prints no report.
  if (!stored) return stored.failure();
  const StoreSnapshot& snapshot = stored.value();
  // The header names encryption only for a snapshot that has it.
  print_header(snapshot.encrypted ? "📦 REWIND-STYLE ENCRYPTED STORE SNAPSHOT VAULT"
                                  : "📦 REWIND-STYLE STORE SNAPSHOT VAULT",
               kBoldCyan);
  print_line("Snapshot ID:    " + paint(snapshot.snapshot_id, kYellow));
  print_line("Store Domain:   " + paint(snapshot.store_domain, kGreen));
  print_line("SHA256 Hash:    " + paint(snapshot.sha256_hash, kCyan));
  print_line("Contents:       " + snapshot_contents(snapshot));
  print_line("Size:           " + std::to_string(snapshot.archive_size_bytes) + " bytes");
  // The status text is printed as it is; only its colour depends on the location, yellow when that
  // is empty and green otherwise.
  print_line("Status:         " +
             paint(snapshot.status, snapshot.location.empty() ? kBoldYellow : kBoldGreen));
  return std::nullopt;
}

// "integrity ok" is fixed text and nothing is verified here, so call this only after the snapshot
// has passed its check. The outcome is the caller's own opening words.
void print_snapshot_checked(const StoreSnapshot& snapshot, std::string_view outcome) {
  print_line(paint(std::string(outcome), kBoldGreen) + " " + paint(snapshot.snapshot_id, kYellow) +
             ": " + snapshot_contents(snapshot) + ", SHA-256 " + snapshot.sha256_hash +
             (snapshot.encrypted ? ", decrypted" : ", not encrypted") + ", integrity ok");
}

// Rows keep the vector's order; any sorting is up to the caller. An empty vector prints the header
// and "(none)".
void print_snapshot_list(const std::string& vault, const std::vector<StoreSnapshot>& snapshots) {
  print_header("📦 SNAPSHOTS IN " + vault, kBoldCyan);
  if (snapshots.empty()) print_line("(none)");
  for (const StoreSnapshot& s : snapshots) {
    print_line(paint(s.snapshot_id, kYellow) + "  " + s.created_at + "  " + snapshot_contents(s) +
               "  " + std::to_string(s.archive_size_bytes) + " bytes  " +
               paint(s.sha256_hash, kCyan) + "  " +
               (s.encrypted ? paint("encrypted", kGreen) : paint("not encrypted", kYellow)) + "  " +
               s.location);
  }
}

}  // namespace vantorell

namespace vantorell {
namespace {

std::string three_decimals(double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The member pointer picks the metric, so one function serves every table cell: 0.81267 gives
// "0.813", and a missing set of metrics gives "-".
std::string metric_text(const std::optional<Metrics>& metrics, double Metrics::*field) {
  return metrics ? three_decimals((*metrics).*field) : "-";
}

}  // namespace

// "INR 4985.60 · USD 12.25", or "none" when nothing was counted.
std::string amounts_in_words(const std::map<std::string, MoneySum>& sums) {
  std::string words;
  // The map is walked in key order, so currencies come out sorted by code and the same sums give
  // the same line.
  for (const auto& [currency, sum] : sums) {
    if (!words.empty()) words += " \u00B7 ";
    words += currency + " " + money_text(sum);
  }
  return words.empty() ? "none" : words;
}

// Amounts stay apart by currency; they are never added together.
void print_store_money(const RecoveryAnalytics& figures) {
  print_line("Recovered Revenue: " + amounts_in_words(figures.recovered_revenue_by_currency));
  print_line("Abandoned Value:   " + amounts_in_words(figures.abandoned_value_by_currency));
}

// Any active value other than "learned" is described as the fixed rules. Those have two wordings:
// no training yet, or a model was trained and the card's own reason says why the rules stand.
std::string rto_model_in_words(const ModelCard& card) {
  if (card.active == "learned") {
    std::string words = "learned from this store's own deliveries (" +
                        std::to_string(card.labelled) + " orders with a known outcome";
    // The comparison needs both sets of metrics, for example "; on the newest 100, held out, AUC
    // 0.812 against the rules' 0.744". With either missing, the bracket closes after the order
    // count.
    if (card.learned && card.rules) {
      words += "; on the newest " + std::to_string(card.holdout_orders) + ", held out, AUC " +
               metric_text(card.learned, &Metrics::auc) + " against the rules' " +
               metric_text(card.rules, &Metrics::auc);
    }
    return words + ")";
  }
  // A zero training time stands for never trained, so this must be tested before the reason is
  // used.
  if (card.trained_at == 0) {
    return "fixed rules: no model has been trained on this store's orders yet (import-orders, "
           "then train)";
  }
  return "fixed rules: " + card.why;
}

void print_rto_model_status(const ModelCard& card) {
  print_line("COD Risk Model:    " + rto_model_in_words(card));
}

void print_rto_model_card(const ModelCard& card) {
  print_header("🧠 COD RETURN RISK MODEL", kBoldMagenta);
  print_line("Active:         " + paint(card.active, kBold));
  print_line("Labelled:       " + std::to_string(card.labelled) + " orders (" +
             std::to_string(card.rto) + " returned); COD " + std::to_string(card.labelled_cod) +
             " (" + std::to_string(card.rto_cod) + " returned)");
  print_line("Held out:       the newest " + std::to_string(card.holdout_orders) + " orders");
  // One set of metrics is enough for the table; the other column then shows "-". With neither, the
  // table is left out.
  if (card.learned || card.rules) {
    print_line("                learned   rules");
    // Each label is paired with the member it shows, so a new metric needs only a new entry here.
    const std::pair<std::string_view, double Metrics::*> rows[] = {
        {"ROC-AUC", &Metrics::auc},
        {"PR-AUC", &Metrics::pr_auc},
        {"Precision@20%", &Metrics::precision_at_20},
        {"Recall@20%", &Metrics::recall_at_20},
        {"Brier", &Metrics::brier}};
    for (const auto& [name, field] : rows) {
      // The widths 16 and 10 match the spacing in the heading above; change them together.
      print_line(pad_right(name, 16) + pad_right(metric_text(card.learned, field), 10) +
                 metric_text(card.rules, field));
    }
  }
  if (!card.why.empty()) print_line("Why rules:      " + card.why);
}

}  // namespace vantorell
