// Symbol maps, abbreviation, proposal and the symbol nursery. See symbols.hpp.
#include "vesk_runtime/symbols.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::symbols {

namespace m = vesk::mirl;
namespace p = vesk::py;

namespace {

// Turns SYM records into lookup maps, and mines other records for text that deserves a symbol.
// propose_symbols collects texts by family, shortens them with abbreviate, rates how many texts
// share a symbol, and emits SYM records with the attributes that build_symbol_maps reads; those
// rated above AMBIGUITY_THRESHOLD are left out of the maps. Word lengths and cuts count code
// points, not bytes. The changing state shared between calls is the set of bad records already
// reported, guarded by a mutex.
const p::Logger& logger() {
  static const p::Logger log("vesk_runtime.symbols");
  return log;
}
// The constant is never read; it exists so that its initializer runs when the program's statics
// are set up.
[[maybe_unused]] const bool kLoggerMade = vesk::fork::make_at_import<&logger>();

// attrs.get(key) for a record's attrs: null when absent or when attrs is no map.
const Value* attr(const MIRLRecord& record, const char* key) {
  if (!record.attrs.is_object()) return nullptr;
  auto it = record.attrs.find(key);
  // A key holding JSON null gives a valid pointer to a null value, so callers must still test the
  // type.
  return it == record.attrs.end() ? nullptr : &*it;
}

// The malformed symbol records already reported by this process. Bounded so a
// stream of distinct bad records cannot grow it without end; past the bound
// nothing more is logged.
constexpr std::size_t kReportedLimit = 10000;

std::mutex g_reported_mutex;
// A child forked while another thread holds this mutex would inherit it locked, with no thread
// left to unlock it.
[[maybe_unused]] const bool kReportedMutexRenewed = vesk::fork::renew_in_child(g_reported_mutex);
std::unordered_set<std::string>& reported_records() {
  static std::unordered_set<std::string> reported;
  return reported;
}
[[maybe_unused]] const bool kReportedRecordsMade = vesk::fork::make_at_import<&reported_records>();

// Logs a given record once per process, however often the maps are rebuilt from it.
void report_malformed_ambiguity(const MIRLRecord& record, const Value& ambiguity, const std::string& why) {
  std::mutex& mu = g_reported_mutex;
  std::unordered_set<std::string>& reported = reported_records();
  // The separator keeps namespace "a" with id "bc" apart from "ab" with "c". A missing namespace
  // shares its key with an empty one.
  std::string key = record.ns.value_or("") + '\x1f' + record.id;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The size test comes first, so a full set takes no more keys. A failed insert means the
    // record was already reported. The lock ends with this block, before the logging call.
    if (reported.size() >= kReportedLimit || !reported.insert(std::move(key)).second) return;
  }
  logger().warning("Skipping symbol record %s in namespace %s: ambiguity %s is not a number (%s)", record.id,
                   record.ns ? Value(*record.ns) : Value(nullptr), p::py_repr(ambiguity), why);
}

// The accessor lets records held by value and by pointer share one scan without copying them.
template <class Get>
SymbolMaps build_maps(std::size_t n, Get get, const std::optional<std::string>& ns) {
  SymbolMaps out;
  const bool restricted = ns.has_value() && !ns->empty();
  std::unordered_set<std::string> allowed;
  if (restricted) {
    // A restriction to "a.b.c" admits records of "a", "a.b" and "a.b.c", but not of "a.b.d".
    // Records without a namespace are left out of a restricted map.
    for (auto& n_ : namespace_chain(ns)) allowed.insert(std::move(n_));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const MIRLRecord& record = get(i);
    if (record.kind != m::RecordKind::SYM) continue;
    if (restricted && (!record.ns || allowed.count(*record.ns) == 0)) continue;
    const Value* symbol = attr(record, "symbol");
    const Value* expansion = attr(record, "expansion");
    if (symbol == nullptr || expansion == nullptr || !symbol->is_string() || !expansion->is_string()) continue;
    // A record that states no ambiguity is treated as fully ambiguous, so it is kept only if the
    // threshold admits 1.0.
    double ambiguity = 1.0;
    if (const Value* a = attr(record, "ambiguity")) {
      try {
        ambiguity = m::detail::as_float(*a);
      } catch (const p::Exception& e) {
        report_malformed_ambiguity(record, *a, e.what());
        // One malformed value costs only its own record; the rest of the map is still built.
        continue;
      }
    }
    const auto& sym = symbol->get_ref<const std::string&>();
    const auto& exp = expansion->get_ref<const std::string&>();
    // The comparison is written negated so that NaN, for which every ordering test is false, is
    // rejected too.
    if (exp.empty() || sym.empty() || !(ambiguity <= AMBIGUITY_THRESHOLD)) continue;
    // The two maps need not mirror each other: two accepted expansions with the same symbol make
    // two keys here but only one in the reverse map.
    out.expansions_to_symbols.set(exp, sym);
    out.symbols_to_expansions.set(sym, exp);
  }
  return out;
}

