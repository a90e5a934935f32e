// vesk_runtime.storage: SQLiteStore on host records. Batches and records are
// converted to the core's records, the work runs with the GIL released, and
// results come back as new host objects. persist_ir redirects the caller's
// own record objects in place, as the core redirects its copies.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_workspace.hpp"
#include "binding/convert.hpp"
#include "binding/host_connection.hpp"
#include "binding/registry.hpp"
#include "binding/storage/pool.hpp"
#include "binding/storage/store.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::binding::storage {
namespace {

namespace m = vesk::mirl;
namespace st = vesk::storage;
using vesk::sqlite::SqlValue;
using vesk::py::Value;

// Copies the ids into C++ strings while the GIL is held, so the store can use them after it is
// released. Order and duplicates are kept, and a generator is used up. The borrow does not check
// the type: a non-iterable fails when the loop asks for its iterator, with the host's own error.
std::vector<std::string> id_list(py::handle obj) {
  std::vector<std::string> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(text_arg("record ids", item));
  return out;
}

// Refuses a non-integer with the words the host uses when it compares one with an int: an offset
// of "5" gives '<' not supported between instances of 'str' and 'int'. None is refused as well, so
// a caller with an optional value must test for it first. A bool passes, being an int to the host.
std::int64_t integer_arg(py::handle obj) {
  if (!PyLong_Check(obj.ptr())) {
    throw vesk::py::TypeError("'<' not supported between instances of '" + py_type_name(obj) + "' and 'int'");
  }
  return int64_of(obj);
}

// Needs the GIL, so callers run it on a result after nogil has returned. The list starts with
// empty slots, and each is filled before the list is handed out.
py::list text_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = utf8_to_str(items[i]);
  return out;
}

// Copies the references the core redirected (a claim's subject, a
// relation's ends) into the caller's own record objects.
std::optional<std::int64_t> optional_int_arg(const char* name, py::handle obj) {
  // None is kept apart from 0 by the empty optional.
  if (obj.is_none()) return std::nullopt;
  if (!PyLong_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be an integer or None, not " + py_type_name(obj));
  }
  // An integer that does not fit 64 bits fails this cast with pybind11's cast error.
  return py::cast<std::int64_t>(obj);
}

