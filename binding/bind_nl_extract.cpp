// vesk_runtime.nl_extract: the span grounding rules of claim extraction and
// the GroundedSpan record they return. Spans passed in are read by attribute
// (field, text, start, end), so any object of that shape is accepted.
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/nl_extract.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::binding::nl_extract {
namespace {

namespace core = vesk::nl_extract;

std::optional<std::string> text_or_none(py::handle value) {
  if (!py::isinstance<py::str>(value)) return std::nullopt;
  return str_to_utf8(value);
}

core::GroundedSpan span_from_python(py::handle obj) {
  if (py::isinstance<core::GroundedSpan>(obj)) return obj.cast<core::GroundedSpan>();
  core::GroundedSpan span;
  py::object field = obj.attr("field");
  span.field = py::isinstance<py::str>(field) ? str_to_utf8(field) : std::string();
  span.text = str_to_utf8(obj.attr("text"));
  span.start = obj.attr("start").cast<long long>();
  span.end = obj.attr("end").cast<long long>();
  return span;
}

py::tuple spans_to_tuple(const std::vector<core::GroundedSpan>& spans) {
  py::tuple out(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) out[i] = py::cast(spans[i]);
  return out;
}

std::string span_repr(const core::GroundedSpan& s) {
  return "GroundedSpan(field=" + vesk::py::repr_str(s.field) + ", text=" + vesk::py::repr_str(s.text) +
         ", start=" + std::to_string(s.start) + ", end=" + std::to_string(s.end) + ")";
}

void bind(py::module_& root) {
  auto m = submodule(root, "nl_extract");

  py::class_<core::GroundedSpan>(m, "GroundedSpan",
                                 "One verbatim stretch of a source text: the label of the reply member it grounds, "
                                 "the source's own characters and their code-point offsets (end exclusive). "
                                 "Immutable; equal and hashed by value.")
      .def(py::init([](std::string field, std::string text, long long start, long long end) {
             return core::GroundedSpan{std::move(field), std::move(text), start, end};
           }),
           py::arg("field"), py::arg("text"), py::arg("start"), py::arg("end"))
      .def_readonly("field", &core::GroundedSpan::field)
      .def_readonly("text", &core::GroundedSpan::text)
      .def_readonly("start", &core::GroundedSpan::start)
      .def_readonly("end", &core::GroundedSpan::end)
      .def("__eq__",
           [](const core::GroundedSpan& a, py::handle b) -> py::object {
             if (!py::isinstance<core::GroundedSpan>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<core::GroundedSpan>());
           })
      .def("__hash__",
           [](const core::GroundedSpan& s) {
             return py::hash(py::make_tuple(utf8_to_str(s.field), utf8_to_str(s.text), s.start, s.end));
           })
      .def("__repr__", &span_repr)
      .def("__setattr__", [](py::handle, py::handle name, py::handle) {
        throw py::attribute_error("cannot assign to field " + vesk::py::repr_str(str_to_utf8(py::str(name))));
      });

  m.def(
      "_word_internal_delimiter",
      [](const std::string& text, long long start, long long end) {
        return core::word_internal_delimiter(text, start, end);
      },
      py::arg("text"), py::arg("start"), py::arg("end"),
      "Whether [start, end) of text sits inside a word: the characters just before and just after it are both "
      "alphanumeric.");
  m.def(
      "_has_quote_delimiter",
      [](const std::string& text, long long start, long long end) {
        return core::has_quote_delimiter(text, start, end);
      },
      py::arg("text"), py::arg("start"), py::arg("end"),
      "Whether [start, end) of text holds a quotation mark (word-internal apostrophes and backtick runs excepted).");
  m.def(
      "_whitespace_only", [](const std::string& value) { return core::whitespace_only(value); }, py::arg("value"),
      "Whether value is empty or white space only.");
  m.def(
      "_terminal_suffix_only", [](const std::string& value) { return core::terminal_suffix_only(value); },
      py::arg("value"), "Whether every character of value is white space, '.', '!' or '?'.");
  m.def(
      "_contiguous_source_spans",
      [](py::handle value, const std::string& source, const std::string& field, long long max_matches) {
        std::optional<std::string> text = text_or_none(value);
        if (!text) return py::tuple();
        std::vector<core::GroundedSpan> spans;
        {
          py::gil_scoped_release release;
          spans = core::contiguous_source_spans(*text, source, field, max_matches);
        }
        return spans_to_tuple(spans);
      },
      py::arg("value"), py::arg("source"), py::arg("field"), py::kw_only(),
      py::arg("max_matches") = core::kMaxSpanMatches,
      "Every verbatim, word-bounded, case-insensitive occurrence of value in source, as a tuple of GroundedSpan "
      "in source order (at most max_matches). A value that is not a str, or is blank, gives ().");
  m.def(
      "_contiguous_source_span",
      [](py::handle value, const std::string& source, const std::string& field) -> py::object {
        std::optional<std::string> text = text_or_none(value);
        if (!text) return py::none();
        std::optional<core::GroundedSpan> span = core::contiguous_source_span(*text, source, field);
        if (!span) return py::none();
        return py::cast(*span);
      },
      py::arg("value"), py::arg("source"), py::kw_only(), py::arg("field"),
      "The leftmost verbatim occurrence of value in source as a GroundedSpan, or None.");
  m.def(
      "clause_window",
      [](const std::string& source, long long subject_start, long long obj_end) {
        return core::clause_window(source, subject_start, obj_end);
      },
      py::arg("source"), py::arg("subject_start"), py::arg("obj_end"),
      "The (start, end) bounds of the clause around subject_start..obj_end.");
  m.def(
      "_inside_direct_speech_quotes",
      [](const std::string& text, long long offset) { return core::inside_direct_speech_quotes(text, offset); },
      py::arg("text"), py::arg("offset"), "Whether offset lies inside a quotation opened before it.");
  m.def(
      "_required_field_is_safe", [](py::handle span) { return core::required_field_is_safe(span_from_python(span)); },
      py::arg("span"),
      "Whether one required span holds no clause boundary, no quotation mark and, as a subject, no hedge opening.");
  m.def(
      "grounded_sro_is_coherent",
      [](const std::string& source, py::handle subject, py::handle relation, py::handle obj, long long evidence_start,
         std::optional<long long> evidence_end, py::handle require_complete_clause,
         std::optional<long long> allowed_prefix_end) {
        const bool complete = py::bool_(py::reinterpret_borrow<py::object>(require_complete_clause));
        const core::GroundedSpan s = span_from_python(subject);
        const core::GroundedSpan r = span_from_python(relation);
        const core::GroundedSpan o = span_from_python(obj);
        return core::grounded_sro_is_coherent(source, s, r, o, evidence_start, evidence_end, complete,
                                              allowed_prefix_end);
      },
      py::arg("source"), py::arg("subject"), py::arg("relation"), py::arg("obj"), py::kw_only(),
      py::arg("evidence_start") = 0, py::arg("evidence_end") = py::none(),
      py::arg("require_complete_clause") = false, py::arg("allowed_prefix_end") = py::none(),
      "Whether subject, relation and obj form one plain clause of source inside the evidence window.");
  m.def(
      "_coherent_required_spans",
      [](py::handle item, const std::string& source) -> py::object {
        if (!py::isinstance<py::dict>(item)) return py::none();
        py::dict d = py::reinterpret_borrow<py::dict>(item);
        auto get = [&](const char* key) -> std::optional<std::string> {
          if (!d.contains(key)) return std::nullopt;
          return text_or_none(d[key]);
        };
        const std::optional<std::string> subject = get("subject");
        const std::optional<std::string> relation = get("relation");
        const std::optional<std::string> object = get("object");
        std::optional<core::SroSpans> best;
        {
          py::gil_scoped_release release;
          best = core::coherent_required_spans(subject, relation, object, source);
        }
        if (!best) return py::none();
        return py::make_tuple(best->subject, best->relation, best->obj);
      },
      py::arg("item"), py::arg("source"),
      "The tightest coherent (subject, relation, object) spans of one model claim in source, or None.");
}

}  // namespace
}  // namespace vesk::binding::nl_extract

VESK_BINDING("nl_extract", vesk::binding::nl_extract::bind);
