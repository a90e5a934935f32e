// vesk_runtime.nl_extract: the span grounding rules of claim extraction and
// the GroundedSpan record they return. Spans passed in are read by attribute
// (field, text, start, end), so any object of that shape is accepted.
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/extraction/interruptible.hpp"
#include "binding/lazy.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/extraction/ollama_extractor.hpp"
#include "vesk_runtime/nl_extract.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::binding::nl_extract {
namespace {

namespace core = vesk::nl_extract;

// A value that is not a str comes back as nullopt instead of raising. The span searches and the
// claim reader below pass in values straight from a parsed reply, so a number, a list or None
// there counts as "no text". An empty str is still a value and is passed on.
std::optional<std::string> text_or_none(py::handle value) {
  if (!py::isinstance<py::str>(value)) return std::nullopt;
  return str_to_utf8(value);
}

// A real GroundedSpan is copied whole; for other objects the four attributes are read one by one.
// A missing attribute raises AttributeError from attr(), so a caller never gets a half-filled
// span.
core::GroundedSpan span_from_python(py::handle obj) {
  if (py::isinstance<core::GroundedSpan>(obj)) return obj.cast<core::GroundedSpan>();
  core::GroundedSpan span;
  py::object field = obj.attr("field");
  // Only the label is lenient: a field that is not a str, None for example, becomes the empty
  // label. The text and the offsets have no such fallback.
  span.field = py::isinstance<py::str>(field) ? str_to_utf8(field) : std::string();
  span.text = str_to_utf8(obj.attr("text"));
  // cast refuses what is not an integer, so a float offset such as 3.0 raises instead of being
  // truncated.
  span.start = obj.attr("start").cast<long long>();
  span.end = obj.attr("end").cast<long long>();
  return span;
}

// Needs the GIL, because it creates Python objects. The order of the vector is kept.
py::tuple spans_to_tuple(const std::vector<core::GroundedSpan>& spans) {
  py::tuple out(spans.size());
  // Casting a const element copies it, so each Python span owns its data and the vector may go
  // away afterwards.
  for (std::size_t i = 0; i < spans.size(); ++i) out[i] = py::cast(spans[i]);
  return out;
}

std::string span_repr(const core::GroundedSpan& s) {
  return "GroundedSpan(field=" + vesk::py::repr_str(s.field) + ", text=" + vesk::py::repr_str(s.text) +
         ", start=" + std::to_string(s.start) + ", end=" + std::to_string(s.end) + ")";
}

// Gives a bound class equality by value and blocks assignment. The constructor is not affected,
// since it fills the C++ value without going through Python's __setattr__. It adds no __hash__:
// the class has to define one itself, over fields that equality also compares, or its instances
// cannot go into a set or serve as dict keys.
template <class T>
void value_record(py::class_<T>& cls) {
  cls.def("__eq__",
          [](const T& a, py::handle b) -> py::object {
            // NotImplemented lets Python try the other operand and then fall back to identity, so
            // comparing with a foreign type gives False rather than an error. The object is a
            // shared singleton, hence the borrow, which takes a reference of its own.
            if (!py::isinstance<T>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(a == b.cast<T>());
          })
      .def("__setattr__", [](py::handle, py::handle name, py::handle) {
        // The read-only properties already guard the named fields. This also stops new attributes
        // on Python subclasses, which would otherwise have a __dict__ to put them in.
        throw py::attribute_error("cannot assign to field " + vesk::py::repr_str(str_to_utf8(py::str(name))));
      });
}

// Only an absent value turns into None; a present but empty string stays "".
py::object optional_str(const std::optional<std::string>& v) { return v ? py::object(utf8_to_str(*v)) : py::none(); }

// The ten fields in the order of the constructor's arguments, shared by __hash__ and __repr__.
// Changing the order therefore changes the printed form too. A claim with no facets or spans
// prints as ExtractedClaim('Ann', 'likes', 'tea', None, None, None, None, None, 'explicit', ()).
// The spans go in as a tuple because a list cannot be hashed; they are hashed through
// GroundedSpan's own __hash__.
py::tuple claim_key(const core::ExtractedClaim& c) {
  py::list spans;
  for (const core::GroundedSpan& s : c.source_spans) spans.append(s);
  return py::make_tuple(utf8_to_str(c.subject), utf8_to_str(c.relation), utf8_to_str(c.obj), optional_str(c.when),
                        optional_str(c.where), optional_str(c.why), optional_str(c.how), optional_str(c.then),
                        utf8_to_str(c.epistemic_basis), py::tuple(spans));
}

namespace ex = vesk::extraction;
using vesk::binding::extraction::run_interruptible;

// The constructor's keyword arguments over the environment's defaults.
ex::OllamaSettings settings_from_args(py::object model, py::object host, py::object timeout, double temperature,
                                      long long seed, long long num_ctx, py::object num_predict, bool strict,
                                      py::object model_digest) {
  // Each variable is read only for a field the caller left out.
  ex::OllamaSettings s;
  // The test is for None, not for emptiness, so an empty string from the caller is kept and does
  // not bring in the default. The same holds for the other optional arguments, a timeout of 0
  // included.
  s.model = model.is_none() ? ex::OllamaSettings::default_model() : str_to_utf8(model);
  s.host = host.is_none() ? ex::OllamaSettings::default_host() : str_to_utf8(host);
  s.timeout = timeout.is_none() ? ex::OllamaSettings::default_timeout() : timeout.cast<double>();
  // These three have no environment lookup here: when the caller leaves them out they hold the
  // defaults declared with the constructors, 0.0, 7 and 2048.
  s.temperature = temperature;
  s.seed = seed;
  s.num_ctx = num_ctx;
  s.num_predict = num_predict.is_none() ? ex::OllamaSettings::default_num_predict() : num_predict.cast<long long>();
  s.strict = strict;
  s.model_digest = model_digest.is_none() ? ex::OllamaSettings::default_model_digest()
                                          : std::optional<std::string>(str_to_utf8(model_digest));
  return s;
}

// The record's fields as plain attributes, each checked for its type when
// set, and the printed form of a dataclass without the remembered digest.
void bind_record_fields(py::class_<ex::OllamaExtractor>& cls) {
  // Builds a getter for one string member. The member pointer is captured by value, so the
  // function can outlive this call, and the settings are read on each access, so a later change
  // shows.
  auto text = [](std::string ex::OllamaSettings::*field) {
    return py::cpp_function([field](const ex::OllamaExtractor& e) { return utf8_to_str(e.settings().*field); });
  };
  // The setter keeps the bare name pointer, not a copy, for as long as the class lives. Pass only
  // string literals or other static storage.
  auto set_text = [](const char* name, std::string ex::OllamaSettings::*field) {
    return py::cpp_function([name, field](ex::OllamaExtractor& e, py::handle v) {
      e.mutable_settings().*field = text_arg(name, v);
    });
  };
  // None stands for "use the default" only in the constructors. The numeric setters take plain C++
  // numbers, so assigning None to timeout or num_predict raises TypeError and leaves the old value
  // in place. The sentence-fact extractor inherits these properties, so a field added here appears
  // on both classes.
  cls.def_property("model", text(&ex::OllamaSettings::model), set_text("model", &ex::OllamaSettings::model))
      .def_property("host", text(&ex::OllamaSettings::host), set_text("host", &ex::OllamaSettings::host))
      .def_property(
          "timeout", [](const ex::OllamaExtractor& e) { return e.settings().timeout; },
          [](ex::OllamaExtractor& e, double v) { e.mutable_settings().timeout = v; })
      .def_property(
          "temperature", [](const ex::OllamaExtractor& e) { return e.settings().temperature; },
          [](ex::OllamaExtractor& e, double v) { e.mutable_settings().temperature = v; })
      .def_property(
          "seed", [](const ex::OllamaExtractor& e) { return e.settings().seed; },
          [](ex::OllamaExtractor& e, long long v) { e.mutable_settings().seed = v; })
      .def_property(
          "num_ctx", [](const ex::OllamaExtractor& e) { return e.settings().num_ctx; },
          [](ex::OllamaExtractor& e, long long v) { e.mutable_settings().num_ctx = v; })
      .def_property(
          "num_predict", [](const ex::OllamaExtractor& e) { return e.settings().num_predict; },
          [](ex::OllamaExtractor& e, long long v) { e.mutable_settings().num_predict = v; })
      .def_property(
          "strict", [](const ex::OllamaExtractor& e) { return e.settings().strict; },
          [](ex::OllamaExtractor& e, bool v) { e.mutable_settings().strict = v; })
      .def_property(
          "model_digest",
          [](const ex::OllamaExtractor& e) -> py::object { return optional_str(e.settings().model_digest); },
          [](ex::OllamaExtractor& e, py::handle v) {
            e.mutable_settings().model_digest = optional_text_arg("model_digest", v);
          })
      .def_property(
          "_resolved_model_digest",
          [](const ex::OllamaExtractor& e) -> py::object { return optional_str(e.resolved_model_digest()); },
          [](ex::OllamaExtractor& e, py::handle v) {
            // This digest is held by the extractor itself and not by its settings, which is why it
            // has a setter of its own and is not among the constructor's arguments.
            e.set_resolved_model_digest(optional_text_arg("_resolved_model_digest", v));
          })
      .def("__repr__", [](py::handle self) {
        // The method takes the Python object rather than the C++ reference so that the class name
        // can be read from its type. A subclass thus prints under its own name with no __repr__ of
        // its own.
        const ex::OllamaSettings& s = self.cast<const ex::OllamaExtractor&>().settings();
        // Strings and floats go through Python's repr, so text is quoted and the default
        // temperature prints as 0.0, followed by seed=7, num_ctx=2048. The template has ten slots
        // that are filled by position: a new field needs both a slot and an argument at the same
        // place.
        py::str out = py::str("{}(model={}, host={}, timeout={}, temperature={}, seed={}, num_ctx={}, num_predict={}, "
                              "strict={}, model_digest={})")
                          .format(py::type::of(self).attr("__name__"), py::repr(utf8_to_str(s.model)),
                                  py::repr(utf8_to_str(s.host)), py::repr(py::float_(s.timeout)),
                                  py::repr(py::float_(s.temperature)), s.seed, s.num_ctx, s.num_predict,
                                  py::bool_(s.strict), py::repr(optional_str(s.model_digest)));
        return out;
      });
}

// The order of registration matters. ExtractedEntity and ExtractedClaim come before Extraction,
// whose signature mentions them, and OllamaExtractor comes before the class derived from it.
// GroundedSpan must already be registered by the caller, since claims hand spans out.
void bind_extraction(py::module_& m) {
  py::class_<core::ExtractedEntity> entity(m, "ExtractedEntity", "One named entity as written in the sentence.");
  entity
      .def(py::init([](std::string name, std::string type) { return core::ExtractedEntity{std::move(name), std::move(type)}; }),
           py::arg("name"), py::arg("entity_type") = "entity")
      .def_readonly("name", &core::ExtractedEntity::name)
      .def_readonly("entity_type", &core::ExtractedEntity::entity_type)
      .def("__hash__", [](const core::ExtractedEntity& e) {
        // Hashes the two fields as a Python tuple, so two entities with the same name and type
        // land in the same set or dict slot.
        return py::hash(py::make_tuple(utf8_to_str(e.name), utf8_to_str(e.entity_type)));
      })
      .def("__repr__", [](const core::ExtractedEntity& e) {
        return "ExtractedEntity(name=" + vesk::py::repr_str(e.name) + ", entity_type=" + vesk::py::repr_str(e.entity_type) + ")";
      });
  value_record(entity);

  py::class_<core::ExtractedClaim> claim(m, "ExtractedClaim",
                                         "One subject-relation-object claim with optional facets and its source spans.");
  // None for a facet arrives as nullopt. Here source_spans must hold real GroundedSpan objects,
  // because the vector is filled by pybind11's own conversion and not by span_from_python. The
  // empty default is copied into a new vector on each call, so claims do not share it.
  claim
      .def(py::init([](std::string subject, std::string relation, std::string obj, std::optional<std::string> when,
                       std::optional<std::string> where, std::optional<std::string> why, std::optional<std::string> how,
                       std::optional<std::string> then, std::string basis, std::vector<core::GroundedSpan> spans) {
             return core::ExtractedClaim{std::move(subject), std::move(relation), std::move(obj), std::move(when),
                                         std::move(where), std::move(why), std::move(how), std::move(then),
                                         std::move(basis), std::move(spans)};
           }),
           py::arg("subject"), py::arg("relation"), py::arg("obj"), py::arg("when") = py::none(),
           py::arg("where") = py::none(), py::arg("why") = py::none(), py::arg("how") = py::none(),
           py::arg("then") = py::none(), py::arg("epistemic_basis") = "explicit",
           py::arg("source_spans") = std::vector<core::GroundedSpan>{})
      .def_readonly("subject", &core::ExtractedClaim::subject)
      .def_readonly("relation", &core::ExtractedClaim::relation)
      .def_readonly("obj", &core::ExtractedClaim::obj)
      .def_readonly("when", &core::ExtractedClaim::when)
      .def_readonly("where", &core::ExtractedClaim::where)
      .def_readonly("why", &core::ExtractedClaim::why)
      .def_readonly("how", &core::ExtractedClaim::how)
      .def_readonly("then", &core::ExtractedClaim::then)
      .def_readonly("epistemic_basis", &core::ExtractedClaim::epistemic_basis)
      .def_property_readonly("source_spans", [](const core::ExtractedClaim& c) {
        // The standard vector conversion would return a list, and appending to that would change
        // nothing in the claim. A tuple makes it plain that the result is a snapshot, built anew
        // on each access.
        py::list spans;
        for (const core::GroundedSpan& s : c.source_spans) spans.append(s);
        return py::tuple(spans);
      })
      .def("facets", [](const core::ExtractedClaim& c) {
        // A new dict for each call, so the caller may change it without touching the claim.
        py::dict out;
        for (const auto& [k, v] : c.facets()) out[utf8_to_str(k)] = utf8_to_str(v);
        return out;
      }, "The non-empty values under who, what, when, where, why, how, then.")
      .def("span_for", [](const core::ExtractedClaim& c, const Text& field) -> py::object {
        // The span is handed out as a copy and stays valid after the claim is gone.
        const std::optional<core::GroundedSpan> s = c.span_for(field);
        return s ? py::cast(*s) : py::none();
      }, py::arg("field"), "The first source span of the field ('who' is the subject, 'what' the object), or None.")
      .def("__hash__", [](const core::ExtractedClaim& c) { return py::hash(claim_key(c)); })
      .def("__repr__", [](const core::ExtractedClaim& c) {
        return "ExtractedClaim" + py::repr(claim_key(c)).cast<std::string>();
      });
  value_record(claim);

  py::class_<core::Extraction> extraction(m, "Extraction", "The entities and claims of one sentence.");
  // No __hash__ is defined here, and pybind11 marks a class that has __eq__ but no __hash__ as
  // unhashable. An Extraction can be compared but not put into a set. Both list properties return
  // new tuples, as source_spans does.
  extraction
      .def(py::init([](std::vector<core::ExtractedEntity> entities, std::vector<core::ExtractedClaim> claims) {
             return core::Extraction{std::move(entities), std::move(claims)};
           }),
           py::arg("entities") = std::vector<core::ExtractedEntity>{},
           py::arg("claims") = std::vector<core::ExtractedClaim>{})
      .def_property_readonly("entities", [](const core::Extraction& e) { return py::tuple(py::cast(e.entities)); })
      .def_property_readonly("claims", [](const core::Extraction& e) { return py::tuple(py::cast(e.claims)); })
      .def("is_empty", &core::Extraction::is_empty)
      .def("__repr__", [](const core::Extraction& e) {
        // The members print through their own __repr__, and the tuple form matches the properties:
        // an empty extraction gives Extraction(entities=(), claims=()).
        return "Extraction(entities=" + py::repr(py::tuple(py::cast(e.entities))).cast<std::string>() +
               ", claims=" + py::repr(py::tuple(py::cast(e.claims))).cast<std::string>() + ")";
      });
  value_record(extraction);

  // These values are fixed when the module is set up. The prompt fingerprint below is a function
  // instead and is worked out when called.
  m.attr("_SYSTEM") = std::string(core::kSystem);
  m.attr("_EXAMPLE_IN") = std::string(core::kExampleIn);
  m.attr("_EXAMPLE_OUT") = core::example_out();
  m.attr("_SCHEMA") = to_python(core::claim_schema());
  m.attr("_PROMPT_VERSION") = std::string(core::kPromptVersion);
  m.attr("_SCHEMA_VERSION") = std::string(core::kSchemaVersion);
  m.attr("_GROUNDING_VERSION") = std::string(core::kGroundingVersion);
  m.def("_prompt_fingerprint", &core::prompt_fingerprint);

  // The grounding vocabulary.
  auto char_str = [](char32_t c) { return py::reinterpret_steal<py::str>(PyUnicode_FromOrdinal(static_cast<int>(c))); };
  // Both names are filled from one table, so the closers cannot drift from the pairs. Where
  // several opening marks share a closing mark, the set holds it once.
  py::dict paired;
  py::set closers;
  for (const auto& [open, close] : core::PAIRED_QUOTES) {
    paired[char_str(open)] = char_str(close);
    closers.add(char_str(close));
  }
  m.attr("_PAIRED_QUOTES") = paired;
  // The sets are published as frozensets so that importing code cannot alter the shared vocabulary
  // by accident.
  m.attr("_QUOTE_CLOSERS") = py::frozenset(closers);
  py::set terminal;
  for (char32_t c : core::TERMINAL_PUNCTUATION) terminal.add(char_str(c));
  m.attr("_TERMINAL_PUNCTUATION") = py::frozenset(terminal);
  m.attr("_BOUNDARY") = std::string(core::BOUNDARY_TEMPLATE);
  lazy_pattern(m, "_CLAUSE_BOUNDARY", std::string(core::CLAUSE_BOUNDARY_PATTERN), /*ignorecase=*/true);
  lazy_pattern(m, "_UNSAFE_SUBJECT_PREFIX", std::string(core::UNSAFE_SUBJECT_PREFIX_PATTERN), /*ignorecase=*/true);
  m.def("ground_extraction", [](py::handle raw, const Text& text) {
    // The reply is turned into a C++ value first, so the grounding works on its own data and not
    // on the caller's Python objects.
    return core::ground_extraction(from_python(raw), text);
  }, py::arg("raw"), py::arg("text"), "The parsed model reply reduced to what the sentence itself says.");

  py::class_<ex::OllamaExtractor> ollama(
      m, "OllamaExtractor",
      "Claim extraction through a local model server (Ollama HTTP protocol). A plain, mutable record: a field "
      "changed on a live extractor takes effect at its next request.");
  ollama.def(py::init([](py::object model, py::object host, py::object timeout, double temperature, long long seed,
                          long long num_ctx, py::object num_predict, bool strict, py::object model_digest) {
               // The arguments are passed by position, and several neighbours share a type: seed
               // and num_ctx are both long long, and model, host and timeout are all py::object.
               // The compiler will not notice a swap, so keep this order in line with
               // settings_from_args.
               return ex::OllamaExtractor(settings_from_args(model, host, timeout, temperature, seed, num_ctx,
                                                             num_predict, strict, model_digest));
             }),
             py::arg("model") = py::none(), py::arg("host") = py::none(), py::arg("timeout") = py::none(),
             py::arg("temperature") = 0.0, py::arg("seed") = 7, py::arg("num_ctx") = 2048,
             py::arg("num_predict") = py::none(), py::arg("strict") = false, py::arg("model_digest") = py::none());
  bind_record_fields(ollama);
  ollama
      .def("extract", [](ex::OllamaExtractor& e, py::handle text) {
        // The text is copied into a C++ string before the run, so the callable touches no Python
        // object. It captures the extractor and the copy by reference, so both have to live until
        // run_interruptible returns.
        const std::string t = str_to_utf8(text);
        return run_interruptible([&] { return e.extract(t); });
      }, py::arg("text"))
      .def("_generate", [](const ex::OllamaExtractor& e, py::handle text) {
        const std::string t = str_to_utf8(text);
        // The conversion to Python stays outside the callable and is done once the run has
        // returned.
        return to_python(run_interruptible([&] { return e.generate(t); }));
      }, py::arg("text"))
      .def("config_metadata", [](ex::OllamaExtractor& e) {
        return to_python(run_interruptible([&] { return e.config_metadata(); }));
      })
      .def("validate_for_derived_facts", [](ex::OllamaExtractor& e) {
        // The callable returns nothing and Python gets None, so an objection can reach the caller
        // only as an exception.
        run_interruptible([&] { e.validate_for_derived_facts(); });
      })
      .def("_validated_host", [](const ex::OllamaExtractor& e, bool require_loopback) {
        return utf8_to_str(e.validated_host(require_loopback));
      }, py::arg("require_loopback"))
      .def("_installed_model_digest", [](const ex::OllamaExtractor& e) {
        return utf8_to_str(run_interruptible([&] { return e.installed_model_digest(); }));
      })
      .def("_resolve_model_digest", [](ex::OllamaExtractor& e, bool refresh) {
        // Unlike the installed digest above, this takes the extractor as mutable. By default no
        // refresh is asked for.
        return utf8_to_str(run_interruptible([&] { return e.resolve_model_digest(refresh); }));
      }, py::arg("refresh") = false);
  // Naming the base class gives the Python type the inherited properties and methods and makes
  // isinstance checks against OllamaExtractor succeed. The constructor goes through the same
  // settings_from_args, but its defaults are written out a second time: change them in both places
  // or the two classes will differ.
  py::class_<ex::OllamaSentenceFactExtractor, ex::OllamaExtractor>(
      m, "OllamaSentenceFactExtractor",
      "The per-turn sentence-fact extractor: first-person facts of a speaker, each bound to one eligible sentence.")
      .def(py::init([](py::object model, py::object host, py::object timeout, double temperature, long long seed,
                       long long num_ctx, py::object num_predict, bool strict, py::object model_digest) {
             return ex::OllamaSentenceFactExtractor(settings_from_args(model, host, timeout, temperature, seed, num_ctx, num_predict, strict, model_digest));
           }),
           py::arg("model") = py::none(), py::arg("host") = py::none(), py::arg("timeout") = py::none(),
           py::arg("temperature") = 0.0, py::arg("seed") = 7, py::arg("num_ctx") = 2048,
           py::arg("num_predict") = py::none(), py::arg("strict") = false, py::arg("model_digest") = py::none())
      .def("extract_sentence_facts", [](ex::OllamaSentenceFactExtractor& e, py::handle text, py::handle speaker) {
        // Both strings are copied out before the run, for the same reason as in extract. The
        // speaker is keyword-only in Python, so it cannot be swapped with the text unnoticed.
        const std::string t = str_to_utf8(text);
        const std::string who = str_to_utf8(speaker);
        return py::tuple(py::cast(run_interruptible([&] { return e.extract_sentence_facts(t, who); })));
      }, py::arg("text"), py::kw_only(), py::arg("speaker"));

  m.def("extractor_from_env", []() -> py::object {
    std::optional<ex::OllamaExtractor> e = ex::extractor_from_env();
    // The extractor is moved into the new Python object, which then owns it. The result is a plain
    // OllamaExtractor, not the sentence-fact class.
    return e ? py::cast(std::move(*e)) : py::none();
  }, "An OllamaExtractor with every field from the environment when VESK_NL_EXTRACTOR is 'ollama', else None.");
}

// GroundedSpan is registered first because the functions below return it and the claim class
// stores it; bind_extraction therefore runs last.
void bind(py::module_& root) {
  auto m = submodule(root, "nl_extract");

  // Offsets count code points, not UTF-8 bytes. In "Zoë ran" the word "ran" has start 4 and end 7,
  // although its first byte is at 5. Code that slices the C++ string has to convert first, while a
  // Python str can be sliced with them directly.
  py::class_<core::GroundedSpan>(m, "GroundedSpan",
                                 "One verbatim stretch of a source text: the label of the reply member it grounds, "
                                 "the source's own characters and their code-point offsets (end exclusive). "
                                 "Immutable; equal and hashed by value.")
      .def(py::init([](std::string field, std::string text, long long start, long long end) {
             return core::GroundedSpan{std::move(field), std::move(text), start, end};
           }),
           py::arg("field"), py::arg("text"), py::arg("start"), py::arg("end"))
      .def_readonly("field", &core::GroundedSpan::field)
      .def_readonly("text", &core::GroundedSpan::text)
      .def_readonly("start", &core::GroundedSpan::start)
      .def_readonly("end", &core::GroundedSpan::end)
      .def("__eq__",
           [](const core::GroundedSpan& a, py::handle b) -> py::object {
             // The same comparison and assignment rules as in value_record, written out here; a
             // change to one should be made in the other as well.
             if (!py::isinstance<core::GroundedSpan>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<core::GroundedSpan>());
           })
      .def("__hash__",
           [](const core::GroundedSpan& s) {
             // All four fields count, so the same words at another place or under another label
             // make a different key.
             return py::hash(py::make_tuple(utf8_to_str(s.field), utf8_to_str(s.text), s.start, s.end));
           })
      .def("__repr__", &span_repr)
      .def("__setattr__", [](py::handle, py::handle name, py::handle) {
        throw py::attribute_error("cannot assign to field " + vesk::py::repr_str(str_to_utf8(py::str(name))));
      });

  m.def(
      "_word_internal_delimiter",
      [](const Text& text, long long start, long long end) {
        // With "don't" and the range 3 to 4, the apostrophe has "n" before it and "t" after it,
        // which is the case the docstring describes.
        return core::word_internal_delimiter(text, start, end);
      },
      py::arg("text"), py::arg("start"), py::arg("end"),
      "Whether [start, end) of text sits inside a word: the characters just before and just after it are both "
      "alphanumeric.");
  m.def(
      "_has_quote_delimiter",
      [](const Text& text, long long start, long long end) {
        return core::has_quote_delimiter(text, start, end);
      },
      py::arg("text"), py::arg("start"), py::arg("end"),
      "Whether [start, end) of text holds a quotation mark (word-internal apostrophes and backtick runs excepted).");
  m.def(
      "_whitespace_only", [](const Text& value) { return core::whitespace_only(value); }, py::arg("value"),
      "Whether value is empty or white space only.");
  m.def(
      "_terminal_suffix_only", [](const Text& value) { return core::terminal_suffix_only(value); },
      py::arg("value"), "Whether every character of value is white space, '.', '!' or '?'.");
  m.def(
      "_contiguous_source_spans",
      [](py::handle value, const Text& source, const Text& field, long long max_matches) {
        std::optional<std::string> text = text_or_none(value);
        // This returns before the search, so a value of the wrong type looks to the caller just
        // like a value that was not found.
        if (!text) return py::tuple();
        std::vector<core::GroundedSpan> spans;
        {
          // Other Python threads can run during the search, which works on C++ values only. The
          // inner block ends before the tuple is built, because creating Python objects needs the
          // GIL again. The guard also takes it back when the search throws. The vector is declared
          // outside so that it outlives the block.
          py::gil_scoped_release release;
          spans = core::contiguous_source_spans(*text, source, field, max_matches);
        }
        return spans_to_tuple(spans);
      },
      py::arg("value"), py::arg("source"), py::arg("field"), py::kw_only(),
      py::arg("max_matches") = core::kMaxSpanMatches,
      "Every verbatim, word-bounded, case-insensitive occurrence of value in source, as a tuple of GroundedSpan "
      "in source order (at most max_matches). A value that is not a str, or is blank, gives ().");
  m.def(
      "_contiguous_source_span",
      [](py::handle value, const Text& source, const Text& field) -> py::object {
        // Same treatment of a non-str value as above, with None in place of the empty tuple. Note
        // that field is keyword-only here but may be given by position in
        // _contiguous_source_spans.
        std::optional<std::string> text = text_or_none(value);
        if (!text) return py::none();
        std::optional<core::GroundedSpan> span = core::contiguous_source_span(*text, source, field);
        if (!span) return py::none();
        return py::cast(*span);
      },
      py::arg("value"), py::arg("source"), py::kw_only(), py::arg("field"),
      "The leftmost verbatim occurrence of value in source as a GroundedSpan, or None.");
  m.def(
      "clause_window",
      [](const Text& source, long long subject_start, long long obj_end) {
        return core::clause_window(source, subject_start, obj_end);
      },
      py::arg("source"), py::arg("subject_start"), py::arg("obj_end"),
      "The (start, end) bounds of the clause around subject_start..obj_end.");
  m.def(
      "_inside_direct_speech_quotes",
      [](const Text& text, long long offset) { return core::inside_direct_speech_quotes(text, offset); },
      py::arg("text"), py::arg("offset"), "Whether offset lies inside a quotation opened before it.");
  // The core function sees nothing but the span, so the subject rule can depend only on its field
  // label. An object whose field is not a str arrives with an empty label and so is not marked as
  // a subject.
  m.def(
      "_required_field_is_safe", [](py::handle span) { return core::required_field_is_safe(span_from_python(span)); },
      py::arg("span"),
      "Whether one required span holds no clause boundary, no quotation mark and, as a subject, no hedge opening.");
  m.def(
      "grounded_sro_is_coherent",
      [](const Text& source, py::handle subject, py::handle relation, py::handle obj, long long evidence_start,
         std::optional<long long> evidence_end, py::handle require_complete_clause,
         std::optional<long long> allowed_prefix_end) {
        // Takes the truth value as Python would, so 1 or a non-empty list counts as true and None
        // as false. A plain bool parameter would refuse some of these. An exception from the
        // object's own __bool__ is passed on.
        const bool complete = py::bool_(py::reinterpret_borrow<py::object>(require_complete_clause));
        // All three spans are read before the check starts, so a malformed one raises and does not
        // count as incoherent.
        const core::GroundedSpan s = span_from_python(subject);
        const core::GroundedSpan r = span_from_python(relation);
        const core::GroundedSpan o = span_from_python(obj);
        return core::grounded_sro_is_coherent(source, s, r, o, evidence_start, evidence_end, complete,
                                              allowed_prefix_end);
      },
      py::arg("source"), py::arg("subject"), py::arg("relation"), py::arg("obj"), py::kw_only(),
      py::arg("evidence_start") = 0, py::arg("evidence_end") = py::none(),
      py::arg("require_complete_clause") = false, py::arg("allowed_prefix_end") = py::none(),
      "Whether subject, relation and obj form one plain clause of source inside the evidence window.");
  m.def(
      "_coherent_required_spans",
      [](py::handle item, const Text& source) -> py::object {
        // A reply may hold items that are not objects at all; they give None like a claim with no
        // coherent spans.
        if (!py::isinstance<py::dict>(item)) return py::none();
        py::dict d = py::reinterpret_borrow<py::dict>(item);
        // A missing key and a value that is not a str both end as nullopt. For {"subject": "Ann",
        // "relation": 3} the three lookups give "Ann", nullopt and nullopt, and the core function
        // receives them as such. Checking contains first avoids a KeyError.
        auto get = [&](const char* key) -> std::optional<std::string> {
          if (!d.contains(key)) return std::nullopt;
          return text_or_none(d[key]);
        };
        // The strings are copied out here because the dict may not be touched once the GIL is
        // released below.
        const std::optional<std::string> subject = get("subject");
        const std::optional<std::string> relation = get("relation");
        const std::optional<std::string> object = get("object");
        std::optional<core::SroSpans> best;
        {
          py::gil_scoped_release release;
          best = core::coherent_required_spans(subject, relation, object, source);
        }
        if (!best) return py::none();
        // make_tuple copies the three spans, so the result does not refer to the local variable.
        return py::make_tuple(best->subject, best->relation, best->obj);
      },
      py::arg("item"), py::arg("source"),
      "The tightest coherent (subject, relation, object) spans of one model claim in source, or None.");

  bind_extraction(m);
}

}  // namespace
}  // namespace vesk::binding::nl_extract

VESK_BINDING("nl_extract", vesk::binding::nl_extract::bind);
