// vesk_runtime.models: the embedding models, their settings and the vector
// helpers. The three model classes are native and hold their fields; the
// local sentence-embedding layer loads the host's sentence_transformers
// package (and huggingface_hub for cached snapshots) lazily, on the first
// embed, so tests can stand in a fake package under the same name.
#include "binding/bind_models.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::binding::models {
namespace {

namespace vm = vesk::models;

// A host object behind the interface. Its reference is dropped with the GIL.
class HostEmbeddingModel : public vm::EmbeddingModel {
 public:
  // Moves the caller's reference in, so the wrapper keeps the host object alive for as long as the
  // core holds the model.
  explicit HostEmbeddingModel(py::object obj) : obj_(std::move(obj)) {}
  // The last shared_ptr may be dropped on a thread that does not hold the GIL. Clearing obj_
  // inside the body matters: members are destroyed after the local gil has been released, and by
  // then obj_ is empty and touches no reference count.
  ~HostEmbeddingModel() override {
    py::gil_scoped_acquire gil;
    obj_ = py::object();
  }
  // Looked up on the host object at each call, so a renamed host model shows its new name. py::str
  // converts a value that is not text.
  std::string name() const override {
    py::gil_scoped_acquire gil;
    return str_to_utf8(py::str(obj_.attr("name")));
  }
  std::int64_t dimension() const override {
    py::gil_scoped_acquire gil;
    // py::int_ converts like Python's int(), so a host dimension of 64.0 gives 64 and 64.9 also
    // gives 64. A value outside 64 bits makes the cast throw.
    return py::cast<std::int64_t>(py::int_(obj_.attr("dimension")));
  }
  std::vector<double> embed(std::string_view text) override {
    py::gil_scoped_acquire gil;
    // The host may return any iterable of numbers, not just a list; floats_from_python copies it
    // while the GIL is still held, and an exception from the host method passes through to the
    // caller.
    return floats_from_python(obj_.attr("embed")(utf8_to_str(std::string(text))));
  }
  // What a host model's embed costs is unknown: it may call out.
  bool waits_outside() const override { return true; }
  // Lets model_to_python give back the very object that was wrapped, so a host model keeps its
  // identity on a round trip through the core.
  const py::object& object() const { return obj_; }

 private:
  py::object obj_;
};

// ---------------------------------------------------------------- the host's sentence library

class HostEncoder : public vm::SentenceEncoder {
 public:
  explicit HostEncoder(py::object model) : model_(std::move(model)) {}
  // Same order as in ~HostEmbeddingModel: the reference has to go while the local gil is alive,
  // because member destructors run after it.
  ~HostEncoder() override {
    py::gil_scoped_acquire gil;
    model_ = py::object();
  }
  std::vector<double> encode(std::string_view text) override {
    py::gil_scoped_acquire gil;
    // Asking for a numpy array gives a result with tolist(), which turns its elements into plain
    // Python floats. One text is expected to give a flat vector; nested rows would fail in
    // floats_from_python with a TypeError.
    py::object array = model_.attr("encode")(utf8_to_str(std::string(text)), py::arg("convert_to_numpy") = true);
    return floats_from_python(array.attr("tolist")());
  }
  std::int64_t embedding_dimension() override {
    py::gil_scoped_acquire gil;
    // The library offers this method under two names. The first is preferred when the object has
    // it, and the second covers models that only have the other one. Only the bound method is
    // picked here; the call follows.
    py::object fn = py::hasattr(model_, "get_embedding_dimension") ? model_.attr("get_embedding_dimension")
                                                                   : model_.attr("get_sentence_embedding_dimension");
    return py::cast<std::int64_t>(fn());
  }
  const py::object& object() const { return model_; }

