// vesk_runtime.derived_fact_context: turn prefixes, first-person subjects and
// proposition segmentation of the derived-facts layer.
#include <pybind11/stl.h>

#include "binding/bind_sentence_grounded_facts.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/derived_fact_context.hpp"

namespace vesk::binding::derived_fact_context {
namespace {

namespace core = vesk::derived_fact_context;

// Exposes three text functions of the core, which share no state and can be called in any order.
// Host text crosses as UTF-8, and the answer comes back as an optional offset, a bool or converted
// spans. Parameters taken as plain handles accept any object, whereas those typed as std::string
// let pybind11 raise TypeError for an unsuitable one.
void bind(py::module_& root) {
  auto m = submodule(root, "derived_fact_context");
  m.def(
      "canonical_turn_prefix_end",
      [](const std::string& source_text, py::handle speaker, py::handle timestamp) -> std::optional<long long> {
        // Both parts must be str before they are converted. A timestamp of None therefore gives
        // None instead of an error.
        if (!py::isinstance<py::str>(speaker) || !py::isinstance<py::str>(timestamp)) return std::nullopt;
        return core::canonical_turn_prefix_end(source_text, str_to_utf8(speaker), str_to_utf8(timestamp));
      },
      py::arg("source_text"), py::arg("speaker"), py::arg("timestamp"),
      "The offset of a turn's body when source_text opens with the canonical prefix '[speaker timestamp]' "
      "followed by white space or the end; None otherwise.");
  m.def(
      "is_singular_first_person",
      [](py::handle value) {
        // The same leniency applies here: None or a number is answered with False.
        if (!py::isinstance<py::str>(value)) return false;
        return core::is_singular_first_person(str_to_utf8(value));
      },
      py::arg("value"), "Whether value, trimmed and case-folded, is i, me, my, mine or myself.");
  m.def(
      "segment_propositions",
      [](const std::string& text) {
        // The span converter belongs to sentence_grounded_facts, so a change to its output shape
        // also changes this result.
        return sentence_grounded_facts::spans_to_python(core::segment_propositions(text));
      },
      py::arg("text"), "The (proposition, start, end) triples of text in order, with code-point offsets.");
}

}  // namespace
}  // namespace vesk::binding::derived_fact_context

VESK_BINDING("derived_fact_context", vesk::binding::derived_fact_context::bind);
