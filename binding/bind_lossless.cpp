// vesk_runtime.lossless: the VESK-LX/1 lossless machine text and the VESK-RC/1
// readable document, with token counting under a tokenizer choice.
//
// The records (LosslessArtifact, LosslessAttempt, LosslessBenchmarkResult,
// ReadableCompressionArtifact, ReadableQueryHit, ReadableQueryResult) are
// real dataclasses on the host side: plain mutable attributes, list fields
// that are the record's own lists, dataclass equality and repr. Their derived
// properties and to_dict read the attributes and compute in the core.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/bind_tokenization.hpp"
#include "binding/convert.hpp"
#include "binding/dataclass.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/tokenization.hpp"

namespace vesk::binding::lossless {
namespace {

namespace ll = vesk::lossless;
namespace tok = vesk::tokenization;
using vesk::py::Value;

// ---------------------------------------------------------------- conversions

// A str that must become UTF-8 bytes: a lone surrogate raises the host's own
// UnicodeEncodeError, as text.encode("utf-8") does.
std::string encodable_text(py::handle obj) {
  // Checked first so that the error names the type received, before the C API is asked for a
  // buffer.
  if (!PyUnicode_Check(obj.ptr())) throw vesk::py::TypeError("expected str, got " + py_type_name(obj));
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied below before the caller may release the
  // GIL. Using the returned size keeps embedded zero characters.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// For names, machine text and other arguments that do not need the host's encode error; lone
// surrogates are left to str_to_utf8, unlike in encodable_text.
std::string text_arg(py::handle obj) { return str_to_utf8(obj); }

py::object attr(py::handle obj, const char* name) { return obj.attr(name); }

std::int64_t int_value(py::handle v, const char* name) { return field_int(v, name); }

std::vector<std::string> str_list(py::handle seq) { return field_str_list(seq); }

py::list py_str_list(const std::vector<std::string>& items) { return str_list_to_python(items); }

// ---------------------------------------------------------------- records

// The record tables, made once and kept as long as the interpreter.
DataclassTable<ll::LosslessArtifact>& artifacts() {
  using T = ll::LosslessArtifact;
  // The pointer is never deleted, so no static destructor drops the Python default value after the
  // interpreter has shut down. The field order is also the positional order of the dataclass
  // constructor, so moving a field changes what existing positional calls mean.
  static auto* t = new DataclassTable<T>(
      "LosslessArtifact", "One written VESK-LX/1 variant with its byte and token counts.",
      {field("codec", "str", &T::codec), field("transform", "str", &T::transform),
       field("machine_text", "str", &T::machine_text), field("sha256", "str", &T::sha256),
       field("original_bytes", "int", &T::original_bytes), field("transformed_bytes", "int", &T::transformed_bytes),
       field("compressed_bytes", "int", &T::compressed_bytes), field("machine_bytes", "int", &T::machine_bytes),
       field("original_tokens", "int", &T::original_tokens), field("machine_tokens", "int", &T::machine_tokens),
       field("token_estimator", "str", &T::token_estimator, DataclassField::kDefault, py::str(tok::TOKEN_ESTIMATOR))});
  return *t;
}

DataclassTable<ll::LosslessAttempt>& attempts() {
  using T = ll::LosslessAttempt;
  // The fields without a default come first, as a dataclass requires; a new required field must go
  // before flags.
  static auto* t = new DataclassTable<T>(
      "LosslessAttempt", "One logged try of the lossless search.",
      {field("iteration", "int", &T::iteration), field("transform", "str", &T::transform),
       field("codec", "str", &T::codec), field("transformed_bytes", "int", &T::transformed_bytes),
       field("compressed_bytes", "int", &T::compressed_bytes), field("machine_bytes", "int", &T::machine_bytes),
       field("machine_tokens", "int", &T::machine_tokens),
       field("token_savings_ratio", "float", &T::token_savings_ratio),
       field("byte_savings_ratio", "float", &T::byte_savings_ratio),
       field("delta_vs_best", "float", &T::delta_vs_best), field("delta_vs_previous", "float", &T::delta_vs_previous),
       field("status", "str", &T::status), field("flags", "list", &T::flags, DataclassField::kList)});
  return *t;
}

DataclassTable<ll::LosslessBenchmarkResult>& benchmarks() {
  using T = ll::LosslessBenchmarkResult;
  // Refers to the artifact and attempt tables, which are therefore created before this one. They
  // are held by function-local statics that are never freed, so the references stay valid.
  static auto* t = new DataclassTable<T>(
      "LosslessBenchmarkResult", "The lossless benchmark of one text: the winner, its round trip and the target.",
      {nested_field("artifact", "LosslessArtifact", &T::artifact, artifacts()),
       field("roundtrip_text", "str", &T::roundtrip_text), field("roundtrip_match", "bool", &T::roundtrip_match),
       field("target_token_savings", "float", &T::target_token_savings),
       nested_list_field("search_log", &T::search_log, attempts()),
       field("flags", "list", &T::flags, DataclassField::kList),
       field("stop_reason", "str", &T::stop_reason, DataclassField::kDefault, py::str(""))});
  return *t;
}

DataclassTable<ll::ReadableCompressionArtifact>& readables() {
  using T = ll::ReadableCompressionArtifact;
  static auto* t = new DataclassTable<T>(
      "ReadableCompressionArtifact", "A written VESK-RC/1 document with its sizes and counts.",
      {field("machine_text", "str", &T::machine_text), field("sha256", "str", &T::sha256),
       field("source_ref", "str", &T::source_ref), field("granularity", "str", &T::granularity),
       field("original_bytes", "int", &T::original_bytes), field("machine_bytes", "int", &T::machine_bytes),
       field("original_tokens", "int", &T::original_tokens), field("machine_tokens", "int", &T::machine_tokens),
       field("unique_chunks", "int", &T::unique_chunks), field("chunk_occurrences", "int", &T::chunk_occurrences),
       field("quote_count", "int", &T::quote_count),
       field("token_estimator", "str", &T::token_estimator, DataclassField::kDefault, py::str(tok::TOKEN_ESTIMATOR))});
  return *t;
}

DataclassTable<ll::ReadableQueryHit>& hits() {
  using T = ll::ReadableQueryHit;
  // The offsets default to None rather than 0, because 0 is a real position at the start of a
  // text.
  static auto* t = new DataclassTable<T>(
      "ReadableQueryHit", "One ranked QUOTE or CHUNK record of a readable query.",
      {field("record_id", "str", &T::record_id), field("record_type", "str", &T::record_type),
       field("text", "str", &T::text), field("score", "float", &T::score),
       field("start", "int | None", &T::start, DataclassField::kDefault, py::none()),
       field("end", "int | None", &T::end, DataclassField::kDefault, py::none()),
       field("reasons", "list", &T::reasons, DataclassField::kList)});
  return *t;
}

DataclassTable<ll::ReadableQueryResult>& results() {
  using T = ll::ReadableQueryResult;
  // The hits are marked required, so a result cannot be built without stating them, even when the
  // list is empty.
  static auto* t = new DataclassTable<T>(
      "ReadableQueryResult", "The ranked hits of a readable query, best first.",
      {field("query", "str", &T::query), field("source_ref", "str", &T::source_ref),
       field("sha256", "str", &T::sha256), nested_list_field("hits", &T::hits, hits(), DataclassField::kRequired)});
  return *t;
}

// These helpers copy between host objects and plain C++ records and need the GIL. Callers
// therefore convert arguments before entering without_gil and convert results after it returns.
ll::LosslessArtifact artifact_from(py::handle o) { return artifacts().from(o); }
py::object artifact_to(const ll::LosslessArtifact& a) { return artifacts().to(a); }
std::vector<ll::LosslessAttempt> attempts_from(py::handle seq) { return attempts().from_list(seq); }
py::list attempts_to(const std::vector<ll::LosslessAttempt>& a) { return attempts().to_list(a); }
py::object benchmark_to(const ll::LosslessBenchmarkResult& r) { return benchmarks().to(r); }
py::object readable_to(const ll::ReadableCompressionArtifact& a) { return readables().to(a); }
py::object result_to(const ll::ReadableQueryResult& r) { return results().to(r); }

std::string bytes_arg(py::handle obj) {
  // Accepts any object with the buffer protocol, such as bytes, bytearray or memoryview; an object
  // without it raises the host's error here.
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
  // The size counts items, not bytes, so it is multiplied by the item size: three 4-byte items
  // give 12 bytes. The copy means that later changes to a bytearray cannot reach code running
  // without the GIL.
  return std::string(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize));
}

// Passes the length explicitly, since compressed data may contain zero bytes that would end a C
// string.
py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

// None means that the caller set no limit and becomes nullopt, while 0 is kept as an actual limit
// of zero bytes.
std::optional<std::size_t> limit_arg(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  std::int64_t n = int_value(v, "max_output_bytes");
  // Must come before the cast: -1 converted to size_t would turn into the largest possible limit.
  if (n < 0) throw vesk::py::ValueError("max_output_bytes must not be negative");
  return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------- dataclasses

// The integer fields that the savings properties read, and nothing else.
ll::LosslessArtifact artifact_counts(py::handle o) {
  // Reading four fields avoids copying the machine text for each ratio, and an odd value in
  // another attribute does not disturb the result. The remaining members are not filled, so the
  // returned record suits the savings calculations but not to_dict.
  return artifacts().from(o, {"original_bytes", "machine_bytes", "original_tokens", "machine_tokens"});
}

// Attaches the derived properties and to_dict to each record class. The records are mutable, so
// each access reads the attributes again: after a caller assigns a new machine_tokens, the next
// token_savings_ratio already uses it.
void define_records(py::module_& m) {
  artifacts().define_lazy(m, /*frozen=*/false, [](py::object& artifact) {
    add_property(artifact, "byte_savings_ratio", [](py::handle self) { return artifact_counts(self).byte_savings_ratio(); });
    add_property(artifact, "token_savings_ratio",
                 [](py::handle self) { return artifact_counts(self).token_savings_ratio(); });
    add_property(artifact, "intelligence_per_token_gain",
                 [](py::handle self) { return artifact_counts(self).intelligence_per_token_gain(); });
    // Converts the whole artifact, unlike the properties above, because the dictionary may include
    // the machine text.
    add_method(
        artifact, "to_dict",
        [](py::handle self, bool include) { return to_python(artifact_from(self).to_dict(include)); },
        py::arg("include_machine_text") = true);
  });
  attempts().define_lazy(m, /*frozen=*/false, [](py::object& attempt) {
    add_method(attempt, "to_dict", [](py::handle self) { return to_python(attempts().from(self).to_dict()); });
  });
  benchmarks().define_lazy(m, /*frozen=*/false, [](py::object& benchmark) {
    // Builds a partial benchmark from just the named fields, leaving out the search log and the
    // round-trip text.
    const auto target_counts = [](py::handle self, std::initializer_list<const char*> only) {
      ll::LosslessBenchmarkResult r = benchmarks().from(self, only);
      // The artifact is not among the requested names, so it has to be filled in here; otherwise
      // the target would be judged against a default-constructed artifact.
      r.artifact = artifact_counts(attr(self, "artifact"));
      return r;
    };
    // The helper is captured by value because the property outlives the function that defines it.
    add_property(benchmark, "meets_target", [target_counts](py::handle self) {
      return target_counts(self, {"target_token_savings"}).meets_target();
    });
    // The list must name each benchmark field that passed() reads, here the target and the
    // round-trip flag. If the core method starts to use another one, add it here or it will see a
    // default value.
    add_property(benchmark, "passed", [target_counts](py::handle self) {
      return target_counts(self, {"target_token_savings", "roundtrip_match"}).passed();
    });
    // Both long texts are left out by default, whereas the artifact's own to_dict includes its
    // machine text unless told otherwise.
    add_method(
        benchmark, "to_dict",
        [](py::handle self, bool include_machine_text, bool include_roundtrip_text) {
          return to_python(benchmarks().from(self).to_dict(include_machine_text, include_roundtrip_text));
        },
        py::arg("include_machine_text") = false, py::arg("include_roundtrip_text") = false);
  });
  readables().define_lazy(m, /*frozen=*/false, [](py::object& readable) {
    // Two token counts are enough for both properties below, so the document text is not copied
    // for them.
    const auto readable_counts = [](py::handle self) {
      return readables().from(self, {"original_tokens", "machine_tokens"});
    };
    add_property(readable, "token_savings_ratio",
                 [readable_counts](py::handle self) { return readable_counts(self).token_savings_ratio(); });
    add_property(readable, "intelligence_per_token_gain",
                 [readable_counts](py::handle self) { return readable_counts(self).intelligence_per_token_gain(); });
    add_method(
        readable, "to_dict",
        [](py::handle self, bool include) { return to_python(readables().from(self).to_dict(include)); },
        py::arg("include_machine_text") = true);
  });
  // The hit's and the result's to_dict convert the full record on each call, so edits to their
  // lists are seen.
  hits().define_lazy(m, /*frozen=*/false, [](py::object& hit) {
    add_method(hit, "to_dict", [](py::handle self) { return to_python(hits().from(self).to_dict()); });
  });
  results().define_lazy(m, /*frozen=*/false, [](py::object& result) {
    add_method(result, "to_dict", [](py::handle self) { return to_python(results().from(self).to_dict()); });
  });
}

// ---------------------------------------------------------------- errors

void translate(std::exception_ptr p) {
  // The exception is rethrown so that its type can be matched. One that matches no handler leaves
  // this function, and pybind11 then tries the next translator.
  try {
    if (p) std::rethrow_exception(p);
  } catch (const ll::ZlibError& e) {
    // Looked up when the error occurs, so callers can catch zlib.error exactly as they would from
    // the host module.
    py::object cls = py::module_::import("zlib").attr("error");
    // The temporary str lives until the statement ends, and PyErr_SetObject takes its own
    // reference, so passing the raw pointer is enough.
    PyErr_SetObject(cls.ptr(), utf8_to_str(e.what()).ptr());
  } catch (const ll::LzmaError& e) {
    py::object cls = py::module_::import("lzma").attr("LZMAError");
    PyErr_SetObject(cls.ptr(), utf8_to_str(e.what()).ptr());
  } catch (const tok::TiktokenMissing& e) {
    // The exception is built as an object rather than set from a message, because a cause can be
    // attached only to an instance. The result looks like "raise RuntimeError(...) from
    // ImportError(...)".
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(utf8_to_str(e.what()));
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_ImportError)(utf8_to_str(e.cause()));
    // PyException_SetCause steals the reference, so release() gives it up; without that the cause
    // would be released twice.
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    // Since the value is already an instance of the given type, Python raises that same object and
    // the cause stays attached.
    PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
  } catch (const tok::UnsupportedEncoding& e) {
    // The same construction as above, with ValueError as both the error and its cause.
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(utf8_to_str(e.what()));
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_ValueError)(utf8_to_str(e.cause()));
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_ValueError, exc.ptr());
  }
}

