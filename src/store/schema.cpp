#include "store/schema.h"

#include <array>
#include <string>
#include <string_view>

namespace vantorell::store_schema {
namespace {

constexpr std::array<const char*, 9> kFirstMigrations{
    // 1: counters, assessments, snapshot receipts and answered deliveries.
    R"sql(
CREATE TABLE counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO counters (name, value) VALUES
  ('searches_executed', 0), ('carts_intercepted', 0), ('cod_blocked', 0);
CREATE TABLE assessments (
  id INTEGER PRIMARY KEY,
  recorded_at INTEGER NOT NULL,
  checkout_id TEXT NOT NULL,
  risk_score_pct REAL NOT NULL,
  risk_category TEXT NOT NULL,
  reasons TEXT NOT NULL,
  recommended_action TEXT NOT NULL,
  whatsapp_recovery_message TEXT NOT NULL,
  high_risk INTEGER NOT NULL
);
CREATE TABLE snapshots (
  id INTEGER PRIMARY KEY,
  snapshot_id TEXT NOT NULL,
  store_domain TEXT NOT NULL,
  total_products_backed_up INTEGER NOT NULL,
  total_orders_backed_up INTEGER NOT NULL,
  archive_size_bytes INTEGER NOT NULL,
  sha256_hash TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE deliveries (
  delivery_id TEXT PRIMARY KEY,
  answer TEXT NOT NULL,
  received_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX deliveries_by_age ON deliveries (received_at);
)sql",
    // 2: the merchant's catalogue, in index order, and whether it replaced the demo one.
    R"sql(
CREATE TABLE catalogue_products (
  position INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  handle TEXT NOT NULL,
  category TEXT NOT NULL,
  price REAL NOT NULL,
  compare_at_price REAL,
  in_stock INTEGER NOT NULL,
  image_url TEXT NOT NULL,
  vendor TEXT NOT NULL,
  tags TEXT NOT NULL
);
CREATE TABLE settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
)sql",
    // 3: the store's checkouts, one row each, and the state each is in. Money in
    // ten-thousandths, times in seconds since the Unix epoch.
    R"sql(
CREATE TABLE checkouts (
  id INTEGER PRIMARY KEY,
  token TEXT NOT NULL UNIQUE,
  checkout_id TEXT NOT NULL,
  cart_token TEXT NOT NULL,
  state TEXT NOT NULL,
  customer_name TEXT NOT NULL,
  phone TEXT NOT NULL,
  email TEXT NOT NULL,
  city TEXT NOT NULL,
  pincode TEXT NOT NULL,
  total_price INTEGER NOT NULL,
  gateway TEXT NOT NULL,
  cod INTEGER NOT NULL,
  risk_score_pct REAL NOT NULL,
  risk_category TEXT NOT NULL,
  high_risk INTEGER NOT NULL,
  reasons TEXT NOT NULL,
  recommended_action TEXT NOT NULL,
  abandoned_checkout_url TEXT NOT NULL,
  created_at INTEGER,
  updated_at INTEGER,
  abandoned_at INTEGER,
  completed_at INTEGER,
  last_seen INTEGER NOT NULL,
  recovered_total INTEGER,
  changed INTEGER NOT NULL
);
CREATE INDEX checkouts_by_change ON checkouts (changed);
CREATE INDEX checkouts_by_state ON checkouts (state, changed);
CREATE INDEX checkouts_open_since ON checkouts (last_seen) WHERE state = 'open';
CREATE INDEX checkouts_by_cart ON checkouts (cart_token) WHERE cart_token <> '';
CREATE INDEX checkouts_by_id ON checkouts (checkout_id) WHERE checkout_id <> '';
)sql",
    // 4: the store's orders, one row each: the row whole as JSON beside the columns that
    // lists filter and sort on; the learned risk models, the newest last.
    R"sql(
CREATE TABLE orders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  cod INTEGER NOT NULL,
  band TEXT NOT NULL,
  shipped INTEGER NOT NULL,
  seen_order INTEGER NOT NULL,
  row TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX orders_by_created ON orders (created_at, id);
CREATE INDEX orders_by_name ON orders (name);
CREATE INDEX orders_settling ON orders (created_at) WHERE outcome = 'open' AND shipped = 1;
CREATE TABLE rto_models (
  id INTEGER PRIMARY KEY,
  trained_at INTEGER NOT NULL,
  model TEXT NOT NULL
);
INSERT INTO counters (name, value) VALUES ('outcomes_recorded', 0);
)sql",
    // 5: every text a catalogue product is searched by; lists as JSON arrays, the description
    // as plain text.
    R"sql(
ALTER TABLE catalogue_products ADD COLUMN product_type TEXT NOT NULL DEFAULT '';
ALTER TABLE catalogue_products ADD COLUMN category_levels TEXT NOT NULL DEFAULT '[]';
ALTER TABLE catalogue_products ADD COLUMN skus TEXT NOT NULL DEFAULT '[]';
ALTER TABLE catalogue_products ADD COLUMN option_values TEXT NOT NULL DEFAULT '[]';
ALTER TABLE catalogue_products ADD COLUMN description TEXT NOT NULL DEFAULT '';
)sql",
    // 6: each checkout's currency, and that of the order that recovered it. Rows kept before
    // are in the store's currency: that of most of its orders, else INR.
    R"sql(
