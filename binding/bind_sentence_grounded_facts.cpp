// vesk_runtime.sentence_grounded_facts: sentence segmentation of chat turns.
#include <pybind11/stl.h>

#include "binding/bind_sentence_grounded_facts.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/sentence_grounded_facts.hpp"

namespace vesk::binding::sentence_grounded_facts {

namespace core = vesk::sentence_grounded_facts;

py::list spans_to_python(const std::vector<core::SentenceSpan>& spans) {
  py::list out;
  for (const core::SentenceSpan& s : spans) out.append(py::make_tuple(utf8_to_str(s.text), s.start, s.end));
  return out;
}

namespace {

void bind(py::module_& root) {
  auto m = submodule(root, "sentence_grounded_facts");
  m.def(
      "_segment_sentences",
      [](const std::string& text) { return spans_to_python(core::segment_sentences(text)); },
      py::arg("text"),
      "The (sentence, start, end) spans of text in order: cut after runs of '.', '?', '!' followed by white space "
      "or the end, trimmed, keeping segments with an ASCII letter or digit.");
}

}  // namespace
}  // namespace vesk::binding::sentence_grounded_facts

VESK_BINDING("sentence_grounded_facts", vesk::binding::sentence_grounded_facts::bind);
