// The symbol vocabulary: the lookup maps built from SYM records (expansion to
// symbol and symbol to expansion, restricted to a namespace and its
// ancestors), the abbreviation rules that decide what a symbol looks like,
// the proposal of new SYM records for recurring texts of a batch, and the
// Markdown symbol nursery.
//
// Every function is pure: it reads its arguments, keeps no state and may run
// on any number of threads at once on records nobody changes meanwhile. The
// one exception is bookkeeping of the warning for malformed symbol records,
// which is logged once per record for the life of the process (guarded by a
// lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/ordered_map.hpp"

namespace vesk::symbols {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::py::OrderedTextMap;
using vesk::py::Value;

// ---------------------------------------------------------------------------
// Symbol maps

// The largest ambiguity a SYM record may carry and still enter the maps (inclusive).
inline constexpr double AMBIGUITY_THRESHOLD = 0.34;

// The namespace with its ancestors, shortest first: "local.default" gives
// ["local", "local.default"]. Empty pieces count ("a..b" gives a, "a.",
// "a..b"). Null or "" gives an empty list. Never fails.
std::vector<std::string> namespace_chain(const std::optional<std::string>& ns);

// The pair of maps that packing and search read. Keys and values are the
// attribute texts as stored; a replaced key keeps its first place.
struct SymbolMaps {
  OrderedTextMap expansions_to_symbols;
  OrderedTextMap symbols_to_expansions;
};

// One pass over `records` in their order: every SYM record whose namespace is
// in the chain of `ns` (no restriction when `ns` is null or ""), whose
// "symbol" and "expansion" attributes are non-empty texts and whose
// "ambiguity" (1.0 when absent; numbers, booleans and numeric texts convert
// as float() does) is at most AMBIGUITY_THRESHOLD enters both maps, a later
// record replacing the value of an earlier one per map.
//
// A SYM record whose "ambiguity" cannot be converted (null, a list, a map, a
// text that is no number) is skipped, and a warning naming it is logged on
// the logger "vesk_runtime.symbols" the first time the process meets it, so
// one bad record never makes every pack and search of its namespace fail.
// Records that are not SYM records, or lack text symbol and expansion, are
// never inspected further. Never fails for records whose attrs are maps.
SymbolMaps build_symbol_maps(const std::vector<MIRLRecord>& records,
                             const std::optional<std::string>& ns = std::nullopt);
// The same over pointers (the packing path passes its records sorted by id).
SymbolMaps build_symbol_maps(const std::vector<const MIRLRecord*>& records,
                             const std::optional<std::string>& ns = std::nullopt);

// Rewrites a search query with the symbol-to-expansion map: the query split
// on runs of white space, each token equal to a symbol replaced by its
// expansion, tokens joined by single blanks.
std::string expand_query_symbols(std::string_view query, const OrderedTextMap& symbols_to_expansions);

// ---------------------------------------------------------------------------
// Abbreviation

// One row of the core table: (family, word) -> symbol.
struct CoreSymbol {
  std::string_view family;
  std::string_view word;
  std::string_view symbol;
};
// The 24 rows of the core table in their fixed order.
extern const std::vector<CoreSymbol> CORE_SYMBOLS;
// The core symbol of (family, word), compared exactly; null when absent.
const std::string_view* core_symbol(std::string_view family, std::string_view word);

// The short symbol of an expansion (words joined by "_") in a family: the
// core table first (lower-cased expansion), then the rules by family and
// number of words. Never fails.
std::string abbreviate(std::string_view expansion, std::string_view family = "generic");
// "boolean", "time", "status", "predicate" or "generic" by keyword tests.
std::string _infer_family(std::string_view expansion);
// The compact form of one generic word: its core symbol, else its consonant skeleton of 3.
std::string _generic_word_compact(std::string_view word);
// The consonant skeleton of the word cut to `length` characters (see abbreviate's rules).
std::string _consonant_compact(std::string_view word, std::int64_t length);

// The typed record of one proposed symbol; a plain value compared member by member.
struct SymbolCandidate {
  std::string expansion;
  std::string symbol;
  std::string family;
  std::string ns;
  std::int64_t frequency = 0;
  double ambiguity = 0.0;
  friend bool operator==(const SymbolCandidate&, const SymbolCandidate&) = default;
};

// ---------------------------------------------------------------------------
// Proposal

// One (family, text) pair of symbol material.
using Material = std::pair<std::string, std::string>;

// The symbol material of a record by kind (CLM predicate and object, STA field
// names and values, ENT entity type). A STA "fields" that is present but not
// a map raises TypeError.
std::vector<Material> _extract_symbol_material(const MIRLRecord& record);
// The material of one attribute value (texts of 4+ characters and their
// "_"-parts of 4+ characters; lists followed to any depth).
std::vector<Material> _extract_value_material(const Value& value);
// (n - 1) / n over the texts that share the symbol; 0.0 when the expansion is
// its only text.
using VariantSets = std::unordered_map<std::string, std::unordered_set<std::string>>;
double _ambiguity(const std::string& symbol, const std::string& expansion, const VariantSets& expansions_by_symbol);

// New SYM records "sym:auto:1", "sym:auto:2", ... for every (namespace, text)
// counted at least `min_frequency` times, in order of first occurrence, with
// status inferred and the attributes "symbol", "expansion", "family",
// "frequency", "ambiguity" (rounded to 4 places), "machine_only",
// "reversible". The batch is not changed. Raises TypeError for a STA record
// whose "fields" is present but not a map.
std::vector<MIRLRecord> propose_symbols(const IRBatch& batch, std::int64_t min_frequency = 2);

// ---------------------------------------------------------------------------
// Nursery export

// The Markdown symbol nursery of the SYM records among `records` (only those
// whose namespace equals `ns` when given): one "## family" section per family
// in code-point order, one line per symbol in id order. Never fails.
std::string export_symbol_markdown(const std::vector<MIRLRecord>& records,
                                   const std::optional<std::string>& ns = std::nullopt);

}  // namespace vesk::symbols
