// What other binding files share of vesk_runtime.workspace.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vesk_runtime/storage/sqlite_db.hpp"
#include "vesk_runtime/workspace.hpp"

namespace vesk::binding::workspace {

namespace py = pybind11;

// A workspace event type as given; a value that is not a str is refused with
// the event-type ValueError, showing its repr.
std::string workspace_event_type_arg(py::handle obj);

// The writers' arguments from host values (texts checked, maps converted).
vesk::workspace::RunRequest run_request_from_python(py::handle run_id, py::handle ns, py::handle scope, py::handle agent_id,
                                              py::handle model, py::handle provider, py::handle metadata,
                                              py::handle created_at);
// Any row whose columns are reached by name (sqlite3.Row through keys(), or
// a mapping) as a core row: None, int, float and str kept, anything else as
// its str().
vesk::sqlite::Row row_from_python(py::handle row);

vesk::workspace::EventRequest event_request_from_python(py::handle run_id, py::handle event_type, py::handle payload,
                                                  py::handle created_at, py::handle agent_id);

}  // namespace vesk::binding::workspace
