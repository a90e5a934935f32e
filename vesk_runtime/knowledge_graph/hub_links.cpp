// The kept links of the graph's largest nodes. See hub_links.hpp.
#include "vesk_runtime/knowledge_graph/hub_links.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk_runtime/knowledge_graph/query.hpp"
#include "vesk_runtime/knowledge_graph/schema_names.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/kept_count_sql.hpp"
#include "vesk_runtime/storage/kept_triggers.hpp"
#include "vesk_runtime/storage/step_pause.hpp"

namespace vesk::knowledge_graph {
namespace {

using sqlite::Row;

std::atomic<std::int64_t> g_threshold{kHubLinksDefault};
std::atomic<bool> g_read{true};
std::atomic<bool> g_background{true};

// The tally's entries a step counts for each kept row it could write, and
// the entries of each index a piece of the store's own fill counts.
constexpr std::int64_t kTallyEntriesPerRow = 20;
constexpr std::int64_t kTallyPieceEntries = 20000;

// A named node's fill: `phase` 0 reads the edges leaving it (by edge rowid
// after `after`), 1 those reaching it, 2 its episodes (by episode id after
// `after`), 3 checks what was filled against what is stored; `whole` once
// done. A node whose rows cannot be kept (an edge without an id: the key
// cannot hold it) or whose check failed is `broken`: its details read it the
// plain way.
constexpr const char* kTables[][2] = {
    {"knowledge_hubs",
     "create table if not exists knowledge_hubs (node_id text primary key, phase integer not null default 0, after "
     "not null default 0, whole integer not null default 0, broken integer not null default 0)"},
    {"knowledge_hub_links",
     "create table if not exists knowledge_hub_links (node_id not null, created_at not null, id not null, kind "
     "integer not null, edge_kind, status, expired_at, loop, agent_id, source_ref, content_hash, metadata_json, ns, "
     "scope, source_record_id, independent, evidence_key, agent_key, source_key, ns_key, scope_key, primary key "
     "(node_id, created_at, id, kind)) without rowid"},
    // The page's walk: the key and the columns the view filters by, without
    // the episodes' metadata.
    {"idx_knowledge_hub_links_page",
     "create index if not exists idx_knowledge_hub_links_page on knowledge_hub_links (node_id, created_at, id, kind, "
     "status, expired_at, loop)"},
    // The episode rows whose derived columns are still to be written.
    {"idx_knowledge_hub_links_pending",
     "create index if not exists idx_knowledge_hub_links_pending on knowledge_hub_links (node_id) where kind = 2 and "
     "independent is null"},
    // A node's agents, sources and evidence keys in order: their counts and
    // first values read the index alone. Only rows whose derived columns are
    // written: the readers read them once none of the node's is left
    // (hub_rows_pending), and a row the triggers write enters each index
    // once, when derived, rather than once without its keys and again with
    // them.
    // (Each with the column its condition names: the readers' own test of it
    // then reads the index alone, not the rows.)
    {"idx_knowledge_hub_links_agents",
     "create index if not exists idx_knowledge_hub_links_agents on knowledge_hub_links (node_id, status, agent_key, "
     "independent) where kind = 2 and independent is not null"},
    {"idx_knowledge_hub_links_sources",
     "create index if not exists idx_knowledge_hub_links_sources on knowledge_hub_links (node_id, status, "
     "source_key, independent) where kind = 2 and independent is not null"},
    {"idx_knowledge_hub_links_evidence",
     "create index if not exists idx_knowledge_hub_links_evidence on knowledge_hub_links (node_id, status, ns_key, "
     "scope_key, independent, evidence_key) where kind = 2 and independent is not null"},
    {"idx_knowledge_hub_links_source",
     "create index if not exists idx_knowledge_hub_links_source on knowledge_hub_links (source_record_id) where kind "
     "= 2"},
    // The number of a named node's edge rows by kind, edge kind, loop,
    // status and whether unexpired, kept by the rows' own triggers: a
    // node's counts read a few rows of it.
    {"knowledge_hub_kinds",
     "create table if not exists knowledge_hub_kinds (node_id not null, kind integer not null, edge_kind, loop, "
     "status, unexpired integer not null, n integer not null, primary key (node_id, kind, edge_kind, loop, status, "
     "unexpired)) without rowid"},
};

// The copy's rows of the stored rows an insert is about to take the place
// of, by the before-insert triggers (a row replaced by a key fires no
// delete): the after-insert trigger takes them out by their key and empties
// it. Made apart from kTables, so that a store without it keeps its copy.
constexpr const char* kReplaced =
    "create table if not exists knowledge_hub_replaced (node_id, created_at, id, kind)";

constexpr const char* kEdgeColumns = "(node_id, created_at, id, kind, edge_kind, status, expired_at, loop)";
constexpr const char* kEpisodeColumns =
    "(node_id, created_at, id, kind, status, agent_id, source_ref, content_hash, metadata_json, ns, scope, "
    "source_record_id)";

constexpr const char* kDerivedEpisodeColumns =
    "(node_id, created_at, id, kind, status, agent_id, source_ref, content_hash, metadata_json, ns, scope, "
    "source_record_id, independent, evidence_key, agent_key, source_key, ns_key, scope_key)";

// The values of edge `r` (an alias) as a row of its end `end` ("src_id",
// kind 0, or "dst_id", kind 1). A loop is an edge whose text source is its
// target, as the details tell one.
std::string edge_values(const std::string& r, const char* end) {
  const int kind = std::string_view(end) == "src_id" ? 0 : 1;
  return r + "." + end + ", " + r + ".created_at, " + r + ".id, " + std::to_string(kind) + ", " + r + ".edge_kind, " +
         r + ".status, " + r + ".expired_at, typeof(" + r + ".src_id) = 'text' and " + r + ".src_id = " + r +
         ".dst_id";
}

// Whether the node `node` (an SQL expression) is named and not broken: one
// look-up of its key. (An IN of the named nodes would gather them all at
// every row written.)
std::string named(const std::string& node) {
  return "exists (select 1 from knowledge_hubs h where h.node_id = " + node + " and h.broken = 0)";
}

// Whether the node `node` (an SQL expression) is named, broken or not: one
// look-up of its key. (An IN of a subquery would make a temporary table of
// the named nodes at each statement that fires the trigger.)
std::string kept_node(const std::string& node) {
  return "exists (select 1 from knowledge_hubs h where h.node_id = " + node + ")";
}

// The rows of edge `new` for its ends that are named (an edge without an id
// or time breaks the nodes it reaches instead).
std::string write_edge(const char* end) {
  const std::string e = std::string("new.") + end;
  return std::string("insert into knowledge_hub_links ") + kEdgeColumns + " select " + edge_values("new", end) +
         " where " + named(e) + " and new.id is not null and new.created_at is not null; update knowledge_hubs set "
         "broken = 1 where (new.id is null or new.created_at is null) and node_id = " + e + ";";
}

std::string episode_values(const std::string& node) {
  return node + ", ep.recorded_at, ep.id, 2, ep.status, ep.agent_id, ep.source_ref, ep.content_hash, "
                "ep.metadata_json, ep.ns, ep.scope, ep.source_record_id";
}

// The row of node `node` for the episode `episode` (SQL expressions), when
// the node is named and the episode stored.
std::string write_episode_link(const std::string& node, const std::string& episode) {
  return std::string("insert into knowledge_hub_links ") + kEpisodeColumns + " select " + episode_values(node) +
         " from knowledge_episodes ep where ep.id = " + episode + " and ep.recorded_at is not null and " + named(node) +
         ";";
}

// The rows of episode `new` for every named node linked to it.
std::string write_episode() {
  return std::string("insert into knowledge_hub_links ") + kEpisodeColumns + " select " + episode_values("x.node_id") +
         " from (select distinct ne.node_id from knowledge_node_episodes ne where ne.episode_id = new.id and "
         + named("ne.node_id") + ") x cross join knowledge_episodes ep on ep.id = new.id where ep.recorded_at is not "
         "null;";
}

// Every statement writes its rows after taking out any row the same link
// had: a trigger never meets a key it already holds, so no conflict clause
// of the statement that fired it (OR REPLACE, OR IGNORE) changes what it
// does. An insert that took the place of another row by a unique column
// fires no delete: the after-insert trigger takes the rows of the row it
// replaced out by that column.
std::vector<std::pair<std::string, std::string>> triggers() {
  const std::string any = "exists (select 1 from knowledge_hubs)";
  // Whether a write of an edge or an episode reaches the copy: one of its
  // nodes named, or a kept row of its id (or source record) to take out.
  // (Rows that reach no named node fire no statement of the copy: a few
  // look-ups by key instead of the statements' own.)
  // Whether the copy holds rows of stored rows an insert took the place of;
  // the statement that takes out those no stored row holds any more (an
  // insert the conflict clause ignored leaves them current) and empties the
  // list.
  const std::string replaced = "exists (select 1 from knowledge_hub_replaced)";
  const std::string take_replaced =
      "delete from knowledge_hub_links where (node_id, created_at, id, kind) in (select r.node_id, r.created_at, "
      "r.id, r.kind from knowledge_hub_replaced r where not (case when r.kind < 2 then exists (select 1 from "
      "knowledge_edges x where x.id = r.id and x.created_at = r.created_at and r.node_id = case r.kind when 0 then "
      "x.src_id else x.dst_id end) else exists (select 1 from knowledge_episodes x where x.id = r.id and "
      "x.recorded_at = r.created_at) end)); delete from knowledge_hub_replaced;";
  // The copy's rows of the stored edge of id `id` (an SQL expression).
  const auto edge_rows_of = [](const std::string& id) {
    return "insert into knowledge_hub_replaced (node_id, created_at, id, kind) select src_id, created_at, id, 0 from "
           "knowledge_edges where id = " + id + " union all select dst_id, created_at, id, 1 from knowledge_edges "
           "where id = " + id + ";";
  };
  const auto edge_kept = [](const std::string& id) {
    return "exists (select 1 from knowledge_edges o where o.id = " + id + " and (" + kept_node("o.src_id") + " or " +
           kept_node("o.dst_id") + "))";
  };
  // The copy's rows of the stored episodes of `conflict` (a condition on
  // alias o).
  const auto episode_conflict = [](const std::string& conflict) {
    return "from knowledge_episodes o join knowledge_node_episodes ne on ne.episode_id = o.id where (" + conflict +
           ") and " + kept_node("ne.node_id");
  };
  const auto episode_rows_of = [&](const std::string& conflict) {
    return "insert into knowledge_hub_replaced (node_id, created_at, id, kind) select distinct ne.node_id, "
           "o.recorded_at, o.id, 2 " + episode_conflict(conflict) + ";";
  };
  const std::string episode_new_conflict = "o.id = new.id or o.source_record_id = new.source_record_id";
  const std::string episode_moved_conflict = "(" + episode_new_conflict + ") and o.id is not old.id";
  // Deletes the copy's rows of the edge (or episode) row `r` ("new" or
  // "old"), by the copy's key: the edge's row at each of its ends, the
  // episode's at each node it links.
  const auto drop_edge_rows = [](const std::string& r) {
    return "delete from knowledge_hub_links where node_id = " + r + ".src_id and created_at = " + r +
           ".created_at and id = " + r + ".id and kind = 0; delete from knowledge_hub_links where node_id = " + r +
           ".dst_id and created_at = " + r + ".created_at and id = " + r + ".id and kind = 1;";
  };
  const auto drop_episode_rows = [](const std::string& r) {
    return "delete from knowledge_hub_links where kind = 2 and created_at = " + r + ".recorded_at and id = " + r +
           ".id and node_id in (select node_id from knowledge_node_episodes where episode_id = " + r + ".id);";
  };
  const auto edge_reaches = [&](const char* r) {
    const std::string e(r);
    return "(" + kept_node(e + ".src_id") + " or " + kept_node(e + ".dst_id") + " or " + replaced + ")";
  };
  const std::string episode_reaches = "(" + replaced +
                                      " or exists (select 1 from knowledge_node_episodes ne where ne.episode_id = "
                                      "new.id and " + kept_node("ne.node_id") + "))";
  const std::string edge_changed =
      "old.id is not new.id or old.src_id is not new.src_id or old.dst_id is not new.dst_id or old.created_at is not "
      "new.created_at or old.edge_kind is not new.edge_kind or old.status is not new.status or old.expired_at is not "
      "new.expired_at";
  const std::string episode_changed =
      "old.id is not new.id or old.source_record_id is not new.source_record_id or old.source_ref is not "
      "new.source_ref or old.content_hash is not new.content_hash or old.agent_id is not new.agent_id or old.ns is "
      "not new.ns or old.scope is not new.scope or old.status is not new.status or old.recorded_at is not "
      "new.recorded_at or old.metadata_json is not new.metadata_json";
  const std::string old_link_left =
      "not exists (select 1 from knowledge_node_episodes x where x.node_id = old.node_id and x.episode_id = "
      "old.episode_id)";
  const std::string count_key =
      "node_id = R.node_id and kind = R.kind and edge_kind = R.edge_kind and loop = R.loop and status = R.status "
      "and unexpired = (R.expired_at is null)";
  const auto key_of = [&](const char* r) {
    std::string out = count_key;
    for (std::size_t at = out.find("R."); at != std::string::npos; at = out.find("R.", at)) out.replace(at, 1, r);
    return out;
  };
  return {
      {"knowledge_hub_links_kinds_insert",
       "create trigger if not exists knowledge_hub_links_kinds_insert after insert on knowledge_hub_links when "
       "new.kind < 2 begin insert into knowledge_hub_kinds (node_id, kind, edge_kind, loop, status, unexpired, n) "
       "values (new.node_id, new.kind, new.edge_kind, new.loop, new.status, new.expired_at is null, 1) on conflict "
       "(node_id, kind, edge_kind, loop, status, unexpired) do update set n = n + 1; end"},
      {"knowledge_hub_links_kinds_delete",
       "create trigger if not exists knowledge_hub_links_kinds_delete after delete on knowledge_hub_links when "
       "old.kind < 2 begin update knowledge_hub_kinds set n = n - 1 where " +
           key_of("old") + "; delete from knowledge_hub_kinds where " + key_of("old") + " and n = 0; end"},
      // Before a write that may take the place of stored rows by a key: the
      // copy's rows of those rows (an insert's of the same id; an update's
      // of the id it moves to).
      {"knowledge_edges_hub_replace",
       "create trigger if not exists knowledge_edges_hub_replace before insert on knowledge_edges when " +
           edge_kept("new.id") + " begin " + edge_rows_of("new.id") + " end"},
      {"knowledge_edges_hub_move",
       "create trigger if not exists knowledge_edges_hub_move before update of id on knowledge_edges when new.id is "
       "not old.id and " + edge_kept("new.id") + " begin " + edge_rows_of("new.id") + " end"},
      {"knowledge_episodes_hub_replace",
       "create trigger if not exists knowledge_episodes_hub_replace before insert on knowledge_episodes when exists "
       "(select 1 " + episode_conflict(episode_new_conflict) + ") begin " + episode_rows_of(episode_new_conflict) +
           " end"},
      {"knowledge_episodes_hub_move",
       "create trigger if not exists knowledge_episodes_hub_move before update of id, source_record_id on "
       "knowledge_episodes when (new.id is not old.id or new.source_record_id is not old.source_record_id) and "
       "exists (select 1 " + episode_conflict(episode_moved_conflict) + ") begin " +
           episode_rows_of(episode_moved_conflict) + " end"},
      {"knowledge_edges_hub_insert",
       "create trigger if not exists knowledge_edges_hub_insert after insert on knowledge_edges when " +
           edge_reaches("new") + " begin " + take_replaced + " " + drop_edge_rows("new") + " " + write_edge("src_id") + " " +
           write_edge("dst_id") + " end"},
      {"knowledge_edges_hub_delete",
       "create trigger if not exists knowledge_edges_hub_delete after delete on knowledge_edges when " + kept_node("old.src_id") + " or " + kept_node("old.dst_id") + " begin " + drop_edge_rows("old") + " end"},
      {"knowledge_edges_hub_update",
       "create trigger if not exists knowledge_edges_hub_update after update of id, src_id, dst_id, created_at, "
       "edge_kind, status, expired_at on knowledge_edges when (" +
           edge_changed + ") and (" + edge_reaches("new") +
           " or " + kept_node("old.src_id") + " or " + kept_node("old.dst_id") + ") begin " + take_replaced + " " + drop_edge_rows("old") + " " + drop_edge_rows("new") + " " +
           write_edge("src_id") + " " + write_edge("dst_id") + " end"},
      // A link of a node and an episode the copy holds a row of (the pair's
      // links are one row of the copy, kept current by the episode's own
      // triggers) leaves that row as it is: the projection links a node to
      // an episode once for each record of the memory that names it.
      {"knowledge_node_episodes_hub_insert",
       "create trigger if not exists knowledge_node_episodes_hub_insert after insert on knowledge_node_episodes when "
       + kept_node("new.node_id") + " and not exists (select 1 from knowledge_hub_links where id = new.episode_id and "
       "kind = 2 and node_id = new.node_id and created_at = (select recorded_at from knowledge_episodes where id = new.episode_id)) begin " +
           write_episode_link("new.node_id", "new.episode_id") + " end"},
      {"knowledge_node_episodes_hub_delete",
       "create trigger if not exists knowledge_node_episodes_hub_delete after delete on knowledge_node_episodes when "
       + kept_node("old.node_id") + " and " +
           old_link_left +
           " begin delete from knowledge_hub_links where id = old.episode_id and kind = 2 and node_id = old.node_id and created_at = (select recorded_at from knowledge_episodes where id = old.episode_id); "
           "end"},
      {"knowledge_node_episodes_hub_update",
       "create trigger if not exists knowledge_node_episodes_hub_update after update of node_id, episode_id on "
       "knowledge_node_episodes when " +
           any +
           " and (old.node_id is not new.node_id or old.episode_id is not new.episode_id) begin delete from "
           "knowledge_hub_links where id = old.episode_id and kind = 2 and node_id = old.node_id and created_at = "
           "(select recorded_at from knowledge_episodes where id = old.episode_id) and " +
           old_link_left +
           "; delete from knowledge_hub_links where id = new.episode_id and kind = 2 and node_id = new.node_id and "
           "created_at = (select recorded_at from knowledge_episodes where id = new.episode_id); " +
           write_episode_link("new.node_id", "new.episode_id") + " end"},
      {"knowledge_episodes_hub_insert",
       "create trigger if not exists knowledge_episodes_hub_insert after insert on knowledge_episodes when " +
           episode_reaches + " begin " + take_replaced + " " + drop_episode_rows("new") + " " + write_episode() +
           " end"},
      {"knowledge_episodes_hub_delete",
       "create trigger if not exists knowledge_episodes_hub_delete after delete on knowledge_episodes when "
       "exists (select 1 from knowledge_node_episodes ne where ne.episode_id = old.id and " + kept_node("ne.node_id") + ") begin " + drop_episode_rows("old") + "  end"},
      {"knowledge_episodes_hub_update",
       "create trigger if not exists knowledge_episodes_hub_update after update of id, source_record_id, source_ref, "
       "content_hash, agent_id, ns, scope, status, recorded_at, metadata_json on knowledge_episodes when " +
           any + " and (" + episode_changed +
           ") begin " + take_replaced + " " + drop_episode_rows("old") + " " + drop_episode_rows("new") + " delete from knowledge_hub_links where kind = 2 and source_record_id = "
           "new.source_record_id; " +
           write_episode() + " end"},
  };
}

// The tally of every node's links, by which writes name a node as it grows
// past the threshold: `knowledge_hub_tally` holds, per node, the edges
// leaving it, the edges reaching it and the rows linking it to episodes
// (each row once, a loop twice), kept by triggers on those tables;
// `knowledge_hub_tally_fill` holds the threshold the triggers name by and
// the progress of the tally's fill on a store whose links predate it. A
// row replaced by INSERT OR REPLACE without recursive triggers fires no
// delete, so a tally may count more than a node has, never less: it only
// names a node early. The details count exactly; the tally only names.
constexpr const char* kTallyTables[][2] = {
    {"knowledge_hub_tally",
     "create table if not exists knowledge_hub_tally (node_id primary key, n integer not null) without rowid"},
    {"knowledge_hub_tally_fill",
     "create table if not exists knowledge_hub_tally_fill (threshold integer not null, after not null, whole integer "
     "not null)"},
};

// The columns the tally counts, in the order its fill walks them, with the
// column of the id that samples their links.
constexpr const char* kTallied[][3] = {{"knowledge_edges", "src_id", "id"},
                                       {"knowledge_edges", "dst_id", "id"},
                                       {"knowledge_node_episodes", "node_id", "episode_id"}};

// Past a threshold of kTallySampledFrom links, the tally counts one link in
// kTallySample, each counted as that many: a link is counted when a sum of
// the last kTallyMixed code points of its id (an edge's id, a link's
// episode id), each by its own odd weight, is a multiple of kTallySample.
// The same link is always counted the same way, so a delete or an update
// takes out what its insert added. The sum mixes several characters so that
// ids that are not hashes (numbered ids, a shared suffix, a last letter
// beyond ASCII) are sampled one in kTallySample as hashes are: a node at the
// threshold then has some thousand links counted (a few hundred below
// kTallySampledFrom's), its tally within a few percent of its links; one a
// little short of the threshold may be named early, one a little past it
// late (its details, whose plain read counts exactly, name it meanwhile).
// Each write then writes the tally's row of one node in kTallySample rather
// than of every node it links: the rows fall all over the tally, a page
// each. A store whose tally was counted by another rule counts it again.
constexpr std::int64_t kTallySampledFrom = 4000;
constexpr std::int64_t kTallySample = 16;

std::int64_t tally_sample() { return hub_links_threshold() >= kTallySampledFrom ? kTallySample : 1; }

constexpr int kTallyMixed = 6;

// Whether the link of id `id` (an SQL expression) is counted. A null or
// empty id is never counted (its last code point is null); an id shorter
// than kTallyMixed adds nothing for the characters it lacks.
std::string tally_counted(const std::string& id) {
  const std::int64_t sample = tally_sample();
  if (sample == 1) return "1";
  std::string sum = "unicode(substr(" + id + ", -1, 1))";
  for (int at = 2; at <= kTallyMixed; ++at)
    sum += " + " + std::to_string(2 * at - 1) + " * coalesce(unicode(substr(" + id + ", -" + std::to_string(at) +
           ", 1)), 0)";
  return "((" + sum + ") % " + std::to_string(sample) + " = 0)";
}

// One more (or, with `less`, one fewer) counted link of node `node` (an SQL
// expression) when the link of id `id` is counted, in one look-up of its
// row: an upsert, which no conflict clause of the statement that fired it
// overrides. A node's row is made by its first change (an insert's count or
// a delete's): a node whose count the fill has not set yet holds the
// changes since the tally was made, which the fill adds to what it counted.
std::string tally(const std::string& node, bool less, const std::string& id) {
  // (The kept counts' statement, with the node and its change put in for
  // the marks.)
  std::string out =
      KEPT_ADD_WHERE("knowledge_hub_tally (node_id, n)", "$node, $by", "$node is not null and $counted", KEPT_N) ";";
  const std::string by = (less ? "-" : "") + std::to_string(tally_sample());
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"$node", node}, {"$by", by},
                                    {"$counted", tally_counted(id)}}) {
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
      out.replace(at, mark.size(), value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> tally_triggers() {
  const std::string threshold = "(select threshold from knowledge_hub_tally_fill)";
  const std::string name =
      " begin insert into knowledge_hubs (node_id) select new.node_id where not exists (select 1 from knowledge_hubs "
      "where node_id = new.node_id); end";
  // (A write of a link that is not counted fires no statement of the tally.)
  const auto when_counted = [](const std::string& id) {
    const std::string counted = tally_counted(id);
    return counted == "1" ? std::string() : " when " + counted;
  };
  const std::string edge_moved =
      "(old.src_id is not new.src_id or old.dst_id is not new.dst_id or old.id is not new.id) and (" +
      tally_counted("old.id") + " or " + tally_counted("new.id") + ")";
  const std::string link_moved = "(old.node_id is not new.node_id or old.episode_id is not new.episode_id) and (" +
                                 tally_counted("old.episode_id") + " or " + tally_counted("new.episode_id") + ")";
  return {
      {"knowledge_hub_tally_name_insert",
       "create trigger if not exists knowledge_hub_tally_name_insert after insert on knowledge_hub_tally when new.n "
       ">= " + threshold + name},
      {"knowledge_hub_tally_name_update",
       "create trigger if not exists knowledge_hub_tally_name_update after update of n on knowledge_hub_tally when "
       "new.n >= " + threshold + " and old.n < " + threshold + name},
      {"knowledge_edges_tally_insert",
       "create trigger if not exists knowledge_edges_tally_insert after insert on knowledge_edges" +
           when_counted("new.id") + " begin " + tally("new.src_id", false, "new.id") + " " +
           tally("new.dst_id", false, "new.id") + " end"},
      {"knowledge_edges_tally_delete",
       "create trigger if not exists knowledge_edges_tally_delete after delete on knowledge_edges" +
           when_counted("old.id") + " begin " + tally("old.src_id", true, "old.id") + " " +
           tally("old.dst_id", true, "old.id") + " end"},
      {"knowledge_edges_tally_update",
       "create trigger if not exists knowledge_edges_tally_update after update of src_id, dst_id, id on "
       "knowledge_edges when " + edge_moved + " begin " + tally("old.src_id", true, "old.id") + " " +
           tally("old.dst_id", true, "old.id") + " " + tally("new.src_id", false, "new.id") + " " +
           tally("new.dst_id", false, "new.id") + " end"},
      {"knowledge_node_episodes_tally_insert",
       "create trigger if not exists knowledge_node_episodes_tally_insert after insert on knowledge_node_episodes" +
           when_counted("new.episode_id") + " begin " + tally("new.node_id", false, "new.episode_id") + " end"},
      {"knowledge_node_episodes_tally_delete",
       "create trigger if not exists knowledge_node_episodes_tally_delete after delete on knowledge_node_episodes" +
           when_counted("old.episode_id") + " begin " + tally("old.node_id", true, "old.episode_id") + " end"},
      {"knowledge_node_episodes_tally_update",
       "create trigger if not exists knowledge_node_episodes_tally_update after update of node_id, episode_id on "
       "knowledge_node_episodes when " + link_moved + " begin " + tally("old.node_id", true, "old.episode_id") +
           " " + tally("new.node_id", false, "new.episode_id") + " end"},
  };
}

bool tables_present(Connection& db) { return graph_table_present(db, "knowledge_hub_links"); }

// Whether the tally is still to be filled.
bool tally_left(Connection& db) {
  return graph_table_present(db, "knowledge_hub_tally_fill") &&
         db.execute("select 1 from knowledge_hub_tally_fill where whole = 0").first() != nullptr;
}

bool whole(Connection& db, const std::vector<std::pair<std::string, std::string>>& wanted) {
  const std::unordered_set<std::string> present = graph_schema_names(db);
  bool out = true;
  for (const auto& table : kTables) out = out && present.contains(table[0]);
  for (const auto& trigger : wanted) out = out && present.contains(trigger.first);
  return out;
}

// The indexes of the copy stored with another definition than this build's
// (a build that made them otherwise).
std::vector<std::pair<std::string, std::string>> changed_indexes(Connection& db) {
  static constexpr std::string_view kHead = "create index if not exists ";
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, create] : kTables) {
    const std::string_view text(create);
    if (!text.starts_with(kHead)) continue;
    const sqlite::Result stored = db.execute("select sql from sqlite_master where type = 'index' and name = ?",
                                             {std::string(name)});
    const Row* row = stored.first();
    if (row && (*row)[0].is_text() && (*row)[0].as_text() != "CREATE INDEX " + std::string(text.substr(kHead.size())))
      out.emplace_back(name, create);
  }
  return out;
}

