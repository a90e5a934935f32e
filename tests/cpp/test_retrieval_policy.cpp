// The pinned fusion policy: contract digest, contributions and their inverse,
// the tolerance, the compensated fused score and both fingerprints.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/retrieval_policy.hpp"

namespace {

namespace rp = vesk::retrieval_policy;
using vesk::py::Value;

// These pins turn any edit of the contract text into a deliberate act: a change of length trips
// the size check, and one that keeps the length still changes the digest.
TEST(RetrievalPolicy, ContractAndFingerprintAreFixed) {
  EXPECT_EQ(rp::FUSION_POLICY_CONTRACT.size(), 168u);
  EXPECT_EQ(rp::FUSION_POLICY_FINGERPRINT(), "170cefefc688ad42c4f9d7a623874c0b3ba8d809399af76ba81cc839810042e0");
  EXPECT_EQ(rp::FUSION_POLICY, "reciprocal-rank-fusion/2");
  EXPECT_EQ(rp::RETRIEVAL_PLANNER, "retrieval-planner/1");
  EXPECT_EQ(rp::RETRIEVAL_REASON_CODES().size(), 15u);
  // Reason codes match on the whole string, so a shortened form such as "matched_ns" is refused.
  EXPECT_TRUE(rp::is_retrieval_reason_code("chroma_score"));
  EXPECT_TRUE(rp::is_retrieval_reason_code("matched_namespace"));
  EXPECT_FALSE(rp::is_retrieval_reason_code("matched_ns"));
}

// A leg rank r contributes 1 / (60 + r), so rank 1 gives 1/61 and the last permitted rank,
// 1000000, gives 1/1000060. contribution_rank inverts this.
TEST(RetrievalPolicy, ContributionsAndTheirRanks) {
  EXPECT_EQ(rp::rank_normalized_contribution(1), 1.0 / 61.0);
  EXPECT_EQ(vesk::py::float_repr(rp::rank_normalized_contribution(1)), "0.01639344262295082");
  EXPECT_EQ(rp::rank_normalized_contribution(1000000), 1.0 / 1000060.0);
  // Zero, a negative and one past the maximum cover both ends of the range. An exception of
  // another type isn't caught here and fails the test.
  for (std::int64_t bad : {0LL, -1LL, 1000001LL}) {
    try {
      rp::rank_normalized_contribution(bad);
      FAIL() << bad;
    } catch (const vesk::py::ValueError& e) {
      EXPECT_STREQ(e.what(), "retrieval leg rank must be between 1 and 1000000");
    }
  }
  // Walks the whole rank range, because neighbours crowd together as ranks grow: near rank 1000000
  // they differ by only about 1e-12, and the inverse must still tell them apart. ASSERT_EQ stops
  // at the first mismatch instead of reporting up to a million.
  for (std::int64_t r = 1; r <= rp::FUSION_MAX_LEG_RANK; ++r) {
    ASSERT_EQ(rp::contribution_rank(rp::rank_normalized_contribution(r)), r);
  }
  const double c2 = 1.0 / 62.0;
  // One representable step either side of 1/62 still maps to rank 2, so the inverse tolerates
  // rounding noise.
  EXPECT_EQ(rp::contribution_rank(std::nextafter(c2, 1.0)), 2);
  EXPECT_EQ(rp::contribution_rank(std::nextafter(c2, 0.0)), 2);
}

TEST(RetrievalPolicy, ContributionRankRefusesValuesOutsideThePolicy) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each value fails for its own reason: 0.02 would need rank -10, the midpoint of 1/61 and 1/62
  // falls near rank 1.5, and 1/2000000 would need rank 1999940. The step just above 1/61 is
  // refused although the same step above 1/62 is accepted, so the upper bound is exact.
  const double values[] = {0.0,
                           -1.0 / 61.0,
                           0.02,
                           (1.0 / 61.0 + 1.0 / 62.0) / 2.0,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::quiet_NaN(),
                           inf,
                           -inf,
                           std::nextafter(1.0 / 61.0, 1.0),
                           1.0 / 2000000.0};
  for (double v : values) {
    try {
      rp::contribution_rank(v);
      FAIL() << v;
    } catch (const vesk::py::ValueError& e) {
      EXPECT_STREQ(e.what(), "retrieval source contribution is outside the pinned policy");
    }
  }
}

