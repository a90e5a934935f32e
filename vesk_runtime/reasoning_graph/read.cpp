// Readers of the reasoning ledger: stored rows turned into the node, state,
// edge, verification, retrieval and candidate dictionaries, the paged run
// lists and the run ledger view. Nothing here writes.
#include "vesk_runtime/reasoning_graph/read.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::reasoning_graph {

using sqlite::Connection;
using sqlite::Row;
using sqlite::SqlValue;

namespace {

// Appends one key to an object under construction (keys are distinct by
// construction, so no lookup is made).
void put(Value& object, const char* key, Value value) {
  object.get_ref<Value::object_t&>().emplace_back(key, std::move(value));
}

Value column(const Row& row, const char* name) { return _column(row, name); }

// Turns a stored JSON text, such as the one _json_list writes, back into a value.
Value json_column(const Row& row, const char* name) { return py::json_loads(row[name].as_text()); }

// An integer flag column (0 or 1) as a boolean.
Value flag_column(const Row& row, const char* name) {
  const SqlValue& v = row[name];
  // Only integers become booleans. Any other stored value, null included, is handed out unchanged
  // rather than read as false.
  if (v.is_int()) return v.as_int() != 0;
  return column(row, name);
}

std::string id_text(const Value& v) { return _text_form(v); }

}  // namespace

// Gives nullopt for whatever doesn't fit a signed 64-bit integer, and for values that aren't
// integers. Callers treat nullopt as out of range, so no oversized number is wrapped or cut.
std::optional<std::int64_t> _int64_of(const Value& integer) {
  if (integer.is_number_integer() && !integer.is_number_unsigned()) return integer.get<std::int64_t>();
  // Unsigned values need their own bound: 9223372036854775807 converts, while 9223372036854775808
  // gives nullopt instead of turning negative in the cast.
  if (integer.is_number_unsigned() && integer.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(integer.get<std::uint64_t>());
  }
  return std::nullopt;
}

// ---- nodes

Value _state_from_row(const Row& row) {
  Value out = Value::object();
  // The list fixes the order of the keys in the result; a column added to the table shows up only
  // when it is named here.
  for (const char* key : {"state_id", "node_id", "seq", "status", "reason", "actor", "created_at", "schema_version"}) {
    put(out, key, column(row, key));
  }
  return out;
}

namespace {

// The node dictionary from its row, its state rows in seq order and the
// verification ids of its outcome links in seq order.
Value node_dictionary(const Row& row, const std::vector<const Row*>& states, Value verification_ids,
                      bool include_history) {
  Value out = Value::object();
  // Sixteen fixed keys, plus "state_history" when it is asked for.
  out.get_ref<Value::object_t&>().reserve(17);
  for (const char* key : {"node_id", "run_id", "seq", "kind", "summary", "confidence"}) put(out, key, column(row, key));
  // A node always has its first state row; one written by other means
  // without any reads with a null status.
  put(out, "status", states.empty() ? Value(nullptr) : column(*states.back(), "status"));
  for (const char* key : {"ns", "scope", "agent_id", "operation"}) put(out, key, column(row, key));
  put(out, "knowledge_refs", json_column(row, "knowledge_refs_json"));
  put(out, "evidence_record_ids", json_column(row, "evidence_record_ids_json"));
  put(out, "created_at", column(row, "created_at"));
  put(out, "schema_version", column(row, "schema_version"));
  put(out, "verification_ids", std::move(verification_ids));
  // The states are needed in either case, since the current status comes from the last of them.
  // The flag only decides whether they are also listed.
  if (include_history) {
    Value history = Value::array();
    history.get_ref<Value::array_t&>().reserve(states.size());
    for (const Row* state : states) history.push_back(_state_from_row(*state));
    put(out, "state_history", std::move(history));
  }
  return out;
}

}  // namespace

Value _node_from_row(Connection& connection, const Row& row, bool include_history) {
  const SqlValue node_id = row["node_id"];
  // One read serves both the current status and the history.
  const std::vector<Row> states =
      std::move(connection.execute("select * from reasoning_state where node_id = ? order by seq", {node_id}).rows);
  Value verification_ids = Value::array();
  // The links are found by the outcome node's id, so a node that has none gets an empty list
  // rather than a missing key.
  connection.each("select verification_id from reasoning_outcome_verification where outcome_node_id = ? order by seq",
                  {node_id}, [&](Row& link) { verification_ids.push_back(link[0].to_value()); });
  // Only pointers are collected, so the rows aren't copied again. They point into states, which
  // must not change until the dictionary is built.
  std::vector<const Row*> history;
  history.reserve(states.size());
  for (const Row& state : states) history.push_back(&state);
  return node_dictionary(row, history, std::move(verification_ids), include_history);
}

