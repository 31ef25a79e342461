#include "ui/dashboard.h"

#include "json/json_writer.h"
#include "base/placeholders.h"

namespace vantorell {
namespace {

// The template is cut where a figure goes; the pieces are joined in order.

constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Vantorell Shopify Commerce Suite — Operations Console</title>
<style>
  :root {
    --bg: #07090e;
    --card-bg: rgba(13, 17, 27, 0.75);
    --border: rgba(255, 255, 255, 0.08);
    --emerald: #10b981;
    --cyan: #06b6d4;
    --gold: #e5a93c;
    --red: #ef4444;
    --text-muted: #94a3b8;
    --mono: ui-monospace, SFMono-Regular, "SF Mono", Menlo, Consolas, "Liberation Mono", monospace;
  }
  * { box-sizing: border-box; margin: 0; padding: 0; }
  body {
    background: var(--bg);
    color: #f8fafc;
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    padding: 24px;
    line-height: 1.5;
  }
  .container { max-width: 1400px; margin: 0 auto; }
  header {
    display: flex;
    justify-content: space-between;
    align-items: center;
    gap: 16px;
    padding-bottom: 18px;
    border-bottom: 1px solid var(--border);
    margin-bottom: 24px;
  }
  .brand { display: flex; align-items: center; flex-wrap: wrap; gap: 14px; }
  .brand h1 { font-size: 22px; font-weight: 800; letter-spacing: 0.01em; }
  .badge {
    color: var(--cyan);
    background: rgba(6, 182, 212, 0.1);
    border: 1px solid rgba(6, 182, 212, 0.45);
    border-radius: 999px;
    padding: 3px 10px;
    font-size: 11px;
    font-weight: 700;
    letter-spacing: 0.05em;
  }
  .port { font-family: var(--mono); font-size: 13px; color: var(--text-muted); white-space: nowrap; }
  .grid-4 {
    display: grid;
    grid-template-columns: repeat(auto-fit, minmax(240px, 1fr));
    gap: 16px;
    margin-bottom: 24px;
  }
  .metric-card, .tool-box {
    background: var(--card-bg);
    border: 1px solid var(--border);
    border-radius: 12px;
    padding: 20px;
  }
  .metric-label { color: var(--text-muted); font-size: 13px; font-weight: 500; }
  .metric-value { font-family: var(--mono); font-size: 28px; font-weight: 800; margin-top: 6px; }
  .panel-section {
    display: grid;
    grid-template-columns: 1fr 1fr;
    gap: 20px;
    margin-bottom: 24px;
  }
  @media (max-width: 900px) { .panel-section { grid-template-columns: 1fr; } }
  .tool-box h2 { font-size: 16px; font-weight: 700; color: #f1f5f9; margin-bottom: 4px; }
  .caption { font-size: 12px; color: var(--text-muted); margin-bottom: 14px; }
  input, button { font-family: inherit; font-size: 13px; border-radius: 8px; background: #0f172a; }
  input {
    width: 100%;
    margin-bottom: 10px;
    padding: 10px 12px;
    color: #f8fafc;
    border: 1px solid var(--border);
  }
  input:focus { outline: none; border-color: rgba(6, 182, 212, 0.6); }
  input::placeholder { color: #64748b; }
  .form-row { display: grid; grid-template-columns: 1fr 1fr; gap: 10px; }
  button {
    width: 100%;
    margin-bottom: 10px;
    padding: 11px 12px;
    color: #ffffff;
    font-weight: 600;
    border: none;
    cursor: pointer;
    background: linear-gradient(135deg, #06b6d4, #0284c7);
  }
  button:hover { opacity: 0.9; }
  .out-box {
    font-family: var(--mono);
    font-size: 12px;
    color: #38bdf8;
    background: #04060a;
    border: 1px solid rgba(255, 255, 255, 0.05);
    border-radius: 8px;
    padding: 12px;
    max-height: 180px;
    overflow-y: auto;
    white-space: pre-wrap;
    word-break: break-word;
  }
  .table-scroll { overflow-x: auto; margin-top: 14px; }
  table { width: 100%; border-collapse: collapse; }
  th, td { text-align: left; padding: 11px 12px; border-bottom: 1px solid rgba(255, 255, 255, 0.05); }
  th { color: var(--text-muted); font-size: 11px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.05em; white-space: nowrap; }
  td { font-size: 13px; }
  td.empty { text-align: center; color: var(--text-muted); padding: 22px 12px; }
  .mono { font-family: var(--mono); }
  .pill { display: inline-block; font-size: 11px; border-radius: 4px; padding: 2px 8px; background: rgba(255,255,255,0.06); }
  .action { color: #38bdf8; font-size: 12px; }
</style>
</head>
<body>
<div class="container">
  <header>
    <div class="brand">
      <h1>🛍️ VANTORELL SHOPIFY COMMERCE SUITE</h1>
      <span class="badge">SYSTEM 14 ACTIVE</span>
    </div>
    <div class="port">Port: )html";

constexpr std::string_view kAfterPort = R"html(</div>
  </header>

  <div class="grid-4">
    <div class="metric-card">
      <div class="metric-label">Search Latency</div>
      <div class="metric-value" style="color: var(--emerald);">&lt; 2.0 ms</div>
    </div>
    <div class="metric-card">
      <div class="metric-label">Products In Index</div>
      <div class="metric-value" style="color: var(--cyan);">)html";

constexpr std::string_view kAfterProducts = R"html(</div>
    </div>
    <div class="metric-card">
      <div class="metric-label">Intercepted Carts</div>
      <div class="metric-value" style="color: var(--gold);">)html";

constexpr std::string_view kAfterIntercepted = R"html(</div>
    </div>
    <div class="metric-card">
      <div class="metric-label">High-Risk COD Blocked</div>
      <div class="metric-value" style="color: var(--red);">)html";

constexpr std::string_view kAfterBlocked = R"html(</div>
    </div>
  </div>

  <div class="panel-section">
    <div class="tool-box">
      <h2>🔍 2ms Instant Typo-Tolerant Product Search</h2>
      <p class="caption">In-memory inverted index that still finds products when a word is misspelt.</p>
      <input type="text" id="searchInput" placeholder="Search (e.g. 'headphon', 'sneaker', 'wireless')..." oninput="runSearch(this.value)">
      <div class="out-box" id="searchOutput">Type a product title or keyword above...</div>
    </div>
    <div class="tool-box">
      <h2>🛒 Cart Abandonment &amp; COD RTO Fraud Scorer</h2>
      <p class="caption">Simulate incoming Shopify cart abandonment webhook with COD payment.</p>
      <div class="form-row">
        <input type="text" id="customerName" placeholder="Customer Name" value="Trial Shopper">
        <input type="text" id="cartPrice" placeholder="Total Price" value="4800">
      </div>
      <button type="button" onclick="testWebhook()">Evaluate COD RTO Risk</button>
      <div class="out-box" id="webhookOutput">Ready to evaluate webhook.</div>
    </div>
  </div>

  <div class="tool-box">
    <h2>🚨 Real-Time Cart Interceptions &amp; Fraud Decisions</h2>
    <div class="table-scroll">
      <table>
        <thead>
          <tr><th>Checkout ID</th><th>Risk Score</th><th>Category</th><th>Recommended Action</th></tr>
        </thead>
        <tbody id="evalsTableBody">
          <tr><td colspan="4" class="empty">No evaluations in buffer yet. Click "Evaluate COD RTO Risk" to test.</td></tr>
        </tbody>
      </table>
    </div>
  </div>
</div>

<script>
const evals = )html";

constexpr std::string_view kAfterEvals = R"html(;

function escapeHtml(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function scoreColour(score) {
  if (score >= 70) return 'var(--red)';
  if (score >= 40) return 'var(--gold)';
  return 'var(--emerald)';
}

function renderEvals() {
  if (evals.length === 0) return;
  document.getElementById('evalsTableBody').innerHTML = evals.map(function (e) {
    return '<tr>' +
      '<td class="mono">' + escapeHtml(e.checkout_id) + '</td>' +
      '<td style="font-weight: 700; color: ' + scoreColour(e.risk_score_pct) + ';">' +
        escapeHtml(Number(e.risk_score_pct).toFixed(1) + '%') + '</td>' +
      '<td><span class="pill">' + escapeHtml(e.risk_category) + '</span></td>' +
      '<td class="action">' + escapeHtml(e.recommended_action) + '</td>' +
      '</tr>';
  }).join('');
}

async function runSearch(q) {
  if (!q || q.length < 2) return;
  try {
    const response = await fetch('/api/search?q=' + encodeURIComponent(q));
    const hits = await response.json();
    document.getElementById('searchOutput').textContent = JSON.stringify(hits, null, 2);
  } catch (e) {
    // No error display: the last output stays.
  }
}

async function testWebhook() {
  const name = document.getElementById('customerName').value;
  let price = parseFloat(document.getElementById('cartPrice').value);
  if (!price) price = 3500;
  const payload = {
    checkout_id: 'chk_' + Math.random().toString(36).substring(2, 9),
    customer_name: name,
    phone: '+919811223344',
    email: )html";

constexpr std::string_view kTail = R"html(,
    shipping_pincode: '110001',
    shipping_city: 'Delhi',
    items: [{ product_id: 'p1', title: 'Smart Leather Shoes', price: price, quantity: 1 }],
    total_price: price,
    payment_gateway: 'cod',
    abandoned_epoch: Date.now()
  };
  try {
    const response = await fetch('/api/webhooks/cart-abandoned', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload)
    });
    const result = await response.json();
    document.getElementById('webhookOutput').textContent = JSON.stringify(result, null, 2);
    if (response.ok) setTimeout(function () { location.reload(); }, 1500);
  } catch (e) {
    // No error display: the last output stays and the page is not reloaded.
  }
}

renderEvals();
</script>
</body>
</html>
)html";

// "<" cannot appear inside the script element's JSON without risking "</script>"; \u003c
// reads back as the same character.
void append_script_safe_json(std::string& out, std::string_view json) {
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string render_dashboard(const DashboardFigures& figures) {
  std::string page;
  page.reserve(kHead.size() + kAfterPort.size() + kAfterProducts.size() + kAfterIntercepted.size() +
               kAfterBlocked.size() + kAfterEvals.size() + kTail.size() +
               figures.recent_assessments_json.size() + 128);
  page += kHead;
  page += std::to_string(figures.port);
  page += kAfterPort;
  page += std::to_string(figures.product_count);
  page += kAfterProducts;
  page += std::to_string(figures.carts_intercepted);
  page += kAfterIntercepted;
  page += std::to_string(figures.cod_blocked);
  page += kAfterBlocked;
  append_script_safe_json(page, figures.recent_assessments_json);
  page += kAfterEvals;
  append_json_string(page, placeholders::kShopperEmail);
  page += kTail;
  return page;
}

}  // namespace vantorell
