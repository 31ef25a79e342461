// The outbox of WhatsApp recovery steps through both ledgers: planned at abandonment for the
// buyers who may be sent to, claimed once, cancelled when the checkout completes or is deleted,
// an order credited to a step, and (in a store file) what Meta's webhook wrote read back into
// the figures.
#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/clock.h"
#include "store/memory_ledger.h"
#include "store/schema.h"
#include "store_fixture.h"

namespace vantorell {
namespace {

const std::int64_t kNow = unix_seconds_now();
const std::vector<SequenceStep> kSequence{{3600, "cart_reminder", false},
                                          {86400, "cart_offer", true}};

// The owners of claims in these tests: one that runs and one that is gone.
const std::string kOwner = "alive";
bool alive(const std::string& owner) { return owner == kOwner; }

CheckoutFacts checkout(const std::string& token, bool consent = true,
                       const std::string& phone = "+91 98765 43210") {
  CheckoutFacts facts;
  facts.token = token;
  facts.cart.checkout_id = token;
  facts.cart.customer_name = "Asha Verma";
  facts.cart.phone = phone;
  facts.cart.payment_gateway = "Razorpay";
  facts.total_price = *parse_money("4999.00");
  facts.abandoned_checkout_url = "https://shop.example/checkouts/" + token + "/recover";
  facts.updated_at = kNow;
  facts.marketing_consent = consent;
  return facts;
}

OrderFacts order(const std::string& token, std::vector<std::string> codes, const std::string& total,
                 std::int64_t at) {
  return OrderFacts{.checkout_token = token,
                    .cart_token = {},
                    .total_price = *parse_money(total),
                    .currency = "INR",
                    .gateway = "Razorpay",
                    .created_at = at,
                    .discount_codes = std::move(codes)};
}

void apply(Ledger& ledger, CheckoutEvent event, std::int64_t at) {
  std::promise<bool> done;
  ledger.apply_checkout_event({.event = std::move(event), .delivery_id = {}, .received_at = at},
                              [&](StoreResult<std::optional<CheckoutRow>> result) {
                                EXPECT_TRUE(result) << result.failure().reason;
                                done.set_value(true);
                              });
  done.get_future().get();
}

// The checkouts given, abandoned at kNow with the sequence planned.
void abandon_all(Ledger& ledger, const std::vector<CheckoutFacts>& checkouts) {
  for (const CheckoutFacts& facts : checkouts) apply(ledger, facts, kNow - 10);
  const StoreResult<std::size_t> abandoned = ledger.abandon_overdue(
      kNow, 5, [](const CheckoutRow& row) { return checkout_assessment(row, ""); }, kSequence);
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned.value(), checkouts.size());
}

std::vector<StepRecord> steps_of(Ledger& ledger, const std::string& token) {
  StoreResult<std::optional<CheckoutMessages>> found = ledger.checkout_messages(token);
  EXPECT_TRUE(found && found.value());
  return found && found.value() ? found.value()->steps : std::vector<StepRecord>{};
}

// Due now: claimed and sent as Meta would answer, carrying `code`.
void send(Ledger& ledger, const DueStep& step, std::int64_t at, const std::string& code = "") {
  ASSERT_TRUE(ledger.claim_step(step.id, at, kOwner).value());
  ASSERT_FALSE(
      ledger.finish_step(step.id, {.state = StepState::sent,
                                   .message_id = "wamid." + step.token + std::to_string(step.step),
                                   .code = code,
                                   .error = {},
                                   .at = at,
                                   .retry_at = 0}));
}

std::vector<DueStep> due(Ledger& ledger, std::int64_t at) {
  StoreResult<std::vector<DueStep>> steps = ledger.due_steps(at, 100);
  EXPECT_TRUE(steps);
  return steps ? steps.value() : std::vector<DueStep>{};
}

class Outbox : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Ledger> make() {
    return GetParam() ? open_or_fail(dir_.file("store.db")) : make_memory_ledger();
  }
  TempDir dir_;
};

