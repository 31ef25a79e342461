// The real search against the plain reference walk on randomized catalogues and queries.
// One run uses a fixed seed, a second a fresh seed (or VANTORELL_SEARCH_SEED when set); the
// seed is printed with any mismatch so that it can be replayed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "search/inverted_index.h"
#include "search/search_rules.h"
#include "search/tokenize.h"
#include "search_testing/search_oracle.h"
#include "search_testing/synthetic_catalogue.h"

namespace vantorell {
namespace {

using oracle::OracleIndex;

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Words that meet the tokenizer's edge cases: accents, Devanagari with its combining signs,
// Greek capitals whose last sigma lower-cases to the final form, digits, two-byte tokens.
// One line per script, which the formatter would reflow.
// clang-format off
const std::vector<std::string> kWords = {
    "kurta", "kurti", "saree", "sari", "chappal", "dupatta", "steel", "steal", "stel", "pro",
    "pr", "ab", "bottle", "bottel", "home", "nose", "noise", "wireless", "sneakers",
    "café", "cafe", "crème", "naïve", "über", "señor", "é", "è", "ñ", "Ü",
    "कुर्ता", "साड़ी", "चप्पल", "दुपट्टा", "कि", "क",
    "ΟΔΟΣ", "ΣΑΣ", "σας", "οδός", "Σακίδιο", "Τσάντες",
    "1l", "1L", "500ml", "2024", "12", "7", "1x", "語", "語語", "日本"};
// clang-format on

// Characters for random words and edits, chosen to make near neighbours likely.
const std::u32string kAlphabet = U"aeikorstlé ñüσςοδΣकुर्ताि01语語";

class CaseGenerator {
 public:
  explicit CaseGenerator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string random_word() {
    std::string word;
    const std::size_t length = 1 + below(7);
    for (std::size_t i = 0; i < length; ++i) {
      const char32_t c = kAlphabet[below(kAlphabet.size())];
      if (c != U' ') word += utf8(c);
    }
    return word;
  }

  std::string word() { return below(3) == 0 ? random_word() : kWords[below(kWords.size())]; }

  std::string text(std::size_t max_words) {
    static const std::vector<std::string> separators = {" ", "-", " & ", ", ", "  ", "/"};
    std::string out;
    std::string previous;
    const std::size_t count = 1 + below(max_words);
    for (std::size_t w = 0; w < count; ++w) {
      if (w > 0) out += separators[below(separators.size())];
      // Repeated words stay repeated in titles and queries.
      std::string next = !previous.empty() && below(6) == 0 ? previous : word();
      if (below(5) == 0 && !next.empty() && next[0] >= 'a' && next[0] <= 'z') {
        next[0] = static_cast<char>(next[0] - 'a' + 'A');
      }
      out += next;
      previous = next;
    }
    return out;
  }

  std::vector<Product> catalogue() {
    std::vector<Product> products;
    const std::size_t count = 1 + below(30);
    for (std::size_t i = 0; i < count; ++i) {
      // Now and then an id comes again, which replaces the record and keeps old tokens.
      const std::size_t number = below(8) == 0 && i > 0 ? below(i) : i;
      products.push_back({"p" + std::to_string(number),
                          text(5),
                          "",
                          below(3) == 0 ? "" : text(2),
                          static_cast<double>(i),
                          {},
                          true,
                          ""});
    }
    return products;
  }

  // A token of the catalogue with up to three character edits, or a fresh text.
  std::string query_word(const std::vector<std::string>& tokens) {
    if (tokens.empty() || below(5) == 0) return word();
    std::u32string chars = oracle::code_points(tokens[below(tokens.size())]);
    const std::size_t edits = below(4);
    for (std::size_t e = 0; e < edits; ++e) {
      const char32_t c = kAlphabet[below(kAlphabet.size())];
      const std::size_t kind = below(4);
      if (kind == 0 || chars.empty()) {
        chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(below(chars.size() + 1)), c);
      } else if (kind == 1) {
        chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(below(chars.size())));
      } else if (kind == 2) {
        chars[below(chars.size())] = c;
      } else if (chars.size() >= 2) {
        const std::size_t at = below(chars.size() - 1);
        std::swap(chars[at], chars[at + 1]);
      }
    }
    std::string out;
    for (const char32_t c : chars) out += utf8(c);
    return out;
  }

