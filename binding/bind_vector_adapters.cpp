// vesk_runtime.vector_adapters: the SQLite and pgvector adapters and
// search_vector_adapter. Native adapters are searched directly; a host
// object is inspected by signature to learn whether its search takes a scope.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_models.hpp"
#include "binding/bind_vector.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/vector_adapters.hpp"

namespace vesk::binding::vector_adapters {
namespace {

using models::int_arg;
using models::nogil;
using models::text_arg;
namespace va = vesk::vector_adapters;
namespace bv = vesk::binding::vector;

// Gives Python the two native vector adapters, their Postgres exceptions and a search function
// that also accepts host adapters. bind creates the exception classes first and keeps them in two
// file-level pointers; translate reads these whenever a core call throws a Postgres error. Both
// native classes share search_of, which checks the arguments, searches with the GIL released and
// returns a dict. search_vector_adapter takes a similar path for native adapters, but calls the
// `search` of a host object with the GIL held and passes its result through.
PyObject* g_postgres_error = nullptr;
// Both pointers own the reference returned by PyErr_NewException and are not released in this
// file. The classes thus stay valid for translate even if the module attributes are deleted.
PyObject* g_postgres_operational_error = nullptr;

// pybind11 passes the exception in flight, and rethrowing it is the way to learn its type. One
// that is not a PostgresError leaves this function again, and pybind11 then tries the next
// translator.
void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const va::PostgresError& e) {
    // The catch is by base class, so the cast finds out which of the two was thrown; the pointer
    // form gives null for a plain PostgresError. As the operational class derives from the other
    // in Python too, `except PostgresError` catches both.
    PyObject* cls = dynamic_cast<const va::PostgresOperationalError*>(&e) ? g_postgres_operational_error
                                                                          : g_postgres_error;
    // The exception object is built by calling the class, since `sqlstate` has to be set on an
    // instance before it is raised.
    py::object exc = py::reinterpret_borrow<py::object>(cls)(utf8_to_str(e.what()));
    // An empty state becomes None, so Python code can test for it with `is None`. Both branches
    // are widened to py::object because a conditional expression needs one common type.
    exc.attr("sqlstate") = e.sqlstate().empty() ? py::object(py::none()) : py::object(utf8_to_str(e.sqlstate()));
    // PyErr_SetObject takes its own reference, so `exc` may go out of scope right after.
    PyErr_SetObject(cls, exc.ptr());
  }
}

// Four of the fields are lists of record ids and pass through the local `list` helper, which keeps
// their order; already_ok is assigned as it is. All five keys are set even when a list is empty,
// so callers need no check for a missing key.
py::dict sync_to_python(const va::BoundarySyncResult& r) {
  auto list = [](const std::vector<std::string>& ids) {
    py::list out;
    for (const auto& id : ids) out.append(utf8_to_str(id));
    return out;
  };
  py::dict d;
  d["updated"] = list(r.updated);
  d["already_ok"] = r.already_ok;
  d["skipped_missing"] = list(r.skipped_missing);
  d["skipped_render_version"] = list(r.skipped_render_version);
  d["skipped_content_changed"] = list(r.skipped_content_changed);
  return d;
}

// One body serves both adapter classes: each registration names its own A, and `a` becomes the
// Python `self`. The defaults for limit, namespace and scope are not here but at each `.def`, so a
// change to them must be made twice.
template <class A>
py::dict search_of(A& a, py::handle query, py::handle limit, py::handle ns, py::handle scope) {
  const std::string q = text_arg("query", query);
  const std::int64_t l = int_arg("limit", limit);
  auto n = models::optional_text("namespace", ns), s = models::optional_text("scope", scope);
  // The search runs without the GIL on C++ values only, and hits_to_python starts after nogil has
  // returned.
  return bv::hits_to_python(nogil([&] { return a.search(q, l, n, s); }));
}

