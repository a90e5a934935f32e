// Pack building, context entries, identifier aliases, narrative summaries,
// exact unpacking and pack scoring. See pack.hpp.
#include "vesk_runtime/pack.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/symbols.hpp"

namespace vesk::pack {

namespace m = vesk::mirl;
namespace p = vesk::py;

namespace {

// The pointers lead into `records` itself, so they hold only while that vector lives and does not
// reallocate.
std::vector<const MIRLRecord*> pointers(const std::vector<MIRLRecord>& records) {
  std::vector<const MIRLRecord*> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(&r);
  return out;
}

// attrs.get(key) of a map; null when absent.
const Value* attr(const Value& attrs, std::string_view key) {
  // Attributes that are not a map read as having no such key. Callers that want an error instead
  // run require_map_attrs first.
  if (!attrs.is_object()) return nullptr;
  auto it = attrs.find(key);
  return it == attrs.end() ? nullptr : &*it;
}

// Returns a copy, in which an absent key and a stored null look the same.
Value attr_or_null(const Value& attrs, std::string_view key) {
  const Value* v = attr(attrs, key);
  return v == nullptr ? Value(nullptr) : *v;
}

// Python's text of a missing attribute read as null.
std::string display_attr(const Value& attrs, std::string_view key) {
  const Value* v = attr(attrs, key);
  return v == nullptr ? std::string("None") : p::py_str(*v);
}

// Raises the error text Python gives for calling get on a value that is not a dict.
void require_map_attrs(const MIRLRecord& record) {
  if (!record.attrs.is_object()) {
    throw p::TypeError(std::string("'") + p::type_name(record.attrs) + "' object has no attribute 'get'");
  }
}

Value text_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  out.get_ref<Value::array_t&>().reserve(items.size());
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Empty segments are kept: "a::b" gives "a", "" and "b", and an empty id gives one empty segment.
// The cuts must fall where map_segments makes them, because the segments counted here are the ones
// it later replaces.
std::vector<std::string> split_segments(std::string_view id) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = id.find(':', start);
    if (colon == std::string_view::npos) {
      out.emplace_back(id.substr(start));
      return out;
    }
    out.emplace_back(id.substr(start, colon - start));
    start = colon + 1;
  }
}

// Replaces every ":"-segment of `id` that `map` holds.
std::string map_segments(std::string_view id, const OrderedTextMap& map) {
  // Each segment is looked up once and whole, and replaced text is not looked up again. With abc
  // mapped to x, "abc:1:abc" becomes "x:1:x" while "abcd:1" stays as it is.
  if (map.empty()) return std::string(id);
  std::string out;
  out.reserve(id.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = id.find(':', start);
    const std::string_view seg = id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const std::string* mapped = map.find(seg);
    out += mapped != nullptr ? std::string_view(*mapped) : seg;
    if (colon == std::string_view::npos) return out;
    out += ':';
    start = colon + 1;
  }
}

Value rounded(double v) { return Value(p::py_round(v, 6)); }

}  // namespace

// One list of kinds decides both which records pack_records puts in a context pack and which
// records score_pack expects to find there.
bool is_context_content_kind(RecordKind kind) noexcept {
  return std::find(_CONTEXT_CONTENT_KINDS.begin(), _CONTEXT_CONTENT_KINDS.end(), kind) != _CONTEXT_CONTENT_KINDS.end();
}

// The cost is counted on the canonical JSON text, so an entry, a skeleton and a finished body are
// measured in the same way and can be compared with one budget.
std::int64_t cost_tokens(const Value& value) { return m::token_count(p::canonical_json(value)); }