  std::string query(const std::vector<std::string>& tokens) {
    std::string out;
    const std::size_t count = 1 + below(4);
    std::string previous;
    for (std::size_t w = 0; w < count; ++w) {
      if (w > 0) out += below(4) == 0 ? " - " : " ";
      const std::string next = !previous.empty() && below(8) == 0 ? previous : query_word(tokens);
      out += next;
      previous = next;
    }
    return out;
  }

  std::size_t limit() {
    static const std::vector<std::size_t> limits = {0, 1, 2, 5, 10, kNoLimit};
    return limits[below(limits.size())];
  }

 private:
  std::mt19937_64 rng_;
};

std::string describe(const std::vector<SearchHit>& hits) {
  std::ostringstream out;
  for (const SearchHit& hit : hits) {
    out << "  " << hit.product.id << " score " << hit.score << (hit.is_typo_match ? " typo" : "")
        << " \"" << hit.product.title << "\"\n";
  }
  return out.str();
}

std::string describe(const std::vector<Product>& catalogue) {
  std::ostringstream out;
  for (const Product& p : catalogue)
    out << "  " << p.id << ": \"" << p.title << "\" / \"" << p.category << "\"\n";
  return out.str();
}

std::vector<std::string> all_tokens(const std::vector<Product>& catalogue) {
  std::vector<std::string> tokens;
  for (const Product& product : catalogue) {
    for (std::string& token : tokenize(product.title + " " + product.category)) {
      tokens.push_back(std::move(token));
    }
  }
  return tokens;
}

// What the random cases covered, so that a generator that stops producing typo matches,
// ties or empty answers makes the test fail instead of passing vacuously.
struct Coverage {
  std::size_t cases = 0;
  std::size_t typo_hits = 0;
  std::size_t distance_two_only = 0;  // a typo hit scoring 3: reached at distance 2 only
  std::size_t mixed = 0;              // exact and typo contributions on one hit
  std::size_t tied = 0;               // two hits with equal scores
  std::size_t empty = 0;
};

void note(Coverage& coverage, const std::vector<SearchHit>& hits) {
  ++coverage.cases;
  if (hits.empty()) ++coverage.empty;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].is_typo_match) ++coverage.typo_hits;
    if (hits[i].is_typo_match && hits[i].score == 3.0f) ++coverage.distance_two_only;
    if (hits[i].is_typo_match && hits[i].score > 10.0f) ++coverage.mixed;
    if (i > 0 && hits[i].score == hits[i - 1].score) ++coverage.tied;
  }
}

// Compares one query; returns false (after reporting) on the first mismatch.
bool agree(const InvertedIndex& index, const OracleIndex& oracle, const std::string& query,
           std::size_t limit, std::uint64_t seed, const std::vector<Product>& catalogue,
           Coverage& coverage) {
  const std::vector<SearchHit> expected = oracle.search(query, limit);
  const std::vector<SearchHit> actual = index.search(query, limit);
  note(coverage, expected);
  if (actual == expected) return true;
  ADD_FAILURE() << "seed " << seed << " (replay with VANTORELL_SEARCH_SEED=" << seed
                << "), query \"" << query << "\", limit " << limit << "\nexpected:\n"
                << describe(expected) << "actual:\n"
                << describe(actual) << "catalogue (" << catalogue.size() << " products):\n"
                << (catalogue.size() <= 40 ? describe(catalogue) : std::string("  (synthetic)\n"));
  return false;
}