// ---------------------------------------------------------------- functions

template <class F>
auto without_gil(F&& f) {
  // The function must work on C++ copies only and touch no Python object while the lock is
  // released. The lock is taken again when this guard is destroyed, also when f throws, so
  // translate and the result conversions run with the GIL held.
  py::gil_scoped_release release;
  return f();
}

py::tuple fields_tuple(const ll::LosslessFields& f) {
  return py::make_tuple(utf8_to_str(f.codec), utf8_to_str(f.transform), utf8_to_str(f.sha256),
                        utf8_to_str(f.payload));
}

// The element order is kept, so comparing two keys in Python is decided from the first element on,
// as with the C++ tuple. The first three elements are converted by pybind11 and the last two are
// text.
py::tuple key_tuple(const ll::ArtifactKey& k) {
  return py::make_tuple(std::get<0>(k), std::get<1>(k), std::get<2>(k), utf8_to_str(std::get<3>(k)),
                        utf8_to_str(std::get<4>(k)));
}

py::list str_values(const std::vector<std::string>& items) { return py_str_list(items); }

void bind_lossless_functions(py::module_& m) {
  m.attr("LOSSLESS_MAGIC") = std::string(ll::LOSSLESS_MAGIC);
  // A tuple created by size has empty slots, so each index must be filled before Python sees it.
  // The order follows the core's constant.
  py::tuple codecs(ll::LOSSLESS_CODECS.size());
  for (std::size_t i = 0; i < ll::LOSSLESS_CODECS.size(); ++i) codecs[i] = py::str(std::string(ll::LOSSLESS_CODECS[i]));
  m.attr("LOSSLESS_CODECS") = codecs;
  py::tuple transforms(ll::LOSSLESS_TRANSFORMS.size());
  for (std::size_t i = 0; i < ll::LOSSLESS_TRANSFORMS.size(); ++i) {
    transforms[i] = py::str(std::string(ll::LOSSLESS_TRANSFORMS[i]));
  }
  m.attr("LOSSLESS_TRANSFORMS") = transforms;

  // Both tables are built from the same codec list, so a codec added to the constant gets an entry
  // in each without further changes here.
  py::dict compressors, decompressors;
  for (auto codec_view : ll::LOSSLESS_CODECS) {
    // Each closure below captures its own copy of the name, because the functions stay alive long
    // after the loop variable is gone.
    std::string codec(codec_view);
    compressors[py::str(codec)] = py::cpp_function(
        [codec](py::handle data) {
          // Copied while the GIL is held; the compression then runs without it, and the bytes
          // object is made once it is back.
          std::string in = bytes_arg(data);
          return to_bytes(without_gil([&] { return ll::compress_codec(codec, in); }));
        },
        py::name(("compress_" + codec).c_str()), py::arg("data"));
    decompressors[py::str(codec)] = py::cpp_function(
        [codec](py::handle data) {
          // The output limit is derived from the compressed size, and these table functions offer
          // no argument to change it.
          std::string in = bytes_arg(data);
          return to_bytes(
              without_gil([&] { return ll::decompress_codec(codec, in, ll::default_output_limit(in.size())); }));
        },
        py::name(("decompress_" + codec).c_str()), py::arg("data"));
  }
  m.attr("_COMPRESSORS") = compressors;
  m.attr("_DECOMPRESSORS") = decompressors;

  m.def(
      "_apply_transform",
      [](py::handle text, py::handle transform) {
        // The text goes through encodable_text because the result is its UTF-8 bytes, so a lone
        // surrogate raises the host's encode error before any transform runs.
        std::string t = encodable_text(text), name = text_arg(transform);
        return to_bytes(without_gil([&] { return ll::apply_transform(t, name); }));
      },
      py::arg("text"), py::arg("transform"));
  m.def(
      "_restore_transform",
      [](py::handle transform, py::handle data) {
        std::string name = text_arg(transform), in = bytes_arg(data);
        // The host's own decoder reports bytes that are not UTF-8.
        PyObject* decoded = PyUnicode_DecodeUTF8(in.data(), static_cast<Py_ssize_t>(in.size()), "strict");
        // A null result means that the host has already set its UnicodeDecodeError, which is
        // passed on unchanged.
        if (decoded == nullptr) throw py::error_already_set();
        // The decoded str serves only as a check and is dropped; the restore step works from the
        // original bytes. The check runs first, so bad bytes are reported before the core looks at
        // the transform name.
        Py_DECREF(decoded);
        return utf8_to_str(without_gil(
            [&] { return ll::restore_transform(name, in, ll::default_output_limit(in.size())); }));
      },
      py::arg("transform"), py::arg("transformed_bytes"));
  m.def(
      "_build_table_payload",
      [](py::handle parts) {
        // Runs entirely under the GIL, unlike the compression functions. The result is a plain
        // dict with the keys "chunks" and "order", where the order entries become Python ints.
        ll::TablePayload payload = ll::build_table_payload(str_list(parts));
        py::dict out;
        out["chunks"] = py_str_list(payload.chunks);
        py::list order(payload.order.size());
        for (std::size_t i = 0; i < payload.order.size(); ++i) order[i] = py::int_(payload.order[i]);
        out["order"] = order;
        return out;
      },
      py::arg("parts"));
  m.def(
      "_split_paragraph_blocks", [](py::handle text) { return str_values(ll::split_paragraph_blocks(text_arg(text))); },
      py::arg("text"));

  m.def(
      "_compress_variant",
      [](py::handle text, py::handle transform, py::handle codec, py::handle tokenizer) {
        // Four separate C++ strings are made before the GIL is released, so the worker code does
        // not depend on the lifetime of the arguments. The same pattern is used by the other
        // long-running functions below.
        std::string t = encodable_text(text), tr = text_arg(transform), c = text_arg(codec), k = text_arg(tokenizer);
        return artifact_to(without_gil([&] { return ll::compress_variant(t, tr, c, k); }));
      },
      py::arg("text"), py::arg("transform"), py::arg("codec"), py::arg("tokenizer") = "auto");
  m.def(
      "parse_lossless_machine_text",
      [](py::handle machine_text) { return fields_tuple(ll::parse_lossless_machine_text(text_arg(machine_text))); },
      py::arg("machine_text"));
  m.def(
      "decompress_text_lossless",
      [](py::handle machine_text, py::object max_output_bytes) {
        std::string in = text_arg(machine_text);
        // Converted before decompression starts, so a negative limit raises ValueError without any
        // work on the text. Without an argument the core receives nullopt and applies its own
        // rule.
        std::optional<std::size_t> limit = limit_arg(max_output_bytes);
        return utf8_to_str(without_gil([&] { return ll::decompress_text_lossless(in, limit); }));
      },
      py::arg("machine_text"), py::arg("max_output_bytes") = py::none());

  // Reads the artifact's attributes at the time of the call, so a key taken before an attribute
  // was changed may differ from one taken afterwards.
  m.def(
      "_artifact_key", [](py::handle artifact) { return key_tuple(ll::artifact_key(artifact_from(artifact))); },
      py::arg("artifact"));
  // The parameter named attempts hides the table function of that name inside this lambda, which
  // is why the conversion goes through attempts_from.
  m.def(
      "_collect_round_flags",
      [](py::handle attempts, py::handle iteration) {
        return str_values(ll::collect_round_flags(attempts_from(attempts), int_value(iteration, "iteration")));
      },
      py::arg("attempts"), py::arg("iteration"));
  m.def(
      "_run_lossless_search",
      [](py::handle text, py::handle codec, py::handle transform, std::int64_t max_rounds, py::handle tokenizer) {
        std::string t = encodable_text(text), c = text_arg(codec), tr = text_arg(transform), k = text_arg(tokenizer);
        // The search returns a C++ result, and its records, flags and stop reason are turned into
        // Python objects only after the GIL is held again.
        ll::LosslessSearchResult r = without_gil([&] { return ll::run_lossless_search(t, c, tr, max_rounds, k); });
        // Callers unpack this by position: best artifact, attempts, flags, stop reason. A new
        // element would break that unpacking.
        return py::make_tuple(artifact_to(r.best), attempts_to(r.attempts), str_values(r.flags),
                              utf8_to_str(r.stop_reason));
      },
      py::arg("text"), py::arg("codec") = "auto", py::arg("transform") = "auto", py::arg("max_rounds") = 4,
      py::arg("tokenizer") = "auto");
  // Takes the same arguments and defaults as _run_lossless_search but returns just the artifact,
  // without the log of attempts.
  m.def(
      "compress_text_lossless",
      [](py::handle text, py::handle codec, py::handle transform, std::int64_t max_rounds, py::handle tokenizer) {
        std::string t = encodable_text(text), c = text_arg(codec), tr = text_arg(transform), k = text_arg(tokenizer);
        return artifact_to(without_gil([&] { return ll::compress_text_lossless(t, c, tr, max_rounds, k); }));
      },
      py::arg("text"), py::arg("codec") = "auto", py::arg("transform") = "auto", py::arg("max_rounds") = 4,
      py::arg("tokenizer") = "auto");

  // The fourth argument is the savings target and the fifth is the number of rounds, so positional
  // calls differ from those of compress_text_lossless, where the rounds come fourth.
  m.def(
      "benchmark_text_lossless",
      [](py::handle text, py::handle codec, py::handle transform, double min_token_savings, std::int64_t max_rounds,
         py::handle tokenizer) {
        std::string t = encodable_text(text), c = text_arg(codec), tr = text_arg(transform), k = text_arg(tokenizer);
        return benchmark_to(
            without_gil([&] { return ll::benchmark_text_lossless(t, c, tr, min_token_savings, max_rounds, k); }));
      },
      py::arg("text"), py::arg("codec") = "auto", py::arg("transform") = "auto", py::arg("min_token_savings") = 0.3,
      py::arg("max_rounds") = 4, py::arg("tokenizer") = "auto");
  // Takes no round count, so its fifth positional argument is the tokenizer, not max_rounds as in
  // benchmark_text_lossless. The result is a JSON str rather than a record.
  m.def(
      "lossless_benchmark_json",
      [](py::handle text, py::handle codec, py::handle transform, double min_token_savings, py::handle tokenizer,
         bool include_machine_text) {
        std::string t = encodable_text(text), c = text_arg(codec), tr = text_arg(transform), k = text_arg(tokenizer);
        return utf8_to_str(without_gil(
            [&] { return ll::lossless_benchmark_json(t, c, tr, min_token_savings, k, include_machine_text); }));
      },
      py::arg("text"), py::arg("codec") = "auto", py::arg("transform") = "auto", py::arg("min_token_savings") = 0.3,
      py::arg("tokenizer") = "auto", py::arg("include_machine_text") = false);
  // Accepts a generic Python value converted by from_python, so it is given the benchmark's
  // dictionary form rather than the record object.
  m.def(
      "render_lossless_benchmark_pretty",
      [](py::handle payload) { return utf8_to_str(ll::render_lossless_benchmark_pretty(from_python(payload))); },
      py::arg("payload"));
}

