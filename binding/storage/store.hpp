// Host-side pieces of the record store shared with the runtime's binding.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::binding::storage {

namespace py = pybind11;

// The host SQLiteStore object of a core store (the same object for the same store).
py::object store_to_python(const std::shared_ptr<vesk::storage::SQLiteStore>& store);

// Mirrors the store's entity redirects (a claim's subject, a relation's src
// and dst) from the written core records onto the host records at the same
// positions, changing only values that differ.
void write_back(const py::list& host_records, const std::vector<vesk::mirl::MIRLRecord>& records);

// A statement parameter as the host's sqlite3 module binds it (None, bool,
// int, float, str, bytes); anything else raises SqliteProgrammingError
// "Error binding parameter N: type 'X' is not supported".
vesk::sqlite::SqlValue sql_param(py::handle obj, int number);
// The host's truth of an object.
bool truth(py::handle obj);
// Runs f with the GIL released and returns its result.
template <class F>
auto nogil(F&& f) {
  py::gil_scoped_release release;
  return f();
}
// Adds the artifact, projection, benchmark-run, surface-registry and
// learning-log methods to the module's SQLiteStore (binding/storage/artifacts.cpp).
void bind_store_artifacts(py::module_& mod);

}  // namespace vesk::binding::storage