std::int64_t int_of(const sqlite::Result& r) {
  const Row* row = r.first();
  return row && (*row)[0].is_int() ? (*row)[0].as_int() : 0;
}

// The kept episode rows still without their derived columns (of `node`
// alone when given), with `columns`; the node's id appended to `params`.
std::string pending_rows(const char* columns, const std::optional<std::string>& node, Params& params) {
  std::string sql = std::string("select ") + columns +
                    " from knowledge_hub_links indexed by idx_knowledge_hub_links_pending where kind = 2 and "
                    "independent is null";
  if (node) {
    sql += " and node_id = ?";
    params.emplace_back(*node);
  }
  return sql;
}

// The derived columns of one episode row: whether it is independent
// evidence (-1: its metadata cannot be read), its evidence key, its agent and
// source when set, and its namespace and scope as text, as the details count
// them.
Params derived_columns(const Row& row) {
  Params out;
  try {
    out.emplace_back(std::int64_t{_episode_is_independent(row) ? 1 : 0});
  } catch (const py::Exception&) {
    out.emplace_back(std::int64_t{-1});
  }
  out.emplace_back(_evidence_key(row));
  for (const char* column : {"agent_id", "source_ref"}) {
    const sqlite::SqlValue& v = row[column];
    if (py::truthy(v.to_value())) out.emplace_back(read_detail::text_of(v));
    else out.emplace_back(nullptr);
  }
  out.emplace_back(read_detail::text_of(row["ns"]));
  out.emplace_back(read_detail::text_of(row["scope"]));
  return out;
}

