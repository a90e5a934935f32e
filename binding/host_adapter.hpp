// Vector back ends given by host code: a native adapter object as it is, or
// any object with the adapter's members wrapped behind the core interface.
#pragma once

#include <pybind11/pybind11.h>

#include "vesk_runtime/vector_adapters.hpp"

namespace vesk::binding::vector_adapters {

namespace py = pybind11;

// A native adapter's own core object, or a wrapper that calls the host
// object's `index_records`, `search` (with `scope` only when its signature
// takes one, as search_vector_adapter decides) and, where present and
// callable, `check_ready`, `stale_records` and `sync_boundaries`, with the
// GIL taken for each call. Its `name` is read on every use ("unknown" when
// absent).
vesk::vector_adapters::AdapterPtr adapter_from_python(py::handle obj);
// The host object behind an adapter: the wrapped object itself, or the
// native adapter's Python object.
py::object adapter_to_python(const vesk::vector_adapters::AdapterPtr& adapter);

}  // namespace vesk::binding::vector_adapters