// The first `n` code points of `s` (the whole text when shorter).
std::string head(std::string_view s, std::size_t n) {
  const std::size_t at = p::utf8::byte_offset(s, n);
  return std::string(s.substr(0, at));
}

// Knows only lower-case ASCII vowels, so the text must be lower-cased first; accented vowels count
// as consonants.
bool is_vowel(char32_t c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Parts of a lower-cased expansion: split at "_", empty pieces dropped.
std::vector<std::string> parts_of(const std::string& lowered) {
  std::vector<std::string> parts;
  for (auto& piece : p::split(lowered, "_")) {
    if (!piece.empty()) parts.push_back(std::move(piece));
  }
  return parts;
}

// Takes up to "each" code points from every part, then cuts the joined text to "total". For user,
// profile, name with 2 and 4, "usprna" becomes "uspr".
std::string join_heads(const std::vector<std::string>& parts, std::size_t each, std::size_t total) {
  std::string joined;
  for (const auto& part : parts) joined += head(part, each);
  return head(joined, total);
}

}  // namespace

std::vector<std::string> namespace_chain(const std::optional<std::string>& ns) {
  std::vector<std::string> chain;
  if (!ns || ns->empty()) return chain;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = ns->find('.', pos);
    if (dot == std::string::npos) break;
    // Each step takes the prefix from the start of the text, so "a.b.c" yields "a", "a.b" and,
    // after the loop, "a.b.c": outermost first.
    chain.push_back(ns->substr(0, dot));
    pos = dot + 1;
  }
  chain.push_back(*ns);
  return chain;
}

SymbolMaps build_symbol_maps(const std::vector<MIRLRecord>& records, const std::optional<std::string>& ns) {
  return build_maps(records.size(), [&](std::size_t i) -> const MIRLRecord& { return records[i]; }, ns);
}

SymbolMaps build_symbol_maps(const std::vector<const MIRLRecord*>& records, const std::optional<std::string>& ns) {
  // The pointers are dereferenced unchecked, so none may be null.
  return build_maps(records.size(), [&](std::size_t i) -> const MIRLRecord& { return *records[i]; }, ns);
}

// Replaces whole tokens only, so "gl," with its comma is not found as "gl". Runs of whitespace
// come out as single spaces, and an inserted expansion is not itself expanded again.
std::string expand_query_symbols(std::string_view query, const OrderedTextMap& symbols_to_expansions) {
  std::vector<std::string> tokens = p::split_whitespace(query);
  for (auto& token : tokens) {
    if (const std::string* expansion = symbols_to_expansions.find(token)) token = *expansion;
  }
  return p::join(" ", tokens);
}

// ---------------------------------------------------------------------------
// Abbreviation

const std::vector<CoreSymbol> CORE_SYMBOLS = {
    {"predicate", "goal", "gl"},         {"predicate", "scope", "sc"},     {"predicate", "principle", "pr"},
    {"predicate", "constraint", "cs"},   {"predicate", "translator", "tr"}, {"boolean", "yes", "1"},
    {"boolean", "true", "1"},            {"boolean", "no", "0"},           {"boolean", "false", "0"},
    {"status", "asserted", "a"},         {"status", "observed", "o"},      {"status", "inferred", "i"},
    {"status", "hypothetical", "h"},     {"status", "contradicted", "x"},  {"status", "superseded", "s"},
    {"status", "deprecated", "d"},       {"status", "deleted_soft", "z"},  {"time", "today", "tdy"},
    {"time", "tomorrow", "tom"},         {"time", "yesterday", "yst"},     {"generic", "memory", "mem"},
    {"generic", "translator", "xlat"},   {"generic", "database", "db"},    {"generic", "context", "ctx"},
};

