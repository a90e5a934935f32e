// A host object as the compiler's model extractor: any object with
// extract(text), and optionally extract_sentence_facts(text, speaker=...),
// config_metadata() and a config_fingerprint text. Every call takes the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vesk_runtime/extraction/model_road.hpp"

namespace vesk::binding::extraction {

namespace py = pybind11;

// Nothing for None; TypeError for an object without a callable extract.
std::shared_ptr<vesk::extraction::ModelExtractor> host_extractor(py::handle obj);

}  // namespace vesk::binding::extraction
