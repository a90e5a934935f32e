// Splicing derived facts into ranked raw retrieval results under the splice
// policy "raw-prefix-floor/2": at most one item in five is a fact and at most
// max_facts; fact i (from 1) stands after its own source turn and after at
// least 4 * i raw items. A fact the raw results run out for is left out with
// every later one.
//
// The splice decides positions only: it reads the record id of each raw item
// and the de-duplication key and source id of each fact through a
// SpliceInput, and answers with a plan of which raw item, fact or fact
// source goes where, so the caller can place its own items (the very same
// objects) in the output.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/derived_facts/facts.hpp"

namespace vesk::derived_facts {

// The text form of a raw item's "id" member: empty when it is missing or
// false (null, false, 0, ""), so an integer id and its digits are one id.
std::string raw_record_id(const py::Value& item);

class SpliceInput {
 public:
  virtual ~SpliceInput() = default;
  virtual std::size_t raw_count() const = 0;
  // Read once per raw item, in order, when the pool is first built.
  virtual std::string raw_id(std::size_t index) const = 0;
  virtual std::size_t fact_count() const = 0;
  virtual std::array<std::string, 4> fact_key(std::size_t index) const = 0;
  virtual std::string fact_source_id(std::size_t index) const = 0;
  // Called for every chosen fact, in order, each time the pool is built: the
  // moment its source result is made (a score that is no number fails here).
  virtual void make_source_result(std::size_t) const {}
};

struct SpliceItem {
  enum Kind { kRaw, kSourceResult, kFact } kind;
  std::size_t index;  // into the raw items (kRaw) or the facts (otherwise)

  bool operator==(const SpliceItem&) const = default;
};

struct SplicePlan {
  // kAll: the raw results themselves (policy off); kBounded: their first
  // max(limit, 0) items; kSpliced: `items`.
  enum Kind { kAll, kBounded, kSpliced } kind = kAll;
  std::vector<SpliceItem> items;
};

// The policy is resolved first (absent: the environment's); an unsupported
// name raises its ValueError, a negative max_facts ValueError("max_facts must
// be nonnegative") once facts would be chosen.
SplicePlan plan_splice(const SpliceInput& input, long long limit, const std::optional<std::string>& policy,
                       long long max_facts = 40);

// The splice over plain values: raw result maps and facts.
std::vector<py::Value> splice_derived_facts(const std::vector<py::Value>& raw_results,
                                            const std::vector<DerivedFact>& facts, long long limit,
                                            const std::optional<std::string>& policy, long long max_facts = 40);

}  // namespace vesk::derived_facts
