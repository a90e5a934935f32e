// The knowledge graph's pure building blocks: text forms, ids, labels,
// predicate families, term normalisation and tokens, record labels, facets
// and epistemic basis. No database work happens in this file.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/internal.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::knowledge_graph {

namespace py = vesk::py;
namespace m = vesk::mirl;

namespace {

using detail::get;
using detail::set;

// Stands between the parts of hashed id material, so that ("ab", "c") and ("a", "bc") give
// different digests. Changing it changes the ids that _edge_id and _value_node_id compute.
constexpr char kUnitSeparator = '\x1f';

// The digits kept set the odds of two materials sharing an id: 24 hex digits are 96 bits, 20 are
// 80 and 10 are 40.
std::string hex_prefix(std::string_view material, std::size_t digits) {
  return py::sha256_hex(material).substr(0, digits);
}

bool is_word(char32_t cp) noexcept { return cp == U'_' || py::cp_isalnum(cp); }

// The first candidate that counts as set, else the last candidate as it is.
const Value* first_of(std::initializer_list<const Value*> candidates) {
  // Handing back the last candidate even when it is not set leaves the decision to the caller. The
  // result may be null, so callers test it again with `set` or `given`.
  const Value* last = nullptr;
  for (const Value* c : candidates) {
    if (set(c)) return c;
    last = c;
  }
  return last;
}

// Neither null (or absent) nor the empty text.
bool given(const Value* v) { return v != nullptr && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()); }

