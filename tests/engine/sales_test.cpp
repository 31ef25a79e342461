// Ties in a merchant's search go to what sells: units sold over the last 90 days, counted
// from the orders as they arrive, are imported and age out, and again from the store at
// start. The window's own arithmetic first.
#include "engine/sales_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "catalog/catalogue_file.h"
#include "engine/engine.h"
#include "shopify/orders_csv.h"

namespace vantorell {
namespace {

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kNow = 1'800'000'000;

OrderRow placed(std::string id, std::int64_t created_at, std::vector<OrderLine> lines) {
  OrderRow row;
  row.order.id = std::move(id);
  row.order.created_at = created_at;
  row.order.lines = std::move(lines);
  row.seen_order = true;
  return row;
}

ProductKeys keys() {
  ProductKeys keys;
  for (const char* id : {"a", "b"}) {
    keys.add(Product{.id = id,
                     .title = std::string("Chair ") + id,
                     .handle = id,
                     .category = "",
                     .price = 1.0,
                     .compare_at_price = {},
                     .in_stock = true,
                     .image_url = ""},
             {std::string("SKU-") + id});
  }
  return keys;
}

TEST(SalesWindow, CountsTheOrdersOfTheLastNinetyDaysOnce) {
  const ProductKeys products = keys();
  SalesWindow window;
  // One second inside the window counts; exactly 90 days old does not.
  window.record(placed("1", kNow - SalesWindow::kWindowSeconds + 1, {{"a", "", "", "", 2}}), kNow,
                products);
  window.record(placed("2", kNow - SalesWindow::kWindowSeconds, {{"b", "", "", "", 5}}), kNow,
                products);
  EXPECT_EQ(window.units_of("a"), 2u);
  EXPECT_EQ(window.units_of("b"), 0u);
  // An update of the same order replaces what it counted; lines of one product add up.
  window.record(placed("1", kNow - SalesWindow::kWindowSeconds + 1,
                       {{"a", "", "", "", 1}, {"", "", "SKU-a", "", 3}}),
                kNow, products);
  EXPECT_EQ(window.units_of("a"), 4u);
  // The next second it ages out.
  EXPECT_TRUE(window.expire(kNow).empty());
  const SalesWindow::Changes aged = window.expire(kNow + 1);
  EXPECT_EQ(aged, (SalesWindow::Changes{{"a", 0}}));
  EXPECT_TRUE(window.units().empty());
  // A cancelled order counts nothing, and stops counting when cancelled later.
  OrderRow order = placed("3", kNow - kDay, {{"b", "", "", "", 1}});
  window.record(order, kNow, products);
  EXPECT_EQ(window.units_of("b"), 1u);
  order.cancelled = true;
  window.record(order, kNow, products);
  EXPECT_EQ(window.units_of("b"), 0u);
}

TEST(SalesWindow, LinesAreMatchedByIdThenSkuThenTitle) {
  const ProductKeys products = keys();
  const struct {
    OrderLine line;
    std::string product;
  } rows[] = {
      {{"a", "", "SKU-b", "Chair b", 1}, "a"},       // the id wins
      {{"404", "", "SKU-b", "Chair a", 1}, "b"},     // an unknown id: the SKU
      {{"", "", "SKU-x", "chair A", 1}, "a"},        // an unknown SKU: the title, case aside
      {{"", "", "", "Chair B - Teak / L", 1}, "b"},  // the export's "Title - Variant"
      {{"", "", "", "Stool", 1}, ""},
      {{"", "", "", "", 1}, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(products.product_of(row.line), row.product) << row.line.title;
  }
}

// A product added while running takes the units of the orders in the window that named it
// before it existed, by id, SKU or title, once; a line that still names nothing keeps
// waiting, and an order that ages out or is cancelled gives nothing.
TEST(SalesWindow, AProductAddedLaterTakesTheLinesThatNamedIt) {
  ProductKeys products = keys();
  SalesWindow window;
  window.record(placed("1", kNow - kDay,
                       {{"c", "", "", "", 2}, {"", "", "SKU-c", "", 3}, {"", "", "", "Stool", 7}}),
                kNow, products);
  window.record(placed("2", kNow - kDay, {{"", "", "", "Chair C - Teak / L", 4}}), kNow, products);
  window.record(placed("3", kNow - SalesWindow::kWindowSeconds + 10, {{"c", "", "", "", 100}}),
                kNow, products);
  OrderRow cancelled = placed("4", kNow - kDay, {{"c", "", "", "", 1000}});
  window.record(cancelled, kNow, products);
  cancelled.cancelled = true;
  window.record(cancelled, kNow, products);
  EXPECT_TRUE(window.units().empty());
  window.expire(kNow + 20);  // order 3 ages out

  const Product c{.id = "c",
                  .title = "Chair C",
                  .handle = "c",
                  .category = "",
                  .price = 1.0,
                  .compare_at_price = {},
                  .in_stock = true,
                  .image_url = ""};
  products.add(c, {"SKU-c"});
  const SalesWindow::Changes changes = window.adopt(c, {"SKU-c"}, products);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), (std::pair<std::string, std::uint64_t>{"c", 9}));
  EXPECT_EQ(window.units_of("c"), 9u);
  EXPECT_TRUE(window.adopt(c, {"SKU-c"}, products).empty()) << "counted once";