// The order matters here: the exception classes come before the translator that uses them, and the
// native base class before the two adapters derived from it.
void bind(py::module_& root) {
  py::module_ mod = submodule(root, "vector_adapters");
  g_postgres_error = PyErr_NewException("vesk_runtime.vector_adapters.PostgresError", PyExc_Exception, nullptr);
  // Takes the first class as its base, so g_postgres_error must already be set.
  g_postgres_operational_error =
      PyErr_NewException("vesk_runtime.vector_adapters.PostgresOperationalError", g_postgres_error, nullptr);
  // Borrowing adds a reference for the module attribute and leaves the one owned by the global
  // pointer untouched; stealing would make both share a single count.
  mod.attr("PostgresError") = py::reinterpret_borrow<py::object>(g_postgres_error);
  mod.attr("PostgresOperationalError") = py::reinterpret_borrow<py::object>(g_postgres_operational_error);
  // Registered once both pointers are set, because translate calls the class they point to. The
  // translator is not limited to this submodule: pybind11 also consults it for exceptions from
  // other bindings.
  py::register_exception_translator(&translate);

  // The protocol class and the typing module it is written with, made on
  // first look-up (typing is slow to import).
  lazy_attr(mod, "typing", []() { return py::module_::import("typing"); });
  // This protocol describes the expected shape to readers and type checkers. It is not marked
  // runtime_checkable, so isinstance() against it raises TypeError; search_vector_adapter tests
  // against the native base class.
  lazy_python_class(mod, "VectorAdapter", R"(
import typing
class VectorAdapter(typing.Protocol):
    """A vector back end: `name`, `index_records(records)` and `search(query, limit=10, namespace=None, scope=None)`.
    Optional members looked up by name: `check_ready`, `stale_records`, `sync_boundaries`."""
    name: str
    def index_records(self, records) -> None: ...
    def search(self, query: str, limit: int = 10, namespace=None, scope=None) -> dict: ...
)");

  // Has no constructor, so Python cannot create one directly. It gives search_vector_adapter a
  // single type to test for, and its shared_ptr holder must match that of the derived classes.
  py::class_<va::VectorAdapter, std::shared_ptr<va::VectorAdapter>>(mod, "_NativeVectorAdapter",
                                                                     "Base of the native vector adapters.");

  // `path`, `model` and `index` are read-only while `name` can be set. `index` hands out a
  // reference into the adapter, and reference_internal keeps the adapter alive for as long as
  // Python holds that index.
  py::class_<va::SQLiteVectorAdapter, va::VectorAdapter, std::shared_ptr<va::SQLiteVectorAdapter>>(
      mod, "SQLiteVectorAdapter",
      "The SQLite vector index beside the records; its table is set up by the constructor. Pass store= with an "
      "in-memory SQLiteStore to share its database.")
      .def(py::init([](py::handle path, py::handle model, py::handle name, py::handle store) {
             std::string p = text_arg("path", path);
             auto m = models::model_from_python(model);
             std::string n = text_arg("name", name);
             auto uri = bv::store_memory_uri(store);
             // The constructor sets up the table, so it runs with the GIL released. This requires
             // the arguments to be C++ values by now, which is why they are read into locals
             // first.
             return nogil([&] { return std::make_shared<va::SQLiteVectorAdapter>(p, m, n, uri); });
           }),
           py::arg("path"), py::arg("model"), py::arg("name") = "sqlite-vector", py::kw_only(),
           py::arg("store") = py::none())
      .def_property_readonly("path", [](const va::SQLiteVectorAdapter& a) { return utf8_to_str(a.path()); })
      .def_property_readonly("model", [](const va::SQLiteVectorAdapter& a) { return models::model_to_python(a.model()); })
      .def_property(
          "name", [](const va::SQLiteVectorAdapter& a) { return utf8_to_str(a.name()); },
          [](va::SQLiteVectorAdapter& a, py::handle v) { a.set_name(text_arg("name", v)); })
      .def_property_readonly(
          "index", [](va::SQLiteVectorAdapter& a) -> vesk::vector::SQLiteVectorIndex& { return a.index(); },
          py::return_value_policy::reference_internal)
      .def(
          "index_records",
          [](va::SQLiteVectorAdapter& a, py::handle records) {
            // The conversion covers the whole batch before the adapter is called, so a record that
            // fails to convert stops the call with nothing passed on.
            auto list = mirl::records_from_python(records);
            nogil([&] { a.index_records(list); return 0; });
          },
          py::arg("records"))
      .def("search", &search_of<va::SQLiteVectorAdapter>, py::arg("query"), py::arg("limit") = 10,
           py::arg("namespace") = py::none(), py::arg("scope") = py::none())
      .def(
          "stale_records",
          [](va::SQLiteVectorAdapter& a, py::handle records) {
            auto list = mirl::records_from_python(records);
            return bv::stale_to_python(nogil([&] { return a.stale_records(list); }));
          },
          py::arg("records"));

  // Unlike the SQLite adapter, this one lets Python change its connection string, table, model and
  // ef_search after construction. Three of these are public members assigned directly; the model,
  // like the name, goes through a setter.
  py::class_<va::PgVectorAdapter, va::VectorAdapter, std::shared_ptr<va::PgVectorAdapter>>(
      mod, "PgVectorAdapter",
      "Vectors in one PostgreSQL table with pgvector, through libpq: one connection per step, the schema set up "
      "at the start of every operation, a partial HNSW index per dimension. Construction does no I/O.")
      .def(py::init([](py::handle dsn, py::handle model, py::handle table_name, py::handle name, py::handle ef_search) {
             // Needs no nogil, as construction does no I/O. The conversions sit in one argument
             // list, whose evaluation order C++ does not fix, so with two bad arguments either
             // error may be the one raised.
             return std::make_shared<va::PgVectorAdapter>(text_arg("dsn", dsn), models::model_from_python(model),
                                                          text_arg("table_name", table_name), text_arg("name", name),
                                                          int_arg("ef_search", ef_search));
           }),
           py::arg("dsn"), py::arg("model"), py::arg("table_name") = "vesk_vector_index", py::arg("name") = "pgvector",
           py::arg("ef_search") = 40)
      .def_property(
          "dsn", [](const va::PgVectorAdapter& a) { return utf8_to_str(a.dsn); },
          [](va::PgVectorAdapter& a, py::handle v) { a.dsn = text_arg("dsn", v); })
      .def_property(
          "table_name", [](const va::PgVectorAdapter& a) { return utf8_to_str(a.table_name); },
          [](va::PgVectorAdapter& a, py::handle v) { a.table_name = text_arg("table_name", v); })
      .def_property(
          "name", [](const va::PgVectorAdapter& a) { return utf8_to_str(a.name()); },
          [](va::PgVectorAdapter& a, py::handle v) { a.set_name(text_arg("name", v)); })
      .def_property(
          "ef_search", [](const va::PgVectorAdapter& a) { return a.ef_search; },
          [](va::PgVectorAdapter& a, py::handle v) { a.ef_search = int_arg("ef_search", v); })
      .def_property(
          "model", [](const va::PgVectorAdapter& a) { return models::model_to_python(a.model()); },
          [](va::PgVectorAdapter& a, py::handle v) { a.set_model(models::model_from_python(v)); })
      .def_property_readonly("ann_index_status",
                             [](const va::PgVectorAdapter& a) {
                               // An unset status reads as None in Python, which keeps it apart
                               // from an empty string.
                               return a.ann_index_status ? py::object(utf8_to_str(*a.ann_index_status))
                                                         : py::object(py::none());
                             })
      .def("ensure_schema", [](va::PgVectorAdapter& a) { nogil([&] { a.ensure_schema(); return 0; }); })
      .def("check_ready", [](va::PgVectorAdapter& a) { nogil([&] { a.check_ready(); return 0; }); })
      .def(
          "index_records",
          [](va::PgVectorAdapter& a, py::handle records) {
            auto list = mirl::records_from_python(records);
            nogil([&] { a.index_records(list); return 0; });
          },
          py::arg("records"))
      .def("search", &search_of<va::PgVectorAdapter>, py::arg("query"), py::arg("limit") = 10,
           py::arg("namespace") = py::none(), py::arg("scope") = py::none())
      .def(
          "stale_records",
          [](va::PgVectorAdapter& a, py::handle records) {
            auto list = mirl::records_from_python(records);
            return bv::stale_to_python(nogil([&] { return a.stale_records(list); }));
          },
          py::arg("records"))
      .def(
          "sync_boundaries",
          [](va::PgVectorAdapter& a, py::handle records) {
            auto list = mirl::records_from_python(records);
            // Only the core call is inside nogil; sync_to_python creates Python objects and so has
            // to stay outside the lambda.
            return sync_to_python(nogil([&] { return a.sync_boundaries(list); }));
          },
          py::arg("records"))
      .def(
          "orphan_records",
          [](va::PgVectorAdapter& a, py::handle valid) {
            // The optional keeps "no ids given" apart from "an empty set of ids": None passes
            // nullopt, [] passes a set with no members, and ["a", "a"] passes one holding just
            // "a".
            std::optional<std::unordered_set<std::string>> ids;
            if (!valid.is_none()) {
              // Done before the loop so that an empty iterable still leaves a set behind and is
              // not mistaken for None.
              ids.emplace();
              for (py::handle id : py::reinterpret_borrow<py::iterable>(valid)) ids->insert(text_arg("record id", id));
            }
            return bv::orphans_to_python(nogil([&] { return a.orphan_records(ids); }));
          },
          py::arg("valid_record_ids") = py::none())
      .def("vector_count", [](va::PgVectorAdapter& a) { return nogil([&] { return a.vector_count(); }); });

  mod.def(
      "search_vector_adapter",
      [](py::handle adapter, py::handle query, py::handle limit, py::handle ns, py::handle scope) -> py::object {
        // Native adapters need no signature check and get their arguments checked here. Host
        // objects further down receive the caller's Python values unconverted, so checking those
        // is left to them.
        if (py::isinstance<va::VectorAdapter>(adapter)) {
          auto& a = py::cast<va::VectorAdapter&>(adapter);
          const std::string q = text_arg("query", query);
          const std::int64_t l = int_arg("limit", limit);
          auto n = models::optional_text("namespace", ns), s = models::optional_text("scope", scope);
          return bv::hits_to_python(nogil([&] { return va::search_vector_adapter(a, q, l, n, s); }));
        }
        // Looked up outside the try block, so an object without `search` raises AttributeError to
        // the caller.
        py::object search = adapter.attr("search");
        // Stays false when the signature cannot be read, so such a search is called without a
        // scope.
        bool takes_scope = false;
        try {
          py::object params = py::module_::import("inspect").attr("signature")(search).attr("parameters");
          py::object var_keyword = py::module_::import("inspect").attr("Parameter").attr("VAR_KEYWORD");
          for (py::handle p : params.attr("values")()) {
            // A parameter counts by name or by kind: search(query, limit, namespace, scope)
            // matches through the name, search(query, **options) through VAR_KEYWORD, and
            // search(query, limit, namespace) matches neither.
            if (py::str(p.attr("name")).equal(py::str("scope")) || py::object(p.attr("kind")).equal(var_keyword)) {
              takes_scope = true;
              break;
            }
          }
        } catch (py::error_already_set& e) {
          // inspect.signature raises TypeError for unsupported objects and ValueError when no
          // signature is available. Both only mean that the answer is unknown; any other error
          // goes on to the caller.
          if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        }
        if (takes_scope) {
          // The query goes by position, so a host search may name its first parameter freely, but
          // it must accept `limit`, `namespace` and `scope` as keywords.
          return adapter.attr("search")(query, py::arg("limit") = limit, py::arg("namespace") = ns,
                                        py::arg("scope") = scope);
        }
        // The scope is left out even if the caller gave one, because a search without such a
        // parameter would raise TypeError on the unknown keyword.
        return adapter.attr("search")(query, py::arg("limit") = limit, py::arg("namespace") = ns);
      },
      py::arg("adapter"), py::arg("query"), py::kw_only(), py::arg("limit"), py::arg("namespace"), py::arg("scope"),
      "Searches any vector adapter, passing the scope only to a search that takes one; the result is returned "
      "unchanged.");

  // The lambda returns nothing, so Python sees None when the check passes, and a rejected name can
  // show only as an exception.
  mod.def("_validate_table_name", [](py::handle name) { va::_validate_table_name(text_arg("name", name)); },
          py::arg("name"));
  mod.def("_vector_literal", [](py::handle v) { return va::_vector_literal(models::floats_from_python(v)); },
          py::arg("vector"));
  mod.def("_hash_text", [](py::handle t) { return va::_hash_text(text_arg("text", t)); }, py::arg("text"));
}

}  // namespace

VESK_BINDING("vector_adapters", bind);

}  // namespace vesk::binding::vector_adapters