Value get_reasoning_node(Connection& connection, const Value& node_id, bool include_history) {
  // A successful read takes three queries: the node here, then its states and its outcome links in
  // _node_from_row.
  sqlite::Result r = connection.execute("select * from reasoning_node where node_id = ?", {_param(node_id)});
  if (r.rows.empty()) throw py::KeyError("reasoning node not found: " + id_text(node_id));
  return _node_from_row(connection, r.rows.front(), include_history);
}

// ---- edges

Value _edge_from_row(const Row& row) {
  Value out = Value::object();
  // These are the nine keys that add_reasoning_edge returns, in the same order; change both
  // together.
  for (const char* key : {"edge_id", "run_id", "seq", "src_node_id", "relation", "dst_node_id", "agent_id",
                          "created_at", "schema_version"}) {
    put(out, key, column(row, key));
  }
  return out;
}

// ---- verifications

Value _verification_from_row(Connection& connection, const Row& row, bool compact) {
  // A retry names the check it replaces in retry_of, so the replaced row is never updated.
  // "superseded_by" is worked out on each read by looking for the row that points back at this
  // one.
  sqlite::Result successor = connection.execute(
      "select verification_id from reasoning_verification where retry_of = ?", {row["verification_id"]});
  Value out = Value::object();
  // The compact form has 11 keys. The full form adds run_id here and nine more after the early
  // return, which makes 21.
  out.get_ref<Value::object_t&>().reserve(compact ? 11 : 21);
  put(out, "verification_id", column(row, "verification_id"));
  // The compact form is the one used in the run ledger view, which already names the run once at
  // the top.
  if (!compact) put(out, "run_id", column(row, "run_id"));
  for (const char* key : {"seq", "subject_node_id", "check_kind", "check_ref", "verdict", "summary", "retry_of"}) {
    put(out, key, column(row, key));
  }
  put(out, "superseded_by", successor.rows.empty() ? Value(nullptr) : successor.rows.front()[0].to_value());
  put(out, "created_at", column(row, "created_at"));
  put(out, "schema_version", column(row, "schema_version"));
  // Everything below belongs to the full form only, including the two JSON columns, which the
  // compact form therefore doesn't parse.
  if (compact) return out;
  for (const char* key : {"ns", "scope", "result_sha256", "result_length", "exit_code", "duration_ms"}) {
    put(out, key, column(row, key));
  }
  put(out, "knowledge_refs", json_column(row, "knowledge_refs_json"));
  put(out, "evidence_record_ids", json_column(row, "evidence_record_ids_json"));
  put(out, "agent_id", column(row, "agent_id"));
  return out;
}

Value get_reasoning_verification(Connection& connection, const Value& verification_id) {
  sqlite::Result r =
      connection.execute("select * from reasoning_verification where verification_id = ?", {_param(verification_id)});
  if (r.rows.empty()) throw py::KeyError("reasoning verification not found: " + id_text(verification_id));
  return _verification_from_row(connection, r.rows.front());
}