  Product stool = c;
  stool.id = "s";
  stool.title = "stool";
  products.add(stool, {});
  EXPECT_EQ(window.adopt(stool, {}, products), (SalesWindow::Changes{{"s", 7}}));
  // The order is counted whole from here on: an update replaces all of it.
  window.record(placed("1", kNow - kDay, {{"c", "", "", "", 1}}), kNow, products);
  EXPECT_EQ(window.units_of("c"), 5u);
  EXPECT_EQ(window.units_of("s"), 0u);
}

class SalesRanking : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sales-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const CatalogueResult read =
        read_catalogue_file(std::string(VANTORELL_CATALOG_FIXTURES) + "/relevance_catalogue.csv");
    ASSERT_TRUE(read.ok());
    records_ = read.records();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> first_two(SuiteEngine& engine, std::string_view query) {
    std::vector<std::string> ids;
    for (const SearchHit& hit : engine.catalogue().search(query, 2, SearchCounting::not_counted)) {
      ids.push_back(hit.product.id);
    }
    return ids;
  }

  static void receive(SuiteEngine& engine, ShopOrder order) {
    std::promise<bool> stored;
    engine.orders().receive_event(
        std::move(order), std::nullopt, {}, unix_seconds_now(),
        [&](StoreResult<std::string> answer) { stored.set_value(answer.ok()); });
    ASSERT_TRUE(stored.get_future().get());
  }

  std::filesystem::path dir_;
  std::vector<CatalogueRecord> records_;
};

using Ids = std::vector<std::string>;

TEST_F(SalesRanking, EquallyMatchingProductsRankByUnitsSold) {
  const auto engine = create_engine(records_);
  // No sales: catalogue order.
  EXPECT_EQ(first_two(*engine, "chair"), (Ids{"bar-chair", "lounge-chair"}));

  // A webhook's order names a product id the CSV catalogue does not know: found by SKU.
  const std::int64_t now = unix_seconds_now();
  ShopOrder order;
  order.id = "9001";
  order.name = "#9001";
  order.created_at = now - kDay;
  order.lines = {{"8123", "8124", "CH-LNG-03", "Lounge Chair", 3}};
  receive(*engine, order);
  EXPECT_EQ(engine->catalogue().units_sold("lounge-chair"), 3u);
  EXPECT_EQ(first_two(*engine, "chair"), (Ids{"lounge-chair", "bar-chair"}));

  // The same order updated is not counted twice; cancelled, it stops counting, and with no
  // sales left ties fall back to the catalogue's order.
  order.updated_at = now;
  receive(*engine, order);
  EXPECT_EQ(engine->catalogue().units_sold("lounge-chair"), 3u);
  order.cancelled_at = now;
  order.updated_at = now + 1;
  receive(*engine, order);
  EXPECT_EQ(engine->catalogue().units_sold("lounge-chair"), 0u);
  EXPECT_EQ(first_two(*engine, "chair"), (Ids{"bar-chair", "lounge-chair"}));
}

