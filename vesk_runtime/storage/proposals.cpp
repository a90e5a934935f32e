// SQLiteStore's improvement proposals and their decision trail. A proposal
// is written together with its first "pending" decision; later decisions
// are appended, and the latest decision (highest decision_id) is the
// proposal's status. The trail's table refuses every change but a new row.
#include <algorithm>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/columns.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace py = vesk::py;
using sqlite::Connection;

// REPLACE conflict resolution deletes the old row without firing delete
// triggers, so an insert onto an existing key needs its own guard.
const char* const DECISION_TRAIL_GUARDS = R"SQL(
create trigger if not exists proposal_decision_no_update before update on proposal_decision
for each row begin select raise(abort, 'proposal_decision is append-only'); end;
create trigger if not exists proposal_decision_no_delete before delete on proposal_decision
for each row begin select raise(abort, 'proposal_decision is append-only'); end;
create trigger if not exists proposal_decision_no_replace before insert on proposal_decision
for each row when exists (select 1 from proposal_decision where decision_id = new.decision_id)
begin select raise(abort, 'proposal_decision is append-only'); end;
)SQL";

namespace {

// The whole set of words record_proposal_decision accepts. write_improvement_proposal writes
// "pending" as its own literal, so a rename here must be made there too. The status filter of
// iter_improvement_proposals is not checked against this list: an unlisted word simply matches no
// decision stored through these methods.
constexpr const char* kStatuses[] = {"pending", "approved", "rejected", "superseded"};

using columns::list_json;
using columns::mapping_json;
using columns::maybe_json;
using columns::text_or_null;

// Looks through the row's column names one by one, because _improvement_proposal_row must know
// whether a column is there before it reads it.
bool has_column(const sqlite::Row& row, std::string_view name) {
  for (const std::string& key : row.keys()) {
    if (key == name) return true;
  }
  return false;
}

// The select and its columns match what _proposal_decision_row reads, so a column added to one
// belongs in the other. Callers append a clause that starts with a space.
constexpr const char* kDecisionColumns = "select decision_id, proposal_id, ts, status, reason, actor from proposal_decision";

}  // namespace

// A proposal row (plain or with the three latest-decision columns) as its
// dictionary.
Value _improvement_proposal_row(const sqlite::Row& row) {
  Value out = Value::object();
  out["proposal_id"] = row["proposal_id"].as_int();
  for (const char* name : {"created_at", "kind", "summary", "rationale"}) out[name] = row[name].to_value();
  out["evidence_event_ids"] = maybe_json(row["evidence_event_ids_json"]);
  out["evidence_case_ids"] = maybe_json(row["evidence_case_ids_json"]);
  out["proposed_change"] = maybe_json(row["proposed_change_json"]);
  // Stored as the integer 0 or 1 and handed out as a boolean; any nonzero value reads as true.
  out["holdout_violation"] = row["holdout_violation"].as_int() != 0;
  out["schema_version"] = row["schema_version"].as_int();
  out["extra"] = maybe_json(row["extra_json"]);
  // These keys are set for both kinds of row, so a caller can read them without testing for them.
  // Null means that the query did not select the column, or that it found no decision or no
  // reason.
  for (const char* name : {"latest_status", "latest_reason", "latest_status_ts"}) {
    out[name] = has_column(row, name) ? row[name].to_value() : Value(nullptr);
  }
  return out;
}

Value _proposal_decision_row(const sqlite::Row& row) {
  Value out = Value::object();
  out["decision_id"] = row["decision_id"].as_int();
  out["proposal_id"] = row["proposal_id"].as_int();
  // reason and actor are null in the first "pending" decision, which is inserted without them.
  for (const char* name : {"ts", "status", "reason", "actor"}) out[name] = row[name].to_value();
  return out;
}

// The two required texts are checked before the retry loop starts, so a bad request throws without
// borrowing a connection or opening a transaction. Only emptiness is tested: a summary of one
// space passes.
std::int64_t SQLiteStore::write_improvement_proposal(const ProposalRequest& p) {
  if (p.kind.empty()) throw py::ValueError("kind is required");
  if (p.summary.empty()) throw py::ValueError("summary is required");
  return write_retry_.run("SQLiteStore.write_improvement_proposal", [&] {
    return with_connection([&](Connection& db) {
      // An empty created_at counts as absent. A given one dates the proposal only: with
      // "2020-01-01" the proposal carries that text, while its "pending" decision below is stamped
      // with the current time.
      const std::string created = p.created_at && !p.created_at->empty() ? *p.created_at : py::utc_now();
      sqlite::Result r = db.execute(
          "insert into improvement_proposal (created_at, kind, summary, rationale, evidence_event_ids_json, "
          "evidence_case_ids_json, proposed_change_json, holdout_violation, schema_version, extra_json) "
          "values (?,?,?,?,?,?,?,?,?,?)",
          {SqlValue(created), SqlValue(p.kind), SqlValue(p.summary), text_or_null(p.rationale),
           list_json(p.evidence_event_ids), list_json(p.evidence_case_ids), mapping_json(p.proposed_change),
           SqlValue(p.holdout_violation ? 1 : 0), SqlValue(1), mapping_json(p.extra)});
      // The id comes from the result of the proposal's own insert; the decision's insert that
      // follows makes a different row id. It links the two rows and is what the caller gets back.
      const std::int64_t id = r.lastrowid;
      db.execute("insert into proposal_decision (proposal_id, ts, status, reason, actor) values (?,?,?,?,?)",
                 {SqlValue(id), SqlValue(py::utc_now()), SqlValue("pending"), SqlValue(), SqlValue()});
      // One commit covers both inserts. A commit between them could leave a proposal with no
      // decision, whose latest status would be null and which no status filter would find.
      db.commit();
      return id;
    });
  });
}

