// Splicing derived facts into results, with the raw candidate pool.
#include "vesk_runtime/derived_facts/splice.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "vesk_runtime/derived_facts/fields.hpp"
#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::derived_facts {
namespace {

// One item of the pool: a raw result or the source result of a fact.
struct Candidate {
  SpliceItem item;
  std::string id;
};

// Works out the output order for one plan. The constructor reads the raw ids once, and
// build_raw_candidates leaves the object unchanged, so it can be repeated while facts are dropped.
// emit uses up the members below and must run only once per object.
class Splice {
 public:
  Splice(const SpliceInput& input, long long limit) : input_(input), limit_(limit) {
    for (std::size_t i = 0; i < input.raw_count(); ++i) {
      raw_ids_.push_back(input.raw_id(i));
      // Items with an empty id are left out here and in add_raw, so they never reach a spliced
      // output.
      if (!raw_ids_.back().empty()) existing_raw_[raw_ids_.back()] = i;  // the later item wins
    }
  }

  // Every raw item with an id, first of each id, in rank order; then the
  // source result of each chosen fact whose source is none of them, once.
  std::vector<Candidate> build_raw_candidates(const std::vector<std::size_t>& chosen) const {
    std::vector<Candidate> pool;
    std::set<std::string> seen;
    const auto add_raw = [&](Candidate c) {
      if (!c.id.empty() && seen.insert(c.id).second) pool.push_back(std::move(c));
    };
    for (std::size_t i = 0; i < raw_ids_.size(); ++i) add_raw({{SpliceItem::kRaw, i}, raw_ids_[i]});
    // The loop above has already added each raw id, so a source found among them is dropped by
    // seen. Only sources from outside the raw results lengthen the pool, at its end and so after
    // the ranked items.
    for (const std::size_t f : chosen) {
      input_.make_source_result(f);
      std::string source = input_.fact_source_id(f);
      const auto found = existing_raw_.find(source);
      if (found != existing_raw_.end()) {
        add_raw({{SpliceItem::kRaw, found->second}, std::move(source)});
      } else {
        add_raw({{SpliceItem::kSourceResult, f}, std::move(source)});
      }
    }
    return pool;
  }

  // Before each fact it places the source, then raw items up to the floor. Two facts with eight or
  // more distinct raw items give four raw, a fact, four raw and a fact, then raw items up to the
  // limit.
  std::vector<SpliceItem> emit(const std::vector<std::size_t>& selected, const std::vector<Candidate>& pool) {
    remaining_.assign(pool.begin(), pool.end());
    for (std::size_t k = 0; k < selected.size(); ++k) {
      const std::size_t f = selected[k];
      const std::string source = input_.fact_source_id(f);
      if (!emitted_ids_.count(source)) {
        // The source is pulled forward out of its rank, and taking it from the pool keeps it from
        // being placed again later.
        const auto taken = pop_raw(&source);
        emit_raw(taken ? *taken : Candidate{{SpliceItem::kSourceResult, f}, source});
      }
      // The target counts raw items and source results placed so far, not facts: 4 before the
      // first fact, 8 before the second.
      const std::size_t target = 4 * (k + 1);
      while (emitted_count_ < target) {
        const auto taken = pop_raw(nullptr);
        if (!taken) break;
        emit_raw(*taken);
      }
      // The pool is empty at this point, and each later fact has a higher target, so the loop can
      // stop altogether.
      if (emitted_count_ < target) break;
      output_.push_back({SpliceItem::kFact, f});
    }
    while (static_cast<long long>(output_.size()) < limit_) {
      const auto taken = pop_raw(nullptr);
      if (!taken) break;
      emit_raw(*taken);
    }
    // The cast keeps the value because plan_splice returns early unless the limit is positive.
    if (static_cast<long long>(output_.size()) > limit_) output_.resize(static_cast<std::size_t>(limit_));
    return output_;
  }

 private:
  // A null id takes the best-ranked item left, otherwise the first item with that id. Each success
  // shortens the pool, so the loops in emit come to an end.
  std::optional<Candidate> pop_raw(const std::string* id) {
    auto it = id == nullptr ? remaining_.begin()
                            : std::find_if(remaining_.begin(), remaining_.end(),
                                           [&](const Candidate& c) { return c.id == *id; });
    if (it == remaining_.end()) return std::nullopt;
    Candidate taken = std::move(*it);
    remaining_.erase(it);
    return taken;
  }

  void emit_raw(const Candidate& c) {
    // A skipped item is not counted either, so the floor of four per fact is met by distinct ids
    // only.
    if (c.id.empty() || !emitted_ids_.insert(c.id).second) return;
    output_.push_back(c.item);
    ++emitted_count_;
  }

