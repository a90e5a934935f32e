// The knowledge graph: a property graph of nodes, edges, evidence episodes
// and search terms kept in the store's SQLite database, projected from the
// stored MIRL records.
//
// This header is the module's whole C++ interface. It holds
//   - the vocabulary shared by the writing side (this module's projection)
//     and the reading side (queries and trust, built on top of it): the
//     projection version, status, kind, trust-state and predicate sets, the
//     kind tables and the term token form;
//   - the set-up (`init_knowledge_graph`: tables, indexes, the one migration,
//     the versioned full rebuild);
//   - the lifecycle the store calls inside its own transactions
//     (`project_records`, `remove_records`, `supersede_source`) and the
//     store's statistics (`graph_stats`);
//   - the building blocks of the projection (ids, labels, terms, facets,
//     agent attribution, episodes, node upsert), public so that the reading
//     side forms ids and terms exactly as the writer does.
//
// Transactions: no function here opens, commits or rolls back a
// transaction. Each works on the connection its caller hands in; the writers
// begin the connection's implicit transaction with their first write (as the
// host's sqlite3 module does) and the caller commits. A database error
// propagates unchanged (vesk::py::SqliteOperationalError, ...), leaving what
// was written so far uncommitted for the caller to roll back.
//
// Threads: every constant is immutable after static initialisation; the
// pure functions may run on any thread at once; the database functions use
// only the connection they are given, which one thread uses at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/storage/kept_counts.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::knowledge_graph {

using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::py::Value;
using vesk::sqlite::Connection;

// ---------------------------------------------------------------------------
// Vocabulary. Sets are listed in ascending text order; SQL that binds a set's
// members binds them in this order, so statement texts and parameter lists
// are the same on every run.

inline constexpr std::string_view PROJECTION_VERSION = "knowledge-graph/5";

// Record statuses that are no longer part of the current view; the edges of
// such a record are written already expired.
inline constexpr std::array<std::string_view, 4> CURRENT_EXCLUDED_STATUSES = {"contradicted", "deleted_soft",
                                                                               "deprecated", "superseded"};
// Node kinds that receive a trust decision on the reading side.
inline constexpr std::array<std::string_view, 4> ASSERTION_KINDS = {"claim", "event", "relation", "state"};
inline constexpr std::array<std::string_view, 2> ASSERTABLE_TRUST_STATES = {"supported", "verified"};
// Ordered: "verified" first, "superseded" last.
inline constexpr std::array<std::string_view, 7> TRUST_STATES = {"verified", "supported", "contested", "unverified",
                                                                  "refuted",  "stale",     "superseded"};
inline constexpr std::array<std::string_view, 6> EPISTEMIC_PREDICATES = {
    "contradicts", "corroborates", "derived_from", "refutes", "supports", "unverified_by"};
inline constexpr std::array<std::string_view, 7> CAUSAL_PREDICATES = {
    "because", "caused_by", "causes", "leads_to", "motivated_by", "reason", "resulted_in"};
inline constexpr std::array<std::string_view, 8> TEMPORAL_PREDICATES = {
    "after", "before", "follows", "occurred_at", "precedes", "supersedes", "then", "valid_during"};
inline constexpr std::array<std::string_view, 5> PROVENANCE_PREDICATES = {"contributed", "evidence", "excerpt_of",
                                                                           "produced", "provenance"};

struct FacetPredicate {
  std::string_view facet;
  std::string_view predicate;
};
// The seven facet names, in this order, with the canonical predicate of each.
inline constexpr std::array<FacetPredicate, 7> _FACET_PREDICATES = {{{"who", "performed_by"},
                                                                      {"what", "about"},
                                                                      {"when", "occurred_at"},
                                                                      {"where", "located_in"},
                                                                      {"why", "caused_by"},
                                                                      {"how", "via"},
                                                                      {"then", "resulted_in"}}};

struct PrefixKind {
  std::string_view prefix;
  std::string_view kind;
};
// Node kind of an id by its prefix (text before the first ":", lower-cased):
// the twelve record prefixes, "agent" and "value". Others give "concept".
inline constexpr std::array<PrefixKind, 14> _PREFIX_KINDS = {{{"raw", "source"},
                                                              {"span", "evidence"},
                                                              {"ent", "entity"},
                                                              {"clm", "claim"},
                                                              {"evt", "event"},
                                                              {"rel", "relation"},
                                                              {"sta", "state"},
                                                              {"sym", "symbol"},
                                                              {"pack", "pack"},
                                                              {"flow", "flow"},
                                                              {"prov", "provenance"},
                                                              {"meta", "metadata"},
                                                              {"agent", "agent"},
                                                              {"value", "value"}}};

