#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/tokenize.h"

namespace vantorell {
namespace {

struct TokenizeCase {
  std::string text;
  std::vector<std::string> tokens;
};

TEST(TokenizeTest, SplitsLowerCasesAndDropsShortRuns) {
  const std::vector<TokenizeCase> cases = {
      {"Audio & Electronics", {"audio", "electronics"}},
      {"Noise-Cancelling", {"noise", "cancelling"}},
      {"Water Bottle 1L", {"water", "bottle", "1l"}},
      {"pro Pro PRO", {"pro", "pro", "pro"}},
      {"a", {}},
      {"a b c", {}},
      {"", {}},
      {" - & -- , ", {}},
      {"&&", {}},
      {"ab\tcd\nef", {"ab", "cd", "ef"}},
      // No-break space and an emoji are separators too.
      {"ab\u00a0cd\U0001F600ef", {"ab", "cd", "ef"}},
      {"a\U0001F600b", {}},
      // A single letter outside ASCII is two bytes long and is kept.
      {"é", {"é"}},
      {"É x", {"é"}},
      {"Café-Crème", {"café", "crème"}},
      // Capital sigma: the medial form inside a word, the final form at its end.
      {"ΟΔΟΣ", {"οδος"}},
      {"ΣΑΣ ΟΔΟΣ", {"σας", "οδος"}},
      {"日本語", {"日本語"}},
      // Letter numbers and other numbers are token characters.
      {"Ⅻ", {"ⅻ"}},
      {"x² ½", {"x²", "½"}},
      // Invalid bytes become U+FFFD, which is no token character.
      {"ab\xff"
       "cd",
       {"ab", "cd"}},
  };
  for (const TokenizeCase& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.tokens) << "text: \"" << c.text << '"';
  }
}

TEST(TokenizeTest, RunsKeepOneLetterWords) {
  EXPECT_EQ(tokenize_runs("T-Shirt, a XL"), (std::vector<std::string>{"t", "shirt", "a", "xl"}));
  EXPECT_EQ(tokenize_runs(" -&- "), std::vector<std::string>{});
}

TEST(WordFormsTest, PluralsAndSingularsButNumbersWhole) {
  const std::vector<TokenizeCase> cases = {
      {"stool", {"stool", "stools"}},
      {"stools", {"stools", "stool"}},
      {"box", {"box", "boxes"}},
      {"boxes", {"boxes", "box", "boxe"}},
      {"shoe", {"shoe", "shoes"}},
      {"shoes", {"shoes", "sho", "shoe"}},
      {"battery", {"battery", "batteries"}},
      {"batteries", {"batteries", "battery", "batterie"}},
      {"toy", {"toy", "toys"}},
      {"glass", {"glass", "glasses"}},
      {"glasses", {"glasses", "glass", "glasse"}},
      {"bench", {"bench", "benches"}},
      {"bus", {"bus", "buses"}},
      // Too short, a digit, or a letter outside ASCII: the word alone.
      {"xl", {"xl"}},
      {"32gb", {"32gb"}},
      {"1l", {"1l"}},
      {"café", {"café"}},
  };
  for (const TokenizeCase& c : cases) {
    EXPECT_EQ(word_forms(c.text), c.tokens) << "word: " << c.text;
  }
}

}  // namespace
}  // namespace vantorell
