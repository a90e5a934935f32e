// vesk_runtime.verify: batch verification on host record batches. Batches and
// records are converted to the core's records; the report comes back as a new
// host VerifyReport. The private checks are bound too, appending to the host
// report they are given.
#include "binding/bind_mirl.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/verify.hpp"

namespace vesk::binding::verify {
namespace {

namespace m = vesk::mirl;
namespace v = vesk::verify;
using vesk::binding::utf8_to_str;

// Appends the issues of `found` to a host report through its own `add`.
void append_to_host(const m::VerifyReport& found, py::handle report) {
  py::object add = py::reinterpret_borrow<py::object>(report).attr("add");
  for (const auto& issue : found.issues) {
    add(utf8_to_str(issue.level), utf8_to_str(issue.code), utf8_to_str(issue.message),
        issue.record_id ? py::object(utf8_to_str(*issue.record_id)) : py::object(py::none()));
  }
}

void bind(py::module_& root) {
  auto mod = submodule(root, "verify");
  lazy_pattern(mod, "NS_PATTERN", std::string(v::NS_PATTERN));

  mod.def(
      "verify_ir",
      [](py::handle batch) {
        const m::IRBatch core = mirl::batch_from_python(batch);
        m::VerifyReport report;
        {
          py::gil_scoped_release release;
          report = v::verify_ir(core);
        }
        return mirl::verify_report_to_python(report);
      },
      py::arg("batch"),
      "Checks a record batch and returns a new VerifyReport with one issue of level \"error\" per finding. "
      "The batch is not changed.");

  mod.def(
      "_missing",
      [](py::handle attrs, py::handle key) {
        // attrs.get(key): absent, None and "" count as missing.
        py::object value = py::reinterpret_borrow<py::object>(attrs).attr("get")(key);
        if (value.is_none()) return true;
        return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
      },
      py::arg("attrs"), py::arg("key"), "Whether an attribute counts as absent (missing, None or \"\").");

  mod.def(
      "_verify_kind_specific",
      [](py::handle record, py::handle report) {
        m::VerifyReport found;
        v::_verify_kind_specific(mirl::record_from_python(record), found);
        append_to_host(found, report);
      },
      py::arg("record"), py::arg("report"),
      "Appends to `report` the issues of the record's kind-specific requirements and of its status.");

  mod.def(
      "_verify_exact_pack",
      [](py::handle record, py::handle records, py::handle report) {
        // `records` is the batch's id map; its records are indexed by their ids.
        const std::vector<m::MIRLRecord> values =
            mirl::records_from_python(py::reinterpret_borrow<py::object>(records).attr("values")());
        const m::RecordIndex index(values);
        m::VerifyReport found;
        v::_verify_exact_pack(mirl::record_from_python(record), index, found);
        append_to_host(found, report);
      },
      py::arg("record"), py::arg("records"), py::arg("report"),
      "Appends to `report` the issues of an exact pack whose payload does not reproduce its records.");
}

}  // namespace
}  // namespace vesk::binding::verify

VESK_BINDING("verify", vesk::binding::verify::bind);
