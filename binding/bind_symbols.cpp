// vesk_runtime.symbols: symbol maps, abbreviation, proposal and the symbol
// nursery on host records. Records are converted to the core's records; maps
// come back as new dicts, proposals as new host MIRLRecords.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_views.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/symbols.hpp"

namespace vesk::binding::symbols {
namespace {

namespace m = vesk::mirl;
namespace s = vesk::symbols;

// Converts host records and texts to the core's types, calls the symbol functions and turns the
// results back into Python values. The core works on converted copies, so the caller's records are
// not changed. Each call is separate: no state is kept here between them, apart from the constant
// table and the lazily built candidate class on the module.
py::list material_to_python(const std::vector<s::Material>& material) {
  py::list out;
  for (const auto& [family, text] : material) out.append(py::make_tuple(utf8_to_str(family), utf8_to_str(text)));
  return out;
}

void bind(py::module_& root) {
  auto mod = submodule(root, "symbols");

  py::dict core;
  for (const auto& row : s::CORE_SYMBOLS) {
    // The rows are read by pointer and length, so their text needs no terminating NUL. The key is
    // the pair (family, word); if a pair occurred twice, the later row would win.
    core[py::make_tuple(py::str(row.family.data(), row.family.size()), py::str(row.word.data(), row.word.size()))] =
        py::str(row.symbol.data(), row.symbol.size());
  }
  mod.attr("CORE_SYMBOLS") = core;

  // The dataclass is made on first use, which puts off importing dataclasses. The module argument
  // sets the class's __module__ to this submodule, where pickle looks the class up by name.
  lazy_class(mod, "SymbolCandidate", [mod]() {
    py::list fields;
    // The order of the appended fields is the order of positional arguments in the constructor:
    // the four texts, then frequency, then ambiguity. Adding a field in the middle would silently
    // shift existing positional calls.
    for (const char* name : {"expansion", "symbol", "family", "namespace"}) fields.append(py::make_tuple(name, "str"));
    fields.append(py::make_tuple("frequency", "int"));
    fields.append(py::make_tuple("ambiguity", "float"));
    return py::module_::import("dataclasses")
        .attr("make_dataclass")("SymbolCandidate", fields, py::arg("module") = mod.attr("__name__"));
  });

  mod.def(
      "namespace_chain",
      [](py::handle ns) {
        py::list out;
        for (const auto& n : s::namespace_chain(views::optional_text("namespace", ns))) out.append(utf8_to_str(n));
        return out;
      },
      py::arg("namespace"), "The namespace and its ancestors, shortest first; [] for None or \"\".");

  mod.def(
      "build_symbol_maps",
      [](py::handle records, py::handle ns) {
        const std::vector<m::MIRLRecord> core_records = mirl::records_from_python(records);
        s::SymbolMaps maps;
        {
          py::gil_scoped_release release;
          maps = s::build_symbol_maps(core_records, views::optional_text("namespace", ns));
        }
        return py::make_tuple(views::text_map_to_python(maps.expansions_to_symbols),
                              views::text_map_to_python(maps.symbols_to_expansions));
      },
      py::arg("records"), py::arg("namespace") = py::none(),
      "(expansions_to_symbols, symbols_to_expansions) of the qualifying SYM records of the namespace chain. "
      "A SYM record whose ambiguity is not a number is skipped and logged once.");

  // Both arguments are converted as text, so the family is passed on by name and None is not a way
  // to ask for the default; leave the argument out to get "generic".
  mod.def(
      "abbreviate", [](py::handle expansion, py::handle family) {
        return utf8_to_str(s::abbreviate(str_to_utf8(expansion), str_to_utf8(family)));
      },
      py::arg("expansion"), py::arg("family") = "generic", "The short symbol of an expansion in a family.");
  mod.def(
      "_infer_family", [](py::handle expansion) { return utf8_to_str(s::_infer_family(str_to_utf8(expansion))); },
      py::arg("expansion"));
  mod.def(
      "_generic_word_compact",
      [](py::handle word) { return utf8_to_str(s::_generic_word_compact(str_to_utf8(word))); }, py::arg("word"));
  // length is converted by pybind11 itself, so a float or a number beyond 64 bits raises TypeError
  // before the core is called.
  mod.def(
      "_consonant_compact",
      [](py::handle word, std::int64_t length) { return utf8_to_str(s::_consonant_compact(str_to_utf8(word), length)); },
      py::arg("word"), py::arg("length"));

  // The result keeps the core's order and any repeats as a list of (family, text) pairs, which a
  // caller can count.
  mod.def(
      "_extract_symbol_material",
      [](py::handle record) { return material_to_python(s::_extract_symbol_material(mirl::record_from_python(record))); },
      py::arg("record"));
  // This takes a bare value instead of a whole record, so from_python replaces the record
  // conversion.
  mod.def(
      "_extract_value_material",
      [](py::handle value) { return material_to_python(s::_extract_value_material(from_python(value))); },
      py::arg("value"));
  mod.def(
      "_ambiguity",
      [](py::handle symbol, py::handle expansion, py::handle expansions_by_symbol) {
        // The Python mapping is rebuilt as sets, so repeats within one symbol count once: {"AB":
        // ["abc", "abc", "abd"]} gives two variants for "AB". A symbol with no texts still gets an
        // entry, as the lookup creates it.
        s::VariantSets sets;
        for (auto item : py::reinterpret_borrow<py::dict>(expansions_by_symbol)) {
          auto& set = sets[str_to_utf8(item.first)];
          // Each inner value must be a collection of texts. A bare string would be taken apart
          // into its characters.
          for (py::handle text : py::reinterpret_borrow<py::iterable>(item.second)) set.insert(str_to_utf8(text));
        }
        return s::_ambiguity(str_to_utf8(symbol), str_to_utf8(expansion), sets);
      },
      py::arg("symbol"), py::arg("expansion"), py::arg("expansions_by_symbol"));

  mod.def(
      "propose_symbols",
      [](py::handle batch, py::object min_frequency) {
        // The batch and the threshold are complete C++ values before the GIL is released, so the
        // proposal step does not touch Python objects while other threads run.
        const m::IRBatch core = mirl::batch_from_python(batch);
        // With the default of 2, a text found twice in one namespace is proposed, while one found
        // once in each of two namespaces is not.
        const std::int64_t threshold = views::int_argument("min_frequency", min_frequency);
        std::vector<m::MIRLRecord> proposed;
        {
          py::gil_scoped_release release;
          proposed = s::propose_symbols(core, threshold);
        }
        // The records are not used again here, so they are moved instead of copied. This must stay
        // after the inner block, as building host records needs the GIL.
        return mirl::records_to_python(std::move(proposed));
      },
      py::arg("batch"), py::arg("min_frequency") = 2,
      "New SYM records sym:auto:1, ... for the texts that recur at least min_frequency times per namespace.");

  mod.def(
      "export_symbol_markdown",
      [](py::handle records, py::handle ns) {
        return utf8_to_str(
            s::export_symbol_markdown(mirl::records_from_python(records), views::optional_text("namespace", ns)));
      },
      py::arg("records"), py::arg("namespace") = py::none(), "The Markdown symbol nursery of the SYM records.");
}

}  // namespace
}  // namespace vesk::binding::symbols

VESK_BINDING("symbols", vesk::binding::symbols::bind);
