// vesk_runtime.knowledge_graph, reading side: the time-view clause builders,
// the horizon and visibility tests and the evidence rules. Rows are any
// object read by column name (sqlite3.Row, dict).
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/knowledge_graph/query.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::knowledge_graph_query {
namespace {

namespace kg = vesk::knowledge_graph;
using vesk::sqlite::SqlValue;

// None or a str; anything else is refused.
kg::At optional_text(const char* name, py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (!PyUnicode_Check(obj.ptr())) {
    // The message names both the argument and the type received, so a caller passing several
    // optional texts can tell which one was refused.
    throw vesk::py::TypeError(std::string(name) + " must be a string or None, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

// Keeps the order of the parameters, because each one belongs to the placeholder at the same
// position in the clauses returned beside it.
py::list to_list(const vesk::sqlite::Params& params) {
  py::list out;
  for (const SqlValue& v : params) out.append(to_python(v.to_value()));
  return out;
}

py::list text_list(const std::vector<std::string>& items) {
  py::list out;
  for (const std::string& s : items) out.append(utf8_to_str(s));
  return out;
}

// A core row holding the named columns of a host row (missing ones raise
// the host row's own lookup error).
vesk::sqlite::Row core_row(py::handle row, std::initializer_list<const char*> columns) {
  // The names go behind a shared pointer because that is the form in which the Row constructor
  // takes them.
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<SqlValue> values;
  int i = 0;
  for (const char* c : columns) {
    names->emplace_back(c);
    // Names and values grow in step, so entry k of one describes entry k of the other. The counter
    // hands from_value a position starting at 1: for id, source_ref and content_hash it passes 1,
    // 2 and 3.
    values.push_back(SqlValue::from_value(from_python(row[py::str(c)]), ++i));
  }
  return vesk::sqlite::Row(std::move(names), std::move(values));
}

// Appends the builder's parameters to the caller's list, in order.
template <typename Builder>
py::list clauses_into(py::list params, py::handle at, bool include_history, Builder build) {
  // The builder fills a separate C++ list first, and the caller's Python list is extended only
  // after the builder has returned. An "at" of the wrong type therefore raises while the caller's
  // list is still unchanged.
  vesk::sqlite::Params added;
  auto clauses = build(added, optional_text("at", at), include_history);
  for (const SqlValue& v : added) params.append(to_python(v.to_value()));
  return text_list(clauses);
}

void bind(py::module_& root) {
  auto mod = submodule(root, "knowledge_graph");
  mod.def(
      "_node_time_clauses",
      [](py::list params, py::handle at, bool include_history) {
        // A py::list argument is a reference to the caller's own list object, so the parameters
        // appended inside clauses_into are visible to the caller. Only the clause texts are
        // returned.
        return clauses_into(params, at, include_history, kg::_node_time_clauses);
      },
      py::arg("params"), py::kw_only(), py::arg("at"), py::arg("include_history"),
      "Clauses on alias n for the time view; their parameters are appended to params.");
  mod.def(
      "_edge_time_clauses",
      [](py::list params, py::handle at, bool include_history) {
        return clauses_into(params, at, include_history, kg::_edge_time_clauses);
      },
      py::arg("params"), py::kw_only(), py::arg("at"), py::arg("include_history"),
      "Clauses on alias e for the time view; their parameters are appended to params.");
  mod.def(
      "_episode_filter_clauses",
      [](py::handle ns, py::handle scope, py::handle agent_id, py::handle at, bool include_history) {
        // Unlike the two builders above, this one starts its own parameter list and returns it
        // with the clauses, so the caller must splice the parameters in where the clauses go.
        auto [clauses, params] =
            kg::_episode_filter_clauses(optional_text("namespace", ns), optional_text("scope", scope),
                                        optional_text("agent_id", agent_id), optional_text("at", at), include_history);
        return py::make_tuple(text_list(clauses), to_list(params));
      },
      py::kw_only(), py::arg("namespace"), py::arg("scope"), py::arg("agent_id"), py::arg("at"),
      py::arg("include_history"), "(clauses, params) filtering episodes (alias ep).");
  mod.def(
      "_time_reached",
      [](py::handle value, py::handle horizon) {
        // None becomes a default SqlValue, while any other value is compared by its str() text:
        // the integer 5 arrives as "5".
        SqlValue v = value.is_none() ? SqlValue() : SqlValue(str_to_utf8(py::str(value)));
        return kg::_time_reached(v, str_to_utf8(py::str(horizon)));
      },
      py::arg("value"), py::arg("horizon"));
  mod.def(
      "_node_visible_at",
      [](py::handle row, py::handle at) {
        // All five columns are fetched before the test runs, so a row lacking one of them raises
        // even when "at" is None.
        return kg::_node_visible_at(core_row(row, {"status", "valid_from", "created_at", "valid_to", "updated_at"}),
                                    optional_text("at", at));
      },
      py::arg("row"), py::kw_only(), py::arg("at"));
  mod.def(
      "_episode_is_independent",
      [](py::handle row) {
        return kg::_episode_is_independent(core_row(row, {"source_ref", "agent_id", "metadata_json"}));
      },
      py::arg("row"));
  // This and the neighbouring row tests copy only the columns they list, so a rule that starts to
  // read another column needs that column added to its list here.
  mod.def(
      "_evidence_key",
      [](py::handle row) { return utf8_to_str(kg::_evidence_key(core_row(row, {"id", "source_ref", "content_hash"}))); },
      py::arg("row"));
  mod.def(
      "_row_epistemic_basis",
      [](py::handle row) {
        return utf8_to_str(kg::_row_epistemic_basis(core_row(row, {"status", "properties_json"})));
      },
      py::arg("row"));
}

}  // namespace

// Other binding units register under this same module name with their own bind function, so the
// Python names they define must not collide.
VESK_BINDING("knowledge_graph", bind);

}  // namespace vesk::binding::knowledge_graph_query
