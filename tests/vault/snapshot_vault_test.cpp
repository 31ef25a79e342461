// Store snapshots: fingerprint, id, time stamp, the capped list, the JSON form and what a
// store domain is.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "json/json_writer.h"
#include "vault/snapshot_vault.h"

namespace vantorell {
namespace {

using namespace std::string_literals;

// Whether `text` has the form YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00.
bool is_utc_rfc3339(const std::string& text) {
  // In the shape a 'd' stands for a digit and every other character for itself. The shape is 19
  // characters and the offset 6, so the shortest accepted text has 25.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  const std::string_view offset = "+00:00";
  // Shorter text must leave here: the loop indexes the first 19 characters, and the unsigned
  // subtractions below would wrap.
  if (text.size() < shape.size() + offset.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  if (text.compare(text.size() - offset.size(), offset.size(), offset) != 0) return false;
  // Whatever lies between the 19 leading characters and the offset is the fraction:
  // "2023-11-14T22:13:20.500+00:00" has 29 characters, so 29 - 19 - 6 = 4 of them, ".500".
  const std::string fraction =
      text.substr(shape.size(), text.size() - shape.size() - offset.size());
  if (fraction.empty()) return true;
  // The dot is not a digit, so ".500" counts 3. The empty fraction has already returned, which
  // keeps the subtraction from wrapping; a lone "." counts 0 and is refused.
  const std::size_t digits = fraction.size() - 1;
  return fraction[0] == '.' && (digits == 3 || digits == 6 || digits == 9) &&
         fraction.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS" at the start of `text`.
std::int64_t parse_utc_seconds(const std::string& text) {
  // The caller must have checked the form first, since the fields are cut out by position and
  // std::stoi throws on text without a number. tm counts years from 1900 and months from 0, so
  // 2023-11 becomes 123 and 10.
  std::tm tm{};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(8, 2));
  tm.tm_hour = std::stoi(text.substr(11, 2));
  tm.tm_min = std::stoi(text.substr(14, 2));
  tm.tm_sec = std::stoi(text.substr(17, 2));
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone. A fraction
  // is ignored, so 20.5 seconds count as 20.
  return static_cast<std::int64_t>(timegm(&tm));
}

// FIPS 180-4 example vectors, plus a payload with a NUL byte in it.
TEST(Sha256HexTest, MatchesKnownDigests) {
  struct Row {
    std::string input;
    std::string digest;
  };
  // The s suffix on "\0" keeps its length of 1; a plain literal would stop at the NUL and become
  // the empty input of the first row.
  const std::vector<Row> rows = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"\0"s, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    // Cutting the input to 60 bytes keeps the million-byte row from flooding a failure message.
    SCOPED_TRACE("input of " + std::to_string(row.input.size()) +
                 " bytes: " + row.input.substr(0, 60));
    EXPECT_EQ(sha256_hex(row.input), row.digest);
  }
}

TEST(SnapshotVaultTest, FreshVaultIsEmpty) {
  SnapshotVault vault;
  EXPECT_TRUE(vault.list_snapshots().empty());
}

TEST(SnapshotVaultTest, ReceiptFollowsTheDomainAndPayload) {
  struct Row {
    std::string domain;
    std::string id_prefix;  // the id up to the seconds
  };
  // Each dot of the domain becomes an underscore, and one more underscore leads to the seconds, so
  // ".." ends in four: one from "snap_store_", two from the dots, one before the seconds. Hyphens,
  // underscores and accented letters stay as they are. The vault takes an empty domain too.
  const std::vector<Row> rows = {
      {"a.b.c", "snap_store_a_b_c_"},
      {"", "snap_store__"},
      {"example.myshopify.com", "snap_store_example_myshopify_com_"},
      {"..", "snap_store____"},
      {"my-store_1", "snap_store_my-store_1_"},
      {"déjà.shop", "snap_store_déjà_shop_"},
  };
  const std::string prefix = "TEST_PAYLOAD_PREFIX_";
  for (const Row& row : rows) {
    SCOPED_TRACE("domain '" + row.domain + "'");
    // A new vault for each row, so that the list checked at the end holds exactly one snapshot.
    SnapshotVault vault;
    const std::string payload = prefix + row.domain;
    // Reading the clock on both sides of the call gives bounds for the id's seconds that hold even
    // when the second turns over in between.
    const std::int64_t before = unix_seconds_now();
    const StoreSnapshot s = vault.create_snapshot(row.domain, payload);
    const std::int64_t after = unix_seconds_now();

    // The prefix has to match before the rest of the id can be cut off as the seconds, hence
    // ASSERT.
    ASSERT_EQ(s.snapshot_id.compare(0, row.id_prefix.size(), row.id_prefix), 0) << s.snapshot_id;
    const std::string seconds = s.snapshot_id.substr(row.id_prefix.size());
    ASSERT_FALSE(seconds.empty());
    // std::stoll stops quietly at the first character that is no digit, so a trailing suffix would
    // go unnoticed without this check.
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << s.snapshot_id;
    EXPECT_GE(std::stoll(seconds), before);
    EXPECT_LE(std::stoll(seconds), after);

    EXPECT_EQ(s.store_domain, row.domain);
    // A fingerprint counts nothing itself: the engine fills in what it holds.
    EXPECT_EQ(s.total_products_backed_up, 0u);
    EXPECT_EQ(s.total_orders_backed_up, 0u);
    EXPECT_TRUE(s.location.empty());
    EXPECT_FALSE(s.encrypted);
    // Sizes are in bytes, so an accented letter in UTF-8 counts as two.
    EXPECT_EQ(s.archive_size_bytes, prefix.size() + row.domain.size());
    EXPECT_EQ(s.sha256_hash, sha256_hex(payload));

    const std::vector<StoreSnapshot> listed = vault.list_snapshots();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front(), s);
  }
}

TEST(SnapshotVaultTest, SamePayloadSameFingerprintDifferentPayloadDifferentOne) {
  SnapshotVault vault;
  const StoreSnapshot first = vault.create_snapshot("a.in", "PREFIX_ONE_a.in");
  const StoreSnapshot again = vault.create_snapshot("a.in", "PREFIX_ONE_a.in");
  // Its length differs as well, 22 bytes against 15, because the last check below expects another
  // size and not just another hash.
  const StoreSnapshot other = vault.create_snapshot("a.in", "PREFIX_TWO_LONGER_a.in");
  EXPECT_EQ(first.sha256_hash, again.sha256_hash);
  EXPECT_EQ(first.archive_size_bytes, again.archive_size_bytes);
  EXPECT_NE(first.sha256_hash, other.sha256_hash);
  EXPECT_NE(first.archive_size_bytes, other.archive_size_bytes);
}

// RFC 3339 in UTC with "+00:00", a fraction of 3, 6 or 9 digits only when there is one,
// read no earlier than the id's seconds.
TEST(SnapshotVaultTest, CreatedAtIsUtcRfc3339FromASecondClockRead) {
  SnapshotVault vault;
  // Repeating the call samples different moments within a second, and so different fractions in
  // the time stamp.
  for (int n = 0; n < 20; ++n) {
    const StoreSnapshot s = vault.create_snapshot("time.test", "payload");
    const std::int64_t after = unix_seconds_now();
    SCOPED_TRACE(s.snapshot_id + " " + s.created_at);
    // parse_utc_seconds cuts by position, so the form is settled before it runs.
    ASSERT_TRUE(is_utc_rfc3339(s.created_at));
    // The domain adds underscores of its own, as in "snap_store_time_test_1700000000", so the
    // seconds are found after the last one.
    const std::int64_t id_seconds = std::stoll(s.snapshot_id.substr(s.snapshot_id.rfind('_') + 1));
    const std::int64_t created_seconds = parse_utc_seconds(s.created_at);
    EXPECT_GE(created_seconds, id_seconds);
    EXPECT_LE(created_seconds, after);
  }
}

TEST(SnapshotVaultTest, KeepsTheNewestFiftyNewestFirst) {
  SnapshotVault vault;
  const auto take = [&](int i) {
    const std::string domain = "shop" + std::to_string(i) + ".in";
    vault.create_snapshot(domain, "P_" + domain);
  };
  // Exactly fifty fill the list without pushing anything out: shop0 is still there, at the end.
  for (int i = 0; i < 50; ++i) take(i);
  {
    const std::vector<StoreSnapshot> listed = vault.list_snapshots();
    ASSERT_EQ(listed.size(), 50u);
    EXPECT_EQ(listed.back().store_domain, "shop0.in");
  }

  // The fifty-first snapshot displaces the oldest, shop0.
  take(50);
  const std::vector<StoreSnapshot> listed = vault.list_snapshots();
  ASSERT_EQ(listed.size(), 50u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Position 0 must hold shop50 and position 49 shop1; i stays below 50, so the unsigned
    // difference never drops below 1.
    EXPECT_EQ(listed[i].store_domain, "shop" + std::to_string(50 - i) + ".in")
        << "at position " << i;
  }
}

TEST(WriteSnapshotTest, WritesMembersInDeclarationOrderAndReadsThemBack) {
  // Designated initializers must follow the order of declaration, so this list stops compiling if
  // the struct's members are reordered.
  const StoreSnapshot s{
      .snapshot_id = "snap_store_a_b_1700000000",
      .store_domain = "a.b",
      .total_products_backed_up = 142,
      .total_orders_backed_up = 850,
      .archive_size_bytes = 37,
      .sha256_hash = "00ff",
      .created_at = "2023-11-14T22:13:20.5+00:00",
      .total_checkouts_backed_up = 7,
      .total_assessments_backed_up = 9,
      .encrypted = true,
      .location = "/v/snap.snapshot",
      .status = "STORE VAULTED TO /v (ENCRYPTED)",
      .total_shopify_products_backed_up = std::nullopt,
  };
  JsonWriter out(JsonLayout::compact);
  write_snapshot(out, s);
  // The optional count is empty here, so no key is written for it and the text ends after the
  // status. The last piece needs the delimiter j because the status itself contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(out.text(), R"({"snapshot_id":"snap_store_a_b_1700000000","store_domain":"a.b",)"
                        R"("total_products_backed_up":142,"total_orders_backed_up":850,)"
                        R"("archive_size_bytes":37,"sha256_hash":"00ff",)"
                        R"("created_at":"2023-11-14T22:13:20.5+00:00",)"
                        R"("total_checkouts_backed_up":7,"total_assessments_backed_up":9,)"
                        R"("encrypted":true,"location":"/v/snap.snapshot",)"
                        R"j("status":"STORE VAULTED TO /v (ENCRYPTED)"})j");
  EXPECT_EQ(read_snapshot_json(out.text()), s);
  // A receipt missing a member, or with one mistyped, is not read as a receipt.
  for (const std::string& broken : std::vector<std::string>{
           R"({"snapshot_id":"x"})", R"([1,2])", "not json",
        out.text().substr(0, out.text().size() - 1),
        std::string(out.text()).replace(out.text().find("true"), 4, "\"yes\"")}) {
    // The inputs are an object with one member, an array, plain text, the receipt without its
    // closing brace, and the receipt with "encrypted" turned from true into a string.
    EXPECT_FALSE(read_snapshot_json(broken)) << broken;
  }
  // The Shopify export's count is written only when the snapshot holds one, and read back.
  StoreSnapshot exported = s;
  exported.total_shopify_products_backed_up = 3;
  JsonWriter with_count(JsonLayout::compact);
  write_snapshot(with_count, exported);
  EXPECT_TRUE(with_count.text().ends_with(R"(,"total_shopify_products_backed_up":3})"));
  EXPECT_EQ(read_snapshot_json(with_count.text()), exported);
  std::string mistyped = with_count.text();
  // The count is the last member, so searching from the end for ":3}" finds it, and the number 3
  // becomes the string "3".
  mistyped.replace(mistyped.rfind(":3}"), 3, ":\"3\"}");
  // Leaving the optional count out is accepted, but a count of the wrong type makes the whole
  // receipt unreadable.
  EXPECT_FALSE(read_snapshot_json(mistyped)) << mistyped;
}

