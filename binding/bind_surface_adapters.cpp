// vesk_runtime.surface_adapters: the surface library on the host. The two
// results are frozen dataclasses; paths cross as text, the adapter's root
// as a pathlib.Path.
#include "binding/convert.hpp"
#include "binding/dataclass.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/surface_adapters.hpp"

namespace vesk::binding::surface_adapters {
namespace {

namespace sa = vesk::surface_adapters;
using namespace pybind11::literals;

// Kept for the process's life (never destroyed after the interpreter ends).
LazyAttr* g_copy_class = new LazyAttr();
// bind must define both holders before copy_to_python or repair_to_python calls through them to
// make an instance.
LazyAttr* g_repair_class = new LazyAttr();

// dataclasses.make_dataclass(name, fields, frozen=True) with a to_dict()
// that gives the fields in order (sequences as lists).
void frozen_dataclass(LazyAttr& holder, py::module_& m, const char* name, const char* doc,
                      const std::vector<std::pair<const char*, py::object>>& fields) {
  // The field names are copied into strings that the to_dict callback owns, so they last as long
  // as the class method does.
  std::vector<std::string> names;
  std::vector<DataclassField> definitions;
  for (const auto& [field, default_value] : fields) {
    names.emplace_back(field);
    // A null py::object marks a required field, and any held object is its default. So {"copied",
    // {}} is required, while errors, given an empty tuple, may be left out; the empty tuple is a
    // real object and not null.
    definitions.push_back({field, "object", default_value ? DataclassField::kDefault : DataclassField::kRequired,
                           default_value});
  }
  py::module_ mod = m;
  // Everything is captured by value because the callback can run after bind has returned and its
  // local module variable is gone. name and doc are captured as bare pointers, so callers must
  // pass string literals or other text that lives as long as the process.
  holder.define(m, name, [mod, name, doc, definitions, names]() {
    py::object cls = build_dataclass(mod, name, doc, definitions, /*frozen=*/true);
    add_method(cls, "to_dict", [names](py::object self) {
      py::dict out;
      for (const std::string& n : names) {
        py::object v = self.attr(n.c_str());
        // Only the field's own tuple becomes a list; its items are passed on as they are. An
        // errors value of ("x",) comes out as ["x"], a new list whose changes do not reach the
        // frozen instance.
        out[py::str(n)] = PyTuple_Check(v.ptr()) ? py::object(py::list(v)) : v;
      }
      return out;
    });
    return cls;
  });
}

// Only an absent value becomes None. A present but empty string still goes through the path
// conversion.
py::object optional_str(const std::optional<std::string>& s) {
  return s ? py::object(fs_path_to_str(*s)) : py::object(py::none());
}

// The fields are passed by keyword, so the names here must match the definition in bind, while
// their order is free.
py::object copy_to_python(const sa::SurfaceFileCopy& c) {
  return (*g_copy_class)("artifact_path"_a = fs_path_to_str(c.artifact_path),
                      "surface_sha256"_a = utf8_to_str(c.surface_sha256), "copied"_a = c.copied,
                      "source_path"_a = fs_path_to_str(c.source_path));
}

py::object repair_to_python(const sa::SurfaceFileRepair& r) {
  py::list errors;
  // Error texts take the path conversion, unlike status and action. Keep that as long as an error
  // may quote a file name.
  for (const std::string& e : r.errors) errors.append(fs_path_to_str(e));
  return (*g_repair_class)("artifact_path"_a = fs_path_to_str(r.artifact_path), "source_path"_a = optional_str(r.source_path),
                        "surface_sha256"_a = utf8_to_str(r.surface_sha256), "status"_a = utf8_to_str(r.status),
                        "action"_a = utf8_to_str(r.action), "errors"_a = py::tuple(errors));
}

// A path argument that may be None or empty.
std::optional<std::string> optional_path(py::handle obj) {
  // Only None counts as absent. An empty path is passed on as a value, and the adapter decides
  // what it means.
  if (obj.is_none()) return std::nullopt;
  return fs_path(obj);
}

void bind(py::module_& root) {
  auto m = submodule(root, "surface_adapters");
  // pathlib is imported when the attribute is first needed. The result is the relative path
  // .vesk/surfaces, so it depends on the working directory of whoever uses it.
  lazy_attr(m, "DEFAULT_SURFACE_DIR",
            []() { return py::module_::import("pathlib").attr("Path")(".vesk") / py::str("surfaces"); });
  frozen_dataclass(*g_copy_class, m, "SurfaceFileCopy", "A hash-verified copy stored in the surface library.",
                                  {{"artifact_path", {}}, {"surface_sha256", {}}, {"copied", {}}, {"source_path", {}}});
  // errors stands last because a dataclass refuses a required field after one with a default.
  frozen_dataclass(*g_repair_class, m, "SurfaceFileRepair", "The verdict of repairing a stored surface copy.",
                                    {{"artifact_path", {}},
                                     {"source_path", {}},
                                     {"surface_sha256", {}},
                                     {"status", {}},
                                     {"action", {}},
                                     {"errors", py::tuple()}});
  py::class_<sa::SurfaceFileAdapter>(m, "SurfaceFileAdapter",
                                     "Content-addressed, hash-verified copies of surface files in one directory.")
      .def(py::init([](py::handle root) { return sa::SurfaceFileAdapter(optional_path(root)); }),
           py::arg("root") = py::none())
      .def_property_readonly("root",
                             [](const sa::SurfaceFileAdapter& a) { return py::module_::import("pathlib").attr("Path")(fs_path_to_str(a.root())); })
      .def(
          "store_copy",
          [](const sa::SurfaceFileAdapter& a, py::handle source_path, py::handle surface_sha256) {
            // Both arguments are turned into C++ strings while the GIL is held, since the handles
            // may not be touched once it is released.
            const std::string source = fs_path(source_path);
            const auto sha = optional_text_arg("surface_sha256", surface_sha256);
            // The result is declared outside the inner block so that it outlives it. At the
            // closing brace the GIL is taken again, also when store_copy throws, and only then are
            // Python objects built.
            sa::SurfaceFileCopy copy;
            {
              py::gil_scoped_release release;
              copy = a.store_copy(source, sha);
            }
            return copy_to_python(copy);
          },
          py::arg("source_path"), py::arg("surface_sha256") = py::none(),
          "Copies the file into the library under its SHA-256 and verifies the copy.")
      .def(
          "repair_copy",
          [](const sa::SurfaceFileAdapter& a, py::handle artifact_path, py::handle surface_sha256,
             py::handle source_path) {
            // The hash is required here, unlike in store_copy, because the stored copy is verified
            // against it. As there, all conversions come before the GIL is released.
            const std::string artifact = fs_path(artifact_path);
            const std::string sha = text_arg("surface_sha256", surface_sha256);
            const auto source = optional_path(source_path);
            sa::SurfaceFileRepair repair;
            {
              py::gil_scoped_release release;
              repair = a.repair_copy(artifact, sha, source);
            }
            return repair_to_python(repair);
          },
          py::arg("artifact_path"), py::kw_only(), py::arg("surface_sha256"), py::arg("source_path") = py::none(),
          "Verifies a stored copy and replaces it from the source when it is missing or damaged.");
  m.def(
      "_file_sha256", [](py::handle path) { return utf8_to_str(sa::_file_sha256(fs_path(path))); }, py::arg("path"),
      "The SHA-256 of the whole file as 64 lower-case hex digits.");
}

}  // namespace

VESK_BINDING("surface_adapters", bind);

}  // namespace vesk::binding::surface_adapters