TEST(RetrievalPolicy, CloseUsesRelativeAndAbsoluteTolerance) {
  const double c1 = 1.0 / 61.0;
  // At 1/61 a gap of 2e-14 is about 1.2e-12 of the value and fails, while 1e-14 is about 6e-13 and
  // passes. Near zero a relative tolerance vanishes, so the absolute one decides, between 1e-15
  // and 2e-15.
  EXPECT_FALSE(rp::close_(c1, c1 + 2e-14));
  EXPECT_TRUE(rp::close_(c1, c1 + 1e-14));
  EXPECT_TRUE(rp::close_(0.0, 1e-15));
  EXPECT_FALSE(rp::close_(0.0, 2e-15));
}

TEST(RetrievalPolicy, FusionScoreIsCompensated) {
  EXPECT_EQ(rp::fusion_score(rp::SourceContributions{}), 0.0);
  EXPECT_EQ(rp::fusion_score(rp::SourceContributions{{"sql", 1.0 / 61.0}}), 1.0 / 61.0);
  const double fused =
      rp::fusion_score(rp::SourceContributions{{"graph", 1.0 / 61.0}, {"sql", 1.0 / 62.0}, {"vector", 1.0 / 67.0}});
  EXPECT_EQ(vesk::py::float_repr(fused), "0.04744784801534369");
  // Plain left-to-right addition of the same three terms lands on a different double, which shows
  // that the compensation matters here.
  EXPECT_EQ(vesk::py::float_repr(1.0 / 61.0 + 1.0 / 62.0 + 1.0 / 67.0), "0.0474478480153437");
  // Ranks 1, 2 and 7 give the same three terms, so both overloads must agree to the last bit.
  EXPECT_EQ(fused, rp::fusion_score(std::vector<double>{rp::rank_normalized_contribution(1),
                                                         rp::rank_normalized_contribution(2),
                                                         rp::rank_normalized_contribution(7)}));
}

TEST(RetrievalPolicy, CandidateSetFingerprint) {
  EXPECT_EQ(rp::candidate_set_fingerprint({}), vesk::py::sha256_hex(""));
  const double c1 = 1.0 / 61.0, c2 = 1.0 / 62.0;
  const double s1 = rp::fusion_score(rp::SourceContributions{{"sql", c1}, {"vector", c2}});
  // The first candidate lists "vector" before "sql" on purpose; the expected text has them sorted
  // by name.
  std::vector<rp::FingerprintCandidate> candidates = {
      {"clm:a1", s1, {{"vector", c2}, {"sql", c1}}},
      {"rel:b2", c1, {{"graph", c1}}},
  };
  // Each line holds the 1-based position, id, score and sources, split by tabs, with no newline
  // after the last line. Numbers carry up to 17 significant digits, one more here than float_repr
  // gives for 1/61, so the two formats can't be interchanged.
  const std::string expected =
      "1\tclm:a1\t0.03252247488101534\tsql=0.016393442622950821,vector=0.016129032258064516\n"
      "2\trel:b2\t0.016393442622950821\tgraph=0.016393442622950821";
  EXPECT_EQ(rp::candidate_set_text(candidates), expected);
  const std::string digest = rp::candidate_set_fingerprint(candidates);
  EXPECT_EQ(digest, vesk::py::sha256_hex(expected));

  // Source order within a candidate is irrelevant, but candidate order is part of the digest
  // because the position is written into each line.
  auto reordered_sources = candidates;
  std::swap(reordered_sources[0].sources[0], reordered_sources[0].sources[1]);
  EXPECT_EQ(rp::candidate_set_fingerprint(reordered_sources), digest);
  auto swapped = candidates;
  std::swap(swapped[0], swapped[1]);
  EXPECT_NE(rp::candidate_set_fingerprint(swapped), digest);
  // An empty sources mapping leaves the last field empty.
  EXPECT_EQ(rp::candidate_set_text({{"x", 0.5, {}}}), "1\tx\t0.5\t");
}

TEST(RetrievalPolicy, RecordFingerprintHashesTheCanonicalForm) {
  Value a = Value::object();
  a["id"] = "clm:1";
  a["text"] = "caf\xc3\xa9";
  Value b = Value::object();
  b["text"] = "caf\xc3\xa9";
  b["id"] = "clm:1";
  EXPECT_EQ(rp::mirl_record_fingerprint(a), rp::mirl_record_fingerprint(b));
  EXPECT_EQ(rp::mirl_record_fingerprint(a), vesk::py::sha256_hex("{\"id\":\"clm:1\",\"text\":\"caf\\u00e9\"}"));
  EXPECT_NE(rp::mirl_record_fingerprint(a), vesk::py::sha256_hex("{\"id\":\"clm:1\",\"text\":\"caf\xc3\xa9\"}"));
}

}  // namespace
