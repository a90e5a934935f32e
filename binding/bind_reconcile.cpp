// vesk_runtime.reconcile: claim reconciliation on a host record batch; the
// report comes back as a new host ReconcileReport with new host records.
#include "binding/bind_mirl.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/reconcile.hpp"

namespace vesk::binding::reconcile {
namespace {

void bind(py::module_& root) {
  auto mod = submodule(root, "reconcile");
  mod.def(
      "reconcile_ir",
      [](py::handle batch) {
        const vesk::mirl::IRBatch core = mirl::batch_from_python(batch);
        vesk::mirl::ReconcileReport report;
        {
          py::gil_scoped_release release;
          report = vesk::reconcile::reconcile_ir(core);
        }
        return mirl::reconcile_report_to_python(report);
      },
      py::arg("batch"),
      "Finds claims of one subject and predicate in a batch and returns the REL and STA records and the "
      "actions that state how they stand to each other. The batch is not changed.");
}

}  // namespace
}  // namespace vesk::binding::reconcile

VESK_BINDING("reconcile", vesk::binding::reconcile::bind);
