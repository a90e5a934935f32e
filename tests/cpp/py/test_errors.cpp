// The host's repr of errors: class names and arguments of the core's own
// classes, the OSError argument pair, names given for other modules' classes,
// and foreign errors through the installed describer.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "vesk_runtime/py/errors.hpp"

namespace {

namespace py = vesk::py;

// Keeps the static type of the argument as the type of the stored exception, so it suits errors
// whose class is known where the test is written.
template <class E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

// raise_os_error chooses the class from the error number at run time, so the error has to be
// thrown and caught to keep that class. The null return is reached only if nothing was thrown.
std::exception_ptr os_error(int err) {
  try {
    py::raise_os_error(err, "missing.txt");
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// A null class_name leaves the name to the exception itself, while a given one replaces it, as in
// the PostgresError row. The file name given to raise_os_error does not show in the repr. 42 has
// no message, so its argument list is empty.
TEST(ExceptionRepr, ClassNameAndArguments) {
  const struct {
    std::exception_ptr error;
    const char* class_name;
    std::string want;
  } cases[] = {
      {ptr(py::RuntimeError("embed boom")), nullptr, "RuntimeError('embed boom')"},
      {ptr(py::ValueError("it's bad")), nullptr, "ValueError(\"it's bad\")"},
      {ptr(py::KeyError("model")), nullptr, "KeyError('model')"},
      {ptr(py::SqliteOperationalError("database is locked")), nullptr, "OperationalError('database is locked')"},
      {ptr(py::ConnectionError("refused")), nullptr, "ConnectionError('refused')"},
      {os_error(ENOENT), nullptr, "FileNotFoundError(2, 'No such file or directory')"},
      {ptr(py::RuntimeError("no server")), "PostgresError", "PostgresError('no server')"},
      {ptr(std::logic_error("plain")), nullptr, "Exception('plain')"},
      {ptr(42), nullptr, "Exception()"},
  };
  for (const auto& c : cases) EXPECT_EQ(py::exception_repr(c.error, c.class_name), c.want);
}

TEST(ExceptionRepr, ForeignErrorsGoThroughTheDescriber) {
  // A describer answers with text or declines with nullopt. It must rethrow to learn the type, and
  // catches everything so that nothing escapes.
  py::set_foreign_exception_repr([](const std::exception_ptr& e) -> std::optional<std::string> {
    try {
      std::rethrow_exception(e);
    } catch (const std::logic_error& error) {
      return std::string("HostError('") + error.what() + "')";
    } catch (...) {
      return std::nullopt;
    }
  });
  EXPECT_EQ(py::exception_repr(ptr(std::logic_error("from host"))), "HostError('from host')");
  EXPECT_EQ(py::exception_repr(ptr(std::runtime_error("unknown"))), "Exception('unknown')");  // no answer
  EXPECT_EQ(py::exception_repr(ptr(py::ValueError("core"))), "ValueError('core')");          // never asked
  // The describer stays installed until replaced, so it is cleared here to keep it from later
  // tests.
  py::set_foreign_exception_repr(nullptr);
  EXPECT_EQ(py::exception_repr(ptr(std::logic_error("from host"))), "Exception('from host')");
}

}  // namespace