// Checks a named node's rows against what is stored: as many edges leaving
// it, reaching it and episodes linked to it as the tables hold.
bool rows_match(Connection& db, const std::string& node_id) {
  const auto kept = [&](int kind) {
    return int_of(db.execute("select count(*) from knowledge_hub_links where node_id = ? and kind = ?",
                             {node_id, std::int64_t{kind}}));
  };
  return kept(0) == int_of(db.execute("select count(*) from knowledge_edges where src_id = ?", {node_id})) &&
         kept(1) == int_of(db.execute("select count(*) from knowledge_edges where dst_id = ?", {node_id})) &&
         kept(2) == int_of(db.execute("select count(*) from knowledge_episodes where id in (select episode_id from "
                                      "knowledge_node_episodes where node_id = ?)",
                                      {node_id}));
}

// In the caller's write transaction: when the positions of the fills left
// half-way may name rowids of before a VACUUM (rowid_positions_current),
// every such fill starts again from its first phase (what it wrote is kept;
// its inserts skip the rows the copy holds). Returns whether they start
// again.
bool fill_positions_current(Connection& db) {
  if (rowid_positions_current(db, "hub_fill_cookie")) return false;
  db.execute("update knowledge_hubs set phase = 0, after = 0 where whole = 0 and broken = 0");
  return true;
}