// Node kinds whose reference labels may enter the term index.
inline constexpr std::array<std::string_view, 4> _INDEXABLE_CONCEPT_KINDS = {"agent", "entity", "symbol", "value"};

// The token pattern of graph terms (Unicode word characters: letters,
// characters with a numeric type, "_"). tokenize_graph_term scans it by hand
// with exactly this meaning.
inline constexpr std::string_view _GRAPH_TERM_TOKEN_RE = "[^\\W]+(?:[:-][^\\W]+)*";

// _KIND_NAMES: the node kind of a record's own node ("claim" for CLM). Never fails.
std::string_view _kind_name(RecordKind kind) noexcept;
// _PREFIX_KINDS lookup by an already lower-cased prefix; nullopt when absent.
std::optional<std::string_view> _prefix_kind(std::string_view prefix) noexcept;

// Plain membership in one of the sets above.
template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& set, std::string_view value) noexcept {
  for (std::string_view member : set) {
    if (member == value) return true;
  }
  return false;
}

// The set-up script: nine tables, then twenty-one indexes, all conditional.
// The last two serve lookups the projection makes once per record: the
// node-episode links a record wrote (removed before it is projected again)
// and the stored provenance of a raw source (prov_log by entity); without
// them each projection of a record would scan a table that grows with the
// store.
extern const char* const KNOWLEDGE_GRAPH_SCRIPT;

// ---------------------------------------------------------------------------
// Set-up and lifecycle (called by the store, which commits afterwards)

// Runs the set-up script (which first commits what the connection holds
// pending), makes the kept counts and crossings when they are missing or of
// an earlier form (their tables and triggers in one short transaction, then
// a count read outside the write lock and written in short steps; one
// opener counts, another that opens meanwhile leaves it to that one; with
// `later`, the count of a graph that holds rows is added there, to be made
// after the opening, and so is a count left to another opener, to be taken
// over once that opener is gone, see storage::make_kept_count), adds
// knowledge_episodes.expired_at when missing, then checks the
// stored "projection_version": when it is missing or differs from
// PROJECTION_VERSION the six projection tables are emptied and rebuilt from
// ir_records (500 rows at a time, in id order; unreadable rows skipped),
// accepted identity merges whose nodes vanished are flagged, and the version
// is stored. The rebuild's writes stay in one open transaction: the caller's
// commit makes them durable together, and a failure or a killed process
// leaves the previous graph and version in place.
void init_knowledge_graph(Connection& connection, std::vector<storage::KeptCountClaim>* later = nullptr);

// Where the graph's kept counts and crossings are read from, as a table
// name or a derived table to splice after FROM: their tables when they are
// current, else (while an opener counts them for the first time, see
// init_knowledge_graph) derived tables of the same columns that count what
// is stored. Reads the meta row; while this process makes that first count,
// a reader outside a transaction waits a moment for it first (see
// storage::kept_counts_readable).
struct ViewCountSources {
  std::string nodes = "knowledge_node_counts", edges = "knowledge_edge_counts",
              episodes = "knowledge_episode_counts", crossings = "knowledge_edge_crossings",
              predicates = "knowledge_edge_predicate_counts", terms = "knowledge_term_counts",
              sources = "knowledge_source_counts",
              // The ids of episodes that links name and no stored episode
              // holds (column id; a few more at most, stored ones, which a
              // reader passes over).
              missing_episodes = "knowledge_missing_episodes",
              // The ids of nodes that links of episodes may name where no
              // stored node holds them (column id): those kept, and the
              // nodes noted since (a node deleted or given another id is
              // only noted, and kept here when it is settled). Some are
              // stored or named by no link; a reader passes over those.
              missing_nodes = "(select id from knowledge_missing_nodes union all select node_id from "
                              "knowledge_crossing_dirty)";
};
ViewCountSources view_count_sources(Connection& connection);
// The nodes of the current view by kind, from the kept counts `counts`
// names: each kind's count of current statuses, less its nodes that only
// inactive or missing episodes hold (found from those episodes, which are
// few). A given
// `ns` or `scope` narrows the count to it; kinds that count no node are left
// out. `held_out`, when given, receives the kinds that lost nodes so.
std::map<std::string, std::int64_t> current_node_kinds(Connection& connection, const ViewCountSources& counts,
                                                       const std::optional<std::string>& ns,
                                                       const std::optional<std::string>& scope,
                                                       std::set<std::string>* held_out = nullptr);
