// A store's checkouts over their life: one row per checkout, moved between states by the
// store's events (created, updated, completed, ordered, deleted) and by time (abandoned when
// nothing completes it for a while). Pure: the functions here take the row as it is kept and
// return the row to keep; where it is kept, and when, is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/money.h"
#include "cart_interceptor/cart_records.h"
#include "json/json_writer.h"

namespace vantorell {

// The currency of an amount no one named: the stores this serves sell in India.
inline constexpr std::string_view kDefaultCurrency = "INR";

// open → abandoned (nothing completed it in time) → recovered (its order came after all);
// open → converted (completed in time); open or abandoned → closed (the store deleted it).
// Shopify does not promise the order of deliveries, so an order or a deletion can name a
// checkout not seen yet: it is kept as a row of its own, in one of the two early states, which
// no list or figure shows and which expires. The checkout that follows is then converted (an
// early order) or never opened (an early deletion).
enum class CheckoutState {
  open,
  abandoned,
  converted,
  recovered,
  closed,
  early_order,
  early_deletion
};

// Whether the row only holds an order or a deletion that came before its checkout.
bool is_early(CheckoutState state);

std::string_view checkout_state_name(CheckoutState state);
// The state a list may ask for by name: never an early one.
std::optional<CheckoutState> checkout_state_named(std::string_view name);
// Any state, as the store keeps its name.
std::optional<CheckoutState> stored_checkout_state(std::string_view name);

// What a checkouts/create or checkouts/update delivery says of its checkout.
struct CheckoutFacts {
  std::string token;        // the checkout's token, else its id as text: the row's key
  std::string checkout_id;  // the id as text; empty when the payload has none
  std::string cart_token;
  // What the scorer reads. Its phone is the contact phone: the one the marketing consent was
  // given for when there is one, else the first one WhatsApp can reach, else the first given.
  ShopifyAbandonedCartPayload cart;
  Money total_price;
  // The currency the total is in (ISO 4217); empty when the payload names none.
  std::string currency;
  std::string abandoned_checkout_url;
  // Seconds since the Unix epoch, as the store stamped them.
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> completed_at;
  // The buyer agreed to marketing messages at the contact phone (buyer_accepts_marketing, or an
  // SMS or WhatsApp marketing consent of "subscribed", for a phone WhatsApp can reach): only
  // then may a recovery be sent to it, not only drafted. A consent given for no reachable phone
  // is none.
  bool marketing_consent = false;
};

// What an orders/create delivery says of the checkout it came from.
struct OrderFacts {
  std::string checkout_token;
  std::string cart_token;
  Money total_price;
  std::string currency;  // the total's; empty when the order names none
  std::string gateway;   // the first of payment_gateway_names
  std::optional<std::int64_t> created_at;
  // The codes of discount_codes, as the buyer typed them: a recovery step's own code among
  // them credits that step.
  std::vector<std::string> discount_codes;
};

// A checkouts/delete delivery: the checkout's token, else its id.
struct CheckoutDeletion {
  std::string token;
  std::string checkout_id;
};

using CheckoutEvent = std::variant<CheckoutFacts, OrderFacts, CheckoutDeletion>;

struct CheckoutRow {
  std::string token;
  std::string checkout_id;
  std::string cart_token;
  CheckoutState state = CheckoutState::open;
  std::string customer_name;
  std::string phone;
  std::string email;
  std::string city;
  std::string pincode;
  Money total_price;
  // The total's currency: as the store sent it, else the one kept, else kDefaultCurrency.
  std::string currency = std::string(kDefaultCurrency);
  std::string gateway;
  // The assessment of the latest data applied.
  double risk_score_pct = 0.0;
  std::string risk_category;
  std::vector<std::string> reasons;
  std::string recommended_action;
  std::string abandoned_checkout_url;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> abandoned_at;
  std::optional<std::int64_t> completed_at;
  // When the latest update was received: the abandonment delay runs from here.
  std::int64_t last_seen = 0;
  // The order's total, when an order recovered the checkout, and its currency.
  std::optional<Money> recovered_total;
  std::string recovered_currency;
  // As the latest checkout payload said (see CheckoutFacts): consent for `phone`.
  bool marketing_consent = false;