// Equal inputs give equal ids. Mode "exact", lens "x", budget 100 and refs a, b hash the text
// "exact|x|100|a,b" and give "pack:exact:2:" plus the first 12 hex digits. The order of refs
// matters, so callers pass them in pack order.
std::string _pack_id(std::string_view mode, std::string_view lens, std::int64_t budget,
                     const std::vector<std::string>& refs) {
  std::string seed;
  seed.append(mode).append("|").append(lens).append("|").append(std::to_string(budget)).append("|");
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i != 0) seed += ',';
    seed += refs[i];
  }
  return "pack:" + std::string(mode) + ":" + std::to_string(refs.size()) + ":" + p::sha256_hex(seed).substr(0, 12);
}

// Each record is costed as JSON of its own, so the total holds nothing for a list around them.
std::int64_t _records_token_cost(const std::vector<const MIRLRecord*>& records) {
  std::int64_t total = 0;
  for (const MIRLRecord* r : records) total += cost_tokens(r->to_dict());
  return total;
}

std::int64_t _records_token_cost(const std::vector<MIRLRecord>& records) { return _records_token_cost(pointers(records)); }

// ---------------------------------------------------------------------------
// Signals

Value _signal_for_record(const MIRLRecord& record) {
  static constexpr std::array<std::string_view, 3> kClm = {"subject", "predicate", "object"};
  static constexpr std::array<std::string_view, 2> kSta = {"target", "fields"};
  static constexpr std::array<std::string_view, 3> kEvt = {"actor", "action", "object"};
  static constexpr std::array<std::string_view, 3> kRel = {"src", "predicate", "dst"};
  // The four kinds below are cut down to fixed keys, and a missing key is written as null so that
  // the signal of a kind keeps its shape. The map check runs only for these kinds; the default
  // case hands back the attributes whatever their type.
  const auto pick = [&](auto keys) {
    require_map_attrs(record);
    Value out = Value::object();
    for (std::string_view k : keys) out[std::string(k)] = attr_or_null(record.attrs, k);
    return out;
  };
  switch (record.kind) {
    case RecordKind::CLM: return pick(kClm);
    case RecordKind::STA: return pick(kSta);
    case RecordKind::EVT: return pick(kEvt);
    case RecordKind::REL: return pick(kRel);
    default: return record.attrs;
  }
}

// Rebuilds the value recursively. A string is replaced only when the whole of it equals an
// expansion, never a part of it, and map keys are treated like string values.
Value _compact_signal(const Value& value, const OrderedTextMap& expansion_to_symbol) {
  if (value.is_string()) {
    const std::string* sym = expansion_to_symbol.find(value.get_ref<const std::string&>());
    return sym != nullptr ? Value(*sym) : value;
  }
  if (value.is_array()) {
    Value out = Value::array();
    out.get_ref<Value::array_t&>().reserve(value.size());
    for (const auto& item : value) out.push_back(_compact_signal(item, expansion_to_symbol));
    return out;
  }
  if (value.is_object()) {
    // Signals are small maps: their members are searched directly; larger
    // maps go through the builder's index so compaction stays linear.
    if (value.size() > 16) {
      p::ObjectBuilder out;
      for (const auto& [key, item] : value.items()) {
        const std::string* sym = expansion_to_symbol.find(key);
        out.set(sym != nullptr ? *sym : key, _compact_signal(item, expansion_to_symbol));
      }
      return out.take();
    }
    Value out = Value::object();
    // Members are appended to the underlying container directly, which does not check for repeats,
    // so the search below has to keep the keys unique.
    auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    members.reserve(value.size());
    for (const auto& [key, item] : value.items()) {
      const std::string* sym = expansion_to_symbol.find(key);
      const std::string& k = sym != nullptr ? *sym : key;
      // Two keys can meet after replacement. With long mapped to s, {"long": 1, "s": 2} becomes
      // {"s": 2}: the later value wins and the earlier position stays.
      auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      if (same != members.end()) {
        same->second = _compact_signal(item, expansion_to_symbol);
      } else {
        members.emplace_back(k, _compact_signal(item, expansion_to_symbol));
      }
    }
    return out;
  }
  // Numbers, booleans and null have no symbol and pass through unchanged.
  return value;
}

