// vesk_runtime.agent_memory: document ids and namespaced ingest, the memory
// index and the memory records views on host records and payloads.
// IngestReport is a frozen dataclass whose to_dict hands out the report's own
// document dict. Standard input is read through the host's sys.stdin, in the
// host's configured text encoding.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_views.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/agent_memory.hpp"

namespace vesk::binding::agent_memory {
namespace {

namespace m = vesk::mirl;
namespace am = vesk::agent_memory;

// Exposes the core agent memory functions to the host as vesk_runtime.agent_memory. Most entries
// follow one path: host arguments become core values, the core function runs, and its result is
// turned back into host objects. The host lock is released only around namespacing a batch and
// reading a file, where the core works on C++ values alone. IngestReport is the exception, being a
// class built by the host's dataclasses module with report_to_dict attached as its method.
py::dict report_to_dict(py::handle self) {
  py::dict out;
  out["document"] = self.attr("document");
  out["stored_ids"] = py::list(self.attr("stored_ids"));
  return out;
}

void bind(py::module_& root) {
  auto mod = submodule(root, "agent_memory");

  // The builder captures the module by value, so it holds its own reference and stays usable after
  // bind has returned.
  lazy_class(mod, "IngestReport", [mod]() {
    // The field types are given as strings, which make_dataclass keeps as annotations without
    // evaluating them, so names like Any need not be imported.
    py::list fields;
    fields.append(py::make_tuple("document", "dict[str, Any]"));
    fields.append(py::make_tuple("stored_ids", "list[str]"));
    py::object report = py::module_::import("dataclasses")
                            .attr("make_dataclass")("IngestReport", fields, py::arg("frozen") = true,
                                                    py::arg("module") = mod.attr("__name__"));
    // Frozen blocks assignment on instances, not on the class, so the method can still be attached
    // after the class is made.
    report.attr("to_dict") = py::cpp_function(&report_to_dict, py::name("to_dict"), py::is_method(report));
    return report;
  });
  // The length is passed explicitly, so the conversion does not rely on a terminating zero.
  mod.attr("MEMORY_INDEX_HINT") = py::str(am::MEMORY_INDEX_HINT.data(), am::MEMORY_INDEX_HINT.size());

  mod.def(
      "source_hash", [](py::handle text) { return utf8_to_str(am::source_hash(views::text_argument("text", text))); },
      py::arg("text"), "SHA-256 of the UTF-8 text, 64 lower-case hex digits.");
  mod.def(
      "stable_document_id",
      [](py::handle source_ref, py::handle text) {
        return utf8_to_str(am::stable_document_id(views::text_argument("source_ref", source_ref),
                                                  views::text_argument("text", text)));
      },
      py::arg("source_ref"), py::arg("text"), "\"doc:\" and 16 hex digits, a function of the source and the text.");
  mod.def(
      "_document_record_id",
      [](py::handle record_id, py::handle suffix) {
        return utf8_to_str(
            am::_document_record_id(views::text_argument("record_id", record_id), views::text_argument("suffix", suffix)));
      },
      py::arg("record_id"), py::arg("suffix"));
  mod.def(
      "_rewrite_refs",
      [](py::handle value, py::handle id_map) {
        return to_python(am::_rewrite_refs(from_python(value), views::text_map_from_python(id_map)));
      },
      py::arg("value"), py::arg("id_map"));
  mod.def(
      "namespace_ingest_batch",
      [](py::handle batch, py::handle document_id) {
        // Both arguments are converted while the host lock is held, since conversion reads host
        // objects. What the core call then sees is plain C++ data.
        const m::IRBatch core = mirl::batch_from_python(batch);
        const std::string doc = views::text_argument("document_id", document_id);
        m::IRBatch out;
        {
          // The lock is released for this block only. The result is declared outside it, so it
          // survives the block and is converted to host objects once the lock is held again.
          py::gil_scoped_release release;
          out = am::namespace_ingest_batch(core, doc);
        }
        return mirl::batch_to_python(std::move(out));
      },
      py::arg("batch"), py::arg("document_id"),
      "A new IRBatch whose record ids carry the document's suffix, references between them rewritten.");
  mod.def(
      "read_path_text",
      [](py::handle path) {
        // os.fspath accepts a string or a path object and raises TypeError for anything else, such
        // as an open file or an integer.
        const std::string p = str_to_utf8(py::module_::import("os").attr("fspath")(path));
        // Only the exact text "-" selects standard input; the string "./-" reads a file of that
        // name.
        if (p == "-") {
          // This text is already decoded by the host, so it skips the UTF-8 step below. Every read
          // from standard input gets the same source reference, which leaves the text as the only
          // thing that can tell such documents apart.
          py::object text = py::module_::import("sys").attr("stdin").attr("read")();
          return py::make_tuple(text, "stdin://vesk");
        }
        std::string bytes;
        {
          // The file is read without the host lock, so other host threads can run during slow I/O.
          // Decoding creates a host object and therefore waits until this block has closed.
          py::gil_scoped_release release;
          bytes = am::_read_file_bytes(p);
        }
        // The host's strict decoder, so a bad byte raises the host's UnicodeDecodeError.
        PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
        // A null result means the decoder has set a host error; throwing at once carries that
        // error to the caller before another host call can disturb it.
        if (text == nullptr) throw py::error_already_set();
        // The decoder returned a new reference, so it is stolen rather than borrowed; borrowing
        // would add a second count and leak the string.
        return py::make_tuple(py::reinterpret_steal<py::object>(text), utf8_to_str(am::_source_ref_of_path(p)));
      },
      py::arg("path"), "(text, source_ref) of a UTF-8 file, or of standard input for \"-\".");

  mod.def(
      "_record_summary", [](py::handle record) { return utf8_to_str(am::_record_summary(mirl::record_from_python(record))); },
      py::arg("record"));
  mod.def(
      "compact_memory_index",
      [](py::handle records, py::handle query, py::handle scores) {
        // Omitted scores arrive as None and are converted like any other value, so the core
        // decides what missing scores mean.
        return to_python(am::compact_memory_index(mirl::records_from_python(records), from_python(query),
                                                  from_python(scores)));
      },
      py::arg("records"), py::arg("query"), py::arg("scores") = py::none(),
      "{\"query\", \"results\", \"next\"}: one compact item per record, in order.");
  // Takes plain payload data rather than records, so records have to go through
  // compact_memory_index first.
  mod.def(
      "render_memory_index", [](py::handle payload) { return utf8_to_str(am::render_memory_index(from_python(payload))); },
      py::arg("payload"));
  mod.def(
      "full_memory_records",
      [](py::handle records) { return to_python(am::full_memory_records(mirl::records_from_python(records))); },
      py::arg("records"));
  mod.def(
      "render_memory_records",
      [](py::handle payload) { return utf8_to_str(am::render_memory_records(from_python(payload))); },
      py::arg("payload"));
  mod.def(
      "neighbor_timeline",
      [](py::handle batch, py::handle record_ids) {
        std::vector<std::string> ids;
        // Ids keep the caller's order and duplicates are not removed. A bare string is also
        // iterable and would be split, "ab" giving "a" and "b", so a single id must be wrapped in
        // a list.
        for (py::handle id : py::reinterpret_borrow<py::iterable>(record_ids)) {
          ids.push_back(views::text_argument("record_ids", id));
        }
        return to_python(am::neighbor_timeline(mirl::batch_from_python(batch), ids));
      },
      py::arg("batch"), py::arg("record_ids"));
}

}  // namespace
}  // namespace vesk::binding::agent_memory

VESK_BINDING("agent_memory", vesk::binding::agent_memory::bind);
