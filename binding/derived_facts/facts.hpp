// DerivedFact and splice_derived_facts of vesk_runtime.derived_fact_context.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::binding::derived_fact_context {

void bind_facts(pybind11::module_& m);

}  // namespace vesk::binding::derived_fact_context
