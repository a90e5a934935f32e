// The knowledge graph's database side: the schema and its versioned
// rebuild, reading stored records, agent attribution, evidence episodes,
// node and edge writes, the projection of one record, and the lifecycle the
// store calls (project, remove, supersede) with the store's statistics.
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/internal.hpp"
#include "vesk_runtime/knowledge_graph/hub_links.hpp"
#include "vesk_runtime/knowledge_graph/schema_names.hpp"
#include "vesk_runtime/knowledge_graph/search_index.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/identity_resolution.hpp"
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/kept_count_sql.hpp"
#include "vesk_runtime/storage/kept_counts.hpp"
#include "vesk_runtime/storage/step_pause.hpp"

namespace vesk::knowledge_graph {

namespace py = vesk::py;
namespace m = vesk::mirl;
using sqlite::Params;
using sqlite::Row;
using sqlite::SqlValue;

const char* const KNOWLEDGE_GRAPH_SCRIPT = R"SQL(
create table if not exists knowledge_nodes (
  id text primary key,
  kind text not null,
  label text not null,
  ns text not null,
  scope text not null,
  status text not null,
  confidence real not null,
  valid_from text,
  valid_to text,
  created_at text not null,
  updated_at text not null,
  agent_id text,
  source_record_id text,
  synthetic integer not null default 0,
  properties_json text not null
);
create table if not exists knowledge_edges (
  id text primary key,
  src_id text not null,
  dst_id text not null,
  predicate text not null,
  edge_kind text not null,
  ns text not null,
  scope text not null,
  status text not null,
  confidence real not null,
  valid_from text,
  valid_to text,
  created_at text not null,
  updated_at text not null,
  expired_at text,
  agent_id text,
  source_record_id text not null,
  properties_json text not null
);
create table if not exists knowledge_episodes (
  id text primary key,
  source_record_id text not null unique,
  source_ref text,
  content_hash text,
  agent_id text,
  ns text not null,
  scope text not null,
  status text not null,
  valid_at text,
  recorded_at text not null,
  expired_at text,
  metadata_json text not null
);
create table if not exists knowledge_node_episodes (
  node_id text not null,
  episode_id text not null,
  source_record_id text not null,
  primary key (node_id, episode_id, source_record_id)
);
create table if not exists knowledge_edge_episodes (
  edge_id text not null,
  episode_id text not null,
  primary key (edge_id, episode_id)
);
create table if not exists knowledge_node_terms (
  node_id text not null,
  term text not null,
  normalized_term text not null,
  token text not null,
  term_kind text not null,
  ns text not null,
  scope text not null,
  source_record_id text not null,
  primary key (node_id, normalized_term, token, term_kind, source_record_id)
);
create table if not exists knowledge_graph_meta (
  key text primary key,
  value text not null
);
create table if not exists identity_merges (
  id text primary key,
  canonical_node_id text not null,
  alias_node_id text not null,
  ns text not null,
  scope text not null,
  status text not null,
  confidence real not null default 0,
  reason text,
  created_at text not null,
  updated_at text not null,
  superseded_by text,
  unique (canonical_node_id, alias_node_id, ns, scope)
);
create table if not exists identity_merge_evidence (
  merge_id text not null,
  evidence_kind text not null,
  detail text not null,
  source_record_id text,
  created_at text not null,
  primary key (merge_id, evidence_kind, detail)
);
create index if not exists idx_knowledge_nodes_kind on knowledge_nodes (kind);
create index if not exists idx_knowledge_nodes_ns_scope on knowledge_nodes (ns, scope);
create index if not exists idx_knowledge_nodes_agent on knowledge_nodes (agent_id);
create index if not exists idx_knowledge_nodes_updated on knowledge_nodes (updated_at);
create index if not exists idx_knowledge_edges_src on knowledge_edges (src_id);
create index if not exists idx_knowledge_edges_dst on knowledge_edges (dst_id);
create index if not exists idx_knowledge_edges_predicate on knowledge_edges (predicate);
create index if not exists idx_knowledge_edges_ns_scope on knowledge_edges (ns, scope);
create index if not exists idx_knowledge_edges_source on knowledge_edges (source_record_id);
create index if not exists idx_knowledge_episodes_source_ref on knowledge_episodes (source_ref);
create index if not exists idx_knowledge_episodes_agent on knowledge_episodes (agent_id);
create index if not exists idx_knowledge_node_episodes_episode on knowledge_node_episodes (episode_id);
create index if not exists idx_knowledge_edge_episodes_episode on knowledge_edge_episodes (episode_id);
create index if not exists idx_knowledge_node_terms_token on knowledge_node_terms (token, ns, scope);
create index if not exists idx_knowledge_node_terms_normalized on knowledge_node_terms (normalized_term, ns, scope);
create index if not exists idx_knowledge_node_terms_node on knowledge_node_terms (node_id);
create index if not exists idx_knowledge_node_terms_source on knowledge_node_terms (source_record_id);
create index if not exists idx_identity_merges_alias on identity_merges (alias_node_id, ns, scope, status);
create index if not exists idx_identity_merges_canonical on identity_merges (canonical_node_id, ns, scope, status);
create index if not exists idx_knowledge_node_episodes_source on knowledge_node_episodes (source_record_id);
create index if not exists idx_prov_log_entity on prov_log (entity);
create index if not exists idx_knowledge_nodes_kind_status on knowledge_nodes (kind, status, id);
create index if not exists idx_knowledge_edges_predicate_status on knowledge_edges (predicate, status, expired_at);
create index if not exists idx_knowledge_nodes_ns_kind_created on knowledge_nodes (ns, kind, created_at, id, status, scope);
create index if not exists idx_knowledge_episodes_ns_status_recorded on knowledge_episodes (ns, status, recorded_at, id, scope);
create index if not exists idx_knowledge_episodes_inactive on knowledge_episodes (status) where status <> 'active';
drop index if exists idx_knowledge_edges_ns_status;
create index if not exists idx_knowledge_node_episodes_episode_node on knowledge_node_episodes (episode_id, node_id);
)SQL";