  friend bool operator==(const CheckoutRow&, const CheckoutRow&) = default;
};

// The row after a checkout payload received at `now`: a new open row for a checkout not
// kept yet, else the kept row with the payload's data, rescored. A completed payload
// converts an open row and recovers an abandoned one (converts it when completed before it
// was abandoned); an early order's row becomes converted. Nothing (keep the row as it is) when
// the payload is older than what was applied (its updated_at before the kept one), or the
// checkout was closed or deleted early.
std::optional<CheckoutRow> apply_checkout(const std::optional<CheckoutRow>& kept,
                                          const CheckoutFacts& facts, std::int64_t now);

// The row after its order arrived at `now`: converted when open, recovered (with the
// order's total) when abandoned; a completed row takes the order's total when it was
// recovered without one. An order placed before the checkout was abandoned (its created_at
// earlier than abandoned_at, a delivery that came late) converts it: it was never lost.
// Nothing when nothing changes (a closed row, a second order).
std::optional<CheckoutRow> apply_order(const CheckoutRow& kept, const OrderFacts& order,
                                       std::int64_t now);

// The early row an order keeps for a checkout not seen yet, keyed by its checkout token (else
// "cart:" and its cart token); nothing when the order names neither.
std::optional<CheckoutRow> early_order_row(const OrderFacts& order, std::int64_t now);
// The early row a deletion keeps for a checkout not seen yet, keyed by its token (else "id:"
// and its id); nothing when it names neither.
std::optional<CheckoutRow> early_deletion_row(const CheckoutDeletion& deletion, std::int64_t now);

// The row after the store deleted its checkout: an open or abandoned row is closed; a
// converted or recovered one keeps its state (Shopify removes completed checkouts too, and
// their sale stands). Nothing when nothing changes.
std::optional<CheckoutRow> close_checkout(const CheckoutRow& kept);

// Whether an open row has waited `abandon_after_seconds` since its latest update.
bool is_overdue(const CheckoutRow& row, std::int64_t now, std::int64_t abandon_after_seconds);

// The row abandoned at `now`.
CheckoutRow abandon_checkout(CheckoutRow row, std::int64_t now);

bool is_cod(const CheckoutRow& row);
bool is_high_risk(const CheckoutRow& row);

// What the merchant sends to win the checkout back, with their discount code (empty: none).
struct CheckoutRecovery {
  std::string link;  // empty when the store gave no recovery URL
  std::string message;
  std::optional<std::string> whatsapp_link;  // nothing when the phone is not reachable
};
CheckoutRecovery checkout_recovery(const CheckoutRow& row, std::string_view discount_code);

// The row's assessment as the scorer's record, its message built with the discount code.
RiskAssessment checkout_assessment(const CheckoutRow& row, std::string_view discount_code);

// The learned order score of a checkout, as if its order were placed cash on delivery: what
// the COD guard would say of it. Only when the learned score is the active one.
struct LearnedCheckoutScore {
  double rto_risk = 0.0;  // 0 to 1
  std::string band;       // "high", "medium" or "low"

  friend bool operator==(const LearnedCheckoutScore&, const LearnedCheckoutScore&) = default;
};

// One row as the API lists it: the rules' score, and beside it the learned one ("learned":
// {"rto_risk","band"}, null when the rules are active). A row whose phone stopped marketing
// messages (`opted_out`) says so ("opted_out": true) and offers no click-to-chat link.
void write_checkout_row(JsonWriter& out, const CheckoutRow& row, std::string_view discount_code,
                        const std::optional<LearnedCheckoutScore>& learned = std::nullopt,
                        bool opted_out = false);

// Rows as listed, with the discount code their links carry.
struct CheckoutList {
  std::vector<CheckoutRow> rows;
  std::string discount_code;
  // Beside each row (the same length), or empty when the rules are active.
  std::vector<LearnedCheckoutScore> learned;
  // Beside each row: whether its phone stopped marketing messages; empty when none did.
  std::vector<bool> opted_out;
};
// {"items":[row...]}
void write_checkout_list(JsonWriter& out, const CheckoutList& list);

// The recovery figures over every row kept.
struct RecoveryAnalytics {
  std::uint64_t checkouts_seen = 0;
  std::uint64_t open = 0;
  std::uint64_t abandoned = 0;
  std::uint64_t converted = 0;
  std::uint64_t recovered = 0;
  std::uint64_t closed = 0;
  // Checkouts abandoned at some time, and those of them completed after all (a row closed
  // later still counts): the recovery rate is the second over the first.
  std::uint64_t ever_abandoned = 0;
  std::uint64_t ever_recovered = 0;
  // Amounts are summed per currency, never across currencies. `currency` is the store's main
  // one (that of the most checkouts, else kDefaultCurrency): the single amounts below and
  // the top pincodes are in it, so that a store selling in one currency reads one figure.
  std::string currency = std::string(kDefaultCurrency);
  MoneySum recovered_revenue;
  MoneySum abandoned_value;  // the totals of the rows abandoned now
  std::map<std::string, MoneySum> recovered_revenue_by_currency;
  std::map<std::string, MoneySum> abandoned_value_by_currency;
  std::map<std::string, MoneySum> order_totals_by_currency;  // every order kept
  std::uint64_t abandoned_cod = 0;
  std::uint64_t high_risk_abandoned = 0;
  struct Pincode {
    std::string pincode;
    std::uint64_t count = 0;
    MoneySum value;

    friend bool operator==(const Pincode&, const Pincode&) = default;
  };
  // Up to kTopPincodes, by abandoned COD value in the main currency, highest first (then
  // count, then pincode).
  std::vector<Pincode> top_pincodes;

  // The WhatsApp sequence, per step of those configured or ever planned, in step order:
  // steps sent, their messages' furthest status as Meta reported it (delivered counts read
  // ones too), failed (by us or by Meta), the checkouts recovered on its credit and their
  // revenue per currency, and the phones it was sent to that have opted out since.
  struct SequenceStep {
    int step = 0;
    std::string template_name;
    std::uint64_t planned = 0;
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    std::uint64_t read = 0;
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t skipped = 0;  // passed over for a later step due with it
    std::uint64_t recovered = 0;
    std::map<std::string, MoneySum> revenue;
    std::uint64_t opted_out = 0;

    friend bool operator==(const SequenceStep&, const SequenceStep&) = default;
  };
  std::vector<SequenceStep> sequence;

  static constexpr std::size_t kTopPincodes = 10;

  friend bool operator==(const RecoveryAnalytics&, const RecoveryAnalytics&) = default;
};

void write_recovery_analytics(JsonWriter& out, const RecoveryAnalytics& analytics);

}  // namespace vantorell
