// vesk_runtime.vector: the SQLite vector index and its record text. Records
// are converted to the core's records and the work runs with the GIL
// released; a host model is called back with the GIL taken.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_models.hpp"
#include "binding/bind_vector.hpp"
#include "binding/convert.hpp"
#include "binding/host_connection.hpp"
#include "binding/lazy.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "vesk_runtime/vector.hpp"

namespace vesk::binding::vector {
namespace {

using models::int_arg;
using models::nogil;
using models::text_arg;
namespace vv = vesk::vector;

// Gives Python the SQLite vector index, its constants, its test switches and some of its text
// helpers. An index call usually runs in three steps: Python arguments become C++ values while the
// GIL is held, the core works inside nogil, and the result becomes Python objects once the GIL is
// back. `_fingerprint` differs, as it works on a connection that belongs to the caller. The
// conversions outside the anonymous namespaces are also used by the vector_adapters binding, so a
// change to their output shows in both modules.
py::list text_list(const std::vector<std::string>& items) {
  // py::list(n) starts with n unset slots, so each index must be assigned before the list is
  // handed out; an empty vector gives [].
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = utf8_to_str(items[i]);
  return out;
}

}  // namespace

// The memory URI of a host SQLiteStore (None for a file store or no store).
std::optional<std::string> store_memory_uri(py::handle store) {
  if (store.is_none()) return std::nullopt;
  // The cast throws for an object that is not a SQLiteStore, so a wrong `store` argument is
  // reported and not taken for a missing one.
  const auto& s = py::cast<const vesk::storage::SQLiteStore&>(store);
  // A file store gives the same nullopt as no store, so a caller cannot tell the two apart from
  // the result.
  if (!s.in_memory()) return std::nullopt;
  return s.memory_uri();
}

// A Python dict keeps insertion order, so the order of the hits survives as the iteration order of
// the result. Should an id come twice, it would keep its first place and take the later score.
py::dict hits_to_python(const vv::SearchHits& hits) {
  py::dict out;
  for (const auto& [id, score] : hits) out[utf8_to_str(id)] = py::float_(score);
  return out;
}

// Makes a new dict for each entry, in the order of the input, so a caller can change one without
// touching the others. No entries give [] and not None.
py::list stale_to_python(const std::vector<vv::StaleEntry>& entries) {
  py::list out;
  for (const auto& e : entries) {
    py::dict d;
    d["record_id"] = utf8_to_str(e.record_id);
    d["reason"] = utf8_to_str(e.reason);
    out.append(d);
  }
  return out;
}

// Works like stale_to_python but adds the model name, which a caller needs to tell apart two
// entries with the same record id under different models.
py::list orphans_to_python(const std::vector<vv::OrphanEntry>& entries) {
  py::list out;
  for (const auto& e : entries) {
    py::dict d;
    d["record_id"] = utf8_to_str(e.record_id);
    d["model_name"] = utf8_to_str(e.model_name);
    d["reason"] = utf8_to_str(e.reason);
    out.append(d);
  }
  return out;
}

namespace {

// Fills the submodule in one pass. Plain values are set at once, while attributes that need
// RecordKind members are given as factories to lazy_attr, so loading this module does not build
// them.
void bind(py::module_& root) {
  py::module_ mod = submodule(root, "vector");
  mod.attr("VECTOR_TEXT_VERSION") = std::string(vv::VECTOR_TEXT_VERSION);
  mod.attr("LEGACY_VECTOR_TEXT_VERSION") = std::string(vv::LEGACY_VECTOR_TEXT_VERSION);
  // Keyed by RecordKind members, made with the class on first use.
  lazy_attr(mod, "INDEXABLE_KINDS", []() {
    py::list kinds;
    for (auto k : vv::INDEXABLE_KINDS) kinds.append(mirl::kind_to_python(k));
    // PyFrozenSet_New returns a new reference, which reinterpret_steal takes over;
    // reinterpret_borrow would add a second one and leak the set. The list is only the iterable it
    // reads from.
    return py::reinterpret_steal<py::object>(PyFrozenSet_New(kinds.ptr()));
  });
  mod.attr("_numpy") = py::none();
  lazy_attr(mod, "_SEMANTIC_ATTR_ORDER", []() {
    // The order inside each tuple is part of the value: CLM, for example, gives subject, then
    // predicate, then object. Tuples also keep Python callers from changing the order in place.
    py::dict order;
    order[mirl::kind_to_python(vesk::mirl::RecordKind::CLM)] = py::make_tuple("subject", "predicate", "object");
    order[mirl::kind_to_python(vesk::mirl::RecordKind::STA)] = py::make_tuple("target", "fields");
    order[mirl::kind_to_python(vesk::mirl::RecordKind::EVT)] = py::make_tuple("actor", "action", "object");
    order[mirl::kind_to_python(vesk::mirl::RecordKind::REL)] = py::make_tuple("src", "predicate", "dst");
    // Widened to py::object so that this factory returns the same type as the one for
    // INDEXABLE_KINDS.
    return py::object(order);
  });
  // The second set is a subset of the first: multi-speaker-grounded/1 and sentence-grounded-clm/1
  // are in both, the two grounded-clm policies only in the first. The names are spelled out here,
  // so a new policy has to be added to each list it belongs to.
  py::list grounded, object_only;
  for (const char* p : {"grounded-clm/1", "grounded-clm/2", "multi-speaker-grounded/1", "sentence-grounded-clm/1"}) {
    grounded.append(p);
  }
  for (const char* p : {"multi-speaker-grounded/1", "sentence-grounded-clm/1"}) object_only.append(p);
  mod.attr("_GROUNDED_CLM_POLICIES") = py::reinterpret_steal<py::object>(PyFrozenSet_New(grounded.ptr()));
  mod.attr("_OBJECT_ONLY_GROUNDED_CLM_POLICIES") = py::reinterpret_steal<py::object>(PyFrozenSet_New(object_only.ptr()));

  // This switch and the three after it are free functions that take no index, so a setting is not
  // tied to one SQLiteVectorIndex object. They are bound directly, which leaves the argument
  // checks to pybind11.
  mod.def("_set_parallel_scan_rows", &vv::_set_parallel_scan_rows, py::arg("rows"),
          "The row count from which a cached search filters its rows on several threads (2**18 by default); tests "
          "lower it to compare with the one pass.");
  mod.def("_set_load_chunk_rows", &vv::_set_load_chunk_rows, py::arg("rows"),
          "The rows of stored vector texts a cache fill holds and parses at once (4096 by default); tests lower it to "
          "compare with one chunk.");
  mod.def("_set_single_precision_filter", &vv::_set_single_precision_filter, py::arg("on"),
          "Whether a cached search filters its rows by single-precision cosines first (on by default); off, every "
          "row is scored exactly, the plain path tests compare with.");
  mod.def("_set_direct_vector_reads", &vv::_set_direct_vector_reads, py::arg("on"),
          "Whether a cache fill reads each stored vector text straight into its sparse rows (on by default); off, "
          "each is parsed into a dense list first, the plain path tests compare with.");
  mod.def(
      "_source_hash", [](py::handle text) { return vv::_source_hash(text_arg("source_text", text)); },
      py::arg("source_text"));
  mod.def(
      "_iter_deterministic_textual_fields",
      [](py::handle record) {
        // The core returns all fields at once, so the work is done before the first item is read.
        // Python gets an iterator that can be walked once and that keeps the temporary list alive.
        return py::iter(text_list(vv::_iter_deterministic_textual_fields(mirl::record_from_python(record))));
      },
      py::arg("record"));
  mod.def(
      "_iter_text_values",
      [](py::handle value) {
        // The core function adds to a vector passed in by reference, so it starts empty here and
        // is turned into an iterator only after the call has ended.
        std::vector<std::string> out;
        vv::_iter_text_values(from_python(value), out);
        return py::iter(text_list(out));
      },
      py::arg("value"));

  // Registers the C++ type with pybind11. The `index` property of SQLiteVectorAdapter returns a
  // reference to this same type, so that property needs this registration to have run.
  py::class_<vv::SQLiteVectorIndex>(
      mod, "SQLiteVectorIndex",
      "One embedding per record and model in the table vector_index. Every operation opens and closes its own "
      "connections; an index on \":memory:\" keeps its database for its life (pass store= to share the record "
      "store's). Safe to share between threads.")
      .def(py::init([](py::handle path, py::handle model, py::handle store) {
             std::string p = text_arg("path", path);
             auto m = models::model_from_python(model);
             // Only the store's URI goes into the index, not the store object. A file store and
             // store=None both pass nullopt, which leaves `path` as the sole location given.
             auto uri = store_memory_uri(store);
             // The class names no holder type, so pybind11's default std::unique_ptr owns the
             // index, and the pointer made here matches it.
             return std::make_unique<vv::SQLiteVectorIndex>(std::move(p), std::move(m), std::move(uri));
           }),
           py::arg("path"), py::arg("model"), py::kw_only(), py::arg("store") = py::none())
      .def_property_readonly("path", [](const vv::SQLiteVectorIndex& i) { return utf8_to_str(i.path()); })
      .def_property_readonly("model", [](const vv::SQLiteVectorIndex& i) { return models::model_to_python(i.model()); })
      .def_static(
          "render_record_text",
          [](py::handle record) { return utf8_to_str(vv::render_record_text(mirl::record_from_python(record))); },
          py::arg("record"), "The one text embedded for the record.")
      .def("ensure_schema", [](vv::SQLiteVectorIndex& i) { nogil([&] { i.ensure_schema(); return 0; }); })
      .def("vector_count", [](vv::SQLiteVectorIndex& i) { return nogil([&] { return i.vector_count(); }); })
      .def("orphan_records",
           [](vv::SQLiteVectorIndex& i) { return orphans_to_python(nogil([&] { return i.orphan_records(); })); })
      .def(
          "index_records",
          [](vv::SQLiteVectorIndex& i, py::handle records) {
            // Reading host records needs the GIL, so the whole batch becomes core records first.
            // `list` is a local that the lambda uses by reference while the GIL is released.
            auto list = mirl::records_from_python(records);
            // The 0 only gives nogil a value to hand back; it is dropped, and Python receives
            // None.
            nogil([&] { i.index_records(list); return 0; });
          },
          py::arg("records"), "Embeds and stores the stale vectors of the indexable records; one transaction.")
      .def(
          "stale_records",
          [](vv::SQLiteVectorIndex& i, py::handle records) {
            auto list = mirl::records_from_python(records);
            // The inner call ends and takes the GIL back before stale_to_python starts to create
            // Python objects; the nesting keeps that order.
            return stale_to_python(nogil([&] { return i.stale_records(list); }));
          },
          py::arg("records"))
      .def(
          "search",
          [](vv::SQLiteVectorIndex& i, py::handle query, py::handle limit, py::handle ns, py::handle scope) {
            // Arguments are read in the order query, limit, namespace, scope, so with several bad
            // ones the first in that order is reported. After this the lambda below uses no Python
            // handle.
            const std::string q = text_arg("query", query);
            const std::int64_t l = int_arg("limit", limit);
            auto n = models::optional_text("namespace", ns), s = models::optional_text("scope", scope);
            return hits_to_python(nogil([&] { return i.search(q, l, n, s); }));
          },
          py::arg("query"), py::arg("limit") = 10, py::arg("namespace") = py::none(), py::arg("scope") = py::none(),
          "Record id -> cosine similarity of the best `limit` stored vectors, best first, scores above 0.")
      .def(
          "_search_cached",
          [](vv::SQLiteVectorIndex& i, py::handle qv, py::handle limit, py::handle ns, py::handle scope) {
            // Starts from a ready query vector in place of text, and all four arguments must be
            // given because none has a default. `_search_scan` takes the same arguments and
            // returns the same form, so both can be run on one input and compared.
            auto q = models::floats_from_python(qv);
            const std::int64_t l = int_arg("limit", limit);
            auto n = models::optional_text("namespace", ns), s = models::optional_text("scope", scope);
            return hits_to_python(nogil([&] { return i._search_cached(q, l, n, s); }));
          },
          py::arg("query_vector"), py::arg("limit"), py::arg("namespace"), py::arg("scope"))
      .def(
          "_search_scan",
          [](vv::SQLiteVectorIndex& i, py::handle qv, py::handle limit, py::handle ns, py::handle scope) {
            auto q = models::floats_from_python(qv);
            const std::int64_t l = int_arg("limit", limit);
            auto n = models::optional_text("namespace", ns), s = models::optional_text("scope", scope);
            return hits_to_python(nogil([&] { return i._search_scan(q, l, n, s); }));
          },
          py::arg("query_vector"), py::arg("limit"), py::arg("namespace"), py::arg("scope"))
      .def(
          "_fingerprint",
          [](vv::SQLiteVectorIndex& i, py::handle connection, py::handle dimension, py::handle ns, py::handle scope) {
            // On the caller's sqlite3 connection, so with the GIL held.
            auto db = borrow_host_connection(connection);
            auto n = models::optional_text("namespace", ns), s = models::optional_text("scope", scope);
            // The dimension is converted inside the call, after namespace and scope have been
            // read. The count and digest belong together and go back as one tuple, so Python can
            // compare both with a single ==.
            const auto [count, digest] = i._fingerprint(db, int_arg("dimension", dimension), n, s);
            return py::make_tuple(count, utf8_to_str(digest));
          },
          py::arg("connection"), py::arg("dimension"), py::arg("namespace"), py::arg("scope"),
          "The (row count, digest) pair that tells whether the cached rows of one filter are still current.")
      .def_property_readonly("_cache_size", &vv::SQLiteVectorIndex::cache_size);
}

}  // namespace

// Placed inside the namespace so that the plain name `bind` finds the function in the anonymous
// namespace above.
VESK_BINDING("vector", bind);

}  // namespace vesk::binding::vector
