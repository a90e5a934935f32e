// Argument and result conversions shared by the bindings of the packing,
// symbol and memory-view modules (pack, symbols, agent_memory, context_views).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vesk_runtime/py/ordered_map.hpp"

namespace vesk::binding::views {

namespace py = pybind11;

// None -> nullopt, a str -> its text; anything else raises TypeError naming `what`.
std::optional<std::string> optional_text(const char* what, py::handle obj);
// A str argument; anything else raises TypeError naming `what`.
std::string text_argument(const char* what, py::handle obj);
// An int argument (a bool is refused, as is every other type), with TypeError naming `what`.
std::int64_t int_argument(const char* what, py::handle obj);
// A new dict of the pairs, in order.
py::dict text_map_to_python(const vesk::py::OrderedTextMap& map);
// A dict of str to str; values that are not text are taken in their str() form.
vesk::py::OrderedTextMap text_map_from_python(py::handle obj);

}  // namespace vesk::binding::views
