// vesk_runtime.holographic: VESK-HS/1 image surfaces.
//
// The four result records are real dataclasses; their derived properties and
// to_dict read the attributes and compute in the core. HolographicReader is a
// small class that keeps one path. Paths are accepted as str or os.PathLike.
// The codec's fixed-layout failures surface as struct.error.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/convert.hpp"
#include "binding/dataclass.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/holographic/surface.hpp"

namespace vesk::binding::holographic {
namespace {

namespace hs = vesk::holographic;
using vesk::py::Value;

// Gives the host the image surface codec, both as module functions and as a reader object that
// remembers a path. A surface operation turns its host arguments into core strings and integers,
// runs with the interpreter lock released, and builds host results once the lock is held again.
// The record tables describe each result type once and serve both directions: core results become
// host objects, and host objects are read back for their methods. bind installs the error
// translation before the records, the reader and the functions.
template <class F>
auto without_gil(F&& f) {
  // The lock returns when this guard is destroyed, also when f throws. Until then f must not touch
  // host objects, and because its result is made before the guard ends, it has to return a core
  // value.
  py::gil_scoped_release release;
  return f();
}

// ---------------------------------------------------------------- arguments

// os.fspath(path) as text (bytes paths decoded as the file system does).
std::string path_arg(py::handle path) {
  py::module_ os = py::module_::import("os");
  // fspath gives str or bytes and raises TypeError for anything that is not path-like, so bytes is
  // the only other case left to handle.
  py::object p = os.attr("fspath")(path);
  if (PyBytes_Check(p.ptr())) p = os.attr("fsdecode")(p);
  return str_to_utf8(p);
}

// Any bytes-like object; a str is refused.
std::string bytes_arg(py::handle obj, const char* what) { return field_bytes(obj, what); }

// Only real ints pass. A float is refused even when it is whole, such as 5.0, while True passes as
// 1 because bool is a subclass of int.
std::int64_t int_arg(py::handle v, const char* name) {
  if (!PyLong_Check(v.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be an int, not " + py_type_name(v));
  }
  int overflow = 0;
  // A value outside 64 bits is reported through overflow, without a host exception being set.
  // 2**63 - 1 still passes and 2**63 raises OverflowError.
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0) throw vesk::py::OverflowError(std::string(name) + " is out of range");
  // -1 is also a legal value, so it counts as a failure only when a host error is pending.
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return x;
}

// The length is given explicitly because binary data may contain zero bytes, where a C string
// would end.
py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

py::object attr(py::handle o, const char* name) { return o.attr(name); }

// ---------------------------------------------------------------- records

// The record tables, made once and kept as long as the interpreter.
DataclassTable<hs::SurfaceArtifact>& artifacts() {
  using T = hs::SurfaceArtifact;
  // Built on the first call and not at program load, because the default for source_ref is a host
  // object and needs a running interpreter. That field stands last, since a dataclass allows no
  // required field after one with a default.
  static auto* t = new DataclassTable<T>(
      "SurfaceArtifact", "One written surface: its file, geometry, capacity and payload digest.",
      {field("path", "str", &T::path), field("mode", "str", &T::mode),
       field("payload_format", "str", &T::payload_format), field("payload_bytes", "int", &T::payload_bytes),
       field("payload_sha256", "str", &T::payload_sha256), field("surface_bytes", "int", &T::surface_bytes),
       field("width", "int", &T::width), field("height", "int", &T::height),
       field("capacity_bytes", "int", &T::capacity_bytes), field("overhead_bytes", "int", &T::overhead_bytes),
       field("source_ref", "str", &T::source_ref, DataclassField::kDefault, py::str(""))});
  return *t;
}

DataclassTable<hs::SurfacePayload>& payloads() {
  using T = hs::SurfacePayload;
  // The payload uses bytes_field because it is binary and must reach the host as bytes, while the
  // text members become str.
  static auto* t = new DataclassTable<T>(
      "SurfacePayload", "A decoded surface: the payload whose digest matched, with its header.",
      {bytes_field("payload", &T::payload), field("metadata", "dict", &T::metadata), field("mode", "str", &T::mode),
       field("payload_format", "str", &T::payload_format), field("payload_sha256", "str", &T::payload_sha256),
       field("payload_bytes", "int", &T::payload_bytes), field("width", "int", &T::width),
       field("height", "int", &T::height), field("path", "str", &T::path)});
  return *t;
}

DataclassTable<hs::SurfaceVerification>& verifications() {
  using T = hs::SurfaceVerification;
  // Only ok and path are required; the header values can stay None when a result has none to
  // report. The errors field is marked as a list instead of being given a default object, since a
  // dataclass refuses a shared mutable default.
  static auto* t = new DataclassTable<T>(
      "SurfaceVerification", "PASS or FAIL of one surface, with the digests and the reasons of a failure.",
      {field("ok", "bool", &T::ok), field("path", "str", &T::path),
       field("mode", "str | None", &T::mode, DataclassField::kDefault, py::none()),
       field("payload_format", "str | None", &T::payload_format, DataclassField::kDefault, py::none()),
       field("payload_bytes", "int | None", &T::payload_bytes, DataclassField::kDefault, py::none()),
       field("payload_sha256", "str | None", &T::payload_sha256, DataclassField::kDefault, py::none()),
       field("actual_sha256", "str | None", &T::actual_sha256, DataclassField::kDefault, py::none()),
       field("errors", "list", &T::errors, DataclassField::kList)});
  return *t;
}

DataclassTable<hs::SurfaceQueryResult>& query_results() {
  using T = hs::SurfaceQueryResult;
  // The hits are read as list(hits), so any iterable of hit mappings serves.
  DataclassTable<T>::Field hits{DataclassField{"hits", "list"},
                                [](T& out, py::handle o) { out.hits = from_python(py::list(attr(o, "hits"))); },
                                [](const T& in) { return to_python(in.hits); }};
  // The handwritten hits field has no default, so it must stay ahead of context, which has one.
  static auto* t = new DataclassTable<T>(
      "SurfaceQueryResult", "The hits of a query against one surface, best first.",
      {field("query", "str", &T::query), field("source_path", "str", &T::source_path),
       field("payload_format", "str", &T::payload_format), std::move(hits),
       field("context", "str | None", &T::context, DataclassField::kDefault, py::none())});
  return *t;
}

py::object artifact_to(const hs::SurfaceArtifact& a) { return artifacts().to(a); }
py::object payload_to(const hs::SurfacePayload& p) { return payloads().to(p); }
py::object verification_to(const hs::SurfaceVerification& v) { return verifications().to(v); }
py::object query_result_to(const hs::SurfaceQueryResult& r) { return query_results().to(r); }

// Each class receives its members in a callback that is given the class object. The member
// functions capture nothing and reach their table through its accessor when they are called, so
// they do not depend on the lifetime of this function's locals.
void define_records(py::module_& m) {
  artifacts().define_lazy(m, /*frozen=*/false, [](py::object& artifact) {
    add_property(artifact, "capacity_used_ratio", [](py::handle self) {
      // Names just the two fields the ratio needs. They are read from self at each access, so an
      // attribute assigned later changes the result.
      return artifacts().from(self, {"payload_bytes", "capacity_bytes"}).capacity_used_ratio();
    });
    add_method(artifact, "to_dict", [](py::handle self) { return to_python(artifacts().from(self).to_dict()); });
  });
  payloads().define_lazy(m, /*frozen=*/false, [](py::object& payload) {
    add_property(payload, "text", [](py::handle self) {
      // The text is decoded from the current payload attribute at every access and is not stored
      // on the object.
      std::string bytes = bytes_arg(attr(self, "payload"), "payload");
      // In strict mode a payload that is not valid UTF-8 raises UnicodeDecodeError instead of
      // giving text with replacement characters.
      PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
      if (text == nullptr) throw py::error_already_set();
      // The decoder returns a new reference, which is taken over here; borrowing it would leak one
      // reference per access.
      return py::reinterpret_steal<py::str>(text);
    });
    add_method(
        payload, "to_dict",
        [](py::handle self, bool include_payload) { return to_python(payloads().from(self).to_dict(include_payload)); },
        py::arg("include_payload") = false);
  });
  verifications().define_lazy(m, /*frozen=*/false, [](py::object& verification) {
    add_method(verification, "to_dict",
               [](py::handle self) { return to_python(verifications().from(self).to_dict()); });
  });
  query_results().define_lazy(m, /*frozen=*/false, [](py::object& query_result) {
    add_method(query_result, "to_dict",
               [](py::handle self) { return to_python(query_results().from(self).to_dict()); });
  });
}

// ---------------------------------------------------------------- reader

struct Reader {
  // Held as core text and not as a host path object, so the codec can read it while the lock is
  // released.
  std::string path;
};

py::object pathlib_path(const std::string& text) { return py::module_::import("pathlib").attr("Path")(utf8_to_str(text)); }

void define_reader(py::module_& m) {
  // The constructor and the path setter use the same two steps, path_arg and then
  // surface_path_text, so both store the path in one form. Reading the property builds a new
  // pathlib.Path. The operations pass the stored path to the codec at each call, and no result is
  // kept in the reader.
  py::class_<Reader>(m, "HolographicReader", "One surface path and the operations on it; keeps nothing else.")
      .def(py::init([](py::handle path) { return Reader{hs::surface_path_text(path_arg(path))}; }), py::arg("path"))
      .def_property(
          "path", [](const Reader& r) { return pathlib_path(r.path); },
          [](Reader& r, py::handle path) { r.path = hs::surface_path_text(path_arg(path)); })
      .def("read", [](const Reader& r) { return payload_to(without_gil([&] { return hs::decode_surface(r.path); })); })
      .def("verify",
           [](const Reader& r) { return verification_to(without_gil([&] { return hs::verify_surface(r.path); })); })
      .def(
          "query",
          [](const Reader& r, py::handle query, py::handle limit) {
            // Both arguments are converted before the lock is released. A limit of the wrong type
            // or size therefore fails before the codec is called.
            std::string q = str_to_utf8(query);
            std::int64_t n = int_arg(limit, "limit");
            return query_result_to(without_gil([&] { return hs::query_surface(r.path, q, n); }));
          },
          py::arg("query"), py::arg("limit") = 5)
      .def(
          "context",
          [](const Reader& r, py::handle query, py::handle budget) {
            std::string q = str_to_utf8(query);
            std::int64_t b = int_arg(budget, "budget");
            // This result is not one of the four records, so it goes through the general
            // converter.
            return to_python(without_gil([&] { return hs::context_surface(r.path, q, b); }));
          },
          py::arg("query"), py::arg("budget") = 1200)
      .def("__repr__", [](const Reader& r) {
        // Shows the host's own form of the path. With the stored text a.png on a POSIX system it
        // reads HolographicReader(path=PosixPath('a.png')).
        return "HolographicReader(path=" + py::repr(pathlib_path(r.path)).cast<std::string>() + ")";
      });
}

// ---------------------------------------------------------------- functions

void translate(std::exception_ptr p) {
  // Rethrowing is the way to match the type held in an exception pointer. Any exception other than
  // PngStructError leaves this function again, and pybind11 then offers it to the next translator.
  try {
    if (p) std::rethrow_exception(p);
  } catch (const hs::PngStructError& e) {
    // The struct module is looked up only when such a failure occurs. The error is left set in the
    // interpreter, which is how a translator hands it to the host.
    py::object cls = py::module_::import("struct").attr("error");
    PyErr_SetObject(cls.ptr(), utf8_to_str(e.what()).ptr());
  }
}

py::tuple str_tuple(const auto& names) {
  // A tuple cannot grow, so it is created at its full length and every slot is filled before it is
  // returned.
  py::tuple out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = py::str(std::string(names[i]));
  return out;
}

void define_functions(py::module_& m) {
  m.attr("SURFACE_MAGIC") = std::string(hs::SURFACE_MAGIC);
  m.attr("SURFACE_MAGIC_BYTES") = to_bytes(std::string(hs::SURFACE_MAGIC_BYTES));
  m.attr("SURFACE_MODES") = str_tuple(hs::SURFACE_MODES);
  m.attr("SURFACE_PAYLOAD_FORMATS") = str_tuple(hs::SURFACE_PAYLOAD_FORMATS);
  // A plain std::string would be decoded as UTF-8 on its way to the host. The PNG signature begins
  // with byte 0x89, which cannot start a UTF-8 sequence, so it has to cross as bytes.
  m.attr("PNG_SIGNATURE") = to_bytes(std::string(hs::PNG_SIGNATURE));
  m.attr("DEFAULT_MAX_SURFACE_PAYLOAD_BYTES") = hs::DEFAULT_MAX_SURFACE_PAYLOAD_BYTES;
  m.attr("MAX_SURFACE_DIMENSION") = hs::MAX_SURFACE_DIMENSION;

  m.def("_normalize_surface_mode", [](py::handle mode) { return utf8_to_str(hs::normalize_surface_mode(str_to_utf8(mode))); },
        py::arg("mode"));
  // As a function it asks the core for the limit at each call, whereas
  // DEFAULT_MAX_SURFACE_PAYLOAD_BYTES is an attribute set once during binding.
  m.def("_max_surface_payload_bytes", [] { return hs::max_surface_payload_bytes(); });
  m.def("_detect_payload_format",
        [](py::handle payload) { return utf8_to_str(hs::detect_payload_format(bytes_arg(payload, "payload"))); },
        py::arg("payload"));
  m.def("_looks_like_mirl", [](py::handle payload) { return hs::looks_like_mirl(bytes_arg(payload, "payload")); },
        py::arg("payload"));
  m.def("_is_utf8", [](py::handle payload) { return hs::is_utf8(bytes_arg(payload, "payload")); }, py::arg("payload"));
  m.def(
      "_parse_container",
      [](py::handle container) {
        std::string in = bytes_arg(container, "container");
        // Header and payload are still core values here; turning them into host objects waits
        // until the lock is back.
        auto [header, payload] = without_gil([&] { return hs::parse_container(in); });
        return py::make_tuple(to_python(header), to_bytes(payload));
      },
      py::arg("container"));

  m.def(
      "_container_to_pixels",
      [](py::handle container, py::handle mode) {
        std::string in = bytes_arg(container, "container"), md = str_to_utf8(mode);
        hs::PackedPixels p = without_gil([&] { return hs::container_to_pixels(in, md); });
        // Callers unpack this tuple by position: width, height, pixels, colour type, bit depth,
        // capacity. The pixels come third here, but last in the tuple of _read_png.
        return py::make_tuple(p.width, p.height, to_bytes(p.pixels), p.color_type, p.bit_depth, p.capacity);
      },
      py::arg("container"), py::arg("mode"));
  m.def(
      "_capacity_bytes",
      [](py::handle width, py::handle height, py::handle mode) {
        // C++ does not fix the order in which these arguments are evaluated, so with two bad
        // values either one may be reported.
        return hs::capacity_bytes(int_arg(width, "width"), int_arg(height, "height"), str_to_utf8(mode));
      },
      py::arg("width"), py::arg("height"), py::arg("mode"));
  m.def("_bits_to_bytes", [](py::handle pixels) { return to_bytes(hs::bits_to_bytes(bytes_arg(pixels, "pixels"))); },
        py::arg("pixels"));

  m.def(
      "_png_chunk",
      [](py::handle chunk_type, py::handle data) {
        return to_bytes(hs::png_chunk(bytes_arg(chunk_type, "chunk_type"), bytes_arg(data, "data")));
      },
      py::arg("chunk_type"), py::arg("data"));
  m.def(
      "_write_png",
      [](py::handle path, py::handle width, py::handle height, py::handle color_type, py::handle bit_depth,
         py::handle pixel_bytes) {
        std::string p = path_arg(path), pixels = bytes_arg(pixel_bytes, "pixel_bytes");
        std::int64_t w = int_arg(width, "width"), h = int_arg(height, "height");
        int ct = static_cast<int>(int_arg(color_type, "color_type")), bd = static_cast<int>(int_arg(bit_depth, "bit_depth"));
        // The status value from the inner lambda is dropped, so the host function returns None.
        without_gil([&] {
          hs::write_png(p, w, h, ct, bd, pixels);
          return 0;
        });
      },
      py::arg("path"), py::arg("width"), py::arg("height"), py::arg("color_type"), py::arg("bit_depth"),
      py::arg("pixel_bytes"));
  m.def(
      "_read_png",
      [](py::handle path) {
        std::string p = path_arg(path);
        hs::PngImage img = without_gil([&] { return hs::read_png(p); });
        return py::make_tuple(img.width, img.height, img.color_type, img.bit_depth, to_bytes(img.pixels));
      },
      py::arg("path"));
  m.def(
      "_bounded_inflate",
      [](py::handle data, py::handle max_output) {
        std::string in = bytes_arg(data, "data");
        std::int64_t limit = int_arg(max_output, "max_output");
        // The check must come before the cast. As a 64-bit size_t, -1 would turn into 2**64 - 1
        // and the output would in effect have no bound. Zero is allowed.
        if (limit < 0) throw vesk::py::ValueError("max_output must be non-negative");
        return to_bytes(without_gil([&] { return hs::bounded_inflate(in, static_cast<std::size_t>(limit)); }));
      },
      py::arg("data"), py::arg("max_output"));
  m.def(
      "_unfilter_png",
      [](py::handle raw, py::handle width, py::handle height, py::handle bytes_per_pixel, py::handle stride) {
        std::string in = bytes_arg(raw, "raw");
        std::int64_t w = int_arg(width, "width"), h = int_arg(height, "height"), s = int_arg(stride, "stride");
        std::int64_t bpp = int_arg(bytes_per_pixel, "bytes_per_pixel");
        // Zero width, height or stride passes, but bytes_per_pixel must be at least 1. PNG filters
        // look back by that distance to find the left neighbour, and with 0 a byte would be its
        // own neighbour.
        if (w < 0 || h < 0 || s < 0 || bpp < 1) throw vesk::py::ValueError("PNG geometry must be non-negative");
        return to_bytes(without_gil([&] { return hs::unfilter_png(in, w, h, static_cast<int>(bpp), s); }));
      },
      py::arg("raw"), py::arg("width"), py::arg("height"), py::arg("bytes_per_pixel"), py::arg("stride"));
  m.def(
      "_paeth",
      [](py::handle left, py::handle up, py::handle upper_left) {
        // The PNG Paeth predictor picks the neighbour closest to left + up - upper_left. For 10,
        // 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
        return hs::paeth(static_cast<int>(int_arg(left, "left")), static_cast<int>(int_arg(up, "up")),
                         static_cast<int>(int_arg(upper_left, "upper_left")));
      },
      py::arg("left"), py::arg("up"), py::arg("upper_left"));

  m.def(
      "encode_surface",
      [](py::handle payload, py::handle output_path, py::handle mode, py::handle payload_format,
         py::handle source_ref) {
        std::string data = bytes_arg(payload, "payload"), path = path_arg(output_path), md = str_to_utf8(mode),
                    fmt = str_to_utf8(payload_format);
        // ref owns the text, and the view passed to the core only points into it, so ref has to
        // live until encode_surface returns. None gives an empty optional, while an empty str
        // gives a view of length zero, which keeps the two cases apart.
        std::optional<std::string> ref;
        if (!source_ref.is_none()) ref = str_to_utf8(source_ref);
        return artifact_to(without_gil([&] {
          return hs::encode_surface(data, path, md, fmt, ref ? std::optional<std::string_view>(*ref) : std::nullopt);
        }));
      },
      py::arg("payload"), py::arg("output_path"), py::arg("mode") = "rgb24", py::arg("payload_format") = "auto",
      py::arg("source_ref") = py::none());
  m.def(
      "decode_surface",
      [](py::handle path) {
        // path_arg calls into the host's os module, so it has to run before the lock is released.
        std::string p = path_arg(path);
        return payload_to(without_gil([&] { return hs::decode_surface(p); }));
      },
      py::arg("path"));
  m.def(
      "verify_surface",
      [](py::handle path) {
        std::string p = path_arg(path);
        return verification_to(without_gil([&] { return hs::verify_surface(p); }));
      },
      py::arg("path"));
  m.def(
      "inspect_surface",
      [](py::handle path) {
        std::string p = path_arg(path);
        // inspect_surface has no record class of its own, so its result is converted as a general
        // value.
        return to_python(without_gil([&] { return hs::inspect_surface(p); }));
      },
      py::arg("path"));
  // Makes the same core call as HolographicReader.query and has the same default limit of 5. A
  // change to the default belongs in both places.
  m.def(
      "query_surface",
      [](py::handle path, py::handle query, py::handle limit) {
        std::string p = path_arg(path), q = str_to_utf8(query);
        std::int64_t n = int_arg(limit, "limit");
        return query_result_to(without_gil([&] { return hs::query_surface(p, q, n); }));
      },
      py::arg("path"), py::arg("query"), py::arg("limit") = 5);
  // The counterpart of HolographicReader.context, with the same default budget of 1200.
  m.def(
      "context_surface",
      [](py::handle path, py::handle query, py::handle budget) {
        std::string p = path_arg(path), q = str_to_utf8(query);
        std::int64_t b = int_arg(budget, "budget");
        return to_python(without_gil([&] { return hs::context_surface(p, q, b); }));
      },
      py::arg("path"), py::arg("query"), py::arg("budget") = 1200);
}

void bind(py::module_& root) {
  py::module_ m = submodule(root, "holographic");
  m.doc() = "VESK-HS/1 image surfaces: exact payloads inside lossless PNG images.";
  // pybind11 tries the translator registered last first, and this one may also be offered
  // exceptions from other bindings. That does no harm, because it passes on everything except
  // PngStructError.
  py::register_exception_translator(&translate);
  define_records(m);
  define_reader(m);
  define_functions(m);
}

VESK_BINDING("holographic", bind);

}  // namespace
}  // namespace vesk::binding::holographic