TEST(StoreDomainTest, AcceptsHostNamesOnly) {
  struct Row {
    std::string domain;
    bool accepted;
  };
  // A host name here needs a dot, no empty label, no hyphen at either end of a label, and ASCII
  // letters, digits or hyphens throughout. The last two rows sit on the label limit: 64 characters
  // are refused, 63 accepted.
  const std::vector<Row> rows = {
      {"example.myshopify.com", true}, {"my-store.in", true},   {"A1.B2", true},
      {"", false},                     {"not a domain", false}, {"localhost", false},
      {"shop..in", false},             {".shop.in", false},     {"shop.in.", false},
      {"-shop.in", false},             {"shop-.in", false},     {"shop_1.in", false},
      {"déjà.shop", false},            {"a.b/c", false},        {std::string(254, 'a') + ".in", false},
      {std::string(64, 'a') + ".in", false}, {std::string(63, 'a') + ".in", true},
  };
  for (const Row& row : rows) {
    // The function returns the reason for refusing, so an empty optional means the domain is
    // accepted.
    EXPECT_EQ(!store_domain_problem(row.domain).has_value(), row.accepted) << "'" << row.domain << "'";
  }
  EXPECT_EQ(store_domain_problem(""), "the store domain is empty");
  EXPECT_NE(store_domain_problem("localhost")->find("no dot"), std::string::npos);
}

}  // namespace
}  // namespace vantorell
