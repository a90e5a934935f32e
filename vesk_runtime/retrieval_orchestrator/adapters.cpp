// The leg adapters of orchestrated retrieval (see adapters.hpp).
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"

#include <algorithm>

#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::retrieval_orchestrator::adapters {

int matched_filter_count(const MIRLRecord& record, const RetrievalPlan& plan) {
  // Each set filter, tested alone with the rules of QueryFilters::matches.
  const QueryFilters& f = plan.filters;
  int count = 0;
  auto one = [&](auto set) {
    QueryFilters single;
    set(single);
    if (single.active() && single.matches(record)) ++count;
  };
  one([&](QueryFilters& s) { s.ids = f.ids; });
  one([&](QueryFilters& s) { s.kinds = f.kinds; });
  one([&](QueryFilters& s) { s.namespace_ = f.namespace_; });
  one([&](QueryFilters& s) { s.scope = f.scope; });
  one([&](QueryFilters& s) { s.predicate = f.predicate; });
  one([&](QueryFilters& s) { s.subject = f.subject; });
  one([&](QueryFilters& s) { s.object_text = f.object_text; });
  return count;
}

const std::string& leg_query_text(const RetrievalPlan& plan) {
  return plan.normalized_query.empty() ? plan.query : plan.normalized_query;
}

std::string score_reason(std::string_view name, double score) {
  std::string out(name);
  out += '=';
  out += vesk::py::format_fixed(score, 2);
  return out;
}

std::vector<LegHit> semantic_hits(vesk::storage::SQLiteStore& store, const RetrievalPlan& plan,
                                  const vesk::vector::SearchHits& candidates, std::int64_t limit,
                                  std::string_view leg, std::string_view reason_name) {
  std::vector<LegHit> hits;
  if (candidates.empty()) return hits;
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& entry : candidates) ids.push_back(entry.first);
  const vesk::mirl::IRBatch batch = store.load_ir(ids);
  const vesk::mirl::RecordIndex by_id = batch.by_id();
  const bool active = plan.filters.active();
  for (const auto& [id, similarity] : candidates) {
    const MIRLRecord* record = by_id.find(id);
    if (record == nullptr || !plan.filters.matches(*record)) continue;
    double score = similarity;
    if (active) score = similarity + 0.05 * matched_filter_count(*record, plan);
    hits.push_back(LegHit{std::string(leg), *record, score, {score_reason(reason_name, score)}, {}});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const LegHit& a, const LegHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.record.id < b.record.id;
  });
  if (limit >= 0 && hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

std::vector<LegHit> VeskVectorSearchAdapter::search(const RetrievalPlan& plan, std::int64_t limit) {
  const std::string& query = leg_query_text(plan);
  if (vesk::py::strip(query).empty()) return {};
  const std::int64_t fetch = std::max<std::int64_t>(limit > INT64_MAX / 3 ? INT64_MAX : limit * 3, 10);
  const auto candidates =
      vesk::vector_adapters::search_vector_adapter(*vector_adapter_, query, fetch, plan.filters.namespace_,
                                                   plan.filters.scope);
  return semantic_hits(*store_, plan, candidates, limit, "vector", "semantic");
}

}  // namespace vesk::retrieval_orchestrator::adapters