namespace {

// The statement of one page: the run's rows after the cursor's seq, when
// there is a cursor, in seq order.
std::vector<Row> run_page(Connection& connection, const char* table, const char* id_column, const Value& run_id,
                          std::int64_t limit, const Value& after, const char* cursor_message) {
  // Table and column names are joined into the text because they can't be bound; both callers pass
  // literals. The run id, cursor and limit are bound.
  std::string sql = std::string("select * from ") + table + " where run_id = ?";
  sqlite::Params params{_param(run_id)};
  if (!after.is_null()) {
    // The cursor is looked up within the run, so an id from another run raises the KeyError
    // instead of lending its seq to the wrong sequence.
    sqlite::Result cursor = connection.execute(
        std::string("select seq from ") + table + " where run_id = ? and " + id_column + " = ?",
        {_param(run_id), _param(after)});
    if (cursor.rows.empty()) throw py::KeyError(cursor_message + id_text(after));
    // The comparison is strict, so the cursor row isn't repeated. With rows 1 to 5, a cursor on
    // row 2 and a limit of 2, the page holds rows 3 and 4.
    sql += " and seq > ?";
    params.push_back(cursor.rows.front()[0]);
  }
  sql += " order by seq limit ?";
  // Parameters are matched by position: run id, then the cursor's seq if there is one, then the
  // limit. A new condition must add its text and its parameter at the same place.
  params.emplace_back(limit);
  return std::move(connection.execute(sql, params).rows);
}

// `1 <= limit <= 100` as the host compares: numbers by value (a boolean is
// 0 or 1), anything else fails the comparison itself.
std::int64_t retrieval_limit(const Value& limit) {
  constexpr const char* kRange = "reasoning retrieval limit must be between 1 and 100";
  if (limit.is_boolean()) {
    // False counts as 0 and falls below the range, while true is a page of one.
    if (!limit.get<bool>()) throw py::ValueError(kRange);
    return 1;
  }
  if (py::is_int(limit)) {
    const std::optional<std::int64_t> n = _int64_of(limit);
    // An integer too large for 64 bits arrives as nullopt and gets the same range error as 101
    // does.
    if (!n || *n < 1 || *n > 100) throw py::ValueError(kRange);
    return *n;
  }
  if (limit.is_number_float()) {
    // 10.0 gives a page of 10 and 10.5 is refused. NaN fails both comparisons, so it ends in the
    // range error and never reaches the cast.
    const double x = limit.get<double>();
    // A float inside the range still names no page size unless it is whole;
    // such a value is refused here instead of failing in the database.
    if (!(x >= 1 && x <= 100) || std::floor(x) != x) throw py::ValueError(kRange);
    return static_cast<std::int64_t>(x);
  }
  // Text, null, lists and maps end here, with a TypeError worded like the host's own failed
  // comparison.
  throw py::TypeError(std::string("'<=' not supported between instances of 'int' and '") + py::type_name(limit) +
                      "'");
}

}  // namespace

Value list_reasoning_verifications(Connection& connection, const Value& run_id, const Value& limit,
                                   const Value& after) {
  // Called only for its KeyError; the row is dropped. It separates an unknown run from a run
  // without verifications, which returns an empty list.
  _run_row(connection, run_id);
  // Stricter than retrieval_limit: a float such as 10.0 is a TypeError here, though the retrieval
  // list accepts it.
  if (!py::is_int(limit)) throw py::TypeError("reasoning verification limit must be an integer");
  const std::optional<std::int64_t> page = _int64_of(limit);
  if (!page || *page < 1 || *page > 100) {
    throw py::ValueError("reasoning verification limit must be between 1 and 100");
  }
  const std::vector<Row> rows =
      run_page(connection, "reasoning_verification", "verification_id", run_id, *page, after,
               "reasoning verification cursor not found: ");
  Value out = Value::array();
  out.get_ref<Value::array_t&>().reserve(rows.size());
  // Each row costs one more query for its successor, so a full page of 100 adds 100 queries.
  for (const Row& row : rows) out.push_back(_verification_from_row(connection, row));
  return out;
}

// ---- retrieval decisions

Value _retrieval_candidate_from_row(Connection& connection, const Row& row) {
  // Integrity is worked out on every read by comparing the record as it is now with what the
  // candidate row noted. The result isn't stored, so the same candidate can read differently
  // later.
  sqlite::Result record =
      connection.execute("select ns, scope, payload_json from ir_records where id = ?", {row["record_id"]});
  const char* integrity = "current";
  // The tests go from missing to boundary to content, and the first that applies decides. A record
  // that has changed both its scope and its payload reads as "boundary_changed".
  if (record.rows.empty()) {
    integrity = "missing";
  } else {
    const Row& stored = record.rows.front();
    if (!(stored["ns"] == row["record_ns"]) || !(stored["scope"] == row["record_scope"])) {
      integrity = "boundary_changed";
    } else {
      const SqlValue& payload = stored["payload_json"];
      const SqlValue& recorded = row["record_sha256"];
      // The hash covers the payload text exactly as stored, so the same JSON with different
      // spacing or key order counts as changed. So does a payload or a recorded hash that isn't
      // text.
      if (!payload.is_text() || !recorded.is_text() || py::sha256_hex(payload.as_text()) != recorded.as_text()) {
        integrity = "content_changed";
      }
    }
  }
  Value out = Value::object();
  out.get_ref<Value::object_t&>().reserve(15);
  put(out, "candidate_id", column(row, "candidate_id"));
  put(out, "retrieval_id", column(row, "retrieval_id"));
  put(out, "record_id", column(row, "record_id"));
  put(out, "record_namespace", column(row, "record_ns"));
  put(out, "record_scope", column(row, "record_scope"));
  put(out, "record_sha256", column(row, "record_sha256"));
  put(out, "record_integrity", integrity);
  put(out, "rank", column(row, "rank"));
  put(out, "score", column(row, "score"));
  put(out, "selected", flag_column(row, "selected"));
  put(out, "sources", json_column(row, "sources_json"));
  put(out, "reason_codes", json_column(row, "reasons_json"));
  put(out, "disposition_reason", column(row, "disposition_reason"));
  put(out, "created_at", column(row, "created_at"));
  put(out, "schema_version", column(row, "schema_version"));
  return out;
}