// Settles the nodes whose edges' crossings, and the edges whose crossing, a
// write noted to be found again (see knowledge_crossing_dirty): one step of
// about `step_edges` edges read in the caller's transaction, or (`all`)
// every noted node and edge, a step of four times as many per write
// transaction of its own (a
// node with more edges than a step is settled over several). Nothing while
// the kept counts are not current.
void settle_crossings(Connection& connection, bool all, std::int64_t step_edges = 5000);
// Runs `fn` after an opener claimed the first count of the kept counts and
// before it counts, on the thread that counts (the opening's, or the store's
// own when the opening left the count to it); the function set at the claim
// runs. For tests; empty to clear.
void _set_after_view_count_claim(std::function<void()> fn);

// Re-projects the records (in order) on the caller's connection: projects
// every record (batch_by_id holds the last record of each id) and leaves
// each record's edges, links and terms as removing its earlier ones and
// writing the new ones would, then deletes synthetic nodes that nothing
// references any more and the terms of deleted nodes. Only the rows that
// differ are written: a stored row the projection writes again as it is
// stays untouched (and keeps its rowid), so re-projecting an unchanged
// record writes nothing. An empty list runs no statement.
void project_records(Connection& connection, const std::vector<const MIRLRecord*>& records);
void project_records(Connection& connection, const std::vector<MIRLRecord>& records);
// With `on` false, project_records deletes every stored edge, link and term
// of the records first and writes the projection whole: the plain path that
// the row-by-row comparison is tested against. On by default.
void _set_diffed_projection(bool on) noexcept;

// Removes the projection of the records (ids de-duplicated, first occurrence
// kept): their edges, links, terms and episodes; their nodes that no
// remaining edge references; nodes that remaining edges still reference
// become placeholders (kind and label from the id, status "asserted",
// confidence 0, synthetic). Synthetic nodes (agents, values, references)
// left with no edge and no episode link are deleted with their terms. Any
// number of ids: statements are split below the connection's variable limit
// inside the caller's transaction. An empty list runs no statement.
void remove_records(Connection& connection, const std::vector<std::string>& record_ids);

// Marks the episodes of `source_ref` superseded (expired_at kept when set)
// except those whose raw record id is "raw:<suffix>:..." for the suffix of
// `except_document_id` (after its first ":"; the whole id without one; "%"
// and "_" in it match only themselves), then marks superseded every edge
// linked to a superseded episode of the source and to no active episode.
void supersede_source(Connection& connection, std::string_view source_ref, std::string_view except_document_id,
                      std::string_view superseded_at);

// The graph's size in one map of ten keys, in this order: "node_count",
// "edge_count", "episode_count", "term_count", "alias_count", "agent_count",
// "source_count", "node_kinds", "edge_kinds" (per predicate),
// "projection_version". The current view leaves out rows whose status is in
// CURRENT_EXCLUDED_STATUSES, expired edges, superseded episodes and nodes
// whose every episode is superseded; the history view counts every row.
// Only reads.
Value graph_stats(Connection& connection, bool include_history = false);

// ---------------------------------------------------------------------------
// Shared text forms

// The text form of a value: a text unchanged, anything else as the host's
// str() writes it (1, 2.0, 1e-05, True, None, ['a', 1], {'k': 'v'}).
std::string _text_form(const Value& value);
// Runs of white space (the host's 29 white-space code points) replaced by
// one blank; nothing trimmed.
std::string _collapse_whitespace(std::string_view text);

// The graph's JSON columns: keys sorted, no blanks, non-ASCII as raw UTF-8.
std::string _json(const Value& value);

// The stored record with that id (read from ir_records.payload_json alone),
// or nullopt for a missing row or a payload that is no readable record.
std::optional<MIRLRecord> _load_record(Connection& connection, std::string_view record_id);

// ---------------------------------------------------------------------------
// Identifiers, labels and terms (pure)

// "kge:" + 24 hex digits of SHA-256 over the five texts joined by U+001F.
std::string _edge_id(std::string_view source_record_id, std::string_view src, std::string_view predicate,
                     std::string_view dst, std::string_view edge_kind);