// Returns a pointer into the table, or null. The family matters: "translator" is "tr" as a
// predicate and "xlat" as generic. The words are lower case and matched exactly.
const std::string_view* core_symbol(std::string_view family, std::string_view word) {
  for (const auto& row : CORE_SYMBOLS) {
    if (row.family == family && row.word == word) return &row.symbol;
  }
  return nullptr;
}

// Keeps the first letter or digit and then the non-vowels: "database" at length 3 gives the
// skeleton "dtbs" and so "dtb". When the skeleton is too short, the word's own start is used:
// "area" leaves "ar", so the result is "are".
std::string _consonant_compact(std::string_view word, std::int64_t length) {
  const std::string lowered = p::lower(word);
  std::u32string kept;
  for (char32_t c : p::utf8::decode(lowered)) {
    if (p::cp_isalnum(c)) kept.push_back(c);
  }
  // Text without a single letter or digit comes back lower-cased and uncut, whatever the length
  // asked for.
  if (kept.empty()) return lowered;
  std::u32string skeleton(1, kept[0]);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    if (!is_vowel(kept[i])) skeleton.push_back(kept[i]);
  }
  // A negative length becomes 0 before the cast, which would otherwise turn it into a huge
  // unsigned number; the result is then empty.
  const std::size_t n = length < 0 ? 0 : static_cast<std::size_t>(length);
  if (skeleton.size() >= n) return p::utf8::encode(skeleton.substr(0, n));
  return p::lower(head(word, n));
}

std::string _generic_word_compact(std::string_view word) {
  if (const std::string_view* sym = core_symbol("generic", word)) return std::string(*sym);
  return _consonant_compact(word, 3);
}

std::string abbreviate(std::string_view expansion, std::string_view family) {
  const std::string lowered = p::lower(expansion);
  // The fixed table wins over every rule below, so "database" as generic is "db", not the "dtb"
  // that the consonant rule would give.
  if (const std::string_view* sym = core_symbol(family, lowered)) return std::string(*sym);
  const std::vector<std::string> parts = parts_of(lowered);
  // Happens for empty text or text made only of underscores, which leaves nothing to shorten.
  if (parts.empty()) return lowered;
  if (family == "boolean") return (lowered == "true" || lowered == "yes") ? "1" : "0";
  // Comes before the short-word rule, so even a short predicate is cut: "age" becomes "ag", and
  // "user_profile" becomes "uspr".
  if (family == "predicate") return join_heads(parts, 2, 4);
  if (parts.size() == 1) {
    const std::string& word = parts[0];
    // Returns the part, not the input, so surrounding underscores are lost: "_id_" gives "id".
    if (p::utf8::length(word) <= 3) return word;
    if (family == "time") return head(word, 3);
    if (family == "status") return head(word, 1);
    if (family == "entity") return _consonant_compact(word, 3);
    if (family == "generic") return _generic_word_compact(word);
    return head(word, 3);
  }
  if (family == "generic") {
    std::vector<std::string> compact;
    compact.reserve(parts.size());
    // Each word is compacted before the heads are joined, so core symbols show through:
    // "memory_database" becomes "mem" and "db", then "medb". Plain heads would give "meda".
    for (const auto& part : parts) compact.push_back(_generic_word_compact(part));
    return join_heads(compact, 2, 8);
  }
  // Two code points per part and eight in all, so parts after the fourth add nothing when each
  // part has at least two. "created_at" in the time family gives "crat".
  return join_heads(parts, 2, 8);
}

// The first matching test decides, and text that matches none is "generic". "translator" is
// therefore inferred as a predicate, though the core table also lists it as generic.
std::string _infer_family(std::string_view expansion) {
  const std::string v = p::lower(expansion);
  if (v == "true" || v == "false" || v == "yes" || v == "no") return "boolean";
  if (p::endswith(v, "_at") || v == "today" || v == "tomorrow" || v == "yesterday") return "time";
  if (v == "asserted" || v == "observed" || v == "inferred" || v == "hypothetical" || v == "contradicted" ||
      v == "superseded") {
    return "status";
  }
  if (v == "goal" || v == "scope" || v == "principle" || v == "constraint" || v == "translator") return "predicate";
  return "generic";
}

// ---------------------------------------------------------------------------
// Proposal