Value _retrieval_from_row(Connection& connection, const Row& row, bool include_candidates) {
  Value out = Value::object();
  // Thirty-two fixed keys, plus "candidates" when they are included.
  out.get_ref<Value::object_t&>().reserve(33);
  for (const char* key : {"retrieval_id", "run_id", "seq", "query_node_id", "decision_node_id", "query_sha256",
                          "normalized_query", "planner", "mode", "intent", "budget", "graph_hops"}) {
    put(out, key, column(row, key));
  }
  put(out, "semantic_graph_seeding", flag_column(row, "semantic_graph_seeding"));
  put(out, "graph_at", column(row, "graph_at"));
  put(out, "graph_include_history", flag_column(row, "graph_include_history"));
  // The row's ns and scope appear only inside "filters", under "namespace" and "scope"; the top
  // level of the dictionary doesn't carry them.
  Value filters = Value::object();
  put(filters, "ids", json_column(row, "filter_ids_json"));
  put(filters, "kinds", json_column(row, "filter_kinds_json"));
  put(filters, "namespace", column(row, "ns"));
  put(filters, "scope", column(row, "scope"));
  put(filters, "predicate", column(row, "filter_predicate"));
  put(filters, "subject", column(row, "filter_subject"));
  put(filters, "object_text", column(row, "filter_object_text"));
  put(out, "filters", std::move(filters));
  Value legs = Value::object();
  put(legs, "sql", column(row, "sql_limit"));
  put(legs, "vector", column(row, "vector_limit"));
  put(legs, "graph", column(row, "graph_limit"));
  put(out, "leg_limits", std::move(legs));
  for (const char* key : {"policy", "policy_fingerprint", "candidate_set_sha256", "semantic_backend",
                          "semantic_adapter", "embedding_model", "embedding_dimension", "embedding_revision",
                          "total_candidates", "recorded_candidates", "selected_count"}) {
    put(out, key, column(row, key));
  }
  put(out, "candidates_truncated", flag_column(row, "candidates_truncated"));
  Value latency = Value::object();
  put(latency, "sql", column(row, "sql_latency_ms"));
  put(latency, "vector", column(row, "vector_latency_ms"));
  put(latency, "graph", column(row, "graph_latency_ms"));
  // The total is a stored column of its own, not a sum of the three legs taken here.
  put(latency, "total", column(row, "total_latency_ms"));
  put(out, "latency_ms", std::move(latency));
  put(out, "created_at", column(row, "created_at"));
  put(out, "schema_version", column(row, "schema_version"));
  // Without the flag the key is left out altogether, so a reader can tell "not asked for" from an
  // empty pool. The candidate counts above are present either way.
  if (include_candidates) {
    const std::vector<Row> rows = std::move(
        connection.execute("select * from reasoning_retrieval_candidate where retrieval_id = ? order by rank",
                           {row["retrieval_id"]})
            .rows);
    Value candidates = Value::array();
    candidates.get_ref<Value::array_t&>().reserve(rows.size());
    // Every candidate triggers its own record lookup and, if that record is found inside its
    // boundary with text on both sides, a hash of the payload. A pool of 128 means 128 lookups on
    // top of the query for the list.
    for (const Row& candidate : rows) candidates.push_back(_retrieval_candidate_from_row(connection, candidate));
    put(out, "candidates", std::move(candidates));
  }
  return out;
}

