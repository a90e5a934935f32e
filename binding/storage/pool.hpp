// Host-side view of a ConnectionPool, for the binding files that hand one out
// (the store's `_pool`). Requires the "pool" binder to have run, which the
// package import guarantees before any call.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vesk_runtime/storage/pool.hpp"

namespace vesk::binding::pool {

namespace py = pybind11;

// A host ConnectionPool object over an existing core pool; its `pool_size`,
// `idle_timeout` and `checkout_timeout` read the core pool's values.
py::object pool_to_python(std::shared_ptr<vesk::pool::ConnectionPool> pool);

}  // namespace vesk::binding::pool
