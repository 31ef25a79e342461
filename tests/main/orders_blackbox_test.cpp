// The orders history as a merchant brings it in: Shopify's orders export and a courier's
// return report imported into a store file, the model trained on them, and the faults that
// leave the store as it was.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_runner.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::run_process;

ProcessResult run(const std::vector<std::string>& args) {
  return run_process(VANTORELL_BINARY, args, {"NO_COLOR=1"});
}

class OrdersImport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantorell-orders-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// A year of COD orders in which one pincode returns four orders in five and the rest one in
// twenty: what the learned score can see and the fixed rules cannot. Returns are tagged RTO;
// the others are shipped long ago, so they count as delivered.
std::string planted_export() {
  std::string csv =
      "Name,Id,Created at,Currency,Total,Payment Method,Shipping Zip,Shipping Province,"
      "Shipping Phone,Fulfillment Status,Tags,Lineitem quantity\n";
  std::uint32_t seed = 20261217;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % 1000;
  };
  for (int i = 0; i < 900; ++i) {
    const bool risky_place = i % 4 == 0;
    const bool returned = next() < (risky_place ? 800u : 50u);
    const int day = 1 + i % 28;
    const int month = 1 + (i / 28) % 9;
    char created[40];
    std::snprintf(created, sizeof created, "2025-%02d-%02d 1%d:00:00 +0530", month, day, i % 10);
    csv += "#" + std::to_string(1000 + i) + "," + std::to_string(50000 + i) + "," + created +
           ",INR," + std::to_string(500 + next()) + ".00,Cash on Delivery (COD)," +
           (risky_place ? "110094" : std::to_string(560001 + i % 50)) + "," +
           (risky_place ? "Delhi" : "Karnataka") + ",98765" + std::to_string(10000 + i) +
           ",fulfilled," + (returned ? "RTO" : "") + ",1\n";
  }
  return csv;
}

TEST_F(OrdersImport, AnExportAndAReturnReportTrainAModelThatBeatsTheRules) {
  const std::string store = path("store.db");
  const std::string orders = write("orders_export.csv", planted_export());
  const std::string report = write("rto.csv", "order,outcome\n#1001,rto\n50002,rto\n");
  const ProcessResult first = run({"import-orders", orders, "--data", store, "--outcomes", report});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  // 900 orders, each with its outcome, and two of them returned after all by the report.
  EXPECT_TRUE(
      first.out.starts_with("Imported 902 order changes (902 new outcomes) into " + store + "\n"))
      << first.out;
  EXPECT_NE(first.out.find("Active:         learned\n"), std::string::npos) << first.out;
  // The same files again change nothing; training again gives the same card.
  const ProcessResult again = run({"import-orders", orders, "--data", store, "--outcomes", report});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Imported 0 order changes (0 new outcomes)")) << again.out;
  const ProcessResult trained = run({"train", "--data", store});
  ASSERT_EQ(trained.exit_status, 0) << trained.err;
  EXPECT_EQ(trained.out, first.out.substr(first.out.find('\n') + 1));
}

// The model card an MCP agent gets from `mcp --data store`: the answer line to its call
// (empty when there is none).
std::string mcp_model_card(const std::string& store) {
  const std::string lines =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"shopify_rto_model",)"
      R"("arguments":{}}})"
      "\n";
  const ProcessResult served =
      run_process(VANTORELL_BINARY, {"mcp", "--data", store}, {"NO_COLOR=1"}, lines);
  EXPECT_EQ(served.exit_status, 0) << served.err;
  const std::size_t card = served.out.find("\"id\":2");
  return card == std::string::npos ? std::string() : served.out.substr(card);
}

// The MCP server on a trained store answers with the store's model, as the dashboard does.
TEST_F(OrdersImport, TheMcpServerScoresWithTheStoresTrainedModel) {
  const std::string store = path("store.db");
  const std::string orders = write("orders_export.csv", planted_export());
  ASSERT_EQ(run({"import-orders", orders, "--data", store}).exit_status, 0);
  const std::string card = mcp_model_card(store);
  EXPECT_NE(card.find(R"(\"active\": \"learned\")"), std::string::npos) << card;
}

// A model kept by a version with other features cannot be read: the store trains again on
// its orders when it is opened, instead of scoring with the rules until a training is due.
TEST_F(OrdersImport, AModelOfOtherFeaturesIsTrainedAgainWhenTheStoreIsOpened) {
  const std::string store = path("store.db");
  const std::string orders = write("orders_export.csv", planted_export());
  ASSERT_EQ(run({"import-orders", orders, "--data", store}).exit_status, 0);
  const ProcessResult shortened = run_process(
      "/usr/bin/sqlite3",
      {store, "UPDATE rto_models SET model = json_set(model, '$.weights', json('[0.5, 0.25]'))"},
      {});
  ASSERT_EQ(shortened.exit_status, 0) << shortened.err;
  const std::string card = mcp_model_card(store);
  EXPECT_NE(card.find(R"(\"active\": \"learned\")"), std::string::npos) << card;
}