// Fills up to `rows` rows of the first named node not whole, in the
// caller's transaction. Returns the rows written, or -1 when no node is left
// to fill.
std::int64_t fill_some(Connection& db, std::int64_t rows) {
  std::optional<std::string> node;
  std::int64_t phase = 0;
  sqlite::SqlValue after;
  const auto next = [&] {
    node.reset();
    db.each("select node_id, phase, after from knowledge_hubs where whole = 0 and broken = 0 order by node_id "
            "limit 1",
            {}, [&](Row& row) {
              node = row[0].is_text() ? row[0].as_text() : std::string();
              phase = row[1].is_int() ? row[1].as_int() : 0;
              after = row[2];
            });
  };
  next();
  if (!node) return -1;
  // (The position read may name rowids of before a VACUUM.)
  if (fill_positions_current(db)) next();
  const std::string limit = std::to_string(std::max<std::int64_t>(rows, 1));
  if (phase <= 1) {
    const char* end = phase == 0 ? "src_id" : "dst_id";
    const std::string chosen = std::string("select e.rowid as r from knowledge_edges e where e.") + end +
                               " = ? and e.rowid > ? order by e.rowid limit " + limit;
    const sqlite::Result last = db.execute("select max(r), count(*) from (" + chosen + ")", {*node, after});
    const Row& row = *last.first();
    if (row[1].as_int() == 0) {
      db.execute("update knowledge_hubs set phase = ?, after = ? where node_id = ?",
                 {phase + 1, phase == 0 ? sqlite::SqlValue(std::int64_t{0}) : sqlite::SqlValue(std::string()), *node});
      return 0;
    }
    db.execute(std::string("insert into knowledge_hub_links ") + kEdgeColumns + " select * from (select " +
                   edge_values("e", end) + " from knowledge_edges e where e." + end +
                   " = ? and e.rowid > ? and e.rowid <= ? and e.id is not null) where true on conflict do nothing",
               {*node, after, row[0]});
    db.execute("update knowledge_hubs set after = ? where node_id = ?", {row[0], *node});
    return row[1].as_int();
  }
  if (phase == 2) {
    const std::string chosen =
        "select distinct ne.episode_id as eid from knowledge_node_episodes ne where ne.node_id = ? and ne.episode_id "
        "> ? order by ne.episode_id limit " +
        limit;
    const sqlite::Result last = db.execute("select max(eid), count(*) from (" + chosen + ")", {*node, after});
    const Row& row = *last.first();
    if (row[1].as_int() == 0) {
      db.execute("update knowledge_hubs set phase = 3 where node_id = ?", {*node});
      return 0;
    }
    // Each row with its derived columns, written once (a row the triggers
    // wrote meanwhile is kept; it is derived later).
    const std::vector<Row> episodes =
        db.execute("select ep.recorded_at, ep.id, ep.status, ep.agent_id, ep.source_ref, ep.content_hash, "
                   "ep.metadata_json, ep.ns, ep.scope, ep.source_record_id from (" +
                       chosen + ") x cross join knowledge_episodes ep on ep.id = x.eid where ep.recorded_at is not null",
                   {*node, after})
            .rows;
    for (const Row& episode : episodes) {
      Params values{*node};
      for (std::size_t i = 0; i < 10; ++i) {
        values.push_back(episode[i]);
        if (i == 1) values.emplace_back(std::int64_t{2});
      }
      for (sqlite::SqlValue& v : derived_columns(episode)) values.push_back(std::move(v));
      db.execute(std::string("insert into knowledge_hub_links ") + kDerivedEpisodeColumns +
                     " values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict do nothing",
                 values);
    }
    db.execute("update knowledge_hubs set after = ? where node_id = ?", {row[0], *node});
    return row[1].as_int();
  }
  // (An edge without an id is kept by no row: the check breaks the node.)
  const bool match = rows_match(db, *node);
  db.execute(match ? "update knowledge_hubs set whole = 1 where node_id = ?"
                   : "update knowledge_hubs set broken = 1 where node_id = ?",
             {*node});
  if (!match) {
    db.execute("delete from knowledge_hub_links where node_id = ?", {*node});
    db.execute("delete from knowledge_hub_kinds where node_id = ?", {*node});
  }
  return 0;
}