// `a, b = entry` as the host unpacks it, with the host's messages.
std::pair<py::object, py::object> unpack_pair(py::handle entry) {
  // The raw call returns a new reference or null. Null is tested before the reference is wrapped
  // below, which then takes over releasing it.
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (!it) {
    // The host has set its own exception by now. It must be cleared before another is thrown, or
    // it would stay pending in the interpreter.
    PyErr_Clear();
    throw vesk::py::TypeError("cannot unpack non-iterable " + py_type_name(entry) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> got;
  // Stops at a third item, which is enough to know there are too many. An endless iterator
  // therefore ends here too, and a longer one is not read to its end.
  while (got.size() < 3) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (!next) {
      // PyIter_Next returns null both at the end and on failure, and only the pending exception
      // tells them apart. Without this test a failing iterator would be reported as one that is
      // too short.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got.push_back(py::reinterpret_steal<py::object>(next));
  }
  // For (1, 2, 3) three items were fetched, so this throws. For (1,) one was, and the next test
  // reports "expected 2, got 1".
  if (got.size() > 2) throw vesk::py::ValueError("too many values to unpack (expected 2)");
  if (got.size() < 2) {
    throw vesk::py::ValueError("not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")");
  }
  return {got[0], got[1]};
}

// Store calls here follow one pattern: read the host arguments into C++ values, run the store
// inside nogil, then build host objects from the result once the GIL is back. Code inside nogil
// must not touch a py:: object. nogil hands back what its callable returns, so work without a
// result returns 0.
void bind(py::module_& root) {
  auto mod = submodule(root, "storage");

  mod.def(
      "_prepare_private_database",
      [](py::object path) {
        // The path is copied to a string first, because the file work below runs without the GIL.
        const std::string text = fs_path(path);
        nogil([&] {
          st::_prepare_private_database(text);
          return 0;
        });
      },
      py::arg("path"),
      "Makes the database file private: its parent created with mode 0700 when missing, the file set to or "
      "created with mode 0600. OSError \"database path must name a regular file\" for anything else.");
  mod.def(
      "_normalize_entity_label", [](py::handle label) { return utf8_to_str(st::_normalize_entity_label(text_arg("label", label))); },
      py::arg("label"), "The label lower-cased with its whitespace runs collapsed to single blanks.");
  // Works on a converted copy, so the caller's record is left as it was.
  mod.def(
      "_trace_refs", [](py::handle record) { return text_list(st::_trace_refs(mirl::record_from_python(record))); },
      py::arg("record"), "The ids a record names itself, in the order a trace follows them.");
  // This setter and the two after it take no store, so a change is not tied to one store object. A
  // test that changes one should put the default back for whatever runs next.
  mod.def("_set_overlapped_parsing", &st::_set_overlapped_parsing, py::arg("on"),
          "Whether a read without ids parses its payloads on worker threads while its statement steps (on by "
          "default); tests turn it off to compare with the plain read.");
  mod.def("_set_usable_cores", &st::_set_usable_cores, py::arg("cores"),
          "The cores the parallel reads and parses use in place of the process's CPU affinity (0 by default: "
          "the affinity's count); tests force the road of a process pinned to one core with 1.");
  mod.def("_set_counted_rows_skew", &st::_set_counted_rows_skew, py::arg("rows"),
          "Rows added to the count a parsed read takes before it steps (0 by default); tests make it wrong, as "
          "a commit between the count and the read does.");
  mod.def(
      "_load_record_by_id",
      [](py::handle connection, py::handle record_id) -> py::object {
        // The connection stays the caller's and is only borrowed for this call. Unlike the store's
        // own methods, the read keeps the GIL throughout. Since it runs inside the caller's
        // transaction, it sees rows the caller has written but not yet committed.
        auto db = borrow_host_connection(connection);
        std::optional<vesk::mirl::MIRLRecord> record = st::_load_record_by_id(db, text_arg("record_id", record_id));
        return record ? mirl::record_to_python(std::move(*record)) : py::object(py::none());
      },
      py::arg("connection"), py::arg("record_id"),
      "The record stored under record_id, read on the caller's sqlite3 connection (inside its transaction), "
      "or None.");

  // The shared_ptr holder lets the host object and C++ code own one store together;
  // store_to_python relies on it.
  py::class_<st::SQLiteStore, std::shared_ptr<st::SQLiteStore>>(mod, "SQLiteStore",
                              "The persistent store over a private SQLite file or a shared in-memory database. "
                              "Safe to share between threads; use it as a context manager to close it.")
      .def(py::init([](py::object path, py::object pool_size) {
             // The path goes through the host's str() first, so a pathlib.Path works as well as a
             // string.
             const std::string text = fs_path(py::str(path));
             // None leaves this empty, which is passed on as it is, so the choice of size is then
             // the store's and not made here.
             std::optional<std::int64_t> size;
             if (!pool_size.is_none()) {
               if (!PyLong_Check(pool_size.ptr())) {
                 throw vesk::py::TypeError("pool_size must be an integer or None, not " + py_type_name(pool_size));
               }
               size = int64_of(pool_size);
             }
             // The store is built without the GIL, so other host threads can run while its
             // constructor works.
             return nogil([&] { return std::make_shared<st::SQLiteStore>(text, size); });
           }),
           py::arg("path") = "vesk.db", py::arg("pool_size") = py::none())
      .def_property_readonly("path", [](const st::SQLiteStore& s) { return fs_path_to_str(s.path()); })
      .def_property_readonly("_pool", [](const st::SQLiteStore& s) { return pool::pool_to_python(s.pool()); })
      .def(
          "_connect",
          [](const st::SQLiteStore& s) {
            // A host sqlite3 connection configured as the store's own are.
            py::module_ sqlite3 = py::module_::import("sqlite3");
            // An in-memory store must be reached through its shared URI with uri=True, as a plain
            // connect would open a separate, empty database. For a file, uri stays false, so the
            // path is taken literally even if it looks like a URI.
            const bool memory = s.in_memory();
            py::object conn = sqlite3.attr("connect")(fs_path_to_str(memory ? s.memory_uri() : s.path()),
                                                      py::arg("timeout") = 5.0, py::arg("check_same_thread") = false,
                                                      py::arg("uri") = memory);
            conn.attr("row_factory") = sqlite3.attr("Row");
            // Skipped in memory because SQLite's in-memory databases cannot use write-ahead
            // logging.
            if (!memory) conn.attr("execute")("pragma journal_mode=WAL");
            conn.attr("execute")("pragma busy_timeout=5000");
            conn.attr("execute")("pragma foreign_keys=ON");
            return conn;
          },
          "A new sqlite3 connection outside the pool; the caller closes it.")
      .def("check_ready", [](st::SQLiteStore& s) { nogil([&] { s.check_ready(); return 0; }); })
      .def("close", [](st::SQLiteStore& s) { nogil([&] { s.close(); return 0; }); })
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](st::SQLiteStore& s, py::handle, py::handle, py::handle) {
            // Runs however the block ended. The None returned below is false to the host, so an
            // exception from the block passes on.
            nogil([&] { s.close(); return 0; });
            return py::none();
          },
          py::arg("exc_type"), py::arg("exc"), py::arg("tb"))
      .def("get_stats", [](st::SQLiteStore& s) { return to_python(nogil([&] { return s.get_stats(); })); })
      .def(
          "list_namespaces",
          [](st::SQLiteStore& s, py::handle limit) {
            // The number is the parameter's position and serves only for sql_param's error
            // message. The limit is not required to be an integer here: None is bound as null, and
            // a float or a string is passed on as such.
            const SqlValue l = sql_param(limit, 1);
            return text_list(nogil([&] { return s.list_namespaces(l); }));
          },
          py::arg("limit") = 100)
      .def(
          "list_scopes",
          [](st::SQLiteStore& s, py::handle ns, py::handle limit) {
            // The arguments are converted in order, so the first unusable one is reported. With a
            // valid ns and a list as limit, the message names parameter 2.
            const SqlValue n = sql_param(ns, 1), l = sql_param(limit, 2);
            return text_list(nogil([&] { return s.list_scopes(n, l); }));
          },
          py::arg("ns"), py::arg("limit") = 100)
      .def(
          "list_record_summaries",
          [](st::SQLiteStore& s, py::handle ns, py::handle scope, py::handle limit) {
            const SqlValue n = sql_param(ns, 1), sc = sql_param(scope, 2), l = sql_param(limit, 3);
            return to_python(nogil([&] { return s.list_record_summaries(n, sc, l); }));
          },
          py::arg("ns"), py::arg("scope"), py::arg("limit") = 100)
      .def(
          "persist_ir",
          [](st::SQLiteStore& s, py::handle batch) {
            // A list is used as it is and another iterable is copied into a new one. Either way
            // the items are the caller's own record objects, which is what lets write_back change
            // them.
            py::list host_records(batch.attr("records"));
            // The store works on this converted copy, so nothing it changes reaches the host until
            // write_back.
            m::IRBatch core{mirl::records_from_python(host_records)};
            m::PersistReport report;
            // Holds a failure of the store until the GIL is back and the records are written back.
            // Letting it fly straight out of the block below would skip write_back.
            std::exception_ptr failure;
            {
              py::gil_scoped_release release;
              try {
                report = s.persist_ir(core);
              } catch (...) {
                failure = std::current_exception();
              }
            }
            // Done before the rethrow, so references the core had already redirected when it
            // failed are redirected in the caller's records too. The GIL has been taken again at
            // the end of the block above, as these are host objects.
            write_back(host_records, core.records);
            if (failure) std::rethrow_exception(failure);
            return mirl::persist_report_to_python(report);
          },
          py::arg("batch"),
          "Writes the batch in one transaction and returns a PersistReport. Entities whose label is already held "
          "in their namespace are dropped and the batch's references to them redirected (in the caller's records).")
      .def(
          "upsert_document_status",
          [](st::SQLiteStore& s, py::handle document_id, py::handle ns, py::handle scope, py::handle source_ref,
             py::handle source_hash, py::handle byte_count, py::handle chunk_count, py::handle extraction_status,
             py::handle indexed_status, py::handle metadata, py::handle deleted_at) {
            // The values are converted but not checked here, so any judgement of their types is
            // left to the store. Only metadata and deleted_at may be omitted; the host caller must
            // name all the others.
            st::DocumentStatusUpdate u;
            u.document_id = from_python(document_id);
            u.ns = from_python(ns);
            u.scope = from_python(scope);
            u.source_ref = from_python(source_ref);
            u.source_hash = from_python(source_hash);
            u.byte_count = from_python(byte_count);
            u.chunk_count = from_python(chunk_count);
            u.extraction_status = from_python(extraction_status);
            u.indexed_status = from_python(indexed_status);
            u.metadata = from_python(metadata);
            u.deleted_at = from_python(deleted_at);
            return to_python(nogil([&] { return s.upsert_document_status(u); }));
          },
          py::kw_only(), py::arg("document_id"), py::arg("ns"), py::arg("scope"), py::arg("source_ref"),
          py::arg("source_hash"), py::arg("byte_count"), py::arg("chunk_count"), py::arg("extraction_status"),
          py::arg("indexed_status"), py::arg("metadata") = py::none(), py::arg("deleted_at") = py::none())
      .def(
          "read_document_status",
          [](st::SQLiteStore& s, py::handle document_id) {
            const std::string id = text_arg("document_id", document_id);
            return to_python(nogil([&] { return s.read_document_status(id); }));
          },
          py::arg("document_id"))
      .def(
          "mark_document_superseded_by_source_ref",
          [](st::SQLiteStore& s, py::handle source_ref, py::handle except_document_id) {
            const std::string ref = text_arg("source_ref", source_ref);
            const std::string except = text_arg("except_document_id", except_document_id);
            // The result needs no to_python: pybind11 converts it itself, after nogil has returned
            // and the GIL is held again.
            return nogil([&] { return s.mark_document_superseded_by_source_ref(ref, except); });
          },
          py::arg("source_ref"), py::arg("except_document_id"))
      .def(
          "list_document_status",
          [](st::SQLiteStore& s, py::handle limit) {
            const SqlValue l = sql_param(limit, 1);
            return to_python(nogil([&] { return s.list_document_status(l); }));
          },
          py::arg("limit") = 20)
      .def(
          "load_ir",
          [](st::SQLiteStore& s, py::handle ids, py::handle ns, py::handle scope, py::handle limit, py::handle offset) {
            std::optional<std::vector<std::string>> id_filter;
            // None and an empty list both mean no id filter, so ids=[] loads what a call without
            // ids would. A generator counts as true even if it yields nothing, and then gives a
            // filter with no ids in it.
            if (!ids.is_none() && truth(ids)) id_filter = id_list(ids);
            const auto ns_filter = optional_text_arg("ns", ns);
            const auto scope_filter = optional_text_arg("scope", scope);
            std::optional<std::int64_t> l;
            // None means no limit was given and must not reach integer_arg, which refuses it. The
            // offset has no such case: it defaults to 0, and an explicit None is an error.
            if (!limit.is_none()) l = integer_arg(limit);
            const std::int64_t o = integer_arg(offset);
            return mirl::batch_to_python(nogil([&] { return s.load_ir(id_filter, ns_filter, scope_filter, l, o); }));
          },
          py::arg("ids") = py::none(), py::arg("ns") = py::none(), py::arg("scope") = py::none(),
          py::arg("limit") = py::none(), py::arg("offset") = 0,
          "Loads records by ids (in their order), namespace and scope, with optional paging, as an IRBatch.")
      .def(
          "read_pack",
          [](st::SQLiteStore& s, py::handle pack_id) {
            const std::string id = text_arg("pack_id", pack_id);
            return mirl::pack_to_python(nogil([&] { return s.read_pack(id); }));
          },
          py::arg("pack_id"))
      .def(
          "delete_ir",
          [](st::SQLiteStore& s, py::handle ids, py::handle include_vectors) {
            // Nothing to delete ends the call before the store is touched. This differs from
            // load_ir, where empty ids mean no filter: here they must not come to mean every
            // record. None is treated the same way.
            if (!truth(ids)) return;
            const std::vector<std::string> list = id_list(ids);
            // Any host value is accepted and judged by its truth, which may run host code and so
            // has to happen before the GIL is released.
            const bool vectors = truth(include_vectors);
            nogil([&] { s.delete_ir(list, vectors); return 0; });
          },
          py::arg("ids"), py::arg("include_vectors") = true,
          "Removes the records, their side rows, links and (by default) vectors in one transaction.")
      .def(
          "trace",
          [](st::SQLiteStore& s, py::handle root_id) {
            const std::string id = text_arg("root_id", root_id);
            return mirl::trace_graph_to_python(nogil([&] { return s.trace(id); }));
          },
          py::arg("root_id"), "The records and links reachable from a stored record, as a TraceGraph.")
      .def(
          "create_workspace_run",
          [](st::SQLiteStore& s, py::handle run_id, py::handle ns, py::handle scope, py::handle agent_id,
             py::handle model, py::handle provider, py::handle metadata, py::handle created_at) {
            // All eight arguments are read into one request while the GIL is held, so the store
            // call below needs no host object.
            const vesk::workspace::RunRequest request = binding::workspace::run_request_from_python(
                run_id, ns, scope, agent_id, model, provider, metadata, created_at);
            return to_python(nogil([&] { return s.create_workspace_run(request); }));
          },
          py::kw_only(), py::arg("run_id") = py::none(), py::arg("ns") = "local.chat", py::arg("scope") = "thread",
          py::arg("agent_id") = py::none(), py::arg("model") = py::none(), py::arg("provider") = py::none(),
          py::arg("metadata") = py::none(), py::arg("created_at") = py::none(),
          "Creates a workspace run (metadata sanitised) and returns its dictionary with status \"running\".")
      .def(
          "append_workspace_event",
          [](st::SQLiteStore& s, py::handle run_id, py::handle event_type, py::handle payload, py::handle created_at,
             py::handle agent_id) {
            const vesk::workspace::EventRequest request =
                binding::workspace::event_request_from_python(run_id, event_type, payload, created_at, agent_id);
            return to_python(nogil([&] { return s.append_workspace_event(request); }));
          },
          py::kw_only(), py::arg("run_id"), py::arg("event_type"), py::arg("payload") = py::none(),
          py::arg("created_at") = py::none(), py::arg("agent_id") = py::none(),
          "Appends the run's next event (payload sanitised) and returns its dictionary.")
      .def(
          "get_workspace_run",
          [](st::SQLiteStore& s, py::handle run_id, py::handle include_events, py::handle after, py::handle limit) {
            const std::string id = text_arg("run_id", run_id);
            const bool events = truth(include_events);
            // Both go on as general values, not as checked integers like load_ir's paging
            // arguments, so the store decides what it accepts.
            const Value a = from_python(after), l = from_python(limit);
            return to_python(nogil([&] { return s.get_workspace_run(id, events, a, l); }));
          },
          py::arg("run_id"), py::kw_only(), py::arg("include_events") = true, py::arg("after") = 0,
          py::arg("limit") = 2000, "{\"run\": run with status, \"events\": page of its events after `after`}.")
      .def(
          "list_workspace_runs",
          [](st::SQLiteStore& s, py::handle ns, py::handle scope, py::handle limit) {
            const auto n = optional_text_arg("ns", ns), sc = optional_text_arg("scope", scope);
            const Value l = from_python(limit);
            return to_python(nogil([&] { return s.list_workspace_runs(n, sc, l); }));
          },
          py::kw_only(), py::arg("ns") = py::none(), py::arg("scope") = py::none(), py::arg("limit") = 100,
          "Recent workspace runs with their status, newest first.")
      .def(
          "iter_workspace_events",
          [](st::SQLiteStore& s, py::handle run_id, py::handle after, py::handle limit, py::handle ns,
             py::handle scope) {
            const auto r = optional_text_arg("run_id", run_id);
            const auto n = optional_text_arg("ns", ns), sc = optional_text_arg("scope", scope);
            // To page, a caller passes the last event_id it received as the next `after`: when a
            // page ends at event 500, after=500 continues with the events behind it.
            const Value a = from_python(after), l = from_python(limit);
            return to_python(nogil([&] { return s.iter_workspace_events(r, a, l, n, sc); }));
          },
          py::kw_only(), py::arg("run_id") = py::none(), py::arg("after") = 0, py::arg("limit") = 500,
          py::arg("ns") = py::none(), py::arg("scope") = py::none(),
          "Workspace events after the cursor `after` (an event_id), in event_id order.")
      .def(
          "identity_merges",
          [](st::SQLiteStore& s, py::handle ns, py::handle scope, py::handle statuses) {
            const auto n = optional_text_arg("ns", ns), sc = optional_text_arg("scope", scope);
            std::optional<std::vector<std::string>> wanted;
            // Only None means no status filter. An empty list is passed on as a filter with no
            // statuses in it, unlike the ids of load_ir.
            if (!statuses.is_none()) wanted = id_list(statuses);
            return to_python(nogil([&] { return s.identity_merges(n, sc, wanted); }));
          },
          py::kw_only(), py::arg("ns") = py::none(), py::arg("scope") = py::none(), py::arg("statuses") = py::none(),
          "Identity merges under the filters, newest update first, then by id.")
      .def(
          "identity_merge_audit",
          [](st::SQLiteStore& s, py::handle node_id) {
            const std::string id = text_arg("node_id", node_id);
            return to_python(nogil([&] { return s.identity_merge_audit(id); }));
          },
          py::arg("node_id"), "Every merge naming the node, each with its evidence.")
      .def(
          "generate_identity_merge_candidates",
          [](st::SQLiteStore& s, py::handle ns, py::handle scope, py::handle max_candidates) {
            const auto n = optional_text_arg("ns", ns), sc = optional_text_arg("scope", scope);
            // Must be an integer; None is refused, so there is no way to ask for an unlimited
            // number through it.
            const std::int64_t most = integer_arg(max_candidates);
            return to_python(nogil([&] { return s.generate_identity_merge_candidates(n, sc, most); }));
          },
          py::kw_only(), py::arg("ns") = py::none(), py::arg("scope") = py::none(), py::arg("max_candidates") = 500,
          "Proposes merges of entity nodes sharing alias terms; {\"proposed\", \"conflicts\", \"pairs_examined\"}.")
      .def(
          "accept_identity_merge",
          [](st::SQLiteStore& s, py::handle merge_id) {
            const std::string id = text_arg("merge_id", merge_id);
            return utf8_to_str(nogil([&] { return s.accept_identity_merge(id); }));
          },
          py::arg("merge_id"), "Accepts a merge or records its conflict; returns \"accepted\" or \"conflict\".")
      .def(
          "split_identity_merge",
          [](st::SQLiteStore& s, py::handle merge_id, py::handle reason) {
            const std::string id = text_arg("merge_id", merge_id);
            // A missing reason stays an empty optional, distinct from an empty string.
            const auto why = optional_text_arg("reason", reason);
            nogil([&] {
              s.split_identity_merge(id, why);
              return 0;
            });
          },
          py::arg("merge_id"), py::kw_only(), py::arg("reason") = py::none(), "Undoes a merge (status \"split\").")
      .def(
          "iter_retrieval_flag_state",
          [](st::SQLiteStore& s) { return to_python(nogil([&] { return s.iter_retrieval_flag_state(); })); },
          "Every stored retrieval flag row, by flag_key, with its value decoded from JSON.")
      .def(
          "upsert_retrieval_flag_state",
          [](st::SQLiteStore& s, py::handle flag_key, py::handle flag_value, py::handle source_proposal_id,
             py::handle applied_at) {
            // Tested by truth before the type is looked at, so None, "" and 0 all give this
            // message. A true value that is not a string goes on to text_arg.
            if (!truth(flag_key)) throw vesk::py::ValueError("flag_key is required");
            const std::string key = text_arg("flag_key", flag_key);
            const vesk::py::Value value = from_python(flag_value);
            const std::optional<std::int64_t> source = optional_int_arg("source_proposal_id", source_proposal_id);
            const std::optional<std::string> when = optional_text_arg("applied_at", applied_at);
            nogil([&] {
              s.upsert_retrieval_flag_state(key, value, source, when);
              return 0;
            });
          },
          py::kw_only(), py::arg("flag_key"), py::arg("flag_value"), py::arg("source_proposal_id") = py::none(),
          py::arg("applied_at") = py::none(), "Inserts or replaces the applied value of one retrieval flag.")
      .def(
          "replace_retrieval_flag_state",
          [](st::SQLiteStore& s, py::handle desired) {
            // The whole mapping is converted before the store is called, so a bad entry anywhere
            // in it fails with the stored flags unchanged.
            std::vector<st::SQLiteStore::FlagStateEntry> entries;
            // Calls the object's own items(), so any mapping type will do and not just a dict.
            py::object items = py::reinterpret_borrow<py::object>(desired).attr("items")();
            for (py::handle item : items) {
              // Borrowed as a tuple without a check, so items() must yield real (key, value)
              // tuples, as a dict's does.
              py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
              // The mapping's value is itself a pair. {"f": (True, 7)} gives the entry "f", True,
              // 7, and {"f": (True, None)} gives one with no source. A value of the wrong length
              // fails in unpack_pair with the host's unpacking message.
              auto [value, source] = unpack_pair(pair[1]);
              entries.push_back({text_arg("flag key", pair[0]), from_python(value),
                                 optional_int_arg("source_proposal_id", source)});
            }
            nogil([&] {
              s.replace_retrieval_flag_state(entries);
              return 0;
            });
          },
          py::arg("desired"),
          "Replaces the whole retrieval flag state with the mapping of flag key to (value, source proposal id), "
          "in one transaction.");
  // Runs last, when the module already holds the SQLiteStore class.
  bind_store_artifacts(mod);
}

}  // namespace

