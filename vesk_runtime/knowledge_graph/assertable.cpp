// Which stored records may be presented as established knowledge: the
// records whose knowledge node is visible in the view and whose trust
// allows it. The chat's memory gate keeps only these.
#include <algorithm>
#include <set>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::knowledge_graph {

std::vector<std::string> assertable_record_ids(Connection& db, const std::vector<std::string>& record_ids, const At& at,
                                               const At& ns, const At& scope) {
  // Ids are used exactly as given; blank ones are dropped, repeats tested once.
  std::set<std::string> ids;
  for (const std::string& id : record_ids) {
    if (!vesk::py::strip(id).empty()) ids.insert(id);
  }
  if (ids.empty()) return {};

  std::vector<std::string> clauses{"id in (" + read_detail::placeholders(ids.size()) + ")"};
  Params params(ids.begin(), ids.end());
  if (has_text(ns)) {
    clauses.emplace_back("ns = ?");
    params.emplace_back(*ns);
  }
  if (has_text(scope)) {
    clauses.emplace_back("scope = ?");
    params.emplace_back(*scope);
  }
  const std::vector<Row> rows =
      db.execute("select * from knowledge_nodes where " + read_detail::join_clauses(clauses, " and "), params).rows;

  // One trust decision for all of them; with an instant, evidence is judged
  // as it stood then, so history is included.
  const TrustProfiles trust = _trust_profiles(db, rows, at, has_text(at), ns, scope);
  std::vector<std::string> taken;
  for (const Row& row : rows) {
    if (!_node_visible_at(row, at)) continue;
    std::string id = read_detail::text_of(row["id"]);
    const Value* profile = trust.find(id);
    if (!profile) continue;  // every fetched row has one; nothing unjudged is asserted
    if (contains(ASSERTION_KINDS, read_detail::text_of(row["kind"]))) {
      if (contains(ASSERTABLE_TRUST_STATES, profile->at("trust_state").get<std::string>())) {
        taken.push_back(std::move(id));
      }
    } else if (!(profile->at("model_output_evidence_count").get<std::int64_t>() > 0 &&
                 profile->at("independent_evidence_count").get<std::int64_t>() == 0)) {
      taken.push_back(std::move(id));
    }
  }
  std::sort(taken.begin(), taken.end());
  return taken;
}

}  // namespace vesk::knowledge_graph
