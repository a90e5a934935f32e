// CachedExtractor: a derived-facts extractor that answers repeated texts from
// the extraction cache and asks the wrapped extractor only on a miss.
#include "binding/derived_facts/cache.hpp"

#include <pybind11/stl.h>

#include <memory>

#include "binding/convert.hpp"
#include "vesk_runtime/derived_facts/cache.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::binding::derived_fact_context {
namespace {

namespace df = vesk::derived_facts;
using vesk::py::Value;

// The class is looked up anew at each call and not held in a static, so a class replaced on its
// Python module is picked up by the next call; a failed import or a missing attribute surfaces as
// the Python error.
py::object record_type(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// Null becomes None and every other JSON value is converted as it is, without being made text: a
// facet stored as 3 comes back as the integer 3.
py::object text_or_none(const Value& v) { return v.is_null() ? py::object(py::none()) : to_python(v); }

// Reads the records by attribute name alone, with no type check of its own. The stored keys equal
// the attribute names except that `obj` is stored as "object". extraction_from_dict reads these
// same keys, so a key renamed here must be renamed there, and entries already cached keep the old
// one.
Value extraction_to_dict(py::handle extraction) {
  Value entities = Value::array();
  for (py::handle e : extraction.attr("entities")) {
    entities.push_back({{"name", from_python(e.attr("name"))}, {"entity_type", from_python(e.attr("entity_type"))}});
  }
  Value claims = Value::array();
  for (py::handle c : extraction.attr("claims")) {
    Value spans = Value::array();
    for (py::handle s : c.attr("source_spans")) {
      spans.push_back({{"field", from_python(s.attr("field"))},
                       {"text", from_python(s.attr("text"))},
                       {"start", from_python(s.attr("start"))},
                       {"end", from_python(s.attr("end"))}});
    }
    Value claim = {{"subject", from_python(c.attr("subject"))}, {"relation", from_python(c.attr("relation"))},
                   {"object", from_python(c.attr("obj"))}};
    // All five facets are written, even those without a value, so a stored claim has a fixed set
    // of keys.
    for (const char* facet : {"when", "where", "why", "how", "then"}) claim[facet] = from_python(c.attr(facet));
    claim["epistemic_basis"] = from_python(c.attr("epistemic_basis"));
    claim["source_spans"] = std::move(spans);
    claims.push_back(std::move(claim));
  }
  return {{"entities", std::move(entities)}, {"claims", std::move(claims)}};
}

// A JSON value taken as text: text unchanged, anything else in its JSON form.
std::string as_text(const Value& v) { return v.is_string() ? v.get<std::string>() : vesk::py::canonical_json(v); }

// Text goes through Python's int(str), so "12" gives 12 and "x" raises ValueError. Any other value
// is converted as int() would do it: 3.7 becomes 3 and None raises TypeError.
py::object as_int(const Value& v) { return py::int_(v.is_string() ? py::int_(py::str(v.get<std::string>())) : to_python(v)); }

// The returned reference points into `item`, which must outlive its use. A key that is present
// with null counts as present; only an absent one raises KeyError.
const Value& member(const Value& item, const char* key) {
  if (!item.is_object()) throw py::type_error("cache payload item must be an object");
  const auto it = item.find(key);
  if (it == item.end()) throw py::key_error(key);
  return *it;
}

// An absent key counts as an empty list, so the payload {} yields an extraction with no entities
// and no claims. The list is returned by value, and the range-for loops that call this keep the
// temporary alive until they end.
Value items_of(const Value& payload, const char* key) {
  if (!payload.is_object()) throw py::type_error("cache payload must be an object");
  const auto it = payload.find(key);
  return it == payload.end() ? Value::array() : *it;
}

// Inverse of extraction_to_dict, with looser demands: the lists, the facets, the entity type and
// the basis may be absent, while an entity's name, a claim's subject, relation and object, and the
// four members of a span must be there or member() raises.
py::object extraction_from_dict(const Value& payload) {
  const py::object Entity = record_type("vesk_runtime.nl_extract", "ExtractedEntity");
  const py::object Claim = record_type("vesk_runtime.nl_extract", "ExtractedClaim");
  const py::object Span = record_type("vesk_runtime.nl_extract", "GroundedSpan");
  const py::object Extraction = record_type("vesk_runtime.nl_extract", "Extraction");
  py::list entities, claims;
  for (const Value& e : items_of(payload, "entities")) {
    const auto type = e.is_object() ? e.find("entity_type") : e.end();
    // The object test comes first because `type` may be looked at only when it came from a real
    // find. An absent, null or empty type falls back to "entity"; a non-object item gets past this
    // line and is refused by member() on the next.
    const bool has_type = e.is_object() && type != e.end() && vesk::py::truthy(*type);
    entities.append(Entity(as_text(member(e, "name")), has_type ? as_text(*type) : std::string("entity")));
  }
  for (const Value& c : items_of(payload, "claims")) {
    py::list spans;
    // This call also refuses a claim that is not an object, so the facet and basis lookups below
    // can rely on `c` being one.
    for (const Value& s : items_of(c, "source_spans")) {
      spans.append(Span(as_text(member(s, "field")), as_text(member(s, "text")), as_int(member(s, "start")),
                        as_int(member(s, "end"))));
    }
    py::dict facets;
    for (const char* facet : {"when", "where", "why", "how", "then"}) {
      // An absent facet is left out of the keyword arguments, so the claim class decides its
      // value, whereas a stored null is passed explicitly as None.
      if (c.contains(facet)) facets[facet] = text_or_none(c[facet]);
    }
    const auto basis = c.find("epistemic_basis");
    // Absent, null and empty all become "unknown"; a non-text value that is truthy is kept in its
    // JSON form, so the claim gets text in each case.
    facets["epistemic_basis"] =
        basis != c.end() && vesk::py::truthy(*basis) ? as_text(*basis) : std::string("unknown");
    facets["source_spans"] = py::tuple(spans);
    // The first three values are passed by position and the rest by keyword, so this depends on
    // the claim class taking subject, relation and object in that order.
    claims.append(Claim(as_text(member(c, "subject")), as_text(member(c, "relation")), as_text(member(c, "object")),
                        **facets));
  }
  return Extraction(py::arg("entities") = py::tuple(entities), py::arg("claims") = py::tuple(claims));
}

// The schema tag written here is the one sentence_facts_from_dict insists on. If the form of a
// fact changes, both places need a new tag, or old entries would be read as the new form.
Value sentence_facts_to_dict(py::handle facts) {
  Value items = Value::array();
  for (py::handle f : facts) {
    items.push_back({{"fact", from_python(f.attr("fact"))},
                     {"evidence_sentence", from_python(f.attr("evidence_sentence"))},
                     {"evidence_start", from_python(f.attr("evidence_start"))},
                     {"evidence_end", from_python(f.attr("evidence_end"))}});
  }
  return {{"schema", "sentence-grounded-facts/1"}, {"facts", std::move(items)}};
}

py::tuple sentence_facts_from_dict(const Value& payload) {
  // For a non-object the iterator is only a placeholder; the condition below tests is_object()
  // first and so never dereferences it.
  const auto schema = payload.is_object() ? payload.find("schema") : payload.end();
  if (!payload.is_object() || schema == payload.end() || *schema != "sentence-grounded-facts/1") {
    throw py::value_error("");  // replaced below
  }
  const py::object Fact = record_type("vesk_runtime.sentence_grounded_facts", "SentenceGroundedFact");
  py::list out;
  // With a valid schema but no "facts" member the loop does not run and the result is an empty
  // tuple.
  for (const Value& f : items_of(payload, "facts")) {
    out.append(Fact(as_text(member(f, "fact")), as_text(member(f, "evidence_sentence")),
                    as_int(member(f, "evidence_start")), as_int(member(f, "evidence_end"))));
  }
  return py::tuple(out);
}

// Turns the schema refusal into a RuntimeError with a message. Only the C++ type py::value_error
// is caught: a missing member (KeyError), an item of the wrong type (TypeError) or an error raised
// inside Python passes through unchanged.
py::tuple checked_sentence_facts(const Value& payload) {
  try {
    return sentence_facts_from_dict(payload);
  } catch (const py::value_error&) {
    PyErr_SetString(PyExc_RuntimeError, "invalid sentence-grounded cache payload");
    throw py::error_already_set();
  }
}

// Both extraction methods take the same path: check the arguments and the extractor's
// configuration, build a key from fingerprint and input, then look it up. A hit records the owner
// and rebuilds Python records from the stored JSON. A miss calls the wrapped extractor, checks the
// type of its answer, stores it and returns it. An exception before the store leaves no new entry
// behind.
class CachedExtractor {
 public:
  // The expected metadata is written as canonical JSON and parsed back, which brings it to the
  // parsed form that extractor_metadata() returns; validate() compares the two.
  CachedExtractor(py::object extractor, const std::string& cache_path, const std::string& fingerprint,
                  const Value& expected)
      : extractor_(std::move(extractor)),
        cache_path_(cache_path),
        expected_(vesk::py::json_loads(vesk::py::canonical_json(expected))),
        cache_(std::make_shared<df::ExtractionCache>(cache_path, fingerprint)) {}

  py::object extractor() const { return extractor_; }
  const std::string& cache_path() const { return cache_path_; }
  const std::string& fingerprint() const { return cache_->config_fingerprint(); }
  Value metadata() const { return vesk::py::json_loads(vesk::py::canonical_json(expected_)); }
  df::ExtractionCache& cache() { return *cache_; }

  // Calls the extractor's config_metadata() again each time, so a setting changed after setup is
  // noticed before an answer is cached under a fingerprint that no longer describes it.
  void validate() const {
    if (!vesk::py::py_equal(extractor_metadata(extractor_), expected_)) {
      throw vesk::py::RuntimeError("derived-facts extractor configuration changed after setup");
    }
  }

  py::object extract(py::handle text_obj, const std::optional<std::string>& owner) {
    const std::string text = text_arg("text", text_obj);
    validate();
    const std::string key = df::claim_cache_key(fingerprint(), text);
    if (auto payload = cache_->lookup(key)) {
      // store(), which takes the owner on a miss, is not reached on a hit, so the owner of a
      // repeated text has to be recorded here.
      cache_->record_owner(key, owner);
      return extraction_from_dict(vesk::py::json_loads(*payload));
    }
    py::object result = extractor_.attr("extract")(text_obj);
    // Checked before the store, so an answer of the wrong type is never cached and the next call
    // asks the extractor again.
    if (!py::isinstance(result, record_type("vesk_runtime.nl_extract", "Extraction"))) {
      throw py::type_error("derived-facts extractor must return Extraction");
    }
    cache_->store(key, df::source_hash(text), vesk::py::canonical_json(extraction_to_dict(result)), owner);
    return result;
  }

  // The speaker and the extractor's method are checked before the lookup, so a call without a
  // usable speaker fails even when its text is already cached.
  py::object extract_sentence_facts(py::handle text_obj, py::handle speaker, const std::optional<std::string>& owner) {
    const std::string text = text_arg("text", text_obj);
    validate();
    // The trimmed name goes into the key and, on a miss, to the extractor, so " Ann " and "Ann"
    // share one entry and the answer belongs to the name in the key. None, "" and blanks alone are
    // all refused.
    const std::string trimmed = speaker.is_none() ? std::string() : vesk::py::strip(str_to_utf8(py::str(speaker)));
    if (trimmed.empty()) throw py::value_error("sentence-grounded extraction requires a speaker");
    py::object method = py::getattr(extractor_, "extract_sentence_facts", py::none());
    if (method.is_none() || !PyCallable_Check(method.ptr())) {
      throw py::type_error("sentence-grounded policy requires extract_sentence_facts()");
    }
    const std::string key = df::sentence_cache_key(fingerprint(), trimmed, text);
    if (auto payload = cache_->lookup(key)) {
      cache_->record_owner(key, owner);
      return checked_sentence_facts(vesk::py::json_loads(*payload));
    }
    py::object result = method(text_obj, py::arg("speaker") = utf8_to_str(trimmed));
    const py::object Fact = record_type("vesk_runtime.sentence_grounded_facts", "SentenceGroundedFact");
    // A tuple only: a mutable list could change after it was stored.
    bool ok = py::isinstance<py::tuple>(result);
    if (ok) {
      // An empty tuple passes and is stored as an empty fact list, so a text without facts is also
      // answered from the cache the next time.
      for (py::handle f : result) ok = ok && py::isinstance(f, Fact);
    }
    if (!ok) throw py::type_error("sentence-grounded extractor must return a tuple of facts");
    cache_->store(key, df::source_hash(text), vesk::py::canonical_json(sentence_facts_to_dict(result)), owner);
    return py::tuple(result);
  }

 private:
  py::object extractor_;
  std::string cache_path_;
  Value expected_;
  std::shared_ptr<df::ExtractionCache> cache_;
};

// Pairs the shared extractor with one fixed owner, which its extraction methods pass on with each
// call. The shared pointer keeps the extractor and its cache alive even if Python drops the
// CachedExtractor first.
struct ScopedCachedExtractor {
  std::shared_ptr<CachedExtractor> cache;
  std::string owner;
};

// None means no owner; any other object is taken by its str(), so 7 becomes the owner "7".
std::optional<std::string> owner_arg(py::handle owner) {
  if (owner.is_none()) return std::nullopt;
  return str_to_utf8(py::str(owner));
}

}  // namespace

// The metadata passes through Python's json.dumps and is parsed back, so it holds plain JSON
// values only: a tuple becomes a list and an integer key 1 becomes "1". A missing or non-callable
// method, a result that is not a dict and an empty dict all raise the same ValueError.
Value extractor_metadata(py::handle extractor) {
  constexpr const char* kNonempty = "grounded-clm/1 requires nonempty extractor config_metadata()";
  py::object method = py::getattr(extractor, "config_metadata", py::none());
  if (method.is_none() || !PyCallable_Check(method.ptr())) throw py::value_error(kNonempty);
  py::object result = method();
  if (!py::isinstance<py::dict>(result) || py::len(result) == 0) throw py::value_error(kNonempty);
  std::string text;
  try {
    py::module_ json = py::module_::import("json");
    text = py::str(
        json.attr("dumps")(result, py::arg("sort_keys") = true, py::arg("separators") = py::make_tuple(",", ":")));
  } catch (py::error_already_set& cause) {
    // json.dumps raises TypeError for an object it cannot write and ValueError for a circular one;
    // both become a ValueError with the original as its cause. Anything else, such as
    // KeyboardInterrupt, is passed on untouched.
    if (!cause.matches(PyExc_TypeError) && !cause.matches(PyExc_ValueError)) throw;
    py::raise_from(cause, PyExc_ValueError, "derived-facts extractor metadata must be JSON-serializable");
    throw py::error_already_set();
  }
  return vesk::py::json_loads(text);
}

void bind_cache(py::module_& m) {
  py::class_<CachedExtractor, std::shared_ptr<CachedExtractor>>(m, "CachedExtractor")
      .def(py::init([](py::object extractor, py::handle cache_path, const std::string& config_fingerprint,
                       py::handle expected_metadata) {
             return std::make_shared<CachedExtractor>(std::move(extractor), fs_path(cache_path), config_fingerprint,
                                                      from_python(expected_metadata));
           }),
           py::arg("extractor"), py::kw_only(), py::arg("cache_path"), py::arg("config_fingerprint"),
           py::arg("expected_metadata"))
      .def_property_readonly("extractor", &CachedExtractor::extractor)
      .def_property_readonly("cache_path", [](const CachedExtractor& c) {
        return py::module_::import("pathlib").attr("Path")(fs_path_to_str(c.cache_path()));
      })
      .def_property_readonly("config_fingerprint", &CachedExtractor::fingerprint)
      .def_property_readonly("hits", [](CachedExtractor& c) { return c.cache().hits(); })
      .def_property_readonly("misses", [](CachedExtractor& c) { return c.cache().misses(); })
      .def("config_metadata", [](const CachedExtractor& c) { return to_python(c.metadata()); })
      .def("_validate_extractor_config", &CachedExtractor::validate)
      .def(
          "extract",
          [](CachedExtractor& c, const Text& text, py::handle owner) {
            return c.extract(utf8_to_str(text), owner_arg(owner));
          },
          py::arg("text"), py::kw_only(), py::arg("owner") = py::none())
      .def(
          "extract_sentence_facts",
          [](CachedExtractor& c, const Text& text, py::handle speaker, py::handle owner) {
            return c.extract_sentence_facts(utf8_to_str(text), speaker, owner_arg(owner));
          },
          py::arg("text"), py::kw_only(), py::arg("speaker"), py::arg("owner") = py::none())
      .def(
          "bind",
          [](std::shared_ptr<CachedExtractor> c, py::handle owner) {
            // The owner is converted and run through checked_owner once, at binding, and the
            // scoped object then reuses that result for each extraction.
            return ScopedCachedExtractor{std::move(c), df::checked_owner(str_to_utf8(py::str(owner)))};
          },
          py::arg("owner"))
      .def(
          "purge_owner", [](CachedExtractor& c, py::handle owner) { c.cache().purge_owner(str_to_utf8(py::str(owner))); },
          py::arg("owner"))
      .def("stats", [](CachedExtractor& c) { return to_python(c.cache().stats()); });

  py::class_<ScopedCachedExtractor>(m, "ScopedCachedExtractor")
      .def(py::init([](std::shared_ptr<CachedExtractor> cache, const std::string& owner) {
             return ScopedCachedExtractor{std::move(cache), owner};
           }),
           py::arg("cache"), py::arg("owner"))
      .def_readonly("owner", &ScopedCachedExtractor::owner)
      .def_property_readonly("config_fingerprint",
                             [](const ScopedCachedExtractor& s) { return s.cache->fingerprint(); })
      .def("config_metadata", [](const ScopedCachedExtractor& s) { return to_python(s.cache->metadata()); })
      .def(
          "extract",
          [](ScopedCachedExtractor& s, const Text& text) { return s.cache->extract(utf8_to_str(text), s.owner); },
          py::arg("text"))
      .def(
          "extract_sentence_facts",
          [](ScopedCachedExtractor& s, const Text& text, py::handle speaker) {
            return s.cache->extract_sentence_facts(utf8_to_str(text), speaker, s.owner);
          },
          py::arg("text"), py::kw_only(), py::arg("speaker"));

  m.def("_extraction_to_dict", [](py::handle e) { return to_python(extraction_to_dict(e)); }, py::arg("extraction"));
  m.def("_extraction_from_dict", [](py::handle p) { return extraction_from_dict(from_python(p)); }, py::arg("payload"));
  m.def("_sentence_facts_to_dict", [](py::handle f) { return to_python(sentence_facts_to_dict(f)); }, py::arg("facts"));
  // Uses the checked reader, so a wrong schema shows up here as the same RuntimeError as on a
  // cache hit.
  m.def("_sentence_facts_from_dict", [](py::handle p) { return checked_sentence_facts(from_python(p)); },
        py::arg("payload"));
}

}  // namespace vesk::binding::derived_fact_context
