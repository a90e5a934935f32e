// What the binding files of vesk_runtime.reasoning_graph share: host
// arguments turned into the core's loosely typed Values (every check stays in
// the core, in its fixed order), and the module's result forms back.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"

namespace vesk::binding::reasoning_graph {

namespace py = pybind11;

// A caller's argument as a Value, without refusing anything: None, bool,
// int (any size), float and str as themselves; lists, tuples and dicts as
// JSON-shaped values where they convert; any other object as a map holding
// its str(), so that it is neither text nor none and stays true.
vesk::py::Value loose_arg(py::handle obj);

// A closed-set word (kind, relation, status, check kind, verdict, ...): a str
// as itself, anything else as its str(), the text form the core normalises
// and shows in its message.
vesk::py::Value word_arg(py::handle obj);

// A reference list as the core reads it: a str stays a str (its characters
// are the items); any other object is iterated by the host (its own
// TypeError when it cannot be), reading at most `cap` items, each a str or,
// when not a str, null (which the core refuses as a non-text item).
vesk::py::Value reference_items_arg(py::handle obj, std::size_t cap = 257);

// A confidence as the core converts it: None, bool, int, float and str as
// themselves; any other number through the host's float().
vesk::py::Value confidence_arg(py::handle obj);

// The writers' requests from host arguments, shared by the connection-level
// functions, the store's methods and the reasoning sessions of the SDK.
vesk::reasoning_graph::NodeRequest node_request(py::handle run_id, py::handle kind, py::handle summary,
                                                py::handle confidence, py::handle agent_id, py::handle operation,
                                                py::handle knowledge_refs, py::handle evidence_record_ids,
                                                py::handle node_id, py::handle created_at);
vesk::reasoning_graph::VerificationRequest verification_request(
    py::handle run_id, py::handle subject_node_id, py::handle check_kind, py::handle check_ref, py::handle verdict,
    py::handle summary, py::handle result, py::handle exit_code, py::handle duration_ms, py::handle knowledge_refs,
    py::handle evidence_record_ids, py::handle agent_id, py::handle retry_of, py::handle verification_id,
    py::handle created_at);
vesk::reasoning_graph::OutcomeRequest outcome_request(py::handle run_id, py::handle summary,
                                                      py::handle verification_ids, py::handle confidence,
                                                      py::handle knowledge_refs, py::handle evidence_record_ids,
                                                      py::handle supporting_node_ids, py::handle agent_id,
                                                      py::handle created_at);

}  // namespace vesk::binding::reasoning_graph
