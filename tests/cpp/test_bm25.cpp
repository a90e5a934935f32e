// BM25 index: the golden scores of a two-document index, storage rules
// (texts without tokens, repeated ids), tokenisation shared with the search.
#include <gtest/gtest.h>

#include <cmath>

#include "vesk_runtime/bm25.hpp"

namespace {

using vesk::bm25::_tokens;
using vesk::bm25::BM25Index;

double at(const vesk::bm25::ScoreMap& m, const char* id) {
  const double* v = m.find(id);
  return v ? *v : std::nan("");
}

TEST(Bm25, GoldenScoresOfTwoDocuments) {
  BM25Index index;
  index.add("d1", "a");
  index.add("d2", "a b");
  auto b = index.score("b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(at(b, "d2"), 0.602737, 5e-7);
  EXPECT_DOUBLE_EQ(at(b, "d2"), std::log(2.0) * (2.5 / 2.875));
  auto a = index.score("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NEAR(at(a, "d1"), 0.214496, 5e-7);
  EXPECT_NEAR(at(a, "d2"), 0.158540, 5e-7);
  EXPECT_EQ(a.entries()[0].first, "d1");  // document order
  auto aa = index.score("a a");
  EXPECT_DOUBLE_EQ(at(aa, "d1"), 2 * at(a, "d1"));
  EXPECT_DOUBLE_EQ(at(aa, "d2"), 2 * at(a, "d2"));
  EXPECT_TRUE(index.score("c").empty());
  EXPECT_TRUE(index.score("!!!").empty());
}

TEST(Bm25, EmptyIndexAndTokenlessTexts) {
  BM25Index index;
  EXPECT_TRUE(index.score("anything").empty());
  index.add("d0", "!!! ???");
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.score("d0").empty());
}

TEST(Bm25, RepeatedIdCountsTwiceAndKeepsLaterPositiveScore) {
  BM25Index index;
  index.add("x", "alpha beta");
  index.add("x", "alpha gamma gamma");
  index.add("y", "delta");
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.df("alpha"), 2);
  auto s = index.score("gamma");
  // Only the second document holds gamma: N = 3, df = 1, dl = 3, avgdl = 2.
  const double idf = std::log(1.0 + (3 - 1 + 0.5) / (1 + 0.5));
  const double expected = idf * (2 * 2.5) / (2 + 1.5 * (0.25 + 0.75 * 3 / 2.0));
  EXPECT_DOUBLE_EQ(at(s, "x"), expected);
  // The later document has no beta: the earlier positive score stays.
  auto beta = index.score("beta");
  EXPECT_GT(at(beta, "x"), 0.0);
  auto both = index.score("alpha");
  ASSERT_EQ(both.size(), 1u);  // one entry for the id, from the later document
}

TEST(Bm25, ParametersAreReadAtScoreTime) {
  BM25Index index;
  index.add("d1", "a");
  index.add("d2", "a b");
  const double before = at(index.score("b"), "d2");
  index.k1 = 1.2;
  index.b = 0.0;
  const double after = at(index.score("b"), "d2");
  EXPECT_NE(before, after);
  EXPECT_DOUBLE_EQ(after, std::log(2.0) * (2.2 / 2.2));
}

TEST(Bm25, TokenisationMatchesRetrievalTokens) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"Alpha-Beta, GAMMA_1: ent:x/y", {"alpha-beta", "gamma_1:", "ent:x", "y"}},
      {"", {}},
      {"2024-05-01T10:00:00+00:00", {"2024-05-01t10:00:00", "00:00"}},
      {"Caf\xC3\xA9 Z\xC3\xBCrich", {"caf", "z", "rich"}},
      {"\xE2\x84\xAA" "elvin", {"kelvin"}},  // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(_tokens(c.text), c.tokens) << c.text;
  BM25Index index;
  index.add("joined", "a-b");
  index.add("apart", "a b");
  auto s = index.score("A-B");
  EXPECT_NE(s.find("joined"), nullptr);
  EXPECT_EQ(s.find("apart"), nullptr);
}

}  // namespace