OrderedTextMap _entity_labels(const std::vector<const MIRLRecord*>& ordered) {
  OrderedTextMap labels;
  for (const MIRLRecord* r : ordered) {
    if (r->kind != RecordKind::ENT) continue;
    const Value* label = attr(r->attrs, "label");
    // An entity whose label is missing, null, empty or otherwise false in Python's sense gets no
    // entry, so claims about it keep the subject they have.
    if (label != nullptr && p::truthy(*label)) labels.set(r->id, p::py_str(*label));
  }
  return labels;
}

Value _dense_signal(const MIRLRecord& record, const OrderedTextMap& expansion_to_symbol,
                    const OrderedTextMap& ent_label) {
  // Compaction comes before the label lookup, so the subject is looked up in the form compaction
  // left it in. Only claims go on to have the subject replaced by a label.
  Value signal = _compact_signal(_signal_for_record(record), expansion_to_symbol);
  if (record.kind != RecordKind::CLM || !signal.is_object()) return signal;
  auto it = signal.find("subject");
  if (it == signal.end()) return signal;
  // A list or map cannot be a lookup key in Python, so such a subject raises the matching error
  // rather than counting as unlabelled.
  if (it->is_array() || it->is_object()) {
    throw p::TypeError(std::string("unhashable type: '") + p::type_name(*it) + "'");
  }
  // Labels are keyed by record id, which is text, so a null or numeric subject cannot have one.
  if (!it->is_string()) return signal;
  if (const std::string* label = ent_label.find(it->get_ref<const std::string&>())) {
    if (!label->empty()) *it = *label;
  }
  return signal;
}

Value _context_entries_by_id(const Pack& pack) {
  // Other modes carry no entry list and give an empty map, not an error.
  if (pack.mode != "context") return Value::object();
  if (!pack.payload.is_object()) {
    throw p::TypeError(std::string("'") + p::type_name(pack.payload) + "' object has no attribute 'get'");
  }
  const Value* entries = attr(pack.payload, "entries");
  const Value* refs = attr(pack.payload, "refs");
  p::ObjectBuilder out;
  if (entries == nullptr || refs == nullptr || !entries->is_array() || !refs->is_array()) return out.take();
  // Entry i belongs to ref i. When the lists differ in length, the surplus of the longer one has
  // no partner and is ignored.
  const std::size_t n = std::min(entries->size(), refs->size());
  for (std::size_t i = 0; i < n; ++i) {
    const Value& entry = (*entries)[i];
    // The ref of a malformed entry is dropped with it, so _list_field_retention sees that record
    // as having no entry.
    if (!entry.is_object()) continue;
    const Value& ref = (*refs)[i];
    out.set(ref.is_string() ? ref.get_ref<const std::string&>() : p::py_str(ref), entry);
  }
  return out.take();
}

// ---------------------------------------------------------------------------
// Identifier aliases