ALTER TABLE checkouts ADD COLUMN currency TEXT NOT NULL DEFAULT 'INR';
ALTER TABLE checkouts ADD COLUMN recovered_currency TEXT NOT NULL DEFAULT '';
UPDATE checkouts SET currency = COALESCE(
  (SELECT json_extract(row, '$.order.currency') AS code FROM orders
   WHERE seen_order = 1 AND code <> '' GROUP BY code ORDER BY COUNT(*) DESC, code LIMIT 1),
  'INR');
UPDATE checkouts SET recovered_currency = currency WHERE recovered_total IS NOT NULL;
CREATE INDEX checkouts_by_currency ON checkouts (currency, state);
)sql",
    // 7: what WhatsApp reported back: each phone's latest choice about marketing messages
    // (1 stopped, 0 resumed) and each sent message's furthest status, at Meta's times.
    R"sql(
CREATE TABLE whatsapp_opt_outs(phone TEXT PRIMARY KEY, opted_out INTEGER NOT NULL, changed_at INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE whatsapp_statuses(wamid TEXT PRIMARY KEY, status TEXT NOT NULL, error TEXT, at INTEGER NOT NULL) WITHOUT ROWID;
)sql",
    // 8: the store's time of the last change applied to each product (seconds; NULL when the
    // change had none), and the products it took out (made a draft or archived, or deleted)
    // with when, so that a late or retried older change is not applied; those taken out
    // expire with the delivery ids. The catalogue's size kept as a counter, so that a glance
    // at the figures reads one row instead of counting them.
    R"sql(
CREATE TABLE product_versions (
  id TEXT PRIMARY KEY,
  changed_at INTEGER,
  state TEXT NOT NULL,
  received_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX product_versions_taken_out ON product_versions (received_at) WHERE state <> 'kept';
INSERT INTO counters (name, value) SELECT 'catalogue_products', COUNT(*) FROM catalogue_products;
)sql",
    // 9: the outbox of WhatsApp recovery steps, one row per checkout and step, and each
    // checkout's own discount code; whether the buyer agreed to marketing. Each step carries
    // the status WhatsApp last reported for its message (`delivery`), so that the figures per
    // step are kept by triggers as steps change and never read the steps; the revenue in two
    // parts, as the checkout figures keep theirs.
    R"sql(