TEST_P(Outbox, PlannedOnlyForConsentingBuyersWhatsAppCanReach) {
  const auto ledger = make();
  abandon_all(*ledger, {checkout("yes"), checkout("no_consent", false),
                        checkout("no_phone", true, "12345")});
  const std::vector<StepRecord> planned = steps_of(*ledger, "yes");
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[0].due_at, kNow + 3600);
  EXPECT_EQ(planned[1].due_at, kNow + 86400);
  EXPECT_TRUE(planned[1].discount);
  EXPECT_TRUE(steps_of(*ledger, "no_consent").empty());
  EXPECT_TRUE(steps_of(*ledger, "no_phone").empty());

  EXPECT_TRUE(due(*ledger, kNow + 3599).empty());
  const std::vector<DueStep> first = due(*ledger, kNow + 3600);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].phone, "919876543210");
  EXPECT_EQ(first[0].template_name, "cart_reminder");
  EXPECT_EQ(first[0].customer_name, "Asha Verma");
  EXPECT_EQ(first[0].abandoned_checkout_url, "https://shop.example/checkouts/yes/recover");
  EXPECT_EQ(first[0].checkout_state, CheckoutState::abandoned);
  EXPECT_FALSE(first[0].opted_out);
  // Both steps due: only the later one is offered.
  const std::vector<DueStep> both = due(*ledger, kNow + 86400);
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].step, 2);
}

// A step left attempted by an owner that is gone is failed; one whose owner still runs (a
// second process started on the same file meanwhile) is left to it, and its result lands.
TEST_P(Outbox, AStepIsClaimedOnceAndOneLeftAttemptedIsNeverTriedAgain) {
  const auto ledger = make();
  abandon_all(*ledger, {checkout("a"), checkout("b"), checkout("c")});
  const std::vector<DueStep> steps = due(*ledger, kNow + 3600);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(ledger->claim_step(steps[0].id, kNow + 3600, "gone").value());
  EXPECT_FALSE(ledger->claim_step(steps[0].id, kNow + 3600, kOwner).value());
  EXPECT_TRUE(ledger->claim_step(steps[2].id, kNow + 3600, kOwner).value());
  // Tried again later: pending, its try counted.
  EXPECT_TRUE(ledger->claim_step(steps[1].id, kNow + 3600, kOwner).value());
  ASSERT_FALSE(ledger->finish_step(steps[1].id, {.state = StepState::pending,
                                                 .message_id = {},
                                                 .code = {},
                                                 .error = "throttled",
                                                 .at = kNow + 3600,
                                                 .retry_at = kNow + 3700}));
  EXPECT_EQ(ledger->fail_interrupted_steps(alive).value(), 1u);
  ASSERT_FALSE(ledger->finish_step(steps[2].id, {.state = StepState::sent,
                                                 .message_id = "wamid.c1",
                                                 .code = {},
                                                 .error = {},
                                                 .at = kNow + 3601,
                                                 .retry_at = 0}));
  const StepRecord landed = steps_of(*ledger, steps[2].token)[0];
  EXPECT_EQ(landed.state, StepState::sent);
  EXPECT_EQ(landed.message_id, "wamid.c1");
  EXPECT_EQ(landed.sent_at, kNow + 3601);
  const std::vector<DueStep> later = due(*ledger, kNow + 3700);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].token, steps[1].token);
  EXPECT_EQ(later[0].attempts, 1);
  const StepRecord interrupted = steps_of(*ledger, steps[0].token)[0];
  EXPECT_EQ(interrupted.state, StepState::failed);
  EXPECT_EQ(interrupted.attempts, 1);
  EXPECT_NE(interrupted.error.find("not sent again"), std::string::npos) << interrupted.error;
}

// A stop from the buyer ends every pending step to that phone at once; a later START does
// not bring them back, and other buyers' steps go on.
TEST_P(Outbox, AnOptOutCancelsThePhonesPendingSteps) {
  const auto ledger = make();
  abandon_all(*ledger, {checkout("stops"), checkout("other", true, "+91 91234 56789")});
  send(*ledger, due(*ledger, kNow + 3600)[0], kNow + 3600);
  const auto choose = [&](bool stop, std::int64_t at) {
    std::promise<bool> done;
    ledger->apply_whatsapp_updates(
        {.statuses = {}, .opt_outs = {{.phone = "919876543210", .opted_out = stop, .at = at}},
         .ignored = 0},
        [&](StoreResult<std::size_t> stored) { done.set_value(stored.ok()); });
    ASSERT_TRUE(done.get_future().get());
  };
  choose(true, kNow + 4000);
  choose(false, kNow + 5000);
  const std::vector<StepRecord> stopped = steps_of(*ledger, "stops");
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].state, StepState::sent);
  EXPECT_EQ(stopped[1].state, StepState::cancelled);
  EXPECT_EQ(stopped[1].error, "the buyer opted out");
  const std::vector<DueStep> later = due(*ledger, kNow + 86400);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].token, "other");
}

