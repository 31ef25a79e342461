#include "ui/dashboard.h"

#include <array>
#include <cstddef>
#include <cstdlib>

#include "base/placeholders.h"
#include "json/json_writer.h"
#include "ui/dashboard_html.inc"

namespace vantorell {
namespace {

// The page is kept in dashboard.html; each figure goes where its marker stands. The markers
// are in the order the figures are written, and none can occur in the page otherwise.
constexpr std::array<std::string_view, 11> kMarkers = {
    "{{PORT}}",
    "{{PRODUCT_COUNT}}",
    "{{CARTS_INTERCEPTED}}",
    "{{COD_BLOCKED}}",
    "{{RECENT_ASSESSMENTS}}",
    "{{ABANDONED_CHECKOUTS}}",
    "{{RECOVERY_FIGURES}}",
    "{{RISKY_ORDERS}}",
    "{{RTO_MODEL}}",
    "{{SHOPPER_EMAIL}}",
    "{{PAGE_TOKEN}}",
};

using PagePieces = std::array<std::string_view, kMarkers.size() + 1>;

// Cut once, at first use. (A compile-time cut is not a constant expression under g++'s
// UndefinedBehaviorSanitizer.) A page without its markers in order is a build fault: the
// page tests catch it, and the program stops rather than serve a broken page.
PagePieces cut_at_markers(std::string_view page) {
  PagePieces pieces;
  std::size_t from = 0;
  for (std::size_t i = 0; i < kMarkers.size(); ++i) {
    const std::size_t at = page.find(kMarkers[i], from);
    if (at == std::string_view::npos) std::abort();
    pieces[i] = page.substr(from, at - from);
    from = at + kMarkers[i].size();
  }
  pieces.back() = page.substr(from);
  for (const std::string_view piece : pieces) {
    if (piece.find("{{") != std::string_view::npos) std::abort();
  }
  return pieces;
}

const PagePieces& page_pieces() {
  static const PagePieces pieces =
      cut_at_markers(std::string_view(kDashboardHtml, sizeof(kDashboardHtml)));
  return pieces;
}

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
  const PagePieces& pieces = page_pieces();
  std::string page;
  page.reserve(sizeof(kDashboardHtml) + figures.recent_assessments_json.size() +
               figures.abandoned_checkouts_json.size() + figures.recovery_figures_json.size() +
               figures.risky_orders_json.size() + figures.rto_model_json.size() + 128);
  page += pieces[0];
  page += std::to_string(figures.port);
  page += pieces[1];
  page += std::to_string(figures.product_count);
  page += pieces[2];
  page += std::to_string(figures.carts_intercepted);
  page += pieces[3];
  page += std::to_string(figures.cod_blocked);
  page += pieces[4];
  append_script_safe_json(page, figures.recent_assessments_json);
  page += pieces[5];
  append_script_safe_json(page, figures.abandoned_checkouts_json);
  page += pieces[6];
  append_script_safe_json(page, figures.recovery_figures_json);
  page += pieces[7];
  append_script_safe_json(page, figures.risky_orders_json);
  page += pieces[8];
  append_script_safe_json(page, figures.rto_model_json);
  page += pieces[9];
  append_json_string(page, placeholders::kShopperEmail);
  page += pieces[10];
  append_json_string(page, figures.page_token);
  page += pieces[11];
  return page;
}

}  // namespace vantorell
