// The knowledge graph's reading side beyond the time views: the trust
// decision of assertion nodes, the mappings that the graph reads return
// (nodes, edges, episodes shown as nodes, episodes on a node page), the
// evidence episodes and computed provenance edges of a subgraph, and the
// graph's statistics.
//
// Every function that takes a connection only reads through it (SELECT
// statements), never begins, commits or rolls back a transaction, and keeps
// nothing between calls. Nothing is caught: database errors and errors of
// damaged JSON columns reach the caller unchanged and no partial result is
// returned. Id sets are bound in ascending text order, each id as a
// parameter of its own in one statement; past the database's limit of bound
// parameters the caller gets the database's error.
//
// Rows are the store's rows, readable by column name; the functions that
// take rows expect whole rows of their table (every column).
//
// Threads: the pure builders may run on any thread at once; the reads use
// only the connection they are given, which one thread uses at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/query.hpp"
#include "vesk_runtime/py/ordered_map.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::knowledge_graph {

// A set of node, edge or episode ids; iterates in ascending text order,
// which is the order in which its members are bound.
using IdSet = std::set<std::string>;

// ---------------------------------------------------------------------------
// Trust

// Node id to trust profile, in the order in which each id first occurs
// among the input rows.
using TrustProfiles = vesk::py::OrderedMap<Value>;

// The trust profile of every distinct node of `node_rows` (whole
// knowledge_nodes rows). Assertion nodes (claim, event, relation, state) get
// eight keys: "trust_state", "assertable", "epistemic_basis",
// "independent_evidence_count", "model_output_evidence_count",
// "support_edge_count", "dispute_edge_count", "reasons" (one reason); every
// other node six: "trust_state" "not_applicable", "assertable" true,
// "epistemic_basis", the two evidence counts of its own episodes and an
// empty "reasons". The time view (`at`, `include_history`) selects the
// epistemic edges and node episodes that count; `ns` and `scope` (none: no
// filter) narrow which edges and episodes may count, never which nodes are
// profiled. At most four statements; none for an empty input. Without `at`
// the staleness test reads the clock.
//
// `known` holds, by node id, the evidence of nodes whose episodes in the
// view the caller has already read (each added by _add_node_evidence): their
// episodes are not read again.
struct NodeEvidence {
  std::unordered_set<std::string> independent, model_only;  // evidence keys
  // When not negative, the number of keys of each kind, counted where they
  // were stored: the sets then need list no keys but the independent ones
  // of an assertion (whose trust weighs them with its supports' keys).
  std::int64_t independent_count = -1, model_only_count = -1;
};
TrustProfiles _trust_profiles(Connection& connection, const std::vector<Row>& node_rows, const At& at,
                              bool include_history, const At& ns = std::nullopt, const At& scope = std::nullopt,
                              const std::unordered_map<std::string, NodeEvidence>* known = nullptr);
// Adds one episode of the node (a knowledge_episodes row, whether it is
// independent as _episode_is_independent says, and the node's
// knowledge_nodes row) to its evidence as _trust_profiles counts it: an
// episode of another tenant than the node (or than `ns` / `scope`) counts
// for nothing.
void _add_node_evidence(NodeEvidence& evidence, const Row& node, const Row& episode, bool independent,
                        const At& ns = std::nullopt, const At& scope = std::nullopt);

// ---------------------------------------------------------------------------
// Payloads (pure; each returns a new object)

// The 20-key node mapping of a knowledge_nodes row. `agents` and `sources`
// are the node's visible episode agents and sources (sorted); `trust` is its
// profile, shown whole under "trust".
Value _node_payload(const Row& row, const std::vector<std::string>& agents, const std::vector<std::string>& sources,
                    const Value& trust);
// The 19-key edge mapping of a stored knowledge_edges row.
Value _edge_payload(const Row& row);
// A knowledge_episodes row shaped like a node mapping (kind "episode",
// trust state "evidence").
Value _episode_node_payload(const Row& row);
// The 12-key episode mapping of a knowledge_episodes row, stored values unchanged.
Value _episode_payload(const Row& row);

// ---------------------------------------------------------------------------
// Episodes and provenance edges of a subgraph

// Whole knowledge_episodes rows: the seeds, and the episodes linked to one of
// `node_ids` or `edge_ids`, that pass the episode filter of the namespace,
// scope, agent and time view; seeds first, then newest recorded_at first,
// ties by id; at most `limit`. No statement when all three sets are empty.
std::vector<Row> _graph_episode_rows(Connection& connection, const IdSet& node_ids, const IdSet& edge_ids,
                                     const IdSet& seed_episode_ids, const At& ns, const At& scope,
                                     const At& agent_id, const At& at, bool include_history, std::int64_t limit);

// The id of the computed provenance edge of one episode-node link: "kgep:"
// + the first 24 hex digits of SHA-256 over episode id, predicate and node
// id joined by U+001F, so the same link and verdict give the same id on
// every read.
std::string _provenance_edge_id(const std::string& episode_id, std::string_view predicate, const std::string& node_id);

// One computed edge per (episode, node) link between `episode_rows` (whole
// knowledge_episodes rows) and `node_ids`, ordered by episode id then node
// id: "supports" from an independent episode, else "unverified_by"; id
// "kgep:" + 24 hex digits. Never stored. No statement for an empty input.
std::vector<Value> _episode_provenance_edges(Connection& connection, const std::vector<Row>& episode_rows,
                                             const IdSet& node_ids);

// Node id to sorted distinct agent ids, and to sorted distinct source
// references, of each node's episodes that pass the episode filter. A node
// without a value has no key. No statement for empty `node_ids`.
using NodeValues = vesk::py::OrderedMap<std::vector<std::string>>;
std::pair<NodeValues, NodeValues> _node_episode_facets(Connection& connection, const IdSet& node_ids, const At& ns,
                                                       const At& scope, const At& agent_id, const At& at,
                                                       bool include_history);

// ---------------------------------------------------------------------------
// Statistics

// graph_stats (declared with the projection) with the view named: the ten
// counts and kind maps of the current view, or of every row with
// `include_history`.
Value _graph_stats(Connection& connection, bool include_history);

}  // namespace vesk::knowledge_graph