TEST_P(Outbox, CompletionCancelsAndCreditsByCodeElseByTheLastStepSent) {
  const auto ledger = make();
  abandon_all(*ledger, {checkout("by_code"), checkout("by_time"), checkout("deleted"),
                        checkout("by_update")});
  const std::int64_t t1 = kNow + 3600;
  const std::int64_t t2 = kNow + 86400;
  ASSERT_EQ(ledger->keep_checkout_code("by_code", "RCV-7K2Q9M", t1).value(), "RCV-7K2Q9M");
  // A second code for the same checkout is not kept: the first one is reused.
  EXPECT_EQ(ledger->keep_checkout_code("by_code", "RCV-AAAAAA", t1).value(), "RCV-7K2Q9M");
  // by_code's code goes with its first step, not its last.
  for (const DueStep& step : due(*ledger, t1)) {
    if (step.token != "deleted")
      send(*ledger, step, t1, step.token == "by_code" ? "RCV-7K2Q9M" : "");
  }
  apply(*ledger, CheckoutDeletion{.token = "deleted", .checkout_id = {}}, t1 + 1);
  // by_time orders before its second step; by_code after it, with the code.
  apply(*ledger, order("by_time", {"SAVE10"}, "1000.00", t1 + 60), t1 + 60);
  for (const DueStep& step : due(*ledger, t2)) {
    if (step.token == "by_code" || step.token == "by_update") send(*ledger, step, t2);
  }
  apply(*ledger, order("by_code", {"rcv-7k2q9m"}, "4499.10", t2 + 5), t2 + 5);
  // Completed by its payload, then its order: credited once, to its last step.
  CheckoutFacts done = checkout("by_update");
  done.completed_at = t2 + 9;
  done.updated_at = t2 + 9;
  apply(*ledger, done, t2 + 9);
  apply(*ledger, order("by_update", {}, "2000.00", t2 + 9), t2 + 10);
  // Later news of a recovered checkout moves no credit.
  apply(*ledger, CheckoutDeletion{.token = "by_code", .checkout_id = {}}, t2 + 20);

  const auto credit = [&](const std::string& token) {
    std::vector<std::pair<std::string, bool>> out;
    for (const StepRecord& step : steps_of(*ledger, token)) {
      out.emplace_back(std::string(step_state_name(step.state)), step.credited);
    }
    return out;
  };
  using States = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(credit("by_code"), (States{{"sent", true}, {"sent", false}}));
  EXPECT_EQ(credit("by_time"), (States{{"sent", true}, {"cancelled", false}}));
  EXPECT_EQ(credit("deleted"), (States{{"cancelled", false}, {"cancelled", false}}));
  EXPECT_EQ(credit("by_update"), (States{{"sent", false}, {"sent", true}}));
  EXPECT_EQ(steps_of(*ledger, "deleted")[0].error, "the store deleted the checkout");
  EXPECT_EQ(steps_of(*ledger, "by_time")[1].error, "the checkout was completed");
  EXPECT_EQ(ledger->checkout_messages("by_code").value()->code, "RCV-7K2Q9M");

  const std::vector<RecoveryAnalytics::SequenceStep> figures =
      ledger->recovery_analytics().value().sequence;
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0].step, 1);
  EXPECT_EQ(figures[0].planned, 4u);
  EXPECT_EQ(figures[0].sent, 3u);
  EXPECT_EQ(figures[0].cancelled, 1u);
  EXPECT_EQ(figures[0].recovered, 2u);
  EXPECT_EQ(money_text(figures[0].revenue.at("INR")), "5499.10");
  EXPECT_EQ(figures[1].sent, 2u);
  EXPECT_EQ(figures[1].cancelled, 2u);
  EXPECT_EQ(figures[1].recovered, 1u);
  EXPECT_EQ(money_text(figures[1].revenue.at("INR")), "2000.00");
}

