// What other binding files use of vesk_runtime.retrieval_orchestrator.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/types.hpp"

namespace vesk::binding::retrieval_orchestrator {

namespace py = pybind11;

// A new host RetrievalDecisionResult carrying the core decision (the module
// must be bound already).
py::object decision_result_to_python(const vesk::retrieval_orchestrator::RetrievalDecisionResult& decision);

// The opener of the Chroma leg's client: chromadb.PersistentClient(path=...)
// when the package loads here, else the leg's RuntimeError. Takes the GIL.
vesk::retrieval_orchestrator::adapters::ChromaClientPtr open_chroma_client(const std::string& path);

}  // namespace vesk::binding::retrieval_orchestrator
