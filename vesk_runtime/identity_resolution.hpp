// Identity resolution: the ledger of merges of an alias node of the
// knowledge graph into a canonical node within one namespace and scope,
// kept in the tables identity_merges and identity_merge_evidence (created by
// the knowledge graph's set-up). Merges are proposed (with evidence),
// accepted after a fresh conflict check, marked as conflicts, split
// (undone), re-checked against the graph's nodes after a rebuild or a
// removal, generated from shared alias terms, listed and audited. No graph
// node, edge or record is ever rewritten: only the two ledger tables change.
//
// Every operation runs on the caller's connection, inside its transaction,
// and never commits; the store's identity methods borrow a pooled
// connection and commit. Errors of the operations are IdentityMergeError (a
// ValueError); only the unknown-merge error's message begins with
// "unknown merge". Database errors pass through unchanged. No state is kept;
// any number of threads may run operations, each on its own connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::identity_resolution {

using vesk::py::IdentityMergeError;
using vesk::py::Value;
using vesk::sqlite::Connection;

inline constexpr std::string_view STATUS_PROPOSED = "proposed";
inline constexpr std::string_view STATUS_ACCEPTED = "accepted";
inline constexpr std::string_view STATUS_CONFLICT = "conflict";
inline constexpr std::string_view STATUS_SPLIT = "split";
// The statuses in which a merge blocks its reverse.
inline constexpr std::array<std::string_view, 2> _ACTIVE_STATUSES = {STATUS_PROPOSED, STATUS_ACCEPTED};
// The most hops a walk over accepted merges takes.
inline constexpr int _MAX_RESOLVE_DEPTH = 64;

// One evidence row to record: kind, detail, source record id (or null).
struct EvidenceItem {
  std::string kind;
  std::string detail;
  std::optional<std::string> source_record_id;
};

// "merge:" + the first 20 hex digits of SHA-256 over canonical, alias, ns and
// scope joined by U+001F.
std::string _merge_id(std::string_view canonical_node_id, std::string_view alias_node_id, std::string_view ns,
                      std::string_view scope);

// Whether knowledge_nodes holds the id (a placeholder counts).
bool _node_exists(Connection& connection, std::string_view node_id);

struct Classification {
  std::string status;                 // "proposed" or "conflict"
  std::optional<std::string> reason;  // null, or why the merge conflicts
};

// The three conflict checks in order: an active reverse merge, an alias
// already absorbed by another canonical, an identity cycle.
Classification _classify_proposal(Connection& connection, std::string_view canonical_node_id,
                                  std::string_view alias_node_id, std::string_view ns, std::string_view scope,
                                  const std::optional<std::string>& exclude_merge_id = std::nullopt);

// Inserts the evidence rows (a kind and detail already recorded for the
// merge is kept as it was).
void _add_evidence(Connection& connection, std::string_view merge_id, const std::vector<EvidenceItem>& evidence,
                   std::string_view now);

// Records a proposal and returns its merge id. The ids are trimmed;
// IdentityMergeError "canonical and alias node ids are required" / "cannot
// merge a node with itself". A stored proposed or conflict row takes the new
// classification; an accepted or split row stays as it was. Evidence is
// added in every case.
std::string propose_merge(Connection& connection, std::string_view canonical_node_id, std::string_view alias_node_id,
                          std::string_view ns, std::string_view scope, const std::vector<EvidenceItem>& evidence = {},
                          double confidence = 0.0);

// The node that node_id resolves to through accepted merges of the namespace
// and scope (itself when it is no alias); at most 64 hops, a cycle stops at
// the last node before the repeat.
std::string resolve_canonical(Connection& connection, std::string_view node_id, std::string_view ns,
                              std::string_view scope);
// Whether the walk from start over accepted merges reaches target; false as
// soon as it meets skip_merge_id.
bool _resolves_to(Connection& connection, std::string_view start, std::string_view target, std::string_view ns,
                  std::string_view scope, const std::optional<std::string>& skip_merge_id = std::nullopt);

// The merge map of a row of the eleven columns in table order.
Value _merge_dict(const vesk::sqlite::Row& row);
// The merge map of the id, or nullopt.
std::optional<Value> _load_merge(Connection& connection, std::string_view merge_id);