// status on a store says which COD risk score is active, in words, below the report it always
// printed; without a store the report is unchanged (no line about a model).
TEST_F(OrdersImport, StatusNamesTheActiveRiskModel) {
  const std::string store = path("store.db");
  const std::string model_line = "COD Risk Model:    ";
  const ProcessResult empty = run({"status", "--data", store});
  ASSERT_EQ(empty.exit_status, 0) << empty.err;
  EXPECT_NE(empty.out.find("\n" + model_line +
                           "fixed rules: no model has been trained on this store's orders yet "
                           "(import-orders, then train)\n"),
            std::string::npos)
      << empty.out;
  // The checkouts' money, per currency: nothing yet.
  EXPECT_NE(empty.out.find("\nRecovered Revenue: none\nAbandoned Value:   none\n"),
            std::string::npos)
      << empty.out;
  const ProcessResult plain = run({"status"});
  EXPECT_EQ(plain.out.find(model_line), std::string::npos) << plain.out;
  // The report's own lines come first, unchanged.
  EXPECT_TRUE(empty.out.starts_with(plain.out)) << empty.out;

  // Too little history: the rules, and the card's reason.
  const std::string few = write("few.csv",
                                "Name,Created at,Total,Payment Method\n"
                                "#1,2025-03-05 14:22:10 +0530,10,COD\n");
  ASSERT_EQ(run({"import-orders", few, "--data", store}).exit_status, 0);
  const ProcessResult rules = run({"status", "--data", store});
  EXPECT_NE(rules.out.find(model_line + "fixed rules: Only 0 cash-on-delivery orders have a "
                                        "known outcome; the learned score needs at least 200.\n"),
            std::string::npos)
      << rules.out;

  const std::string orders = write("orders_export.csv", planted_export());
  ASSERT_EQ(run({"import-orders", orders, "--data", store}).exit_status, 0);
  const ProcessResult learned = run({"status", "--data", store});
  ASSERT_EQ(learned.exit_status, 0) << learned.err;
  EXPECT_NE(learned.out.find(model_line + "learned from this store's own deliveries ("),
            std::string::npos)
      << learned.out;
}

TEST_F(OrdersImport, AFaultImportsNothing) {
  const std::string store = path("store.db");
  const std::string header = "Name,Created at,Total\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string bad = write("bad.csv", header + "#1,2026-03-05 14:22:10 +0530,10\n#2,now,5\n");
  const std::string good = write("good.csv", header + "#1,2026-03-05 14:22:10 +0530,10\n");
  const std::string unknown = write("unknown.csv", "#404,rto\n");
  // Amounts no order has: refused with their place, before anything is kept.
  const std::string huge =
      write("huge.csv", header +
                            "#1,2026-03-05 14:22:10 +0530,10\n#2,2026-03-05 14:22:10 +0530,"
                            "1000000000.0001\n");
  const std::string negative =
      write("negative.csv", header + "#1,2026-03-05 14:22:10 +0530,-0.01\n");
  const Case cases[] = {
      {{"import-orders", bad, "--data", store},
       1,
       "error: " + bad +
           ": line 3, column 2: Created at: expected a time such as 2026-03-05 14:22:10 +0530\n"},
      {{"import-orders", huge, "--data", store},
       1,
       "error: " + huge +
           ": line 3, column 3: Total: above 1000000000, the largest amount accepted\n"},
      {{"import-orders", negative, "--data", store},
       1,
       "error: " + negative + ": line 2, column 3: Total: must not be negative\n"},
      {{"import-orders", good, "--data", store, "--outcomes", unknown},
       1,
       "error: " + unknown + ": no order #404 in the export or the store\n"},
      {{"import-orders", good},
       2,
       "error: import-orders keeps the orders in a store file: give --data PATH\n"},
      {{"import-orders", path("missing.csv"), "--data", store},
       1,
       "error: " + path("missing.csv") + ": cannot be read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // None of them kept an order: the first real import finds every order new.
  const ProcessResult imported = run({"import-orders", good, "--data", store});
  EXPECT_TRUE(imported.out.starts_with("Imported 1 order changes")) << imported.out;
}

}  // namespace
}  // namespace vantorell