ALTER TABLE checkouts ADD COLUMN marketing_consent INTEGER NOT NULL DEFAULT 0;
CREATE TABLE recovery_steps (
  id INTEGER PRIMARY KEY,
  token TEXT NOT NULL,
  step INTEGER NOT NULL,
  template TEXT NOT NULL,
  discount INTEGER NOT NULL,
  phone TEXT NOT NULL,
  due_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  attempted_at INTEGER,
  sent_at INTEGER,
  wamid TEXT,
  code TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  credited INTEGER NOT NULL DEFAULT 0,
  recovered_total INTEGER,
  recovered_currency TEXT NOT NULL DEFAULT '',
  delivery TEXT NOT NULL DEFAULT '',
  UNIQUE (token, step)
);
CREATE INDEX recovery_steps_due ON recovery_steps (due_at) WHERE state = 'pending';
CREATE INDEX recovery_steps_sending ON recovery_steps (state) WHERE state = 'sending';
CREATE INDEX recovery_steps_by_wamid ON recovery_steps (wamid) WHERE wamid IS NOT NULL;
CREATE INDEX recovery_steps_by_phone ON recovery_steps (phone, state);
CREATE TABLE sequence_revenue (
  step INTEGER NOT NULL,
  currency TEXT NOT NULL,
  high INTEGER NOT NULL,
  low INTEGER NOT NULL,
  PRIMARY KEY (step, currency)
) WITHOUT ROWID;
CREATE TABLE sequence_figures (
  step INTEGER PRIMARY KEY,
  template TEXT NOT NULL DEFAULT '',
  n_planned INTEGER NOT NULL DEFAULT 0,
  n_sent INTEGER NOT NULL DEFAULT 0,
  n_delivered INTEGER NOT NULL DEFAULT 0,
  n_read INTEGER NOT NULL DEFAULT 0,
  n_failed INTEGER NOT NULL DEFAULT 0,
  n_cancelled INTEGER NOT NULL DEFAULT 0,
  n_credited INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE recovery_codes (
  token TEXT PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
};

// 10: the checkout and order figures, kept in tables of their own in the same transaction as
// every change of a row, so that no figure reads the rows: the checkouts' by triggers, the
// orders' by the order table (a trigger on orders would cost an import a statement journal
// per row). A sum of ten-thousandths is kept in two parts, high * 2^32 + low with
// 0 <= low < 2^32: each addition carries into high, and neither part comes near 2^63 for any
// number of rows. A delete while the pruning table holds a row takes nothing away: pruned rows
// keep counting.
constexpr std::string_view kFigureTables = R"sql(
CREATE TABLE checkout_figures (
  currency TEXT PRIMARY KEY,
  seen INTEGER NOT NULL,
  open INTEGER NOT NULL,
  abandoned INTEGER NOT NULL,
  converted INTEGER NOT NULL,
  recovered INTEGER NOT NULL,
  closed INTEGER NOT NULL,
  ever_abandoned INTEGER NOT NULL,
  ever_recovered INTEGER NOT NULL,
  abandoned_cod INTEGER NOT NULL,
  high_risk_abandoned INTEGER NOT NULL,
  early_orders INTEGER NOT NULL,
  early_deletions INTEGER NOT NULL,
  abandoned_high INTEGER NOT NULL,
  abandoned_low INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE recovered_figures (
  currency TEXT PRIMARY KEY,
  checkouts INTEGER NOT NULL,
  high INTEGER NOT NULL,
  low INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE pincode_figures (
  currency TEXT NOT NULL,
  pincode TEXT NOT NULL,
  checkouts INTEGER NOT NULL,
  high INTEGER NOT NULL,
  low INTEGER NOT NULL,
  PRIMARY KEY (currency, pincode)
) WITHOUT ROWID;
CREATE INDEX pincode_figures_by_value
  ON pincode_figures (currency, high DESC, low DESC, checkouts DESC, pincode);
CREATE TABLE order_figures (
  currency TEXT PRIMARY KEY,
  orders INTEGER NOT NULL,
  high INTEGER NOT NULL,
  low INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE pruning (started_at INTEGER NOT NULL);
INSERT INTO checkout_figures
SELECT currency, SUM(state NOT IN ('early_order', 'early_deletion')), SUM(state = 'open'),
  SUM(state = 'abandoned'), SUM(state = 'converted'), SUM(state = 'recovered'),
  SUM(state = 'closed'),
  SUM(abandoned_at IS NOT NULL AND state NOT IN ('early_order', 'early_deletion')),
  SUM(abandoned_at IS NOT NULL AND completed_at IS NOT NULL
      AND state NOT IN ('early_order', 'early_deletion')),
  SUM(state = 'abandoned' AND cod), SUM(state = 'abandoned' AND high_risk),
  SUM(state = 'early_order'), SUM(state = 'early_deletion'),
  SUM(((state = 'abandoned') * total_price) >> 32)
    + (SUM(((state = 'abandoned') * total_price) & 4294967295) >> 32),
  SUM(((state = 'abandoned') * total_price) & 4294967295) & 4294967295
FROM checkouts GROUP BY currency;
INSERT INTO recovered_figures
SELECT recovered_currency, COUNT(*),
  SUM(recovered_total >> 32) + (SUM(recovered_total & 4294967295) >> 32),
  SUM(recovered_total & 4294967295) & 4294967295
FROM checkouts WHERE recovered_total IS NOT NULL GROUP BY recovered_currency;
INSERT INTO pincode_figures
SELECT currency, pincode, COUNT(*),
  SUM(total_price >> 32) + (SUM(total_price & 4294967295) >> 32),
  SUM(total_price & 4294967295) & 4294967295
FROM checkouts WHERE state = 'abandoned' AND cod AND pincode <> '' GROUP BY currency, pincode;
INSERT INTO order_figures
SELECT currency, COUNT(*), SUM(total >> 32) + (SUM(total & 4294967295) >> 32),
  SUM(total & 4294967295) & 4294967295
FROM (SELECT COALESCE(NULLIF(json_extract(row, '$.order.currency'), ''), 'INR') AS currency,
        COALESCE(json_extract(row, '$.order.total'), 0) AS total
      FROM orders WHERE seen_order = 1)
GROUP BY currency;
-- Nothing reads by currency and state any more; the figures keep them.
DROP INDEX checkouts_by_currency;
-- Lists and the hourly expiry walk these, never past the rows they skip.
CREATE INDEX checkouts_listed ON checkouts (changed)
  WHERE state NOT IN ('early_order', 'early_deletion');
CREATE INDEX checkouts_early_since ON checkouts (last_seen)
  WHERE state IN ('early_order', 'early_deletion');
-- The dashboard's page of high-risk orders reads that page only, however rare they are.
CREATE INDEX orders_by_band ON orders (band, created_at, id);
)sql";

// What one row adds to the figures, or takes from them, as a trigger's statements: `@` stands
// for the row (new or old), `~` for its sign ("" or "-1 * "), and an amount A is written
// `#(A)#` for its two parts.
constexpr std::string_view kCheckoutShare = R"sql(
  INSERT INTO checkout_figures VALUES (@currency,
    ~(@state NOT IN ('early_order', 'early_deletion')),
    ~(@state = 'open'), ~(@state = 'abandoned'), ~(@state = 'converted'),
    ~(@state = 'recovered'), ~(@state = 'closed'),
    ~(@abandoned_at IS NOT NULL AND @state NOT IN ('early_order', 'early_deletion')),
    ~(@abandoned_at IS NOT NULL AND @completed_at IS NOT NULL
      AND @state NOT IN ('early_order', 'early_deletion')),
    ~(@state = 'abandoned' AND @cod), ~(@state = 'abandoned' AND @high_risk),
    ~(@state = 'early_order'), ~(@state = 'early_deletion'),
    #(~(@state = 'abandoned') * @total_price)#)
  ON CONFLICT (currency) DO UPDATE SET
    seen = seen + excluded.seen, open = open + excluded.open,
    abandoned = abandoned + excluded.abandoned, converted = converted + excluded.converted,
    recovered = recovered + excluded.recovered, closed = closed + excluded.closed,
    ever_abandoned = ever_abandoned + excluded.ever_abandoned,
    ever_recovered = ever_recovered + excluded.ever_recovered,
    abandoned_cod = abandoned_cod + excluded.abandoned_cod,
    high_risk_abandoned = high_risk_abandoned + excluded.high_risk_abandoned,
    early_orders = early_orders + excluded.early_orders,
    early_deletions = early_deletions + excluded.early_deletions,
    abandoned_high = abandoned_high + excluded.abandoned_high
      + ((abandoned_low + excluded.abandoned_low) >> 32),
    abandoned_low = (abandoned_low + excluded.abandoned_low) & 4294967295;
  INSERT INTO pincode_figures SELECT @currency, @pincode, ~1, #(~@total_price)#
  WHERE @state = 'abandoned' AND @cod AND @pincode <> ''
  ON CONFLICT (currency, pincode) DO UPDATE SET checkouts = checkouts + excluded.checkouts,
    high = high + excluded.high + ((low + excluded.low) >> 32),
    low = (low + excluded.low) & 4294967295;
  DELETE FROM pincode_figures WHERE currency = @currency AND pincode = @pincode AND checkouts = 0;
  INSERT INTO recovered_figures SELECT @recovered_currency, ~1, #(~@recovered_total)#
  WHERE @recovered_total IS NOT NULL
  ON CONFLICT (currency) DO UPDATE SET checkouts = checkouts + excluded.checkouts,
    high = high + excluded.high + ((low + excluded.low) >> 32),
    low = (low + excluded.low) & 4294967295;
)sql";

constexpr std::string_view kFigureTriggers = R"sql(
CREATE TRIGGER checkout_figures_insert AFTER INSERT ON checkouts BEGIN {+new checkout} END;
CREATE TRIGGER checkout_figures_delete AFTER DELETE ON checkouts
WHEN NOT EXISTS (SELECT 1 FROM pruning) BEGIN {-old checkout} END;
CREATE TRIGGER checkout_figures_update AFTER UPDATE ON checkouts
WHEN old.state IS NOT new.state OR old.currency IS NOT new.currency
  OR old.total_price IS NOT new.total_price OR old.cod IS NOT new.cod
  OR old.high_risk IS NOT new.high_risk OR old.pincode IS NOT new.pincode
  OR old.abandoned_at IS NOT new.abandoned_at OR old.completed_at IS NOT new.completed_at
  OR old.recovered_total IS NOT new.recovered_total
  OR old.recovered_currency IS NOT new.recovered_currency
BEGIN {-old checkout} {+new checkout} END;
)sql";

// What one recovery step adds to the per-step figures, or takes from them (as the checkout
// share above: `@` the row, `~` its sign, `#(A)#` an amount's two parts). The columns are
// named: 11 adds one, which this leaves at its default.
constexpr std::string_view kStepShare = R"sql(
  INSERT INTO sequence_figures (step, template, n_planned, n_sent, n_delivered, n_read,
    n_failed, n_cancelled, n_credited) VALUES (@step, @template, ~1, ~(@state = 'sent'),
    ~(@state = 'sent' AND @delivery IN ('delivered', 'read')),
    ~(@state = 'sent' AND @delivery = 'read'),
    ~(@state = 'failed' OR (@state = 'sent' AND @delivery = 'failed')),
    ~(@state = 'cancelled'), ~(@credited <> 0))
  ON CONFLICT (step) DO UPDATE SET
    template = CASE WHEN excluded.n_planned > 0 THEN excluded.template ELSE template END,
    n_planned = n_planned + excluded.n_planned, n_sent = n_sent + excluded.n_sent,
    n_delivered = n_delivered + excluded.n_delivered, n_read = n_read + excluded.n_read,
    n_failed = n_failed + excluded.n_failed, n_cancelled = n_cancelled + excluded.n_cancelled,
    n_credited = n_credited + excluded.n_credited;
  INSERT INTO sequence_revenue SELECT @step, @recovered_currency, #(~@recovered_total)#
  WHERE @credited <> 0 AND @recovered_total IS NOT NULL
  ON CONFLICT (step, currency) DO UPDATE SET
    high = high + excluded.high + ((low + excluded.low) >> 32),
    low = (low + excluded.low) & 4294967295;
)sql";

// 11 adds: a skipped step (an earlier one passed over for a later step due with it) counted
// apart. The row exists by then: the share above inserted it.
constexpr std::string_view kSkipShare = R"sql(
  UPDATE sequence_figures SET n_skipped = n_skipped + ~1 WHERE step = @step AND @state = 'skipped';
)sql";

