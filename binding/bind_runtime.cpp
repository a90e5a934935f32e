// vesk_runtime.runtime: the VeskRuntime facade on host objects.
//
// The runtime's store is the host SQLiteStore object itself (one core store
// shared by both). A host embedding model or vector adapter of the right
// shape is wrapped behind the core's interface and handed back unchanged by
// `embedding_model` / `vector_adapter`. Records cross as host dataclasses;
// persist_ir mirrors the store's entity redirects onto the caller's own
// record objects. Long work runs with the GIL released.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_models.hpp"
#include "binding/bind_temporal.hpp"
#include "binding/convert.hpp"
#include "binding/exceptions.hpp"
#include "binding/extraction/py_model_extractor.hpp"
#include "binding/host_adapter.hpp"
#include "binding/registry.hpp"
#include "binding/storage/store.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/runtime.hpp"

#include "binding/bind_runtime.hpp"
#include "binding/lazy.hpp"

namespace vesk::binding::runtime {
namespace {

namespace m = vesk::mirl;
namespace r = vesk::runtime;
namespace rt = vesk::retrieval;
using vesk::py::Value;

// Runs f without the GIL and returns its result by value. The guard's destructor takes the GIL
// back on return and on a throw, so callers can convert the result or the exception straight away.
// f must not use host objects directly, which is why the binders below turn their arguments into
// C++ values first.
template <class F>
auto nogil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

// Strict: nothing is coerced, so bytes, a number or None raises a TypeError that names the
// argument, while a subclass of str passes.
std::string text_arg(const char* what, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(what) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

// Only None means not given. An empty text stays a given value, and any other type raises through
// text_arg.
std::optional<std::string> optional_text(const char* what, py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return text_arg(what, obj);
}

// A text or None; an empty text counts as not given where the runtime says so.
std::optional<std::string> loose_text(py::handle obj) {
  // Unlike optional_text, a wrong type is dropped without an error: an agent_id of 5 acts like
  // None. An empty text is passed on as "", and the runtime decides what it means.
  if (obj.is_none() || !PyUnicode_Check(obj.ptr())) return std::nullopt;
  return str_to_utf8(obj);
}

// None and an empty iterable stay distinct: None gives nullopt, [] gives an empty vector. One item
// that is not text fails the whole call.
std::optional<std::vector<std::string>> id_list(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  std::vector<std::string> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(text_arg("record ids", item));
  return out;
}

// Takes any host object by its truth value, so 0, "" and None are false. A __bool__ that raises
// gives -1 here, and the host's error is passed on rather than read as true.
bool truth(py::handle obj) {
  const int v = PyObject_IsTrue(obj.ptr());
  if (v < 0) throw py::error_already_set();
  return v == 1;
}

// Refuses bool explicitly, since True would otherwise count as 1. No range is checked beyond the
// 64-bit limit, so zero and negative numbers go through to the runtime.
std::int64_t int_arg(const char* what, py::handle obj) {
  if (PyBool_Check(obj.ptr()) || !PyLong_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(what) + " must be an integer, not " + py_type_name(obj));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  // Too large covers both signs: 2**63 - 1 passes, while 2**63 and -2**63 - 1 raise.
  if (overflow) throw vesk::py::OverflowError(std::string(what) + " is too large");
  return v;
}

std::string path_text(py::handle path) {
  // os.fspath, then the file-system encoding's bytes as the host would open them.
  py::object os = py::module_::import("os");
  // fspath accepts text, bytes and path-like objects and raises a TypeError for the rest, None
  // included.
  py::object fs = os.attr("fspath")(path);
  if (PyBytes_Check(fs.ptr())) return py::cast<std::string>(fs);
  // On POSIX, fsencode also restores file-name bytes that were decoded as surrogate escapes, which
  // a strict UTF-8 encoding would refuse.
  py::object raw = os.attr("fsencode")(fs);
  return py::cast<std::string>(raw);
}

// RetrievalFlags <-> core flags, field by field through the flag table.
py::object flags_to_python(const rt::RetrievalFlags& flags) {
  // Every field in the table is passed by keyword, so the host's RetrievalFlags must accept each
  // of these names. A field added to the core table needs its match there.
  py::dict kwargs;
  for (const auto& field : rt::retrieval_flag_field_types()) {
    kwargs[py::str(std::string(field.name))] = to_python(rt::flag_field_value(flags, field.name));
  }
  return py::module_::import("vesk_runtime.retrieval").attr("RetrievalFlags")(**kwargs);
}

// A null pointer means that no flags were given, which is different from an object holding the
// default ones.
std::shared_ptr<const rt::RetrievalFlags> flags_from_python(py::handle obj) {
  if (obj.is_none()) return nullptr;
  auto flags = std::make_shared<rt::RetrievalFlags>();
  for (const auto& field : rt::retrieval_flag_field_types()) {
    const std::string name(field.name);
    // A missing attribute leaves the core's default for that field, so an object that carries only
    // some of the flags is accepted.
    if (!py::hasattr(obj, name.c_str())) continue;
    rt::set_flag_field(*flags, field.name, from_python(obj.attr(name.c_str())));
  }
  return flags;
}

// Has to wrap nogil from the outside: raise_rollback creates host objects, and the GIL is held
// again only once nogil has unwound. Other exceptions pass through unchanged. No return follows
// the catch because raise_rollback never returns.
template <class F>
auto with_rollback_errors(F&& f) {
  try {
    return f();
  } catch (const r::VectorRollbackError& e) {
    raise_rollback(e);
  }
}

// Shared by compile_nl and ingest_conversation_turn. It reads host objects, so it must be called
// before the GIL is released.
r::CompileOptions compile_options(py::handle extractor, py::handle speaker, py::handle source_timestamp,
                                  py::handle derived_fact_policy, py::handle allow_env_extractor) {
  r::CompileOptions o;
  // An explicit None counts the same as leaving the extractor out.
  o.extractor_given = !extractor.is_none();
  o.extractor = vesk::binding::extraction::host_extractor(extractor);
  o.speaker = optional_text("speaker", speaker);
  o.source_timestamp = optional_text("source_timestamp", source_timestamp);
  o.derived_fact_policy = optional_text("derived_fact_policy", derived_fact_policy);
  o.allow_env_extractor = truth(allow_env_extractor);
  return o;
}

py::object ingest_report_to_python(const r::IngestReport& report) {
  py::list ids;
  for (const auto& id : report.stored_ids) ids.append(utf8_to_str(id));
  return py::module_::import("vesk_runtime.agent_memory")
      .attr("IngestReport")(py::arg("document") = to_python(report.document), py::arg("stored_ids") = ids);
}

// The host records in the runtime's write order (a stable sort by id), so
// the store's redirects can be mirrored onto them position by position.
py::list sorted_host_records(py::handle batch) {
  py::list records(py::reinterpret_borrow<py::object>(batch).attr("records"));
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(records.size());
  // The ids are compared as UTF-8 bytes, which gives the same order as the host's comparison by
  // code point.
  for (std::size_t i = 0; i < records.size(); ++i) keyed.emplace_back(str_to_utf8(records[i].attr("id")), i);
  // Only the id is compared, and the pairs start in batch order, so equal ids keep that order. Ids
  // b, a, a at positions 0, 1, 2 come out as positions 1, 2, 0.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  py::list out;
  // The result is a new list holding the same record objects, so the caller's own list keeps its
  // order.
  for (const auto& k : keyed) out.append(records[k.second]);
  return out;
}

// Any object that can be indexed with 0 and 1 serves as a window. Whether the start lies before
// the end is not checked here.
std::optional<rt::TemporalWindow> window_from_python(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  py::object w = py::reinterpret_borrow<py::object>(obj);
  return rt::TemporalWindow{temporal::datetime_from_python(w[py::int_(0)], "temporal_window start"),
                            temporal::datetime_from_python(w[py::int_(1)], "temporal_window end")};
}

using Runtime = std::shared_ptr<r::VeskRuntime>;

void bind(py::module_& root) {
  auto mod = submodule(root, "runtime");
  lazy_attr(mod, "LOGGER", []() { return py::module_::import("logging").attr("getLogger")("vesk_runtime.runtime"); });
  // The shared_ptr holder lets C++ code share ownership with the host object. runtime_from_python
  // relies on this to return a pointer that stays valid after the host object is gone.
  py::class_<r::VeskRuntime, std::shared_ptr<r::VeskRuntime>> cls(
      mod, "VeskRuntime",
      "The facade of the system: one store, one embedding model and one vector adapter, with every runtime "
      "operation. Safe to share between threads; use it as a context manager to close its store.");
  cls.def(py::init([](py::object store_path, py::object embedding_model, py::object vector_adapter,
                      py::object pgvector_dsn, py::object pgvector_table, py::object allow_pgvector_env) {
            r::RuntimeOptions o;
            o.store_path = path_text(store_path);
            // None leaves the option unset, so the choice of a model, and likewise of an adapter
            // below, is left to the core.
            if (!embedding_model.is_none()) o.embedding_model = models::model_from_python(embedding_model);
            if (!vector_adapter.is_none()) o.vector_adapter = vector_adapters::adapter_from_python(vector_adapter);
            // A DSN or table name that is not text is ignored and not refused, unlike store_path,
            // which raises.
            o.pgvector_dsn = loose_text(pgvector_dsn);
            o.pgvector_table = loose_text(pgvector_table);
            o.allow_pgvector_env = truth(allow_pgvector_env);
            // The options are declared outside the lambda, so they are destroyed after the GIL is
            // back. That matters because they can hold wrappers around host objects.
            return nogil([&] { return std::make_shared<r::VeskRuntime>(o); });
          }),
          py::arg("store_path") = "vesk.db", py::arg("embedding_model") = py::none(),
          py::arg("vector_adapter") = py::none(), py::arg("pgvector_dsn") = py::none(),
          py::arg("pgvector_table") = py::none(), py::arg("allow_pgvector_env") = true);
  cls.def_property_readonly("store", [](const Runtime& self) { return storage::store_to_python(self->store()); });
  cls.def_property_readonly("embedding_model",
                            [](const Runtime& self) { return models::model_to_python(self->embedding_model()); });
  cls.def_property_readonly("vector_adapter", [](const Runtime& self) {
    return vector_adapters::adapter_to_python(self->vector_adapter());
  });
  cls.def("close", [](const Runtime& self) { nogil([&] { self->close(); return 0; }); });
  cls.def("check_ready", [](const Runtime& self) { nogil([&] { self->check_ready(); return 0; }); });
  // Takes and returns the host object itself, so the name bound by "with ... as" is the very
  // object that was entered.
  cls.def("__enter__", [](py::object self) { return self; });
  // Closes the store whether or not the block raised. It returns None to the host, so an exception
  // from the block is not swallowed.
  cls.def("__exit__", [](const Runtime& self, py::handle, py::handle, py::handle) {
    nogil([&] { self->close(); return 0; });
  });
  cls.def_static(
      "_resolve_agent_id",
      [](py::handle agent_id) {
        const auto resolved = r::VeskRuntime::_resolve_agent_id(loose_text(agent_id));
        // Both branches are cast to py::object because the conditional operator needs one common
        // type for the text and None.
        return resolved ? py::object(utf8_to_str(*resolved)) : py::object(py::none());
      },
      py::arg("agent_id"));
  cls.def("_retrieval_flags_cached", [](const Runtime& self) {
    // The returned pointer is a temporary that lives until the end of this full expression, so the
    // flags stay valid while they are copied. Each call builds a new host object, and changing it
    // does not touch the core's flags.
    return flags_to_python(*nogil([&] { return self->_retrieval_flags_cached(); }));
  });

  cls.def(
      "compile_nl",
      [](const Runtime& self, py::handle raw_text, py::handle source_ref, py::handle ns, py::handle scope,
         py::handle agent_id, py::handle extractor, py::handle speaker, py::handle source_timestamp,
         py::handle derived_fact_policy, py::handle allow_env_extractor) {
        // Arguments are converted in this order with the GIL held, so the first wrong type raises
        // before the runtime is called. The lambda passed to nogil then uses none of the
        // py::handle arguments.
        const std::string text = text_arg("raw_text", raw_text);
        const std::string src = text_arg("source_ref", source_ref), n = text_arg("ns", ns), s = text_arg("scope", scope);
        const auto agent = loose_text(agent_id);
        const auto o = compile_options(extractor, speaker, source_timestamp, derived_fact_policy, allow_env_extractor);
        return mirl::batch_to_python(nogil([&] { return self->compile_nl(text, src, n, s, agent, o); }));
      },
      py::arg("raw_text"), py::arg("source_ref") = "local://input", py::arg("ns") = "local.default",
      py::arg("scope") = "thread", py::arg("agent_id") = py::none(), py::kw_only(), py::arg("extractor") = py::none(),
      py::arg("speaker") = py::none(), py::arg("source_timestamp") = py::none(),
      py::arg("derived_fact_policy") = py::none(), py::arg("allow_env_extractor") = true);
  // The default scope is "project" here, whereas compile_nl and the ingest calls default to
  // "thread".
  cls.def(
      "compile_dsl",
      [](const Runtime& self, py::handle dsl_text, py::handle ns, py::handle scope) {
        const std::string text = text_arg("dsl_text", dsl_text), n = text_arg("ns", ns), s = text_arg("scope", scope);
        return mirl::batch_to_python(nogil([&] { return self->compile_dsl(text, n, s); }));
      },
      py::arg("dsl_text"), py::arg("ns") = "local.default", py::arg("scope") = "project");
  cls.def(
      "ingest_text",
      [](const Runtime& self, py::handle text, py::handle source_ref, py::handle ns, py::handle scope,
         py::handle persist, py::handle agent_id) {
        const std::string t = text_arg("text", text), src = text_arg("source_ref", source_ref), n = text_arg("ns", ns),
                          s = text_arg("scope", scope);
        const bool p = truth(persist);
        const auto agent = loose_text(agent_id);
        // The nesting order matters. nogil is innermost, the rollback translation around it runs
        // with the GIL held again, and the report is converted last, only on success.
        return ingest_report_to_python(
            with_rollback_errors([&] { return nogil([&] { return self->ingest_text(t, src, n, s, p, agent); }); }));
      },
      py::arg("text"), py::arg("source_ref") = "local://input", py::arg("ns") = "local.default",
      py::arg("scope") = "thread", py::arg("persist") = true, py::arg("agent_id") = py::none());
  cls.def(
      "ingest_conversation_turn",
      [](const Runtime& self, py::handle text, py::handle source_ref, py::handle ns, py::handle scope,
         py::handle persist, py::handle agent_id, py::handle extractor, py::handle speaker,
         py::handle source_timestamp, py::handle derived_fact_policy, py::handle allow_env_extractor) {
        const std::string t = text_arg("text", text), src = text_arg("source_ref", source_ref), n = text_arg("ns", ns),
                          s = text_arg("scope", scope);
        const bool p = truth(persist);
        const auto agent = loose_text(agent_id);
        // These options are the main difference from ingest_text, which has no way to pass an
        // extractor, speaker or timestamp.
        const auto o = compile_options(extractor, speaker, source_timestamp, derived_fact_policy, allow_env_extractor);
        return ingest_report_to_python(with_rollback_errors(
            [&] { return nogil([&] { return self->ingest_conversation_turn(t, src, n, s, p, agent, o); }); }));
      },
      py::arg("text"), py::arg("source_ref") = "local://input", py::arg("ns") = "local.default",
      py::arg("scope") = "thread", py::arg("persist") = true, py::arg("agent_id") = py::none(), py::kw_only(),
      py::arg("extractor") = py::none(), py::arg("speaker") = py::none(), py::arg("source_timestamp") = py::none(),
      py::arg("derived_fact_policy") = py::none(), py::arg("allow_env_extractor") = true);

  cls.def(
      "verify_ir",
      [](const Runtime& self, py::handle batch) {
        // The check runs on a const core copy, so verification cannot alter the caller's records.
        // Findings come back only in the report.
        const m::IRBatch core = mirl::batch_from_python(batch);
        return mirl::verify_report_to_python(nogil([&] { return self->verify_ir(core); }));
      },
      py::arg("ir_batch"));
  // Needs no core call. It shares sorted_host_records with persist_ir, so both must keep using the
  // same order.
  cls.def(
      "normalize_ir",
      [](const Runtime&, py::handle batch) {
        // The same record objects, sorted by id (stable), in a new batch.
        return mirl::batch_class()(sorted_host_records(batch));
      },
      py::arg("ir_batch"));
  cls.def(
      "persist_ir",
      [](const Runtime& self, py::handle batch) {
        // Not const, because persist_ir can change the records of this copy, and write_back reads
        // them afterwards.
        m::IRBatch core = mirl::batch_from_python(batch);
        // Sorted before the call, so the order comes from the ids as the caller gave them and not
        // from anything the store changes.
        py::list host_sorted = sorted_host_records(batch);
        std::exception_ptr failure;
        m::PersistReport report;
        {
          py::gil_scoped_release release;
          try {
            report = self->persist_ir(core);
          } catch (...) {
            // The exception is only stored here, since the GIL is still released. It is rethrown
            // after the block, where host errors can be built.
            failure = std::current_exception();
          }
        }
        if (failure) {
          try {
            // Only VectorRollbackError is translated. Anything else leaves this try unchanged and
            // reaches pybind's own translation.
            std::rethrow_exception(failure);
          } catch (const r::VectorRollbackError& e) {
            raise_rollback(e);
          }
        }
        // Pairs the two lists by index, so position 0 of both must be the same record: for a batch
        // b, a that is a. The line is reached only on success, so a failed persist_ir does not
        // write redirects to the caller's objects.
        storage::write_back(host_sorted, core.records);
        return mirl::persist_report_to_python(report);
      },
      py::arg("ir_batch"));

  cls.def(
      "search_ir",
      [](const Runtime& self, py::handle query, py::handle lens, py::handle scope, py::handle budget,
         py::handle include_raw, py::handle temporal_window, py::handle temporal_reference, py::handle ns,
         py::handle flags) {
        r::VeskRuntime::SearchOptions o;
        const std::string q = text_arg("query", query);
        // A lens that is not text falls back to "general" without an error, while pack_ir refuses
        // one.
        o.lens = PyUnicode_Check(lens.ptr()) ? str_to_utf8(lens) : std::string("general");
        o.scope = optional_text("scope", scope);
        // The budget is required to be an integer here, so None raises a TypeError. Only pack_ir
        // accepts None for it.
        o.budget = int_arg("budget", budget);
        o.include_raw = truth(include_raw);
        o.temporal_window = window_from_python(temporal_window);
        if (!temporal_reference.is_none()) {
          o.temporal_reference = temporal::datetime_from_python(temporal_reference, "temporal_reference");
        }
        o.ns = optional_text("ns", ns);
        // With no flags argument the runtime receives a null pointer, not a set of defaults.
        o.flags = flags_from_python(flags);
        return mirl::search_result_to_python(nogil([&] { return self->search_ir(q, o); }));
      },
      py::arg("query"), py::arg("lens") = "general", py::arg("scope") = py::none(), py::arg("budget") = 5,
      py::arg("include_raw") = false, py::arg("temporal_window") = py::none(),
      py::arg("temporal_reference") = py::none(), py::arg("ns") = py::none(), py::arg("flags") = py::none());
  cls.def(
      "memory_search",
      [](const Runtime& self, py::handle query, py::handle scope, py::handle budget) {
        const std::string q = text_arg("query", query);
        const auto s = optional_text("scope", scope);
        const std::int64_t b = int_arg("budget", budget);
        return to_python(nogil([&] { return self->memory_search(q, s, b); }));
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("budget") = 5);
  cls.def(
      "memory_get",
      [](const Runtime& self, py::handle record_ids, py::handle include_timeline) {
        // None and an empty list become the same empty vector here. The other methods that take
        // record_ids pass None on as a separate case.
        const auto ids = id_list(record_ids).value_or(std::vector<std::string>{});
        const bool timeline = truth(include_timeline);
        return to_python(nogil([&] { return self->memory_get(ids, timeline); }));
      },
      py::arg("record_ids"), py::arg("include_timeline") = false);

  cls.def(
      "pack_ir",
      [](const Runtime& self, py::handle record_ids, py::handle lens, py::handle budget, py::handle profile,
         py::handle mode, py::handle persist) {
        const auto ids = id_list(record_ids);
        const std::string l = text_arg("lens", lens), p = text_arg("profile", profile), md = text_arg("mode", mode);
        // An unset budget stays distinct from 0, so the runtime can tell "no budget given" from a
        // budget of zero.
        std::optional<std::int64_t> b;
        if (!budget.is_none()) b = int_arg("budget", budget);
        const bool keep = truth(persist);
        return mirl::pack_to_python(nogil([&] { return self->pack_ir(ids, l, b, p, md, keep); }));
      },
      py::arg("record_ids") = py::none(), py::arg("lens") = "general", py::arg("budget") = py::none(),
      py::arg("profile") = "default", py::arg("mode") = "context", py::arg("persist") = false);
  cls.def(
      "decompile_ir",
      [](const Runtime& self, py::handle record_ids, py::handle mode) {
        const auto ids = id_list(record_ids);
        // A mode that is not text, None included, reaches the runtime as an empty text instead of
        // raising here.
        const std::string md = PyUnicode_Check(mode.ptr()) ? str_to_utf8(mode) : std::string();
        return utf8_to_str(nogil([&] { return self->decompile_ir(ids, md); }));
      },
      py::arg("record_ids"), py::arg("mode") = "expanded");
  cls.def(
      "trace",
      [](const Runtime& self, py::handle obj_id) {
        const std::string id = text_arg("obj_id", obj_id);
        return mirl::trace_graph_to_python(nogil([&] { return self->trace(id); }));
      },
      py::arg("obj_id"));
  cls.def(
      "reconcile_ir",
      [](const Runtime& self, py::handle record_ids) {
        // The runtime is told apart None, the default, from an empty list, so the two must not be
        // merged here.
        const auto ids = id_list(record_ids);
        return mirl::reconcile_report_to_python(nogil([&] { return self->reconcile_ir(ids); }));
      },
      py::arg("record_ids") = py::none());
  cls.def(
      "transpile_ir",
      [](const Runtime& self, py::handle record_ids, py::handle target) {
        const auto ids = id_list(record_ids);
        // An object that is not text is passed by its str() form, so a target of 5 arrives as "5".
        // A str subclass takes the first branch and is read by its own text.
        const std::string t = PyUnicode_Check(target.ptr()) ? str_to_utf8(target) : py::cast<std::string>(py::str(target));
        return mirl::artifact_to_python(nogil([&] { return self->transpile_ir(ids, t); }));
      },
      py::arg("record_ids"), py::arg("target") = "python");
  cls.def(
      "suggest_symbols",
      [](const Runtime& self, py::handle record_ids) {
        const auto ids = id_list(record_ids);
        return mirl::batch_to_python(nogil([&] { return self->suggest_symbols(ids); }));
      },
      py::arg("record_ids") = py::none());
  cls.def(
      "promote_symbols",
      [](const Runtime& self, py::handle record_ids, py::handle min_frequency) {
        const auto ids = id_list(record_ids);
        const std::int64_t f = int_arg("min_frequency", min_frequency);
        // Wrapped like the ingest calls, so a failed vector indexing surfaces as a RuntimeError
        // with its cause. suggest_symbols has no such wrapper.
        return mirl::persist_report_to_python(
            with_rollback_errors([&] { return nogil([&] { return self->promote_symbols(ids, f); }); }));
      },
      py::arg("record_ids") = py::none(), py::arg("min_frequency") = 2);
  cls.def(
      "export_symbols",
      [](const Runtime& self, py::handle ns, py::handle output_path) {
        // The error text says "namespace" because that is the host's keyword. C++ reserves the
        // word, so the parameter is called ns.
        const auto n = optional_text("namespace", ns);
        std::optional<std::string> path;
        if (!output_path.is_none()) path = path_text(output_path);
        return utf8_to_str(nogil([&] { return self->export_symbols(n, path); }));
      },
      py::arg("namespace") = py::none(), py::arg("output_path") = py::none());
  cls.def(
      "reindex_vectors",
      [](const Runtime& self, py::handle record_ids, py::handle ns, py::handle scope, py::handle boundary_only) {
        const auto ids = id_list(record_ids);
        // An empty text is passed on as a given filter. Only None leaves the namespace or scope
        // unset.
        const auto n = optional_text("ns", ns), s = optional_text("scope", scope);
        const bool b = truth(boundary_only);
        return to_python(nogil([&] { return self->reindex_vectors(ids, n, s, b); }));
      },
      py::arg("record_ids") = py::none(), py::kw_only(), py::arg("ns") = py::none(), py::arg("scope") = py::none(),
      py::arg("boundary_only") = false);

  mirl::publish_package_names(root);
}

VESK_BINDING("runtime", bind);

}  // namespace

// The runtime error of a failed indexing, with its cause chained and, for a
// failed rollback, the note on the cause.
void raise_rollback(const r::VectorRollbackError& error) {
  // Must be called with the GIL held. The stored cause is rethrown just to find out its kind, so
  // error.cause() must not be null.
  py::object cause;
  try {
    std::rethrow_exception(error.cause());
  } catch (py::error_already_set& e) {
    // The cause already is a host exception, so that same object is chained and the host sees its
    // original type and attributes.
    cause = e.value();
  } catch (...) {
    // Translates the C++ exception being handled into a pending host error, so it has to run
    // inside this catch block.
    set_python_error_from_current();
    PyObject *type, *value, *tb;
    // Fetch clears the pending error and hands over three owned references, of which the traceback
    // may be null.
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may be a bare message. Normalizing makes it an exception instance, which
    // add_note and the cause link below need.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    // The steal takes over the reference to value, so only type and tb are released by hand. The X
    // form tolerates a null traceback.
    cause = py::reinterpret_steal<py::object>(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
  }
  // Exceptions have add_note from Python 3.11 on. On an older host the note is left out and the
  // cause is still chained.
  if (!error.note().empty() && py::hasattr(cause, "add_note")) cause.attr("add_note")(error.note());
  py::object err = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error.what());
  // SetCause steals the reference, hence release(). Passing a plain ptr() would drop the cause's
  // count twice.
  PyException_SetCause(err.ptr(), cause.release().ptr());
  // The error must be pending before the throw, because error_already_set picks up the current
  // host error when it is constructed.
  PyErr_SetObject(PyExc_RuntimeError, err.ptr());
  throw py::error_already_set();
}

// The core runtime behind a host VeskRuntime object, or null for any other object.
std::shared_ptr<vesk::runtime::VeskRuntime> runtime_from_python(py::handle obj) {
  // Tested first because the cast would throw for a foreign object. Instances of a host subclass
  // of VeskRuntime pass as well.
  if (!py::isinstance<r::VeskRuntime>(obj)) return nullptr;
  return py::cast<std::shared_ptr<r::VeskRuntime>>(obj);
}

}  // namespace vesk::binding::runtime
