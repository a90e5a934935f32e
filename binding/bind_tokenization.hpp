// The host-side encoding object of the tokenization module, for binding files
// that hand a loaded encoding to Python (the compression module's encoding
// loader). Requires the "tokenization" binder to have run, as it has once the
// package is imported.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vesk_runtime/tokenization.hpp"

namespace vesk::binding::tokenization {

namespace py = pybind11;

// A Python `vesk_runtime.tokenization.Encoding` sharing `enc`; None for null.
py::object encoding_to_python(std::shared_ptr<const vesk::tokenization::Encoding> enc);

}  // namespace vesk::binding::tokenization
