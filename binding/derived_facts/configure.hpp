// configure_derived_facts and the DerivedFactsRuntime it gives.
#pragma once

#include <pybind11/pybind11.h>

#include "vesk_runtime/derived_facts/manifest.hpp"

namespace vesk::binding::derived_fact_context {

// Raises the host RuntimeError of an unreadable manifest with the error that
// made it unreadable as its __cause__.
[[noreturn]] void raise_invalid_manifest(const vesk::derived_facts::InvalidManifestError& error);

// Runs `body`, turning an unreadable manifest into the chained host error.
template <class Body>
decltype(auto) reading_manifest(Body&& body) {
  try {
    return body();
  } catch (const vesk::derived_facts::InvalidManifestError& error) {
    raise_invalid_manifest(error);
  }
}

void bind_configure(pybind11::module_& m);

}  // namespace vesk::binding::derived_fact_context