namespace {

// For "user_profile_id" this adds the whole text, then "user" and "profile"; "id" is under four
// code points and is dropped. Arrays are searched recursively, while numbers, objects and other
// values add nothing.
void value_material(const Value& value, std::vector<Material>& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('_') != std::string::npos) {
      out.emplace_back(_infer_family(text), text);
      for (auto& part : p::split(text, "_")) {
        // Reading part and moving it in one call is fine: std::move is only a cast, and the text
        // is taken inside emplace_back after both arguments are evaluated.
        if (p::utf8::length(part) >= 4) out.emplace_back(_infer_family(part), std::move(part));
      }
    } else if (p::utf8::length(text) >= 4) {
      out.emplace_back(_infer_family(text), text);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) value_material(item, out);
  }
}

}  // namespace

std::vector<Material> _extract_value_material(const Value& value) {
  std::vector<Material> out;
  value_material(value, out);
  return out;
}

// Yields (family, text) pairs in record order, repeats included, because propose_symbols counts
// each occurrence. Kinds other than the three handled here yield nothing.
std::vector<Material> _extract_symbol_material(const MIRLRecord& record) {
  std::vector<Material> out;
  // Tested up front because attr returns null for attributes that are no map, which would make a
  // broken record look like one with nothing to offer.
  if (!record.attrs.is_object() &&
      (record.kind == m::RecordKind::CLM || record.kind == m::RecordKind::STA || record.kind == m::RecordKind::ENT)) {
    throw p::TypeError(m::detail::not_subscriptable(record.attrs));
  }
  switch (record.kind) {
    case m::RecordKind::CLM: {
      const Value* predicate = attr(record, "predicate");
      if (predicate != nullptr && predicate->is_string()) out.emplace_back("predicate", predicate->get<std::string>());
      const Value* object = attr(record, "object");
      if (object != nullptr) value_material(*object, out);
      break;
    }
    case m::RecordKind::STA: {
      const Value* fields = attr(record, "fields");
      if (fields == nullptr) break;
      if (!fields->is_object()) {
        throw p::TypeError(std::string("'") + p::type_name(*fields) + "' object has no attribute 'items'");
      }
      for (const auto& [key, value] : fields->items()) {
        // Each field name is taken as a predicate whatever its value holds; the value is then
        // searched separately.
        out.emplace_back("predicate", key);
        value_material(value, out);
      }
      break;
    }
    case m::RecordKind::ENT: {
      const Value* type = attr(record, "entity_type");
      if (type != nullptr && type->is_string()) out.emplace_back("entity", type->get<std::string>());
      break;
    }
    default:
      break;
  }
  return out;
}

// Gives (n - 1) / n for n different expansions of a symbol: 0 for one, 0.5 for two, 0.75 for four.
// An unknown symbol rates 0.
double _ambiguity(const std::string& symbol, const std::string& expansion, const VariantSets& expansions_by_symbol) {
  auto it = expansions_by_symbol.find(symbol);
  if (it == expansions_by_symbol.end() || it->second.empty()) return 0.0;
  const auto& variants = it->second;
  if (variants.size() == 1 && variants.count(expansion) == 1) return 0.0;
  const double n = static_cast<double>(variants.size());
  return std::min(1.0, (n - 1.0) / std::max(n, 1.0));
}

