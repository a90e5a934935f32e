// vesk_runtime.tokenization: token counts of texts, exact under "cl100k_base"
// or estimated, and the loaded encoding object.
#include "binding/bind_tokenization.hpp"

#include <pybind11/stl.h>

#include <string>

#include "binding/convert.hpp"
#include "binding/registry.hpp"

namespace vesk::binding::tokenization {
namespace {

namespace tok = vesk::tokenization;

// Texts longer than this are counted without the GIL.
constexpr std::size_t kReleaseGilBytes = 16 * 1024;

// The folder of the loaded extension file; empty when the loader cannot say.
std::string extension_dir() {
  const std::string path = extension_file();
  if (path.empty()) return {};
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at position 0 is kept, so "/mod.so" gives "/" and not an empty string, which would
  // mean an unknown folder. "/a/mod.so" gives "/a", and a bare "mod.so" was already answered with
  // ".".
  return path.substr(0, slash == 0 ? 1 : slash);
}

// A text of 16383 bytes is counted with the GIL held, and one of 16384 or more without it. For
// short texts, handing the lock over could cost more than the count.
std::int64_t count_with_gil_released(const std::shared_ptr<const tok::Encoding>& enc, const std::string& text) {
  if (text.size() < kReleaseGilBytes) return static_cast<std::int64_t>(enc->count(text));
  py::gil_scoped_release release;
  return static_cast<std::int64_t>(enc->count(text));
}

std::pair<std::int64_t, std::string> count_with_label(py::handle obj) {
  // The text is copied out of the Python object before the lock can be released, so the count
  // reads only this C++ string.
  const std::string text = str_to_utf8(obj);
  if (text.size() < kReleaseGilBytes) return tok::count_tokens_with_label(text);
  py::gil_scoped_release release;
  return tok::count_tokens_with_label(text);
}

void bind(py::module_& root) {
  auto m = submodule(root, "tokenization");
  // The data folder is set while the module is being built, before Python code can call anything
  // here that loads an encoding.
  tok::set_data_dir(extension_dir());

  m.attr("CANONICAL_TOKENIZER") = tok::CANONICAL_TOKENIZER;
  m.attr("FALLBACK_TOKENIZER") = tok::FALLBACK_TOKENIZER;

  // The shared_ptr holder lets Python and the core own one encoding together, so it lives until
  // the last of them lets go.
  py::class_<tok::Encoding, std::shared_ptr<tok::Encoding>>(m, "Encoding",
                                                             "A loaded byte-level BPE encoding.")
      .def_property_readonly("name", [](const tok::Encoding& e) { return e.name(); })
      .def(
          "encode",
          [](const std::shared_ptr<tok::Encoding>& e, py::handle text) {
            const std::string s = str_to_utf8(text);
            std::vector<std::uint32_t> ids;
            if (s.size() < kReleaseGilBytes) {
              ids = e->encode(s);
            } else {
              py::gil_scoped_release release;
              ids = e->encode(s);
            }
            py::list out(ids.size());
            // The list is created at full size with empty slots, so every index must be filled
            // before the list is returned.
            for (std::size_t i = 0; i < ids.size(); ++i) out[i] = py::int_(ids[i]);
            return out;
          },
          py::arg("text"))
      .def(
          "count",
          [](const std::shared_ptr<tok::Encoding>& e, py::handle text) {
            // The temporary string lives until the call ends, which covers the stretch without the
            // GIL.
            return count_with_gil_released(e, str_to_utf8(text));
          },
          py::arg("text"))
      .def(
          "decode",
          [](const tok::Encoding& e, const std::vector<std::int64_t>& ids) {
            // The bytes of all tokens are joined before decoding, because a token can end in the
            // middle of a multi-byte character. Decoding token by token would damage such
            // characters.
            std::string bytes;
            for (std::int64_t id : ids) {
              // The range is checked before narrowing to 32 bits. Otherwise 4294967296 would wrap
              // to 0 and decode as a different token.
              std::string_view b = id < 0 || id > 0xFFFFFFFFll ? std::string_view{}
                                                                : e.token_bytes(static_cast<std::uint32_t>(id));
              // An empty byte string stands for an unknown id and raises KeyError with that id, so
              // no partial text is returned.
              if (b.empty()) throw vesk::py::KeyError(std::to_string(id));
              bytes.append(b);
            }
            // Bytes that still do not form valid UTF-8, as when the ids stop inside a character,
            // become U+FFFD. The call returns a new reference, hence the steal, and null on
            // failure.
            py::object raw = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
            if (!raw) throw py::error_already_set();
            return raw;
          },
          py::arg("tokens"))
      .def("__repr__", [](const tok::Encoding& e) { return "<Encoding '" + e.name() + "'>"; });

  m.def("count_tokens", [](py::handle text) { return count_with_label(text).first; }, py::arg("text"));
  m.def(
      "count_tokens_with_label",
      [](py::handle text) {
        auto [n, label] = count_with_label(text);
        return py::make_tuple(n, label);
      },
      py::arg("text"));
  m.def("_load_encoder", []() { return encoding_to_python(tok::load_encoder()); });
}

}  // namespace

// The const is cast away because the class is registered with a holder of non-const Encoding. The
// bound class offers no setter, so Python still cannot assign to its members.
py::object encoding_to_python(std::shared_ptr<const tok::Encoding> enc) {
  if (!enc) return py::none();
  return py::cast(std::const_pointer_cast<tok::Encoding>(std::move(enc)));
}

}  // namespace vesk::binding::tokenization

VESK_BINDING("tokenization", vesk::binding::tokenization::bind);
