// The engine under concurrent use: nothing lost, every read of the figures one consistent
// moment, and a catalogue swapped under running searches.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalogue_file.h"
#include "search/catalogue.h"
#include "search/inverted_index.h"
#include "store/memory_ledger.h"
#include "store/sqlite_ledger.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

const std::string kHigh = "HIGH_RISK_FRAUD";
const std::string kLow = "LOW_RISK_SAFE";
const std::string kGoodPhone = "+919876543210";
const std::string kBadPhone = "12345";

ShopifyAbandonedCartPayload make_payload(const std::string& gateway, double total,
                                         const std::string& phone,
                                         const std::vector<std::uint32_t>& quantities,
                                         const std::string& checkout_id) {
  ShopifyAbandonedCartPayload payload;
  payload.checkout_id = checkout_id;
  payload.customer_name = "Asha";
  payload.phone = phone;
  for (std::size_t i = 0; i < quantities.size(); ++i) {
    payload.items.push_back({"prod_" + std::to_string(i), "Item", 10.0, quantities[i]});
  }
  payload.total_price = total;
  payload.payment_gateway = gateway;
  return payload;
}

// Evaluations from many threads: nothing lost, and each thread's results appear in the
// recent list in the order that thread made them (newest first).
TEST(EngineTest, ConcurrentEvaluationsAreCountedExactly) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  SuiteEngine engine(demo_catalogue(), make_memory_ledger());

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&engine, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Even iterations are high risk (COD with a bad phone), odd ones low risk.
        const bool high = i % 2 == 0;
        engine.checkouts().evaluate_cart(make_payload(high ? "cod" : "prepaid", 1000.0,
                                                      high ? kBadPhone : kGoodPhone, {1},
                                                      std::to_string(t) + ":" + std::to_string(i)));
      }
    });
  }
  // A reader running alongside must see counts that only grow and a list that never
  // exceeds its cap.
  std::uint64_t last_total = 0;
  std::uint64_t last_blocked = 0;
  bool reader_ok = true;
  std::thread reader([&] {
    for (int n = 0; n < 200; ++n) {
      const InterceptorStats stats = engine.checkouts().interceptor_stats();
      if (stats.total_abandoned_carts_intercepted < last_total ||
          stats.high_risk_cod_blocked < last_blocked ||
          stats.recent_assessments.size() > CartInterceptor::kRecentLimit) {
        reader_ok = false;
      }
      last_total = stats.total_abandoned_carts_intercepted;
      last_blocked = stats.high_risk_cod_blocked;
    }
  });
  for (auto& worker : workers) worker.join();
  reader.join();
  EXPECT_TRUE(reader_ok);

  const InterceptorStats stats = engine.checkouts().interceptor_stats();
  EXPECT_EQ(stats.total_abandoned_carts_intercepted, std::uint64_t{kThreads * kPerThread});
  EXPECT_EQ(stats.high_risk_cod_blocked, std::uint64_t{kThreads * kPerThread / 2});
  ASSERT_EQ(stats.recent_assessments.size(), CartInterceptor::kRecentLimit);

  std::map<int, int> previous;  // thread -> iteration seen just before (newer) in the list
  for (const RiskAssessment& a : stats.recent_assessments) {
    const auto colon = a.checkout_id.find(':');
    ASSERT_NE(colon, std::string::npos) << a.checkout_id;
    const int t = std::stoi(a.checkout_id.substr(0, colon));
    const int i = std::stoi(a.checkout_id.substr(colon + 1));
    if (const auto it = previous.find(t); it != previous.end()) {
      EXPECT_LT(i, it->second) << "thread " << t << " out of order";
    }
    previous[t] = i;
    EXPECT_EQ(a.risk_category, i % 2 == 0 ? kHigh : kLow) << a.checkout_id;
  }
}

TEST(EngineTest, ConcurrentSnapshotsAreAllRecordedInOrder) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20;
  SuiteEngine engine(demo_catalogue(), make_memory_ledger());
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&engine, t] {
      for (int i = 0; i < kPerThread; ++i) {
        engine.snapshots().create(std::to_string(t) + ":" + std::to_string(i), "payload");
      }
    });
  }
  for (auto& worker : workers) worker.join();

  const std::vector<StoreSnapshot> listed = engine.snapshots().list();
  ASSERT_EQ(listed.size(), SnapshotVault::kMaxSnapshots);
  std::map<int, int> previous;  // thread -> the newer iteration seen just before
  for (const StoreSnapshot& s : listed) {
    const auto colon = s.store_domain.find(':');
    ASSERT_NE(colon, std::string::npos) << s.store_domain;
    const int t = std::stoi(s.store_domain.substr(0, colon));
    const int i = std::stoi(s.store_domain.substr(colon + 1));
    if (const auto it = previous.find(t); it != previous.end()) {
      EXPECT_LT(i, it->second) << "thread " << t << " out of order";
    }
    previous[t] = i;
  }
}