// Runs `write` in a write transaction of its own, unless the connection is
// in a transaction already or the store is busy or read-only (then nothing
// is written).
template <typename Write>
void write_if_free(Connection& db, Write write) {
  if (db.in_transaction() || !tables_present(db)) return;
  try {
    in_write_transaction(db, write);
  } catch (const py::SqliteOperationalError&) {
  }
}

// The next nodes of the tally's fill in id order (at most `entries`
// entries of each counted column's index; a node's own all at once, so the
// largest node's count is one walk of its entries): their links as stored
// and their tally rows as they were when counted, read in one snapshot.
struct TallyPiece {
  bool left = false;   // the fill is not whole
  bool whole = false;  // nothing is left to count after `after`
  sqlite::SqlValue after, upto;
  std::unordered_map<std::string, std::int64_t> counted, stored;
};

// Node ids are text (the tables' columns convert numbers); another value is
// left to the tally's triggers.
void add_counts(Connection& db, const std::string& sql, const Params& params,
                std::unordered_map<std::string, std::int64_t>& into) {
  db.each(sql, params, [&](Row& row) {
    if (row[0].is_text() && row[1].is_int()) into[row[0].as_text()] += row[1].as_int();
  });
}

TallyPiece read_tally_piece(Connection& db, std::int64_t entries) {
  TallyPiece piece;
  db.each("select after from knowledge_hub_tally_fill where whole = 0", {}, [&](Row& row) {
    piece.after = row[0];
    piece.left = true;
  });
  if (!piece.left) return piece;
  std::string ends, counts;
  // (The links the triggers count, each as many as they count it.)
  const std::string each = std::to_string(tally_sample());
  for (const auto& [table, column, id] : kTallied) {
    const std::string c(column), t(table);
    ends += std::string(ends.empty() ? "" : " union all ") + "select (select max(v) from (select " + c + " as v from " +
            t + " where " + c + " > ?1 order by " + c + " limit ?2)) as h";
    counts += std::string(counts.empty() ? "" : " union all ") + "select " + c + ", count(*) * " + each + " from " +
              t + " where " + c + " > ?1 and " + c + " <= ?2 and " + tally_counted(id) + " group by " + c;
  }
  const sqlite::Result end =
      db.execute("select min(h) from (" + ends + ")", {piece.after, std::max<std::int64_t>(entries, 1)});
  piece.upto = (*end.first())[0];
  if (piece.upto.is_null()) {
    piece.whole = true;
    return piece;
  }
  const Params range{piece.after, piece.upto};
  add_counts(db, counts, range, piece.counted);
  add_counts(db, "select node_id, n from knowledge_hub_tally where node_id > ?1 and node_id <= ?2", range,
             piece.stored);
  return piece;
}