// Works in two passes, because a symbol's ambiguity is known only once every record has been seen.
// Frequencies are counted per namespace, but ambiguity is rated over the whole batch, so a clash
// in another namespace also counts.
std::vector<MIRLRecord> propose_symbols(const IRBatch& batch, std::int64_t min_frequency) {
  // counts keyed by (namespace, text); a null namespace is kept apart from "".
  struct Count {
    m::NullableText ns;
    std::string expansion;
    std::int64_t frequency = 0;
  };
  // The vector keeps first-seen order, which makes the output order and the numbered ids
  // repeatable; the map beside it only finds an entry's position.
  std::vector<Count> counts;
  std::unordered_map<std::string, std::size_t> count_index;
  VariantSets expansions_by_symbol;
  std::unordered_map<std::string, std::string> family_by_expansion;

  for (const MIRLRecord& record : batch.records) {
    for (auto& [family, text] : _extract_symbol_material(record)) {
      if (p::utf8::length(text) < 4) continue;
      // The leading letter keeps a null namespace ("n") apart from an empty one ("s"), and the
      // zero byte marks where the namespace ends and the text begins.
      std::string key = record.ns ? "s" + *record.ns : std::string("n");
      key += '\0';
      key += text;
      // The current size is the position a new entry will take, so the push below must follow at
      // once; for a known key the stored position is used.
      auto [it, fresh] = count_index.emplace(std::move(key), counts.size());
      if (fresh) counts.push_back({record.ns, text, 0});
      counts[it->second].frequency += 1;
      expansions_by_symbol[abbreviate(text, family)].insert(text);
      // A text seen under several families keeps the last one, and the second pass builds its
      // symbol from that family.
      family_by_expansion[text] = family;
    }
  }

  std::vector<MIRLRecord> proposed;
  // Numbering starts at 1 in each call and skips rejected texts, so ids are unique only within one
  // result.
  std::int64_t index = 1;
  for (const Count& c : counts) {
    if (c.frequency < min_frequency) continue;
    const std::string& family = family_by_expansion.at(c.expansion);
    const std::string symbol = abbreviate(c.expansion, family);
    const double ambiguity = _ambiguity(symbol, c.expansion, expansions_by_symbol);
    MIRLRecord record = m::make_record("sym:auto:" + std::to_string(index), m::RecordKind::SYM);
    index += 1;
    record.ns = c.ns;
    record.scope = std::string(m::DEFAULT_SCOPE);
    record.status = m::Status::INFERRED;
    // Confidence falls as ambiguity rises but stops at 0.4: two expansions give 0.5, while three
    // would give about 0.33 and are raised to 0.4. It uses the unrounded ambiguity; the attribute
    // below is rounded to four places.
    record.conf = std::max(0.4, 1.0 - ambiguity);
    Value attrs = Value::object();
    attrs["symbol"] = symbol;
    attrs["expansion"] = c.expansion;
    attrs["family"] = family;
    attrs["frequency"] = c.frequency;
    attrs["ambiguity"] = p::py_round(ambiguity, 4);
    attrs["machine_only"] = true;
    attrs["reversible"] = true;
    record.attrs = std::move(attrs);
    proposed.push_back(std::move(record));
  }
  return proposed;
}

// ---------------------------------------------------------------------------
// Nursery export

std::string export_symbol_markdown(const std::vector<MIRLRecord>& records, const std::optional<std::string>& ns) {
  std::vector<std::string> lines = {"# VESK Symbol Nursery", ""};
  // family key -> records in input order; std::map orders keys by byte (code point) order.
  std::map<std::string, std::vector<const MIRLRecord*>> groups;
  for (const MIRLRecord& record : records) {
    if (record.kind != m::RecordKind::SYM) continue;
    // The namespace must match exactly here; parent namespaces are not included as they are in
    // build_symbol_maps. A given empty namespace selects only records whose namespace is empty.
    if (ns && record.ns != ns) continue;
    const Value* family = attr(record, "family");
    groups[family == nullptr ? std::string("generic") : p::py_str(*family)].push_back(&record);
  }
  if (groups.empty()) {
    lines.push_back("No symbols registered.");
    // This return gives the text without a final newline, unlike the normal one at the end.
    return p::join("\n", lines);
  }
  const auto text_of = [](const MIRLRecord& r, const char* key) {
    const Value* v = attr(r, key);
    return v == nullptr ? std::string("None") : p::py_str(*v);
  };
  for (auto& [family, group] : groups) {
    lines.push_back("## " + family);
    lines.push_back("");
    // Ids compare as text, so "sym:auto:10" comes before "sym:auto:2". Records with equal ids keep
    // their input order.
    std::stable_sort(group.begin(), group.end(), [](const MIRLRecord* a, const MIRLRecord* b) { return a->id < b->id; });
    for (const MIRLRecord* r : group) {
      lines.push_back("- `" + text_of(*r, "symbol") + "` -> `" + text_of(*r, "expansion") + "` (ns=`" +
                      (r->ns ? *r->ns : std::string("None")) + "`, ambiguity=`" + text_of(*r, "ambiguity") +
                      "`, freq=`" + text_of(*r, "frequency") + "`)");
    }
    lines.push_back("");
  }
  // The blank line added after the last group is stripped, so the text ends in exactly one
  // newline.
  return p::strip(p::join("\n", lines)) + "\n";
}

}  // namespace vesk::symbols
