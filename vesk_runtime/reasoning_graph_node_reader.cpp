// The node and verification readers through which the writers return their
// new rows: a node with its current status, outcome links and history; a
// verification in its full form with the id of its retry.
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/reasoning_graph.hpp"

namespace vesk::reasoning_graph {

namespace {

// Appends the pair at the end of the object's storage without looking for an existing key, so a
// caller must put each key once. The order of the calls is the order of the members in the result.
void put(Value& object, const char* key, Value value) {
  object.get_ref<Value::object_t&>().emplace_back(key, std::move(value));
}

Value state_from_row(const Row& row) {
  Value state = Value::object();
  for (const char* key : {"state_id", "node_id", "seq", "status", "reason", "actor", "created_at", "schema_version"})
    put(state, key, _column(row, key));
  return state;
}

// Builds the node from its own row and two further queries, one for its states and one for its
// outcome links. The rows are read in seq order, so both lists come out oldest first.
Value node_from_row(Connection& connection, const Row& row, bool include_history) {
  const SqlValue& node_id = row["node_id"];
  // All states are read even when no history is asked for, because the current status comes from
  // the last one.
  std::vector<Row> states =
      std::move(connection.execute("select * from reasoning_state where node_id = ? order by seq", {node_id}).rows);
  Value node = Value::object();
  for (const char* key : {"node_id", "run_id", "seq", "kind", "summary", "confidence"}) put(node, key, _column(row, key));
  // The status is not taken from the node row. With states of seq 1, 2 and 5 it is that of seq 5;
  // a node without states gets null.
  put(node, "status", states.empty() ? Value(nullptr) : _column(states.back(), "status"));
  for (const char* key : {"ns", "scope", "agent_id", "operation"}) put(node, key, _column(row, key));
  // The column holds JSON text, which is parsed here so that the caller gets the structure and not
  // a quoted string.
  put(node, "knowledge_refs", py::json_loads(row["knowledge_refs_json"].as_text()));
  put(node, "evidence_record_ids", py::json_loads(row["evidence_record_ids_json"].as_text()));
  put(node, "created_at", _column(row, "created_at"));
  put(node, "schema_version", _column(row, "schema_version"));
  Value verification_ids = Value::array();
  for (const Row& link :
       connection
           .execute("select verification_id from reasoning_outcome_verification where outcome_node_id = ? order by seq",
                    {node_id})
           .rows)
    verification_ids.push_back(_column(link, "verification_id"));
  put(node, "verification_ids", std::move(verification_ids));
  // Without the flag the key is absent altogether; with it, a node that has no states gets an
  // empty array.
  if (include_history) {
    Value history = Value::array();
    for (const Row& state : states) history.push_back(state_from_row(state));
    put(node, "state_history", std::move(history));
  }
  return node;
}

Value verification_from_row(Connection& connection, const Row& row) {
  // Looks up the link from the other side: the row that names this one in retry_of. If V2 has
  // retry_of V1, reading V1 gives superseded_by V2, while V2 itself gets null until a retry of it
  // exists.
  sqlite::Result next = connection.execute("select verification_id from reasoning_verification where retry_of = ?",
                                           {row["verification_id"]});
  Value v = Value::object();
  for (const char* key : {"verification_id", "run_id", "seq", "subject_node_id", "check_kind", "check_ref", "verdict",
                          "summary", "retry_of"})
    put(v, key, _column(row, key));
  put(v, "superseded_by", next.rows.empty() ? Value(nullptr) : _column(next.rows.front(), "verification_id"));
  for (const char* key : {"created_at", "schema_version", "ns", "scope", "result_sha256", "result_length", "exit_code",
                          "duration_ms"})
    put(v, key, _column(row, key));
  put(v, "knowledge_refs", py::json_loads(row["knowledge_refs_json"].as_text()));
  put(v, "evidence_record_ids", py::json_loads(row["evidence_record_ids_json"].as_text()));
  put(v, "agent_id", _column(row, "agent_id"));
  return v;
}

}  // namespace

Value get_reasoning_node(Connection& connection, const Value& node_id, bool include_history) {
  // The id is bound as a parameter and not pasted into the statement.
  sqlite::Result r = connection.execute("select * from reasoning_node where node_id = ?", {_param(node_id)});
  if (r.rows.empty()) throw py::KeyError("reasoning node not found: " + _text_form(node_id));
  return node_from_row(connection, r.rows.front(), include_history);
}

Value get_reasoning_verification(Connection& connection, const Value& verification_id) {
  sqlite::Result r =
      connection.execute("select * from reasoning_verification where verification_id = ?", {_param(verification_id)});
  // An unknown id ends here, before the lookup of a retry.
  if (r.rows.empty()) throw py::KeyError("reasoning verification not found: " + _text_form(verification_id));
  return verification_from_row(connection, r.rows.front());
}

}  // namespace vesk::reasoning_graph
