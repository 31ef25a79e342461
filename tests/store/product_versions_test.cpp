// Which product changes may still be applied, and how long what was taken out is remembered.
#include "store/product_versions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/schema.h"
#include "store/sqlite.h"

namespace vantorell {
namespace {

using Kind = ProductChangeKind;

// One row of the table: `last` is the version on record, nullopt when there is none, while `kind`
// and `changed_at` describe the incoming change. A nullopt `changed_at`, on either side, means the
// time is not known.
struct ApplicableCase {
  std::string what;
  std::optional<ProductVersion> last;
  Kind kind;
  std::optional<std::int64_t> changed_at;
  bool applicable;
};

class Applicable : public ::testing::TestWithParam<ApplicableCase> {};

TEST_P(Applicable, ALaterOrUntimedChangeIsAppliedADeletionHoldsAgainstOlderOnes) {
  const ApplicableCase& c = GetParam();
  EXPECT_EQ(is_applicable(c.last, c.kind, c.changed_at), c.applicable) << c.what;
}

// Ties depend on what is on record: a change at 100 passes over a kept version of 100 but not over
// a deletion of 100. An untimed change likewise passes unless a deletion stands, and a deletion at
// 50 still passes over a kept 100. Cases are named by index because test names cannot hold the
// spaces and commas of `what`.
INSTANTIATE_TEST_SUITE_P(
    ProductVersions, Applicable,
    ::testing::Values(
        ApplicableCase{"a first change", std::nullopt, Kind::kept, 100, true},
        ApplicableCase{"newer", ProductVersion{Kind::kept, 100}, Kind::kept, 101, true},
        ApplicableCase{"the same second", ProductVersion{Kind::kept, 100}, Kind::kept, 100, true},
        ApplicableCase{"older", ProductVersion{Kind::kept, 100}, Kind::kept, 99, false},
        ApplicableCase{"older draft", ProductVersion{Kind::kept, 100}, Kind::inactive, 99, false},
        ApplicableCase{"untimed", ProductVersion{Kind::kept, 100}, Kind::kept, std::nullopt, true},
        ApplicableCase{"over an untimed one", ProductVersion{Kind::kept, std::nullopt}, Kind::kept,
                       5, true},
        ApplicableCase{"active again after a draft", ProductVersion{Kind::inactive, 100},
                       Kind::kept, std::nullopt, true},
        ApplicableCase{"a deletion, whatever came", ProductVersion{Kind::kept, 100}, Kind::deleted,
                       50, true},
        ApplicableCase{"made again after a deletion", ProductVersion{Kind::deleted, 100},
                       Kind::kept, 101, true},
        ApplicableCase{"stamped at the deletion's second", ProductVersion{Kind::deleted, 100},
                       Kind::kept, 100, false},
        ApplicableCase{"stamped before the deletion", ProductVersion{Kind::deleted, 100},
                       Kind::kept, 99, false},
        ApplicableCase{"untimed after a deletion", ProductVersion{Kind::deleted, 100}, Kind::kept,
                       std::nullopt, false}),
    [](const auto& info) { return std::to_string(info.index); });

// The newest taken-out products are kept up to the bound, each until the delivery ids expire;
// a kept product's version is never dropped.
TEST(ProductVersions, TakenOutProductsAreBoundedAndExpireKeptOnesStay) {
  sqlite::Database db(":memory:");
  // The in-memory database starts empty, so the migrations must run, in order, before anything is
  // recorded.
  for (const char* migration : store_schema::migrations()) db.exec(migration);
  ProductVersions versions(db, 3);
  versions.record("kept", Kind::kept, 10, 0);
  // Five deletions against a bound of 3 push out gone-1 and gone-2, with no call to expire. The
  // kept product takes up none of the three places.
  for (std::int64_t at = 1; at <= 5; ++at) {
    versions.record("gone-" + std::to_string(at), Kind::deleted, at, at);
  }
  const auto known = [&] {
    std::vector<std::string> ids;
    for (const char* id : {"kept", "gone-1", "gone-2", "gone-3", "gone-4", "gone-5"}) {
      if (versions.find(id)) ids.push_back(id);
    }
    return ids;
  };
  EXPECT_EQ(known(), (std::vector<std::string>{"kept", "gone-3", "gone-4", "gone-5"}));
  // The cutoff itself survives: gone-5, recorded at 5, stays while 3 and 4 go. The kept product
  // was recorded at 0 and stays regardless of age.
  versions.expire(5);
  EXPECT_EQ(known(), (std::vector<std::string>{"kept", "gone-5"}));
  // Stops the test here if the entry is absent, since the next lines dereference the optional.
  ASSERT_TRUE(versions.find("gone-5"));
  EXPECT_EQ(versions.find("gone-5")->kind, Kind::deleted);
  EXPECT_EQ(versions.find("gone-5")->changed_at, 5);
  // A change without a time keeps the time known.
  versions.record("kept", Kind::kept, std::nullopt, 6);
  // Still 10, neither empty nor the recording time 6, so a late change stamped 9 would still count
  // as older.
  EXPECT_EQ(versions.find("kept")->changed_at, 10);
}

}  // namespace
}  // namespace vantorell
