// vesk_runtime.pool: ConnectionPool over host connection objects (anything
// with execute, rollback and close, such as sqlite3.Connection), and the
// host view of a store's own pool.
//
// Lock order: the pool's mutex, then the GIL. The pool calls the host
// factory under its mutex, so every entry from the host releases the GIL
// before it can wait for that mutex (checkout, the end of a checkout's
// scope, stats, close, and the destructors of the host objects).
#include <optional>

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/storage/pool.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::pool {
namespace {

namespace core = vesk::pool;

// A host object that may be dropped without the GIL held.
struct HostRef {
  py::object obj;
  ~HostRef() {
    if (!Py_IsInitialized()) {
      obj.release();
      return;
    }
    py::gil_scoped_acquire gil;
    obj = py::object();
  }
};

// A lent host connection.
class HostConnection final : public core::PooledConnection {
 public:
  explicit HostConnection(py::object conn) : ref_{std::move(conn)} {}
  void validate() override {
    py::gil_scoped_acquire gil;
    ref_.obj.attr("execute")("select 1");
  }
  void rollback() override {
    py::gil_scoped_acquire gil;
    try {
      ref_.obj.attr("rollback")();
    } catch (py::error_already_set& e) {
      if (e.matches(py::module_::import("sqlite3").attr("Error"))) {
        throw vesk::py::SqliteError(py::cast<std::string>(py::str(e.value())));
      }
      throw;
    }
  }
  void close() override {
    py::gil_scoped_acquire gil;
    ref_.obj.attr("close")();
  }
  const py::object& object() const noexcept { return ref_.obj; }

 private:
  HostRef ref_;
};

// The host ConnectionPool: the core pool and the values it was made with,
// as the host gave them.
struct HostPool {
  HostPool(std::shared_ptr<core::ConnectionPool> p, py::object size, py::object idle, py::object checkout)
      : pool(std::move(p)), pool_size(std::move(size)), idle_timeout(std::move(idle)), checkout_timeout(std::move(checkout)) {}
  HostPool(HostPool&&) = default;
  HostPool(const HostPool&) = default;
  std::shared_ptr<core::ConnectionPool> pool;
  py::object pool_size, idle_timeout, checkout_timeout;
  ~HostPool() {
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    py::gil_scoped_release nogil;  // the last reference may close the pool
    pool.reset();
  }
};

// The scoped checkout of the host: `with pool.checkout() as conn:`.
struct HostCheckout {
  explicit HostCheckout(std::shared_ptr<core::ConnectionPool> p) : pool(std::move(p)) {}
  HostCheckout(HostCheckout&&) = default;
  std::shared_ptr<core::ConnectionPool> pool;
  std::optional<core::Checkout> lease;
  void end() {
    py::gil_scoped_release nogil;
    lease.reset();
  }
  ~HostCheckout() {
    if (lease && Py_IsInitialized() && PyGILState_Check()) end();
  }
};

py::object number_object(double v) {
  if (v == static_cast<double>(static_cast<long long>(v))) return py::int_(static_cast<long long>(v));
  return py::float_(v);
}

void bind(py::module_& root) {
  auto mod = submodule(root, "pool");

  py::class_<HostCheckout>(mod, "_Checkout")
      .def("__enter__",
           [](HostCheckout& self) -> py::object {
             if (self.lease) throw vesk::py::RuntimeError("checkout scope already entered");
             {
               py::gil_scoped_release nogil;
               self.lease.emplace(self.pool->checkout());
             }
             if (auto* host = dynamic_cast<HostConnection*>(&self.lease->connection())) return host->object();
             self.end();
             throw vesk::py::TypeError("this pool lends native connections, not host objects");
           })
      .def("__exit__",
           [](HostCheckout& self, py::handle, py::handle, py::handle) {
             self.end();
             return false;  // a failure inside the scope passes on
           });

  py::class_<HostPool>(mod, "ConnectionPool",
                       "A bounded set of open connections made by `connect_factory`, lent one at a time by "
                       "`checkout()`. Safe to share between threads.")
      .def(py::init([](py::object factory, py::object pool_size, py::object idle_timeout, py::object checkout_timeout) {
             if (PyBool_Check(pool_size.ptr()) == 0 && PyLong_Check(pool_size.ptr()) == 0) {
               throw vesk::py::TypeError("pool_size must be an integer, not " + py_type_name(pool_size));
             }
             const auto size = int64_of(pool_size);
             const double idle = py::cast<double>(py::float_(idle_timeout));
             const double checkout = py::cast<double>(py::float_(checkout_timeout));
             auto ref = std::make_shared<HostRef>();
             ref->obj = factory;
             auto pool = core::ConnectionPool::create(
                 [ref]() -> std::unique_ptr<core::PooledConnection> {
                   py::gil_scoped_acquire gil;
                   return std::make_unique<HostConnection>(ref->obj());
                 },
                 size, idle, checkout);
             pool->set_checkout_timeout_text(py::cast<std::string>(py::str(checkout_timeout)));
             return HostPool{std::move(pool), pool_size, idle_timeout, checkout_timeout};
           }),
           py::arg("connect_factory"), py::arg("pool_size") = 5, py::arg("idle_timeout") = 300,
           py::arg("checkout_timeout") = 5)
      .def_readonly("pool_size", &HostPool::pool_size)
      .def_readonly("idle_timeout", &HostPool::idle_timeout)
      .def_readonly("checkout_timeout", &HostPool::checkout_timeout)
      .def_property_readonly("_active_count", [](HostPool& self) {
        py::gil_scoped_release nogil;
        return self.pool->active_count();
      })
      .def_property_readonly("_closed", [](HostPool& self) { return self.pool->closed(); })
      .def(
          "checkout", [](HostPool& self) { return HostCheckout(self.pool); },
          "A scope that holds one connection: `with pool.checkout() as conn:`. Entering fails with RuntimeError "
          "\"ConnectionPool is closed\" or TimeoutError; leaving rolls the connection back and returns it.")
      .def(
          "stats",
          [](HostPool& self) {
            vesk::py::Value s;
            {
              py::gil_scoped_release nogil;
              s = self.pool->stats();
            }
            return to_python(s);
          },
          "{'pool_size', 'active_connections', 'idle_connections', 'closed'}.")
      .def(
          "close",
          [](HostPool& self) {
            py::gil_scoped_release nogil;
            self.pool->close();
          },
          "Closes every idle connection and refuses later checkouts; lent connections close when returned.");
}

}  // namespace

py::object pool_to_python(std::shared_ptr<vesk::pool::ConnectionPool> pool) {
  HostPool view{pool, py::int_(pool->pool_size()), number_object(pool->idle_timeout()),
                number_object(pool->checkout_timeout())};
  return py::cast(std::move(view));
}

VESK_BINDING("pool", bind);

}  // namespace vesk::binding::pool
