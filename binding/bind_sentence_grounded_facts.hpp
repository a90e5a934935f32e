// Conversions shared by the sentence-fact and multi-speaker-fact modules.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"

namespace vesk::binding::sentence_grounded_facts {

namespace py = pybind11;

// [str, ...], each decoded as utf8_to_str does.
py::list texts_to_python(const std::vector<std::string>& texts);
// [(sentence, start, end), ...]
py::list spans_to_python(const std::vector<vesk::sentence_grounded_facts::SentenceSpan>& spans);

// The two members of a reply item that the validators read, as a Value: a
// non-mapping becomes a list; a fact that is not text and an index that is
// neither an int nor a bool become values of the wrong type.
vesk::py::Value reply_item(py::handle item);

// A SentenceGroundedFact instance, or None.
py::object fact_to_python(const std::optional<vesk::sentence_grounded_facts::SentenceGroundedFact>& fact);
// (fact or None, reason or None)
py::tuple verdict_to_python(const vesk::sentence_grounded_facts::FactVerdict& verdict);

}  // namespace vesk::binding::sentence_grounded_facts
