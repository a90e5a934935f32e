// The record store's kept counts (see record_counts.hpp): their tables,
// the triggers that keep them, and their count at an opening.
#include "vesk_runtime/storage/record_counts.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vesk_runtime/storage/kept_count_sql.hpp"
#include "vesk_runtime/storage/kept_counts.hpp"
#include "vesk_runtime/storage/step_pause.hpp"

namespace vesk::storage {

using sqlite::Connection;
using sqlite::Params;
using sqlite::Row;
using sqlite::SqlValue;

namespace {

// Records by namespace, scope, kind and status, and by the day they were
// made (the first ten characters of created_at: a text is at or after a
// day's ten characters exactly when its first ten are); vectors by model
// and dimension, with those whose record was updated after them (drifted);
// record edges by type, and the ends of the record edges by id (a link to
// itself counts twice). Buckets whose count falls to zero stay as rows of
// zero, but for the ends, whose rows are taken away at zero, so that the
// ids with ends are the rows.
//
// Every trigger that changes a count runs after its row is written: a
// trigger that runs before may belong to a row that is then ignored
// (`insert or ignore`, an upsert's conflict, `update or ignore`). A write
// that overwrites a row by a conflict (`insert or replace`, `update or
// replace`) deletes that row without its delete triggers: the rows it
// overwrote are noted in ir_count_pending and leave the counts after it, as
// kept_count_sql.hpp says. (A record edge's id is its rowid: an insert that lets SQLite choose it
// may note a stored row by the id it has before one is chosen, so only the
// noted edges that are gone, or hold the written id, were overwritten.)
constexpr KeptSchema kCountTables[] = {
    {"ir_record_counts",
     "create table if not exists ir_record_counts (ns text not null, scope text not null, kind text not null, status "
     "text not null, n integer not null, primary key (ns, scope, kind, status)) without rowid"},
    {"ir_record_day_counts",
     "create table if not exists ir_record_day_counts (day text not null primary key, n integer not null) without "
     "rowid"},
    {"ir_vector_counts",
     "create table if not exists ir_vector_counts (model_name text not null, dimension integer not null, n integer "
     "not null, drifted integer not null, primary key (model_name, dimension)) without rowid"},
    {"ir_edge_type_counts",
     "create table if not exists ir_edge_type_counts (edge_type text not null primary key, n integer not null) "
     "without rowid"},
    {"ir_edge_end_counts",
     "create table if not exists ir_edge_end_counts (node_id text not null primary key, n integer not null) without "
     "rowid"},
    // (The id with the most ends, the first in the ids' order of those with
    // as many, is the first row here.)
    {"idx_ir_edge_end_counts_n",
     "create index if not exists idx_ir_edge_end_counts_n on ir_edge_end_counts (n desc, node_id)"},
    // How many ids have ends: the rows of ir_edge_end_counts, kept as one
    // row (k = 0) so that they are not counted at every reading.
    {"ir_edge_end_total",
     "create table if not exists ir_edge_end_total (k integer primary key, n integer not null)"},
    // The rows a write in flight may overwrite: `tab` names the table ('r'
    // records, 'v' vectors, 'e' record edges), `oid` the stored row's
    // rowid, the rest its counted columns.
    {"ir_count_pending",
     "create table if not exists ir_count_pending (tab text not null, oid integer not null, a, b, c, d, e, f, g)"},
    {"ir_count_meta", "create table if not exists ir_count_meta (key text primary key, value text not null)"},
};

#define RC_PENDING "ir_count_pending"
#define RC_CLEAR(tab) KEPT_NOTES_CLEAR(RC_PENDING, tab)
// Whether a row of table `tab` is noted. (The rows a write overwrote are
// taken out of the counts by a trigger of their own, which a write that
// overwrote none passes over.)
#define RC_NOTED(tab) KEPT_NOTED(RC_PENDING, tab)

// The tables of buckets (see KEPT_ADD).
#define RC_RECORDS "ir_record_counts (ns, scope, kind, status, n)"
#define RC_DAYS "ir_record_day_counts (day, n)"
#define RC_VECTORS "ir_vector_counts (model_name, dimension, n, drifted)"
#define RC_VECTOR_ADD "n = n + excluded.n, drifted = drifted + excluded.drifted"
#define RC_EDGE_TYPES "ir_edge_type_counts (edge_type, n)"
#define RC_EDGE_ENDS "ir_edge_end_counts (node_id, n)"

// Records: `d` added to the buckets of row `r`.
#define RC_RECORD_BUMP(r, d)                                                                     \
  KEPT_ADD(RC_RECORDS, r ".ns, " r ".scope, " r ".kind, " r ".status, " d, KEPT_N)               \
  "; " KEPT_ADD(RC_DAYS, "substr(" r ".created_at, 1, 10), " d, KEPT_N) ";"
// The vectors of the record `id` that a record updated at `updated` makes
// drifted: `d` added to their models' drifted counts.
#define RC_RECORD_DRIFT(id, updated, d)                                                                     \
  KEPT_LEAVE(RC_VECTORS, "v.model_name, v.dimension, 0, " d " * count(*)", "vector_index v",                \
             "v.record_id = " id " and " updated " > v.updated_at group by v.model_name, v.dimension",       \
             "drifted = drifted + excluded.drifted")
#define RC_RECORD_NOTE                                                                                      \
  KEPT_NOTE(RC_PENDING, "r", "oid, a, b, c, d, e, f, g",                                                    \
            "o.rowid, o.ns, o.scope, o.kind, o.status, o.created_at, o.updated_at, o.id", "ir_records", "o.id = " \
            "new.id")
// (The notes are stepped first, each to its record's vectors by their key.)
#define RC_RECORD_OVERWRITTEN                                                                                      \
  KEPT_LEAVE(RC_RECORDS, "p.a, p.b, p.c, p.d, -1", RC_PENDING " p", "p.tab = 'r'", KEPT_N)                     \
  " " KEPT_LEAVE(RC_DAYS, "substr(p.e, 1, 10), -1", RC_PENDING " p", "p.tab = 'r'", KEPT_N)                      \
  " " KEPT_LEAVE(RC_VECTORS, "v.model_name, v.dimension, 0, -1",                                                 \
                 RC_PENDING " p cross join vector_index v on v.record_id = p.g", "p.tab = 'r' and p.f > "       \
                 "v.updated_at", "drifted = drifted + excluded.drifted") " " RC_CLEAR("r")
#define RC_RECORD_CHANGED                                                                                     \
  "old.id is not new.id or old.ns is not new.ns or old.scope is not new.scope or old.kind is not new.kind or " \
  "old.status is not new.status or old.created_at is not new.created_at or old.updated_at is not new.updated_at"

// Vectors: `d` added to the buckets of row `r`.
#define RC_VECTOR_BUMP(r, d)                                                                                     \
  KEPT_ADD(RC_VECTORS,                                                                                         \
           r ".model_name, " r ".dimension, " d ", " d " * exists (select 1 from ir_records x where x.id = " r   \
           ".record_id and x.updated_at > " r ".updated_at)",                                                  \
           RC_VECTOR_ADD) ";"
#define RC_VECTOR_NOTE                                                                                  \
  KEPT_NOTE(RC_PENDING, "v", "oid, a, b, c, d", "o.rowid, o.model_name, o.dimension, o.record_id, o.updated_at", \
            "vector_index", "o.record_id = new.record_id and o.model_name = new.model_name")
#define RC_VECTOR_OVERWRITTEN                                                                                   \
  KEPT_LEAVE(RC_VECTORS, "p.a, p.b, -1, -exists (select 1 from ir_records x where x.id = p.c and x.updated_at > " \
             "p.d)", RC_PENDING " p", "p.tab = 'v'", RC_VECTOR_ADD)                                                 \
  " " RC_CLEAR("v")
#define RC_VECTOR_KEY_CHANGED "old.record_id is not new.record_id or old.model_name is not new.model_name"

// Record edges: `d` added to the buckets of row `r`; the ends of row `r`
// that had no edges before it counted among the ids with ends (before its
// buckets are added); the ends of row `r` left without edges taken away.
#define RC_EDGE_BUMP(r, d)                                                                                   \
  KEPT_ADD(RC_EDGE_TYPES, r ".edge_type, " d, KEPT_N)                                                        \
  "; " KEPT_ADD(RC_EDGE_ENDS, r ".src_id, " d "), (" r ".dst_id, " d, KEPT_N) ";"
#define RC_EDGE_ENDS_ADDED(r)                                                                                      \
  "update ir_edge_end_total set n = n + (not exists (select 1 from ir_edge_end_counts where node_id = " r          \
  ".src_id)) + (" r ".dst_id is not " r ".src_id and not exists (select 1 from ir_edge_end_counts where node_id = " \
  r ".dst_id));"
#define RC_EDGE_EMPTIED(ends)                                                                                     \
  "update ir_edge_end_total set n = n - (select count(*) from ir_edge_end_counts where n = 0 and node_id in " ends \
  "); delete from ir_edge_end_counts where n = 0 and node_id in " ends ";"
#define RC_EDGE_ENDS_EMPTIED(r) RC_EDGE_EMPTIED("(" r ".src_id, " r ".dst_id)")
// The stored edges that hold new's id or new's ends and type (both are
// keys), other than those `self` leaves out.
#define RC_EDGE_NOTE(self)                                                                                   \
  KEPT_NOTE(RC_PENDING, "e", "oid, a, b, c", "o.id, o.src_id, o.edge_type, o.dst_id", "ir_edges",                \
            "(o.id = new.id or (o.src_id = new.src_id and o.edge_type = new.edge_type and o.dst_id = new.dst_id)) " \
            "and " self)
#define RC_EDGE_GONE "p.tab = 'e' and (p.oid = new.id or not exists (select 1 from ir_edges x where x.id = p.oid))"
#define RC_EDGE_OVERWRITTEN                                                                                   \
  KEPT_LEAVE(RC_EDGE_TYPES, "p.b, -1", RC_PENDING " p", RC_EDGE_GONE, KEPT_N)                                     \
  " " KEPT_LEAVE(RC_EDGE_ENDS, "p.a, -1", RC_PENDING " p", RC_EDGE_GONE, KEPT_N)                                  \
  " " KEPT_LEAVE(RC_EDGE_ENDS, "p.c, -1", RC_PENDING " p", RC_EDGE_GONE, KEPT_N)                                  \
  " " RC_EDGE_EMPTIED("(select a from " RC_PENDING " where tab = 'e' union all select c from " RC_PENDING         \
                      " where tab = 'e')") " " RC_CLEAR("e")
#define RC_EDGE_KEY_CHANGED                                                                                   \
  "old.id is not new.id or old.src_id is not new.src_id or old.edge_type is not new.edge_type or old.dst_id " \
  "is not new.dst_id"

constexpr KeptSchema kCountTriggers[] = {
    // Records.
    {"ir_records_count_note",
     "create trigger if not exists ir_records_count_note before insert on ir_records begin " RC_RECORD_NOTE " end"},
    {"ir_records_count_insert",
     "create trigger if not exists ir_records_count_insert after insert on ir_records begin " RC_RECORD_BUMP("new",
                                                                                                           "1")
     " " RC_RECORD_DRIFT("new.id", "new.updated_at", "1") " end"},
    {"ir_records_count_overwritten",
     "create trigger if not exists ir_records_count_overwritten after insert on ir_records when " RC_NOTED("r")
     " begin " RC_RECORD_OVERWRITTEN " end"},
    {"ir_records_count_delete",
     "create trigger if not exists ir_records_count_delete after delete on ir_records begin " RC_RECORD_BUMP(
         "old", "-1") " " RC_RECORD_DRIFT("old.id", "old.updated_at", "-1") " delete from ir_count_pending where tab "
                                                                           "= 'r' and oid = old.rowid; end"},
    {"ir_records_count_rekey_note",
     "create trigger if not exists ir_records_count_rekey_note before update of id on ir_records when old.id is not "
     "new.id begin " RC_RECORD_NOTE " end"},
    {"ir_records_count_rekey",
     "create trigger if not exists ir_records_count_rekey after update of id on ir_records when old.id is not new.id "
     "and " RC_NOTED("r") " begin " RC_RECORD_OVERWRITTEN " end"},
    {"ir_records_count_update",
     "create trigger if not exists ir_records_count_update after update of id, ns, scope, kind, status, created_at, "
     "updated_at on ir_records when " RC_RECORD_CHANGED " begin " RC_RECORD_BUMP("old", "-1") " " RC_RECORD_BUMP(
         "new", "1") " " RC_RECORD_DRIFT("old.id", "old.updated_at", "-1") " " RC_RECORD_DRIFT("new.id",
                                                                                              "new.updated_at",
                                                                                              "1") " end"},
    // Vectors.
    {"vector_index_count_note",
     "create trigger if not exists vector_index_count_note before insert on vector_index begin " RC_VECTOR_NOTE
     " end"},
    {"vector_index_count_insert",
     "create trigger if not exists vector_index_count_insert after insert on vector_index begin " RC_VECTOR_BUMP(
         "new", "1") " end"},
    {"vector_index_count_overwritten",
     "create trigger if not exists vector_index_count_overwritten after insert on vector_index when " RC_NOTED("v")
     " begin " RC_VECTOR_OVERWRITTEN " end"},
    {"vector_index_count_delete",
     "create trigger if not exists vector_index_count_delete after delete on vector_index begin " RC_VECTOR_BUMP(
         "old", "-1") " delete from ir_count_pending where tab = 'v' and oid = old.rowid; end"},
    {"vector_index_count_rekey_note",
     "create trigger if not exists vector_index_count_rekey_note before update of record_id, model_name on "
     "vector_index when " RC_VECTOR_KEY_CHANGED " begin " RC_VECTOR_NOTE " end"},
    {"vector_index_count_rekey",
     "create trigger if not exists vector_index_count_rekey after update of record_id, model_name on vector_index "
     "when (" RC_VECTOR_KEY_CHANGED ") and " RC_NOTED("v") " begin " RC_VECTOR_OVERWRITTEN " end"},
    {"vector_index_count_update",
     "create trigger if not exists vector_index_count_update after update of record_id, model_name, dimension, "
     "updated_at on vector_index when " RC_VECTOR_KEY_CHANGED " or old.dimension is not new.dimension or "
     "old.updated_at is not new.updated_at begin " RC_VECTOR_BUMP("old", "-1") " " RC_VECTOR_BUMP("new", "1")
     " end"},
    // Record edges.
    {"ir_edges_count_note",
     "create trigger if not exists ir_edges_count_note before insert on ir_edges begin " RC_EDGE_NOTE("1") " end"},
    {"ir_edges_count_insert",
     "create trigger if not exists ir_edges_count_insert after insert on ir_edges begin " RC_EDGE_ENDS_ADDED("new")
     " " RC_EDGE_BUMP("new", "1")
     " end"},
    {"ir_edges_count_overwritten",
     "create trigger if not exists ir_edges_count_overwritten after insert on ir_edges when " RC_NOTED("e")
     " begin " RC_EDGE_OVERWRITTEN " end"},
    {"ir_edges_count_delete",
     "create trigger if not exists ir_edges_count_delete after delete on ir_edges begin " RC_EDGE_BUMP(
         "old", "-1") " " RC_EDGE_ENDS_EMPTIED("old") " delete from ir_count_pending where tab = 'e' and oid = "
                                                      "old.id; end"},
    {"ir_edges_count_rekey_note",
     "create trigger if not exists ir_edges_count_rekey_note before update of id, src_id, edge_type, dst_id on "
     "ir_edges when " RC_EDGE_KEY_CHANGED " begin " RC_EDGE_NOTE("o.id <> old.id") " end"},
    {"ir_edges_count_rekey",
     "create trigger if not exists ir_edges_count_rekey after update of id, src_id, edge_type, dst_id on ir_edges "
     "when (" RC_EDGE_KEY_CHANGED ") and " RC_NOTED("e") " begin " RC_EDGE_OVERWRITTEN " end"},
    {"ir_edges_count_update",
     "create trigger if not exists ir_edges_count_update after update of src_id, edge_type, dst_id on ir_edges when "
     "old.src_id is not new.src_id or old.edge_type is not new.edge_type or old.dst_id is not new.dst_id begin "
     RC_EDGE_BUMP("old", "-1") " " RC_EDGE_ENDS_ADDED("new") " " RC_EDGE_BUMP("new", "1") " "
     RC_EDGE_ENDS_EMPTIED("old") " end"},
};

#undef RC_PENDING
#undef RC_CLEAR
#undef RC_NOTED
#undef RC_RECORD_BUMP
#undef RC_RECORD_DRIFT
#undef RC_RECORD_NOTE
#undef RC_RECORD_OVERWRITTEN
#undef RC_RECORD_CHANGED
#undef RC_VECTOR_BUMP
#undef RC_VECTOR_NOTE
#undef RC_VECTOR_OVERWRITTEN
#undef RC_VECTOR_KEY_CHANGED
#undef RC_EDGE_BUMP
#undef RC_EDGE_ENDS_EMPTIED
#undef RC_EDGE_ENDS_ADDED
#undef RC_EDGE_EMPTIED
#undef RC_EDGE_NOTE
#undef RC_EDGE_GONE
#undef RC_EDGE_OVERWRITTEN
#undef RC_EDGE_KEY_CHANGED

// Each kept table as a count of what is stored gives it and as kept: its
// key's columns, then the count and the drifted vectors (0 where the table
// has none), then the key as one text; and the statement that adds to a
// bucket, bound with the key's columns and the counts (made from the same
// description of the table as the triggers' statements). (The ends are
// counted as runs: one row per end, its id and the id as text, in the ids'
// order, which the two end indexes give merged, without a sort.)
struct CountTable {
  int key_columns, counts;
  const char* counted;
  const char* kept;
  const char* add;
  bool runs = false;
};
constexpr CountTable kCounted[] = {
    {4, 1,
     "select ns, scope, kind, status, count(*), 0, quote(ns) || ' ' || quote(scope) || ' ' || quote(kind) || ' ' || "
     "quote(status) from ir_records group by ns, scope, kind, status",
     "select ns, scope, kind, status, n, 0, quote(ns) || ' ' || quote(scope) || ' ' || quote(kind) || ' ' || "
     "quote(status) from ir_record_counts",
     KEPT_ADD(RC_RECORDS, "?, ?, ?, ?, ?", KEPT_N)},
    {1, 1,
     "select substr(created_at, 1, 10) as day, count(*), 0, quote(substr(created_at, 1, 10)) from ir_records group "
     "by day",
     "select day, n, 0, quote(day) from ir_record_day_counts",
     KEPT_ADD(RC_DAYS, "?, ?", KEPT_N)},
    {2, 2,
     "select v.model_name, v.dimension, count(*), sum(exists (select 1 from ir_records r where r.id = v.record_id and "
     "r.updated_at > v.updated_at)), quote(v.model_name) || ' ' || quote(v.dimension) from vector_index v group by "
     "v.model_name, v.dimension",
     "select model_name, dimension, n, drifted, quote(model_name) || ' ' || quote(dimension) from ir_vector_counts",
     KEPT_ADD(RC_VECTORS, "?, ?, ?, ?", RC_VECTOR_ADD)},
    {1, 1, "select edge_type, count(*), 0, quote(edge_type) from ir_edges group by edge_type",
     "select edge_type, n, 0, quote(edge_type) from ir_edge_type_counts",
     KEPT_ADD(RC_EDGE_TYPES, "?, ?", KEPT_N)},
    {1, 1,
     "select src_id, quote(src_id) from ir_edges union all select dst_id, quote(dst_id) from ir_edges order by 1",
     "select node_id, n, 0, quote(node_id) from ir_edge_end_counts",
     KEPT_ADD(RC_EDGE_ENDS, "?, ?", KEPT_N), true},
};
constexpr int kCountedTables = static_cast<int>(std::size(kCounted));

#undef RC_RECORDS
#undef RC_DAYS
#undef RC_VECTORS
#undef RC_VECTOR_ADD
#undef RC_EDGE_TYPES
#undef RC_EDGE_ENDS

struct Bucket {
  int table = 0;
  std::vector<SqlValue> key;
  std::int64_t n = 0, drifted = 0;
};
using Buckets = std::map<std::string, Bucket>;

Bucket& bucket_of(Buckets& out, int table, const std::string& name, Row& row) {
  Bucket& b = out[std::to_string(table) + ' ' + name];
  if (b.key.empty()) {
    b.table = table;
    for (int i = 0; i < kCounted[table].key_columns; ++i)
      b.key.push_back(std::move(row.value(static_cast<std::size_t>(i))));
  }
  return b;
}

// Adds `sign` times each bucket that the counts of what is stored
// (`counted`) or the kept counts give.
void add_buckets(Connection& db, bool counted, std::int64_t sign, Buckets& out) {
  for (int table = 0; table < kCountedTables; ++table) {
    const CountTable& t = kCounted[table];
    if (counted && t.runs) {
      Bucket* run = nullptr;
      std::string last;
      db.each(t.counted, {}, [&](Row& row) {
        const std::string& name = row[1].as_text();
        if (!run || name != last) {
          last = name;
          run = &bucket_of(out, table, name, row);
        }
        run->n += sign;
      });
      continue;
    }
    db.each(counted ? t.counted : t.kept, {}, [&](Row& row) {
      const int k = t.key_columns;
      Bucket& b = bucket_of(out, table, row[static_cast<std::size_t>(k + 2)].as_text(), row);
      b.n += sign * row[static_cast<std::size_t>(k)].as_int();
      b.drifted += sign * row[static_cast<std::size_t>(k + 1)].as_int();
    });
  }
}

// The difference is written this many buckets to a transaction.
constexpr std::size_t kWriteStep = 50000;

std::function<void()> g_after_claim;

// Brings the counts to what is stored, for the opener that holds `claim`:
// the triggers keep them exact from the claim on, so a count of the stored
// rows, read in one snapshot beside the kept counts of that snapshot, gives
// the difference to add, whatever was written since. The count is read
// without the write lock; the difference lands a step at a time, each step
// in a short transaction that checks the claim is still this opener's, and
// the last one marks the counts current.
void count_records(Connection& db, KeptCountClaim& claim) {
  Buckets diff;
  db.execute("begin");
  try {
    add_buckets(db, true, 1, diff);
    add_buckets(db, false, -1, diff);
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  std::vector<const Bucket*> changed;
  for (const auto& [key, b] : diff) {
    if (b.n != 0 || b.drifted != 0) changed.push_back(&b);
  }
  for (std::size_t at = 0;; at += kWriteStep) {
    if (at > 0) std::this_thread::sleep_for(sqlite::kStepPause);
    const bool last = at + kWriteStep >= changed.size();
    const bool ours = claim.land(
        db,
        [&] {
          for (std::size_t i = at; i < std::min(changed.size(), at + kWriteStep); ++i) {
            const Bucket& b = *changed[i];
            Params params(b.key.begin(), b.key.end());
            params.emplace_back(b.n);
            if (kCounted[b.table].counts == 2) params.emplace_back(b.drifted);
            db.execute(kCounted[b.table].add, params);
          }
          if (last) {
            // (The ids with ends counted once, now that their rows are
            // exact: the triggers kept the number only as the rows stood.)
            db.execute("delete from ir_edge_end_counts where n = 0");
            db.execute("insert or replace into ir_edge_end_total (k, n) values (0, (select count(*) from "
                       "ir_edge_end_counts))");
          }
        },
        last);
    if (!ours || last) break;
  }
}

// The record store's kept counts: form "1", in the meta row 'record_counts'.
const KeptCounts kRecordCounts{
    "ir_count_meta",
    "record_counts",
    "1",
    kCountTables,
    kCountTriggers,
    {},
    {},
    "select exists (select 1 from ir_records) or exists (select 1 from vector_index) or exists (select 1 from "
    "ir_edges)",
    count_records,
    &g_after_claim,
};

}  // namespace

void _set_after_record_count_claim(std::function<void()> fn) { g_after_claim = std::move(fn); }

bool record_counts_current(Connection& db) { return kept_counts_readable(db, kRecordCounts); }

void keep_record_counts(Connection& db, std::vector<KeptCountClaim>* later) {
  if (auto claim = keep_kept_counts(db, kRecordCounts, later != nullptr)) later->push_back(std::move(*claim));
}

}  // namespace vesk::storage