// "value:" + 20 hex digits over namespace, scope and the value trimmed,
// lower-cased and collapsed (no NFKC, no case folding).
std::string _value_node_id(std::string_view ns, std::string_view scope, std::string_view value);
// "agent:" + ASCII slug + ":" + 10 hex digits of the trimmed id; a missing
// or empty id is "unknown".
std::string _agent_node_id(const std::optional<std::string>& agent_id);
// Node kind from the id prefix ("concept" for an unknown prefix).
std::string _kind_from_id(std::string_view node_id);
// The id's tail after the first ":" (the whole id when there is none or the
// tail is empty) with "_" and "-" turned into blanks. A text with a colon
// that is no id (it holds white space, or starts with no letter: "[09:19]
// Fatima: hi", "10:30") is its own label, as written.
std::string _label_from_id(std::string_view node_id);
// Collapsed, trimmed, and cut to at most `length` code points ending in "…".
std::string _truncate(std::string_view value, std::size_t length);
// The text forms of the parts that are neither null (nullptr) nor the empty
// text, joined by blanks, truncated to 180.
std::string _join_label(const std::vector<const Value*>& parts);
inline std::string _join_label(std::initializer_list<const Value*> parts) {
  return _join_label(std::vector<const Value*>(parts));
}
// "epistemic", "causal", "temporal", "provenance", "facet" or `fallback`.
std::string predicate_family(const Value& predicate, std::string_view fallback = "semantic");
std::string predicate_family(std::string_view predicate, std::string_view fallback = "semantic");
inline std::string predicate_family(const std::string& predicate, std::string_view fallback = "semantic") {
  return predicate_family(std::string_view(predicate), fallback);
}
inline std::string predicate_family(const char* predicate, std::string_view fallback = "semantic") {
  return predicate_family(std::string_view(predicate), fallback);
}
// NFKC, full case folding, white space collapsed and trimmed; a value that
// counts as empty gives "".
std::string normalize_graph_term(const Value& value);
std::string normalize_graph_term(std::string_view text);
inline std::string normalize_graph_term(const std::string& text) { return normalize_graph_term(std::string_view(text)); }
inline std::string normalize_graph_term(const char* text) { return normalize_graph_term(std::string_view(text)); }
// The distinct tokens of the normalised term, in order of first occurrence.
std::vector<std::string> tokenize_graph_term(const Value& value);
std::vector<std::string> tokenize_graph_term(std::string_view text);
// The first `limit` of them; the scan stops there.
std::vector<std::string> tokenize_graph_term(std::string_view text, std::size_t limit);
inline std::vector<std::string> tokenize_graph_term(const std::string& text) {
  return tokenize_graph_term(std::string_view(text));
}
inline std::vector<std::string> tokenize_graph_term(const char* text) {
  return tokenize_graph_term(std::string_view(text));
}
// A text (not blank) as itself; a list's items' text forms (blank ones left
// out); nothing for other values.
std::vector<std::string> _term_values(const Value& value);
// As _term_values, but null gives nothing and any other scalar or map one
// element, its text form.
std::vector<std::string> _reference_values(const Value& value);
// (term, term kind) pairs an ENT or SYM record indexes on its own node.
std::vector<std::pair<std::string, std::string>> _record_graph_terms(const MIRLRecord& record, std::string_view label);
// Whether a reference node's label may enter the term index.
bool _safe_reference_term(std::string_view kind, std::string_view label);

// ---------------------------------------------------------------------------
// Records: labels, facets, epistemic basis (pure)

// The record's display label (may be empty; the node writer substitutes the id).
std::string _record_label(const MIRLRecord& record);
// The facet map: keys among the seven facet names, values as found.
Value _record_facets(const MIRLRecord& record);
// "explicit", "inferred" or "hypothetical".
std::string_view _epistemic_basis(const MIRLRecord& record);

// ---------------------------------------------------------------------------
// The records of one projection call, by id.

// Ids in order of first occurrence, each mapped to the last record carrying
// it; provenance records are also indexed by the text of their attrs
// "entity". Refers to the caller's records, which must outlive it.
class BatchMap {
 public:
  explicit BatchMap(const std::vector<const MIRLRecord*>& records);
  const MIRLRecord* find(std::string_view id) const noexcept;
  bool contains(std::string_view id) const noexcept { return find(id) != nullptr; }
  // PROV records of the batch whose attrs "entity" equals `entity`, in map order.
  const std::vector<const MIRLRecord*>& provenance_of(std::string_view entity) const;

  // What this call already wrote for a raw source's episode: the raw
  // record's own agent and the agent stored on the row. Within one call a
  // raw source's row depends on nothing else, so an identical rewrite is
  // skipped. Per call and single-threaded, like the map itself.
  struct EpisodeWrite {
    std::optional<std::string> own_agent;
    std::optional<std::string> written_agent;
  };
  mutable std::unordered_map<std::string, EpisodeWrite> episodes_written;