// An absent or unset value becomes the empty text, so callers can compare the result without a
// null check.
std::string lowered_stripped_text(const Value* v) {
  return py::lower(py::strip(set(v) ? _text_form(*v) : std::string()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Vocabulary lookups

std::string_view _kind_name(RecordKind kind) noexcept {
  // There is no default label, which lets a compiler that warns about unhandled enumerators point
  // here when a kind is added. A value outside the enumerators falls through to "concept".
  switch (kind) {
    case RecordKind::RAW: return "source";
    case RecordKind::SPAN: return "evidence";
    case RecordKind::ENT: return "entity";
    case RecordKind::CLM: return "claim";
    case RecordKind::EVT: return "event";
    case RecordKind::REL: return "relation";
    case RecordKind::STA: return "state";
    case RecordKind::SYM: return "symbol";
    case RecordKind::PACK: return "pack";
    case RecordKind::FLOW: return "flow";
    case RecordKind::PROV: return "provenance";
    case RecordKind::META: return "metadata";
  }
  return "concept";
}

// Compares exactly and takes the first match in table order, so the caller must bring the prefix
// in the table's own case; _kind_from_id lower-cases it first.
std::optional<std::string_view> _prefix_kind(std::string_view prefix) noexcept {
  for (const PrefixKind& entry : _PREFIX_KINDS) {
    if (entry.prefix == prefix) return entry.kind;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Text forms

std::string _text_form(const Value& value) { return py::py_str(value); }

// Each run of white space becomes one space, at the ends too: "  a \n b" gives " a b". Callers
// that want clean ends strip as well, _value_node_id before the call and _truncate after it.
std::string _collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = py::utf8::next(text, i);
    if (py::is_space(cp)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      // `next` has moved `i` past the code point, so start..i covers its whole byte sequence, and
      // a multi-byte character is copied unchanged.
      out.append(text.substr(start, i - start));
      in_space = false;
    }
  }
  return out;
}

std::string _json(const Value& value) { return py::compact_sorted_utf8_json(value); }

// ---------------------------------------------------------------------------
// Identifiers

std::string _edge_id(std::string_view source_record_id, std::string_view src, std::string_view predicate,
                     std::string_view dst, std::string_view edge_kind) {
  // The id depends on the five parts alone, in this order and without any normalisation, so the
  // same edge computed twice gets the same id, while a change of case in one part gives another.
  // The 4 in the reserve counts the separators between five parts.
  std::string material;
  material.reserve(source_record_id.size() + src.size() + predicate.size() + dst.size() + edge_kind.size() + 4);
  bool first = true;
  for (std::string_view part : {source_record_id, src, predicate, dst, edge_kind}) {
    if (!first) material += kUnitSeparator;
    material.append(part);
    first = false;
  }
  return "kge:" + hex_prefix(material, 24);
}

// Only the value is normalised; namespace and scope enter the digest as given. " New  York " and
// "new york" therefore share one node within a namespace and scope, and are separate nodes across
// two scopes. This is a lighter form than normalize_graph_term, with no NFKC step and no case
// folding.
std::string _value_node_id(std::string_view ns, std::string_view scope, std::string_view value) {
  std::string material(ns);
  material += kUnitSeparator;
  material.append(scope);
  material += kUnitSeparator;
  material += _collapse_whitespace(py::lower(py::strip(value)));
  return "value:" + hex_prefix(material, 20);
}

// Builds a readable slug plus a digest. "Ana Lee!" becomes "ana-lee-" in the loop, then "ana-lee"
// once the ends are trimmed. The loop works on bytes, so a run of non-ASCII characters yields a
// single hyphen.
std::string _agent_node_id(const std::optional<std::string>& agent_id) {
  const std::string value = py::strip(agent_id && !agent_id->empty() ? *agent_id : std::string("unknown"));
  std::string slug;
  bool in_run = false;
  for (char c : value) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (keep) {
      // Lower-cases by ASCII arithmetic, independent of the locale. A hyphen that was in the name
      // itself passes through here and does not count as part of a replaced run.
      slug += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // Reached by a name without a single kept character other than hyphens, for example one written
  // wholly in a non-Latin script.
  if (slug.empty()) slug = "unknown";
  // The digest covers the stripped name, not the slug, which keeps apart names whose slugs agree:
  // "Ana Lee" and "ana-lee" both have the slug "ana-lee" but differ in the last part.
  return "agent:" + slug + ":" + hex_prefix(value, 10);
}

std::string _kind_from_id(std::string_view node_id) {
  // Without a colon `find` gives npos, and substr(0, npos) then takes the whole id as the prefix.
  const std::size_t colon = node_id.find(':');
  const std::string prefix = py::lower(node_id.substr(0, colon));
  const auto kind = _prefix_kind(prefix);
  return std::string(kind ? *kind : "concept");
}

// "ent:new_york" gives "new york". Only the first colon splits, so "a:b-c:d" gives "b c:d".
std::string _label_from_id(std::string_view node_id) {
  const std::size_t colon = node_id.find(':');
  // A text with a colon that is no id, a line of a chat ("[09:19] Fatima:
  // Did you book ...", "Grace: I moved") or a clock time ("10:30"), is its
  // own label whole: ids hold no white space and start with a letter.
  const bool spaced = std::any_of(node_id.begin(), node_id.end(),
                                  [](char c) { return py::is_space(static_cast<unsigned char>(c)); });
  const char first = node_id.empty() ? '\0' : node_id.front();
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (colon != std::string_view::npos && (spaced || !letter)) return std::string(node_id);
  // An id without a colon, or with nothing after it ("ent:"), is used whole, so the label does not
  // come out empty for a non-empty id.
  std::string tail(colon == std::string_view::npos || colon + 1 == node_id.size() ? node_id
                                                                                  : node_id.substr(colon + 1));
  std::replace(tail.begin(), tail.end(), '_', ' ');
  std::replace(tail.begin(), tail.end(), '-', ' ');
  return tail;
}

// ---------------------------------------------------------------------------
// Labels

std::string _truncate(std::string_view value, std::size_t length) {
  // White space is collapsed before measuring, so the length applies to the text as shown, counted
  // in code points rather than bytes.
  std::string text = py::strip(_collapse_whitespace(value));
  if (py::cp_len(text) <= length) return text;
  // One place is reserved for the ellipsis, so the result stays within `length`. With length 5,
  // "abc defg" is cut to "abc ", loses its trailing space and ends as "abc…", 4 code points.
  // `length` must be at least 1, since 0 would ask for an end of -1.
  std::string cut = py::rstrip(py::cp_slice(text, 0, static_cast<long long>(length) - 1));
  cut += "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS
  return cut;
}

// Parts may be null pointers. Absent, null and empty-text parts are skipped without leaving a
// double space, while 0 and false are kept as words. With no part given the label is empty.
std::string _join_label(const std::vector<const Value*>& parts) {
  std::string joined;
  bool first = true;
  for (const Value* part : parts) {
    if (!given(part)) continue;
    if (!first) joined += ' ';
    joined += _text_form(*part);
    first = false;
  }
  return _truncate(joined, 180);
}

// ---------------------------------------------------------------------------
// Predicate families

std::string predicate_family(std::string_view predicate, std::string_view fallback) {
  // The sets are tried in a fixed order and the first hit decides, so a predicate listed in two of
  // them belongs to the earlier one. Reordering these tests can change the family of such a
  // predicate.
  const std::string value = py::lower(py::strip(predicate));
  if (contains(EPISTEMIC_PREDICATES, value)) return "epistemic";
  if (contains(CAUSAL_PREDICATES, value)) return "causal";
  if (contains(TEMPORAL_PREDICATES, value)) return "temporal";
  if (contains(PROVENANCE_PREDICATES, value)) return "provenance";
  for (const FacetPredicate& f : _FACET_PREDICATES) {
    if (f.facet == value) return "facet";
  }
  return std::string(fallback);
}

// A falsy value (null, 0, false, empty) is read as an empty predicate instead of its text form, so
// a missing predicate is not looked up as a word.
std::string predicate_family(const Value& predicate, std::string_view fallback) {
  return predicate_family(py::truthy(predicate) ? _text_form(predicate) : std::string(), fallback);
}

// ---------------------------------------------------------------------------
// Terms

std::string normalize_graph_term(std::string_view text) {
  // NFKC folds compatibility forms such as full-width letters, case folding goes further than
  // lower-casing ("Straße" gives "strasse"), and split plus join trims the ends and leaves single
  // spaces. Terms match only if both sides went through this same chain.
  return py::join(" ", py::split_whitespace(py::casefold(py::normalize("NFKC", text))));
}

std::string normalize_graph_term(const Value& value) {
  return normalize_graph_term(py::truthy(value) ? _text_form(value) : std::string());
}

std::vector<std::string> tokenize_graph_term(std::string_view text) {
  return tokenize_graph_term(text, std::numeric_limits<std::size_t>::max());
}

std::vector<std::string> tokenize_graph_term(std::string_view text, std::size_t limit) {
  // `s`, `seen` and the token views all point into `norm`, so it must stay unchanged until the
  // function returns; the tokens handed back are copies. The limit counts distinct tokens and
  // stops the scan, though the whole text is normalised first.
  const std::string norm = normalize_graph_term(text);
  const std::string_view s = norm;
  std::vector<std::string> tokens;
  std::unordered_set<std::string_view> seen;  // views into `norm`
  // A token: a run of word characters, then any number of (":" or "-") and
  // a further run; a separator joins only when a word character follows it.
  auto run_end = [&](std::size_t i) {
    while (i < s.size()) {
      std::size_t j = i;
      if (!is_word(py::utf8::next(s, j))) break;
      i = j;
    }
    return i;
  };
  std::size_t i = 0;
  while (i < s.size() && tokens.size() < limit) {
    std::size_t j = i;
    if (!is_word(py::utf8::next(s, j))) {
      i = j;
      continue;
    }
    const std::size_t start = i;
    // The character at `i` is known to be a word character, so `end` lies beyond `i` and the outer
    // loop moves forward.
    std::size_t end = run_end(i);
    // Comparing single bytes is sound here: `end` is on a code point boundary, and ":" and "-" do
    // not occur inside a multi-byte UTF-8 sequence. "foo-bar: x--y" yields "foo-bar", "x" and "y".
    while (end < s.size() && (s[end] == ':' || s[end] == '-')) {
      std::size_t k = end + 1;
      if (k >= s.size()) break;
      std::size_t after = k;
      if (!is_word(py::utf8::next(s, after))) break;
      end = run_end(k);
    }
    const std::string_view token = s.substr(start, end - start);
    // Repeats are dropped and the order of first appearance is kept.
    if (seen.insert(token).second) tokens.emplace_back(token);
    i = end;
  }
  return tokens;
}

std::vector<std::string> tokenize_graph_term(const Value& value) {
  return tokenize_graph_term(py::truthy(value) ? _text_form(value) : std::string());
}

// Blank texts are dropped, the others keep their outer spaces. Array items go through their text
// form whatever their type, but a bare number, boolean or map yields nothing.
std::vector<std::string> _term_values(const Value& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!py::strip(text).empty()) out.push_back(text);
  } else if (value.is_array()) {
    for (const Value& item : value) {
      std::string text = _text_form(item);
      if (!py::strip(text).empty()) out.push_back(std::move(text));
    }
  }
  return out;
}

// Differs from _term_values in one case: a lone value that is neither text nor array, such as the
// number 7, counts as one reference, "7".
std::vector<std::string> _reference_values(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_string() || value.is_array()) return _term_values(value);
  return {_text_form(value)};
}

// Yields (term, term kind) pairs for entities and symbols, and nothing for other kinds. Repeats
// are not removed: an alias equal to the label appears twice, once under each term kind.
std::vector<std::pair<std::string, std::string>> _record_graph_terms(const MIRLRecord& record, std::string_view label) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const char* key, const char* term_kind) {
    const Value* v = get(record.attrs, key);
    if (!v) return;
    for (std::string& term : _term_values(*v)) out.emplace_back(std::move(term), term_kind);
  };
  if (record.kind == RecordKind::ENT) {
    out.emplace_back(std::string(label), "canonical");
    add("alias", "alias");
    add("aliases", "alias");
  } else if (record.kind == RecordKind::SYM) {
    static constexpr std::array<std::pair<const char*, const char*>, 6> kSymbolAttributes = {{{"symbol", "symbol"},
                                                                                              {"short", "symbol"},
                                                                                              {"expansion", "expansion"},
                                                                                              {"long", "expansion"},
                                                                                              {"alias", "alias"},
                                                                                              {"aliases", "alias"}}};
    for (const auto& [key, term_kind] : kSymbolAttributes) add(key, term_kind);
    if (out.empty()) out.emplace_back(std::string(label), "canonical");
  }
  return out;
}

