// Host-side types of the record model and their conversions, for the binding
// files of modules that take or return records (verify, reconcile, transpile,
// storage, ...). The host classes are created by the "mirl" binder, which runs
// first in load order; every function here requires it to have run.
//
// On the host side MIRLRecord, IRBatch, Pack and the report types are real
// dataclasses whose fields are plain attributes, so a record's own `ext` and
// `attrs` dicts (and a pack's `refs`/`payload`, a report's own lists) are the
// very objects that `to_dict` hands out. Conversions to the core copy them.
#pragma once

#include <pybind11/pybind11.h>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::binding::mirl {

namespace py = pybind11;

// The host classes (borrowed; valid for the life of the interpreter).
py::handle record_kind_class();
py::handle status_class();
py::handle record_class();
py::handle batch_class();
py::handle pack_class();
py::handle verify_issue_class();
py::handle verify_report_class();
py::handle persist_report_class();
py::handle search_candidate_class();
py::handle search_result_class();
py::handle trace_graph_class();
py::handle reconcile_report_class();
py::handle artifact_class();

// Enum members <-> core values. from_python accepts a member or its value
// text; anything else raises ValueError ("'x' is not a valid RecordKind").
py::object kind_to_python(vesk::mirl::RecordKind kind);
py::object status_to_python(vesk::mirl::Status status);
vesk::mirl::RecordKind kind_from_python(py::handle obj);

// A host record <-> a core record. record_from_python reads the attributes
// (any object with them will do) and raises TypeError for values the core
// record cannot hold (a non-text id, a number as namespace, non-text prov
// ids); a status that is no member is carried in `foreign_status`.
vesk::mirl::MIRLRecord record_from_python(py::handle obj);
py::object record_to_python(const vesk::mirl::MIRLRecord& record);
py::object record_to_python(vesk::mirl::MIRLRecord&& record);

// Batches: obj.records (any iterable of records) <-> a new host IRBatch.
vesk::mirl::IRBatch batch_from_python(py::handle obj);
py::object batch_to_python(vesk::mirl::IRBatch&& batch);
// A list of records of a host batch or any iterable of host records.
std::vector<vesk::mirl::MIRLRecord> records_from_python(py::handle iterable);
py::list records_to_python(std::vector<vesk::mirl::MIRLRecord>&& records);

vesk::mirl::Pack pack_from_python(py::handle obj);
py::object pack_to_python(const vesk::mirl::Pack& pack);

vesk::mirl::VerifyReport verify_report_from_python(py::handle obj);
py::object verify_report_to_python(const vesk::mirl::VerifyReport& report);
py::object persist_report_to_python(const vesk::mirl::PersistReport& report);
py::object search_candidate_to_python(const vesk::mirl::SearchCandidate& candidate);
py::object search_result_to_python(const vesk::mirl::SearchResult& result);
py::object trace_graph_to_python(const vesk::mirl::TraceGraph& graph);
py::object reconcile_report_to_python(const vesk::mirl::ReconcileReport& report);
py::object artifact_to_python(const vesk::mirl::Artifact& artifact);

// Raises the host's ValueError of a failed text line with its cause chained
// (KeyError, TypeError, ValueError or json.JSONDecodeError), as the host's
// reader does. Call it where a core text-line or batch-text read fails.
[[noreturn]] void raise_line_error(const vesk::mirl::MIRLLineError& error);

// One field of a host dataclass: required, with a default value, or with a
// factory called for each new value (so defaults are never shared).
struct DataclassField {
  enum How { kRequired, kDefault, kFactory };
  const char* name;
  const char* annotation;
  How how = kRequired;
  py::object value = py::none();
};
// A new dataclass `name` of module `mod` with these fields (frozen when
// asked), set as the module's attribute of that name.
py::object make_class(py::module_& mod, const char* name, std::initializer_list<DataclassField> definitions, bool frozen = false);

// Publishes on the package root, from the module that defines each, those of
// the package's fifteen top-level names that exist by now, and sets
// `__all__` to them in the published order. The mirl binder calls it; the
// binders that define later names (runtime, sdk) call it again after binding.
void publish_package_names(py::module_& root);

}  // namespace vesk::binding::mirl