void bind_token_functions(py::module_& m) {
  m.attr("TOKEN_ESTIMATOR") = tok::TOKEN_ESTIMATOR;
  py::tuple choices(tok::TOKENIZER_CHOICES.size());
  for (std::size_t i = 0; i < tok::TOKENIZER_CHOICES.size(); ++i) choices[i] = py::str(tok::TOKENIZER_CHOICES[i]);
  m.attr("TOKENIZER_CHOICES") = choices;
  m.def(
      "count_prompt_tokens",
      [](py::handle text, py::handle tokenizer) {
        std::string t = text_arg(text), k = text_arg(tokenizer);
        // The count and the label come back together, and the label is made into a str only once
        // the GIL is held again.
        auto [n, label] = without_gil([&] { return tok::count_prompt_tokens(t, k); });
        return py::make_tuple(n, utf8_to_str(label));
      },
      py::arg("text"), py::arg("tokenizer") = "auto");
  // Returns the number alone; use count_prompt_tokens when the label is needed as well.
  m.def(
      "estimate_prompt_tokens",
      [](py::handle text, py::handle tokenizer) {
        std::string t = text_arg(text), k = text_arg(tokenizer);
        return without_gil([&] { return tok::estimate_prompt_tokens(t, k); });
      },
      py::arg("text"), py::arg("tokenizer") = "auto");
  m.def(
      "_resolve_token_counter",
      [](py::handle tokenizer) {
        // The tokenizer choice is resolved once here, so a failure appears at this call and not at
        // the first count.
        tok::ResolvedCounter resolved = tok::resolve_token_counter(text_arg(tokenizer));
        // Copied out so that the Python function below owns its counter; the resolved object is
        // gone when this lambda returns.
        tok::TokenCounter counter = resolved.counter;
        py::cpp_function fn(
            [counter](py::handle text) {
              std::string t = text_arg(text);
              // Counting runs without the GIL, so several host threads may use the same counter at
              // once. A counter must therefore tolerate concurrent calls.
              return without_gil([&] { return counter(t); });
            },
            py::name("count_tokens"), py::arg("text"));
        return py::make_tuple(fn, utf8_to_str(resolved.label));
      },
      py::arg("tokenizer"));
  // The encoding's Python form comes from the tokenization binding, so both modules hand out the
  // same kind of object.
  m.def(
      "_load_tiktoken_encoding",
      [](py::handle name) {
        return vesk::binding::tokenization::encoding_to_python(tok::load_tiktoken_encoding(text_arg(name)));
      },
      py::arg("name"));
  m.def(
      "_approximate_prompt_tokens", [](py::handle text) { return tok::approximate_prompt_tokens(text_arg(text)); },
      py::arg("text"));
}