std::int64_t SQLiteStore::record_proposal_decision(std::int64_t proposal_id, const std::string& status,
                                                   const std::optional<std::string>& reason,
                                                   const std::optional<std::string>& actor,
                                                   const std::optional<std::string>& ts) {
  // The match is exact, so "Approved" is refused while "approved" passes. The proposal's present
  // status is not consulted: a known status may follow any other, or repeat it.
  if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses)) {
    throw py::ValueError("unknown status " + py::repr_str(status));
  }
  return write_retry_.run("SQLiteStore.record_proposal_decision", [&] {
    return with_connection([&](Connection& db) {
      // The check runs on the connection that does the insert and comes before it, so an unknown
      // proposal throws with nothing written.
      if (!db.execute("select 1 from improvement_proposal where proposal_id = ?", {SqlValue(proposal_id)}).first()) {
        throw py::ValueError("proposal_id " + std::to_string(proposal_id) + " does not exist");
      }
      // ts is only a label on the decision. Since the latest decision is chosen by decision_id,
      // one recorded now with an old ts still becomes the proposal's status.
      const std::string when = ts && !ts->empty() ? *ts : py::utc_now();
      sqlite::Result r =
          db.execute("insert into proposal_decision (proposal_id, ts, status, reason, actor) values (?,?,?,?,?)",
                     {SqlValue(proposal_id), SqlValue(when), SqlValue(status), text_or_null(reason),
                      text_or_null(actor)});
      db.commit();
      return r.lastrowid;
    });
  });
}

Value SQLiteStore::latest_proposal_status(std::int64_t proposal_id) {
  sqlite::Result r = with_connection([&](Connection& db) {
    return db.execute(std::string(kDecisionColumns) + " where proposal_id = ? order by decision_id desc limit 1",
                      {SqlValue(proposal_id)});
  });
  // Null stands both for an unknown proposal_id and for a proposal without decisions; the two
  // cases are not told apart.
  return r.first() ? _proposal_decision_row(*r.first()) : Value(nullptr);
}

Value SQLiteStore::iter_improvement_proposals(const std::optional<std::string>& kind,
                                              const std::optional<std::string>& status,
                                              std::optional<bool> holdout_violation,
                                              std::optional<std::int64_t> limit) {
  // A subquery tied to the outer proposal row p, so it works only in a statement that names
  // improvement_proposal as p. It gives null when the proposal has no decision.
  static constexpr const char kLatest[] =
      "(select d.%s from proposal_decision d where d.proposal_id = p.proposal_id order by d.decision_id desc "
      "limit 1)";
  // Puts the column name into the SQL as text, so it must be a fixed name from this code and never
  // a caller's value. latest("reason") starts "(select d.reason from proposal_decision d".
  auto latest = [](const char* column) {
    std::string s = kLatest;
    s.replace(s.find("%s"), 2, column);
    return s;
  };
  // Each clause with a placeholder is added together with its value, and the order must stay the
  // same in both. With kind "x", status "approved" and limit 5, the values are bound as "x",
  // "approved", 5.
  std::vector<std::string> clauses;
  sqlite::Params params;
  if (kind) {
    clauses.emplace_back("p.kind = ?");
    params.emplace_back(*kind);
  }
  // Tests whether the filter was given, not its value: false is a real filter that binds 0, and an
  // absent one keeps both sorts of proposal.
  if (holdout_violation) {
    clauses.emplace_back("p.holdout_violation = ?");
    params.emplace_back(*holdout_violation ? 1 : 0);
  }
  // The status filter is part of the query, so a limit counts only the
  // proposals whose latest status matches.
  if (status) {
    clauses.emplace_back(latest("status") + " = ?");
    params.emplace_back(*status);
  }
  // The three subqueries use the same order, so status, reason and time come from one decision.
  // They hold no placeholders, which lets the filters' values start the parameter list.
  std::string sql = "select p.*, " + latest("status") + " as latest_status, " + latest("reason") +
                    " as latest_reason, " + latest("ts") + " as latest_status_ts from improvement_proposal p" +
                    columns::where(clauses) + " order by p.proposal_id desc";
  // The limit's placeholder stands last in the statement, so its value must be added after those
  // of the filters. In SQLite a limit of 0 gives no rows and a negative one sets no bound.
  if (limit) {
    sql += " limit ?";
    params.emplace_back(*limit);
  }
  sqlite::Result r = with_connection([&](Connection& db) { return db.execute(sql, params); });
  Value out = Value::array();
  for (const sqlite::Row& row : r.rows) out.push_back(_improvement_proposal_row(row));
  return out;
}

std::int64_t SQLiteStore::count_improvement_proposals(const std::optional<std::string>& kind,
                                                      const std::optional<std::string>& status,
                                                      std::optional<bool> holdout_violation) {
  // Counts by building the list for the same filters and taking its size, so the filter rules stay
  // in one place, but the cost grows with the rows and their JSON.
  return static_cast<std::int64_t>(iter_improvement_proposals(kind, status, holdout_violation).size());
}

// Gives the trail oldest first, the reverse of the order used to find the latest decision. An
// unknown proposal_id yields an empty array, not an error.
Value SQLiteStore::iter_proposal_decisions(std::int64_t proposal_id) {
  sqlite::Result r = with_connection([&](Connection& db) {
    return db.execute(std::string(kDecisionColumns) + " where proposal_id = ? order by decision_id asc",
                      {SqlValue(proposal_id)});
  });
  Value out = Value::array();
  for (const sqlite::Row& row : r.rows) out.push_back(_proposal_decision_row(row));
  return out;
}

}  // namespace vesk::storage