// Of a checkout's steps due together only the latest is offered; the earlier ones, skipped
// before it is sent, are never offered again and count as skipped in the figures.
TEST_P(Outbox, OfACheckoutsDueStepsOnlyTheLatestIsOfferedAndTheEarlierAreSkipped) {
  const auto ledger = make();
  const std::vector<SequenceStep> three{
      {60, "cart_reminder", false}, {120, "cart_offer", true}, {180, "cart_last_call", false}};
  apply(*ledger, checkout("late"), kNow - 10);
  apply(*ledger, checkout("waits", true, "+91 91234 56789"), kNow - 10);
  ASSERT_TRUE(ledger->abandon_overdue(
      kNow, 5, [](const CheckoutRow& row) { return checkout_assessment(row, ""); }, three));
  using Offered = std::vector<std::pair<std::string, int>>;
  const auto offered = [&](std::int64_t at) {
    Offered out;
    for (const DueStep& step : due(*ledger, at)) out.emplace_back(step.token, step.step);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(offered(kNow + 59), Offered{});
  EXPECT_EQ(offered(kNow + 130), (Offered{{"late", 2}, {"waits", 2}}));
  EXPECT_EQ(ledger->skip_earlier_steps("late", 2).value(), 1u);
  send(*ledger, due(*ledger, kNow + 130)[0], kNow + 130);
  // "waits" was offered and not sent: at the next look its last step is the one due.
  EXPECT_EQ(offered(kNow + 200), (Offered{{"late", 3}, {"waits", 3}}));
  EXPECT_EQ(ledger->skip_earlier_steps("waits", 3).value(), 2u);
  EXPECT_EQ(ledger->skip_earlier_steps("waits", 3).value(), 0u);

  using States = std::vector<std::string>;
  const auto states = [&](const std::string& token) {
    States out;
    for (const StepRecord& step : steps_of(*ledger, token)) {
      out.emplace_back(step_state_name(step.state));
    }
    return out;
  };
  EXPECT_EQ(states("late"), (States{"skipped", "sent", "pending"}));
  EXPECT_EQ(states("waits"), (States{"skipped", "skipped", "pending"}));
  EXPECT_EQ(steps_of(*ledger, "waits")[0].error,
            "a later step came due with it; only the latest is sent");

  const std::vector<RecoveryAnalytics::SequenceStep> figures =
      ledger->recovery_analytics().value().sequence;
  ASSERT_EQ(figures.size(), 3u);
  using Counts = std::vector<std::uint64_t>;  // planned, sent, cancelled, skipped
  const auto counts = [](const RecoveryAnalytics::SequenceStep& step) {
    return Counts{step.planned, step.sent, step.cancelled, step.skipped};
  };
  EXPECT_EQ(counts(figures[0]), (Counts{2, 0, 0, 2}));
  EXPECT_EQ(counts(figures[1]), (Counts{2, 1, 0, 1}));
  EXPECT_EQ(counts(figures[2]), (Counts{2, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, Outbox, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "file" : "memory"; });

// What the WhatsApp webhook keeps is what the figures and the sender read: the furthest
// status per message (also when it came in before the step was marked sent), and the phones
// that said STOP.
TEST(OutboxFile, StatusesAndOptOutsKeptByTheWebhookAreReadBack) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const auto ledger = open_or_fail(path);
  abandon_all(*ledger, {checkout("read", true, "+91 98765 00001"),
                        checkout("failed", true, "+91 98765 00002"),
                        checkout("stopped", true, "+91 98765 00003")});
  const auto keep = [&](WhatsAppUpdates updates) {
    std::promise<bool> done;
    ledger->apply_whatsapp_updates(std::move(updates), [&](StoreResult<std::size_t> stored) {
      done.set_value(stored.ok());
    });
    ASSERT_TRUE(done.get_future().get());
  };
  // Meta's report of the first message is faster than the sender's record of its answer.
  keep({.statuses = {{.wamid = "wamid.read1", .status = WhatsAppStatus::delivered, .at = 1,
                      .error = {}}},
        .opt_outs = {},
        .ignored = 0});
  for (const DueStep& step : due(*ledger, kNow + 3600)) {
    if (step.token != "stopped") send(*ledger, step, kNow + 3600);
  }
  keep({.statuses = {{.wamid = "wamid.read1", .status = WhatsAppStatus::read, .at = 2,
                      .error = {}},
                     {.wamid = "wamid.failed1", .status = WhatsAppStatus::failed, .at = 1,
                      .error = "131026: Message undeliverable"}},
        .opt_outs = {{.phone = "919876500003", .opted_out = true, .at = 1},
                     {.phone = "919876500001", .opted_out = true, .at = 1},
                     {.phone = "919876500002", .opted_out = false, .at = 1}},
        .ignored = 0});
  // The stops cancelled the pending steps of those phones; the third buyer's go on.
  const std::vector<DueStep> later = due(*ledger, kNow + 86400);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].token, "failed");
  EXPECT_FALSE(later[0].opted_out);
  const RecoveryAnalytics::SequenceStep first = ledger->recovery_analytics().value().sequence[0];
  EXPECT_EQ(first.sent, 2u);
  EXPECT_EQ(first.delivered, 1u);
  EXPECT_EQ(first.read, 1u);
  EXPECT_EQ(first.failed, 1u);
  EXPECT_EQ(first.opted_out, 1u);
  const StepRecord failed = steps_of(*ledger, "failed")[0];
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "131026: Message undeliverable");
}