IdAliases _mine_id_aliases(const std::vector<const MIRLRecord*>& records) {
  // Ids repeat (one document key over many records): every count and cost
  // below is taken once per distinct id and weighted by its multiplicity.
  std::unordered_map<std::string_view, std::int64_t> multiplicity;
  // These views point into the id strings of the records, which must stay unchanged while the
  // mining runs.
  std::vector<std::string_view> distinct;
  for (const MIRLRecord* r : records) {
    for (const auto* list : {&r->prov, &r->evidence}) {
      for (const auto& id : *list) {
        auto [it, fresh] = multiplicity.emplace(id, 0);
        if (fresh) distinct.push_back(id);
        it->second += 1;
      }
    }
  }
  if (distinct.empty()) return {};

  std::unordered_map<std::string, std::int64_t> counts;
  for (std::string_view id : distinct) {
    const std::int64_t n = multiplicity[id];
    // An id seen three times adds 3 for each of its segments, and a segment that stands twice in
    // one id is counted twice per sighting.
    for (auto& seg : split_segments(id)) counts[std::move(seg)] += n;
  }
  // The pointers refer to keys inside `counts`, so nothing may be inserted there from here on; the
  // symbol search below only asks whether a key exists.
  std::vector<std::pair<const std::string*, std::int64_t>> order;
  order.reserve(counts.size());
  for (const auto& [seg, n] : counts) order.emplace_back(&seg, n);
  // Ties are broken by the text because a hash map has no dependable order. Without that, the same
  // records could get different alias numbers, and so different packs.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : *a.first < *b.first;
  });

  IdAliases out;
  std::int64_t index = 0;
  for (const auto& [seg, n] : order) {
    if (n < 2) break;  // the order is by count, so no later segment passes either
    if (p::startswith(*seg, _ID_ALIAS_PREFIX)) continue;
    // Segments below the token minimum are left as they are, and no number is used up for them.
    if (m::token_count(*seg) < _MIN_ID_SEGMENT_TOKENS) continue;
    // A symbol that is itself a segment of some collected id would be decoded
    // into the aliased segment; take the next free one instead.
    std::string symbol;
    // The counter moves on even when a symbol is refused. If the prefix plus "0" is already a
    // segment of some id, the first alias gets the prefix plus "1".
    do {
      symbol = std::string(_ID_ALIAS_PREFIX) + std::to_string(index++);
    } while (counts.count(symbol) != 0);
    out.alias.set(*seg, symbol);
    out.unalias.set(symbol, *seg);
  }
  if (out.alias.empty()) return {};

  // Aliases are kept only if they pay for their own table. With a raw cost of 100, an encoded cost
  // of 60 and a table of 45, the total is 105 and no aliases are returned; a tie is refused too.
  std::int64_t raw_cost = 0, encoded_cost = 0;
  for (std::string_view id : distinct) {
    const std::int64_t n = multiplicity[id];
    raw_cost += n * m::token_count(id);
    encoded_cost += n * m::token_count(_encode_id(id, out.alias));
  }
  const std::int64_t table_cost = cost_tokens(out.unalias.to_value());
  if (encoded_cost + table_cost >= raw_cost) return {};
  return out;
}

IdAliases _mine_id_aliases(const std::vector<MIRLRecord>& records) { return _mine_id_aliases(pointers(records)); }

std::string _encode_id(std::string_view id_value, const OrderedTextMap& alias) { return map_segments(id_value, alias); }

// Undoes _encode_id for the ids that were mined, because no symbol handed out there equals a
// segment of those ids.
std::string _decode_id(std::string_view id_value, const OrderedTextMap& unalias) {
  return map_segments(id_value, unalias);
}

// ---------------------------------------------------------------------------
// Narrative summary

std::string _narrative_summary(const std::vector<const MIRLRecord*>& records, std::string_view lens) {
  const std::string open = "[" + std::string(lens) + "] ";
  const MIRLRecord* first_state = nullptr;
  std::vector<const MIRLRecord*> claims;
  for (const MIRLRecord* r : records) {
    // Only the first state record in the given order is told. Claims are collected as well, but
    // they are used only when there is no state record.
    if (r->kind == RecordKind::STA && first_state == nullptr) first_state = r;
    if (r->kind == RecordKind::CLM) claims.push_back(r);
  }
  if (first_state != nullptr) {
    require_map_attrs(*first_state);
    const Value* fields = attr(first_state->attrs, "fields");
    // Absent fields give just the bracketed lens, while fields that are present but not a map,
    // null included, raise an error naming the record.
    if (fields != nullptr && !fields->is_object()) {
      throw p::ValueError("State record " + m::quoted_id(first_state->id) + " has fields that are not a map");
    }
    std::string out = open;
    bool first = true;
    if (fields != nullptr) {
      // With lens L, the fields a = 1 and b = x read as "[L] a=1; b=x".
      for (const auto& [key, value] : fields->items()) {
        if (!first) out += "; ";
        first = false;
        out += key + "=" + p::py_str(value);
      }
    }
    return out;
  }
  if (!claims.empty()) {
    std::string out = open;
    for (std::size_t i = 0; i < claims.size(); ++i) {
      require_map_attrs(*claims[i]);
      if (i != 0) out += "; ";
      const Value& a = claims[i]->attrs;
      // A part the claim lacks is written as None, so every claim still reads as three parts.
      out += display_attr(a, "subject") + " " + display_attr(a, "predicate") + " " + display_attr(a, "object");
    }
    return out;
  }
  return open + "No narrative context available.";
}