constexpr std::string_view kStepTriggers = R"sql(
CREATE TRIGGER sequence_figures_insert AFTER INSERT ON recovery_steps BEGIN {+new step} END;
CREATE TRIGGER sequence_figures_delete AFTER DELETE ON recovery_steps BEGIN {-old step} END;
CREATE TRIGGER sequence_figures_update AFTER UPDATE ON recovery_steps
BEGIN {-old step} {+new step} END;
)sql";

// A share's template written out for one row and sign.
std::string share(std::string_view share_template, std::string_view row, bool taken) {
  std::string out;
  for (std::size_t i = 0; i < share_template.size(); ++i) {
    const char c = share_template[i];
    if (c == '@') {
      out += row;
      out += '.';
    } else if (c == '~') {
      if (taken) out += "-1 * ";
    } else if (share_template.substr(i, 2) == "#(") {
      const std::size_t end = share_template.find(")#", i);
      const std::string amount = share(share_template.substr(i + 2, end - i - 2), row, taken);
      out += "(" + amount + ") >> 32, (" + amount + ") & 4294967295";
      i = end + 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Triggers written out: each "{+new checkout}" or "{-old step}" becomes that share's template
// for the row and sign, a step's being `step_share`.
std::string with_shares(std::string_view triggers, std::string_view step_share = kStepShare) {
  std::string out;
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    if (triggers[i] != '{') {
      out += triggers[i];
      continue;
    }
    // "{+new checkout}": the sign, the row, the table.
    const std::size_t end = triggers.find('}', i);
    const std::string_view part = triggers.substr(i + 1, end - i - 1);
    const bool taken = part.front() == '-';
    const std::size_t space = part.find(' ');
    const std::string_view row = part.substr(1, space - 1);
    const std::string_view table = part.substr(space + 1);
    out += share(table == "step" ? step_share : kCheckoutShare, row, taken);
    i = end;
  }
  return out;
}

// 11: skipped steps and who holds a step being sent. `owner` names the sending process
// (engine/recovery_sender.h), so that a second process fails only the steps of one that is
// gone; a step claimed before it has none.
constexpr std::string_view kSkipsAndOwners = R"sql(
-- First: adding a column checks the triggers, and the old ones give one value too few.
DROP TRIGGER sequence_figures_insert;
DROP TRIGGER sequence_figures_delete;
DROP TRIGGER sequence_figures_update;
ALTER TABLE sequence_figures ADD COLUMN n_skipped INTEGER NOT NULL DEFAULT 0;
ALTER TABLE recovery_steps ADD COLUMN owner TEXT NOT NULL DEFAULT '';
)sql";

// 12: the opt-outs an earlier version kept under a local form of an Indian mobile (a stop sent
// from 09876530001 or 9876530001) moved to the form the steps are sent to (919876530001), which
// the webhook keeps them under now; where both forms are held, the newer choice stays, a stop
// winning a tie, as opt_out_replaces keeps them. Steps still pending for such a phone are
// cancelled by the sender, which reads the stop with each step.
constexpr const char* kOptOutPhones = R"sql(
INSERT INTO whatsapp_opt_outs (phone, opted_out, changed_at)
SELECT '91' || substr(phone, -10), opted_out, changed_at FROM whatsapp_opt_outs
WHERE (length(phone) = 10 OR (length(phone) = 11 AND substr(phone, 1, 1) = '0'))
  AND substr(phone, -10, 1) BETWEEN '6' AND '9'
ORDER BY changed_at, opted_out
ON CONFLICT (phone) DO UPDATE SET opted_out = excluded.opted_out, changed_at = excluded.changed_at
WHERE excluded.changed_at > changed_at
   OR (excluded.changed_at = changed_at AND excluded.opted_out > opted_out);
DELETE FROM whatsapp_opt_outs
WHERE (length(phone) = 10 OR (length(phone) = 11 AND substr(phone, 1, 1) = '0'))
  AND substr(phone, -10, 1) BETWEEN '6' AND '9';
)sql";

}  // namespace