 private:
  std::unordered_map<std::string_view, const MIRLRecord*> by_id_;
  std::unordered_map<std::string_view, std::vector<const MIRLRecord*>> prov_by_entity_;
};

// A record found by id: one of the batch (borrowed) or one read from the
// store (owned). Tests false when neither had it.
class FoundRecord {
 public:
  FoundRecord() = default;
  explicit FoundRecord(const MIRLRecord* in_batch) : ptr_(in_batch) {}
  explicit FoundRecord(MIRLRecord&& stored) : owned_(std::move(stored)), ptr_(&*owned_) {}
  FoundRecord(FoundRecord&& other) noexcept
      : owned_(std::move(other.owned_)), ptr_(owned_ ? &*owned_ : other.ptr_) {}
  FoundRecord(const FoundRecord&) = delete;
  FoundRecord& operator=(const FoundRecord&) = delete;
  FoundRecord& operator=(FoundRecord&&) = delete;
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  const MIRLRecord& operator*() const noexcept { return *ptr_; }
  const MIRLRecord* operator->() const noexcept { return ptr_; }

 private:
  std::optional<MIRLRecord> owned_;
  const MIRLRecord* ptr_ = nullptr;
};

// The record in the batch, else the stored one (_load_record).
FoundRecord _find_record(Connection& connection, const BatchMap& batch, std::string_view id);

// ---------------------------------------------------------------------------
// Projection steps (write on the caller's connection)

// The agent a record is attributed to: its own stamps, for RAW records an
// agent:// source reference and provenance in the batch or prov_log, then
// the records its prov list names; nullopt when none names one.
std::optional<std::string> _record_agent(Connection& connection, const MIRLRecord& record, const BatchMap& batch);

// Upserts the evidence episodes the record rests on and returns their ids:
// one per raw source reached (ascending raw id), else one direct episode for
// an agent's assertion (CLM, EVT, REL, STA, FLOW, META), else none.
std::vector<std::string> _episode_ids(Connection& connection, const MIRLRecord& record, const BatchMap& batch,
                                      const std::optional<std::string>& agent_id);

// One node write. A real write (synthetic false) replaces the row whole; a
// synthetic write onto an existing row only raises its confidence and
// updated_at. The label is `label` (or the id when empty) truncated to 180.
struct NodeWrite {
  std::string_view node_id;
  std::string_view kind;
  std::string_view label;
  const MIRLRecord& record;
  const std::optional<std::string>& agent_id;
  const Value& properties;
  bool synthetic;
};
void _upsert_node(Connection& connection, const NodeWrite& node);
// The upsert statement whose conflict branch rewrites the row on every
// write, even when nothing changes (the 15 values of knowledge_nodes in
// column order); _upsert_node's statement leaves such a row untouched and
// must store the same rows.
extern const char* const _UPSERT_NODE_ALWAYS;

// What one term may cost the index: rows for its first _MAX_TERM_TOKENS
// distinct tokens only, and only while the texts of its rows (ids, term,
// normalised term, token, kind, namespace and scope) come to at most
// _MAX_TERM_ROW_BYTES in all, the first row always; and a stored term (and
// normalised term) of at most _MAX_TERM_CHARS code points. A longer
// normalised term is cut and followed by " #" and 16 hexadecimal digits of
// the SHA-256 of the whole, so two long terms stay apart. A term of short
// ids within these limits is indexed whole.
inline constexpr std::size_t _MAX_TERM_TOKENS = 32;
inline constexpr std::size_t _MAX_TERM_CHARS = 256;
inline constexpr std::size_t _MAX_TERM_ROW_BYTES = 64 * 1024;

// Indexes one term of a node, one row per token; nothing for a term without tokens.
void _index_node_term(Connection& connection, std::string_view node_id, const Value& term,
                      std::string_view term_kind, const MIRLRecord& record);
// The rows _index_node_term writes (node_id, term, normalized_term, token,
// term_kind, ns, scope, source_record_id), appended to `out`.
void _node_term_rows(std::string_view node_id, const Value& term, std::string_view term_kind,
                     const MIRLRecord& record, std::vector<sqlite::Params>& out);

// Node ids a projection call touched, whose orphaned synthetic nodes the
// call's clean-up removes.
using TouchedNodes = std::vector<std::string>;

// Projects one record: node, terms, episodes and links, agent node, and
// every edge. `touched` (optional) collects the synthetic node ids written.
void _project_record(Connection& connection, const MIRLRecord& record, const BatchMap& batch,
                     TouchedNodes* touched = nullptr);

}  // namespace vesk::knowledge_graph
