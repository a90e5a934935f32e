// vesk_runtime.sentence_grounded_facts: sentence segmentation of chat turns
// and the validation of first-person sentence facts.
#include <pybind11/stl.h>

#include "binding/bind_sentence_grounded_facts.hpp"
#include "binding/convert.hpp"
#include "binding/lazy.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/nl.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/grounded_facts/sentence_grounded_facts.hpp"

namespace vesk::binding::sentence_grounded_facts {

namespace core = vesk::sentence_grounded_facts;

// Gives Python the sentence-fact functions of the core. Arguments become UTF-8 text or core values
// on the way in, and results leave as tuples, lists, SentenceGroundedFact objects or None. The
// validators take a loosely typed reply item, which reply_item first cuts down to the two members
// they read. The converters outside the unnamed namespace are declared in the header for other
// binding code, while bind fills the submodule through the registration at the end.
py::list spans_to_python(const std::vector<core::SentenceSpan>& spans) {
  py::list out;
  for (const core::SentenceSpan& s : spans) out.append(py::make_tuple(utf8_to_str(s.text), s.start, s.end));
  return out;
}

py::list texts_to_python(const std::vector<std::string>& texts) {
  py::list out;
  for (const std::string& t : texts) out.append(utf8_to_str(t));
  return out;
}

// A missing key stays missing in the result, so the core can tell an absent member from one of the
// wrong type. For example {"fact": 3, "evidence_sentence_index": "0"} becomes {"fact": 0,
// "evidence_sentence_index": 0.5}, and other keys are dropped.
vesk::py::Value reply_item(py::handle item) {
  // The test accepts dict and its subclasses. Any other object, even one that behaves like a
  // mapping, takes the empty array path.
  if (!py::isinstance<py::dict>(item)) return vesk::py::Value::array();
  const py::dict d = py::reinterpret_borrow<py::dict>(item);
  vesk::py::Value out = vesk::py::Value::object();
  if (d.contains("fact")) {
    const py::handle fact = d["fact"];
    // The 0 only marks a wrong type. The original value is lost, so None and 7 both arrive as 0.
    out["fact"] = py::isinstance<py::str>(fact) ? vesk::py::Value(str_to_utf8(fact)) : vesk::py::Value(0);
  }
  if (d.contains("evidence_sentence_index")) {
    const py::handle index = d["evidence_sentence_index"];
    // Python's bool is a subclass of int, so this test must come before the int test. In the other
    // order True would be passed on as a number and could no longer be told from 1.
    if (py::isinstance<py::bool_>(index)) {
      out["evidence_sentence_index"] = index.cast<bool>();
    } else if (py::isinstance<py::int_>(index)) {
      out["evidence_sentence_index"] = int_value(index);
    } else {
      // A float with a whole value, such as 1.0, also becomes 0.5, so it cannot be read as index
      // 1.
      out["evidence_sentence_index"] = 0.5;
    }
  }
  return out;
}

namespace {

std::string fact_repr(const core::SentenceGroundedFact& f) {
  return "SentenceGroundedFact(fact=" + vesk::py::repr_str(f.fact) +
         ", evidence_sentence=" + vesk::py::repr_str(f.evidence_sentence) +
         ", evidence_start=" + std::to_string(f.evidence_start) + ", evidence_end=" + std::to_string(f.evidence_end) +
         ")";
}

// The class has to be registered here before any validator can return a fact, because py::cast
// looks up the registered type when it is called.
void bind(py::module_& root) {
  auto m = submodule(root, "sentence_grounded_facts");
  py::class_<core::SentenceGroundedFact> cls(
      m, "SentenceGroundedFact",
      "An accepted fact and the evidence sentence of its turn with code-point offsets (end exclusive). Immutable; "
      "equal and hashed by value.");
  // The four values are stored as given. The offsets are not compared with the evidence text, so a
  // hand-built instance does not show that a turn was validated.
  cls.def(py::init([](const Text& fact, const Text& evidence, long long start, long long end) {
            return core::SentenceGroundedFact{fact.utf8, evidence.utf8, start, end};
          }),
          py::arg("fact"), py::arg("evidence_sentence"), py::arg("evidence_start"), py::arg("evidence_end"))
      .def_property_readonly("fact", [](const core::SentenceGroundedFact& f) { return utf8_to_str(f.fact); })
      .def_property_readonly("evidence_sentence",
                             [](const core::SentenceGroundedFact& f) { return utf8_to_str(f.evidence_sentence); })
      .def_readonly("evidence_start", &core::SentenceGroundedFact::evidence_start)
      .def_readonly("evidence_end", &core::SentenceGroundedFact::evidence_end)
      .def("__eq__",
           [](const core::SentenceGroundedFact& a, py::handle b) -> py::object {
             // Returning NotImplemented instead of raising lets Python try the other operand and
             // then fall back to identity, so comparing a fact with a string gives False.
             if (!py::isinstance<core::SentenceGroundedFact>(b)) {
               // NotImplemented is a shared singleton. Borrowing takes a reference of its own,
               // which the returned object later gives up.
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             return py::bool_(a == b.cast<core::SentenceGroundedFact>());
           })
      .def("__hash__",
           [](const core::SentenceGroundedFact& f) {
             // pybind11 sets __hash__ to None on a class that defines only __eq__, so a hash must
             // be bound too. It covers the four members Python can see; a member added to the
             // comparison can stay out of it, but one that equality ignores must not go in.
             return py::hash(py::make_tuple(utf8_to_str(f.fact), utf8_to_str(f.evidence_sentence), f.evidence_start,
                                            f.evidence_end));
           })
      .def("__repr__", &fact_repr)
      .def("__setattr__", [](py::handle, py::handle name, py::handle) {
        // This refuses every name, including new ones. Facts are hashed by value, so a change
        // after insertion would make a set or dict lose them. The constructor is not affected, as
        // it fills the C++ object directly.
        throw py::attribute_error("cannot assign to field " + vesk::py::repr_str(str_to_utf8(py::str(name))));
      });

  m.attr("SENTENCE_FACT_PROMPT_VERSION") = std::string(core::kSentenceFactPromptVersion);
  m.attr("SENTENCE_FACT_SYSTEM") = std::string(core::kSentenceFactSystem);
  m.attr("SENTENCE_FACT_SCHEMA") = to_python(core::sentence_fact_schema());
  m.def(
      "build_sentence_fact_prompt",
      [](py::handle speaker, py::handle source_text) {
        return utf8_to_str(
            core::build_sentence_fact_prompt(text_arg("speaker", speaker), text_arg("source_text", source_text)));
      },
      py::arg("speaker"), py::arg("source_text"),
      "The prompt for one chat turn: the system text, the speaker and the turn unchanged, and the eligible "
      "sentences as a zero-based JSON array.");
  m.def("sentence_fact_prompt_fingerprint", &core::sentence_fact_prompt_fingerprint,
        "SHA-256 (hex) of the canonical JSON of the prompt version, schema and system text.");
  lazy_pattern(m, "_FIRST_PERSON", std::string(core::FIRST_PERSON_PATTERN), /*ignorecase=*/true);
  lazy_pattern(m, "_FACT_FIRST_PERSON", std::string(core::FACT_FIRST_PERSON_PATTERN), /*ignorecase=*/true);
  lazy_pattern(m, "_SPACE", std::string(core::SPACE_PATTERN));
  lazy_pattern(m, "_WORD", std::string(vesk::nl::WORD_PATTERN));
  lazy_pattern(m, "_NUMBER", std::string(core::NUMBER_PATTERN));
  lazy_pattern(m, "_NEGATION", std::string(core::NEGATION_PATTERN), /*ignorecase=*/true);
  py::set punctuation;
  // The constant is walked byte by byte, so each mark must be a single ASCII character. One that
  // takes several bytes would be split into invalid pieces.
  for (char c : core::SENTENCE_PUNCTUATION) punctuation.add(py::str(std::string(1, c)));
  m.attr("_SENTENCE_PUNCTUATION") = py::frozenset(punctuation);

  m.def(
      "_segment_sentences",
      [](const Text& text) { return spans_to_python(core::segment_sentences(text)); },
      py::arg("text"),
      "The (sentence, start, end) spans of text in order: cut after runs of '.', '?', '!' followed by white space "
      "or the end, trimmed, keeping segments with an ASCII letter or digit.");
  m.def("_normalized", [](const Text& value) { return utf8_to_str(core::normalized(value)); }, py::arg("value"),
        "value trimmed, every run of white space made one space, and case-folded.");
  m.def(
      "first_person_declarative_evidence",
      [](const Text& text) { return spans_to_python(core::first_person_declarative_evidence(text)); },
      py::arg("text"), "The (sentence, start, end) spans that are singular first person, without '?', at most 1200 "
                       "characters; position i is evidence index i.");
  m.def("first_person_declarative_sentences",
        [](const Text& text) { return texts_to_python(core::first_person_declarative_sentences(text)); },
        py::arg("text"),
        "The sentence texts of first_person_declarative_evidence(text).");
  // speaker and source_text are both plain text and are keyword-only, so a call cannot swap them
  // unnoticed.
  m.def(
      "validate_sentence_grounded_fact_with_reason",
      [](py::handle item, const Text& speaker, const Text& source_text) {
        return verdict_to_python(core::validate_sentence_grounded_fact_with_reason(reply_item(item), speaker,
                                                                                   source_text));
      },
      py::arg("item"), py::kw_only(), py::arg("speaker"), py::arg("source_text"),
      "(SentenceGroundedFact, None) when the reply item is accepted, else (None, reason code).");
  m.def(
      "validate_sentence_grounded_fact",
      [](py::handle item, const Text& speaker, const Text& source_text) {
        return fact_to_python(core::validate_sentence_grounded_fact(reply_item(item), speaker, source_text));
      },
      py::arg("item"), py::kw_only(), py::arg("speaker"), py::arg("source_text"),
      "The accepted SentenceGroundedFact of the reply item, or None.");
  m.def(
      "has_exact_evidence_binding",
      [](py::handle item, const Text& source_text) {
        return core::has_exact_evidence_binding(reply_item(item), source_text);
      },
      py::arg("item"), py::kw_only(), py::arg("source_text"),
      "Whether the item's integer evidence_sentence_index selects an eligible sentence of source_text.");
  // No reply item or index is involved, as the caller hands over the evidence sentence itself. All
  // three texts are keyword-only because their order would be easy to mix up.
  m.def("sentence_fact_is_safe",
        [](const Text& fact, const Text& evidence_sentence, const Text& speaker) {
          return core::sentence_fact_is_safe(fact, evidence_sentence, speaker);
        },
        py::kw_only(), py::arg("fact"),
        py::arg("evidence_sentence"), py::arg("speaker"),
        "Whether fact is accepted with evidence_sentence as the whole turn and evidence index 0.");
}

}  // namespace

// Casting the dereferenced optional copies the fact, so the Python object does not point into the
// caller's verdict.
py::object fact_to_python(const std::optional<core::SentenceGroundedFact>& fact) {
  return fact ? py::cast(*fact) : py::none();
}

// The casts to py::object give both branches of the conditional one type, as str and None have
// different wrapper types.
py::tuple verdict_to_python(const core::FactVerdict& verdict) {
  return py::make_tuple(fact_to_python(verdict.first),
                        verdict.second ? py::object(utf8_to_str(*verdict.second)) : py::object(py::none()));
}

}  // namespace vesk::binding::sentence_grounded_facts

VESK_BINDING("sentence_grounded_facts", vesk::binding::sentence_grounded_facts::bind);