std::string _narrative_summary(const std::vector<MIRLRecord>& records, std::string_view lens) {
  return _narrative_summary(pointers(records), lens);
}

// ---------------------------------------------------------------------------
// Pack building

namespace {

// The pairs of `expansion_to_symbol` whose symbol stands for that one
// expansion alone, in their order. A symbol that stored records give to
// different expansions (symbols that collide) is ambiguous: a reader of the
// pack could not tell which one it means, so a context pack neither lists it
// nor writes it in place of either expansion, as it leaves out a symbol whose
// ambiguity is too high.
OrderedTextMap unambiguous_symbols(const OrderedTextMap& expansion_to_symbol) {
  std::unordered_map<std::string_view, int> expansions_of;
  // The first pass counts expansions per symbol and the second keeps those counted once. From A to
  // s, B to s and C to t, only C to t remains.
  for (const auto& [expansion, symbol] : expansion_to_symbol) ++expansions_of[symbol];
  OrderedTextMap out;
  for (const auto& [expansion, symbol] : expansion_to_symbol) {
    if (expansions_of[symbol] == 1) out.set(expansion, symbol);
  }
  return out;
}

}  // namespace

Pack pack_records(const std::vector<MIRLRecord>& records, std::string_view lens, std::int64_t budget,
                  std::string_view mode, std::string_view profile, const std::optional<std::string>& ns) {
  // Working in id order makes refs, entries and the pack id independent of the order in which the
  // caller lists the records.
  const std::vector<const MIRLRecord*> ordered = m::sorted_by_id(records);
  const symbols::SymbolMaps maps = symbols::build_symbol_maps(ordered, ns);

  // These two modes take in every record. The budget goes into the id and the pack but leaves
  // nothing out.
  if (mode == "exact" || mode == "narrative") {
    std::vector<std::string> refs;
    refs.reserve(ordered.size());
    for (const MIRLRecord* r : ordered) refs.push_back(r->id);
    std::string pack_id = _pack_id(mode, lens, budget, refs);
    Value payload = Value::object();
    std::int64_t token_cost = 0;
    if (mode == "exact") {
      Value list = Value::array();
      list.get_ref<Value::array_t&>().reserve(ordered.size());
      for (const MIRLRecord* r : ordered) list.push_back(r->to_dict());
      payload["records"] = std::move(list);
      token_cost = cost_tokens(payload);
    } else {
      std::string summary = _narrative_summary(ordered, lens);
      // A narrative is costed on its plain summary text, while an exact pack is costed on its
      // whole payload as JSON.
      token_cost = m::token_count(summary);
      payload["summary"] = std::move(summary);
    }
    return m::make_pack(std::move(pack_id), std::string(mode), std::string(lens), std::move(refs), std::move(payload),
                        budget, mode == "exact", token_cost, std::string(profile));
  }

  // Context mode.
  const OrderedTextMap expansion_to_symbol = unambiguous_symbols(maps.expansions_to_symbols);
  OrderedTextMap symbol_table;
  // Turning the map round loses no pair, since each symbol left here has exactly one expansion.
  for (const auto& [expansion, symbol] : expansion_to_symbol) symbol_table.set(symbol, expansion);
  const Value symbols_value = symbol_table.to_value();
  // Labels are read from all records, before the filter by kind, so an entity that is not packed
  // as content can still give its label to a claim.
  const OrderedTextMap ent_label = _entity_labels(ordered);
  std::vector<const MIRLRecord*> content;
  for (const MIRLRecord* r : ordered) {
    if (is_context_content_kind(r->kind)) content.push_back(r);
  }
  // Mining covers all content records, also those the budget leaves out later, because the entries
  // must be encoded before their cost is known.
  const IdAliases aliases = _mine_id_aliases(content);

  std::vector<Value> entries;
  entries.reserve(content.size());
  for (const MIRLRecord* r : content) {
    Value entry = Value::object();
    entry["kind"] = std::string(m::kind_value(r->kind));
    entry["signal"] = _dense_signal(*r, expansion_to_symbol, ent_label);
    Value prov = Value::array(), evidence = Value::array();
    for (const auto& id : r->prov) prov.push_back(_encode_id(id, aliases.alias));
    for (const auto& id : r->evidence) evidence.push_back(_encode_id(id, aliases.alias));
    entry["prov"] = std::move(prov);
    entry["evidence"] = std::move(evidence);
    entries.push_back(std::move(entry));
  }

  // The running total starts with what a pack without entries costs, symbol table included, so a
  // large table leaves less room for entries.
  Value skeleton = Value::object();
  skeleton["lens"] = std::string(lens);
  skeleton["entries"] = Value::array();
  skeleton["refs"] = Value::array();
  skeleton["symbols"] = symbols_value;
  std::int64_t current = cost_tokens(skeleton);

  Value included = Value::array();
  std::vector<std::string> refs, overflow;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const std::int64_t entry_tokens = cost_tokens(entries[i]);
    // An entry that does not fit is passed over and the loop goes on, so a smaller one can still
    // get in. With 40 used of 100, entries of 50, 30 and 10 give 90, a refusal at 120, and then
    // exactly 100.
    if (current + entry_tokens <= budget) {
      included.push_back(std::move(entries[i]));
      // The id is added in the same step as its entry, which keeps the two lists aligned by index
      // as _context_entries_by_id needs.
      refs.push_back(content[i]->id);
      current += entry_tokens;
    } else {
      overflow.push_back(content[i]->id);
    }
  }

  // The id covers only the refs that got in, and it has to be made before `refs` is moved into the
  // pack.
  std::string pack_id = _pack_id("context", lens, budget, refs);
  Value body = Value::object();
  body["lens"] = std::string(lens);
  body["entries"] = std::move(included);
  body["refs"] = text_list(refs);
  body["symbols"] = symbols_value;
  if (!aliases.unalias.empty()) body["idsym"] = aliases.unalias.to_value();
  if (!overflow.empty()) {
    Value over = Value::object();
    over["count"] = static_cast<std::int64_t>(overflow.size());
    over["omitted_ids"] = text_list(overflow);
    body["overflow"] = std::move(over);
  }
  // The stored cost is measured again on the finished body, so it also counts the refs, the alias
  // table and the overflow list, which the running total did not.
  const std::int64_t token_cost = cost_tokens(body);
  return m::make_pack(std::move(pack_id), "context", std::string(lens), std::move(refs), std::move(body), budget,
                      false, token_cost, std::string(profile));
}

