// The host class of the BM25 index, for binding files that accept one.
#pragma once

#include <pybind11/pybind11.h>

#include "vesk_runtime/bm25.hpp"

namespace vesk::binding::bm25 {

namespace py = pybind11;

// The core index behind a host BM25Index, or null for any other object.
const vesk::bm25::BM25Index* index_of(py::handle obj);
// A score map as a new dict, in its order.
py::dict scores_to_python(const vesk::bm25::ScoreMap& scores);

}  // namespace vesk::binding::bm25