// A file of the version before the outbox: its checkouts read without consent, and their
// steps are planned and sent like any others once consent arrives.
TEST(OutboxFile, AFileOfTheVersionBeforeIsMigrated) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  std::string sql = schema_at_version(6);
  sql +=
      "INSERT INTO checkouts (token, checkout_id, cart_token, state, customer_name, phone, email, "
      "city, pincode, total_price, gateway, cod, risk_score_pct, risk_category, high_risk, "
      "reasons, recommended_action, abandoned_checkout_url, last_seen, changed) VALUES "
      "('old', '', '', 'open', 'Asha', '+91 98765 43210', '', '', '', 10000, 'COD', 1, 40.0, "
      "'MEDIUM_RISK', 0, '[]', '', 'https://shop.example/r', 1, 1);";
  run_sql(path, sql);
  const auto ledger = open_or_fail(path);
  EXPECT_FALSE(ledger->checkouts(std::nullopt, 10).value()[0].marketing_consent);
  abandon_all(*ledger, {checkout("old")});
  EXPECT_EQ(steps_of(*ledger, "old").size(), 2u);
}

// A file of the version before skips and owners: its figures go on from where they were,
// a step it left being sent (no owner kept) is failed, and a skip is counted from then on.
TEST(OutboxFile, AFileOfTheVersionBeforeOwnersIsMigrated) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  run_sql(path, schema_at_version(10) +
                    "INSERT INTO recovery_steps (token, step, template, discount, phone, due_at, "
                    "state, attempts) VALUES "
                    "('t', 1, 'cart_reminder', 0, '919876543210', 1, 'sending', 1), "
                    "('t', 2, 'cart_offer', 1, '919876543210', 2, 'pending', 0), "
                    "('t', 3, 'cart_last_call', 0, '919876543210', 3, 'pending', 0);");
  const auto ledger = open_or_fail(path);
  EXPECT_EQ(ledger->fail_interrupted_steps(alive).value(), 1u);
  EXPECT_EQ(ledger->skip_earlier_steps("t", 3).value(), 1u);
  const std::vector<RecoveryAnalytics::SequenceStep> figures =
      ledger->recovery_analytics().value().sequence;
  ASSERT_EQ(figures.size(), 3u);
  using Counts = std::vector<std::uint64_t>;  // planned, failed, skipped
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const Counts expected = std::vector<Counts>{{1, 1, 0}, {1, 0, 1}, {1, 0, 0}}[i];
    EXPECT_EQ((Counts{figures[i].planned, figures[i].failed, figures[i].skipped}), expected)
        << "step " << figures[i].step;
  }
}

}  // namespace
}  // namespace vantorell