// Used for loosely structured arguments, such as order and chunks, that have no record table of
// their own.
Value value_arg(py::handle obj) { return from_python(obj); }

void bind_readable_functions(py::module_& m) {
  m.attr("READABLE_MAGIC") = std::string(ll::READABLE_MAGIC);
  py::tuple granularities(ll::READABLE_GRANULARITIES.size());
  for (std::size_t i = 0; i < ll::READABLE_GRANULARITIES.size(); ++i) {
    granularities[i] = py::str(std::string(ll::READABLE_GRANULARITIES[i]));
  }
  m.attr("READABLE_GRANULARITIES") = granularities;

  // The parsed document is returned as ordinary Python data through to_python, not as one of the
  // dataclasses defined above.
  m.def(
      "parse_readable_machine_text",
      [](py::handle machine_text) {
        std::string in = text_arg(machine_text);
        return to_python(without_gil([&] { return ll::parse_readable_machine_text(in); }));
      },
      py::arg("machine_text"));
  m.def(
      "decompress_text_readable",
      [](py::handle machine_text, py::object max_output_bytes) {
        std::string in = text_arg(machine_text);
        // Follows the same rule as the lossless decoder: None leaves the limit to the core, 0 is a
        // real limit and a negative number raises ValueError.
        std::optional<std::size_t> limit = limit_arg(max_output_bytes);
        return utf8_to_str(without_gil([&] { return ll::decompress_text_readable(in, limit); }));
      },
      py::arg("machine_text"), py::arg("max_output_bytes") = py::none());
  m.def(
      "compress_text_readable",
      [](py::handle text, py::handle source_ref, py::handle granularity, py::handle tokenizer) {
        // Only the text itself must pass the strict UTF-8 conversion; the source reference and the
        // two choices use text_arg.
        std::string t = encodable_text(text), s = text_arg(source_ref), g = text_arg(granularity),
                    k = text_arg(tokenizer);
        return readable_to(without_gil([&] { return ll::compress_text_readable(t, s, g, k); }));
      },
      py::arg("text"), py::arg("source_ref") = std::string(ll::READABLE_DEFAULT_SOURCE_REF),
      py::arg("granularity") = "auto", py::arg("tokenizer") = "auto");

  // This and the following small helpers call the core with the GIL held and take their text
  // through text_arg, so they do not raise the encode error that compress_text_readable does.
  m.def(
      "_resolved_readable_granularity",
      [](py::handle text, py::handle granularity) {
        return utf8_to_str(ll::resolved_readable_granularity(text_arg(text), text_arg(granularity)));
      },
      py::arg("text"), py::arg("granularity"));
  m.def(
      "_split_readable_parts",
      [](py::handle text, py::handle granularity) {
        return str_values(ll::split_readable_parts(text_arg(text), text_arg(granularity)));
      },
      py::arg("text"), py::arg("granularity"));
  m.def(
      "_split_fixed_readable_chunks",
      [](py::handle text, py::handle target_chars) {
        // The parameter is an untyped handle, so the integer conversion happens here, with the
        // argument's name handed to the converter.
        return str_values(ll::split_fixed_readable_chunks(text_arg(text), int_value(target_chars, "target_chars")));
      },
      py::arg("text"), py::arg("target_chars") = ll::READABLE_CHUNK_TARGET_CHARS);

  m.def(
      "_structural_quote_spans", [](py::handle text) { return to_python(ll::structural_quote_spans(text_arg(text))); },
      py::arg("text"));
  m.def(
      "_quoted_phrases", [](py::handle query) { return str_values(ll::quoted_phrases(text_arg(query))); },
      py::arg("query"));
  m.def(
      "_extract_readable_quotes",
      [](py::handle text, py::handle order, py::handle chunk_text_by_id) {
        std::unordered_map<std::string, std::string> texts;
        // The dict constructor takes a dict as it is and converts another mapping first.
        for (auto item : py::dict(py::reinterpret_borrow<py::object>(chunk_text_by_id))) {
          // Keys go through str(), so a key 3 is stored as "3"; if both 3 and "3" are present, the
          // later one replaces the earlier. Values are not passed through str().
          texts[str_to_utf8(py::str(item.first))] = str_to_utf8(item.second);
        }
        return to_python(ll::extract_readable_quotes(text_arg(text), value_arg(order), texts));
      },
      py::arg("text"), py::arg("order"), py::arg("chunk_text_by_id"));
  m.def(
      "_chunk_id_for_span",
      [](py::handle start, py::handle order) -> py::object {
        auto id = ll::chunk_id_for_span(ll::offset_value(value_arg(start)), value_arg(order));
        // None tells the caller that no chunk was found, and the explicit return type above allows
        // both None and a str.
        if (!id) return py::none();
        return utf8_to_str(*id);
      },
      py::arg("start"), py::arg("order"));
  m.def(
      "_chunk_occurrence_lookup", [](py::handle order) { return to_python(ll::chunk_occurrence_lookup(value_arg(order))); },
      py::arg("order"));
  m.def(
      "_readable_terms", [](py::handle text) { return str_values(ll::readable_terms(text_arg(text))); },
      py::arg("text"));
  m.def(
      "_build_readable_term_index",
      [](py::handle chunks) { return to_python(ll::build_readable_term_index(value_arg(chunks))); },
      py::arg("chunks"));
  m.def(
      "_readable_match_score",
      [](py::handle text, py::handle query_terms, py::handle exact_phrases, py::handle prefix) {
        std::vector<std::string> terms = str_list(query_terms);
        // Repeated terms collapse in the set, so ["a", "a", "b"] is scored as two terms. The exact
        // phrases stay a list and keep their order and repeats.
        std::unordered_set<std::string> term_set(terms.begin(), terms.end());
        auto [score, reasons] =
            ll::readable_match_score(text_arg(text), term_set, str_list(exact_phrases), text_arg(prefix));
        return py::make_tuple(score, str_values(reasons));
      },
      py::arg("text"), py::arg("query_terms"), py::arg("exact_phrases"), py::arg("prefix"));
  m.def(
      "query_readable_compressed",
      [](py::handle machine_text, py::handle query, std::int64_t limit) {
        std::string in = text_arg(machine_text), q = text_arg(query);
        // The limit is handed over without a range check, so how zero or a negative number is
        // treated is decided in the core. The hits are converted after the GIL is back.
        return result_to(without_gil([&] { return ll::query_readable_compressed(in, q, limit); }));
      },
      py::arg("machine_text"), py::arg("query"), py::arg("limit") = 5);
}

// Fills the submodule in one pass: the error translator first, then the record classes, then the
// functions that return them.
void bind(py::module_& root) {
  auto m = submodule(root, "lossless");
  m.doc() = "Lossless (VESK-LX/1) and readable (VESK-RC/1) text compression.";
  // Registered for the whole extension, not just this submodule, so the same error types are also
  // translated when another binding throws them.
  py::register_exception_translator(&translate);
  define_records(m);
  bind_token_functions(m);
  bind_lossless_functions(m);
  bind_readable_functions(m);
}

}  // namespace
}  // namespace vesk::binding::lossless

// Stands outside all namespaces, hence the qualified name. It must remain in this source file,
// because bind has internal linkage.
VESK_BINDING("lossless", vesk::binding::lossless::bind);
