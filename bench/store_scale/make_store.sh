#!/usr/bin/env bash
# Writes a store file of COUNT checkouts and COUNT orders, as a store that has sold for about
# three years leaves it: most checkouts converted, some abandoned, recovered or closed, a few
# open (the last few, less than an hour old); INR with some USD; 20,000 pincodes; one order
# per checkout, its row whole as JSON.
#
#   bench/store_scale/make_store.sh BINARY FILE [COUNT]     COUNT: default 1000000
#
# BINARY creates the file with its own schema (the rows are then written straight into it
# with sqlite3, the checkout figures kept by the schema's triggers): a file made by an older
# binary is what a newer one migrates.
set -euo pipefail
binary="$1"
file="$2"
count="${3:-1000000}"
[[ ! -e "$file" ]] || { echo "$file exists" >&2; exit 1; }
NO_COLOR=1 "$binary" status --data "$file" >/dev/null
# A checkout every 95 s up to now (three years for a million).
start=$(( $(date +%s) - count * 95 ))
sqlite3 "$file" <<SQL
PRAGMA journal_mode = WAL;
PRAGMA synchronous = OFF;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count),
r AS (SELECT i, i % 100 AS k, $start + i * 95 AS t, (500 + (i * 37) % 9500) * 10000 AS total,
             CASE WHEN i % 50 = 0 THEN 'USD' ELSE 'INR' END AS currency FROM n)
INSERT INTO checkouts (token, checkout_id, cart_token, state, customer_name, phone, email, city,
  pincode, total_price, gateway, cod, risk_score_pct, risk_category, high_risk, reasons,
  recommended_action, abandoned_checkout_url, created_at, updated_at, abandoned_at,
  completed_at, last_seen, recovered_total, changed, currency, recovered_currency)
SELECT 'tok' || i, 'id' || i, 'cart' || i,
  CASE WHEN i > $count - 30 THEN 'open' WHEN k < 60 THEN 'converted' WHEN k < 75 THEN 'abandoned'
       WHEN k < 83 THEN 'recovered' ELSE 'closed' END,
  'Asha Verma', '+91 98765 43210', 'asha' || i || '@example.com', 'New Delhi',
  printf('%06d', 110000 + (i * 7919) % 20000), total,
  CASE WHEN i % 3 = 0 THEN 'Razorpay' ELSE 'Cash on Delivery (COD)' END, i % 3 <> 0,
  CASE WHEN i % 4 = 0 THEN 75.0 ELSE 35.0 END,
  CASE WHEN i % 4 = 0 THEN 'HIGH_RISK_FRAUD' ELSE 'MEDIUM_RISK' END, i % 4 = 0,
  '["COD payment","High order value"]', 'CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK',
  'https://shop.example/checkouts/tok' || i || '/recover', t, t,
  CASE WHEN i <= $count - 30 AND k >= 60 AND k < 88 THEN t + 3600 END,
  CASE WHEN i > $count - 30 THEN NULL WHEN k < 60 THEN t + 600 WHEN k < 83 AND k >= 75 THEN t + 7200
  END, t,
  CASE WHEN i <= $count - 30 AND k >= 75 AND k < 83 THEN total END, i, currency,
  CASE WHEN i <= $count - 30 AND k >= 75 AND k < 83 THEN currency ELSE '' END
FROM r;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count),
r AS (SELECT i, $start + i * 95 AS t, (500 + (i * 37) % 9500) * 10000 AS total,
             CASE WHEN i % 50 = 0 THEN 'USD' ELSE 'INR' END AS currency,
             CASE WHEN i % 10 = 0 THEN 'rto' WHEN i % 10 = 1 THEN 'open' ELSE 'delivered' END
               AS outcome,
             i % 3 <> 0 AS cod FROM n)
INSERT INTO orders (id, name, created_at, outcome, cod, band, shipped, seen_order, row)
SELECT 'ord' || i, '#' || (1000 + i), t, outcome, cod,
  CASE i % 3 WHEN 0 THEN 'low' WHEN 1 THEN 'medium' ELSE 'high' END, outcome <> 'open', 1,
  json_object('order', json_object('id', 'ord' || i, 'name', '#' || (1000 + i),
      'created_at', t, 'updated_at', t, 'currency', currency, 'total', total, 'discounts', 0,
      'gateways', json_array(CASE WHEN cod THEN 'Cash on Delivery (COD)' ELSE 'Razorpay' END),
      'customer_name', 'Asha Verma', 'phone', '+919876543210',
      'email', 'asha' || i || '@example.com', 'pincode', printf('%06d', 110000 + (i * 7919) % 20000),
      'city', 'New Delhi', 'province', 'Delhi', 'address', '12 MG Road', 'items', 2,
      'lines', json_array(json_object('product_id', 'p' || (i % 500), 'variant_id', '',
          'sku', 'SKU-' || (i % 500), 'title', 'Brass Diya', 'quantity', 2)),
      'tags', json_array(), 'checkout_token', 'tok' || i, 'cart_token', 'cart' || i,
      'fulfilled', json(CASE WHEN outcome <> 'open' THEN 'true' ELSE 'false' END),
      'cancelled_at', NULL, 'delivered_reported', json('false'),
      'failure_reported', json('false')),
    'seen_order', json('true'), 'cod', json(CASE WHEN cod THEN 'true' ELSE 'false' END),
    'customer_key', '919876543210', 'fulfilled', json('true'),
    'delivered_reported', json('false'), 'failure_reported', json('false'),
    'rto_tagged', json(CASE WHEN outcome = 'rto' THEN 'true' ELSE 'false' END),
    'cancelled', json('false'), 'cancelled_after_fulfilment', json('false'),
    'outcome', outcome, 'outcome_at', t + 10 * 86400, 'last_seen', t)
FROM r;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
# A file of a schema that keeps the order totals (kept by the program as it writes orders,
# not by triggers): they are counted once from the rows written here.
if [[ -n "$(sqlite3 "$file" "SELECT 1 FROM sqlite_schema WHERE name = 'order_figures'")" ]]; then
  sqlite3 "$file" "
    DELETE FROM order_figures;
    INSERT INTO order_figures
    SELECT currency, COUNT(*), SUM(total >> 32) + (SUM(total & 4294967295) >> 32),
      SUM(total & 4294967295) & 4294967295
    FROM (SELECT COALESCE(NULLIF(json_extract(row, '\$.order.currency'), ''), 'INR') AS currency,
            COALESCE(json_extract(row, '\$.order.total'), 0) AS total
          FROM orders WHERE seen_order = 1)
    GROUP BY currency;"
fi