Value get_reasoning_retrieval(Connection& connection, const Value& retrieval_id) {
  sqlite::Result r =
      connection.execute("select * from reasoning_retrieval where retrieval_id = ?", {_param(retrieval_id)});
  if (r.rows.empty()) throw py::KeyError("reasoning retrieval not found: " + id_text(retrieval_id));
  // A single decision is returned with its candidates, while the list function leaves that choice
  // to its caller.
  return _retrieval_from_row(connection, r.rows.front(), true);
}

Value list_reasoning_retrievals(Connection& connection, const Value& run_id, const Value& limit, const Value& after,
                                bool include_candidates) {
  // The run is checked first, then the limit, then the cursor, so an unknown run is reported even
  // when the limit is also wrong.
  _run_row(connection, run_id);
  const std::int64_t page = retrieval_limit(limit);
  const std::vector<Row> rows = run_page(connection, "reasoning_retrieval", "retrieval_id", run_id, page, after,
                                         "reasoning retrieval cursor not found: ");
  Value out = Value::array();
  out.get_ref<Value::array_t&>().reserve(rows.size());
  // Including candidates multiplies the work: each decision on the page then loads its pool and
  // looks up every record in it.
  for (const Row& row : rows) out.push_back(_retrieval_from_row(connection, row, include_candidates));
  return out;
}

// ---- the run ledger

Value reasoning_graph(Connection& connection, const Value& run_id) {
  // Fails with a KeyError for an unknown run before anything else is read. The view is put
  // together from many separate queries and opens no transaction, so a caller that needs them all
  // to see one state must hold a transaction around the call.
  const Row run = _run_row(connection, run_id);
  const SqlValue id = _param(run_id);
  const std::vector<Row> nodes =
      std::move(connection.execute("select * from reasoning_node where run_id = ? order by seq", {id}).rows);
  const std::vector<Row> edges =
      std::move(connection.execute("select * from reasoning_edge where run_id = ? order by seq", {id}).rows);
  // Asks for one row more than is shown: a 101st row proves that the list was cut, without a
  // separate count.
  const std::vector<Row> retrievals = std::move(
      connection.execute("select * from reasoning_retrieval where run_id = ? order by seq limit 101", {id}).rows);
  const std::vector<Row> verifications = std::move(
      connection.execute("select * from reasoning_verification where run_id = ? order by seq limit 101", {id}).rows);
  // Must stay one below the "limit 101" in the two statements above; otherwise the truncation
  // flags no longer match what was left out.
  constexpr std::size_t kShown = 100;

  Value out = Value::object();
  put(out, "run_id", run_id);
  put(out, "ns", run["ns"].to_value());
  put(out, "scope", run["scope"].to_value());
  // This flag and the next are constants, the same for every run, and depend on nothing in the
  // database.
  put(out, "canonical_truth", false);
  put(out, "automatic_promotion", false);
  Value retrieval_list = Value::array();
  for (std::size_t i = 0; i < retrievals.size() && i < kShown; ++i) {
    // Candidates are left out here; get_reasoning_retrieval returns them for a single decision.
    retrieval_list.push_back(_retrieval_from_row(connection, retrievals[i], false));
  }
  put(out, "retrievals", std::move(retrieval_list));
  // Exactly 100 rows give false and 101 give true. A true flag says only that more exist, not how
  // many.
  put(out, "retrievals_truncated", retrievals.size() > kShown);
  Value verification_list = Value::array();
  for (std::size_t i = 0; i < verifications.size() && i < kShown; ++i) {
    verification_list.push_back(_verification_from_row(connection, verifications[i], true));
  }
  put(out, "verifications", std::move(verification_list));
  put(out, "verifications_truncated", verifications.size() > kShown);
  Value node_list = Value::array();
  node_list.get_ref<Value::array_t&>().reserve(nodes.size());
  // Nodes and edges have no limit, unlike the two lists above, so the view grows with the run.
  // Each node adds two queries, for its states and its outcome links.
  for (const Row& row : nodes) node_list.push_back(_node_from_row(connection, row, true));
  put(out, "nodes", std::move(node_list));
  Value edge_list = Value::array();
  edge_list.get_ref<Value::array_t&>().reserve(edges.size());
  // An edge is complete in its own row, so this loop needs no further queries.
  for (const Row& row : edges) edge_list.push_back(_edge_from_row(row));
  put(out, "edges", std::move(edge_list));
  return out;
}

}  // namespace vesk::reasoning_graph
