// configure_derived_facts and the DerivedFactsRuntime it gives.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::binding::derived_fact_context {

void bind_configure(pybind11::module_& m);

}  // namespace vesk::binding::derived_fact_context