// Counts, blocked counts and the recent list are read in one moment: a reader racing the
// writers never sees a list longer than the count, or more blocked than counted.
TEST(EngineTest, FiguresAreOneConsistentMoment) {
  SuiteEngine engine(demo_catalogue(), make_memory_ledger());
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::thread writer([&] {
    // Writing starts once the reader has, so that reads and writes overlap.
    while (reads == 0) std::this_thread::yield();
    for (int i = 0; i < 400; ++i) {
      engine.checkouts().evaluate_cart(make_payload(
          "cod", 1000.0, i % 3 == 0 ? kBadPhone : kGoodPhone, {1}, "c" + std::to_string(i)));
      engine.catalogue().search("bottle", 10, SearchCounting::counted);
    }
    done = true;
  });
  bool consistent = true;
  while (!done) {
    const SuiteFigures f = engine.figures(WithRecent::yes);
    ++reads;
    const std::uint64_t listed = f.recent_assessments.size();
    std::uint64_t blocked_listed = 0;
    for (const RiskAssessment& a : f.recent_assessments) blocked_listed += a.risk_category == kHigh;
    consistent = consistent &&
                 listed == std::min<std::uint64_t>(f.total_abandoned_carts_intercepted,
                                                   CartInterceptor::kRecentLimit) &&
                 f.high_risk_cod_blocked <= f.total_abandoned_carts_intercepted &&
                 (f.total_abandoned_carts_intercepted > CartInterceptor::kRecentLimit ||
                  blocked_listed == f.high_risk_cod_blocked);
  }
  writer.join();
  EXPECT_GE(reads, 2);
  EXPECT_TRUE(consistent);
  const SuiteFigures f = engine.figures(WithRecent::no);
  EXPECT_EQ(f.total_searches_executed, 400u);
  EXPECT_EQ(f.total_abandoned_carts_intercepted, 400u);
  EXPECT_TRUE(f.recent_assessments.empty());
}

TEST(EngineTest, OnlyCountedSearchesAreCounted) {
  SuiteEngine engine(demo_catalogue(), make_memory_ledger());
  EXPECT_EQ(engine.catalogue().search("headphon", 10, SearchCounting::not_counted).size(), 1u);
  EXPECT_EQ(engine.figures(WithRecent::no).total_searches_executed, 0u);
  EXPECT_TRUE(engine.catalogue().search("zzzz", 10, SearchCounting::counted).empty());
  EXPECT_EQ(engine.figures(WithRecent::no).total_searches_executed, 1u);
}

// Searches running while the catalogue is replaced see either the old catalogue or the new
// one, never a mixture or a freed index.
TEST(EngineTest, CatalogueSwapsUnderRunningSearches) {
  const auto catalogue = [](const std::string& prefix, int size) {
    std::vector<Product> products;
    for (int i = 0; i < size; ++i) {
      products.push_back({prefix + std::to_string(i), "Steel bottle " + prefix, "h", "Kitchen",
                          100.0 + i, std::nullopt, true, ""});
    }
    return products;
  };
  SuiteEngine engine(catalogue("old", 50), make_memory_ledger());
  std::atomic<bool> done = false;
  std::atomic<bool> mixed = false;
  std::atomic<int> searches = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const std::vector<SearchHit> hits =
            engine.catalogue().search("bottle", 100, SearchCounting::counted);
        ++searches;
        if (hits.empty()) {
          mixed = true;
          continue;
        }
        const std::string prefix = hits.front().product.id.substr(0, 3);
        const std::size_t expected = prefix == "old" ? 50 : 70;
        bool same = hits.size() == expected;
        for (const SearchHit& hit : hits) same = same && hit.product.id.starts_with(prefix);
        if (!same) mixed = true;
      }
    });
  }
  // Swapping starts once every reader is searching.
  while (searches < 3) std::this_thread::yield();
  for (int round = 0; round < 20; ++round) {
    engine.catalogue().replace(catalogue(round % 2 == 0 ? "new" : "old", round % 2 == 0 ? 70 : 50));
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(mixed);
  EXPECT_EQ(engine.figures(WithRecent::no).total_products_indexed, 50u);
}