// Sets the piece's nodes' tally to what was counted plus what their rows
// gained since (the changes of writes after the snapshot), in the caller's
// write transaction; the naming triggers name the nodes it takes past the
// threshold. A piece another fill has set meanwhile is left.
void apply_tally_piece(Connection& db, const TallyPiece& piece) {
  if (!piece.left ||
      !db.execute("select 1 from knowledge_hub_tally_fill where whole = 0 and after = ?", {piece.after}).first())
    return;
  if (piece.whole) {
    db.execute("update knowledge_hub_tally_fill set whole = 1");
    return;
  }
  std::unordered_map<std::string, std::int64_t> now;
  add_counts(db, "select node_id, n from knowledge_hub_tally where node_id > ?1 and node_id <= ?2",
             {piece.after, piece.upto}, now);
  const auto set = [&](const std::string& node, std::int64_t counted) {
    const auto was = piece.stored.find(node);
    const auto is = now.find(node);
    const std::int64_t since = (is == now.end() ? 0 : is->second) - (was == piece.stored.end() ? 0 : was->second);
    db.execute("insert into knowledge_hub_tally (node_id, n) values (?, ?) on conflict (node_id) do update set n = "
               "excluded.n",
               {node, counted + since});
  };
  for (const auto& [node, n] : piece.counted) set(node, n);
  for (const auto& [node, n] : piece.stored)
    if (!piece.counted.contains(node)) set(node, 0);
  db.execute("update knowledge_hub_tally_fill set after = ?", {piece.upto});
}

