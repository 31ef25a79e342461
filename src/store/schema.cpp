#include "store/schema.h"

#include <array>
#include <string_view>

namespace vantorell::store_schema {
namespace {

constexpr std::array<const char*, 9> kMigrations{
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
    // checkout's own discount code; whether the buyer agreed to marketing.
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
  UNIQUE (token, step)
);
CREATE INDEX recovery_steps_due ON recovery_steps (due_at) WHERE state = 'pending';
CREATE INDEX recovery_steps_sending ON recovery_steps (state) WHERE state = 'sending';
CREATE INDEX recovery_steps_by_wamid ON recovery_steps (wamid) WHERE wamid IS NOT NULL;
CREATE INDEX recovery_steps_pending_phone ON recovery_steps (phone) WHERE state = 'pending';
CREATE TABLE recovery_codes (
  token TEXT PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
};

}  // namespace

std::span<const char* const> migrations() { return kMigrations; }

bool creates_table(std::string_view name) {
  // Read from the migrations themselves, so that a new table is known the moment it is added.
  constexpr std::string_view kCreate = "CREATE TABLE ";
  for (const std::string_view migration : kMigrations) {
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