VESK_BINDING("storage", bind);

// A statement parameter as the host's sqlite3 module binds it.
vesk::sqlite::SqlValue sql_param(py::handle obj, int number) {
  // The default-made value stands for SQL null.
  if (obj.is_none()) return {};
  // A bool is bound as the integer 0 or 1.
  if (PyBool_Check(obj.ptr()) || PyLong_Check(obj.ptr())) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // Tested first, because on overflow the call returns -1 without setting an exception. 2**63 -
    // 1 still fits, while 2**63 sets the flag and ends here.
    if (overflow != 0) throw vesk::py::OverflowError("Python int too large to convert to SQLite INTEGER");
    // -1 is also an ordinary value, so only a pending exception makes it a failure.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return vesk::sqlite::SqlValue(static_cast<std::int64_t>(x));
  }
  if (PyFloat_Check(obj.ptr())) return vesk::sqlite::SqlValue(py::cast<double>(obj));
  if (PyUnicode_Check(obj.ptr())) return vesk::sqlite::SqlValue(str_to_utf8(obj));
  if (PyBytes_Check(obj.ptr())) return vesk::sqlite::SqlValue(vesk::sqlite::Blob{py::cast<std::string>(obj)});
  // The number given by the caller appears here: a dict as the second parameter gives "Error
  // binding parameter 2: type 'dict' is not supported".
  throw vesk::py::SqliteProgrammingError("Error binding parameter " + std::to_string(number) + ": type '" +
                                         py_type_name(obj) + "' is not supported");
}

