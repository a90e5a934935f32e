// vesk_runtime.knowledge_graph and vesk_runtime.identity_resolution: the
// graph's vocabulary, its pure helpers, and the set-up and lifecycle
// functions over a host sqlite3.Connection (such as SQLiteStore._connect()
// returns). The connection's own database handle is used, inside its open
// transaction and with the GIL held, so the caller commits as with any
// statement it runs itself.
#include <pybind11/stl.h>
#include <sqlite3.h>

#include "binding/bind_mirl.hpp"
#include "binding/convert.hpp"
#include "binding/host_connection.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/identity_resolution.hpp"
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::knowledge_graph {
namespace {

namespace kg = vesk::knowledge_graph;
namespace m = vesk::mirl;
using vesk::py::Value;

// A core connection over the host connection's handle.
vesk::sqlite::Connection borrowed(py::handle connection) { return borrow_host_connection(connection); }

// Accepts str and its subclasses and names the argument in the error, so passing 5 as src reports
// that src must be a string. The bindings below take py::handle for this reason: pybind11's own
// conversion failure would list signatures instead.
std::string text_arg(const char* name, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

// Takes the length from each view, since a string_view need not end in a null byte. The frozenset
// keeps host code from changing the vocabulary, and its order carries no meaning.
template <std::size_t N>
py::frozenset frozen(const std::array<std::string_view, N>& set) {
  py::set out;
  for (std::string_view s : set) out.add(py::str(s.data(), s.size()));
  return py::frozenset(out);
}

// Keeps order and duplicates as the core returned them. The list is made at full length and filled
// by index.
py::list text_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = utf8_to_str(items[i]);
  return out;
}

void bind(py::module_& root) {
  auto mod = submodule(root, "knowledge_graph");

  mod.attr("PROJECTION_VERSION") = py::str(kg::PROJECTION_VERSION.data(), kg::PROJECTION_VERSION.size());
  mod.attr("CURRENT_EXCLUDED_STATUSES") = frozen(kg::CURRENT_EXCLUDED_STATUSES);
  mod.attr("ASSERTION_KINDS") = frozen(kg::ASSERTION_KINDS);
  mod.attr("ASSERTABLE_TRUST_STATES") = frozen(kg::ASSERTABLE_TRUST_STATES);
  // TRUST_STATES becomes a tuple, not a frozenset like its neighbours, so that the order of the
  // core's array stays visible to the host.
  py::list trust;
  for (std::string_view s : kg::TRUST_STATES) trust.append(py::str(s.data(), s.size()));
  mod.attr("TRUST_STATES") = py::tuple(trust);
  mod.attr("EPISTEMIC_PREDICATES") = frozen(kg::EPISTEMIC_PREDICATES);
  mod.attr("CAUSAL_PREDICATES") = frozen(kg::CAUSAL_PREDICATES);
  mod.attr("TEMPORAL_PREDICATES") = frozen(kg::TEMPORAL_PREDICATES);
  mod.attr("PROVENANCE_PREDICATES") = frozen(kg::PROVENANCE_PREDICATES);
  // A plain dict copied from the core's table: changing it in Python does not affect what the core
  // does. If a facet occurred twice, the later entry would win.
  py::dict facets;
  for (const kg::FacetPredicate& f : kg::_FACET_PREDICATES) {
    facets[py::str(f.facet.data(), f.facet.size())] = py::str(f.predicate.data(), f.predicate.size());
  }
  mod.attr("_FACET_PREDICATES") = facets;
  // Keyed by RecordKind members, made with the class on first use.
  lazy_attr(mod, "_KIND_NAMES", []() {
    py::dict kind_names;
    for (m::RecordKind kind : m::ALL_RECORD_KINDS) {
      const std::string_view name = kg::_kind_name(kind);
      kind_names[mirl::kind_to_python(kind)] = py::str(name.data(), name.size());
    }
    return py::object(kind_names);
  });
  py::dict prefixes;
  for (const kg::PrefixKind& p : kg::_PREFIX_KINDS) {
    prefixes[py::str(p.prefix.data(), p.prefix.size())] = py::str(p.kind.data(), p.kind.size());
  }
  mod.attr("_PREFIX_KINDS") = prefixes;
  lazy_pattern(mod, "_GRAPH_TERM_TOKEN_RE", std::string(kg::_GRAPH_TERM_TOKEN_RE));
  mod.attr("_INDEXABLE_CONCEPT_KINDS") = frozen(kg::_INDEXABLE_CONCEPT_KINDS);

  // ---- terms, ids and labels
  mod.def(
      "predicate_family",
      [](py::handle predicate, py::handle fallback) {
        // The predicate is converted as a general value, so None or a number reaches the core, but
        // the fallback has to be a string. The C++ parameter is called fallback because default is
        // a reserved word.
        return utf8_to_str(kg::predicate_family(from_python(predicate), text_arg("default", fallback)));
      },
      py::arg("predicate"), py::arg("default") = "semantic",
      "The predicate's family: \"epistemic\", \"causal\", \"temporal\", \"provenance\", \"facet\" or `default`.");
  mod.def(
      "normalize_graph_term", [](py::handle value) { return utf8_to_str(kg::normalize_graph_term(from_python(value))); },
      py::arg("value"), "NFKC, full case folding and collapsed white space; \"\" for a value that counts as empty.");
  mod.def(
      "tokenize_graph_term", [](py::handle value) { return text_list(kg::tokenize_graph_term(from_python(value))); },
      py::arg("value"), "The distinct tokens of the normalised term, in order.");
  mod.def("_edge_id",
          [](py::handle source_record_id, py::handle src, py::handle predicate, py::handle dst, py::handle edge_kind) {
            // All five parts must be strings and are taken by position, with no conversion of
            // other types. C++ leaves the order of evaluating arguments open, so with several
            // wrong ones it is not fixed which the error names.
            return utf8_to_str(kg::_edge_id(text_arg("source_record_id", source_record_id), text_arg("src", src),
                                            text_arg("predicate", predicate), text_arg("dst", dst),
                                            text_arg("edge_kind", edge_kind)));
          });
  mod.def("_value_node_id", [](py::handle ns, py::handle scope, py::handle value) {
    // Namespace and scope may be any value and are brought to text by the core's own _text_form,
    // so the id is built from the same form the core would use. Only the value itself must already
    // be a string.
    return utf8_to_str(kg::_value_node_id(kg::_text_form(from_python(ns)), kg::_text_form(from_python(scope)),
                                          text_arg("value", value)));
  });
  mod.def("_agent_node_id", [](py::handle agent_id) {
    std::optional<std::string> id;
    // None stays an absent id, distinct from "", which is passed to the core as an empty string.
    if (!agent_id.is_none()) id = text_arg("agent_id", agent_id);
    return utf8_to_str(kg::_agent_node_id(id));
  });
  mod.def("_kind_from_id", [](py::handle id) { return utf8_to_str(kg::_kind_from_id(text_arg("node_id", id))); });
  mod.def("_label_from_id", [](py::handle id) { return utf8_to_str(kg::_label_from_id(text_arg("node_id", id))); });
  // The length is unsigned, so pybind11 refuses a negative number with a TypeError before the
  // function runs.
  mod.def("_truncate", [](py::handle value, std::size_t length) {
    return utf8_to_str(kg::_truncate(text_arg("value", value), length));
  });
  mod.def("_join_label", [](py::args parts) {
    std::vector<Value> values;
    // The pointers are taken in a second loop, once the vector is complete. Growing it afterwards
    // could move its elements and leave the pointers dangling, so nothing may be added to values
    // after that point.
    values.reserve(parts.size());
    for (py::handle p : parts) values.push_back(from_python(p));
    std::vector<const Value*> pointers;
    for (const Value& v : values) pointers.push_back(&v);
    return utf8_to_str(kg::_join_label(pointers));
  });
  mod.def("_json", [](py::handle value) { return utf8_to_str(kg::_json(from_python(value))); });
  mod.def("_term_values", [](py::handle value) { return text_list(kg::_term_values(from_python(value))); });
  mod.def("_reference_values", [](py::handle value) { return text_list(kg::_reference_values(from_python(value))); });
  mod.def("_safe_reference_term", [](py::handle kind, py::handle label) {
    return kg::_safe_reference_term(text_arg("kind", kind), text_arg("label", label));
  });
  mod.def("_record_graph_terms", [](py::handle record, py::handle label) {
    py::list out;
    // Each pair becomes a (term, kind) tuple, in the order the core produced them.
    for (const auto& [term, kind] : kg::_record_graph_terms(mirl::record_from_python(record), text_arg("label", label))) {
      out.append(py::make_tuple(utf8_to_str(term), utf8_to_str(kind)));
    }
    return out;
  });
  mod.def(
      "_record_label",
      [](py::handle record, py::handle) { return utf8_to_str(kg::_record_label(mirl::record_from_python(record))); },
      py::arg("record"), py::arg("batch_by_id"));
  mod.def("_record_facets", [](py::handle record) { return to_python(kg::_record_facets(mirl::record_from_python(record))); });
  mod.def("_epistemic_basis", [](py::handle record) {
    const std::string_view basis = kg::_epistemic_basis(mirl::record_from_python(record));
    return py::str(basis.data(), basis.size());
  });

  // ---- set-up and lifecycle on a host connection
  mod.def(
      "init_knowledge_graph",
      [](py::handle connection) {
        // The borrowed connection lives only for this call, here and in the functions below. The
        // host keeps ownership of the handle, so it must stay open until the call returns.
        vesk::sqlite::Connection db = borrowed(connection);
        kg::init_knowledge_graph(db);
      },
      py::arg("connection"),
      "Creates and migrates the graph tables and rebuilds the graph when the stored projection version differs. "
      "Commits only what the connection held pending before its set-up script; the rebuild is left for the caller "
      "to commit.");
  mod.def(
      "project_records",
      [](py::handle connection, py::handle records) {
        // The records are converted before the connection is borrowed, so one that cannot be
        // converted raises while the database is still untouched.
        const std::vector<m::MIRLRecord> core = mirl::records_from_python(records);
        vesk::sqlite::Connection db = borrowed(connection);
        kg::project_records(db, core);
      },
      py::arg("connection"), py::arg("records"), "Re-projects the records on the connection; the caller commits.");
  mod.def(
      "remove_records",
      [](py::handle connection, py::handle record_ids) {
        std::vector<std::string> ids;
        // Any iterable will do, and an object that is not iterable raises Python's usual
        // TypeError. All ids are checked before the first statement, so ["a", 3] removes nothing,
        // not even "a".
        for (py::handle id : py::reinterpret_borrow<py::iterable>(record_ids)) ids.push_back(text_arg("record id", id));
        vesk::sqlite::Connection db = borrowed(connection);
        kg::remove_records(db, ids);
      },
      py::arg("connection"), py::arg("record_ids"), "Removes the records' projection; the caller commits.");
  mod.def(
      "supersede_source",
      [](py::handle connection, py::handle source_ref, py::handle except_document_id, py::handle superseded_at) {
        // The three texts are checked before the database is used. They are keyword-only because,
        // being all strings, swapped positions would pass the type check and supersede the wrong
        // evidence.
        const std::string ref = text_arg("source_ref", source_ref);
        const std::string except = text_arg("except_document_id", except_document_id);
        const std::string at = text_arg("superseded_at", superseded_at);
        vesk::sqlite::Connection db = borrowed(connection);
        kg::supersede_source(db, ref, except, at);
      },
      py::arg("connection"), py::kw_only(), py::arg("source_ref"), py::arg("except_document_id"),
      py::arg("superseded_at"), "Supersedes the other documents' evidence of the source; the caller commits.");
  mod.def(
      "graph_stats",
      [](py::handle connection, py::handle include_history) {
        vesk::sqlite::Connection db = borrowed(connection);
        // The flag follows Python truthiness, so None, 0 and an empty list count as false, as they
        // would in an if statement.
        return to_python(kg::graph_stats(db, PyObject_IsTrue(include_history.ptr()) == 1));
      },
      py::arg("connection"), py::kw_only(), py::arg("include_history") = false, "The graph's size in one dict.");
}

void bind_identity(py::module_& root) {
  auto identity = submodule(root, "identity_resolution");
  // Kept in a module of its own, while borrowing the connection in the same way as the graph
  // functions. The count returned by the core becomes a Python int.
  identity.def(
      "apply_identity_merges",
      [](py::handle connection) {
        vesk::sqlite::Connection db = borrowed(connection);
        return identity_resolution::apply_identity_merges(db);
      },
      py::arg("connection"),
      "Flags accepted merges whose nodes are gone as \"conflict\"; returns how many. The caller commits.");
}

}  // namespace

// One source file serves two Python modules, so each gets its own registration with its own bind
// function. The two do not depend on each other: neither function reads an attribute the other
// sets.
VESK_BINDING("identity_resolution", bind_identity);
VESK_BINDING("knowledge_graph", bind);

}  // namespace vesk::binding::knowledge_graph