// One product renamed back and forth, another added and removed, while searches run: every
// search sees each product whole, as it was before a change or after it.
TEST(EngineTest, ProductUpdatesUnderRunningSearches) {
  std::vector<Product> base;
  for (int i = 0; i < 200; ++i) {
    base.push_back({"p" + std::to_string(i),
                    "Steel Bottle " + std::to_string(i),
                    "",
                    "Kitchen",
                    100.0,
                    {},
                    true,
                    ""});
  }
  SuiteEngine engine(base, make_memory_ledger());
  const Product lamp{"lamp", "Brass Lamp", "", "Lighting", 10.0, {}, true, ""};
  const Product chair{"lamp", "Teak Chair", "", "Seating", 20.0, {}, true, ""};
  std::atomic<bool> done = false;
  std::atomic<bool> mixed = false;
  std::atomic<int> searches = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        ++searches;
        for (const SearchHit& hit :
             engine.catalogue().search("brass lamp", 10, SearchCounting::not_counted)) {
          if (hit.product.id == "lamp" && hit.product != lamp) mixed = true;
        }
        for (const SearchHit& hit :
             engine.catalogue().search("teak", 10, SearchCounting::not_counted)) {
          if (hit.product != chair) mixed = true;
        }
        const std::size_t bottles =
            engine.catalogue().search("bottle", 300, SearchCounting::not_counted).size();
        if (bottles != 200 && bottles != 201) mixed = true;
      }
    });
  }
  while (searches < 3) std::this_thread::yield();
  const Product extra{"extra", "Glass Bottle", "", "Kitchen", 5.0, {}, true, ""};
  for (int round = 0; round < 2000; ++round) {
    engine.catalogue().upsert_product(round % 2 == 0 ? lamp : chair);
    if (round % 2 == 0) {
      engine.catalogue().upsert_product(extra);
    } else {
      EXPECT_TRUE(engine.catalogue().remove_product("extra"));
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(mixed);
  EXPECT_EQ(engine.catalogue().search("teak", 10, SearchCounting::not_counted).front().product,
            chair);
  EXPECT_TRUE(engine.catalogue().search("brass", 10, SearchCounting::not_counted).empty());
  EXPECT_EQ(engine.figures(WithRecent::no).total_products_indexed, 201u);
}

}  // namespace
}  // namespace vantorell

namespace vantorell {
namespace {

// The demo catalogue keeps its rules until the store adds a product of its own: "pr" reaches
// "pro" at distance 1 by the demo's rules, and is too short for a typo by a merchant's.
TEST(EngineTest, TheFirstProductOfTheStoreBringsTheMerchantRules) {
  const auto engine = create_engine();
  const auto searched = [&](std::string_view query) {
    return engine->catalogue().search(query, 10, SearchCounting::not_counted);
  };
  ASSERT_EQ(searched("pr").size(), 1u);
  EXPECT_EQ(searched("pr").front().score, 6.0f);
  CatalogueRecord record;
  record.product = Product{.id = "7",
                           .title = "Teak Stool",
                           .handle = "teak-stool",
                           .category = "Stools",
                           .price = 10.0,
                           .compare_at_price = {},
                           .in_stock = true,
                           .image_url = ""};
  record.description = "Solid teak";
  std::promise<bool> applied;
  engine->catalogue().change_product(
      ProductChange{.active = record, .inactive_id = {}, .deleted = false, .superseded_ids = {}},
      std::nullopt, {}, 1,
      [&](StoreResult<ProductChangeOutcome> stored) { applied.set_value(stored.ok()); });
  ASSERT_TRUE(applied.get_future().get());
  EXPECT_TRUE(searched("pr").empty());
  // Found by its description, and as a plural.
  ASSERT_EQ(searched("stools solid").size(), 1u);
  EXPECT_EQ(searched("stools solid").front().score, 12.0f);
}

// A stored catalogue indexed later (as run and ui do, while they serve): searches are
// refused until then, the count is the stored one, and a product change stored meanwhile is
// in the index once it is searched.
TEST(EngineTest, AChangeStoredWhileTheCatalogueLoadsIsInTheIndexItLoads) {
  SuiteEngine engine(make_memory_ledger(), SuiteEngine::StoredCatalogueLater{});
  ASSERT_TRUE(engine.catalogue().unready().has_value());
  EXPECT_NE(engine.catalogue().unready()->find("still being indexed"), std::string::npos);
  EXPECT_EQ(engine.figures(WithRecent::no).total_products_indexed, demo_catalogue().size());
  CatalogueRecord record;
  record.product = Product{.id = "7",
                           .title = "Teak Stool",
                           .handle = "teak-stool",
                           .category = "Stools",
                           .price = 10.0,
                           .compare_at_price = {},
                           .in_stock = true,
                           .image_url = ""};
  std::promise<bool> applied;
  engine.catalogue().change_product(
      ProductChange{.active = record, .inactive_id = {}, .deleted = false, .superseded_ids = {}},
      std::nullopt, "e1", 1, [&](StoreResult<ProductChangeOutcome> stored) {
        applied.set_value(stored.ok() && stored.value() == ProductChangeOutcome::applied);
      });
  ASSERT_TRUE(applied.get_future().get());
  EXPECT_TRUE(engine.catalogue().search("teak", 10, SearchCounting::not_counted).empty());
  const StoreResult<std::optional<std::size_t>> loaded = engine.catalogue().load_stored();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), demo_catalogue().size() + 1);
  EXPECT_FALSE(engine.catalogue().unready().has_value());
  ASSERT_EQ(engine.catalogue().search("teak", 10, SearchCounting::not_counted).size(), 1u);
  EXPECT_EQ(engine.figures(WithRecent::no).total_products_indexed, demo_catalogue().size() + 1);
}

