/*
 * Checks how synonym text is parsed into a set that can be queried by phrase, and how the same
 * text is read from a file with a size limit. The parsing tests feed strings to parse_synonyms and
 * look at either the resulting set or the error text, since a result carries a set only on
 * success. The file test writes one temporary file, grows it past the limit and then deletes it,
 * so its steps depend on their order.
 */
#include "search/synonyms.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell {
namespace {

std::vector<std::string> words(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

TEST(Synonyms, ReadsGroupsOneWayRulesAndPhrases) {
  const SynonymsRead read = parse_synonyms(
      "# regions\n"
      "\n"
      "  Bangalore, Bengaluru ,BLR\r\n"
      "kurti, kurta\n"
      "tee => T-Shirt, tee shirt\n"
      "kurti, kurtis\n");
  ASSERT_TRUE(read.synonyms) << read.error;
  const SynonymSet& set = *read.synonyms;
  // The comment and the blank line add nothing, while the one-way rule counts as a group and the
  // two kurti lines stay separate: 1 + 1 + 1 + 1 = 4.
  EXPECT_EQ(set.group_count(), 4u);
  EXPECT_EQ(set.longest_phrase(), 1u);  // only "tee" leads anywhere multi-word
  // A phrase without synonyms gives a null pointer, turned into an empty list here so that each
  // lookup can be compared by value.
  const auto alternatives = [&](std::vector<std::string> phrase) {
    const std::vector<SynonymPhrase>* found = set.alternatives(phrase);
    return found == nullptr ? std::vector<SynonymPhrase>{} : *found;
  };
  EXPECT_EQ(alternatives(words({"bangalore"})),
            (std::vector<SynonymPhrase>{words({"bengaluru"}), words({"blr"})}));
  EXPECT_EQ(alternatives(words({"blr"})),
            (std::vector<SynonymPhrase>{words({"bangalore"}), words({"bengaluru"})}));
  // Two lines naming the same word add up.
  EXPECT_EQ(alternatives(words({"kurti"})),
            (std::vector<SynonymPhrase>{words({"kurta"}), words({"kurtis"})}));
  EXPECT_EQ(alternatives(words({"tee"})),
            (std::vector<SynonymPhrase>{words({"t", "shirt"}), words({"tee", "shirt"})}));
  // One way only.
  EXPECT_TRUE(alternatives(words({"t", "shirt"})).empty());
}

TEST(Synonyms, AMalformedLineFailsTheWholeFileNamingIt) {
  const struct {
    std::string text;
    std::string error;
  } rows[] = {
      {"kurta\n", "line 1: a group needs two different terms, or \"a => b\""},
      {"Kurta, kurta\n", "line 1: a group needs two different terms, or \"a => b\""},
      {"a, b\n\n# fine\nx,,y\n", "line 4: an empty term"},
      {"x, y,\n", "line 1: an empty term"},
      {"a => b => c\n", "line 1: more than one \"=>\""},
      {"a =>\n", "line 1: an empty term"},
      {"=> a\n", "line 1: an empty term"},
      {"x, ---\n", "line 1: \"---\" holds no word"},
      {"one two three four five six seven, x\n",
       "line 1: \"one two three four five six seven\" has more than 6 words"},
  };
  for (const auto& row : rows) {
    const SynonymsRead read = parse_synonyms(row.text);
    EXPECT_FALSE(read.synonyms) << row.text;
    EXPECT_EQ(read.error, row.error) << row.text;
  }
  // Nothing but comments and blank lines: an empty set, not an error.
  const SynonymsRead empty = parse_synonyms("# none yet\n\n");
  ASSERT_TRUE(empty.synonyms);
  EXPECT_TRUE(empty.synonyms->empty());
}

TEST(Synonyms, AFileIsBoundedAndMustBeReadable) {
  const std::string path = ::testing::TempDir() + "synonyms_test.txt";
  {
    std::ofstream out(path, std::ios::binary);
    // The text after the filler is 5 bytes long, so the file is exactly kMaxSynonymsFileBytes. The
    // filler is one long comment line, which leaves a single group.
    out << std::string(kMaxSynonymsFileBytes - 5, '#') << "\na, b";
  }
  const SynonymsRead at_limit = read_synonyms_file(path);
  ASSERT_TRUE(at_limit.synonyms) << at_limit.error;
  EXPECT_EQ(at_limit.synonyms->group_count(), 1u);
  {
    // One more byte takes the file just over the limit.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "\n";
  }
  EXPECT_EQ(read_synonyms_file(path).error, "larger than 1 MiB");
  std::remove(path.c_str());
  const SynonymsRead missing = read_synonyms_file(path);
  EXPECT_FALSE(missing.synonyms);
  EXPECT_EQ(missing.error, "cannot be read: No such file or directory");
}

}  // namespace
}  // namespace vantorell