Coverage run_random_catalogues(std::uint64_t seed, std::size_t catalogues,
                               std::size_t queries_each) {
  CaseGenerator generate(seed);
  Coverage coverage;
  for (std::size_t c = 0; c < catalogues; ++c) {
    const std::vector<Product> catalogue = generate.catalogue();
    const InvertedIndex index = build_index(catalogue);
    OracleIndex oracle;
    for (const Product& product : catalogue) oracle.index_product(product);
    const std::vector<std::string> tokens = all_tokens(catalogue);
    for (std::size_t q = 0; q < queries_each; ++q) {
      const std::string query = generate.query(tokens);
      if (!agree(index, oracle, query, generate.limit(), seed, catalogue, coverage)) {
        return coverage;
      }
    }
  }
  return coverage;
}

std::uint64_t fresh_seed() {
  if (const char* text = std::getenv("VANTORELL_SEARCH_SEED"))
    return std::strtoull(text, nullptr, 10);
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

void expect_broad_coverage(const Coverage& coverage, std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Roughly a fifth of the figures a run produces: far below any normal run, far above 0.
  EXPECT_GE(coverage.typo_hits, coverage.cases / 10);
  EXPECT_GE(coverage.distance_two_only, coverage.cases / 100);
  EXPECT_GE(coverage.mixed, coverage.cases / 200);
  EXPECT_GE(coverage.tied, coverage.cases / 20);
  EXPECT_GE(coverage.empty, coverage.cases / 50);
}

TEST(SearchDifferentialTest, RandomCataloguesFixedSeed) {
  constexpr std::uint64_t kSeed = 20261215;
  const Coverage coverage = run_random_catalogues(kSeed, 800, 15);
  EXPECT_EQ(coverage.cases, 12000u);
  expect_broad_coverage(coverage, kSeed);
}

TEST(SearchDifferentialTest, RandomCataloguesFreshSeed) {
  const std::uint64_t seed = fresh_seed();
  std::cout << "[ seed     ] VANTORELL_SEARCH_SEED=" << seed << '\n';
  const Coverage coverage = run_random_catalogues(seed, 800, 15);
  EXPECT_EQ(coverage.cases, 12000u);
  expect_broad_coverage(coverage, seed);
}

// Live updates against a fresh build: after products are added, renamed and removed in
// place, every query answers as an index built from the resulting catalogue does (an updated
// product keeps its place in the tie order, a new one comes last). Queries draw on the old
// texts too, which must no longer find the renamed products.
TEST(SearchDifferentialTest, UpdatesInPlaceMatchAFreshBuild) {
  const std::uint64_t seed = fresh_seed();
  std::cout << "[ seed     ] VANTORELL_SEARCH_SEED=" << seed << '\n';
  CaseGenerator generate(seed);
  Coverage coverage;
  std::size_t next_id = 0;
  for (std::size_t c = 0; c < 200 && !::testing::Test::HasFailure(); ++c) {
    std::vector<Product> model = generate.catalogue();
    for (Product& product : model) product.id = "p" + std::to_string(next_id++);
    InvertedIndex index = build_index(model);
    std::vector<std::string> tokens = all_tokens(model);
    for (std::size_t step = 0; step < 20; ++step) {
      const std::size_t kind = generate.below(3);
      if (kind == 0 || model.empty()) {
        Product added{"p" + std::to_string(next_id++),
                      generate.text(5),
                      "",
                      generate.text(2),
                      1.0,
                      {},
                      true,
                      ""};
        index.upsert_product(added);
        model.push_back(std::move(added));
      } else if (kind == 1) {
        Product& renamed = model[generate.below(model.size())];
        renamed.title = generate.text(5);
        renamed.category = generate.below(2) == 0 ? "" : generate.text(2);
        index.upsert_product(renamed);
      } else {
        const std::size_t at = generate.below(model.size());
        ASSERT_TRUE(index.remove_product(model[at].id));
        ASSERT_FALSE(index.remove_product(model[at].id));
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      }
      ASSERT_EQ(index.product_count(), model.size());
      const std::vector<std::string> now = all_tokens(model);
      tokens.insert(tokens.end(), now.begin(), now.end());
      const InvertedIndex fresh = build_index(model);
      for (std::size_t q = 0; q < 3; ++q) {
        const std::string query = generate.query(tokens);
        const std::size_t limit = generate.limit();
        const std::vector<SearchHit> expected = fresh.search(query, limit);
        note(coverage, expected);
        ASSERT_EQ(index.search(query, limit), expected)
            << "seed " << seed << ", query \"" << query << "\", limit " << limit << "\nexpected:\n"
            << describe(expected) << "catalogue:\n"
            << describe(model);
      }
    }
  }
  EXPECT_EQ(coverage.cases, 200u * 20 * 3);
  EXPECT_GE(coverage.typo_hits, coverage.cases / 10);
  EXPECT_GE(coverage.tied, coverage.cases / 20);
}

// A catalogue of realistic size and vocabulary, where many index tokens sit within two
// edits of one another (model codes, brand names built from the same syllables).
TEST(SearchDifferentialTest, SyntheticCatalogue) {
  const std::uint64_t seed = fresh_seed();
  std::cout << "[ seed     ] VANTORELL_SEARCH_SEED=" << seed << '\n';
  const std::vector<Product> catalogue = synthetic_catalogue(1500, seed);
  const InvertedIndex index = build_index(catalogue);
  OracleIndex oracle;
  for (const Product& product : catalogue) oracle.index_product(product);
  const std::vector<std::string> tokens = all_tokens(catalogue);

  CaseGenerator generate(seed);
  Coverage coverage;
  for (std::size_t q = 0; q < 1500; ++q) {
    if (!agree(index, oracle, generate.query(tokens), generate.limit(), seed, catalogue,
               coverage)) {
      break;
    }
  }
  EXPECT_EQ(coverage.cases, 1500u);
  EXPECT_GE(coverage.typo_hits, coverage.cases);
}

// Words that meet the merchant rules' edge cases: plurals of each kind, words written split
// or joined, one-letter runs, sizes, swaps of neighbouring letters.
// clang-format off
const std::vector<std::string> kMerchantWords = {
    "stool", "stools", "box", "boxes", "shoe", "shoes", "battery", "batteries", "glass",
    "glasses", "arm", "chair", "chairs", "armchair", "t", "shirt", "tshirt", "t-shirt", "cane",
    "case", "cone", "care", "32gb", "64gb", "xl", "kurta", "kurtas", "kurti", "headphones",
    "haedphones", "wicker", "teak", "bench", "benches"};
// clang-format on

// The merchant rules against their plain walk: random catalogues whose products carry texts
// in every field, random queries drawn from their words (edited, joined, pluralised), random
// slices and the prefix flag.
TEST(SearchDifferentialTest, MerchantRulesAgreeWithThePlainWalk) {
  const std::uint64_t seed = fresh_seed();
  std::cout << "[ seed     ] VANTORELL_SEARCH_SEED=" << seed << '\n';
  CaseGenerator generate(seed);
  const auto merchant_text = [&](std::size_t max_words) {
    std::string out;
    for (std::size_t w = 1 + generate.below(max_words); w > 0; --w) {
      out += generate.below(2) == 0 ? kMerchantWords[generate.below(kMerchantWords.size())]
                                    : generate.word();
      out += generate.below(4) == 0 ? "-" : " ";
    }
    return out;
  };
  std::size_t cases = 0;
  std::size_t typo_hits = 0;
  std::size_t paged_past_some = 0;
  for (std::size_t c = 0; c < 300 && !::testing::Test::HasFailure(); ++c) {
    std::vector<IndexEntry> entries;
    const std::size_t count = 1 + generate.below(15);
    for (std::size_t i = 0; i < count; ++i) {
      IndexEntry entry{
          {"p" + std::to_string(generate.below(8) == 0 && i > 0 ? generate.below(i) : i),
           merchant_text(4),
           "",
           merchant_text(2),
           1.0,
           {},
           true,
           ""},
          {}};
      for (std::size_t t = generate.below(4); t > 0; --t) {
        entry.texts.push_back(
            {static_cast<SearchField>(generate.below(kSearchFieldCount)), merchant_text(6)});
      }
      entries.push_back(std::move(entry));
    }
    oracle::MerchantOracle oracle;
    for (const IndexEntry& entry : entries) oracle.index_entry(entry);
    const InvertedIndex index = build_entry_index(entries, merchant_search_rules());
    std::vector<std::string> tokens;
    for (const IndexEntry& entry : entries) {
      for (std::string& t : tokenize(entry.product.title + " " + entry.product.category)) {
        tokens.push_back(std::move(t));
      }
    }
    for (std::size_t q = 0; q < 20; ++q) {
      std::string query = generate.query(tokens);
      if (generate.below(3) == 0)
        query += " " + kMerchantWords[generate.below(kMerchantWords.size())];
      if (generate.below(4) == 0 && !query.empty()) query.pop_back();  // a word being typed
      const SearchRequest request{.limit = generate.limit(),
                                  .offset = generate.below(3) == 0 ? generate.below(4) : 0,
                                  .prefix = generate.below(2) == 0};
      const SearchPage expected = oracle.search(query, request);
      ++cases;
      for (const SearchHit& hit : expected.hits) typo_hits += hit.is_typo_match ? 1 : 0;
      if (request.offset > 0 && !expected.hits.empty()) ++paged_past_some;
      const SearchPage actual = index.search_page(query, request);
      ASSERT_EQ(actual.total, expected.total) << "seed " << seed << ", query \"" << query << '"';
      ASSERT_EQ(actual.hits, expected.hits)
          << "seed " << seed << ", query \"" << query << "\", limit " << request.limit
          << ", offset " << request.offset << ", prefix " << request.prefix << "\nexpected:\n"
          << describe(expected.hits) << "actual:\n"
          << describe(actual.hits);
    }
  }
  EXPECT_EQ(cases, 300u * 20);
  EXPECT_GE(typo_hits, cases / 20);
  EXPECT_GE(paged_past_some, cases / 100);
}

// A catalogue with descriptions, where common words are held by most products (the index
// keeps those as bitmaps) and the ties go by sales: one-word queries (exact, edited, typed)
// against the plain walk re-ranked by units sold and title, then the same after live
// updates against a fresh build of the changed catalogue.
TEST(SearchDifferentialTest, MerchantRulesOnCommonWordsAndSales) {
  const std::uint64_t seed = fresh_seed();
  std::cout << "[ seed     ] VANTORELL_SEARCH_SEED=" << seed << '\n';
  CaseGenerator generate(seed);
  std::vector<IndexEntry> entries = synthetic_entries(200, seed);
  std::vector<std::string> words;
  for (const IndexEntry& entry : entries) {
    for (std::string& w : tokenize(entry.product.title + " " + entry.texts.back().text))
      words.push_back(std::move(w));
  }
  InvertedIndex index = build_entry_index(entries, merchant_search_rules());
  oracle::MerchantOracle oracle;
  for (const IndexEntry& entry : entries) oracle.index_entry(entry);
  std::unordered_map<std::string, std::uint64_t> sold;
  for (const IndexEntry& entry : entries) {
    // Few distinct figures, so that ties by units and then by title both occur.
    if (generate.below(3) == 0) sold[entry.product.id] = generate.below(3);
  }
  index.set_units_sold(sold);
  const auto units = [&](const std::string& id) {
    const auto it = sold.find(id);
    return it == sold.end() ? std::uint64_t{0} : it->second;
  };
  const auto random_request = [&] {
    return SearchRequest{.limit = generate.limit(),
                         .offset = generate.below(3) == 0 ? generate.below(40) : 0,
                         .prefix = generate.below(4) == 0};
  };
  std::size_t typo_hits = 0;
  std::size_t many = 0;
  for (std::size_t q = 0; q < 200 && !::testing::Test::HasFailure(); ++q) {
    std::string query = generate.query_word(words);
    if (generate.below(6) == 0 && query.size() > 3) query.pop_back();  // a word being typed
    const SearchRequest request = random_request();
    SearchPage all =
        oracle.search(query, {.limit = kNoLimit, .offset = 0, .prefix = request.prefix});
    std::stable_sort(all.hits.begin(), all.hits.end(), [&](const SearchHit& a, const SearchHit& b) {
      if (a.score != b.score) return a.score > b.score;
      if (units(a.product.id) != units(b.product.id))
        return units(a.product.id) > units(b.product.id);
      return a.product.title < b.product.title;
    });
    SearchPage expected{.total = all.total, .hits = {}};
    for (std::size_t i = request.offset; i < all.hits.size() && i - request.offset < request.limit;
         ++i) {
      expected.hits.push_back(all.hits[i]);
    }
    for (const SearchHit& hit : expected.hits) typo_hits += hit.is_typo_match ? 1 : 0;
    if (all.total * 16 >= entries.size()) ++many;
    const SearchPage actual = index.search_page(query, request);
    ASSERT_EQ(actual.total, expected.total) << "seed " << seed << ", query \"" << query << '"';
    ASSERT_EQ(actual.hits, expected.hits)
        << "seed " << seed << ", query \"" << query << "\", limit " << request.limit << ", offset "
        << request.offset << ", prefix " << request.prefix << "\nexpected:\n"
        << describe(expected.hits) << "actual:\n"
        << describe(actual.hits);
  }
  EXPECT_GE(typo_hits, 50u);
  EXPECT_GE(many, 40u) << "queries matching many products take the bitmaps";

  // Live updates: renamed products (given another product's texts), removed ones, new ones.
  std::size_t next_id = entries.size() + 1;
  for (std::size_t step = 0; step < 40 && !::testing::Test::HasFailure(); ++step) {
    const std::size_t kind = generate.below(3);
    if (kind == 0) {
      IndexEntry added = entries[generate.below(entries.size())];
      added.product.id = "new_" + std::to_string(next_id++);
      index.upsert_entry(added);
      entries.push_back(std::move(added));
    } else if (kind == 1) {
      IndexEntry& renamed = entries[generate.below(entries.size())];
      const IndexEntry& other = entries[generate.below(entries.size())];
      std::string id = renamed.product.id;
      renamed = other;
      renamed.product.id = std::move(id);
      if (generate.below(2) == 0) renamed.texts.pop_back();  // no description any more
      index.upsert_entry(renamed);
    } else {
      const std::size_t at = generate.below(entries.size());
      ASSERT_TRUE(index.remove_product(entries[at].product.id));
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (generate.below(2) == 0) {
      // One product's figure changes, as an order comes in.
      const std::string& id = entries[generate.below(entries.size())].product.id;
      sold[id] = generate.below(3);
      index.set_units_sold_of(id, sold[id]);
    }
    if (step % 4 != 3) continue;  // a few changes between comparisons
    InvertedIndex fresh = build_entry_index(entries, merchant_search_rules());
    fresh.set_units_sold(sold);
    for (std::size_t q = 0; q < 15; ++q) {
      const std::string query = generate.query_word(words);
      const SearchRequest request = random_request();
      const SearchPage expected = fresh.search_page(query, request);
      const SearchPage actual = index.search_page(query, request);
      ASSERT_EQ(actual.total, expected.total) << "seed " << seed << ", query \"" << query << '"';
      ASSERT_EQ(actual.hits, expected.hits) << "seed " << seed << ", query \"" << query << '"';
    }
  }
}

}  // namespace
}  // namespace vantorell
