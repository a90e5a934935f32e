// Nodes and edges of the reasoning ledger: the two basic writers (a typed
// node with its first "open" status row; a typed edge between two nodes of
// one run) and the node reader through which the node writers return.
#include <cmath>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"

namespace vesk::reasoning_graph {

namespace {

void put(Value& object, const char* key, Value value) {
  // Appends directly, without looking for an existing key. Keys keep the order of the calls, and a
  // repeated key would be stored twice instead of replaced.
  object.get_ref<Value::object_t&>().emplace_back(key, std::move(value));
}

// float(value) as the host computes it: numbers (a boolean as 0 or 1), text
// that spells a number; anything else raises the host's TypeError.
double host_float(const Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (py::is_big_int(value)) {
    // strtod gives infinity for an integer beyond the range of a double, which becomes the
    // overflow error. A 30-digit integer still converts and is then turned down by the caller's
    // range test.
    const double v = std::strtod(std::string(py::big_int_digits(value)).c_str(), nullptr);
    if (std::isinf(v)) throw py::OverflowError("int too large to convert to float");
    return v;
  }
  if (value.is_string()) return py::parse_float(value.get_ref<const std::string&>());
  throw py::TypeError(std::string("float() argument must be a string or a real number, not '") +
                      py::type_name(value) + "'");
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers

Value add_reasoning_node(Connection& connection, const NodeRequest& request) {
  // The transaction opens before the first check, so even a call refused for its arguments leaves
  // one open for the caller to roll back.
  _begin_write(connection);
  const std::string kind = _normalized_word(request.kind);
  if (!in_set(REASONING_NODE_KINDS, kind))
    throw py::ValueError("unsupported reasoning node kind: " + _text_form(request.kind));
  const std::string summary = _required_text(request.summary, "reasoning summary", 4096);
  SqlValue confidence;
  if (!request.confidence.is_null()) {
    const double value = host_float(request.confidence);
    // Written as a negated range because every comparison with NaN is false: NaN fails the inner
    // test and is refused, whereas "value < 0 || value > 1" would let it through.
    if (!(value >= 0.0 && value <= 1.0)) throw py::ValueError("confidence must be between 0 and 1");
    confidence = SqlValue(value);
  }
  SqlValue operation;
  // Null means no operation. A text that is given but blank is an error, not a missing value.
  if (!request.operation.is_null()) operation = SqlValue(_required_text(request.operation, "operation", 128));
  const std::vector<std::string> knowledge_refs = _reference_ids(request.knowledge_refs, "knowledge_refs");
  const std::vector<std::string> evidence_ids = _reference_ids(request.evidence_record_ids, "evidence_record_ids");
  // Tests the cleaned lists, so a premise whose only reference is " " counts as having none.
  if (kind == "premise" && knowledge_refs.empty() && evidence_ids.empty())
    throw py::ValueError("premise nodes require a knowledge or evidence reference");
  // The run is looked up only after the checks that need no database, so a bad kind is reported
  // before an unknown run. Its ns and scope then bound the references and are copied into the
  // node.
  const Row run = _run_row(connection, request.run_id);
  _validate_references(connection, run["ns"], run["scope"], knowledge_refs, evidence_ids);

  // A given id is stored as it stands; the prefix is added only to generated ones.
  const SqlValue node_id = _given(request.node_id).value_or(SqlValue(_new_id(NODE_ID_PREFIX)));
  const SqlValue created_at = _timestamp(request.created_at);
  const SqlValue run_id = _param(request.run_id);
  const std::int64_t seq = _next_seq(connection, "reasoning_node", run_id);
  // Without an agent in the request, the node is credited to the run's agent, who also becomes the
  // actor of the first state row.
  const SqlValue agent_id = _given(request.agent_id).value_or(run["agent_id"]);
  connection.execute(
      "insert into reasoning_node (node_id, run_id, seq, kind, summary, confidence, ns, scope, agent_id, operation, "
      "knowledge_refs_json, evidence_record_ids_json, created_at, schema_version) "
      "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {node_id, run_id, seq, kind, summary, confidence, run["ns"], run["scope"], agent_id, operation,
       _json_list(knowledge_refs), _json_list(evidence_ids), created_at, REASONING_SCHEMA_VERSION});
  // The node row has no status column in this insert. Status lives in reasoning_state, where the
  // row with the highest seq is the current one, so this first row is what makes the new node read
  // as "open".
  connection.execute(
      "insert into reasoning_state (state_id, node_id, seq, status, reason, actor, created_at, schema_version) "
      "values (?, ?, 1, 'open', ?, ?, ?, ?)",
      {_new_id(STATE_ID_PREFIX), node_id, "node created", agent_id, created_at, REASONING_SCHEMA_VERSION});
  // Reading the node back returns what was stored, in the same shape as any later read.
  return get_reasoning_node(connection, node_id.to_value(), true);
}

Value add_reasoning_edge(Connection& connection, const EdgeRequest& request) {
  _begin_write(connection);
  const std::string relation = _normalized_word(request.relation);
  if (!in_set(REASONING_RELATIONS, relation))
    throw py::ValueError("unsupported reasoning relation: " + _text_form(request.relation));
  // Compares the ids as given, before any lookup, so a self-edge is refused even if the node
  // doesn't exist.
  if (py::py_equal(request.src_node_id, request.dst_node_id))
    throw py::ValueError("reasoning edges cannot be self-referential");
  const Row run = _run_row(connection, request.run_id);
  const SqlValue src = _param(request.src_node_id);
  const SqlValue dst = _param(request.dst_node_id);
  // The "in" query promises no order for its rows, so source and destination are told apart by id
  // below, not by position.
  const std::vector<Row> rows =
      std::move(connection.execute("select node_id, run_id, ns, scope from reasoning_node where node_id in (?, ?)",
                                   {src, dst})
                    .rows);
  // Returns a pointer into rows, which must stay alive and unchanged while src_row and dst_row are
  // in use.
  auto find = [&](const Value& id) -> const Row* {
    for (const Row& row : rows)
      if (py::py_equal(row["node_id"].to_value(), id)) return &row;
    return nullptr;
  };
  // Rows are matched to the ids as given, the way a lookup keyed by the
  // stored id finds them.
  const Row* src_row = find(request.src_node_id);
  const Row* dst_row = find(request.dst_node_id);
  // When both nodes are missing, the error names the source.
  if (!src_row) throw py::KeyError("reasoning node not found: " + _text_form(request.src_node_id));
  if (!dst_row) throw py::KeyError("reasoning node not found: " + _text_form(request.dst_node_id));
  const SqlValue run_id = _param(request.run_id);
  for (const Row* row : {src_row, dst_row}) {
    // The edge row stores neither ns nor scope, so its two nodes are compared with the run here,
    // before the insert.
    if (!((*row)["run_id"] == run_id) || !((*row)["ns"] == run["ns"]) || !((*row)["scope"] == run["scope"]))
      throw py::ValueError("reasoning edges cannot cross runs, namespaces, or scopes");
  }
  // Edges are numbered apart from nodes: the first edge of a run gets 1 even if the run already
  // has nodes 1 to 5.
  const std::int64_t seq = _next_seq(connection, "reasoning_edge", run_id);
  const SqlValue edge_id = _given(request.edge_id).value_or(SqlValue(_new_id(EDGE_ID_PREFIX)));
  const SqlValue created_at = _timestamp(request.created_at);
  const SqlValue agent_id = _given(request.agent_id).value_or(run["agent_id"]);
  connection.execute(
      "insert into reasoning_edge (edge_id, run_id, seq, src_node_id, relation, dst_node_id, agent_id, created_at, "
      "schema_version) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {edge_id, run_id, seq, src, relation, dst, agent_id, created_at, REASONING_SCHEMA_VERSION});
  // Built from the values in hand instead of a read. The keys and their order must stay equal to
  // those of _edge_from_row, so that a new edge and a listed one look the same.
  Value edge = Value::object();
  put(edge, "edge_id", edge_id.to_value());
  put(edge, "run_id", request.run_id);
  put(edge, "seq", seq);
  put(edge, "src_node_id", request.src_node_id);
  put(edge, "relation", relation);
  put(edge, "dst_node_id", request.dst_node_id);
  put(edge, "agent_id", agent_id.to_value());
  put(edge, "created_at", created_at.to_value());
  put(edge, "schema_version", REASONING_SCHEMA_VERSION);
  return edge;
}

}  // namespace vesk::reasoning_graph