  // Held by reference, so the input must outlive this object.
  const SpliceInput& input_;
  long long limit_;
  std::vector<std::string> raw_ids_;
  std::map<std::string, std::size_t> existing_raw_;
  std::deque<Candidate> remaining_;
  std::vector<SpliceItem> output_;
  std::set<std::string> emitted_ids_;
  std::size_t emitted_count_ = 0;
};

}  // namespace

std::string raw_record_id(const py::Value& item) {
  if (!item.is_object()) throw py::TypeError("raw results must be maps with an \"id\" member");
  return text_form(field(item, "id"));
}

SplicePlan plan_splice(const SpliceInput& input, long long limit, const std::optional<std::string>& policy,
                       long long max_facts) {
  // With the policy off the limit is not applied either; the raw results come back whole.
  if (resolve_policy(policy) == kDerivedFactsOff) return {SplicePlan::kAll, {}};
  if (limit <= 0 || input.fact_count() == 0) return {SplicePlan::kBounded, {}};
  std::vector<std::size_t> deduped;
  std::set<std::array<std::string, 4>> keys;
  for (std::size_t i = 0; i < input.fact_count(); ++i) {
    // The first fact of each key stays, so the order of the facts is kept and the cap below takes
    // the earliest ones.
    if (keys.insert(input.fact_key(i)).second) deduped.push_back(i);
  }
  if (max_facts < 0) throw py::ValueError("max_facts must be nonnegative");
  // With a limit of 12, nine distinct facts and max_facts 40, the cap is 2. A limit below 5 leaves
  // no room for any fact.
  const long long cap = std::min({max_facts, limit / 5, static_cast<long long>(deduped.size())});
  if (cap <= 0) return {SplicePlan::kBounded, {}};
  std::vector<std::size_t> selected(deduped.begin(), deduped.begin() + cap);

  // Raw ids are first read here, so a raw item that is not a map raises its error only when facts
  // are about to be placed.
  Splice splice(input, limit);
  std::vector<Candidate> pool = splice.build_raw_candidates(selected);
  // Drops the last fact until facts are at most a fifth of what can be filled. With limit 10, two
  // facts and six raw items that include both sources, the output would be 8 and 10 exceeds it.
  // With one fact it is 7, and 5 fits.
  while (!selected.empty()) {
    const long long chosen = static_cast<long long>(selected.size());
    const long long raw_slots = std::max(limit - chosen, 0LL);
    const long long output_size = chosen + std::min(raw_slots, static_cast<long long>(pool.size()));
    if (5 * chosen <= output_size) break;
    selected.pop_back();
    // The pool is built again because the dropped fact may have been the only reason for a source
    // result in it.
    pool = splice.build_raw_candidates(selected);
  }
  if (selected.empty()) return {SplicePlan::kBounded, {}};
  return {SplicePlan::kSpliced, splice.emit(selected, pool)};
}

namespace {

// Holds references to the caller's vectors, so it must not outlive them. The plan keeps only kinds
// and indexes, which is why a temporary is enough for the call below.
class ValueInput : public SpliceInput {
 public:
  ValueInput(const std::vector<py::Value>& raw, const std::vector<DerivedFact>& facts) : raw_(raw), facts_(facts) {}
  std::size_t raw_count() const override { return raw_.size(); }
  std::string raw_id(std::size_t i) const override { return raw_record_id(raw_[i]); }
  std::size_t fact_count() const override { return facts_.size(); }
  std::array<std::string, 4> fact_key(std::size_t i) const override { return facts_[i].dedupe_key(); }
  std::string fact_source_id(std::size_t i) const override { return facts_[i].source_raw_id; }

 private:
  const std::vector<py::Value>& raw_;
  const std::vector<DerivedFact>& facts_;
};

}  // namespace

std::vector<py::Value> splice_derived_facts(const std::vector<py::Value>& raw_results,
                                            const std::vector<DerivedFact>& facts, long long limit,
                                            const std::optional<std::string>& policy, long long max_facts) {
  const SplicePlan plan = plan_splice(ValueInput(raw_results, facts), limit, policy, max_facts);
  if (plan.kind == SplicePlan::kAll) return raw_results;
  if (plan.kind == SplicePlan::kBounded) {
    // The clamp guards the iterator range: a limit of -3 gives no items, and a limit of 50 over
    // seven results gives seven.
    const auto n = static_cast<std::size_t>(std::clamp<long long>(limit, 0, static_cast<long long>(raw_results.size())));
    return std::vector<py::Value>(raw_results.begin(), raw_results.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<py::Value> out;
  for (const SpliceItem& item : plan.items) {
    // The index refers to the raw results for this kind and to the facts for the other two, so the
    // kind must be checked before it is used.
    if (item.kind == SpliceItem::kRaw) out.push_back(raw_results[item.index]);
    if (item.kind == SpliceItem::kSourceResult) out.push_back(facts[item.index].source_result());
    if (item.kind == SpliceItem::kFact) out.push_back(facts[item.index].result());
  }
  return out;
}

}  // namespace vesk::derived_facts
