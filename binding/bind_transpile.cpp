// vesk_runtime.transpile: the script transpiler on host records. Only each
// record's `id` is read.
#include "binding/bind_mirl.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/transpile.hpp"

namespace vesk::binding::transpile {
namespace {

// Reduces host records to their ids and gets back a script artifact for them. The ids are
// collected in iteration order, repeats included, and moved into the core call, whose result is
// turned into a host object.
void bind(py::module_& root) {
  auto mod = submodule(root, "transpile");
  mod.def(
      "transpile_python",
      [](py::handle records) {
        std::vector<std::string> ids;
        // The borrow only wraps the handle without a type check, so a list or a generator works
        // alike, and a value that cannot be iterated raises Python's TypeError when the loop
        // starts.
        for (py::handle record : py::reinterpret_borrow<py::iterable>(records)) {
          ids.push_back(str_to_utf8(py::reinterpret_borrow<py::object>(record).attr("id")));
        }
        return mirl::artifact_to_python(vesk::transpile::transpile_python_ids(std::move(ids)));
      },
      py::arg("records"),
      "An Artifact holding a Python script that packs the given records (by id, in id order) through the "
      "runtime facade in the context mode and prints the pack.");
}

}  // namespace
}  // namespace vesk::binding::transpile

VESK_BINDING("transpile", vesk::binding::transpile::bind);