bool truth(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  // A host object's own __bool__ or __len__ may raise. The result is then -1, which must not be
  // taken for true.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}


// Pairs the two lists by position, so the core's records must be in the order they were converted
// in. The loop ends with the shorter list. Needs the GIL, as it reads and changes host objects.
void write_back(const py::list& host_records, const std::vector<m::MIRLRecord>& records) {
  for (std::size_t i = 0; i < records.size() && i < host_records.size(); ++i) {
    const m::MIRLRecord& r = records[i];
    // Only claims and relations carry the references that are copied back, so other kinds are left
    // alone.
    if (r.kind != m::RecordKind::CLM && r.kind != m::RecordKind::REL) continue;
    py::object attrs = host_records[i].attr("attrs");
    // Needed before the PyDict call below, which works only on a dict or a subclass of it.
    if (!PyDict_Check(attrs.ptr())) continue;
    const std::vector<const char*> keys =
        r.kind == m::RecordKind::CLM ? std::vector<const char*>{"subject"} : std::vector<const char*>{"src", "dst"};
    for (const char* key : keys) {
      auto it = r.attrs.find(key);
      // A reference that is missing or not a string in the core's copy has nothing to write back.
      if (it == r.attrs.end() || !it->is_string()) continue;
      // Returns a borrowed reference, which must not be released here, or null for a missing key.
      // A key the caller's record lacks is thus not added.
      PyObject* current = PyDict_GetItemString(attrs.ptr(), key);
      if (!current || !PyUnicode_Check(current)) continue;
      const std::string& now = it->get_ref<const std::string&>();
      // Writes only on a difference. If a relation's src moved from "e2" to "e1" and its dst
      // stayed, only src is assigned and dst keeps the caller's own string object.
      if (str_to_utf8(current) != now) attrs[py::str(key)] = utf8_to_str(now);
    }
  }
}

// Shares ownership with the caller, so the store lives until both sides let go. pybind11 returns
// the existing host object if this store already has one, and None for a null pointer.
py::object store_to_python(const std::shared_ptr<st::SQLiteStore>& store) { return py::cast(store); }

}  // namespace vesk::binding::storage
