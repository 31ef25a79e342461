// The dashboard page: one self-contained HTML document (inline style and script, nothing
// fetched from elsewhere) filled from the engine's figures of the moment. The document is
// dashboard.html beside this header, compiled into the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorell {

struct DashboardFigures {
  std::uint16_t port = 0;  // the port the server listens on, shown in the header
  std::size_t product_count = 0;
  std::uint64_t carts_intercepted = 0;
  std::uint64_t cod_blocked = 0;
  // Compact JSON array of the recent assessments (members in declaration order).
  std::string_view recent_assessments_json;
  // The newest abandoned checkouts as GET /api/checkouts answers ({"items":[...]}), and the
  // recovery figures as GET /api/analytics answers; "null" for either the store could not
  // give.
  std::string_view abandoned_checkouts_json = "null";
  std::string_view recovery_figures_json = "null";
  // The newest high-band COD orders as GET /api/orders answers ({"items":[...],"next":...}),
  // "null" when the store could not give them; the model card as GET /api/rto/model answers.
  std::string_view risky_orders_json = "null";
  std::string_view rto_model_json = "null";
  // The state's page token, which the page's webhook tester sends back.
  std::string_view page_token = {};
};

// The page as UTF-8 text. Apart from the fill-ins every byte is fixed. The JSON texts become
// the script's constants `evals`, `abandonedCheckouts`, `recoveryFigures`, `riskyOrders` and
// `rtoModel` with every "<" written as \u003c, so no value can end the script element. Cannot
// fail.
std::string render_dashboard(const DashboardFigures& figures);

}  // namespace vantorell
