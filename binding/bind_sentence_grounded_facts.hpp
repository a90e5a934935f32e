// Conversion of sentence spans to the Python form the segmentation functions
// return: a list of (text, start, end) tuples.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "vesk_runtime/sentence_grounded_facts.hpp"

namespace vesk::binding::sentence_grounded_facts {

pybind11::list spans_to_python(const std::vector<vesk::sentence_grounded_facts::SentenceSpan>& spans);

}  // namespace vesk::binding::sentence_grounded_facts
