// SQLiteStore's retrieval event log: one row per retrieval a caller wants to
// learn from. Rows are only inserted; listings are newest first by event_id.
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/columns.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace py = vesk::py;
using sqlite::Connection;

namespace {

using columns::list_json;
using columns::maybe_json;
using columns::text_or_null;

// The test is on the optional and not on the number, so a measured 0.0 is stored as 0.0 and stays
// distinct from a value that was not given.
SqlValue real_or_null(const std::optional<double>& v) { return v ? SqlValue(*v) : SqlValue(); }

// The WHERE clause and parameters shared by the listing and the count.
std::string event_filter(const std::optional<std::string>& run_id, const std::optional<std::string>& scope,
                         bool include_stale, sqlite::Params& params) {
  // Placeholders are positional, so each clause with a "?" must append its parameter in the same
  // step. With run_id "r1", no scope and include_stale false, the clauses are "run_id = ?" and
  // "stale_source = 0", with "r1" as the one parameter added.
  std::vector<std::string> clauses;
  if (run_id) {
    clauses.emplace_back("run_id = ?");
    params.emplace_back(*run_id);
  }
  if (scope) {
    clauses.emplace_back("scope = ?");
    params.emplace_back(*scope);
  }
  if (!include_stale) clauses.emplace_back("stale_source = 0");
  return columns::where(clauses);
}

}  // namespace

// Columns are read by name, so this works on the "select *" of iter_retrieval_events whatever the
// column order, but a renamed column must be changed here too. The _json columns are decoded and
// lose that suffix in the output keys.
Value _retrieval_event_row(const sqlite::Row& row) {
  Value out = Value::object();
  out["event_id"] = row["event_id"].as_int();
  for (const char* name : {"ts", "run_id", "scope", "query"}) out[name] = row[name].to_value();
  Value candidates = maybe_json(row["candidate_ids_json"]);
  // A missing or empty candidate list is always returned as an empty array, so readers can loop
  // over it without a check. The other JSON columns keep whatever maybe_json gives.
  out["candidate_ids"] = py::truthy(candidates) ? std::move(candidates) : Value::array();
  out["ranks"] = maybe_json(row["ranks_json"]);
  out["scores"] = maybe_json(row["scores_json"]);
  out["reasons"] = maybe_json(row["reasons_json"]);
  out["context_hash"] = row["context_hash"].to_value();
  out["gold_answer"] = row["gold_answer"].to_value();
  out["gold_hit_ids"] = maybe_json(row["gold_hit_ids_json"]);
  for (const char* name : {"context_recall", "judge_score", "answer", "source_kind", "source_ref"}) {
    out[name] = row[name].to_value();
  }
  out["stale_source"] = row["stale_source"].as_int() != 0;
  out["schema_version"] = row["schema_version"].as_int();
  out["extra"] = maybe_json(row["extra_json"]);
  return out;
}

// Arguments are checked before the retry starts, so bad input fails at once without opening a
// connection. The result is the row id of the new event.
std::int64_t SQLiteStore::write_retrieval_event(const RetrievalEventRequest& e) {
  if (e.run_id.empty()) throw py::ValueError("run_id is required");
  if (e.query.empty()) throw py::ValueError("query is required");
  if (e.source_kind.empty()) throw py::ValueError("source_kind is required");
  // Ranks are matched to candidates by position. Leaving them out is allowed, but three candidates
  // with two ranks are refused.
  if (e.ranks && e.ranks->size() != e.candidate_ids.size()) {
    throw py::ValueError("ranks must align with candidate_ids");
  }
  if (e.scores && e.scores->size() != e.candidate_ids.size()) {
    throw py::ValueError("scores must align with candidate_ids");
  }
  // The retry encloses with_connection, so a repeated attempt goes through the connection, the
  // insert and the commit again.
  return write_retry_.run("SQLiteStore.write_retrieval_event", [&] {
    return with_connection([&](Connection& db) {
      // An empty ts counts as not given. The clock is read inside the attempt, so a retried write
      // without a caller's ts carries the time of the attempt that succeeded.
      const std::string ts = e.ts && !e.ts->empty() ? *e.ts : py::utc_now();
      // These nineteen values must stay in the order of the column list in the insert below; a new
      // column needs a change in the list, the placeholders and here. The constant 1 is the
      // schema_version.
      sqlite::Params params{SqlValue(ts),
                            SqlValue(e.run_id),
                            text_or_null(e.scope),
                            SqlValue(e.query),
                            SqlValue(py::compact_json(Value(e.candidate_ids))),
                            list_json(e.ranks),
                            list_json(e.scores),
                            list_json(e.reasons),
                            text_or_null(e.context_hash),
                            text_or_null(e.gold_answer),
                            list_json(e.gold_hit_ids),
                            real_or_null(e.context_recall),
                            real_or_null(e.judge_score),
                            text_or_null(e.answer),
                            SqlValue(e.source_kind),
                            text_or_null(e.source_ref),
                            SqlValue(e.stale_source ? 1 : 0),
                            SqlValue(1),
                            columns::mapping_json(e.extra)};
      sqlite::Result r = db.execute(
          "insert into retrieval_event (ts, run_id, scope, query, candidate_ids_json, ranks_json, scores_json, "
          "reasons_json, context_hash, gold_answer, gold_hit_ids_json, context_recall, judge_score, answer, "
          "source_kind, source_ref, stale_source, schema_version, extra_json) "
          "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          params);
      // The commit comes before the id is returned, so a caller never gets the id of an
      // uncommitted row; a commit that throws reaches the retry.
      db.commit();
      return r.lastrowid;
    });
  });
}

Value SQLiteStore::iter_retrieval_events(const std::optional<std::string>& run_id,
                                         const std::optional<std::string>& scope, bool include_stale,
                                         std::optional<std::int64_t> limit) {
  sqlite::Params params;
  // event_filter fills params while the SQL is built, so it must run before the limit is appended:
  // the limit's "?" is the last one in the statement.
  std::string sql = "select * from retrieval_event" + event_filter(run_id, scope, include_stale, params) +
                    " order by event_id desc";
  // Without a limit every matching row is returned. A limit of 0 gives an empty array, and SQLite
  // treats a negative one as no limit.
  if (limit) {
    sql += " limit ?";
    params.emplace_back(*limit);
  }
  sqlite::Result r = with_connection([&](Connection& db) { return db.execute(sql, params); });
  Value out = Value::array();
  for (const sqlite::Row& row : r.rows) out.push_back(_retrieval_event_row(row));
  return out;
}

// Uses the same filter as the listing, so for equal arguments and unchanged data the count equals
// the length of an unlimited listing.
std::int64_t SQLiteStore::count_retrieval_events(const std::optional<std::string>& run_id,
                                                 const std::optional<std::string>& scope, bool include_stale) {
  sqlite::Params params;
  const std::string sql =
      "select count(*) from retrieval_event" + event_filter(run_id, scope, include_stale, params);
  // A count(*) without grouping yields exactly one row, even on an empty table, so front() has a
  // row to read.
  return with_connection([&](Connection& db) { return db.execute(sql, params).rows.front()[0].as_int(); });
}

}  // namespace vesk::storage