// An order for a product the catalogue does not hold yet, then the product's webhook: its
// units count at once, and it ranks above an equally matching chair that sold none.
TEST_F(SalesRanking, AProductCreatedAfterItsOrderTakesItsUnits) {
  const auto engine = create_engine(records_);
  ShopOrder order;
  order.id = "9002";
  order.name = "#9002";
  order.created_at = unix_seconds_now() - kDay;
  order.lines = {{"77001", "77002", "CH-NEW-09", "Cafe Chair", 4}};
  receive(*engine, order);
  EXPECT_EQ(engine->catalogue().units_sold("77001"), 0u);

  CatalogueRecord record = records_.front();
  record.product.id = "77001";
  record.product.handle = "cafe-chair";
  record.product.title = "Cafe Chair";
  record.skus = {"CH-NEW-09"};
  std::promise<bool> stored;
  engine->catalogue().change_product(
      ProductChange{.active = record, .inactive_id = {}, .deleted = false, .superseded_ids = {}},
      std::nullopt, {}, 1,
      [&](StoreResult<ProductChangeOutcome> answer) { stored.set_value(answer.ok()); });
  ASSERT_TRUE(stored.get_future().get());
  EXPECT_EQ(engine->catalogue().units_sold("77001"), 4u);
  EXPECT_EQ(first_two(*engine, "chair").front(), "77001");
}

TEST_F(SalesRanking, ImportedHistoryCountsAndIsCountedAgainAtStart) {
  const std::string store = (dir_ / "store.db").string();
  const auto at = [](std::int64_t seconds) {
    // The export's own form; the offset keeps it independent of the machine's zone.
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return std::string(text);
  };
  const std::int64_t now = unix_seconds_now();
  // Matched by title ("Title - Variant") and by SKU; an order older than 90 days is kept for
  // the risk model but sells nothing now.
  const std::string csv =
      "Name,Created at,Lineitem quantity,Lineitem name,Lineitem sku\n"
      "#1," +
      at(now - 10 * kDay) +
      ",2,Lounge Chair - Teak,\n"
      "#1,,1,Something else,CH-LNG-03\n"
      "#2," +
      at(now - 91 * kDay) +
      ",9,Bar Chair,CH-BAR-02\n"
      "#3," +
      at(now - 5 * kDay) + ",1,Smartphone 64GB,\n";
  auto read = read_orders_csv(csv);
  ASSERT_TRUE(std::holds_alternative<std::vector<ShopOrder>>(read))
      << std::get<CsvFault>(read).message;
  std::vector<OrderEvent> events;
  for (ShopOrder& order : std::get<std::vector<ShopOrder>>(read)) events.emplace_back(order);
  {
    OpenedEngine opened = open_engine(store, StoreCheck::whole_file, records_);
    ASSERT_TRUE(opened.engine) << opened.error;
    ASSERT_TRUE(opened.engine->orders().import(events));
    EXPECT_EQ(opened.engine->catalogue().units_sold("lounge-chair"), 3u);
    EXPECT_EQ(opened.engine->catalogue().units_sold("bar-chair"), 0u);
  }
  OpenedEngine reopened = open_engine(store, StoreCheck::whole_file);
  ASSERT_TRUE(reopened.engine) << reopened.error;
  EXPECT_EQ(reopened.engine->catalogue().units_sold("lounge-chair"), 3u);
  EXPECT_EQ(reopened.engine->catalogue().units_sold("phone-64gb"), 1u);
  // Against the catalogue order for the chairs, against the title order for the phones.
  EXPECT_EQ(first_two(*reopened.engine, "chair"), (Ids{"lounge-chair", "bar-chair"}));
  EXPECT_EQ(first_two(*reopened.engine, "display"), (Ids{"phone-64gb", "phone-32gb"}));
}

}  // namespace
}  // namespace vantorell