namespace {

using detail::get;
using detail::set;

constexpr std::size_t kRebuildBatch = 500;

SqlValue nullable(const m::NullableText& t) { return t ? SqlValue(*t) : SqlValue(); }
std::string text_of(const m::NullableText& t) { return t ? *t : std::string("None"); }

// "A, else B": B only when A counts as empty.
const Value* else_(const Value* a, const Value* b) { return set(a) ? a : b; }

// The trimmed text when the value is a text that is not blank.
std::optional<std::string> names_agent(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string text = py::strip(v->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

// The text form of a value, or the empty text when it counts as empty.
std::string text_or_empty(const Value* v) { return set(v) ? _text_form(*v) : std::string(); }

// The text form of a value, or `fallback` when it is missing or empty.
std::string text_or(const Value* v, std::string_view fallback) {
  return set(v) ? _text_form(*v) : std::string(fallback);
}

std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Runs `head + "(?,...)" + tail` over `ids` in chunks that fit the
// connection's variable limit, handing every returned row to `on_row`.
template <class OnRow>
void each_chunk(Connection& db, const std::string& head, const std::vector<std::string>& ids, const std::string& tail,
                OnRow&& on_row) {
  if (ids.empty()) return;
  const std::size_t chunk = static_cast<std::size_t>(std::max(1, db.variable_limit()));
  for (std::size_t at = 0; at < ids.size(); at += chunk) {
    const std::size_t n = std::min(chunk, ids.size() - at);
    Params params(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    db.each(head + "(" + placeholders(n) + ")" + tail, params, on_row);
  }
}

void run_chunked(Connection& db, const std::string& head, const std::vector<std::string>& ids,
                 const std::string& tail = "") {
  each_chunk(db, head, ids, tail, [](Row&) {});
}

std::vector<std::string> distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::string row_text(const SqlValue& v) { return v.is_text() ? v.as_text() : _text_form(v.to_value()); }

// Deletes, among the `candidates`, the synthetic nodes that no edge and no
// episode link references, and the terms of every deleted node. Between
// calls the graph holds no such orphan, so the only nodes a call can orphan
// are those it touched: the ends of the edges and the nodes of the links it
// deleted, and the nodes it wrote.
void clear_orphans(Connection& db, const std::vector<std::string>& candidates,
                   std::vector<std::string> already_deleted = {}) {
  const std::vector<std::string> ids = distinct(candidates);
  std::vector<std::string>& deleted = already_deleted;
  each_chunk(db, "delete from knowledge_nodes where synthetic = 1 and id in ", ids,
             " and id not in (select src_id from knowledge_edges) and id not in (select dst_id from "
             "knowledge_edges) and id not in (select node_id from knowledge_node_episodes) returning id",
             [&](Row& row) { deleted.push_back(row_text(row[0])); });
  run_chunked(db, "delete from knowledge_node_terms where node_id in ", distinct(deleted));
}

// Deletes edges selected by `where_head (?,...)` over `ids`, with their
// episode links; the ends of the deleted edges go into `touched`.
void delete_edges_by_source(Connection& db, const std::vector<std::string>& ids, TouchedNodes& touched) {
  std::vector<std::string> edge_ids;
  each_chunk(db, "delete from knowledge_edges where source_record_id in ", ids, " returning id, src_id, dst_id",
             [&](Row& row) {
               edge_ids.push_back(row_text(row[0]));
               touched.push_back(row_text(row[1]));
               touched.push_back(row_text(row[2]));
             });
  run_chunked(db, "delete from knowledge_edge_episodes where edge_id in ", edge_ids);
}

void delete_node_links_by_source(Connection& db, const std::vector<std::string>& ids, TouchedNodes& touched) {
  each_chunk(db, "delete from knowledge_node_episodes where source_record_id in ", ids, " returning node_id",
             [&](Row& row) { touched.push_back(row_text(row[0])); });
}

constexpr const char* kUpsertEpisode =
    "insert into knowledge_episodes (id, source_record_id, source_ref, content_hash, agent_id, ns, scope, status, "
    "valid_at, recorded_at, expired_at, metadata_json) select ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12 "
    // (An episode stored with these values is not written at all, so that
    // the kept counts' note of the row it would overwrite is not written
    // either: see kViewCountTriggers.)
    "where not exists (select 1 from knowledge_episodes e where e.id = ?1 and e.source_record_id is ?2 and "
    "e.source_ref is ?3 and e.content_hash is ?4 and e.agent_id is ?5 and e.ns is ?6 and e.scope is ?7 and "
    "e.valid_at is ?9 and e.recorded_at is ?10 and e.metadata_json is ?12) on conflict(id) "
    "do update set source_record_id = excluded.source_record_id, source_ref = excluded.source_ref, content_hash = "
    "excluded.content_hash, agent_id = excluded.agent_id, ns = excluded.ns, scope = excluded.scope, valid_at = "
    "excluded.valid_at, recorded_at = excluded.recorded_at, metadata_json = excluded.metadata_json "
    // An episode that already holds these values is not rewritten.
    "where knowledge_episodes.source_record_id is not excluded.source_record_id or knowledge_episodes.source_ref is "
    "not excluded.source_ref or knowledge_episodes.content_hash is not excluded.content_hash or "
    "knowledge_episodes.agent_id is not excluded.agent_id or knowledge_episodes.ns is not excluded.ns or "
    "knowledge_episodes.scope is not excluded.scope or knowledge_episodes.valid_at is not excluded.valid_at or "
    "knowledge_episodes.recorded_at is not excluded.recorded_at or knowledge_episodes.metadata_json is not "
    "excluded.metadata_json";

}  // namespace

const char* const _UPSERT_NODE_ALWAYS =
    "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, valid_from, valid_to, created_at, "
    "updated_at, agent_id, source_record_id, synthetic, properties_json) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?) on conflict(id) do update set "
    "kind = case when excluded.synthetic = 0 then excluded.kind else knowledge_nodes.kind end, "
    "label = case when excluded.synthetic = 0 then excluded.label else knowledge_nodes.label end, "
    "ns = case when excluded.synthetic = 0 then excluded.ns else knowledge_nodes.ns end, "
    "scope = case when excluded.synthetic = 0 then excluded.scope else knowledge_nodes.scope end, "
    "status = case when excluded.synthetic = 0 then excluded.status else knowledge_nodes.status end, "
    "confidence = case when excluded.synthetic = 0 then excluded.confidence else max(knowledge_nodes.confidence, "
    "excluded.confidence) end, "
    "valid_from = case when excluded.synthetic = 0 then excluded.valid_from else knowledge_nodes.valid_from end, "
    "valid_to = case when excluded.synthetic = 0 then excluded.valid_to else knowledge_nodes.valid_to end, "
    "created_at = case when excluded.synthetic = 0 then excluded.created_at else knowledge_nodes.created_at end, "
    "updated_at = case when excluded.synthetic = 0 then excluded.updated_at else max(knowledge_nodes.updated_at, "
    "excluded.updated_at) end, "
    "agent_id = case when excluded.synthetic = 0 then excluded.agent_id else knowledge_nodes.agent_id end, "
    "source_record_id = case when excluded.synthetic = 0 then excluded.source_record_id else "
    "knowledge_nodes.source_record_id end, "
    "synthetic = min(knowledge_nodes.synthetic, excluded.synthetic), "
    "properties_json = case when excluded.synthetic = 0 then excluded.properties_json else "
    "knowledge_nodes.properties_json end";

namespace {

// A write onto a stored node changes it only when it brings a value the row
// does not hold: a real write any column, a reference only a higher
// confidence or update time (or a lower `synthetic`). Otherwise the row is
// left as it is rather than rewritten with its own values, which would
// rewrite its entry in each of the table's indexes.
const char* const kNodeChanges =
    "(excluded.synthetic = 0 and (knowledge_nodes.kind is not excluded.kind "
    "or knowledge_nodes.label is not excluded.label or knowledge_nodes.ns is not excluded.ns "
    "or knowledge_nodes.scope is not excluded.scope or knowledge_nodes.status is not excluded.status "
    "or knowledge_nodes.confidence is not excluded.confidence "
    "or knowledge_nodes.valid_from is not excluded.valid_from or knowledge_nodes.valid_to is not excluded.valid_to "
    "or knowledge_nodes.created_at is not excluded.created_at "
    "or knowledge_nodes.updated_at is not excluded.updated_at or knowledge_nodes.agent_id is not excluded.agent_id "
    "or knowledge_nodes.source_record_id is not excluded.source_record_id "
    "or knowledge_nodes.properties_json is not excluded.properties_json)) "
    "or max(knowledge_nodes.confidence, excluded.confidence) is not knowledge_nodes.confidence "
    "or max(knowledge_nodes.updated_at, excluded.updated_at) is not knowledge_nodes.updated_at "
    "or min(knowledge_nodes.synthetic, excluded.synthetic) is not knowledge_nodes.synthetic";

// The upsert, with a row only when the node is not stored as the write would
// leave it (so that a write that changes nothing runs no trigger either, and
// the kept counts' note is not written: see kViewCountTriggers).
std::string node_upsert() {
  std::string head = _UPSERT_NODE_ALWAYS;
  const std::size_t values = head.find("values (");
  const std::size_t conflict = head.find(" on conflict(id)");
  const std::string changes = kNodeChanges;
  std::string within = kNodeChanges;
  for (std::size_t at = within.find("excluded."); at != std::string::npos; at = within.find("excluded.", at))
    within.replace(at, 9, "x.");
  return head.substr(0, values) +
         "select ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15 where not exists (select 1 from "
         "knowledge_nodes, (select ?2 as kind, ?3 as label, ?4 as ns, ?5 as scope, ?6 as status, ?7 as confidence, "
         "?8 as valid_from, ?9 as valid_to, ?10 as created_at, ?11 as updated_at, ?12 as agent_id, ?13 as "
         "source_record_id, ?14 as synthetic, ?15 as properties_json) x where knowledge_nodes.id = ?1 and not (" +
         within + "))" + head.substr(conflict) + " where " + changes;
}
const std::string kUpsertNode = node_upsert();

constexpr const char* kInsertEdge =
    "insert or replace into knowledge_edges (id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
    "confidence, valid_from, valid_to, created_at, updated_at, expired_at, agent_id, source_record_id, "
    "properties_json) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// (A stored link is not written again, not even ignored, so that the kept
// counts' note of it is not written: see kViewCountTriggers.)
constexpr const char* kLinkNode =
    "insert or ignore into knowledge_node_episodes (node_id, episode_id, source_record_id) select ?1, ?2, ?3 where "
    "not exists (select 1 from knowledge_node_episodes where node_id = ?1 and episode_id = ?2 and source_record_id = "
    "?3)";
constexpr const char* kLinkEdge = "insert or ignore into knowledge_edge_episodes (edge_id, episode_id) values (?, ?)";
// (Likewise a stored term row.)
constexpr const char* kInsertTerm =
    "insert or ignore into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, "
    "source_record_id) select ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 where not exists (select 1 from knowledge_node_terms "
    "where node_id = ?1 and normalized_term = ?3 and token = ?4 and term_kind = ?5 and source_record_id = ?8)";

// The edge, link and term rows that the projection of one record (or of
// every occurrence of one id in a batch) writes, each with the values of its
// statement, in writing order. Every such row carries the record's id (an
// edge's id is made from it), so the rows of two records never meet.
struct SourceRows {
  std::vector<Params> edges;       // kInsertEdge: the last write of an id wins
  std::vector<Params> edge_links;  // kLinkEdge
  std::vector<Params> node_links;  // kLinkNode
  std::vector<Params> terms;       // kInsertTerm: the first write of a key wins
};

// Writes the rows with the projection's own statements, in order, but for
// the edges whose id is in `kept` (left as they are stored).
void write_rows(Connection& db, const SourceRows& rows, const std::unordered_set<std::string>& kept = {}) {
  for (const Params& p : rows.terms) db.execute(kInsertTerm, p);
  for (const Params& p : rows.node_links) db.execute(kLinkNode, p);
  for (const Params& p : rows.edges) {
    if (!kept.count(p[0].as_text())) db.execute(kInsertEdge, p);
  }
  for (const Params& p : rows.edge_links) db.execute(kLinkEdge, p);
}

bool same_values(const Row& stored, const Params& written, std::size_t count) {
  if (stored.size() < count || written.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!(stored[i] == written[i])) return false;
  }
  return true;
}

// Brings the stored edges, links and terms of record `rid` to what writing
// `rows` after deleting them all would leave, touching only the rows that
// differ: a stored row that the rows do not hold (or hold with other values)
// is deleted, and a row is written unless it is stored as it would be. The
// ends and nodes of what it deletes or replaces go into `touched`. Rows kept
// keep their place in the table (their rowid).
void apply_rows(Connection& db, const std::string& rid, const SourceRows& rows, TouchedNodes& touched) {
  // Edges: the table ends with the last write of each id.
  std::unordered_map<std::string, const Params*> last_edge;
  for (const Params& p : rows.edges) last_edge[p[0].as_text()] = &p;
  std::unordered_set<std::string> kept;
  std::vector<SqlValue> stored_edges, stale_edges;
  db.each(
      "select id, src_id, dst_id, predicate, edge_kind, ns, scope, status, confidence, valid_from, valid_to, "
      "created_at, updated_at, expired_at, agent_id, source_record_id, properties_json from knowledge_edges where "
      "source_record_id = ?",
      {rid}, [&](Row& row) {
        stored_edges.push_back(row[0]);
        const auto it = row[0].is_text() ? last_edge.find(row[0].as_text()) : last_edge.end();
        if (it != last_edge.end() && same_values(row, *it->second, 17)) {
          kept.insert(row[0].as_text());
          return;
        }
        touched.push_back(row_text(row[1]));
        touched.push_back(row_text(row[2]));
        if (it == last_edge.end()) stale_edges.push_back(row[0]);
      });
  // The episode links of the stored edges that the rows do not hold.
  std::set<std::pair<std::string, std::string>> edge_links;
  for (const Params& p : rows.edge_links) edge_links.emplace(p[0].as_text(), p[1].as_text());
  std::vector<Params> gone_links;
  for (const SqlValue& edge_id : stored_edges) {
    db.each("select edge_id, episode_id from knowledge_edge_episodes where edge_id = ?", {edge_id}, [&](Row& row) {
      if (row[0].is_text() && row[1].is_text() && edge_links.count({row[0].as_text(), row[1].as_text()})) return;
      gone_links.push_back({row[0], row[1]});
    });
  }
  for (const Params& p : gone_links) {
    db.execute("delete from knowledge_edge_episodes where edge_id = ? and episode_id = ?", p);
  }
  for (const SqlValue& edge_id : stale_edges) db.execute("delete from knowledge_edges where id = ?", {edge_id});
  // Node links.
  std::set<std::pair<std::string, std::string>> node_links;
  for (const Params& p : rows.node_links) node_links.emplace(p[0].as_text(), p[1].as_text());
  gone_links.clear();
  db.each("select node_id, episode_id, source_record_id from knowledge_node_episodes where source_record_id = ?",
          {rid}, [&](Row& row) {
            if (row[0].is_text() && row[1].is_text() && node_links.count({row[0].as_text(), row[1].as_text()})) return;
            touched.push_back(row_text(row[0]));
            gone_links.push_back({row[0], row[1], row[2]});
          });
  for (const Params& p : gone_links) {
    db.execute("delete from knowledge_node_episodes where node_id = ? and episode_id = ? and source_record_id = ?", p);
  }
  // Terms: the table ends with the first write of each key.
  std::map<std::array<std::string, 4>, const Params*> first_term;
  for (const Params& p : rows.terms) {
    first_term.try_emplace({p[0].as_text(), p[2].as_text(), p[3].as_text(), p[4].as_text()}, &p);
  }
  std::vector<Params> gone_terms;
  db.each(
      "select node_id, term, normalized_term, token, term_kind, ns, scope, source_record_id from knowledge_node_terms "
      "where source_record_id = ?",
      {rid}, [&](Row& row) {
        const auto it = first_term.find({row_text(row[0]), row_text(row[2]), row_text(row[3]), row_text(row[4])});
        if (it != first_term.end() && same_values(row, *it->second, 8)) return;
        gone_terms.push_back({row[0], row[2], row[3], row[4], row[7]});
      });
  for (const Params& p : gone_terms) {
    db.execute(
        "delete from knowledge_node_terms where node_id = ? and normalized_term = ? and token = ? and term_kind = ? "
        "and source_record_id = ?",
        p);
  }
  write_rows(db, rows, kept);
}

// The one-line text form of a record, as the content of a direct episode.
// Written here rather than with to_text_line so that an id holding "|"
// (which the line reader could not read back) still hashes.
std::string text_line(const MIRLRecord& record) {
  std::string line(m::kind_value(record.kind));
  line += '|';
  line += record.id;
  line += '|';
  py::append_canonical_json(line, record.payload_dict());
  return line;
}

std::string episode_id_of(std::string_view material) { return "episode:" + py::sha256_hex(material).substr(0, 20); }

// The record built from one ir_records row for the rebuild, or nullopt for
// a row that does not read as a record.
std::optional<MIRLRecord> record_from_row(const Row& row) {
  const SqlValue& payload = row[10];
  if (!payload.is_text()) return std::nullopt;
  try {
    Value data = py::json_loads(payload.as_text());
    if (!data.is_object()) return std::nullopt;
    static constexpr std::array<std::pair<const char*, std::size_t>, 9> kColumns = {
        {{"id", 0}, {"kind", 1}, {"ns", 2}, {"scope", 3}, {"conf", 5}, {"t0", 6}, {"t1", 7}, {"created_at", 8},
         {"updated_at", 9}}};
    for (const auto& [key, column] : kColumns) {
      if (!data.contains(key)) data[key] = row[column].to_value();
    }
    const Value* status = get(data, "status");
    std::string text = set(status) ? _text_form(*status) : _text_form(row[4].to_value());
    if (!m::parse_status(text)) text = "asserted";
    data["status"] = std::move(text);
    return MIRLRecord::from_dict(std::move(data));
  } catch (const py::KeyError&) {
  } catch (const py::TypeError&) {
  } catch (const py::ValueError&) {
  }
  return std::nullopt;
}

// Set while this thread rebuilds the graph (project_records then leaves
// the noted nodes to the rebuild's end).
thread_local bool t_rebuilding = false;

void recount_crossings(Connection& db);

void rebuild(Connection& db) {
  t_rebuilding = true;
  struct Done {
    ~Done() { t_rebuilding = false; }
  } done;
  for (const char* table : {"knowledge_edge_episodes", "knowledge_node_episodes", "knowledge_node_terms",
                            "knowledge_edges", "knowledge_episodes", "knowledge_nodes"}) {
    db.execute(std::string("delete from ") + table);
  }
  // Pages by id instead of holding one cursor open: ir_records does not
  // change during the rebuild, so the pages are the rows of one ordered scan.
  constexpr const char* kColumns = "select id, kind, ns, scope, status, conf, t0, t1, created_at, updated_at, payload_json from ir_records";
  const std::string first = std::string(kColumns) + " order by id limit " + std::to_string(kRebuildBatch);
  const std::string next = std::string(kColumns) + " where id > ? order by id limit " + std::to_string(kRebuildBatch);
  std::optional<SqlValue> last_id;
  for (;;) {
    sqlite::Result page = last_id ? db.execute(next, {*last_id}) : db.execute(first);
    if (page.rows.empty()) break;
    last_id = page.rows.back()[0];
    std::vector<MIRLRecord> records;
    records.reserve(page.rows.size());
    for (const Row& row : page.rows) {
      if (auto record = record_from_row(row)) records.push_back(std::move(*record));
    }
    page.rows.clear();
    project_records(db, records);
  }
  identity_resolution::apply_identity_merges(db);
  // The nodes and edges the rebuild updated were noted and left (see
  // settle_crossings): the crossings are found again at once, in one pass
  // over the edges.
  recount_crossings(db);
  db.execute("insert or replace into knowledge_graph_meta (key, value) values ('projection_version', ?)",
             {PROJECTION_VERSION});
}

// The per-record context of one projection, with its two operations.
class RecordProjection {
 public:
  // The node and episode writes go to `db` at once; the edge, link and term
  // rows into `out`, for the caller to write.
  RecordProjection(Connection& db, const MIRLRecord& record, const BatchMap& batch, TouchedNodes* touched,
                   SourceRows& out)
      : db_(db), record_(record), batch_(batch), touched_(touched), out_(out) {}

  void run();

 private:
  std::optional<std::string> reference(const Value* value, bool literal = false);
  std::optional<std::string> ref(const Value* value) { return reference(value); }
  void edge(const std::optional<std::string>& src, std::string_view predicate, const std::optional<std::string>& dst,
            std::string_view edge_kind, const Value& extra = Value::object());
  void link_node(const std::string& node_id) {
    for (const std::string& episode : episode_ids_) out_.node_links.push_back({node_id, episode, record_.id});
  }
  void term(std::string_view node_id, const Value& term, std::string_view term_kind) {
    _node_term_rows(node_id, term, term_kind, record_, out_.terms);
  }
  void touch(const std::string& node_id) {
    if (touched_) touched_->push_back(node_id);
  }

  Connection& db_;
  const MIRLRecord& record_;
  const BatchMap& batch_;
  TouchedNodes* touched_;
  SourceRows& out_;
  std::optional<std::string> agent_id_;
  std::vector<std::string> episode_ids_;
  std::string epistemic_basis_;
};

std::optional<std::string> RecordProjection::reference(const Value* value, bool literal) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::string text = py::strip(_text_form(*value));
  if (text.empty()) return std::nullopt;
  std::string node_id, kind, label;
  if (literal || text.find(':') == std::string::npos) {
    node_id = _value_node_id(text_of(record_.ns), text_of(record_.scope), text);
    kind = "value";
    label = text;
  } else {
    node_id = text;
    if (FoundRecord target = _find_record(db_, batch_, text)) {
      kind = _kind_name(target->kind);
      label = _record_label(*target);
    } else {
      kind = _kind_from_id(text);
      label = _label_from_id(text);
    }
  }
  const bool synthetic = node_id != record_.id;
  // A record that references itself keeps the full node its projection has
  // just written; the reference's bare properties would replace them.
  if (synthetic) {
    Value properties = Value::object();
    properties["reference"] = text;
    _upsert_node(db_, NodeWrite{node_id, kind, label, record_, agent_id_, properties, true});
    touch(node_id);
  }
  if (_safe_reference_term(kind, label)) term(node_id, Value(label), "reference");
  link_node(node_id);
  return node_id;
}

void RecordProjection::edge(const std::optional<std::string>& src, std::string_view predicate,
                            const std::optional<std::string>& dst, std::string_view edge_kind, const Value& extra) {
  if (!src || src->empty() || !dst || dst->empty() || *src == *dst) return;
  const std::string family = predicate_family(predicate, edge_kind);
  const std::string kind = edge_kind == "semantic" && family != "semantic" ? family : std::string(edge_kind);
  const std::string id = _edge_id(record_.id, *src, predicate, *dst, kind);
  Value properties = Value::object();
  properties["semantic_family"] = family;
  properties["epistemic_basis"] = epistemic_basis_;
  for (auto it = extra.begin(); it != extra.end(); ++it) properties[it.key()] = it.value();
  const std::string_view status = m::status_value(record_.status);
  const bool expired = contains(CURRENT_EXCLUDED_STATUSES, status);
  out_.edges.push_back({id, *src, *dst, predicate.empty() ? std::string_view("related_to") : predicate, kind,
                        nullable(record_.ns), nullable(record_.scope), status, record_.conf, nullable(record_.t0),
                        nullable(record_.t1), nullable(record_.created_at), nullable(record_.updated_at),
                        expired ? nullable(record_.updated_at) : SqlValue(),
                        agent_id_ ? SqlValue(*agent_id_) : SqlValue(), record_.id, _json(properties)});
  for (const std::string& episode : episode_ids_) out_.edge_links.push_back({id, episode});
}

void RecordProjection::run() {
  const MIRLRecord& r = record_;
  const std::string& rid = r.id;
  const Value& a = r.attrs;
  // 1-4. Agent, label, facets, basis, properties.
  agent_id_ = _record_agent(db_, r, batch_);
  const std::string label = _record_label(r);
  const Value facets = _record_facets(r);
  epistemic_basis_ = std::string(_epistemic_basis(r));
  Value properties = Value::object();
  properties["record_kind"] = std::string(m::kind_value(r.kind));
  Value attrs_copy = a;
  if (attrs_copy.is_object()) attrs_copy.erase("content");
  properties["attrs"] = std::move(attrs_copy);
  properties["ext"] = r.ext;
  properties["facets"] = facets;
  properties["epistemic_basis"] = epistemic_basis_;
  if (r.kind == RecordKind::RAW) properties["content_preview"] = _truncate(text_or_empty(get(a, "content")), 240);
  // 5-7. The record's own node, its terms, its episodes.
  _upsert_node(db_, NodeWrite{rid, _kind_name(r.kind), label, r, agent_id_, properties, false});
  for (const auto& [text, term_kind] : _record_graph_terms(r, label)) term(rid, Value(text), term_kind);
  episode_ids_ = _episode_ids(db_, r, batch_, agent_id_);
  link_node(rid);
  // 8. The agent node.
  std::optional<std::string> agent_node;
  if (agent_id_ && !agent_id_->empty()) {
    agent_node = _agent_node_id(agent_id_);
    Value agent_properties = Value::object();
    agent_properties["agent_id"] = *agent_id_;
    _upsert_node(db_, NodeWrite{*agent_node, "agent", *agent_id_, r, agent_id_, agent_properties, true});
    // Left as it is when it already holds these values.
    db_.execute(
        "update knowledge_nodes set kind = 'agent', label = ?1, status = ?2, confidence = 1, valid_from = null, "
        "valid_to = null, agent_id = ?1, source_record_id = null, synthetic = 1, properties_json = ?3 where id = ?4 "
        "and (kind is not 'agent' or label is not ?1 or status is not ?2 or confidence is not 1 or valid_from is not "
        "null or valid_to is not null or agent_id is not ?1 or source_record_id is not null or synthetic is not 1 or "
        "properties_json is not ?3)",
        {*agent_id_, m::status_value(m::Status::ASSERTED), _json(agent_properties), *agent_node});
    term(*agent_node, Value(*agent_id_), "agent");
    link_node(*agent_node);
    touch(*agent_node);
    edge(agent_node, "contributed", rid, "provenance");
  }
  // 9. Provenance and evidence.
  for (const std::string& item : r.prov) {
    const Value v = item;
    edge(rid, "provenance", ref(&v), "provenance");
  }
  for (const std::string& item : r.evidence) {
    const Value v = item;
    edge(rid, "evidence", ref(&v), "provenance");
  }
  // 10. Edges by record kind.
  switch (r.kind) {
    case RecordKind::CLM: {
      const auto subject = ref(get(a, "subject"));
      const Value* object_value = get(a, "object");
      const bool id_like = object_value && object_value->is_string() &&
                           object_value->get_ref<const std::string&>().find(':') != std::string::npos;
      const auto object = reference(object_value, !id_like);
      const std::string predicate = text_or(get(a, "predicate"), "asserts");
      edge(rid, "about", subject, "grounding");
      edge(rid, "object", object, "grounding");
      Value extra = Value::object();
      extra["claim_id"] = rid;
      extra["facets"] = facets;
      edge(subject, predicate, object, "semantic", extra);
      break;
    }
    case RecordKind::REL: {
      const auto src = ref(get(a, "src"));
      const auto dst = ref(get(a, "dst"));
      const std::string predicate = text_or(get(a, "predicate"), "related_to");
      edge(rid, "subject", src, "grounding");
      edge(rid, "object", dst, "grounding");
      Value extra = Value::object();
      extra["relation_id"] = rid;
      extra["facets"] = facets;
      edge(src, predicate, dst, "semantic", extra);
      break;
    }
    case RecordKind::EVT: {
      const auto actor = ref(else_(get(a, "actor"), get(a, "subject")));
      const Value* object_value = get(a, "object");
      const auto target = reference(object_value, !(object_value && object_value->is_string()));
      edge(actor, "participated_in", rid, "semantic");
      edge(rid, "object", target, "semantic");
      break;
    }
    case RecordKind::STA: {
      const auto target = ref(else_(get(a, "target"), get(a, "subject")));
      edge(target, "has_state", rid, "semantic");
      break;
    }
    case RecordKind::SPAN: edge(rid, "excerpt_of", ref(get(a, "raw_id")), "provenance"); break;
    case RecordKind::PROV: {
      const auto entity = ref(get(a, "entity"));
      edge(agent_node ? agent_node : std::optional<std::string>(rid), text_or(get(a, "activity"), "produced"), entity,
           "provenance");
      break;
    }
    case RecordKind::FLOW: {
      const auto src = ref(get(a, "src"));
      const std::string predicate = text_or(get(a, "predicate"), "flows_to");
      const auto dst = ref(get(a, "dst"));
      edge(src, predicate, dst, "semantic");
      break;
    }
    default: break;
  }
  // 11. Facet edges.
  for (auto it = facets.begin(); it != facets.end(); ++it) {
    const FacetPredicate* facet = nullptr;
    for (const FacetPredicate& f : _FACET_PREDICATES) {
      if (f.facet == it.key()) facet = &f;
    }
    if (!facet) continue;
    const Value& value = it.value();
    bool is_reference = false;
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      is_reference = batch_.contains(text) || _prefix_kind(py::lower(text.substr(0, text.find(':')))).has_value();
    }
    Value extra = Value::object();
    extra["canonical_predicate"] = std::string(facet->predicate);
    edge(rid, facet->facet, reference(&value, !is_reference), "facet", extra);
  }
  // 12. Epistemic links, then "supersedes".
  static constexpr std::array<std::string_view, 7> kLinkPredicates = {
      "contradicts", "corroborates", "derived_from", "refutes", "supports", "unverified_by", "supersedes"};
  for (std::string_view predicate : kLinkPredicates) {
    const Value* source = else_(get(r.ext, predicate), get(a, predicate));
    if (!source) continue;
    const std::string family = predicate_family(predicate);
    for (const std::string& item : _reference_values(*source)) {
      const Value v = item;
      edge(rid, predicate, ref(&v), family);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

namespace {

// The graph's row counts, kept as it changes so that a namespace's totals
// are read from a few rows instead of counted over its indexes: nodes by
// namespace, scope, kind and status; edges not expired by namespace, scope
// and status; episodes, and their distinct (episode, node) links, by the
// episode's namespace, scope and status. Triggers keep them, so every writer
// of the tables (the projection, its rebuild, a deletion, another program's
// plain SQL) keeps them exact. Buckets whose count falls to zero stay as rows
// of zero.
//
// Every trigger that changes a count runs after its row is written: a
// trigger that runs before may belong to a row that is then ignored (`insert
// or ignore`, an upsert's conflict, `update or ignore`). A write that
// overwrites a row by a conflict (`insert or replace`, `update or replace`)
// deletes that row without its delete triggers unless the writing connection
// turned recursive triggers on, which another program does not: so before
// each insert, and each update of a key, the stored rows that hold the key
// are noted in knowledge_count_pending (every note of the table cleared
// first, so it holds at most the notes of the row in flight), and after the
// write the notes that are left are the rows it overwrote, which leave the
// counts. A delete trigger takes its row's note away, so a connection with
// recursive triggers on counts the overwritten row once.
constexpr storage::KeptSchema kViewCountTables[] = {
    {"knowledge_node_counts",
     "create table if not exists knowledge_node_counts (ns text not null, scope text not null, kind text not null, "
     "status text not null, n integer not null, primary key (ns, scope, kind, status)) without rowid"},
    {"knowledge_edge_counts",
     "create table if not exists knowledge_edge_counts (ns text not null, scope text not null, status text not null, "
     "n integer not null, primary key (ns, scope, status)) without rowid"},
    {"knowledge_episode_counts",
     "create table if not exists knowledge_episode_counts (ns text not null, scope text not null, status text not "
     "null, episodes integer not null, links integer not null, primary key (ns, scope, status)) without rowid"},
    // For the whole graph's statistics: edges not expired by predicate and
    // status; distinct (node, normalized term, term kind, source record) of
    // the term rows (a term of several tokens counts once) by term kind;
    // active episodes by non-empty source.
    {"knowledge_edge_predicate_counts",
     "create table if not exists knowledge_edge_predicate_counts (predicate text not null, status text not null, n "
     "integer not null, primary key (predicate, status)) without rowid"},
    {"knowledge_term_counts",
     "create table if not exists knowledge_term_counts (term_kind text not null primary key, n integer not null) "
     "without rowid"},
    {"knowledge_source_counts",
     "create table if not exists knowledge_source_counts (source_ref text not null primary key, n integer not null) "
     "without rowid"},
    // The rows a write in flight may overwrite: `tab` names the table ('n'
    // nodes, 'e' edges, 'p' episodes, 'l' links), `k` the written row's key
    // (a link's node), `oid` the stored row's id (a link's episode), `sub` a
    // link's record; then the stored row's bucket and whether it counts.
    {"knowledge_count_pending",
     "create table if not exists knowledge_count_pending (tab text not null, k text not null, oid text not null, sub "
     "text not null, ns text, scope text, kind text, status text, live integer)"},
    // The edges that cross, with their ends and namespace: both ends
    // stored, and one stored under another namespace or scope than the
    // edge, or both of the people (agents and persons); and the edges with
    // an end not stored (rows of another program, or left so by a node
    // deleted or given another id by one). An agent's or a person's
    // page reads its edges from here instead of stepping all it wrote or all
    // that name it. `far` says whether both ends are stored elsewhere: 2
    // both under another namespace than the edge, 1 both under another
    // namespace or scope (not both under another namespace), 3 an end not
    // stored at all, else 0; the listing counts such edges, which no end of
    // theirs brings to a page (or that no page can draw), from its index.
    {"knowledge_edge_crossings",
     "create table if not exists knowledge_edge_crossings (edge_id text primary key, src_id text not null, dst_id "
     "text not null, ns text not null, far integer not null default 0) without rowid"},
    {"idx_knowledge_edge_crossings_src",
     "create index if not exists idx_knowledge_edge_crossings_src on knowledge_edge_crossings (src_id, ns)"},
    {"idx_knowledge_edge_crossings_dst",
     "create index if not exists idx_knowledge_edge_crossings_dst on knowledge_edge_crossings (dst_id, ns)"},
    {"idx_knowledge_edge_crossings_far",
     "create index if not exists idx_knowledge_edge_crossings_far on knowledge_edge_crossings (ns, far) where far > "
     "0"},
    // The nodes whose edges' crossings may have changed since they were
    // found (a node stored, moved to another namespace or scope, made or
    // unmade one of the people, given another id, deleted): the kept crossings are exact for
    // every edge with no end here, and those at a node here are found again
    // from what is stored, when read and when the node is settled (see
    // settle_crossings). A node's write notes it here, one row, instead of
    // finding again every edge of the node, so a bulk move of nodes with
    // many edges costs about what the move costs.
    // (`side` and `after` say how far a settling of the node got: its
    // edges from it (side 0), then to it (side 1), by rowid.)
    {"knowledge_crossing_dirty",
     "create table if not exists knowledge_crossing_dirty (node_id text primary key, side integer not null default "
     "0, after integer not null default 0) without rowid"},
    // Likewise the edges given other ends, another namespace or scope, or
    // another id by an update, whose crossings are found again when read
    // and when settled.
    {"knowledge_crossing_dirty_edges",
     "create table if not exists knowledge_crossing_dirty_edges (edge_id text primary key) without rowid"},
    // The ids of the episodes that links (of nodes or edges) name and no
    // stored episode holds: an episode deleted or renamed under its links,
    // links written before their episode. What such links hold is out of
    // the current view, and the listing's counts find it from here rather
    // than from every link. It may name a few more (an id whose links went
    // since): its readers pass over ids that are stored.
    {"knowledge_missing_episodes",
     "create table if not exists knowledge_missing_episodes (id text primary key) without rowid"},
    // The ids of the nodes that links of episodes name and no stored node
    // holds: links written before their node or to a node never stored
    // (noted by the link's write), and a node deleted or given another id
    // under its links (noted in knowledge_crossing_dirty by its write, one
    // row as for its edges, and kept here when it is settled). The links of
    // an active episode count in its bucket's `links` whatever they name;
    // the listing takes off those to nodes not stored, which no page sends,
    // found from here and from the noted nodes. It may name a few more (an
    // id stored again, or whose links went since): its readers pass over
    // ids that are stored.
    {"knowledge_missing_nodes",
     "create table if not exists knowledge_missing_nodes (id text primary key) without rowid"},
};

// The notes of table `tab` cleared.
#define KG_PENDING "knowledge_count_pending"
#define KG_PENDING_CLEAR(tab) KEPT_NOTES_CLEAR(KG_PENDING, tab)
#define KG_NOTE_COLUMNS "k, oid, sub, ns, scope, kind, status, live"

// The tables of buckets (see KEPT_ADD).
#define KG_NODES "knowledge_node_counts (ns, scope, kind, status, n)"
#define KG_EDGES "knowledge_edge_counts (ns, scope, status, n)"
#define KG_PREDICATES "knowledge_edge_predicate_counts (predicate, status, n)"
#define KG_EPISODES "knowledge_episode_counts (ns, scope, status, episodes, links)"
#define KG_EPISODE_ADD "episodes = episodes + excluded.episodes, links = links + excluded.links"
#define KG_TERMS "knowledge_term_counts (term_kind, n)"
#define KG_SOURCES "knowledge_source_counts (source_ref, n)"

// Nodes: `d` added to the bucket of row `r`.
#define KG_NODE_BUMP(r, d) KEPT_ADD(KG_NODES, r ".ns, " r ".scope, " r ".kind, " r ".status, " d, KEPT_N) ";"
// The stored node that holds new.id, noted (for an update of the id, the
// row that holds the new id is another row).
#define KG_NODE_NOTE                                                                                     \
  KEPT_NOTE(KG_PENDING, "n", KG_NOTE_COLUMNS, "new.id, o.id, '', o.ns, o.scope, o.kind, o.status, 1",      \
            "knowledge_nodes", "o.id = new.id")
// The noted nodes that the write overwrote leave their buckets. (Each
// noted row by itself, without a grouping: the notes are those of one row
// in flight, a few at most, and a grouping would sort them at every write.)
#define KG_NODE_OVERWRITTEN                                                                                \
  KEPT_LEAVE(KG_NODES, "p.ns, p.scope, p.kind, p.status, -1", KG_PENDING " p", "p.tab = 'n' and p.k = new.id", \
             KEPT_N) " " KG_PENDING_CLEAR("n")

// Edges (those not expired count).
#define KG_EDGE_BUMP(r, d)                                                                                  \
  KEPT_ADD_WHERE(KG_EDGES, r ".ns, " r ".scope, " r ".status, " d, r ".expired_at is null", KEPT_N)         \
  "; " KEPT_ADD_WHERE(KG_PREDICATES, r ".predicate, " r ".status, " d, r ".expired_at is null", KEPT_N) ";"
#define KG_EDGE_NOTE                                                                                      \
  KEPT_NOTE(KG_PENDING, "e", KG_NOTE_COLUMNS,                                                             \
            "new.id, o.id, '', o.ns, o.scope, o.predicate, o.status, o.expired_at is null", "knowledge_edges", \
            "o.id = new.id")
#define KG_EDGE_OVERWRITTEN                                                                                    \
  KEPT_LEAVE(KG_EDGES, "p.ns, p.scope, p.status, -1", KG_PENDING " p", "p.tab = 'e' and p.k = new.id and p.live", \
             KEPT_N)                                                                                                \
  " " KEPT_LEAVE(KG_PREDICATES, "p.kind, p.status, -1", KG_PENDING " p", "p.tab = 'e' and p.k = new.id and p.live", \
                 KEPT_N) " " KG_PENDING_CLEAR("e")

// The episode `id` noted missing when links name it (on its delete, or
// when it leaves the id), and the episode `id` no longer missing.
#define KG_EPISODE_LINKED(id)                                                                                     \
  "(exists (select 1 from knowledge_node_episodes x where x.episode_id = " id ") or exists (select 1 from "     \
  "knowledge_edge_episodes x where x.episode_id = " id "))"
#define KG_MISSING(id, cond)                                                                                   \
  "insert into knowledge_missing_episodes (id) select " id " where " cond " and " KG_EPISODE_LINKED(id)          \
  " on conflict do nothing;"
#define KG_NOT_MISSING(id) "delete from knowledge_missing_episodes where id = " id ";"
// The episode a link written names, noted when it is not stored.
#define KG_LINK_MISSING(id)                                                                                     \
  "insert into knowledge_missing_episodes (id) select " id " where not exists (select 1 from knowledge_episodes " \
  "where id = " id ") on conflict do nothing;"

// The node a link written names, noted when it is not stored.
#define KG_LINK_NODE_MISSING(id)                                                                              \
  "insert into knowledge_missing_nodes (id) select " id " where not exists (select 1 from knowledge_nodes where " \
  "id = " id ") on conflict do nothing;"

// Episodes, each with the distinct nodes linked to it.
#define KG_EPISODE_LINKS(id) \
  "(select count(distinct x.node_id) from knowledge_node_episodes x where x.episode_id = " id ")"
#define KG_EPISODE_BUMP(r, d)                                                                                   \
  KEPT_ADD(KG_EPISODES, r ".ns, " r ".scope, " r ".status, " d ", " d " * " KG_EPISODE_LINKS(r ".id"),          \
           KG_EPISODE_ADD) "; " KG_SOURCE_BUMP(r ".source_ref", d, r ".status")
// An active episode of a non-empty source: `d` added to the source's count.
#define KG_SOURCE_BUMP(source, d, status)                                                                          \
  KEPT_ADD_WHERE(KG_SOURCES, source ", " d, status " = 'active' and " source " is not null and " source " <> ''", \
                 KEPT_N) ";"
// The stored episodes that hold new.id or new.source_record_id (both are
// keys), other than the row `self` names.
#define KG_EPISODE_NOTE(self)                                                                               \
  KEPT_NOTE(KG_PENDING, "p", KG_NOTE_COLUMNS, "new.id, o.id, '', o.ns, o.scope, o.source_ref, o.status, 1",    \
            "knowledge_episodes", "(o.id = new.id or o.source_record_id = new.source_record_id) and " self)
#define KG_EPISODE_OVERWRITTEN                                                                                 \
  KEPT_LEAVE(KG_EPISODES, "p.ns, p.scope, p.status, -1, -" KG_EPISODE_LINKS("p.oid"), KG_PENDING " p",         \
             "p.tab = 'p' and p.k = new.id", KG_EPISODE_ADD)                                                      \
  " " KEPT_LEAVE(KG_SOURCES, "p.kind, -1", KG_PENDING " p",                                                      \
                 "p.tab = 'p' and p.k = new.id and p.status = 'active' and p.kind is not null and p.kind <> ''",  \
                 KEPT_N)                                                                                         \
  " insert into knowledge_missing_episodes (id) select p.oid from " KG_PENDING " p where p.tab = 'p' and p.k = "   \
  "new.id and p.oid is not new.id and " KG_EPISODE_LINKED("p.oid") " on conflict do nothing; " KG_PENDING_CLEAR("p")

// Links: an (episode, node) pair counts once, in the bucket of the stored
// episode, however many rows hold it.
#define KG_LINK_BUMP(episode, d, cond)                                                                   \
  KEPT_LEAVE(KG_EPISODES, "ns, scope, status, 0, " d, "knowledge_episodes", "id = " episode " and " cond, \
             "links = links + excluded.links")
// The pair of row `r` that no other row of the link table holds.
#define KG_LINK_ALONE(r) \
  "not exists (select 1 from knowledge_node_episodes x where x.episode_id = " r ".episode_id and x.node_id = " r \
  ".node_id and x.rowid <> " r ".rowid)"
// The pair of row `r` held by no row.
#define KG_LINK_GONE(r) \
  "not exists (select 1 from knowledge_node_episodes x where x.episode_id = " r ".episode_id and x.node_id = " r \
  ".node_id)"
// A stored link with the key of new (the whole row is the key), noted.
#define KG_LINK_NOTE                                                                                        \
  KEPT_NOTE(KG_PENDING, "l", "k, oid, sub", "o.node_id, o.episode_id, o.source_record_id", "knowledge_node_episodes", \
            "o.node_id = new.node_id and o.episode_id = new.episode_id and o.source_record_id = new.source_record_id")
// Whether the write of new overwrote a link (of the same pair).
#define KG_LINK_OVERWROTE                                                                                      \
  "exists (select 1 from knowledge_count_pending p where p.tab = 'l' and p.k = new.node_id and p.oid = "     \
  "new.episode_id and p.sub = new.source_record_id)"
#define KG_LINK_KEY_CHANGED \
  "(old.node_id is not new.node_id or old.episode_id is not new.episode_id or old.source_record_id is not new.source_record_id)"
#define KG_LINK_PAIR_CHANGED "(old.node_id is not new.node_id or old.episode_id is not new.episode_id)"

// Terms: a (node, normalized term, term kind, source record) counts once,
// in the bucket of its term kind, however many token rows hold it. (The
// look-ups step the rows of the term's source record, a handful, by the
// source index: the key's leading (node, normalized term) holds every record
// that named an agent.)
#define KG_TERM_BUMP(r, d, cond) KEPT_ADD_WHERE(KG_TERMS, r ".term_kind, " d, cond, KEPT_N) ";"
#define KG_TERM_OTHERS(r)                                                                                         \
  "(select 1 from knowledge_node_terms x where x.source_record_id = " r ".source_record_id and +x.node_id = " r \
  ".node_id and +x.normalized_term = " r ".normalized_term and +x.term_kind = " r ".term_kind"
// The term of row `r` that no other row holds, and that no row holds.
#define KG_TERM_ALONE(r) "not exists " KG_TERM_OTHERS(r) " and x.rowid <> " r ".rowid)"
#define KG_TERM_GONE(r) "not exists " KG_TERM_OTHERS(r) ")"
// A stored term row with the key of new, noted (its token in `status`).
#define KG_TERM_NOTE                                                                                         \
  KEPT_NOTE(KG_PENDING, "t", "k, oid, sub, kind, status",                                                      \
            "o.node_id, o.normalized_term, o.source_record_id, o.term_kind, o.token", "knowledge_node_terms",    \
            "o.node_id = new.node_id and o.normalized_term = new.normalized_term and o.token = new.token and "    \
            "o.term_kind = new.term_kind and o.source_record_id = new.source_record_id")
// Whether the write of new overwrote a row (of the same term).
#define KG_TERM_OVERWROTE                                                                                           \
  "exists (select 1 from knowledge_count_pending p where p.tab = 't' and p.k = new.node_id and p.oid = "          \
  "new.normalized_term and p.sub = new.source_record_id and p.kind = new.term_kind and p.status = new.token)"
#define KG_TERM_CHANGED                                                                                          \
  "(old.node_id is not new.node_id or old.normalized_term is not new.normalized_term or old.term_kind is not " \
  "new.term_kind or old.source_record_id is not new.source_record_id)"

// Whether the node on alias `n` is one of the people: an agent or a person
// (the kinds the listing puts first).
#define KG_PERSON(n) "(lower(" n ".kind) in ('agent', 'entity'))"
// Whether the edge on alias `e` crosses or has an end not stored (see
// knowledge_edge_crossings): no pair of its ends is stored that keeps it
// within its namespace and scope. (One look-up of the two ends, as for an
// edge that only crosses: the columns it compares are all "not null".)
#define KG_CROSSES(e)                                                                                             \
  "not exists (select 1 from knowledge_nodes s, knowledge_nodes d where s.id = " e ".src_id and d.id = " e        \
  ".dst_id and s.ns = " e ".ns and s.scope = " e ".scope and d.ns = " e ".ns and d.scope = " e ".scope and not (" \
  KG_PERSON("s") " and " KG_PERSON("d") "))"
// The `far` of a crossing of edge `e` (see knowledge_edge_crossings): 3
// where the two ends are not both stored.
#define KG_FAR(e)                                                                                                 \
  "coalesce((select case when s.ns <> " e ".ns and d.ns <> " e ".ns then 2 when (s.ns <> " e ".ns or s.scope <> " \
  e ".scope) and (d.ns <> " e ".ns or d.scope <> " e ".scope) then 1 else 0 end from knowledge_nodes s, "          \
  "knowledge_nodes d where s.id = " e ".src_id and d.id = " e ".dst_id), 3)"
// Node `x` noted in knowledge_crossing_dirty. (An upsert rather than "or
// ignore", which the writing statement's own conflict clause would
// override.)
// A node noted again while it was being settled is settled from the start.
#define KG_CROSSING_DIRTY(x)                                                                                  \
  "insert into knowledge_crossing_dirty (node_id, side, after) values (" x ", 0, 0) on conflict do update set " \
  "side = 0, after = 0;"
// The crossings at node `x`, stored where no node of its id was, found
// again: its edges written before it, each kept with an end not stored (or
// passed over while `x` is noted, as a node deleted or given another id
// is), now kept only where it crosses.
#define KG_CROSS_NEW(x, cond)                                                                                    \
  "delete from knowledge_edge_crossings where (src_id = " x " or dst_id = " x ") and " cond "; insert into "     \
  "knowledge_edge_crossings (edge_id, src_id, dst_id, ns, far) select e.id, e.src_id, e.dst_id, e.ns, "          \
  KG_FAR("e") " from knowledge_edges e where " cond " and (e.src_id = " x " or e.dst_id = " x ") and "            \
  KG_CROSSES("e")                                                                                                   \
  " on conflict do nothing; delete from knowledge_crossing_dirty where node_id = " x " and " cond ";"
// The crossing of edge `e` (a stored row) found again.
#define KG_RECROSS_EDGE(e)                                                                                          \
  "delete from knowledge_edge_crossings where edge_id = " e ".id; insert or ignore into knowledge_edge_crossings " \
  "(edge_id, src_id, dst_id, ns, far) select " e ".id, " e ".src_id, " e ".dst_id, " e ".ns, " KG_FAR(e)        \
  " where " KG_CROSSES(e) ";"
#define KG_NODE_CROSSING_CHANGED                                                                           \
  "(old.ns is not new.ns or old.scope is not new.scope or " KG_PERSON("old") " is not " KG_PERSON("new") ")"

constexpr storage::KeptSchema kViewCountTriggers[] = {
    // An updated edge loses its kept crossing at once and is noted (a
    // stale crossing kept for the id it takes, of a row it overwrote, is
    // passed over while it is noted).
    {"knowledge_edges_crossing_update",
     "create trigger if not exists knowledge_edges_crossing_update after update of id, src_id, dst_id, ns, scope on "
     "knowledge_edges when old.id is not new.id or old.src_id is not new.src_id or old.dst_id is not new.dst_id or "
     "old.ns is not new.ns or old.scope is not new.scope begin delete from knowledge_edge_crossings where edge_id = "
     "old.id; insert into knowledge_crossing_dirty_edges (edge_id) values (new.id) on conflict do nothing; end"},
    // A node that keeps its id is noted (one given another id is noted by
    // knowledge_nodes_count_rekey).
    {"knowledge_nodes_crossing_update",
     "create trigger if not exists knowledge_nodes_crossing_update after update of ns, scope, kind on "
     "knowledge_nodes when old.id is new.id and " KG_NODE_CROSSING_CHANGED " begin " KG_CROSSING_DIRTY("new.id")
     " end"},
    // Nodes.
    {"knowledge_nodes_count_note",
     "create trigger if not exists knowledge_nodes_count_note before insert on knowledge_nodes begin " KG_NODE_NOTE
     " end"},
    // (A node that overwrote none, as its note says, has its crossings
    // found here, while the note is still stored: its edges are those
    // written before it, few. With recursive triggers on, a replace
    // deletes the row it overwrites, and its note, first.)
    // A node that overwrote a stored one (an "insert or replace", whose
    // delete fires no trigger: the note of the row it overwrote is still
    // there) under another namespace or scope, or one of the people where the other
    // was not or the reverse, is noted for its crossings to be found again.
    // (Noted here, once the row is written, rather than before the insert:
    // an upsert or "insert or ignore" that leaves the stored row as it was
    // changes no crossing, and a write of the agent's node from another
    // namespace must not note the agent, with all its edges, every time.)
    {"knowledge_nodes_count_insert",
     "create trigger if not exists knowledge_nodes_count_insert after insert on knowledge_nodes begin "
     KG_CROSS_NEW("new.id", "not exists (select 1 from knowledge_count_pending p where p.tab = 'n' and p.k = new.id)")
     " insert into knowledge_crossing_dirty (node_id, side, after) select new.id, 0, 0 where exists (select 1 from "
     "knowledge_count_pending p where p.tab = 'n' and p.k = new.id and (p.ns is not new.ns or p.scope is not "
     "new.scope or " KG_PERSON("p") " is not " KG_PERSON("new") ")) on conflict do update set side = "
     "0, after = 0; " KG_NODE_OVERWRITTEN " " KG_NODE_BUMP("new", "1") " end"},
    // (A deleted node is noted: its edges, each with an end not stored
    // now, are found again when read and when the node is settled, so a
    // delete of many nodes with many edges costs about what it costs.)
    {"knowledge_nodes_count_delete",
     "create trigger if not exists knowledge_nodes_count_delete after delete on knowledge_nodes begin "
     KG_NODE_BUMP("old", "-1") " delete from knowledge_count_pending where tab = 'n' and oid = old.id; "
     KG_CROSSING_DIRTY("old.id") " end"},
    {"knowledge_nodes_count_rekey_note",
     "create trigger if not exists knowledge_nodes_count_rekey_note before update of id on knowledge_nodes when "
     "old.id is not new.id begin " KG_NODE_NOTE " end"},
    // A node given another id is noted at its old id (no longer stored)
    // and at the new one.
    {"knowledge_nodes_count_rekey",
     "create trigger if not exists knowledge_nodes_count_rekey after update of id on knowledge_nodes when old.id is "
     "not new.id begin " KG_NODE_OVERWRITTEN " " KG_CROSSING_DIRTY("old.id") " " KG_CROSSING_DIRTY("new.id") " end"},
    {"knowledge_nodes_count_update",
     "create trigger if not exists knowledge_nodes_count_update after update of ns, scope, kind, status on "
     "knowledge_nodes when old.ns is not new.ns or old.scope is not new.scope or old.kind is not new.kind or "
     "old.status is not new.status begin " KG_NODE_BUMP("old", "-1") " " KG_NODE_BUMP("new", "1") " end"},
    // Edges.
    {"knowledge_edges_count_note",
     "create trigger if not exists knowledge_edges_count_note before insert on knowledge_edges begin " KG_EDGE_NOTE
     " end"},
    // (Its crossing found again after an "insert or replace" too: the row
    // it overwrote had this id.)
    {"knowledge_edges_count_insert",
     "create trigger if not exists knowledge_edges_count_insert after insert on knowledge_edges begin "
     KG_EDGE_OVERWRITTEN " " KG_EDGE_BUMP("new", "1") " " KG_RECROSS_EDGE("new") " end"},
    {"knowledge_edges_count_delete",
     "create trigger if not exists knowledge_edges_count_delete after delete on knowledge_edges begin "
     KG_EDGE_BUMP("old", "-1") " delete from knowledge_count_pending where tab = 'e' and oid = old.id; delete from "
     "knowledge_edge_crossings where edge_id = old.id; end"},
    {"knowledge_edges_count_rekey_note",
     "create trigger if not exists knowledge_edges_count_rekey_note before update of id on knowledge_edges when "
     "old.id is not new.id begin " KG_EDGE_NOTE " end"},
    {"knowledge_edges_count_rekey",
     "create trigger if not exists knowledge_edges_count_rekey after update of id on knowledge_edges when old.id is "
     "not new.id begin " KG_EDGE_OVERWRITTEN " end"},
    {"knowledge_edges_count_update",
     "create trigger if not exists knowledge_edges_count_update after update of ns, scope, predicate, status, "
     "expired_at on knowledge_edges when old.ns is not new.ns or old.scope is not new.scope or old.predicate is not "
     "new.predicate or old.status is not new.status or (old.expired_at is null) <> (new.expired_at is null) begin " KG_EDGE_BUMP("old", "-1") " " KG_EDGE_BUMP(
         "new", "1") " end"},
    // Links.
    {"knowledge_node_episodes_count_note",
     "create trigger if not exists knowledge_node_episodes_count_note before insert on knowledge_node_episodes begin "
     KG_LINK_NOTE " end"},
    {"knowledge_node_episodes_count_insert",
     "create trigger if not exists knowledge_node_episodes_count_insert after insert on knowledge_node_episodes "
     "begin " KG_LINK_BUMP("new.episode_id", "1", KG_LINK_ALONE("new") " and not " KG_LINK_OVERWROTE) " "
     KG_PENDING_CLEAR("l") " " KG_LINK_MISSING("new.episode_id") " " KG_LINK_NODE_MISSING("new.node_id") " end"},
    {"knowledge_node_episodes_count_delete",
     "create trigger if not exists knowledge_node_episodes_count_delete after delete on knowledge_node_episodes "
     "begin " KG_LINK_BUMP("old.episode_id", "-1", KG_LINK_GONE("old")) " delete from knowledge_count_pending where "
     "tab = 'l' and k = old.node_id and oid = old.episode_id and sub = old.source_record_id; end"},
    {"knowledge_node_episodes_count_rekey_note",
     "create trigger if not exists knowledge_node_episodes_count_rekey_note before update of node_id, episode_id, "
     "source_record_id on knowledge_node_episodes when " KG_LINK_KEY_CHANGED " begin " KG_LINK_NOTE " end"},
    {"knowledge_node_episodes_count_update",
     "create trigger if not exists knowledge_node_episodes_count_update after update of node_id, episode_id, "
     "source_record_id on knowledge_node_episodes when " KG_LINK_KEY_CHANGED " begin "
     KG_LINK_BUMP("old.episode_id", "-1", KG_LINK_PAIR_CHANGED " and " KG_LINK_GONE("old")) " "
     KG_LINK_BUMP("new.episode_id", "1", KG_LINK_PAIR_CHANGED " and " KG_LINK_ALONE("new") " and not "
                  KG_LINK_OVERWROTE) " " KG_PENDING_CLEAR("l") " " KG_LINK_MISSING("new.episode_id") " "
     KG_LINK_NODE_MISSING("new.node_id") " end"},
    {"knowledge_edge_episodes_count_insert",
     "create trigger if not exists knowledge_edge_episodes_count_insert after insert on knowledge_edge_episodes "
     "begin " KG_LINK_MISSING("new.episode_id") " end"},
    {"knowledge_edge_episodes_count_update",
     "create trigger if not exists knowledge_edge_episodes_count_update after update of episode_id on "
     "knowledge_edge_episodes begin " KG_LINK_MISSING("new.episode_id") " end"},
    // Terms.
    {"knowledge_node_terms_count_note",
     "create trigger if not exists knowledge_node_terms_count_note before insert on knowledge_node_terms begin "
     KG_TERM_NOTE " end"},
    {"knowledge_node_terms_count_insert",
     "create trigger if not exists knowledge_node_terms_count_insert after insert on knowledge_node_terms begin "
     KG_TERM_BUMP("new", "1", KG_TERM_ALONE("new") " and not " KG_TERM_OVERWROTE) " " KG_PENDING_CLEAR("t") " end"},
    {"knowledge_node_terms_count_delete",
     "create trigger if not exists knowledge_node_terms_count_delete after delete on knowledge_node_terms begin "
     KG_TERM_BUMP("old", "-1", KG_TERM_GONE("old")) " " KG_PENDING_CLEAR("t") " end"},
    {"knowledge_node_terms_count_rekey_note",
     "create trigger if not exists knowledge_node_terms_count_rekey_note before update of node_id, normalized_term, "
     "token, term_kind, source_record_id on knowledge_node_terms begin " KG_TERM_NOTE " end"},
    {"knowledge_node_terms_count_update",
     "create trigger if not exists knowledge_node_terms_count_update after update of node_id, normalized_term, "
     "token, term_kind, source_record_id on knowledge_node_terms when " KG_TERM_CHANGED " begin "
     KG_TERM_BUMP("old", "-1", KG_TERM_GONE("old")) " "
     KG_TERM_BUMP("new", "1", KG_TERM_ALONE("new") " and not " KG_TERM_OVERWROTE) " " KG_PENDING_CLEAR("t") " end"},
    // Episodes.
    {"knowledge_episodes_count_note",
     "create trigger if not exists knowledge_episodes_count_note before insert on knowledge_episodes begin "
     KG_EPISODE_NOTE("1") " end"},
    {"knowledge_episodes_count_insert",
     "create trigger if not exists knowledge_episodes_count_insert after insert on knowledge_episodes begin "
     KG_EPISODE_OVERWRITTEN " " KG_EPISODE_BUMP("new", "1") " " KG_NOT_MISSING("new.id") " end"},
    {"knowledge_episodes_count_delete",
     "create trigger if not exists knowledge_episodes_count_delete after delete on knowledge_episodes begin "
     KG_EPISODE_BUMP("old", "-1") " delete from knowledge_count_pending where tab = 'p' and oid = old.id; "
     KG_MISSING("old.id", "1") " end"},
    {"knowledge_episodes_count_rekey_note",
     "create trigger if not exists knowledge_episodes_count_rekey_note before update of id, source_record_id on "
     "knowledge_episodes when old.id is not new.id or old.source_record_id is not new.source_record_id begin "
     KG_EPISODE_NOTE("o.rowid <> old.rowid") " end"},
    {"knowledge_episodes_count_rekey",
     "create trigger if not exists knowledge_episodes_count_rekey after update of id, source_record_id on "
     "knowledge_episodes when old.id is not new.id or old.source_record_id is not new.source_record_id begin "
     KG_EPISODE_OVERWRITTEN " end"},
    {"knowledge_episodes_count_update",
     "create trigger if not exists knowledge_episodes_count_update after update of id, ns, scope, status, source_ref "
     "on knowledge_episodes when old.id is not new.id or old.ns is not new.ns or old.scope is not new.scope or "
     "old.status is not new.status or old.source_ref is not new.source_ref begin " KG_EPISODE_BUMP("old", "-1") " "
     KG_EPISODE_BUMP("new", "1") " " KG_MISSING("old.id", "old.id is not new.id") " delete from "
     "knowledge_missing_episodes where id = new.id and old.id is not new.id; end"},
};

// Triggers of earlier forms of the counts, dropped when the counts are made
// again.
constexpr const char* kRetiredViewCountTriggers[] = {
    "knowledge_edges_count_replace", "knowledge_episodes_count_update_before", "knowledge_episodes_count_update_after",
    "knowledge_nodes_crossing_insert", "knowledge_edges_crossing_insert", "knowledge_edges_crossing_delete",
    "knowledge_nodes_crossing_delete", "knowledge_nodes_crossing_rekey"};

#undef KG_PENDING
#undef KG_PENDING_CLEAR
#undef KG_NOTE_COLUMNS
#undef KG_NODE_BUMP
#undef KG_NODE_NOTE
#undef KG_NODE_OVERWRITTEN
#undef KG_EDGE_BUMP
#undef KG_EDGE_NOTE
#undef KG_EDGE_OVERWRITTEN
#undef KG_EPISODE_LINKS
#undef KG_EPISODE_LINKED
#undef KG_MISSING
#undef KG_NOT_MISSING
#undef KG_LINK_MISSING
#undef KG_LINK_NODE_MISSING
#undef KG_EPISODE_BUMP
#undef KG_EPISODE_NOTE
#undef KG_EPISODE_OVERWRITTEN
#undef KG_LINK_BUMP
#undef KG_TERM_BUMP
#undef KG_TERM_OTHERS
#undef KG_TERM_ALONE
#undef KG_TERM_GONE
#undef KG_TERM_NOTE
#undef KG_TERM_OVERWROTE
#undef KG_TERM_CHANGED
#undef KG_SOURCE_BUMP
#undef KG_LINK_ALONE
#undef KG_LINK_GONE
#undef KG_LINK_NOTE
#undef KG_LINK_OVERWROTE
#undef KG_LINK_KEY_CHANGED
#undef KG_LINK_PAIR_CHANGED
#undef KG_NODE_CROSSING_CHANGED
#undef KG_CROSSING_DIRTY
#undef KG_CROSS_NEW

// The crossing of the edge whose id is bound, found again from what is stored.
constexpr const char* kCrossingRecheck[] = {
    "delete from knowledge_edge_crossings where edge_id = ?",
    "insert or ignore into knowledge_edge_crossings (edge_id, src_id, dst_id, ns, far) select e.id, e.src_id, "
    "e.dst_id, e.ns, " KG_FAR("e") " from knowledge_edges e where e.id = ? and " KG_CROSSES("e"),
};
// The episodes that links name and no stored episode holds, as a count of
// what is stored finds them.
constexpr const char* kMissingEpisodesCount =
    "select x.episode_id as id from knowledge_node_episodes x where not exists (select 1 from knowledge_episodes e "
    "where e.id = x.episode_id) union select x.episode_id from knowledge_edge_episodes x where not exists (select 1 "
    "from knowledge_episodes e where e.id = x.episode_id)";
// The nodes that links name and no stored node holds, as a count of what
// is stored finds them.
constexpr const char* kMissingNodesCount =
    "select distinct x.node_id as id from knowledge_node_episodes x where not exists (select 1 from knowledge_nodes "
    "n where n.id = x.node_id)";
// The ids of settled nodes (their list follows each head) kept among the
// missing nodes where links name them and no node of theirs is stored, and
// taken away otherwise; the second alone keeps those of a count's snapshot.
constexpr const char* kMissingNodesSettle[] = {
    "delete from knowledge_missing_nodes where id in ",
    "insert or ignore into knowledge_missing_nodes (id) select distinct x.node_id from knowledge_node_episodes x "
    "where not exists (select 1 from knowledge_nodes n where n.id = x.node_id) and x.node_id in ",
};
// Every crossing as a count of what is stored finds it, and as kept.
constexpr const char* kCrossingCount =
    "select e.id as edge_id, e.src_id, e.dst_id, e.ns, " KG_FAR("e") " as far from knowledge_edges e where "
    KG_CROSSES("e");
constexpr const char* kCrossingKept = "select edge_id, src_id, dst_id, ns, far from knowledge_edge_crossings";
// The crossings as they are while some nodes or edges are noted dirty:
// those kept of edges not noted with no end noted, the edges with an end
// noted that cross, and the noted edges with no end noted that cross. (A
// reader's terms on the ends reach into every arm: the second steps the
// edges at the ends it asks for, by the end indexes, its namespace being
// `+e.ns`, whose index would step the whole namespace; the third steps
// the noted edges, fewer than an agent's.)
#define KG_END_NOTED(e, end) "exists (select 1 from knowledge_crossing_dirty d where d.node_id = " e "." end ")"
constexpr const char* kCrossingWhileDirty =
    "(select k.edge_id as edge_id, k.src_id as src_id, k.dst_id as dst_id, k.ns as ns, k.far as far from "
    "knowledge_edge_crossings k where not " KG_END_NOTED("k", "src_id") " and not " KG_END_NOTED("k", "dst_id")
    " and not exists (select 1 from knowledge_crossing_dirty_edges de where de.edge_id = k.edge_id) union all "
    "select e.id, e.src_id, e.dst_id, +e.ns, " KG_FAR("e") " from knowledge_edges e where ("
    KG_END_NOTED("e", "src_id") " or " KG_END_NOTED("e", "dst_id") ") and " KG_CROSSES("e") " union all select "
    "e.id, e.src_id, e.dst_id, +e.ns, " KG_FAR("e") " from "
    "knowledge_crossing_dirty_edges de cross join knowledge_edges e on e.id = de.edge_id where not "
    KG_END_NOTED("e", "src_id") " and not " KG_END_NOTED("e", "dst_id") " and " KG_CROSSES("e") ")";
#undef KG_END_NOTED
// Whether a node or an edge is noted.
constexpr const char* kAnyNoted =
    "select exists (select 1 from knowledge_crossing_dirty) or exists (select 1 from knowledge_crossing_dirty_edges)";
// A run of a noted node's edges settled, by side (its edges from it, then
// to it): the node ?1, the rowids after ?2 up to ?3. Every kept crossing at
// a node is of one of its edges as stored (a write that changes an edge's
// ends, namespace, scope or id, or deletes it, takes its crossing away at
// once; a row overwritten by another id is noted as that id): so the run's
// edges that no longer cross lose their crossing, and those that cross
// are kept, once.
#define KG_SETTLE_RUN(end)                                                                                          \
  {"delete from knowledge_edge_crossings where edge_id in (select e.id from knowledge_edges e where e." end          \
   " = ?1 and e.rowid > ?2 and e.rowid <= ?3 and not " KG_CROSSES("e") ")",                                         \
   "insert or replace into knowledge_edge_crossings (edge_id, src_id, dst_id, ns, far) select e.id, e.src_id, "    \
   "e.dst_id, e.ns, " KG_FAR("e") " from knowledge_edges e where e." end " = ?1 and e.rowid > ?2 and e.rowid <= "  \
   "?3 and " KG_CROSSES("e"),                                                                                       \
   "select rowid from knowledge_edges where " end " = ?1 and rowid > ?2 order by rowid limit 1 offset ?3",          \
   "select count(*) from knowledge_edges where " end " = ?1 and rowid > ?2"}
constexpr const char* kSettleRun[2][4] = {KG_SETTLE_RUN("src_id"), KG_SETTLE_RUN("dst_id")};
#undef KG_SETTLE_RUN

#undef KG_CROSSES
#undef KG_FAR
#undef KG_PERSON
#undef KG_RECROSS
#undef KG_RECROSS_EDGE

// What the kept counts and crossings say, in the form a count of what is
// stored gives them: for each bucket (its table, namespace, scope, kind,
// status, and its key as the text of the four) the count and, for
// episodes, the links.
struct Bucket {
  std::array<SqlValue, 4> key;
  std::int64_t n = 0, links = 0;
};
using Buckets = std::map<std::string, Bucket>;

constexpr int kBucketTables = 6;
constexpr const char* kCountedBuckets[kBucketTables] = {
    "select ns, scope, kind, status, count(*), 0, quote(ns) || ' ' || quote(scope) || ' ' || quote(kind) || ' ' || quote(status) from knowledge_nodes group by ns, scope, kind, status",
    "select ns, scope, '', status, count(*), 0, quote(ns) || ' ' || quote(scope) || ' ' || quote('') || ' ' || "
    "quote(status) from knowledge_edges where expired_at is null group by ns, scope, status",
    ("select ep.ns, ep.scope, '', ep.status, count(*), coalesce(sum(l.n), 0), quote(ep.ns) || ' ' || quote(ep.scope) "
     "|| ' ' || quote('') || ' ' || quote(ep.status) from knowledge_episodes ep left join (select episode_id, "
     "count(distinct node_id) as n from knowledge_node_episodes group by episode_id) l on l.episode_id = ep.id group "
     "by ep.ns, ep.scope, ep.status"),
    "select '', '', predicate, status, count(*), 0, quote(predicate) || ' ' || quote(status) from knowledge_edges "
    "where expired_at is null group by predicate, status",
    "select '', '', term_kind, '', count(*), 0, quote(term_kind) from (select distinct node_id, normalized_term, "
    "term_kind, source_record_id from knowledge_node_terms) group by term_kind",
    "select '', '', source_ref, '', count(*), 0, quote(source_ref) from knowledge_episodes where status = 'active' "
    "and source_ref is not null and source_ref <> '' group by source_ref",
};
constexpr const char* kKeptBuckets[kBucketTables] = {
    "select ns, scope, kind, status, n, 0, quote(ns) || ' ' || quote(scope) || ' ' || quote(kind) || ' ' || quote(status) from knowledge_node_counts",
    "select ns, scope, '', status, n, 0, quote(ns) || ' ' || quote(scope) || ' ' || quote('') || ' ' || quote(status) from knowledge_edge_counts",
    "select ns, scope, '', status, episodes, links, quote(ns) || ' ' || quote(scope) || ' ' || quote('') || ' ' || quote(status) from knowledge_episode_counts",
    "select '', '', predicate, status, n, 0, quote(predicate) || ' ' || quote(status) from knowledge_edge_predicate_counts",
    "select '', '', term_kind, '', n, 0, quote(term_kind) from knowledge_term_counts",
    "select '', '', source_ref, '', n, 0, quote(source_ref) from knowledge_source_counts",
};
constexpr const char* kAddToBucket[kBucketTables] = {
    KEPT_ADD(KG_NODES, "?, ?, ?, ?, ?", KEPT_N),        KEPT_ADD(KG_EDGES, "?, ?, ?, ?", KEPT_N),
    KEPT_ADD(KG_EPISODES, "?, ?, ?, ?, ?", KG_EPISODE_ADD), KEPT_ADD(KG_PREDICATES, "?, ?, ?", KEPT_N),
    KEPT_ADD(KG_TERMS, "?, ?", KEPT_N),                 KEPT_ADD(KG_SOURCES, "?, ?", KEPT_N),
};

#undef KG_NODES
#undef KG_EDGES
#undef KG_PREDICATES
#undef KG_EPISODES
#undef KG_EPISODE_ADD
#undef KG_TERMS
#undef KG_SOURCES
// The columns of a bucket's key that each statement of kAddToBucket binds
// before the count (and, for episodes, the links).
constexpr const char* kBucketKeyColumns[kBucketTables] = {"0123", "013", "013", "23", "2", "2"};

// Adds `sign` times each bucket that the statements of `sqls` give.
void add_buckets(Connection& db, const char* const (&sqls)[kBucketTables], std::int64_t sign, Buckets& out) {
  for (int table = 0; table < kBucketTables; ++table) {
    db.each(sqls[table], {}, [&](Row& row) {
      const std::string key = std::to_string(table) + row_text(row[6]);
      Bucket& b = out[key];
      for (int i = 0; i < 4; ++i) b.key[i] = std::move(row[i]);
      b.n += sign * row[4].as_int();
      b.links += sign * row[5].as_int();
    });
  }
}

// Each crossing, by edge id, as the text of its ends and namespace.
std::map<std::string, std::string> crossings_of(Connection& db, const char* sql) {
  std::map<std::string, std::string> out;
  db.each_texts(std::string("select edge_id, src_id, dst_id, ns, cast(far as text) from (") + sql + ")", {}, 5,
                [&](const std::string_view* t) {
    std::string row;
    for (int i = 1; i < 5; ++i) (row += t[i]) += '\x1f';
    out.emplace(std::string(t[0]), std::move(row));
  });
  return out;
}

// Settles the nodes and edges noted dirty, one step of about `edges`
// edges read, in the caller's transaction: the noted nodes in id order, a
// run of each one's edges at a time (a node with more edges than a step is
// settled over several, how far it got kept in its note), then noted
// edges. Returns how many nodes and edges were settled.
std::size_t settle_crossing_step(Connection& db, std::int64_t edges) {
  constexpr std::int64_t kStepNodes = 4096;
  struct Noted {
    std::string id;
    std::int64_t side, after;
  };
  std::vector<Noted> nodes;
  db.each("select node_id, side, after from knowledge_crossing_dirty limit ?", {kStepNodes},
          [&](Row& row) { nodes.push_back({row_text(row[0]), row[1].as_int(), row[2].as_int()}); });
  // (A node's progress names edge rowids: after a VACUUM, which may give
  // edges new rowids, every node settled part way starts again.)
  if (!nodes.empty() && !rowid_positions_current(db, "crossing_settle_cookie")) {
    db.execute("update knowledge_crossing_dirty set side = 0, after = 0 where side <> 0 or after <> 0");
    for (Noted& node : nodes) node.side = node.after = 0;
  }
  std::int64_t left = edges;
  std::vector<std::string> settled_nodes;
  for (Noted& node : nodes) {
    if (left <= 0) break;
    // Runs of the node's edges, each up to what is left of the step.
    while (left > 0 && node.side < 2) {
      const auto& run = kSettleRun[node.side];
      sqlite::Result last = db.execute(run[2], {node.id, node.after, left - 1});
      const bool more = last.first() != nullptr;
      const std::int64_t upto = more ? (*last.first())[0].as_int() : std::numeric_limits<std::int64_t>::max();
      left -= more ? left : db.execute(run[3], {node.id, node.after}).first()->operator[](0).as_int();
      db.execute(run[0], {node.id, node.after, upto});
      db.execute(run[1], {node.id, node.after, upto});
      if (more) {
        node.after = upto;
      } else {
        ++node.side;
        node.after = 0;
      }
    }
    if (node.side < 2) {
      db.execute("update knowledge_crossing_dirty set side = ?, after = ? where node_id = ?",
                 {node.side, node.after, node.id});
    } else {
      db.execute("delete from knowledge_crossing_dirty where node_id = ?", {node.id});
      settled_nodes.push_back(std::move(node.id));
    }
  }
  for (const char* head : kMissingNodesSettle) run_chunked(db, head, settled_nodes);
  std::vector<std::string> edge_ids;
  db.each_text("select edge_id from knowledge_crossing_dirty_edges limit ?", {std::max<std::int64_t>(0, left)},
               [&](std::string_view id) { edge_ids.emplace_back(id); });
  for (const std::string& id : edge_ids) {
    for (const char* sql : kCrossingRecheck) db.execute(sql, {id});
    db.execute("delete from knowledge_crossing_dirty_edges where edge_id = ?", {id});
  }
  return settled_nodes.size() + edge_ids.size();
}

constexpr std::size_t kCrossingRecheckStep = 1000;

std::function<void()> g_after_view_count_claim;

// Brings the counts to what is stored, for the opener that holds `claim`:
// the triggers keep them exact from the claim on, so a count of the stored
// rows, read in one snapshot beside the kept counts of that snapshot, gives
// the difference to add, whatever was written since. The count is read
// without the write lock; the crossings that differ are found again from
// what is stored, a step at a time; the difference lands in one short
// transaction that checks the claim is still this opener's. The nodes and
// edges noted since are then settled.
void count_view(Connection& db, storage::KeptCountClaim& claim) {
  Buckets diff;
  std::map<std::string, std::string> counted, kept;
  // (The missing episodes and nodes of the snapshot: those written since
  // are noted by the triggers, and a stored one among them is passed over
  // by readers.)
  std::vector<std::string> missing, missing_nodes;
  db.execute("begin");
  try {
    add_buckets(db, kCountedBuckets, 1, diff);
    add_buckets(db, kKeptBuckets, -1, diff);
    counted = crossings_of(db, kCrossingCount);
    kept = crossings_of(db, kCrossingKept);
    db.each_text(kMissingEpisodesCount, {}, [&](std::string_view id) { missing.emplace_back(id); });
    db.each_text(kMissingNodesCount, {}, [&](std::string_view id) { missing_nodes.emplace_back(id); });
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  std::vector<std::string> recheck;
  for (const auto& [id, row] : counted) {
    auto it = kept.find(id);
    if (it == kept.end() || it->second != row) recheck.push_back(id);
  }
  for (const auto& [id, row] : kept) {
    if (!counted.contains(id)) recheck.push_back(id);
  }
  counted.clear();
  kept.clear();
  for (std::size_t at = 0; at < recheck.size(); at += kCrossingRecheckStep) {
    claim.check_stop();
    in_write_transaction(db, [&] {
      for (std::size_t i = at; i < std::min(recheck.size(), at + kCrossingRecheckStep); ++i) {
        for (const char* sql : kCrossingRecheck) db.execute(sql, {recheck[i]});
      }
    });
  }
  const bool landed = claim.land(
      db,
      [&] {
        for (const auto& [key, b] : diff) {
          if (b.n == 0 && b.links == 0) continue;
          const int table = key[0] - '0';
          Params params;
          for (const char* i = kBucketKeyColumns[table]; *i; ++i) params.push_back(b.key[*i - '0']);
          params.emplace_back(b.n);
          if (table == 2) params.emplace_back(b.links);
          db.execute(kAddToBucket[table], params);
        }
        for (const std::string& id : missing)
          db.execute("insert into knowledge_missing_episodes (id) values (?) on conflict do nothing", {id});
        // (Those of the snapshot that links still name and no node holds.)
        run_chunked(db, kMissingNodesSettle[1], missing_nodes);
      },
      true);
  if (landed) settle_crossings(db, true);
}

// The graph's kept counts and crossings: form kViewCountsForm, in the meta
// row 'view_counts'. An earlier form's notes, crossings (perhaps without
// `far`) and missing nodes (an earlier form settled its noted nodes without
// keeping them) go when the counts are made again: the count finds every
// crossing and missing node again.
constexpr const char* kViewCountsForm = "9";
constexpr const char* kDroppedWithViewForm[] = {"knowledge_crossing_dirty", "knowledge_crossing_dirty_edges",
                                                "knowledge_edge_crossings", "knowledge_missing_nodes"};
const storage::KeptCounts kViewCounts{
    "knowledge_graph_meta",
    "view_counts",
    kViewCountsForm,
    kViewCountTables,
    kViewCountTriggers,
    kRetiredViewCountTriggers,
    kDroppedWithViewForm,
    "select exists (select 1 from knowledge_nodes) or exists (select 1 from knowledge_edges) or exists (select 1 "
    "from knowledge_episodes) or exists (select 1 from knowledge_node_episodes) or exists (select 1 from "
    "knowledge_edge_episodes) or exists (select 1 from knowledge_node_terms)",
    count_view,
    &g_after_view_count_claim,
};

bool view_counts_current(Connection& db) { return storage::kept_counts_current(db, kViewCounts); }

}  // namespace

void _set_after_view_count_claim(std::function<void()> fn) { g_after_view_count_claim = std::move(fn); }

ViewCountSources view_count_sources(Connection& db) {
  // (The meta row alone: the schema was checked at opening.)
  if (storage::kept_counts_readable(db, kViewCounts)) {
    ViewCountSources kept;
    sqlite::Result dirty = db.execute(kAnyNoted);
    if (dirty.first() && (*dirty.first())[0].as_int() != 0) kept.crossings = kCrossingWhileDirty;
    return kept;
  }
  return ViewCountSources{
      "(select ns, scope, kind, status, count(*) as n from knowledge_nodes group by ns, scope, kind, status)",
      "(select ns, scope, status, count(*) as n from knowledge_edges where expired_at is null group by ns, scope, "
      "status)",
      "(select ep.ns as ns, ep.scope as scope, ep.status as status, count(*) as episodes, coalesce(sum(l.n), 0) as "
      "links from knowledge_episodes ep left join (select episode_id, count(distinct node_id) as n from "
      "knowledge_node_episodes group by episode_id) l on l.episode_id = ep.id group by ep.ns, ep.scope, ep.status)",
      std::string("(select e.edge_id as edge_id, e.src_id as src_id, e.dst_id as dst_id, e.ns as ns, e.far as far "
                  "from (") +
          kCrossingCount + ") e)",
      "(select predicate, status, count(*) as n from knowledge_edges where expired_at is null group by predicate, "
      "status)",
      "(select term_kind, count(*) as n from (select distinct node_id, normalized_term, term_kind, source_record_id "
      "from knowledge_node_terms) group by term_kind)",
      "(select source_ref, count(*) as n from knowledge_episodes where status = 'active' and source_ref is not null "
      "and source_ref <> '' group by source_ref)",
      std::string("(") + kMissingEpisodesCount + ")", std::string("(") + kMissingNodesCount + ")"};
}

namespace {

// Every crossing found again from what is stored, no node left noted, in
// the caller's transaction.
void recount_crossings(Connection& db) {
  if (!view_counts_current(db)) return;
  db.execute("delete from knowledge_edge_crossings");
  db.execute(std::string("insert or ignore into knowledge_edge_crossings (edge_id, src_id, dst_id, ns, far) ") +
             kCrossingCount);
  db.execute("delete from knowledge_missing_nodes");
  db.execute(std::string("insert into knowledge_missing_nodes (id) ") + kMissingNodesCount);
  db.execute("delete from knowledge_crossing_dirty");
  db.execute("delete from knowledge_crossing_dirty_edges");
}

}  // namespace

void settle_crossings(Connection& db, bool all, std::int64_t step_edges) {
  if (t_rebuilding || !view_counts_current(db)) return;
  if (!all) {
    settle_crossing_step(db, step_edges);
    return;
  }
  // (A node settled part way goes on where it stopped, unless a VACUUM may
  // have given the edges new rowids since: see settle_crossing_step.)
  // One step per write transaction, with the lock left free between two
  // steps for writers waiting beside the opening.
  for (bool first = true; db.execute(kAnyNoted).first()->operator[](0).as_int(); first = false) {
    if (!first) std::this_thread::sleep_for(sqlite::kStepPause);
    db.begin_immediate();
    try {
      settle_crossing_step(db, step_edges);
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  }
}

void init_knowledge_graph(Connection& db, std::vector<storage::KeptCountClaim>* later) {
  db.executescript(KNOWLEDGE_GRAPH_SCRIPT);
  if (auto claim = storage::keep_kept_counts(db, kViewCounts, later != nullptr)) later->push_back(std::move(*claim));
  settle_crossings(db, true);
  keep_search_index(db);
  keep_hub_links(db, false);  // the store fills named nodes on a thread of its own
  bool has_expired_at = false;
  db.each("pragma table_info(knowledge_episodes)", {}, [&](Row& row) {
    if (row[1].is_text() && row[1].as_text() == "expired_at") has_expired_at = true;
  });
  if (!has_expired_at) db.execute("alter table knowledge_episodes add column expired_at text");
  sqlite::Result version = db.execute("select value from knowledge_graph_meta where key = 'projection_version'");
  if (const Row* row = version.first(); row && (*row)[0].is_text() && (*row)[0].as_text() == PROJECTION_VERSION) {
    return;
  }
  rebuild(db);
}

std::optional<MIRLRecord> _load_record(Connection& db, std::string_view record_id) {
  sqlite::Result r = db.execute("select payload_json from ir_records where id = ?", {record_id});
  const Row* row = r.first();
  if (!row || !(*row)[0].is_text()) return std::nullopt;
  try {
    return MIRLRecord::from_dict(py::json_loads((*row)[0].as_text()));
  } catch (const py::KeyError&) {
  } catch (const py::TypeError&) {
  } catch (const py::ValueError&) {
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The batch map

BatchMap::BatchMap(const std::vector<const MIRLRecord*>& records) {
  std::vector<std::string_view> order;
  by_id_.reserve(records.size());
  for (const MIRLRecord* r : records) {
    auto [it, fresh] = by_id_.try_emplace(r->id, r);
    if (fresh) {
      order.push_back(r->id);
    } else {
      it->second = r;
    }
  }
  for (std::string_view id : order) {
    const MIRLRecord* r = by_id_.at(id);
    if (r->kind != RecordKind::PROV || !r->attrs.is_object()) continue;
    auto entity = r->attrs.find("entity");
    if (entity == r->attrs.end() || !entity->is_string()) continue;
    prov_by_entity_[entity->get_ref<const std::string&>()].push_back(r);
  }
}

const MIRLRecord* BatchMap::find(std::string_view id) const noexcept {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

const std::vector<const MIRLRecord*>& BatchMap::provenance_of(std::string_view entity) const {
  static const std::vector<const MIRLRecord*> kNone;
  auto it = prov_by_entity_.find(entity);
  return it == prov_by_entity_.end() ? kNone : it->second;
}

FoundRecord _find_record(Connection& db, const BatchMap& batch, std::string_view id) {
  if (const MIRLRecord* r = batch.find(id)) return FoundRecord(r);
  if (std::optional<MIRLRecord> stored = _load_record(db, id)) return FoundRecord(std::move(*stored));
  return FoundRecord();
}

// ---------------------------------------------------------------------------
// Agent attribution

std::optional<std::string> _record_agent(Connection& db, const MIRLRecord& record, const BatchMap& batch) {
  // 1. The record's own stamps, each judged by itself.
  for (const Value* candidate : {get(record.ext, "agent_id"), get(record.ext, "agent"),
                                 record.kind == RecordKind::PROV ? get(record.attrs, "agent") : nullptr}) {
    if (auto agent = names_agent(candidate)) return agent;
  }
  // The agent a provenance-like record names: attrs "agent", else ext "agent_id".
  auto named_by = [](const MIRLRecord& r) { return names_agent(else_(get(r.attrs, "agent"), get(r.ext, "agent_id"))); };
  if (record.kind == RecordKind::RAW) {
    // 2.1 An agent:// source reference names its first path segment.
    const std::string source_ref = text_or_empty(get(record.attrs, "source_ref"));
    if (py::startswith(source_ref, "agent://")) {
      const std::string rest = source_ref.substr(8);
      const std::string segment = py::strip(rest.substr(0, rest.find('/')));
      if (!segment.empty() && segment != "input") return segment;
    }
    // 2.2 Provenance of the batch describing this raw record.
    for (const MIRLRecord* prov : batch.provenance_of(record.id)) {
      if (auto agent = named_by(*prov)) return agent;
    }
    // 2.3 Stored provenance: only the first row with an agent counts.
    sqlite::Result stored =
        db.execute("select agent from prov_log where entity = ? and agent is not null order by id limit 1", {record.id});
    if (const Row* row = stored.first()) {
      std::string agent = py::strip(row_text((*row)[0]));
      if (!agent.empty()) return agent;
    }
  }
  // 3. The records the prov list names.
  for (const std::string& id : record.prov) {
    FoundRecord source = _find_record(db, batch, id);
    if (!source) continue;
    if (auto agent = named_by(*source)) return agent;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Evidence episodes

std::vector<std::string> _episode_ids(Connection& db, const MIRLRecord& record, const BatchMap& batch,
                                      const std::optional<std::string>& agent_id) {
  // 1. The raw sources the record reaches, one level deep.
  std::set<std::string> raw_ids;
  if (record.kind == RecordKind::RAW) raw_ids.insert(record.id);
  if (record.kind == RecordKind::SPAN) {
    if (const Value* raw = get(record.attrs, "raw_id"); set(raw)) raw_ids.insert(_text_form(*raw));
  }
  auto follow = [&](const std::string& id) {
    FoundRecord ref = _find_record(db, batch, id);
    if (!ref) return;
    if (ref->kind == RecordKind::RAW) {
      raw_ids.insert(ref->id);
    } else if (ref->kind == RecordKind::SPAN) {
      if (const Value* raw = get(ref->attrs, "raw_id"); set(raw)) raw_ids.insert(_text_form(*raw));
    } else if (ref->kind == RecordKind::PROV) {
      if (const Value* entity = get(ref->attrs, "entity"); set(entity)) {
        std::string text = _text_form(*entity);
        if (py::startswith(text, "raw:")) raw_ids.insert(std::move(text));
      }
    }
  };
  for (const std::string& id : record.prov) follow(id);
  for (const std::string& id : record.evidence) follow(id);
  // 2. One episode per raw source that exists, in ascending id order.
  std::vector<std::string> out;
  for (const std::string& raw_id : raw_ids) {
    if (auto done = batch.episodes_written.find(raw_id); done != batch.episodes_written.end()) {
      const std::optional<std::string>& agent = done->second.own_agent ? done->second.own_agent : agent_id;
      if (agent == done->second.written_agent) {
        out.push_back(episode_id_of(raw_id));
        continue;
      }
    }
    FoundRecord raw = _find_record(db, batch, raw_id);
    if (!raw) continue;
    std::optional<std::string> own_agent = _record_agent(db, *raw, batch);
    std::optional<std::string> agent = own_agent ? own_agent : agent_id;
    batch.episodes_written[raw_id] = {std::move(own_agent), agent};
    const std::string content = text_or_empty(get(raw->attrs, "content"));
    const Value* media_type = get(raw->attrs, "media_type");
    const Value* source_type = else_(get(raw->attrs, "source_type"), get(raw->ext, "source_type"));
    Value metadata = Value::object();
    metadata["byte_count"] = static_cast<std::int64_t>(content.size());
    metadata["media_type"] = media_type ? *media_type : Value(nullptr);
    metadata["model_output"] = set(get(raw->attrs, "model_output")) || set(get(raw->ext, "model_output"));
    metadata["source_type"] = source_type ? *source_type : Value(nullptr);
    std::string id = episode_id_of(raw->id);
    db.execute(kUpsertEpisode, {id, raw->id, text_or_empty(get(raw->attrs, "source_ref")), py::sha256_hex(content),
                                agent ? SqlValue(*agent) : SqlValue(), nullable(raw->ns), nullable(raw->scope),
                                "active", nullable(raw->t0), nullable(raw->created_at), SqlValue(), _json(metadata)});
    out.push_back(std::move(id));
  }
  // 3. A direct episode for an agent's assertion without raw sources.
  static constexpr std::array<RecordKind, 6> kDirectKinds = {RecordKind::CLM, RecordKind::EVT,  RecordKind::REL,
                                                             RecordKind::STA, RecordKind::FLOW, RecordKind::META};
  if (out.empty() && agent_id && !agent_id->empty() &&
      std::find(kDirectKinds.begin(), kDirectKinds.end(), record.kind) != kDirectKinds.end()) {
    const Value* source_ref = get(record.ext, "source_ref");
    Value metadata = Value::object();
    metadata["direct_mirl"] = true;
    metadata["media_type"] = "application/x-vesk-mirl";
    std::string id = episode_id_of("direct:" + record.id);
    db.execute(kUpsertEpisode,
               {id, record.id, set(source_ref) ? _text_form(*source_ref) : "mirl://" + record.id,
                py::sha256_hex(text_line(record)), *agent_id, nullable(record.ns), nullable(record.scope), "active",
                nullable(record.t0), nullable(record.created_at), SqlValue(), _json(metadata)});
    out.push_back(std::move(id));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Node and term writes

void _upsert_node(Connection& db, const NodeWrite& node) {
  const MIRLRecord& r = node.record;
  db.execute(kUpsertNode, {node.node_id, node.kind, _truncate(node.label.empty() ? node.node_id : node.label, 180),
                           nullable(r.ns), nullable(r.scope), m::status_value(r.status), r.conf, nullable(r.t0),
                           nullable(r.t1), nullable(r.created_at), nullable(r.updated_at),
                           node.agent_id ? SqlValue(*node.agent_id) : SqlValue(), r.id, node.synthetic ? 1 : 0,
                           _json(node.properties)});
}

void _node_term_rows(std::string_view node_id, const Value& term, std::string_view term_kind,
                     const MIRLRecord& record, std::vector<Params>& out) {
  std::string text = py::strip(py::truthy(term) ? _text_form(term) : std::string());
  std::string normalized = normalize_graph_term(text);
  if (normalized.empty()) return;
  const std::vector<std::string> tokens = tokenize_graph_term(text, _MAX_TERM_TOKENS);
  // A long term is stored cut (see _MAX_TERM_CHARS); the normalised form
  // keeps a digest of the whole so that distinct long terms stay distinct.
  if (text.size() > _MAX_TERM_CHARS && py::cp_len(text) > _MAX_TERM_CHARS)
    text = py::cp_slice(text, 0, static_cast<long long>(_MAX_TERM_CHARS));
  if (normalized.size() > _MAX_TERM_CHARS && py::cp_len(normalized) > _MAX_TERM_CHARS) {
    normalized = py::cp_slice(normalized, 0, static_cast<long long>(_MAX_TERM_CHARS)) + " #" +
                 py::sha256_hex(normalized).substr(0, 16);
  }
  const std::size_t row_base = node_id.size() + text.size() + normalized.size() + term_kind.size() +
                               (record.ns ? record.ns->size() : 0) + (record.scope ? record.scope->size() : 0) +
                               record.id.size();
  std::size_t written = 0;
  for (const std::string& token : tokens) {
    written += row_base + token.size();
    if (written > _MAX_TERM_ROW_BYTES && &token != &tokens.front()) break;
    out.push_back({node_id, text, normalized, token, term_kind, nullable(record.ns), nullable(record.scope), record.id});
  }
}

void _index_node_term(Connection& db, std::string_view node_id, const Value& term, std::string_view term_kind,
                      const MIRLRecord& record) {
  std::vector<Params> rows;
  _node_term_rows(node_id, term, term_kind, record, rows);
  for (const Params& p : rows) db.execute(kInsertTerm, p);
}

void _project_record(Connection& db, const MIRLRecord& record, const BatchMap& batch, TouchedNodes* touched) {
  SourceRows rows;
  RecordProjection(db, record, batch, touched, rows).run();
  write_rows(db, rows);
}

// ---------------------------------------------------------------------------
// Lifecycle

namespace {
std::atomic<bool> g_diffed_projection{true};
}  // namespace

void _set_diffed_projection(bool on) noexcept { g_diffed_projection.store(on); }

void project_records(Connection& db, const std::vector<const MIRLRecord*>& records) {
  if (records.empty()) return;
  const BatchMap batch(records);
  TouchedNodes touched;
  // Each record's rows are gathered first (every occurrence of an id into
  // one set, in batch order), then set against the rows stored for it: what
  // is stored as the projection would write it stays untouched, so a
  // rewrite of an unchanged record writes no row here.
  std::vector<std::string> order;
  std::unordered_map<std::string, SourceRows> rows;
  for (const MIRLRecord* r : records) {
    if (rows.try_emplace(r->id).second) order.push_back(r->id);
  }
  const bool diffed = g_diffed_projection.load();
  if (!diffed) {
    delete_edges_by_source(db, order, touched);
    delete_node_links_by_source(db, order, touched);
    run_chunked(db, "delete from knowledge_node_terms where source_record_id in ", order);
  }
  for (const MIRLRecord* r : records) RecordProjection(db, *r, batch, &touched, rows.at(r->id)).run();
  for (const std::string& id : order) {
    if (diffed) {
      apply_rows(db, id, rows.at(id), touched);
    } else {
      write_rows(db, rows.at(id));
    }
  }
  clear_orphans(db, touched);
  refresh_search_text(db);
  settle_crossings(db, false);
  hub_links_in_write(db);
}

void project_records(Connection& db, const std::vector<MIRLRecord>& records) {
  std::vector<const MIRLRecord*> pointers;
  pointers.reserve(records.size());
  for (const MIRLRecord& r : records) pointers.push_back(&r);
  project_records(db, pointers);
}

void remove_records(Connection& db, const std::vector<std::string>& record_ids) {
  const std::vector<std::string> ids = distinct(record_ids);
  if (ids.empty()) return;
  TouchedNodes touched;
  delete_edges_by_source(db, ids, touched);
  delete_node_links_by_source(db, ids, touched);
  run_chunked(db, "delete from knowledge_node_terms where source_record_id in ", ids);
  run_chunked(db, "delete from knowledge_episodes where source_record_id in ", ids);
  // The removed records' nodes (and the reference nodes they wrote first)
  // that no remaining edge references go; the rest become placeholders.
  std::vector<std::string> deleted;
  each_chunk(db, "delete from knowledge_nodes where source_record_id in ", ids,
             " and id not in (select src_id from knowledge_edges) and id not in (select dst_id from "
             "knowledge_edges) returning id",
             [&](Row& row) { deleted.push_back(row_text(row[0])); });
  std::vector<std::string> kept;
  each_chunk(db, "select id from knowledge_nodes where source_record_id in ", ids, "",
             [&](Row& row) { kept.push_back(row_text(row[0])); });
  for (const std::string& node_id : kept) {
    Value properties = Value::object();
    properties["reference"] = node_id;
    db.execute(
        "update knowledge_nodes set kind = ?, label = ?, status = ?, confidence = 0, valid_from = null, valid_to = "
        "null, updated_at = ?, agent_id = null, source_record_id = null, synthetic = 1, properties_json = ? where "
        "id = ?",
        {_kind_from_id(node_id), _label_from_id(node_id), m::status_value(m::Status::ASSERTED), py::utc_now(),
         _json(properties), node_id});
  }
  // Agent, value and reference nodes that lost their last edge and link.
  clear_orphans(db, touched, std::move(deleted));
  identity_resolution::apply_identity_merges(db);
  refresh_search_text(db);
  settle_crossings(db, false);
  hub_links_in_write(db);
}

void supersede_source(Connection& db, std::string_view source_ref, std::string_view except_document_id,
                      std::string_view superseded_at) {
  const std::size_t colon = except_document_id.find(':');
  const std::string_view suffix = colon == std::string_view::npos ? except_document_id : except_document_id.substr(colon + 1);
  // The suffix matches only itself: LIKE's wildcards and the escape
  // character are escaped.
  std::string pattern = "raw:";
  for (char c : suffix) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += ":%";
  db.execute(
      "update knowledge_episodes set status = 'superseded', expired_at = coalesce(expired_at, ?) where source_ref = ? "
      "and source_record_id not like ? escape '\\'",
      {superseded_at, source_ref, pattern});
  db.execute(
      "update knowledge_edges set expired_at = coalesce(expired_at, ?), status = 'superseded', updated_at = ? where "
      "id in (select ke.edge_id from knowledge_edge_episodes ke join knowledge_episodes ep on ep.id = ke.episode_id "
      "where ep.source_ref = ? and ep.status = 'superseded') and not exists (select 1 from knowledge_edge_episodes "
      "active_ke join knowledge_episodes active_ep on active_ep.id = active_ke.episode_id where active_ke.edge_id = "
      "knowledge_edges.id and active_ep.status = 'active')",
      {superseded_at, superseded_at, source_ref});
}

// ---------------------------------------------------------------------------
// Statistics

namespace {

// The distinct agents of the episodes (of the active ones in the current
// view): stepped from one agent to the next on the agent index, each asked
// for an active episode, while they are few (a store has a handful of
// agents and many episodes); past kAgentsStepped, counted over the episodes.
constexpr int kAgentsStepped = 1000;
std::int64_t distinct_agents(Connection& db, bool include_history) {
  std::int64_t n = 0;
  std::optional<SqlValue> last;
  for (int stepped = 0; stepped < kAgentsStepped; ++stepped) {
    sqlite::Result next =
        last ? db.execute("select agent_id from knowledge_episodes indexed by idx_knowledge_episodes_agent where "
                          "agent_id > ? order by agent_id limit 1",
                          {*last})
             : db.execute("select agent_id from knowledge_episodes indexed by idx_knowledge_episodes_agent where "
                          "agent_id is not null order by agent_id limit 1");
    if (!next.first()) return n;
    last = (*next.first())[0];
    if (include_history ||
        db.execute("select 1 from knowledge_episodes indexed by idx_knowledge_episodes_agent where agent_id = ? and "
                   "status = 'active' limit 1",
                   {*last})
            .first())
      ++n;
  }
  const sqlite::Result all = db.execute(
      std::string("select count(distinct agent_id) from knowledge_episodes where agent_id is not null") +
      (include_history ? "" : " and status = 'active'"));
  return all.first() ? (*all.first())[0].as_int() : 0;
}

}  // namespace

Value graph_stats(Connection& db, bool include_history) {
  std::string status_where = "1=1", episode_status;
  Params params;
  if (!include_history) {
    const std::string ph = placeholders(CURRENT_EXCLUDED_STATUSES.size());
    status_where = "status not in (" + ph + ")";
    for (std::string_view s : CURRENT_EXCLUDED_STATUSES) params.emplace_back(s);
    episode_status = " and status = 'active'";
  }
  auto count = [&](const std::string& sql, const Params& p) -> std::int64_t {
    sqlite::Result r = db.execute(sql, p);
    return r.rows.empty() ? 0 : r.rows.front()[0].as_int();
  };
  // A count per group, and the sum of the groups' counts: every row that
  // passes the filter falls in exactly one group, so the sum is the count of
  // the filtered rows without a statement of its own.
  auto grouped = [&](const std::string& sql, std::int64_t& total) {
    Value out = Value::object();
    total = 0;
    db.each(sql, params, [&](Row& row) {
      const std::int64_t n = row[1].as_int();
      out[row_text(row[0])] = n;
      total += n;
    });
    return out;
  };
  std::int64_t nodes = 0, edges = 0;
  const std::int64_t agents = distinct_agents(db, include_history);
  // The current view from the kept counts (the history view's sources and
  // edges, which count inactive episodes and expired edges too, from what is
  // stored); nodes by kind less those that only inactive episodes hold.
  const ViewCountSources kept = view_count_sources(db);
  const std::int64_t sources =
      include_history
          ? count("select count(distinct source_ref) from knowledge_episodes where source_ref is not null and "
                  "source_ref != ''",
                  {})
          : count("select count(*) from " + kept.sources + " where n > 0", {});
  const std::int64_t episodes =
      count("select coalesce(sum(episodes), 0) from " + kept.episodes + " where 1=1" + episode_status, {});
  const std::int64_t terms = count("select coalesce(sum(n), 0) from " + kept.terms, {});
  const std::int64_t aliases = count("select coalesce(sum(n), 0) from " + kept.terms + " where term_kind = 'alias'", {});
  Value node_kinds = Value::object();
  {
    std::map<std::string, std::int64_t> by_kind;
    if (include_history) {
      db.each("select kind, sum(n) from " + kept.nodes + " group by kind having sum(n) > 0", {},
              [&](Row& row) { by_kind[row_text(row[0])] = row[1].as_int(); });
    } else {
      by_kind = current_node_kinds(db, kept, std::nullopt, std::nullopt);
    }
    for (const auto& [kind, n] : by_kind) {
      node_kinds[kind] = n;
      nodes += n;
    }
  }
  // (Grouped by predicate either way, so the kinds come in the same order.)
  Value edge_kinds =
      include_history
          ? grouped("select predicate, count(*) from knowledge_edges group by predicate", edges)
          : grouped("select predicate, sum(n) from " + kept.predicates + " where " + status_where +
                        " group by predicate having sum(n) > 0",
                    edges);
  Value s = Value::object();
  s["node_count"] = nodes;
  s["edge_count"] = edges;
  s["episode_count"] = episodes;
  s["term_count"] = terms;
  s["alias_count"] = aliases;
  s["agent_count"] = agents;
  s["source_count"] = sources;
  s["node_kinds"] = std::move(node_kinds);
  s["edge_kinds"] = std::move(edge_kinds);
  s["projection_version"] = std::string(PROJECTION_VERSION);
  return s;
}

}  // namespace vesk::knowledge_graph