// Kinds in the indexable set pass at once, except "value", whose free text must look like a short
// name rather than a sentence.
bool _safe_reference_term(std::string_view kind, std::string_view label) {
  if (!contains(_INDEXABLE_CONCEPT_KINDS, kind)) return false;
  if (kind != "value") return true;
  // Counts distinct tokens, so a repeated word counts once; "New York City Hall" has 4 and passes
  // this test.
  const std::size_t tokens = tokenize_graph_term(label).size();
  if (tokens < 1 || tokens > 4) return false;
  if (py::cp_len(label) > 80) return false;
  if (label.find_first_of("!?;\n") != std::string_view::npos) return false;
  // A dot must be followed by a character that is not white space: "v1.2" passes, while "Dr.
  // Smith" and "done." are refused.
  for (std::size_t i = label.find('.'); i != std::string_view::npos; i = label.find('.', i + 1)) {
    std::size_t j = i + 1;
    if (j >= label.size() || py::is_space(py::utf8::next(label, j))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Record labels, facets, epistemic basis

namespace {
// _join_label takes pointers to values, so the fixed word needs a Value with an address of its
// own.
const Value& state_label() {
  static const Value kState = "state";
  return kState;
}
// Nothing reads this flag; it exists for its initialiser, which runs during static initialisation.
[[maybe_unused]] const bool kStateLabelMade = vesk::fork::make_at_import<&state_label>();
}  // namespace

namespace {
// The number shown for a span end that the record does not carry.
const Value& span_zero() {
  static const Value kZero = 0;
  return kZero;
}
[[maybe_unused]] const bool kSpanZeroMade = vesk::fork::make_at_import<&span_zero>();
}  // namespace

// Kinds that join several attributes return an empty label when none is given; the record id
// stands in only for RAW, SYM and the kinds that end at the label/name lookup. Texts taken through
// `id_or` and a RAW record's source_ref are neither collapsed nor shortened.
std::string _record_label(const MIRLRecord& record) {
  const Value& a = record.attrs;
  auto id_or = [&](std::initializer_list<const Value*> candidates) {
    const Value* v = first_of(candidates);
    return set(v) ? _text_form(*v) : record.id;
  };
  switch (record.kind) {
    case RecordKind::CLM: return _join_label({get(a, "subject"), get(a, "predicate"), get(a, "object")});
    case RecordKind::REL: return _join_label({get(a, "src"), get(a, "predicate"), get(a, "dst")});
    case RecordKind::EVT:
      return _join_label({first_of({get(a, "actor"), get(a, "subject")}), first_of({get(a, "action"), get(a, "predicate")}),
                          get(a, "object")});
    case RecordKind::STA: {
      const Value& kState = state_label();
      return _join_label({first_of({get(a, "target"), get(a, "subject")}), &kState,
                          first_of({get(a, "fields"), get(a, "object")})});
    }
    case RecordKind::RAW: {
      const Value* source_ref = get(a, "source_ref");
      if (set(source_ref)) return _text_form(*source_ref);
      const Value* content = get(a, "content");
      // Content of white space alone gives an empty preview, so the emptiness test comes after
      // truncation, not before.
      std::string preview = _truncate(set(content) ? _text_form(*content) : std::string(), 80);
      return preview.empty() ? record.id : preview;
    }
    case RecordKind::SPAN: {
      const Value& kZero = span_zero();
      const Value* start = get(a, "start");
      const Value* end = get(a, "end");
      // With no start and an end of 42 the label is "Evidence span 0:42".
      return "Evidence span " + _text_form(start ? *start : kZero) + ":" + _text_form(end ? *end : kZero);
    }
    case RecordKind::PROV: return _join_label({get(a, "agent"), get(a, "activity"), get(a, "entity")});
    case RecordKind::SYM: return id_or({get(a, "symbol"), get(a, "expansion")});
    case RecordKind::ENT:
    case RecordKind::PACK:
    case RecordKind::FLOW:
    case RecordKind::META: break;
  }
  return id_or({get(a, "label"), get(a, "name")});
}

// Earlier sources win: supplied facets, then the record's own attributes, then what the predicate
// implies. "who" is the exception, since a given subject overwrites it. The order of the steps is
// therefore part of the result.
Value _record_facets(const MIRLRecord& record) {
  const Value& a = record.attrs;
  Value facets = Value::object();
  auto is_facet = [](std::string_view key) {
    for (const FacetPredicate& f : _FACET_PREDICATES) {
      if (f.facet == key) return true;
    }
    return false;
  };
  // 1. Supplied facets, without empty values (0 and false are kept).
  if (const Value* supplied = get(a, "facets"); supplied && supplied->is_object()) {
    for (auto it = supplied->begin(); it != supplied->end(); ++it) {
      const Value& v = it.value();
      const bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                         ((v.is_array() || v.is_object()) && v.empty());
      // Keys outside the facet table are dropped without notice.
      if (is_facet(it.key()) && !empty) facets[it.key()] = v;
    }
  }
  // 2-3. Predicate, family, subject and object.
  const std::string predicate = lowered_stripped_text(first_of({get(a, "predicate"), get(a, "action")}));
  const std::string family = predicate_family(predicate);
  const Value* subject = first_of({get(a, "subject"), get(a, "actor"), get(a, "src"), get(a, "target")});
  const Value* object = first_of({get(a, "object"), get(a, "dst")});
  auto add = [&](const char* facet, const Value* v) {
    // The `contains` test is what gives earlier steps precedence; an absent or empty value adds no
    // key.
    if (given(v) && !facets.contains(facet)) facets[facet] = *v;
  };
  // 4. "who" replaces a supplied one.
  if (given(subject)) facets["who"] = *subject;
  // 5-10. Facets from their own attrs keys.
  add("what", object);
  // Must be a named local, because `first_of` keeps its address until `add` copies the value. It
  // comes last, so the record's time is used when no attribute is set, and a missing time stays
  // null and adds no "when".
  const Value t0 = record.t0 ? Value(*record.t0) : Value(nullptr);
  add("when", first_of({get(a, "when"), get(a, "timestamp"), get(a, "ts"), &t0}));
  add("where", first_of({get(a, "where"), get(a, "location")}));
  add("why", first_of({get(a, "why"), get(a, "reason")}));
  add("how", first_of({get(a, "how"), get(a, "method"), get(a, "via")}));
  add("then", first_of({get(a, "then"), get(a, "result"), get(a, "outcome")}));
  // 11. Facets the predicate implies for the object.
  if (given(object)) {
    static constexpr std::array<std::string_view, 3> kPlace = {"at", "located_in", "location"};
    static constexpr std::array<std::string_view, 3> kForwardCausal = {"causes", "leads_to", "resulted_in"};
    static constexpr std::array<std::string_view, 4> kMeans = {"method", "used_method", "used_tool", "via"};
    if (contains(kPlace, predicate)) add("where", object);
    // For a causal predicate the object is the effect when the predicate points forward ("causes")
    // and the reason otherwise. The object is already under "what", so it can appear under two
    // facets.
    if (family == "causal") add(contains(kForwardCausal, predicate) ? "then" : "why", object);
    if (family == "temporal") add("then", object);
    if (contains(kMeans, predicate)) add("how", object);
  }
  return facets;
}

// A recognised declaration in `ext` outranks the record's status. Other words are ignored and the
// status decides; with neither, the basis is "explicit".
std::string_view _epistemic_basis(const MIRLRecord& record) {
  const std::string declared = lowered_stripped_text(get(record.ext, "epistemic_basis"));
  // Returns the literal, not a view of `declared`, which is destroyed when the function ends.
  if (declared == "explicit") return "explicit";
  if (declared == "hypothetical") return "hypothetical";
  if (declared == "inferred") return "inferred";
  if (record.status == m::Status::HYPOTHETICAL) return "hypothetical";
  if (record.status == m::Status::INFERRED) return "inferred";
  return "explicit";
}

}  // namespace vesk::knowledge_graph
