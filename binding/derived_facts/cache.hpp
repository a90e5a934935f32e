// The extraction cache's Python classes (CachedExtractor, ScopedCachedExtractor)
// and the payload forms of cached extractions.
#pragma once

#include <pybind11/pybind11.h>

#include "vesk_runtime/py/value.hpp"

namespace vesk::binding::derived_fact_context {

namespace py = pybind11;

// The extractor's config_metadata() as a plain JSON map with sorted keys.
vesk::py::Value extractor_metadata(py::handle extractor);

void bind_cache(py::module_& m);

}  // namespace vesk::binding::derived_fact_context
