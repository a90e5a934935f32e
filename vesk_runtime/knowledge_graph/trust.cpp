// Trust profiles of knowledge nodes: which assertion nodes the graph may
// present as established knowledge, from independent evidence episodes and
// from supporting and disputing edges.
//
// Four statements at most, whatever the number of nodes: the epistemic edges
// pointing at the nodes, their source nodes, the node episodes and the edge
// episodes; everything after is lookups in memory. Evidence counts by
// evidence key, so episodes of one source count once.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::knowledge_graph {
namespace {

using namespace read_detail;
using KeySet = std::unordered_set<std::string>;

// The edge predicates a trust decision weighs: the epistemic ones and
// "supersedes", in ascending order.
constexpr std::string_view kTrustPredicates[] = {"contradicts", "corroborates", "derived_from", "refutes",
                                                 "supersedes",  "supports",     "unverified_by"};

// An empty string counts as no view time, just like an unset one, so with either the horizon below
// becomes the current time.
bool as_of(const At& at) { return at.has_value() && !at->empty(); }

std::size_t size_of(const std::unordered_map<std::string, KeySet>& sets, const std::string& id) {
  auto it = sets.find(id);
  return it == sets.end() ? 0 : it->second.size();
}

// Returns null both for an unknown id and for an empty set, so a non-null result means at least
// one evidence key and callers need no further test. The pointer leads into the map and must not
// outlive it.
const KeySet* keys_of(const std::unordered_map<std::string, KeySet>& sets, const std::string& id) {
  auto it = sets.find(id);
  return it == sets.end() || it->second.empty() ? nullptr : &it->second;
}

// Both rows of the same tenant, and of the tenant the call narrows to.
bool same_tenant(const Row& candidate, const Row& target, const At& ns, const At& scope) {
  // An unset ns or scope narrows nothing, but a set one must match exactly: with ns "a", two rows
  // of ns "b" agree with each other and are still rejected. Testing the candidate alone against
  // the narrowing values is enough, as it must already equal the target.
  const std::string c_ns = text_of(candidate["ns"]);
  const std::string c_scope = text_of(candidate["scope"]);
  return c_ns == text_of(target["ns"]) && c_scope == text_of(target["scope"]) && (!ns || *ns == c_ns) &&
         (!scope || *scope == c_scope);
}

// Holds views, which works because the literals assigned below live as long as the program; a
// state or reason built at run time would need an owning type.
struct Decision {
  std::string_view state;
  std::string_view reason;
};

}  // namespace

// Files one episode under its evidence key, in the set the caller picks with the independent flag.
// A second episode with the same key changes nothing. An episode of another tenant, or outside ns
// and scope, is dropped without an error.
void _add_node_evidence(NodeEvidence& evidence, const Row& node, const Row& episode, bool independent, const At& ns,
                        const At& scope) {
  if (!same_tenant(episode, node, ns, scope)) return;
  (independent ? evidence.independent : evidence.model_only).insert(_evidence_key(episode));
}