// ---------------------------------------------------------------------------
// Unpacking and PACK records

IRBatch unpack_exact_pack(const Pack& pack) {
  // Only an exact pack holds whole records; the other modes keep signals or a summary, from which
  // records cannot be rebuilt.
  if (pack.mode != "exact") throw p::ValueError(std::string(UNPACK_ONLY_EXACT));
  if (!pack.payload.is_object()) {
    throw p::TypeError(std::string("'") + p::type_name(pack.payload) + "' object is not subscriptable");
  }
  auto it = pack.payload.find("records");
  if (it == pack.payload.end()) throw p::KeyError("records");
  return IRBatch::from_json(*it);
}

MIRLRecord pack_record(const Pack& pack, std::string_view ns, std::string_view scope) {
  return pack.to_record(ns, scope);
}

// ---------------------------------------------------------------------------
// Scoring

double _list_field_retention(const std::vector<const MIRLRecord*>& records, const Value& entries, std::string_view field,
                             const OrderedTextMap& id_unalias) {
  if (records.empty()) return 1.0;
  std::vector<double> scores;
  scores.reserve(records.size());
  for (const MIRLRecord* r : records) {
    const std::vector<std::string>& expected = field == "prov" ? r->prov : r->evidence;
    // A record with nothing to keep scores full marks, even if it has no entry in the pack.
    if (expected.empty()) {
      scores.push_back(1.0);
      continue;
    }
    const Value* entry = attr(entries, r->id);
    // A record left out for budget has no entry and scores 0, so omissions lower retention as well
    // as coverage.
    if (entry == nullptr) {
      scores.push_back(0.0);
      continue;
    }
    const Value* stored = attr(*entry, field);
    bool same = false;
    if (stored == nullptr) {
      same = false;  // an entry without the list stores nothing, and expected is not empty
    } else if (stored->is_array() && stored->size() == expected.size()) {
      same = true;
      for (std::size_t i = 0; i < expected.size() && same; ++i) {
        const Value& item = (*stored)[i];
        const std::string text = item.is_string() ? item.get<std::string>() : p::py_str(item);
        const std::string decoded = id_unalias.empty() ? text : _decode_id(text, id_unalias);
        // Without an alias table, an item that is not a string never matches; with one, its Python
        // text is decoded and compared.
        same = (id_unalias.empty() && !item.is_string()) ? false : decoded == expected[i];
      }
    }
    scores.push_back(same ? 1.0 : 0.0);
  }
  // The result is the mean over the records: scores of 1, 0 and 1 give about 0.667.
  return p::fsum_neumaier(scores) / static_cast<double>(scores.size());
}

