// Date-time conversion between host datetime.datetime objects and the core's
// temporal::DateTime, for the binding files that take or return date-times.
#pragma once

#include <pybind11/pybind11.h>

#include "vesk_runtime/temporal.hpp"

namespace vesk::binding::temporal {

namespace py = pybind11;

// A datetime.datetime (naive or aware; the offset from utcoffset()) to the
// core value. Anything else raises TypeError naming `what`.
vesk::temporal::DateTime datetime_from_python(py::handle obj, const char* what);
// A new datetime.datetime: naive, or with datetime.timezone.utc for offset 0
// and a fixed datetime.timezone otherwise.
py::object datetime_to_python(const vesk::temporal::DateTime& value);

}  // namespace vesk::binding::temporal