// Classifies a proposed or conflict merge again (excluding itself) and stores
// "accepted" or "conflict" with the reason; returns the new status. An
// accepted merge returns "accepted" untouched. IdentityMergeError "unknown
// merge '<id>'" / "cannot accept a split (undone) merge".
std::string accept_merge(Connection& connection, std::string_view merge_id);
// Sets any merge to "conflict" with the reason. Unknown id: IdentityMergeError.
void mark_conflict(Connection& connection, std::string_view merge_id, std::string_view reason);
// Sets any merge to "split" with the reason (null clears it) and
// superseded_by "split:<now>". Unknown id: IdentityMergeError.
void split_merge(Connection& connection, std::string_view merge_id,
                 const std::optional<std::string>& reason = std::nullopt);

// Flags every "accepted" merge whose canonical or alias node has no row in
// knowledge_nodes: status "conflict", reason "referenced node(s) absent after
// reprojection: " and the absent ids joined by ", " (canonical first),
// updated_at one time for the whole call. Returns the number flagged.
std::int64_t apply_identity_merges(Connection& connection);

// Pairs entity nodes that share a normalised term held as an alias on at
// least one side (at most max_candidates pairs), picks the canonical node by
// votes (canonical-vs-alias rows), proposes each pair with its shared terms
// as "shared-alias" evidence and returns {"proposed": [...], "conflicts":
// [...], "pairs_examined": n}; stops once max_candidates merges are
// proposed. ValueError "max_candidates must be at least 1".
Value generate_merge_candidates(Connection& connection, const std::optional<std::string>& ns = std::nullopt,
                                const std::optional<std::string>& scope = std::nullopt,
                                std::int64_t max_candidates = 500);

// One candidate pair: node_a before node_b (byte order), their namespace and scope.
struct CandidatePair {
  std::string node_a, node_b, ns, scope;
};
// The first max_candidates candidate pairs by namespace, scope, node_a and
// node_b, read in one statement that writes nothing (a caller may run it
// outside the write transaction). ValueError "max_candidates must be at
// least 1".
std::vector<CandidatePair> _candidate_pairs(Connection& connection, const std::optional<std::string>& ns,
                                            const std::optional<std::string>& scope, std::int64_t max_candidates);
// Proposes the pairs as generate_merge_candidates does, reading each pair's
// shared term rows and node kinds afresh on `connection` (the caller's write
// transaction): a pair that no longer qualifies there is skipped and not
// counted in "pairs_examined". A pair whose merge is stored with every
// evidence item and, when proposed or in conflict, with the same confidence
// and classification, is counted in the summary as stored and not written
// again.
Value _propose_candidates(Connection& connection, const std::vector<CandidatePair>& candidates,
                          std::int64_t max_candidates);
// A proposal round taken in steps (each in a short transaction of the
// caller's): the summary so far, the index of the next pair, and whether the
// round is over (every pair met, or max_candidates merges proposed).
struct ProposalRound {
  Value proposed = Value::array(), conflicts = Value::array();
  std::int64_t examined = 0;
  std::size_t next = 0;
  bool done = false;
};
// Proposes the next `count` pairs of the round as _propose_candidates does,
// adding to `round`; sets round.done when the round is over.
void _propose_step(Connection& connection, const std::vector<CandidatePair>& candidates, std::size_t count,
                   std::int64_t max_candidates, ProposalRound& round);
// The round's summary: {"proposed": [...], "conflicts": [...], "pairs_examined": n}.
Value _round_summary(ProposalRound round);

// Merge maps under the filters given (an empty statuses list filters
// nothing), newest updated_at first, then by id.
Value list_merges(Connection& connection, const std::optional<std::string>& ns = std::nullopt,
                  const std::optional<std::string>& scope = std::nullopt,
                  const std::optional<std::vector<std::string>>& statuses = std::nullopt);
// Every merge naming the node as canonical or alias, in any namespace, scope
// or status, each with "evidence" (kind, detail, source record id, time).
Value merge_audit(Connection& connection, std::string_view node_id);

}  // namespace vesk::identity_resolution