Value score_pack(const Pack& pack, const std::vector<MIRLRecord>& records) {
  const std::vector<const MIRLRecord*> ordered = m::sorted_by_id(records);
  // A set, so records that share an id count once in the coverage.
  std::unordered_set<std::string_view> record_ids;
  for (const MIRLRecord* r : ordered) record_ids.insert(r->id);
  const std::unordered_set<std::string_view> refs(pack.refs.begin(), pack.refs.end());
  std::size_t covered = 0;
  for (std::string_view id : record_ids) covered += refs.count(id);
  // The lower bound of 1 avoids a division by zero; with no records the coverage here is 0.
  double ref_coverage = static_cast<double>(covered) / static_cast<double>(std::max<std::size_t>(record_ids.size(), 1));
  const std::int64_t source_token_cost = _records_token_cost(ordered);
  // A budget of zero or less counts as no limit. A cost of 125 against a budget of 100 gives 0.8.
  const double budget_fit = (pack.budget <= 0 || pack.token_cost <= pack.budget)
                                ? 1.0
                                : static_cast<double>(pack.budget) /
                                      static_cast<double>(std::max<std::int64_t>(pack.token_cost, 1));
  // A source cost of 300 packed into 150 gives 2.0. That figure is reported as it is, while the
  // score below is capped at 1, so shrinking further earns nothing more.
  const double compression_ratio =
      source_token_cost != 0
          ? static_cast<double>(source_token_cost) / static_cast<double>(std::max<std::int64_t>(pack.token_cost, 1))
          : 1.0;
  const double compression_score = std::min(compression_ratio, 1.0);

  double provenance = 0.0, evidence = 0.0, traceability = 0.0, reversibility = 0.0, overall = 0.0;
  if (pack.mode == "exact") {
    std::vector<MIRLRecord> copies;
    copies.reserve(ordered.size());
    // The batch owns its records, so the pointers have to be turned into copies.
    for (const MIRLRecord* r : ordered) copies.push_back(*r);
    const Value restored = unpack_exact_pack(pack).to_json();
    // The comparison uses id order because pack_records stored the records that way. It is all or
    // nothing: one changed value gives 0.
    reversibility = p::py_equal(restored, IRBatch{std::move(copies)}.to_json()) ? 1.0 : 0.0;
    provenance = evidence = traceability = 1.0;
    // The last two terms are constant, so full coverage with a failed comparison still gives 0.5.
    // Budget and compression play no part for an exact pack.
    overall = 0.5 * reversibility + 0.2 * ref_coverage + 0.15 * 1.0 + 0.15 * 1.0;
  } else if (pack.mode == "context") {
    std::vector<const MIRLRecord*> context;
    std::unordered_set<std::string_view> context_ids;
    for (const MIRLRecord* r : ordered) {
      if (!is_context_content_kind(r->kind)) continue;
      context.push_back(r);
      context_ids.insert(r->id);
    }
    // Coverage is worked out afresh over the content kinds alone, replacing the figure above,
    // since other kinds are never packed as entries. With no content there is nothing to miss,
    // hence 1.
    if (context_ids.empty()) {
      ref_coverage = 1.0;
    } else {
      std::size_t found = 0;
      for (std::string_view id : context_ids) found += refs.count(id);
      ref_coverage = static_cast<double>(found) / static_cast<double>(context_ids.size());
    }
    const Value entries = _context_entries_by_id(pack);
    OrderedTextMap unalias;
    // pack_records writes this table only when aliases were used; without it the stored ids are
    // compared as they stand.
    if (const Value* idsym = attr(pack.payload, "idsym"); idsym != nullptr && idsym->is_object()) {
      for (const auto& [k, v] : idsym->items()) unalias.set(k, v.is_string() ? v.get<std::string>() : p::py_str(v));
    }
    provenance = _list_field_retention(context, entries, "prov", unalias);
    evidence = _list_field_retention(context, entries, "evidence", unalias);
    reversibility = 0.0;
    // Coverage 0.5, provenance 0.5 and evidence 1 give a traceability of about 0.667. With full
    // budget fit and compression, overall is 0.267 + 0.25 + 0.2 + 0.075, about 0.792.
    traceability = (ref_coverage + provenance + evidence) / 3;
    overall = 0.4 * traceability + 0.25 * budget_fit + 0.2 * compression_score + 0.15 * ref_coverage;
  } else {
    // Every remaining mode is scored as a narrative. It carries no id lists, so provenance and
    // evidence stay 0 and traceability rests on the refs alone.
    traceability = ref_coverage;
    double density = 0.0;
    if (pack.payload.is_object()) {
      const Value* summary = attr(pack.payload, "summary");
      const std::string text = summary == nullptr ? std::string() : p::py_str(*summary);
      // Density only asks whether there is text: a missing or blank summary gives 0 and anything
      // else gives 1, whatever its length.
      density = p::strip(text).empty() ? 0.0 : 1.0;
    } else {
      throw p::TypeError(std::string("'") + p::type_name(pack.payload) + "' object has no attribute 'get'");
    }
    // The weights add up to 1. Full marks with compression at 0.5 give 0.35 + 0.25 + 0.1 + 0.2 =
    // 0.9.
    overall = 0.35 * ref_coverage + 0.25 * budget_fit + 0.2 * compression_score + 0.2 * density;
  }

  Value out = Value::object();
  out["mode"] = pack.mode;
  // Counts the records as passed in, repeated ids included, unlike the coverage figures.
  out["record_count"] = static_cast<std::int64_t>(records.size());
  out["token_cost"] = pack.token_cost;
  out["budget"] = pack.budget;
  out["source_token_cost"] = source_token_cost;
  // Rounding happens only here, so the weighted sums above were built from unrounded parts.
  out["ref_coverage"] = rounded(ref_coverage);
  out["provenance_retention"] = rounded(provenance);
  out["evidence_retention"] = rounded(evidence);
  out["traceability"] = rounded(traceability);
  out["reversibility"] = rounded(reversibility);
  out["budget_fit"] = rounded(budget_fit);
  out["compression_ratio"] = rounded(compression_ratio);
  out["overall"] = rounded(overall);
  return out;
}

}  // namespace vesk::pack
