// vesk_runtime.context_views: context view payloads and their pretty
// rendering. The enriched payload is a shallow copy made on the host side, so
// its values (and the records and pack outputs) are the payload's own
// objects; the computed outputs are built in the core from a converted copy.
#include <pybind11/stl.h>

#include "binding/bind_views.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/context_views.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::context_views {
namespace {

namespace cv = vesk::context_views;

// Registers the context view functions on a host submodule and carries payloads between host and
// core. A requested view takes one of two routes in context_output: a lookup in the payload dict,
// or a conversion to a core value, a core computation and a conversion back. build_context_payload
// runs that choice first and then joins its result with a copy of the payload's top level. The
// other functions wrap single core steps and share no state.
bool is_view(py::handle view, const char* name) {
  // The type check comes first, so a view such as None or an int simply matches no name and never
  // reaches the text conversion.
  return PyUnicode_Check(view.ptr()) && str_to_utf8(view) == name;
}

// Calls the host dict's own get, so an override in a dict subclass is honoured. A key that is
// present with the value None gives None, not the fallback. Any payload that is not a dict raises
// TypeError, worded like a failed attribute lookup.
py::object mapping_get(py::handle payload, const char* key, py::object fallback) {
  if (!PyDict_Check(payload.ptr())) {
    throw vesk::py::TypeError(std::string("'") + py_type_name(payload) + "' object has no attribute 'get'");
  }
  return py::reinterpret_borrow<py::dict>(payload).attr("get")(key, fallback);
}

// An unknown view is not an error: everything that matches no earlier name, "pack" included, ends
// at the last line. The view "other" thus gives the payload's "pack" value, or a new empty dict
// when there is none.
py::object context_output(py::handle payload, py::handle view) {
  if (is_view(view, "records")) return mapping_get(payload, "records", py::list());
  if (is_view(view, "prompt") || is_view(view, "evidence") || is_view(view, "summary")) {
    return to_python(cv::_build_context_output(from_python(payload), from_python(view)));
  }
  return mapping_get(payload, "pack", py::dict());
}

void bind(py::module_& root) {
  auto mod = submodule(root, "context_views");
  py::list views;
  for (auto v : cv::CONTEXT_VIEWS) views.append(py::str(v.data(), v.size()));
  // This list is a host copy. Appending to it does not teach context_output a new view, since that
  // compares against its own literals.
  mod.attr("CONTEXT_VIEWS") = views;

  mod.def(
      "build_context_payload",
      [](py::handle payload, py::handle view) {
        // The output is computed from the payload as it was given. Keys "view" and "output" that
        // it already holds are still visible at this point and are replaced only in the copy.
        py::object output = context_output(payload, view);
        // dict(payload): a new dict, never the payload itself.
        py::dict out = py::reinterpret_steal<py::dict>(PyDict_New());
        // A nonzero result means the host error is already set, so it is rethrown as it stands.
        if (PyDict_Update(out.ptr(), payload.ptr()) != 0) throw py::error_already_set();
        out["view"] = view;
        out["output"] = output;
        return out;
      },
      py::arg("payload"), py::arg("view"),
      "A shallow copy of the payload with \"view\" and \"output\" set; the input is not changed.");
  mod.def("_build_context_output", &context_output, py::arg("payload"), py::arg("view"));
  mod.def(
      "_build_prompt_text", [](py::handle payload) { return utf8_to_str(cv::_build_prompt_text(from_python(payload))); },
      py::arg("payload"));
  mod.def(
      "_build_evidence_rows", [](py::handle payload) { return to_python(cv::_build_evidence_rows(from_python(payload))); },
      py::arg("payload"));
  mod.def(
      "_build_summary", [](py::handle payload) { return to_python(cv::_build_summary(from_python(payload))); },
      py::arg("payload"));
  mod.def(
      "_record_signal",
      [](py::handle record, py::handle ent_label) {
        // The map has to be a named local because the core takes a pointer to it. Null says that
        // no labels were given, which stays distinct from an empty map.
        const vesk::py::OrderedTextMap labels = views::text_map_from_python(ent_label);
        return utf8_to_str(cv::_record_signal(from_python(record), ent_label.is_none() ? nullptr : &labels));
      },
      py::arg("record"), py::arg("ent_label") = py::none());
  mod.def(
      "_format_sources", [](py::handle sources) { return utf8_to_str(cv::_format_sources(from_python(sources))); },
      py::arg("sources"));
  mod.def(
      "_format_counter", [](py::handle counter) { return utf8_to_str(cv::_format_counter(from_python(counter))); },
      py::arg("counter"));
  mod.def(
      "render_context_pretty",
      [](py::handle payload) { return utf8_to_str(cv::render_context_pretty(from_python(payload))); },
      py::arg("payload"), "The readable text of an enriched context payload.");
}

}  // namespace
}  // namespace vesk::binding::context_views

VESK_BINDING("context_views", vesk::binding::context_views::bind);
