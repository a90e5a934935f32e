// SQLiteStore's workspace methods: the two retried writers over the
// connection-level ones of vesk_runtime/workspace, and the three reads (one
// run with a page of its events, recent runs, the event feed).
#include <algorithm>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace ws = vesk::workspace;
using sqlite::Connection;
using sqlite::Row;

namespace {

// Creates workspace runs and events, and reads them back as JSON values. Each writer puts the
// insert and its commit together inside write_retry_, so a repeated attempt starts from the
// insert. The reads copy raw rows out under with_connection and decode them afterwards. A run's
// status is worked out from its events: from the types of all of them for a single run, from the
// last completion or failure in a listing. Page sizes are clamped into range rather than refused,
// so a limit of 0 becomes 1, and "after" is an exclusive lower bound on event_id.
std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(v, hi)); }

// The callers below test for a value first. An absent filter must leave its condition out of the
// query, because in SQL "ns = NULL" matches no row.
SqlValue optional_param(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }

}  // namespace

Value SQLiteStore::create_workspace_run(const ws::RunRequest& request) {
  return write_retry_.run("SQLiteStore.create_workspace_run", [&] {
    return with_connection([&](Connection& db) {
      ws::WorkspaceRun run = ws::create_workspace_run(db, request);
      // The commit comes before the result is built, so a caller that receives a run has one that
      // was stored.
      db.commit();
      return run.to_dict();
    });
  });
}

Value SQLiteStore::append_workspace_event(const ws::EventRequest& request) {
  return write_retry_.run("SQLiteStore.append_workspace_event", [&] {
    return with_connection([&](Connection& db) {
      ws::WorkspaceEvent event = ws::append_workspace_event(db, request);
      db.commit();
      return event.to_dict();
    });
  });
}

// The "after" and "limit" arguments are read only when events are asked for; otherwise their
// values have no effect.
Value SQLiteStore::get_workspace_run(std::string_view run_id, bool include_events, const Value& after,
                                     const Value& limit) {
  std::optional<Row> run_row;
  std::vector<Row> event_rows;
  with_connection([&](Connection& db) {
    sqlite::Result r = db.execute("select * from workspace_run where run_id = ?", {std::string(run_id)});
    // Thrown before the event query, so an unknown run is told apart from a run that has no events
    // yet.
    if (r.rows.empty()) throw py::KeyError("workspace run not found: " + std::string(run_id));
    run_row.emplace(std::move(r.rows.front()));
    // All the run's events are fetched, not just a page, because the status depends on types that
    // may lie outside the page.
    event_rows = std::move(db.execute("select * from workspace_event where run_id = ? order by seq",
                                      {std::string(run_id)})
                               .rows);
  });
  const ws::WorkspaceRun run = ws::workspace_run_from_row(*run_row);
  // The status needs every event's type; only the page's events are decoded.
  std::vector<std::string> types;
  types.reserve(event_rows.size());
  // An event whose type is not text still adds an empty entry, which keeps one entry per event in
  // seq order.
  for (const Row& row : event_rows) types.push_back(row["event_type"].is_text() ? row["event_type"].as_text() : "");
  Value result = Value::object();
  // Appends straight to the object's underlying sequence without looking for an existing key, so
  // each key must be added once; "run" comes before "events".
  result.get_ref<Value::object_t&>().emplace_back("run", run.to_dict(ws::run_status_of_types(types)));
  if (!include_events) return result;
  const std::int64_t floor = std::max<std::int64_t>(0, mirl::detail::as_int(after));
  const std::int64_t page = clamp(mirl::detail::as_int(limit), 1, 2000);
  Value events = Value::array();
  for (const Row& row : event_rows) {
    // The page counts kept events, not rows looked at. With event ids 3, 5, 8, 9, an "after" of 5
    // and a limit of 1, rows 3 and 5 are skipped, 8 is kept and the loop stops at 9.
    if (static_cast<std::int64_t>(events.size()) >= page) break;
    if (row["event_id"].as_int() <= floor) continue;
    events.push_back(ws::workspace_event_from_row(row).to_dict());
  }
  result.get_ref<Value::object_t&>().emplace_back("events", std::move(events));
  return result;
}

Value SQLiteStore::list_workspace_runs(const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                                       const Value& limit) {
  const std::int64_t page = clamp(mirl::detail::as_int(limit), 1, 500);
  std::vector<std::string> conditions;
  sqlite::Params params;
  // A filter that is present but empty still applies and matches only runs whose ns is the empty
  // string; only an absent one lists every ns.
  if (ns) {
    conditions.emplace_back("r.ns = ?");
    params.emplace_back(*ns);
  }
  if (scope) {
    conditions.emplace_back("r.scope = ?");
    params.emplace_back(*scope);
  }
  // Placeholders bind in order, so the page size must be added after the filter values, just as
  // "limit ?" ends the statement.
  params.emplace_back(page);
  // The subquery takes the last terminal event by seq, so a failure followed by a completion lists
  // as completed. A run with neither gives null here, which becomes "running" below.
  std::string sql =
      "select r.*,\n"
      "(select e.event_type from workspace_event e\n"
      "where e.run_id = r.run_id and e.event_type in ('completion', 'failure')\n"
      "order by e.seq desc limit 1) as terminal_type\n"
      "from workspace_run r ";
  if (!conditions.empty()) {
    sql += "where ";
    // Only fixed condition texts are joined into the statement; the caller's values are bound as
    // parameters.
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " and " : "") + conditions[i];
  }
  sql += "order by r.created_at desc, r.run_id desc limit ?";
  std::vector<Row> rows = with_connection([&](Connection& db) { return std::move(db.execute(sql, params).rows); });
  Value out = Value::array();
  for (const Row& row : rows) {
    const SqlValue& terminal = row["terminal_type"];
    std::string status = "running";
    if (terminal.is_text() && terminal.as_text() == "completion") {
      status = "completed";
    } else if (terminal.is_text() && terminal.as_text() == "failure") {
      status = "failed";
    }
    out.push_back(ws::workspace_run_from_row(row).to_dict(status));
  }
  return out;
}

// Events come in event_id order across runs, so a caller can follow the feed by passing the last
// event_id it received as the next "after". The filters that are present must all hold.
Value SQLiteStore::iter_workspace_events(const std::optional<std::string>& run_id, const Value& after,
                                         const Value& limit, const std::optional<std::string>& ns,
                                         const std::optional<std::string>& scope) {
  // A negative "after" is raised to 0, which starts from the first positive event_id.
  const std::int64_t floor = std::max<std::int64_t>(0, mirl::detail::as_int(after));
  const std::int64_t page = clamp(mirl::detail::as_int(limit), 1, 2000);
  std::string sql = "select * from workspace_event where event_id > ?";
  sqlite::Params params{floor};
  if (run_id) {
    sql += " and run_id = ?";
    params.push_back(optional_param(run_id));
  }
  if (ns) {
    sql += " and ns = ?";
    params.push_back(optional_param(ns));
  }
  if (scope) {
    sql += " and scope = ?";
    params.push_back(optional_param(scope));
  }
  sql += " order by event_id limit ?";
  params.emplace_back(page);
  std::vector<Row> rows = with_connection([&](Connection& db) { return std::move(db.execute(sql, params).rows); });
  Value out = Value::array();
  out.get_ref<Value::array_t&>().reserve(rows.size());
  for (const Row& row : rows) out.push_back(ws::workspace_event_from_row(row).to_dict());
  return out;
}

}  // namespace vesk::storage
