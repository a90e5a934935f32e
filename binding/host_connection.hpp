// Core connections over host sqlite3.Connection objects, for the functions
// of the surface that take the caller's connection (such as
// SQLiteStore._connect() returns). The host's own database handle is used,
// inside its open transaction and with the GIL held, so the caller commits as
// with any statement it runs itself.
#pragma once

#include <pybind11/pybind11.h>

#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::binding {

namespace py = pybind11;

// Anything but an open sqlite3.Connection raises TypeError (or
// sqlite3.ProgrammingError for a closed one). The host object must outlive
// the returned wrapper.
vesk::sqlite::Connection borrow_host_connection(py::handle connection);

}  // namespace vesk::binding