// One piece of the tally's fill counted and set in the caller's write
// transaction. Returns false when the tally is whole.
bool fill_tally_some(Connection& db, std::int64_t entries) {
  const TallyPiece piece = read_tally_piece(db, entries);
  apply_tally_piece(db, piece);
  return piece.left && !piece.whole;
}

// Pieces of the tally's fill until `budget` is spent, each counted outside
// any write (in a read transaction of its own) and set in a short write
// transaction: a writer beside it waits for no count of the largest node.
void fill_tally(Connection& db, std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  do {
    TallyPiece piece;
    db.execute("begin");
    try {
      piece = read_tally_piece(db, kTallyPieceEntries);
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
    in_write_transaction(db, [&] { apply_tally_piece(db, piece); });
    if (!piece.left || piece.whole) return;
  } while (std::chrono::steady_clock::now() < until);
}

// Makes the tally's tables and triggers when the store lacks any of them,
// whole at once on a store without links, else to be filled; and sets the
// threshold its triggers name by, naming the nodes a lower one takes past
// it (or, with `name_again`, that the tally holds past it: the copy's
// tables were made anew). Writes nothing when all is current.
void keep_tally(Connection& db, bool name_again) {
  const auto wanted = tally_triggers();
  const auto current = [&] {
    const std::unordered_set<std::string> present = graph_schema_names(db);
    bool out = true;
    for (const auto& table : kTallyTables) out = out && present.contains(table[0]);
    for (const auto& trigger : wanted) out = out && present.contains(trigger.first);
    if (!out || name_again || sqlite::triggers_stored(db, wanted).changed) return false;
    const sqlite::Result stored = db.execute("select threshold from knowledge_hub_tally_fill");
    const Row* row = stored.first();
    return row && (*row)[0].is_int() && (*row)[0].as_int() == hub_links_threshold();
  };
  if (current()) return;
  in_write_transaction(db, [&] {
    if (current()) return;
    for (const auto& table : kTallyTables) db.execute(table[1]);
    // Counts kept by triggers of another rule (another sample, another
    // choice of the links counted), or with a counting trigger missing, do
    // not match what the wanted triggers add and take out: the tally is
    // counted again from the stored links, by the fill, as a new one is.
    sqlite::TriggerDefinitions counting;
    for (const auto& trigger : wanted)
      if (trigger.first.find("_tally_name_") == std::string::npos) counting.push_back(trigger);
    const sqlite::TriggersStored stored = sqlite::triggers_stored(db, counting);
    const bool recount = stored.missing || stored.changed;
    sqlite::replace_changed_triggers(db, wanted);
    const std::int64_t threshold = hub_links_threshold();
    if (recount && db.execute("select 1 from knowledge_hub_tally_fill").first()) {
      db.execute("delete from knowledge_hub_tally");
      db.execute("update knowledge_hub_tally_fill set after = '', whole = 0");
    }
    if (!db.execute("select 1 from knowledge_hub_tally_fill").first()) {
      const bool empty = !db.execute("select 1 from knowledge_edges limit 1").first() &&
                         !db.execute("select 1 from knowledge_node_episodes limit 1").first();
      db.execute("insert into knowledge_hub_tally_fill (threshold, after, whole) values (?, '', ?)",
                 {threshold, std::int64_t{empty ? 1 : 0}});
      return;
    }
    db.execute("update knowledge_hub_tally_fill set threshold = ?", {threshold});
    db.execute("insert into knowledge_hubs (node_id) select node_id from knowledge_hub_tally where n >= ? and node_id "
               "not in (select node_id from knowledge_hubs)",
               {threshold});
  });
}

}  // namespace

