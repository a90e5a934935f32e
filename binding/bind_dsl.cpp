// vesk_runtime.dsl: the record DSL compiler and its reading steps on host
// values. Parsed blocks are a small dataclass `ParsedBlock(kind, identifier,
// fields)`; records and batches are the record model's host classes.
#include <utility>

#include "binding/bind_mirl.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/dsl.hpp"

namespace vesk::binding::dsl {
namespace {

using vesk::dsl::ParsedBlock;

// Connects the record DSL compiler and its separate reading steps to the host. Parsed blocks cross
// in both directions, so a block from _parse_blocks can be passed on to _block_to_record. Their
// dataclass sits behind one shared lazy handle, which bind has to define before any block is
// converted. compile_dsl does not build host blocks: it runs in the core and converts the finished
// batch.
LazyAttr& parsed_block_class() {
  // The handle is never deleted, because a destructor run at process exit could drop a host
  // reference after the interpreter is gone.
  static LazyAttr* cls = new LazyAttr();  // lives for the interpreter
  return *cls;
}

// The arguments go by position, so their order must match the field list that bind gives to the
// dataclass.
py::object block_to_python(const ParsedBlock& block) {
  return parsed_block_class()(utf8_to_str(block.kind), utf8_to_str(block.identifier), to_python(block.fields));
}

// Reads attributes only and does not check the class, so any object with kind, identifier and
// fields will do.
ParsedBlock block_from_python(py::handle obj) {
  ParsedBlock block;
  block.kind = str_to_utf8(obj.attr("kind"));
  block.identifier = str_to_utf8(obj.attr("identifier"));
  block.fields = from_python(obj.attr("fields"));
  return block;
}

py::list texts_to_python(const std::vector<std::string>& texts) {
  py::list out;
  for (const std::string& t : texts) out.append(utf8_to_str(t));
  return out;
}

void bind(py::module_& root) {
  auto mod = submodule(root, "dsl");

  // The factory captures mod by value because it may run after bind has returned.
  parsed_block_class().define(mod, "ParsedBlock", [mod]() {
    py::object builtins = py::module_::import("builtins");
    py::list field_types;
    field_types.append(py::make_tuple("kind", builtins.attr("str")));
    field_types.append(py::make_tuple("identifier", builtins.attr("str")));
    field_types.append(py::make_tuple("fields", builtins.attr("dict")));
    // The module argument sets the class's __module__, the name under which pickle looks a class
    // up.
    return py::module_::import("dataclasses")
        .attr("make_dataclass")("ParsedBlock", field_types, py::arg("module") = mod.attr("__name__"));
  });

  lazy_pattern(mod, "ENTITY_RE", std::string(vesk::dsl::ENTITY_PATTERN));
  lazy_pattern(mod, "BLOCK_RE", std::string(vesk::dsl::BLOCK_PATTERN));

  mod.def(
      "compile_dsl",
      [](py::handle text, py::handle ns, py::handle scope) {
        // The three texts are copied into core strings while the interpreter lock is still held,
        // since host objects must not be read without it.
        const std::string t = str_to_utf8(text), n = str_to_utf8(ns), s = str_to_utf8(scope);
        // Declared outside the inner scope so that the batch outlives it; the conversion to host
        // records needs the lock back.
        vesk::mirl::IRBatch batch;
        {
          py::gil_scoped_release release;
          batch = vesk::dsl::compile_dsl(t, n, s);
        }
        return mirl::batch_to_python(std::move(batch));
      },
      py::arg("text"), py::arg("ns") = "local.default", py::arg("scope") = "project",
      "Compiles record DSL text into an IRBatch: ENT records of the entity lines first, then one record per "
      "block. Raises ValueError for syntax errors, unknown statuses and failed conversions, TypeError for "
      "conversions of a list.");

  // Here the caller supplies created_at, which compile_dsl does not accept.
  mod.def(
      "_block_to_record",
      [](py::handle block, py::handle ns, py::handle scope, py::handle created_at) {
        return mirl::record_to_python(vesk::dsl::block_to_record(block_from_python(block), str_to_utf8(ns),
                                                                  str_to_utf8(scope), str_to_utf8(created_at)));
      },
      py::arg("block"), py::arg("ns"), py::arg("scope"), py::arg("created_at"));

  mod.def("_parse_blocks", [](py::handle text) {
    py::list out;
    for (const ParsedBlock& b : vesk::dsl::parse_blocks(str_to_utf8(text))) out.append(block_to_python(b));
    return out;
  });

  mod.def("_parse_field", [](py::handle line) {
    auto [key, value] = vesk::dsl::parse_field(str_to_utf8(line));
    // Under the key "field" the value holds two items, which go out as an inner tuple: ("field",
    // (first, second)). Any other key gives a flat (key, value) pair.
    if (key == "field") {
      return py::make_tuple(utf8_to_str(key), py::make_tuple(to_python(value[0]), to_python(value[1])));
    }
    return py::make_tuple(utf8_to_str(key), to_python(value));
  });

  mod.def("_parse_scalar", [](py::handle text) { return to_python(vesk::dsl::parse_scalar(str_to_utf8(text))); });
  mod.def("_is_int_literal", [](py::handle v) { return vesk::dsl::is_int_literal(str_to_utf8(v)); });
  mod.def("_is_float_literal", [](py::handle v) { return vesk::dsl::is_float_literal(str_to_utf8(v)); });
  mod.def("_ensure_list", [](py::handle v) {
    // None is answered here with a new empty list. Other values need a named local, since
    // ensure_list takes a pointer.
    if (v.is_none()) return texts_to_python({});
    const vesk::py::Value value = from_python(v);
    return texts_to_python(vesk::dsl::ensure_list(&value));
  });
}

}  // namespace
}  // namespace vesk::binding::dsl

VESK_BINDING("dsl", vesk::binding::dsl::bind);
