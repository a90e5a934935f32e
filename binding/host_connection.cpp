// Borrowed core connections over host sqlite3.Connection objects.
#include "binding/host_connection.hpp"

#include <sqlite3.h>

#include "binding/convert.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding {
namespace {

// The layout CPython 3.12 gives sqlite3.Connection objects: the database
// handle follows the object header.
struct HostConnection {
  PyObject_HEAD
  sqlite3* db;
};

}  // namespace

vesk::sqlite::Connection borrow_host_connection(py::handle connection) {
  py::object cls = py::module_::import("sqlite3").attr("Connection");
  if (!py::isinstance(connection, cls)) {
    throw vesk::py::TypeError("connection must be a sqlite3.Connection, not " + py_type_name(connection));
  }
  sqlite3* db = reinterpret_cast<HostConnection*>(connection.ptr())->db;
  if (!db) throw vesk::py::SqliteProgrammingError("Cannot operate on a closed database.");
  return vesk::sqlite::Connection::borrow(db);
}

}  // namespace vesk::binding