 private:
  py::object model_;
};

// The core's way to the host's packages. SentenceTransformerModel's loading and embedding are
// entered with the GIL released, so each method takes the GIL itself before it touches a Python
// object.
class HostSentenceLibrary : public vm::SentenceEncoderLibrary {
 public:
  // Imports the package at call time and builds the network from a model name or path. The
  // returned encoder owns the host model.
  std::shared_ptr<vm::SentenceEncoder> load(const std::string& source,
                                            const std::optional<std::string>& revision) override {
    py::gil_scoped_acquire gil;
    py::object cls;
    try {
      cls = py::module_::import("sentence_transformers").attr("SentenceTransformer");
    } catch (py::error_already_set& e) {
      // Only a failed import or a missing SentenceTransformer attribute counts as "not installed".
      // Any other error raised while the package is imported is passed on unchanged.
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
      py::object cause = e.value();
      py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("sentence-transformers is not installed");
      // PyException_SetCause steals a reference, hence release(): cause gives up its own. The
      // original import error stays visible as __cause__ of the RuntimeError.
      PyException_SetCause(error.ptr(), cause.release().ptr());
      PyErr_SetObject(PyExc_RuntimeError, error.ptr());
      // The error_already_set constructor picks up the error set on the line before, so the two
      // must stay together and in this order.
      throw py::error_already_set();
    }
    // Without a revision the keyword is left out instead of being passed as None, so the class's
    // own default applies.
    py::object model = revision ? cls(utf8_to_str(source), py::arg("revision") = utf8_to_str(*revision))
                                : cls(utf8_to_str(source));
    return std::make_shared<HostEncoder>(model);
  }
  // Returns the local path of a cached snapshot. With local_files_only set, huggingface_hub does
  // not download and raises when the snapshot is absent. Unlike load, an ImportError is not
  // reworded here.
  std::string snapshot_download(const std::string& repo_id, const std::optional<std::string>& revision) override {
    py::gil_scoped_acquire gil;
    py::object fn = py::module_::import("huggingface_hub").attr("snapshot_download");
    py::object rev = revision ? py::object(utf8_to_str(*revision)) : py::object(py::none());
    // py::str accepts a path object as well as plain text.
    return str_to_utf8(py::str(fn(py::arg("repo_id") = utf8_to_str(repo_id), py::arg("revision") = rev,
                                  py::arg("local_files_only") = true)));
  }
};

double float_arg(py::handle obj) {
  const double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both a legal value and the C API's error mark, so only the pending-error check tells
  // them apart. Integers pass too: a timeout of 30 becomes 30.0.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object optional_int_to_python(const std::optional<std::int64_t>& v) {
  // The casts give both branches of the conditional the common type py::object.
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

std::string repr_text(const std::string& s) { return vesk::py::repr_str(s); }

std::string repr_optional(const std::optional<std::string>& s) { return s ? repr_text(*s) : "None"; }

// Uses Python's own repr so that 30.0 prints as "30.0", where std::to_string would print
// "30.000000".
std::string repr_float(double x) { return py::cast<std::string>(py::repr(py::float_(x))); }

// Turns the core's HTTP exceptions into urllib.error ones, so host code can catch them as it would
// urllib's. An exception of another type matches no clause and leaves the function again, which is
// how pybind11 knows to try the next translator.
void translate_http(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const vesk::http::HTTPError& e) {
    py::module_ error = py::module_::import("urllib.error");
    // The two None arguments stand in the places of the response headers and body, so the host
    // exception carries only URL, code and reason.
    py::object exc = error.attr("HTTPError")(utf8_to_str(e.url()), e.code(), utf8_to_str(e.reason()), py::none(),
                                             py::none());
    PyErr_SetObject(error.attr("HTTPError").ptr(), exc.ptr());
  } catch (const vesk::http::URLError& e) {
    py::module_ error = py::module_::import("urllib.error");
    py::object exc = error.attr("URLError")(utf8_to_str(e.reason()));
    PyErr_SetObject(error.attr("URLError").ptr(), exc.ptr());
  }
}

// The settings class, built on first use; never destroyed.
LazyAttr& settings_class() {
  // Held through a plain pointer so that no destructor runs at process exit, when the interpreter
  // may already be gone.
  static auto* cls = new LazyAttr();
  return *cls;
}

// Arguments are passed by position, so their order must match the field list given to
// make_dataclass in bind. Swapping two text fields there would mix up values without an error.
py::object settings_to_python(const vm::EmbeddingSettings& s) {
  return settings_class()(utf8_to_str(s.provider), utf8_to_str(s.model), utf8_to_str(s.base_url),
                          utf8_to_str(s.api_key_env), s.timeout_s, optional_int_to_python(s.dimensions));
}

void bind(py::module_& root) {
  py::module_ mod = submodule(root, "models");
  // pybind11 keeps translators in a list shared between bindings, so this also covers HTTP errors
  // that leave functions bound elsewhere, not only those of this submodule.
  py::register_exception_translator(&translate_http);
  // Installs the adapter only. Neither sentence_transformers nor huggingface_hub is imported until
  // the core calls one of its methods.
  vm::set_sentence_encoder_library(std::make_shared<HostSentenceLibrary>());
  mod.attr("_numpy") = py::none();

  // The protocol class and the typing module it is written with, made on
  // first look-up (typing is slow to import).
  lazy_attr(mod, "typing", []() { return py::module_::import("typing"); });
  lazy_python_class(mod, "EmbeddingModel", R"(
import typing
class EmbeddingModel(typing.Protocol):
    """What every embedding model offers: `name`, `dimension` and `embed(text)`."""
    name: str
    dimension: int
    def embed(self, text: str) -> list: ...
)");

  // Must be registered before the three model classes, which name it as their base. It has no
  // init, so Python cannot create one directly. All use shared_ptr holders, so a model can be
  // shared between Python and the core.
  py::class_<vm::EmbeddingModel, std::shared_ptr<vm::EmbeddingModel>>(mod, "_NativeEmbeddingModel",
                                                                       "Base of the native embedding models.");

  py::class_<vm::HashEmbeddingModel, vm::EmbeddingModel, std::shared_ptr<vm::HashEmbeddingModel>>(
      mod, "HashEmbeddingModel",
      "Deterministic signed feature hashing of blank-separated lower-case tokens into `dimension` buckets, "
      "normalised to unit length. Stateless; safe to share between threads.")
      .def(py::init([](py::handle name, py::handle dimension) {
             // The parameters arrive as plain handles so that text_arg and int_arg do the checking
             // and a wrong type is reported by argument name, not as pybind11's overload mismatch.
             return std::make_shared<vm::HashEmbeddingModel>(text_arg("name", name), int_arg("dimension", dimension));
           }),
           py::arg("name") = "hash-bow-v1", py::arg("dimension") = 64)
      .def_property(
          "name", [](const vm::HashEmbeddingModel& m) { return utf8_to_str(m.name()); },
          [](vm::HashEmbeddingModel& m, py::handle v) { m.set_name(text_arg("name", v)); })
      .def_property(
          "dimension", [](const vm::HashEmbeddingModel& m) { return m.dimension(); },
          [](vm::HashEmbeddingModel& m, py::handle v) { m.set_dimension(int_arg("dimension", v)); })
      .def(
          "embed",
          [](vm::HashEmbeddingModel& m, py::handle text) {
            const std::string t = text_arg("text", text);
            // Runs with the GIL held, unlike embed of the other two native models: the hashing is
            // plain computation with nothing to wait for.
            return floats_to_python(m.embed(t));
          },
          py::arg("text"))
      .def("__eq__",
           [](const vm::HashEmbeddingModel& a, py::handle b) -> py::object {
             // NotImplemented lets Python try the other operand and then fall back to identity, so
             // comparing a model with a string gives False and raises nothing.
             if (!py::isinstance<vm::HashEmbeddingModel>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             const auto& o = py::cast<const vm::HashEmbeddingModel&>(b);
             return py::bool_(a.name() == o.name() && a.dimension() == o.dimension());
           })
      .def("__repr__", [](const vm::HashEmbeddingModel& m) {
        // A default model prints as HashEmbeddingModel(name='hash-bow-v1', dimension=64).
        return utf8_to_str("HashEmbeddingModel(name=" + repr_text(m.name()) + ", dimension=" +
                           std::to_string(m.dimension()) + ")");
      });
  // Instances are equal by value and can be changed through their setters, so a hash could go
  // stale inside a set or dict. With None here, hash() raises TypeError.
  mod.attr("HashEmbeddingModel").attr("__hash__") = py::none();

  using OpenAI = vm::OpenAICompatibleEmbeddingModel;
  py::class_<OpenAI, vm::EmbeddingModel, std::shared_ptr<OpenAI>>(
      mod, "OpenAICompatibleEmbeddingModel",
      "An OpenAI-compatible embeddings endpoint, one text per request with up to three attempts. The API key is "
      "read from the variable named by `api_key_env` at every call and only ever sent to `base_url`: no redirect "
      "is followed. Safe to share between threads.")
      .def(py::init([](py::handle model, py::handle api_key_env, py::handle base_url, py::handle timeout_s,
                       py::handle dimensions, py::handle name, py::handle dimension) {
             // Values are checked one by one into a local Options, so a bad argument raises before
             // any model exists.
             OpenAI::Options o;
             o.model = text_arg("model", model);
             o.api_key_env = text_arg("api_key_env", api_key_env);
             o.base_url = text_arg("base_url", base_url);
             o.timeout_s = float_arg(timeout_s);
             // `dimensions` may stay unset, which is different from `dimension` below: that one is
             // a required integer with a default of 1536.
             if (!dimensions.is_none()) o.dimensions = int_arg("dimensions", dimensions);
             o.name = text_arg("name", name);
             o.dimension = int_arg("dimension", dimension);
             return std::make_shared<OpenAI>(std::move(o));
           }),
           py::arg("model"), py::arg("api_key_env") = "OPENAI_API_KEY",
           py::arg("base_url") = std::string(vm::DEFAULT_EMBEDDINGS_URL), py::arg("timeout_s") = 30.0,
           py::arg("dimensions") = py::none(), py::arg("name") = "", py::arg("dimension") = 1536)
      .def_property(
          "model", [](const OpenAI& m) { return utf8_to_str(m.options().model); },
          [](OpenAI& m, py::handle v) { m.mutable_options().model = text_arg("model", v); })
      .def_property(
          "api_key_env", [](const OpenAI& m) { return utf8_to_str(m.options().api_key_env); },
          [](OpenAI& m, py::handle v) { m.mutable_options().api_key_env = text_arg("api_key_env", v); })
      .def_property(
          "base_url", [](const OpenAI& m) { return utf8_to_str(m.options().base_url); },
          [](OpenAI& m, py::handle v) { m.mutable_options().base_url = text_arg("base_url", v); })
      .def_property(
          "timeout_s", [](const OpenAI& m) { return m.options().timeout_s; },
          [](OpenAI& m, py::handle v) { m.mutable_options().timeout_s = float_arg(v); })
      .def_property(
          "dimensions", [](const OpenAI& m) { return optional_int_to_python(m.options().dimensions); },
          [](OpenAI& m, py::handle v) {
            // Assigning None clears the option; anything else must be an integer, as in the
            // constructor.
            m.mutable_options().dimensions =
                v.is_none() ? std::nullopt : std::optional<std::int64_t>(int_arg("dimensions", v));
          })
      .def_property(
          "name", [](const OpenAI& m) { return utf8_to_str(m.name()); },
          [](OpenAI& m, py::handle v) { m.mutable_options().name = text_arg("name", v); })
      .def_property(
          "dimension", [](const OpenAI& m) { return m.dimension(); },
          [](OpenAI& m, py::handle v) { m.mutable_options().dimension = int_arg("dimension", v); })
      .def_readwrite("_base_delay", &OpenAI::base_delay)
      .def(
          "embed",
          [](OpenAI& m, py::handle text) {
            // Copied into a std::string first, because the Python object must not be touched once
            // the GIL is released.
            const std::string t = text_arg("text", text);
            // Other Python threads can run during the request and the waits between attempts. The
            // list is built after nogil returns, with the GIL held again.
            return floats_to_python(nogil([&] { return m.embed(t); }));
          },
          py::arg("text"))
      .def("__eq__",
           [](const OpenAI& a, py::handle b) -> py::object {
             if (!py::isinstance<OpenAI>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             // Compares the seven options as stored, so `name` here is the raw option and not the
             // result of m.name() that the property reads. `_base_delay` takes no part in equality
             // or in the repr.
             const auto& x = a.options();
             const auto& y = py::cast<const OpenAI&>(b).options();
             return py::bool_(x.model == y.model && x.api_key_env == y.api_key_env && x.base_url == y.base_url &&
                              x.timeout_s == y.timeout_s && x.dimensions == y.dimensions && x.name == y.name &&
                              x.dimension == y.dimension);
           })
      .def("__repr__", [](const OpenAI& m) {
        const auto& o = m.options();
        // Unset dimensions print as None. The key variable appears by name only; its value is not
        // part of the options.
        return utf8_to_str("OpenAICompatibleEmbeddingModel(model=" + repr_text(o.model) + ", api_key_env=" +
                           repr_text(o.api_key_env) + ", base_url=" + repr_text(o.base_url) + ", timeout_s=" +
                           repr_float(o.timeout_s) + ", dimensions=" +
                           (o.dimensions ? std::to_string(*o.dimensions) : "None") + ", name=" + repr_text(o.name) +
                           ", dimension=" + std::to_string(o.dimension) + ")");
      });

  mod.attr("OpenAICompatibleEmbeddingModel").attr("__hash__") = py::none();

  using ST = vm::SentenceTransformerModel;
  py::class_<ST, vm::EmbeddingModel, std::shared_ptr<ST>>(
      mod, "SentenceTransformerModel",
      "A local sentence-embedding network, loaded once on the first embed under a per-instance lock; `dimension` "
      "becomes the network's own after loading. Raises RuntimeError \"sentence-transformers is not installed\" "
      "when the library cannot be imported.")
      .def(py::init([](py::handle model_name, py::handle revision, py::handle local_files_only, py::handle name,
                       py::handle dimension) {
             // Any object is taken by its truth value, so [] means false and "no" means true. -1
             // means that the object's own __bool__ raised, and that error is passed on.
             const int flag = PyObject_IsTrue(local_files_only.ptr());
             if (flag < 0) throw py::error_already_set();
             // Only stores the settings; the network is loaded by the first embed or by `_load`.
             return std::make_shared<ST>(text_arg("model_name", model_name), optional_text("revision", revision),
                                         flag == 1, text_arg("name", name), int_arg("dimension", dimension));
           }),
           py::arg("model_name") = "all-MiniLM-L6-v2", py::arg("revision") = py::none(),
           py::arg("local_files_only") = false, py::arg("name") = "", py::arg("dimension") = 384)
      .def_property(
          "model_name", [](const ST& m) { return utf8_to_str(m.model_name); },
          [](ST& m, py::handle v) { m.model_name = text_arg("model_name", v); })
      .def_property(
          "revision", [](const ST& m) { return m.revision ? py::object(utf8_to_str(*m.revision)) : py::object(py::none()); },
          [](ST& m, py::handle v) { m.revision = optional_text("revision", v); })
      .def_readwrite("local_files_only", &ST::local_files_only)
      .def_property_readonly("name", [](const ST& m) { return utf8_to_str(m.name()); })
      .def_property(
          "dimension", [](const ST& m) { return m.dimension(); },
          [](ST& m, py::handle v) { m.set_dimension(int_arg("dimension", v)); })
      .def_property_readonly("_model",
                             [](const ST& m) -> py::object {
                               // Reading `_model` does not start a load. It gives None before
                               // loading, and also when the core holds an encoder that is not a
                               // HostEncoder.
                               auto loaded = std::dynamic_pointer_cast<HostEncoder>(m.loaded());
                               return loaded ? loaded->object() : py::object(py::none());
                             })
      .def("_load",
           [](ST& m) -> py::object {
             // The GIL has to be released here. A thread waiting for the instance lock while
             // holding the GIL would block the loading thread, which needs the GIL inside
             // HostSentenceLibrary::load, and neither could go on.
             auto loaded = std::dynamic_pointer_cast<HostEncoder>(nogil([&] { return m._load(); }));
             return loaded ? loaded->object() : py::object(py::none());
           })
      .def(
          "embed",
          [](ST& m, py::handle text) {
            const std::string t = text_arg("text", text);
            // Released for the same reason as in `_load`, since the first embed loads the network.
            // HostEncoder::encode takes the GIL back for the host call itself.
            return floats_to_python(nogil([&] { return m.embed(t); }));
          },
          py::arg("text"))
      .def("__eq__",
           [](const ST& a, py::handle b) -> py::object {
             if (!py::isinstance<ST>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             const ST& o = py::cast<const ST&>(b);
             // Encoders are compared by pointer. Two models with equal settings are equal while
             // both are unloaded (null equals null), but stop being equal once one of them has
             // loaded its own network.
             return py::bool_(a.model_name == o.model_name && a.revision == o.revision &&
                              a.local_files_only == o.local_files_only && a.name() == o.name() &&
                              a.dimension() == o.dimension() && a.loaded() == o.loaded());
           })
      .def("__repr__", [](py::handle self) {
        // Takes the Python object itself, so that the text properties and `_model` go through
        // their getters and print with Python's repr.
        const ST& m = py::cast<const ST&>(self);
        return py::str("SentenceTransformerModel(model_name={}, revision={}, local_files_only={}, name={}, "
                       "dimension={}, _model={})")
            .format(py::repr(self.attr("model_name")), py::repr(self.attr("revision")),
                    py::bool_(m.local_files_only), py::repr(self.attr("name")), m.dimension(),
                    py::repr(self.attr("_model")));
      });
  mod.attr("SentenceTransformerModel").attr("__hash__") = py::none();

  // The settings record: a frozen dataclass compared by value.
  settings_class().define(mod, "EmbeddingSettings", [mod]() {
    py::object dataclasses = py::module_::import("dataclasses");
    py::list fields;
    // Defaults are read from a default-constructed core struct, so the Python class and the core
    // cannot drift apart.
    const vm::EmbeddingSettings d;
    // The order of these appends is the order of the constructor's positional parameters, which
    // settings_to_python relies on.
    fields.append(py::make_tuple("provider", "str", dataclasses.attr("field")(py::arg("default") = d.provider)));
    fields.append(py::make_tuple("model", "str", dataclasses.attr("field")(py::arg("default") = d.model)));
    fields.append(py::make_tuple("base_url", "str", dataclasses.attr("field")(py::arg("default") = d.base_url)));
    fields.append(py::make_tuple("api_key_env", "str", dataclasses.attr("field")(py::arg("default") = d.api_key_env)));
    fields.append(py::make_tuple("timeout_s", "float", dataclasses.attr("field")(py::arg("default") = d.timeout_s)));
    fields.append(py::make_tuple("dimensions", "int | None", dataclasses.attr("field")(py::arg("default") = py::none())));
    // Frozen and compared by value, the settings are hashable, unlike the model classes. The
    // module argument sets the class's __module__ to this submodule, which pickling uses to find
    // the class again.
    return dataclasses.attr("make_dataclass")("EmbeddingSettings", fields, py::arg("frozen") = true,
                                                          py::arg("module") = mod.attr("__name__"));
  });

  // The environment is read at each call and nothing is kept here, so a changed variable shows in
  // the next result.
  mod.def("embedding_settings_from_env", [] { return settings_to_python(vm::embedding_settings_from_env()); },
          "Reads the VESK_EMBEDDING_* variables now and returns an EmbeddingSettings.");
  // Takes the raw text of a setting or None. An int is refused with a TypeError by optional_text,
  // although the result is an int or None.
  mod.def(
      "_coerce_positive_int",
      [](py::handle value) { return optional_int_to_python(vm::_coerce_positive_int(optional_text("value", value))); },
      py::arg("value"));
  mod.def("default_embedding_model", [] { return model_to_python(vm::default_embedding_model()); },
          "The embedding model the environment names (the feature-hash model by default).");
  mod.def(
      "_tokens",
      [](py::handle text) {
        py::list out;
        for (const std::string& t : vm::_tokens(text_arg("text", text))) out.append(utf8_to_str(t));
        return out;
      },
      py::arg("text"));
  // Accepts any iterable of numbers and returns a new list; the caller's vector is left unchanged.
  mod.def(
      "_normalize", [](py::handle vector) { return floats_to_python(vm::_normalize(floats_from_python(vector))); },
      py::arg("vector"));
  mod.def(
      "cosine",
      [](py::handle left, py::handle right) { return vm::cosine(floats_from_python(left), floats_from_python(right)); },
      py::arg("left"), py::arg("right"), "Cosine similarity; 0.0 for empty, unequal or zero vectors.");
}

}  // namespace

// Strict on purpose of the message: nothing is converted, so bytes or numbers raise a TypeError
// that starts with the argument's name, such as "model must be a string". Subclasses of str pass.
std::string text_arg(const char* what, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(what) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

std::int64_t int_arg(const char* what, py::handle obj) {
  // bool is a subclass of int in Python, so True passes and becomes 1, while 64.0 is refused. An
  // integer beyond 64 bits gets past this check and makes the cast below throw.
  if (!PyLong_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(what) + " must be an integer, not " + py_type_name(obj));
  }
  return py::cast<std::int64_t>(obj);
}

// Only None means absent; an empty string stays a present, empty value.
std::optional<std::string> optional_text(const char* what, py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return text_arg(what, obj);
}

std::vector<double> floats_from_python(py::handle obj) {
  std::vector<double> out;
  // The length is known up front only for lists and tuples. Other iterables, such as generators,
  // are read without reserving.
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
    out.reserve(seq.size());
  }
  // The borrow makes no type check; an object that cannot be iterated raises TypeError when the
  // loop asks for its iterator.
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) {
    const double v = PyFloat_AsDouble(item.ptr());
    // As in float_arg, -1.0 alone is not an error: a vector may well contain it.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out.push_back(v);
  }
  return out;
}

py::list floats_to_python(const std::vector<double>& values) {
  // Creates the list with empty slots. Each must be filled before Python code can see the list,
  // which the loop does in index order.
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (!f) throw py::error_already_set();
    // PyList_SET_ITEM steals the reference to f and checks no bounds, so f must not be released
    // here. It suits only a new list whose slots are still empty.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
  }
  return out;
}

vm::ModelPtr model_from_python(py::handle obj) {
  if (obj.is_none()) throw vesk::py::TypeError("model must be an embedding model, not None");
  // Must come before the wrapping below: a native model is shared as it is, so core calls reach it
  // directly without passing through Python attributes.
  if (py::isinstance<vm::EmbeddingModel>(obj)) return py::cast<std::shared_ptr<vm::EmbeddingModel>>(obj);
  // No check for `name`, `dimension` or `embed` is made here, so a host object lacking one of them
  // fails only when the core first uses it.
  return std::make_shared<HostEmbeddingModel>(py::reinterpret_borrow<py::object>(obj));
}

py::object model_to_python(const vm::ModelPtr& model) {
  // Unwrapping comes first, because HostEmbeddingModel is not a bound class and Python should get
  // its own object back.
  if (auto host = std::dynamic_pointer_cast<HostEmbeddingModel>(model)) return host->object();
  // For a native model that already has a Python object, pybind11 returns that same object. A null
  // pointer becomes None.
  return py::cast(model);
}

VESK_BINDING("models", bind);

}  // namespace vesk::binding::models