std::span<const char* const> migrations() {
  // 9, 10 and 11 end with triggers written from their shares.
  static const std::string outbox =
      std::string(kFirstMigrations.back()) + with_shares(kStepTriggers);
  static const std::string figures = std::string(kFigureTables) + with_shares(kFigureTriggers);
  static const std::string skips =
      std::string(kSkipsAndOwners) +
      with_shares(kStepTriggers, std::string(kStepShare) + std::string(kSkipShare));
  static const auto all = [] {
    std::array<const char*, kFirstMigrations.size() + 3> out{};
    for (std::size_t i = 0; i < kFirstMigrations.size(); ++i) out[i] = kFirstMigrations[i];
    out[kFirstMigrations.size() - 1] = outbox.c_str();
    out[kFirstMigrations.size()] = figures.c_str();
    out[kFirstMigrations.size() + 1] = skips.c_str();
    out.back() = kOptOutPhones;
    return out;
  }();
  return all;
}

bool creates_table(std::string_view name) {
  // Read from the migrations themselves, so that a new table is known the moment it is added.
  constexpr std::string_view kCreate = "CREATE TABLE ";
  for (const std::string_view migration : migrations()) {
    for (std::size_t at = migration.find(kCreate); at != std::string_view::npos;
         at = migration.find(kCreate, at + 1)) {
      const std::size_t start = at + kCreate.size();
      const std::size_t end = migration.find_first_of(" (\n", start);
      if (migration.substr(start, end - start) == name) return true;
    }
  }
  return false;
}

}  // namespace vantorell::store_schema