std::int64_t derive_hub_episodes(Connection& db, const std::optional<std::string>& node, std::int64_t rows) {
  if (!tables_present(db)) return 0;
  Params params;
  const std::string sql = pending_rows(
      "node_id, created_at, id, source_ref, content_hash, agent_id, ns, scope, metadata_json", node, params);
  params.emplace_back(std::max<std::int64_t>(rows, 1));
  const std::vector<Row> pending = db.execute(sql + " limit ?", params).rows;
  for (const Row& row : pending) {
    Params values = derived_columns(row);
    values.push_back(row["node_id"]);
    values.push_back(row["created_at"]);
    values.push_back(row["id"]);
    db.execute("update knowledge_hub_links set independent = ?, evidence_key = ?, agent_key = ?, source_key = ?, "
               "ns_key = ?, scope_key = ? where node_id = ? and created_at = ? and id = ? and kind = 2",
               values);
  }
  return static_cast<std::int64_t>(pending.size());
}

void _set_hub_links_threshold(std::int64_t links) { g_threshold = links > 0 ? links : kHubLinksDefault; }
std::int64_t hub_links_threshold() { return g_threshold; }
void _set_hub_links_read(bool enabled) { g_read = enabled; }
void _set_hub_links_background(bool enabled) { g_background = enabled; }
bool hub_links_background() { return g_background; }

bool keep_hub_links(Connection& db, bool fill) {
  const auto wanted = triggers();
  bool made = false;
  // A copy of a build before the list of replaced rows gains it and the
  // triggers that fill it, and loses its index by id (those triggers find
  // the rows an insert replaces instead), in one short transaction: its rows
  // stay.
  if (tables_present(db) && !graph_table_present(db, "knowledge_hub_replaced"))
    in_write_transaction(db, [&] {
      if (graph_table_present(db, "knowledge_hub_replaced")) return;
      db.execute(kReplaced);
      db.execute("drop index if exists idx_knowledge_hub_links_id");
      sqlite::replace_changed_triggers(db, wanted);
    });
  if (!whole(db, wanted)) {
    in_write_transaction(db, [&] {
      if (whole(db, wanted)) return;
      made = true;
      for (const auto& [name, sql] : wanted) db.execute("drop trigger if exists " + name);
      db.execute("drop table if exists knowledge_hub_links");
      db.execute("drop table if exists knowledge_hub_kinds");
      db.execute("drop table if exists knowledge_hubs");
      for (const auto& table : kTables) db.execute(table[1]);
      db.execute(kReplaced);
      for (const auto& [name, sql] : wanted) db.execute(sql);
    });
  }
  // Triggers of another text (a build that writes them otherwise) are made
  // again in one short transaction; the rows they kept stay. So are indexes
  // of another definition, from the rows.
  if (!made && sqlite::triggers_stored(db, wanted).changed)
    in_write_transaction(db, [&] { sqlite::replace_changed_triggers(db, wanted); });
  if (!made && !changed_indexes(db).empty()) {
    in_write_transaction(db, [&] {
      for (const auto& [name, create] : changed_indexes(db)) {
        db.execute("drop index if exists " + name);
        db.execute(create);
      }
    });
  }
  keep_tally(db, made);
  // A fill left half-way goes on where it stopped, unless the schema cookie
  // changed since (fill_positions_current, at its next step).
  if (!fill) return hub_links_work_left(db);
  for (bool first = true; hub_links_work_left(db); first = false) {
    if (!first) std::this_thread::sleep_for(sqlite::kStepPause);
    hub_links_step(db, std::chrono::milliseconds(500));
  }
  return false;
}

bool hub_links_work_left(Connection& db) {
  if (!tables_present(db)) return false;
  return db.execute("select 1 from knowledge_hubs where whole = 0 and broken = 0 limit 1").first() ||
         hub_rows_pending(db, std::nullopt) || tally_left(db);
}

void hub_links_step(Connection& db, std::chrono::milliseconds budget) {
  // The tally first: it names the nodes already past the threshold, whose
  // fill follows.
  if (tally_left(db)) {
    fill_tally(db, budget);
    return;
  }
  // Small pieces until the budget is spent: a piece of episode rows, whose
  // keys fall all over the copy, costs several times a piece of edges.
  const auto until = std::chrono::steady_clock::now() + budget;
  in_write_transaction(db, [&] {
    do {
      fill_hub_links_step(db, 250);
    } while (std::chrono::steady_clock::now() < until && hub_links_work_left(db));
  });
}

void fill_hub_links_step(Connection& db, std::int64_t rows) {
  if (!tables_present(db)) return;
  // The tally first: it names the nodes already past the threshold, whose
  // fill follows. (An index entry counted costs a small part of a kept row
  // written.)
  if (tally_left(db) && fill_tally_some(db, rows * kTallyEntriesPerRow)) return;
  std::int64_t written = 0;
  while (written < rows) {
    const std::int64_t step = fill_some(db, rows - written);
    if (step < 0) break;
    written += step + 1;
  }
  if (written < rows) derive_hub_episodes(db, std::nullopt, rows - written);
}

void hub_links_in_write(Connection& db) {
  if (hub_links_background()) derive_hub_episodes(db, std::nullopt, kHubDerivePerWrite);
  else fill_hub_links_step(db, kHubFillPerWrite);
}

void name_hub(Connection& db, const std::string& node_id) {
  // (Busy or read-only: the node is named by a later reading.)
  write_if_free(db, [&] { db.execute("insert or ignore into knowledge_hubs (node_id) values (?)", {node_id}); });
}

bool hub_rows_pending(Connection& db, const std::optional<std::string>& node) {
  if (!tables_present(db)) return false;
  Params params;
  return db.execute(pending_rows("1", node, params) + " limit 1", params).first() != nullptr;
}

void derive_hub_node(Connection& db, const std::string& node_id) {
  // (Busy or read-only: the details count the node's rows themselves.)
  if (!db.in_transaction() && hub_rows_pending(db, node_id))
    write_if_free(db, [&] { derive_hub_episodes(db, node_id, kHubDeriveInRead); });
}

bool hub_whole(Connection& db, const std::string& node_id) {
  if (!g_read || !tables_present(db)) return false;
  return db.execute("select 1 from knowledge_hubs where node_id = ? and whole = 1 and broken = 0", {node_id})
             .first() != nullptr;
}

}  // namespace vesk::knowledge_graph