// Changes stored by the file's writer while the stored catalogue is read and indexed on its
// own thread, and searches meanwhile: once indexed, every product is there as last changed.
TEST(EngineTest, ChangesArrivingWhileACatalogueIndexesInTheBackgroundAreAllInIt) {
  TempDir dir;
  OpenedLedger opened = open_sqlite_ledger(dir.file("store.db"), StoreCheck::whole_file);
  ASSERT_TRUE(opened.ledger) << opened.error;
  const auto record = [](std::size_t n, std::string_view word) {
    CatalogueRecord r;
    r.product = Product{.id = "p" + std::to_string(n),
                        .title = std::string(word) + " Lamp " + std::to_string(n),
                        .handle = "p" + std::to_string(n),
                        .category = "Lamps",
                        .price = 10.0,
                        .compare_at_price = {},
                        .in_stock = true,
                        .image_url = ""};
    return r;
  };
  constexpr std::size_t kStored = 5'000;
  constexpr std::size_t kChanged = 200;
  std::vector<CatalogueRecord> stored;
  for (std::size_t n = 0; n < kStored; ++n) stored.push_back(record(n, "Brass"));
  ASSERT_FALSE(opened.ledger->replace_catalogue(stored));
  SuiteEngine engine(std::move(opened.ledger), SuiteEngine::StoredCatalogueLater{});
  engine.load_stored_catalogue_in_background();
  std::atomic<bool> changing = true;
  std::thread searcher([&] {
    while (changing) engine.catalogue().search("lamp", 5, SearchCounting::not_counted);
  });
  std::vector<std::future<bool>> applied;
  std::vector<std::promise<bool>> promises(kChanged);
  for (std::size_t n = 0; n < kChanged; ++n) {
    // Renamed products among the stored ones, and new ones after them.
    const std::size_t id = n % 2 == 0 ? n : kStored + n;
    applied.push_back(promises[n].get_future());
    engine.catalogue().change_product(
        ProductChange{.active = record(id, "Teak"),
                      .inactive_id = {},
                      .deleted = false,
                      .superseded_ids = {}},
        std::nullopt, "e" + std::to_string(n), 1,
        [&promises, n](StoreResult<ProductChangeOutcome> stored) {
          promises[n].set_value(stored.ok() && stored.value() == ProductChangeOutcome::applied);
        });
  }
  for (std::future<bool>& done : applied) EXPECT_TRUE(done.get());
  while (engine.catalogue().unready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  changing = false;
  searcher.join();
  EXPECT_EQ(engine.figures(WithRecent::no).total_products_indexed, kStored + kChanged / 2);
  EXPECT_EQ(engine.catalogue()
                .search_page("teak", {.limit = 1, .offset = 0, .prefix = false},
                             SearchCounting::not_counted)
                .total,
            kChanged);
  EXPECT_EQ(engine.catalogue()
                .search_page("brass", {.limit = 1, .offset = 0, .prefix = false},
                             SearchCounting::not_counted)
                .total,
            kStored - kChanged / 2);
}

}  // namespace
}  // namespace vantorell
