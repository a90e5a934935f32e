// The node status machine: every move appends one reasoning_state row
// along the status map; decisions, inferences and outcomes become
// "accepted" only with explicit support.
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"

namespace vesk::reasoning_graph {

// Picks the row with the highest seq for the node, so the status is whatever was appended last. A
// node with no reasoning_state row raises the same KeyError as an unknown node.
Row _current_status(Connection& connection, const Value& node_id) {
  sqlite::Result r = connection.execute("select * from reasoning_state where node_id = ? order by seq desc limit 1",
                                        {_param(node_id)});
  if (r.rows.empty()) throw py::KeyError("reasoning node not found: " + _text_form(node_id));
  return std::move(r.rows.front());
}

// Looks for support in three places, from cheapest to dearest: the reference lists on the row
// itself, incoming edges, then retrieval rows that name the node as their decision. One hit in any
// of them is enough, and the later queries are then skipped.
bool _has_support(Connection& connection, const Row& node) {
  for (const char* column : {"knowledge_refs_json", "evidence_record_ids_json"}) {
    const Value refs = py::json_loads(node[column].as_text());
    // An empty list, stored as "[]", does not count as support, and neither does JSON that is not
    // an array.
    if (refs.is_array() && !refs.empty()) return true;
  }
  std::string sql = "select 1 from reasoning_edge where dst_node_id = ? and relation in (";
  sqlite::Params params{node["node_id"]};
  // Adds one placeholder per supporting relation, bound after the node id; three relations would
  // give "in (?,?,?)". Placeholders and params must grow together, or the binding no longer
  // matches the SQL.
  for (std::size_t i = 0; i < _SUPPORTING_RELATIONS.size(); ++i) {
    sql += i ? ",?" : "?";
    params.emplace_back(_SUPPORTING_RELATIONS[i]);
  }
  sql += ") limit 1";
  if (!connection.execute(sql, params).rows.empty()) return true;
  return !connection.execute("select 1 from reasoning_retrieval where decision_node_id = ? limit 1", {node["node_id"]})
              .rows.empty();
}

// Runs every check before the single insert, so a rejected move adds no row. The reasoning_node
// row itself is not updated here; the new status is visible only through the newest
// reasoning_state row.
Value transition_reasoning_node(Connection& connection, const TransitionRequest& request) {
  _begin_write(connection);
  const std::string status = _normalized_word(request.status);
  if (!in_set(REASONING_STATUSES, status))
    throw py::ValueError("unsupported reasoning status: " + _text_form(request.status));
  const SqlValue node_id = _param(request.node_id);
  sqlite::Result found = connection.execute("select * from reasoning_node where node_id = ?", {node_id});
  if (found.rows.empty()) throw py::KeyError("reasoning node not found: " + _text_form(request.node_id));
  const Row& node = found.rows.front();
  const Row current = _current_status(connection, request.node_id);
  const std::string current_status = current["status"].as_text();
  if (!transition_allowed(current_status, status))
    throw py::ValueError("invalid reasoning status transition: " + current_status + " -> " + status);
  const std::string kind = node["kind"].as_text();
  // Support is tested at the moment of acceptance, so edges or references must already be written
  // when this runs. Other statuses and other kinds skip the test.
  if (status == "accepted" && in_set(_SUPPORT_REQUIRED_KINDS, kind) && !_has_support(connection, node))
    throw py::ValueError("accepted " + kind + " nodes require explicit support");
  // Stays SQL NULL when the request gives no reason.
  SqlValue reason;
  if (!request.reason.is_null()) reason = SqlValue(_required_text(request.reason, "transition reason", 2048));
  // Continues the node's own numbering: a latest row with seq 3 gives 4, and _current_status will
  // then pick the new row.
  const std::int64_t seq = current["seq"].as_int() + 1;
  const SqlValue created_at = _timestamp(request.created_at);
  const std::string state_id = _new_id(STATE_ID_PREFIX);
  const SqlValue actor = _param(request.actor);
  connection.execute(
      "insert into reasoning_state (state_id, node_id, seq, status, reason, actor, created_at, schema_version) "
      "values (?, ?, ?, ?, ?, ?, ?, ?)",
      {state_id, node_id, seq, status, reason, actor, created_at, REASONING_SCHEMA_VERSION});
  // Built from the values just bound rather than read back, so a column added to the insert must
  // be added here too.
  Value state = Value::object();
  auto& fields = state.get_ref<Value::object_t&>();
  fields.emplace_back("state_id", state_id);
  fields.emplace_back("node_id", request.node_id);
  fields.emplace_back("seq", seq);
  fields.emplace_back("status", status);
  fields.emplace_back("reason", reason.to_value());
  fields.emplace_back("actor", request.actor);
  fields.emplace_back("created_at", created_at.to_value());
  fields.emplace_back("schema_version", REASONING_SCHEMA_VERSION);
  return state;
}

}  // namespace vesk::reasoning_graph
