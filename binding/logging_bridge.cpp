// The log sink used inside the host: each record goes to
// logging.getLogger(name).log(level, format, *args), so Python formats it
// lazily and the host's handlers and levels decide what is shown.
#include "binding/logging_bridge.hpp"

#include <pybind11/pybind11.h>

#include "binding/convert.hpp"
#include "vesk_runtime/py/log.hpp"

namespace vesk::binding {
namespace {

namespace py = pybind11;

class PythonLogSink : public vesk::py::LogSink {
 public:
  bool enabled(const std::string& logger, vesk::py::LogLevel level) override {
    if (!Py_IsInitialized()) return false;
    py::gil_scoped_acquire gil;
    try {
      return py::cast<bool>(get(logger).attr("isEnabledFor")(static_cast<int>(level)));
    } catch (py::error_already_set&) {
      return false;
    }
  }

  void emit(const std::string& logger, vesk::py::LogLevel level, const std::string& format,
            const std::vector<vesk::py::Value>& args) override {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    try {
      py::tuple pargs(args.size() + 2);
      pargs[0] = static_cast<int>(level);
      pargs[1] = utf8_to_str(format);
      for (std::size_t i = 0; i < args.size(); ++i) pargs[i + 2] = to_python(args[i]);
      get(logger).attr("log")(*pargs);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("vesk_runtime logging");
    }
  }

 private:
  static py::object get(const std::string& name) {
    return py::module_::import("logging").attr("getLogger")(name);
  }
};

}  // namespace

void install_logging_bridge() { vesk::py::set_log_sink(std::make_shared<PythonLogSink>()); }

}  // namespace vesk::binding