// Works in three stages: collect the edges and their sources, gather evidence keys for nodes and
// edges, then judge the rows one by one from those maps. The maps hold pointers into node_rows,
// candidate_edges and source_rows, so these vectors must not grow or be reordered once the
// pointers are taken. Evidence handed in through known replaces the read for the nodes it names.
TrustProfiles _trust_profiles(Connection& db, const std::vector<Row>& node_rows, const At& at, bool include_history,
                              const At& ns, const At& scope, const std::unordered_map<std::string, NodeEvidence>* known) {
  TrustProfiles profiles;
  if (node_rows.empty()) return profiles;

  // Fixes ns and scope for the checks below. The lambda has the name of the function it wraps, so
  // the call inside must be qualified; the plain name would find the lambda itself.
  const auto same_tenant = [&](const Row& candidate, const Row& target) {
    return knowledge_graph::same_tenant(candidate, target, ns, scope);
  };

  IdSet ids;
  for (const Row& row : node_rows) ids.insert(text_of(row["id"]));

  // Candidate edges: epistemic or superseding edges into the nodes, in the view.
  Params params;
  // The values in params must stand in the order of the clauses: the ids first, then the
  // predicates, then what the time clauses add.
  std::vector<std::string> clauses;
  clauses.push_back("e.dst_id in " + bind_ids(ids, params));
  // Lowering the stored predicate lets "Refutes" match. The list itself must stay in lower case,
  // and the judging loop lowers the predicate again before comparing.
  clauses.push_back("lower(e.predicate) in (" + placeholders(std::size(kTrustPredicates)) + ")");
  for (std::string_view p : kTrustPredicates) params.emplace_back(p);
  for (std::string& clause : _edge_time_clauses(params, at, include_history)) clauses.push_back(std::move(clause));
  const std::vector<Row> candidate_edges =
      fetch_all(db, "select e.* from knowledge_edges e where " + join_clauses(clauses) + " order by e.id", params);

  // Their source nodes, whatever their own state.
  IdSet source_ids;
  for (const Row& edge : candidate_edges) source_ids.insert(text_of(edge["src_id"]));
  std::vector<Row> source_rows;
  if (!source_ids.empty()) {
    Params p;
    source_rows = fetch_all(db, "select * from knowledge_nodes where id in " + bind_ids(source_ids, p), p);
  }

  std::unordered_map<std::string, const Row*> node_by_id, target_by_id;
  for (const Row& row : node_rows) {
    std::string id = text_of(row["id"]);
    // The id is copied here and moved on the next line; in the reverse order this entry would get
    // a moved-from key.
    node_by_id[id] = &row;
    target_by_id[std::move(id)] = &row;
  }
  // A source that is itself a requested node has its entry replaced by the row just read, while
  // target_by_id keeps the caller's row.
  for (const Row& row : source_rows) node_by_id[text_of(row["id"])] = &row;

  std::vector<const Row*> epistemic_edges;
  IdSet evidence_node_ids = ids;
  for (const Row& edge : candidate_edges) {
    auto target = target_by_id.find(text_of(edge["dst_id"]));
    auto source = node_by_id.find(text_of(edge["src_id"]));
    // An edge whose source row was not found is left out and can neither support nor dispute.
    if (target == target_by_id.end() || source == node_by_id.end()) continue;
    // Edge and source must both share the target's tenant, so a node of another tenant cannot
    // raise or lower trust. The source of a kept edge joins the evidence lookup because the edge
    // is later weighed by its source's own evidence.
    if (same_tenant(edge, *target->second) && same_tenant(*source->second, *target->second)) {
      epistemic_edges.push_back(&edge);
      evidence_node_ids.insert(source->first);
    }
  }

  // Node evidence: the episodes of the nodes and of the kept edges' sources.
  std::unordered_map<std::string, KeySet> independent, model_only;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> counted;  // known by their numbers
  if (known) {
    for (const auto& [id, evidence] : *known) {
      // Erasing the id takes the node out of the read below. An id that is neither requested nor
      // the source of a kept edge is skipped.
      if (!evidence_node_ids.erase(id)) continue;
      if (!evidence.independent.empty()) independent[id] = evidence.independent;
      if (!evidence.model_only.empty()) model_only[id] = evidence.model_only;
      // If either number is negative, the sizes of the key sets answer instead. The numbers serve
      // only the two size helpers; backing and the united evidence are worked out from the keys.
      if (evidence.independent_count >= 0 && evidence.model_only_count >= 0)
        counted[id] = {static_cast<std::size_t>(evidence.independent_count),
                       static_cast<std::size_t>(evidence.model_only_count)};
    }
  }
  const auto independent_size = [&](const std::string& id) {
    auto it = counted.find(id);
    return it == counted.end() ? size_of(independent, id) : it->second.first;
  };
  const auto model_only_size = [&](const std::string& id) {
    auto it = counted.find(id);
    return it == counted.end() ? size_of(model_only, id) : it->second.second;
  };
  if (!evidence_node_ids.empty()) {
    // The episode filter of the time view alone, the node condition in
    // the place of its "1=1".
    auto [where, view_params] = _episode_filter_clauses(std::nullopt, std::nullopt, std::nullopt, at, include_history);
    // The node condition stands first in the where list, so its ids must be bound before the
    // parameters of the time view.
    Params p;
    where.front() = "ne.node_id in " + bind_ids(evidence_node_ids, p);
    p.insert(p.end(), view_params.begin(), view_params.end());
    db.each(
        "select distinct ne.node_id, ep.* from knowledge_node_episodes ne join knowledge_episodes ep on ep.id = "
        "ne.episode_id where " +
            join_clauses(where) + " order by ne.node_id, ep.id",
        p, [&](Row& episode) {
          std::string node_id = text_of(episode["node_id"]);
          auto node = node_by_id.find(node_id);
          if (node == node_by_id.end() || !same_tenant(episode, *node->second)) return;
          // An episode that is not independent is kept apart: it appears in the model output count
          // but adds nothing to the evidence that decides the state.
          auto& sets = _episode_is_independent(episode) ? independent : model_only;
          sets[std::move(node_id)].insert(_evidence_key(episode));
        });
  }

  // Edge evidence: the independent episodes of the kept edges.
  std::unordered_map<std::string, KeySet> independent_edge_evidence;
  // The edges have already passed the time view, so their episodes are read by link alone. Those
  // that are not independent are dropped, as no count reports them for edges.
  if (!epistemic_edges.empty()) {
    std::unordered_map<std::string, const Row*> edge_by_id;
    IdSet edge_ids;
    for (const Row* edge : epistemic_edges) {
      std::string id = text_of((*edge)["id"]);
      edge_ids.insert(id);
      edge_by_id[std::move(id)] = edge;
    }
    Params p;
    const std::string sql =
        "select distinct ee.edge_id, ep.* from knowledge_edge_episodes ee join knowledge_episodes ep on ep.id = "
        "ee.episode_id where ee.edge_id in " +
        bind_ids(edge_ids, p) + " order by ee.edge_id, ep.id";
    db.each(sql, p, [&](Row& episode) {
      std::string edge_id = text_of(episode["edge_id"]);
      // Both lookups are expected to succeed: the statement selects only ids from edge_ids, and an
      // edge was kept only after its target was found.
      const Row& edge = *edge_by_id.at(edge_id);
      const Row& target = *target_by_id.at(text_of(edge["dst_id"]));
      if (same_tenant(episode, target) && _episode_is_independent(episode)) {
        independent_edge_evidence[std::move(edge_id)].insert(_evidence_key(episode));
      }
    });
  }

  std::unordered_map<std::string, std::vector<const Row*>> incoming;
  for (const Row* edge : epistemic_edges) incoming[text_of((*edge)["dst_id"])].push_back(edge);
  // Taken once before the loop, so that the nodes of one call are judged against the same instant.
  const std::string horizon = as_of(at) ? *at : vesk::py::utc_now();

  for (const Row& row : node_rows) {
    const std::string node_id = text_of(row["id"]);
    const std::string kind = text_of(row["kind"]);
    vesk::py::ObjectBuilder profile;
    // Kinds outside ASSERTION_KINDS skip the judgement: they are assertable as they stand, their
    // evidence is only reported, and their profile has no support or dispute counts.
    if (!contains(ASSERTION_KINDS, kind)) {
      profile.set("trust_state", "not_applicable");
      profile.set("assertable", true);
      profile.set("epistemic_basis", _row_epistemic_basis(row));
      profile.set("independent_evidence_count", static_cast<std::int64_t>(independent_size(node_id)));
      profile.set("model_output_evidence_count", static_cast<std::int64_t>(model_only_size(node_id)));
      profile.set("reasons", Value::array());
      profiles.set(node_id, profile.take());
      continue;
    }

    // A node excluded only after `at` is judged as it stood at `at`.
    std::string status = text_of(row["status"]);
    // Times are compared as text, which needs both in one format that sorts by time. The reset
    // only clears the status tests below; a backed edge can still make the node superseded or
    // refuted.
    if (as_of(at) && contains(CURRENT_EXCLUDED_STATUSES, status) && text_of(row["updated_at"]) > *at) {
      status = "asserted";
    }
    const std::string basis = _row_epistemic_basis(row);

    std::vector<const Row*> supported_by, disputes;
    bool verified_refutation = false, verified_supersession = false;
    auto found = incoming.find(node_id);
    if (found != incoming.end()) {
      for (const Row* edge : found->second) {
        const std::string predicate = vesk::py::lower(text_of((*edge)["predicate"]));
        // Source node and edge must both have independent evidence; one of the two is not enough.
        // The source's own trust state is not consulted, so judging needs no recursion and no
        // order among the nodes.
        const bool backed = keys_of(independent, text_of((*edge)["src_id"])) != nullptr &&
                            keys_of(independent_edge_evidence, text_of((*edge)["id"])) != nullptr;
        if ((predicate == "supports" || predicate == "corroborates") && backed) supported_by.push_back(edge);
        // A backed refutes edge sets the flag and also counts as a dispute; without backing it
        // only contests. A contradicts edge only contests, backed or not.
        if (predicate == "refutes" && backed) verified_refutation = true;
        if (predicate == "refutes" || predicate == "contradicts") disputes.push_back(edge);
        // The predicates derived_from and unverified_by match none of these tests, so they change
        // neither the state nor the two edge counts.
        if (predicate == "supersedes" && backed) verified_supersession = true;
      }
    }

    // The node's own keys, and each support edge's source and edge keys.
    KeySet evidence;
    // Copied, because the union below must not leak into the map that other nodes read for their
    // sources.
    if (const KeySet* own = keys_of(independent, node_id)) evidence = *own;
    for (const Row* edge : supported_by) {
      for (const KeySet* keys : {keys_of(independent, text_of((*edge)["src_id"])),
                                 keys_of(independent_edge_evidence, text_of((*edge)["id"]))}) {
        if (keys) evidence.insert(keys->begin(), keys->end());
      }
    }
    // Keys shared between paths count once. With own key A, a source holding A and B and an edge
    // holding B, the union is A and B, so the count is 2 and the node can be verified. If all
    // three hold only A, the count is 1 and it is at best supported.
    const std::size_t independent_count = evidence.size();

    Decision decision;
    // The first matching branch wins, so the order is part of the rule. A node with three
    // independent keys and one unbacked contradicts edge ends as contested, not verified, and one
    // that is both superseded and refuted is reported as superseded.
    if (status == "superseded" || verified_supersession) {
      decision = {"superseded", "superseded by canonical lifecycle or independently evidenced relation"};
    } else if (status == "contradicted" || verified_refutation) {
      decision = {"refuted", "refuted by independently evidenced knowledge"};
    } else if (!disputes.empty()) {
      decision = {"contested", "a contradiction or refutation edge requires resolution"};
    } else if (_time_reached(row["valid_to"], horizon)) {
      decision = {"stale", "validity interval ended before the knowledge horizon"};
    } else if (basis == "hypothetical" || status == "hypothetical") {
      decision = {"unverified", "hypothetical claims are never asserted as established knowledge"};
    } else if (independent_count >= 2) {
      decision = {"verified", "corroborated by multiple independent evidence paths"};
    } else if (independent_count >= 1) {
      decision = {"supported", "grounded in at least one independent evidence episode"};
    } else {
      decision = {"unverified", "no independent non-model evidence path"};
    }

    profile.set("trust_state", std::string(decision.state));
    profile.set("assertable", contains(ASSERTABLE_TRUST_STATES, decision.state));
    profile.set("epistemic_basis", basis);
    profile.set("independent_evidence_count", static_cast<std::int64_t>(independent_count));
    profile.set("model_output_evidence_count", static_cast<std::int64_t>(model_only_size(node_id)));
    profile.set("support_edge_count", static_cast<std::int64_t>(supported_by.size()));
    profile.set("dispute_edge_count", static_cast<std::int64_t>(disputes.size()));
    profile.set("reasons", Value::array({std::string(decision.reason)}));
    profiles.set(node_id, profile.take());
  }
  return profiles;
}

}  // namespace vesk::knowledge_graph
