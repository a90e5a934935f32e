// vesk_runtime.nl: the natural-language compiler, its vocabulary (word sets as
// frozensets, patterns compiled by the host's `re`), its text heuristics and
// symbol suggestion.
#include <optional>
#include <string>
#include <utility>

#include "binding/bind_mirl.hpp"
#include "binding/convert.hpp"
#include "binding/extraction/interruptible.hpp"
#include "binding/extraction/py_model_extractor.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/nl.hpp"

namespace vesk::binding::nl {
namespace {

namespace core = vesk::nl;

// N is deduced from the array, so word tables of different lengths share this one helper. Each
// view is copied into a std::string, because a string_view does not convert to one implicitly.
template <std::size_t N>
py::frozenset word_set(const std::array<std::string_view, N>& words) {
  py::set s;
  for (std::string_view w : words) s.add(utf8_to_str(std::string(w)));
  return py::frozenset(s);
}

// The sorted order of the std::set does not survive; Python callers must not rely on iteration
// order.
py::frozenset texts_to_frozenset(const std::set<std::string>& words) {
  py::set s;
  for (const std::string& w : words) s.add(utf8_to_str(w));
  return py::frozenset(s);
}

// Anything that is not a str, None and numbers included, counts as absent and raises nothing. An
// empty str is still a present value, so "" and None stay distinct for the core.
std::optional<std::string> text_or_absent(py::handle obj) {
  if (!py::isinstance<py::str>(obj)) return std::nullopt;
  return str_to_utf8(obj);
}

void bind(py::module_& root) {
  auto m = submodule(root, "nl");

  // The record classes, reached through the record module when first used.
  lazy_attr(m, "IRBatch", []() { return py::reinterpret_borrow<py::object>(mirl::batch_class()); });
  // Borrowing adds a reference of its own, so dropping this attribute later does not release the
  // class under its other users.
  lazy_attr(m, "MIRLRecord", []() { return py::reinterpret_borrow<py::object>(mirl::record_class()); });
  lazy_attr(m, "RecordKind", []() { return py::reinterpret_borrow<py::object>(mirl::record_kind_class()); });
  lazy_attr(m, "Status", []() { return py::reinterpret_borrow<py::object>(mirl::status_class()); });
  m.attr("SENTENCE_GROUNDED_CLM_V1") = utf8_to_str(std::string(core::SENTENCE_GROUNDED_CLM_V1));
  m.attr("MULTI_SPEAKER_GROUNDED_V1") = utf8_to_str(std::string(core::MULTI_SPEAKER_GROUNDED_V1));

  m.attr("STOPWORDS") = word_set(core::STOPWORDS);
  m.attr("_LEADING_DETERMINERS") = word_set(core::LEADING_DETERMINERS);
  m.attr("_NON_ENTITY_CAPS") = word_set(core::NON_ENTITY_CAPS);
  m.attr("_LOCATION_REJECT") = word_set(core::LOCATION_REJECT);
  m.attr("_ENTITY_REJECT") = word_set(core::ENTITY_REJECT);

  lazy_pattern(m, "_WORD", std::string(core::WORD_PATTERN));
  lazy_pattern(m, "_PROPER_NOUN_RUN", std::string(core::PROPER_NOUN_RUN_PATTERN));
  lazy_pattern(m, "_SPEAKER_RE", std::string(core::SPEAKER_PATTERN));
  // Of the five single patterns, this is the one compiled without regard to case.
  lazy_pattern(m, "_LOCATION_PATTERN", std::string(core::LOCATION_PATTERN), /*ignorecase=*/true);
  lazy_pattern(m, "_CAPITALIZED_ENTITY", std::string(core::CAPITALIZED_ENTITY_PATTERN));
  // The list keeps the order of DATE_PATTERNS, and its patterns are case-sensitive, unlike the
  // action patterns below. The explicit py::object gives the lambda the general return type that
  // the class getters above also have.
  lazy_attr(m, "_DATE_PATTERNS", []() {
    py::list dates;
    for (std::string_view p : core::DATE_PATTERNS) dates.append(compile_pattern(std::string(p)));
    return py::object(dates);
  });
  // Each entry is a (compiled pattern, predicate) tuple in table order. The two must stay paired,
  // as the predicate is what a match of that pattern stands for.
  lazy_attr(m, "_ACTION_PATTERNS", []() {
    py::list actions;
    for (const auto& a : core::ACTION_PATTERNS) {
      actions.append(py::make_tuple(compile_pattern(std::string(a.pattern), /*ignorecase=*/true),
                                    utf8_to_str(std::string(a.predicate))));
    }
    return py::object(actions);
  });

  // Parameters are plain handles, so pybind11 does no type check of its own and the body decides,
  // argument by argument, whether a wrong type is converted, ignored or raised. Python values go
  // into CompileOptions first, then the core runs, then the batch is converted back.
  m.def(
      "compile_nl",
      [](py::handle raw_text, py::handle source_ref, py::handle ns, py::handle scope, py::handle extractor,
         py::handle speaker, py::handle source_timestamp, py::handle derived_fact_policy,
         py::handle allow_env_extractor) {
        const std::string text = str_to_utf8(raw_text);
        core::CompileOptions o;
        o.source_ref = str_to_utf8(source_ref);
        o.ns = str_to_utf8(ns);
        o.scope = str_to_utf8(scope);
        // Recorded apart from the wrapped extractor so that the core can tell an explicitly passed
        // extractor from None, where the environment may supply one.
        o.extractor_given = !extractor.is_none();
        o.extractor = vesk::binding::extraction::host_extractor(extractor);
        // A speaker or timestamp of the wrong type does not fail the call; the text is compiled as
        // if it had not been given.
        o.speaker = text_or_absent(speaker);
        o.source_timestamp = text_or_absent(source_timestamp);
        // A str is taken as it is, even when empty. Another value counts only if it is truthy, and
        // then by its str(): 5 becomes "5", while None, 0 and False leave the option at its
        // default.
        if (py::isinstance<py::str>(derived_fact_policy)) {
          o.derived_fact_policy = str_to_utf8(derived_fact_policy);
        } else if (PyObject_IsTrue(derived_fact_policy.ptr()) == 1) {
          o.derived_fact_policy = str_to_utf8(py::str(derived_fact_policy));
        }
        {
          // The truth test runs host code and returns -1 when that raises. The pending Python
          // exception must be thrown on at once; otherwise it would surface later, at some
          // unrelated call.
          const int truth = PyObject_IsTrue(allow_env_extractor.ptr());
          if (truth < 0) throw py::error_already_set();
          o.allow_env_extractor = truth == 1;
        }
        // The environment's model extractor waits on the network here: a
        // signal handler's exception (Ctrl-C) ends the wait.
        vesk::mirl::IRBatch batch =
            vesk::binding::extraction::run_interruptible([&] { return core::compile_nl(text, o); });
        // Reached only when compilation finished, so a failed or interrupted run hands no partial
        // batch to Python. The batch is moved because it is not read again.
        return mirl::batch_to_python(std::move(batch));
      },
      py::arg("raw_text"), py::arg("source_ref") = "local://input", py::arg("ns") = "local.default",
      py::arg("scope") = "thread", py::arg("extractor") = py::none(), py::kw_only(), py::arg("speaker") = py::none(),
      py::arg("source_timestamp") = py::none(), py::arg("derived_fact_policy") = py::none(),
      py::arg("allow_env_extractor") = true,
      "Compiles one free text into an IRBatch: RAW, PROV, the entities met, one SPAN and one content claim per "
      "kept proposition, and pattern-enrichment claims when VESK_NL_REGEX_ENRICH is set. A model extractor "
      "(passed, or VESK_NL_EXTRACTOR=ollama) adds grounded model claims, or under a sentence-fact policy the facts "
      "of the validated turn speaker.");

  m.def(
      "suggest_symbols",
      [](py::handle batch, long long min_frequency) {
        // The core gets a const batch and the symbols come back as a separate result, so a caller
        // who wants them in the batch has to add them. min_frequency is passed on unchecked, zero
        // and negative values included.
        const vesk::mirl::IRBatch b = mirl::batch_from_python(batch);
        return mirl::records_to_python(core::suggest_symbols(b, min_frequency));
      },
      py::arg("batch"), py::arg("min_frequency") = 2,
      "SYM records (status inferred, confidence 0.7) for predicates and entity types longer than 8 characters "
      "that occur at least min_frequency times.");

  m.def("_content_words", [](py::handle text) { return texts_to_frozenset(core::content_words(str_to_utf8(text))); },
        py::arg("text"));
  m.def("_normalized_label", [](py::handle text) { return utf8_to_str(core::normalized_label(str_to_utf8(text))); },
        py::arg("text"));
  m.def(
      "_leading_subject",
      [](py::handle proposition) { return utf8_to_str(core::leading_subject(str_to_utf8(proposition))); },
      py::arg("proposition"));
  m.def(
      "_proper_noun_runs",
      [](py::handle text) {
        // A list rather than a set, so the runs keep the order and any repeats the core returned.
        py::list out;
        for (const std::string& run : core::proper_noun_runs(str_to_utf8(text))) out.append(utf8_to_str(run));
        return out;
      },
      py::arg("text"));

  // The core works out predicate, object and confidence only. The subject and span_id are opaque
  // host objects that stay on this side and are joined to each claim as it is reported.
  m.def(
      "_extract_conversational",
      [](py::handle text, py::object subject, py::object span_id, py::object add_claim, py::handle speaker_match) {
        std::optional<core::SpeakerMatch> sm;
        // Expects a match object in the style of `re`: group 0 is the whole matched text and group
        // 1 the name, so the pattern behind it needs at least one group. None means that no
        // speaker prefix was found.
        if (!speaker_match.is_none()) {
          py::object whole = speaker_match.attr("group")(0);
          py::object name = speaker_match.attr("group")(1);
          sm = core::SpeakerMatch{str_to_utf8(whole), str_to_utf8(name)};
        }
        // The callback enters Python for each claim, so the GIL must stay held throughout this
        // call; it must not be wrapped in a GIL release.
        core::extract_conversational(str_to_utf8(text), sm,
                                     [&](const std::string& predicate, const std::string& obj, double confidence) {
                                       // The argument order is the contract with the host's
                                       // add_claim. A claim ("p", "o", 0.5) from the core arrives
                                       // as add_claim("p", "o", subject, span_id, 0.5).
                                       add_claim(utf8_to_str(predicate), utf8_to_str(obj), subject, span_id,
                                                 confidence);
                                     });
      },
      py::arg("text"), py::arg("subject"), py::arg("span_id"), py::arg("add_claim"), py::arg("speaker_match"));

  // The return type is spelled out because the two returns, None and a tuple, have different C++
  // types and the lambda could not deduce one.
  m.def(
      "_validated_turn_metadata",
      [](py::handle raw_text, py::handle speaker, py::handle source_timestamp) -> py::object {
        const auto got = core::validated_turn_metadata(str_to_utf8(raw_text), text_or_absent(speaker),
                                                       text_or_absent(source_timestamp));
        if (!got) return py::none();
        return py::make_tuple(utf8_to_str(got->first), got->second);
      },
      py::arg("raw_text"), py::arg("speaker"), py::arg("source_timestamp"));

  // The claim is read by attribute, so any host object of the right shape will do. A missing
  // subject, relation or obj raises AttributeError, whereas epistemic_basis and source_spans may
  // be missing.
  m.def(
      "_candidate_claim_is_lossless",
      [](py::handle proposition, py::handle claim, bool clause_scoped) {
        core::CandidateClaim c;
        // None becomes empty text and other values go through str(), so a relation of 3 is
        // compared as "3".
        auto text_of = [](py::handle v) { return v.is_none() ? std::string() : str_to_utf8(py::str(v)); };
        c.subject = text_of(claim.attr("subject"));
        c.relation = text_of(claim.attr("relation"));
        c.obj = text_of(claim.attr("obj"));
        c.epistemic_basis = text_of(py::getattr(claim, "epistemic_basis", py::str("")));
        py::object spans = py::getattr(claim, "source_spans", py::none());
        // Missing or None spans leave the list empty, and the decision about a claim without spans
        // is left to the core.
        if (!spans.is_none()) {
          for (py::handle span : spans) {
            core::CandidateSpan cs;
            // The field name is optional: if it is missing or not a str, the span keeps the
            // default of CandidateSpan. The text, start and end attributes must exist.
            py::object field = py::getattr(span, "field", py::none());
            if (py::isinstance<py::str>(field)) cs.field = str_to_utf8(field);
            py::object text = span.attr("text");
            cs.text = py::isinstance<py::str>(text) ? str_to_utf8(text) : str_to_utf8(py::str(text));
            // Offsets that are not ints, such as None or 5.0, become absent instead of raising. A
            // bool passes, being an int subclass, so True reads as 1; an int too large for 64 bits
            // makes the cast throw.
            auto integer = [](py::handle v) -> std::optional<long long> {
              if (!py::isinstance<py::int_>(v)) return std::nullopt;
              return v.cast<long long>();
            };
            cs.start = integer(span.attr("start"));
            cs.end = integer(span.attr("end"));
            c.source_spans.push_back(std::move(cs));
          }
        }
        return core::candidate_claim_is_lossless(str_to_utf8(proposition), c, clause_scoped);
      },
      py::arg("proposition"), py::arg("claim"), py::kw_only(), py::arg("clause_scoped") = false);

  // Span offsets count from the start of their proposition; this shifts them to the coordinates
  // that proposition_start is given in. With proposition_start 40, a span 5 to 9 is reported as 45
  // to 49.
  m.def(
      "_grounded_spans_payload",
      [](py::handle claim, long long proposition_start) {
        py::list out;
        py::object spans = py::getattr(claim, "source_spans", py::none());
        // A claim without spans yields an empty list, never None, so callers can iterate the
        // result directly.
        if (spans.is_none()) return out;
        for (py::handle span : spans) {
          py::dict d;
          // Field and text are passed through as the host's own objects, with no conversion.
          // Unlike in the lossless check, a missing field attribute raises here.
          d["field"] = span.attr("field");
          d["text"] = span.attr("text");
          // The sum is done by Python's own addition, so it cannot overflow 64 bits, and an offset
          // of None raises TypeError.
          d["start"] = py::int_(proposition_start) + span.attr("start");
          d["end"] = py::int_(proposition_start) + span.attr("end");
          out.append(d);
        }
        return out;
      },
      py::arg("claim"), py::arg("proposition_start"));

  m.def(
      "_derived_claim_record_id",
      [](py::handle source_hash, py::handle span_id, py::handle claim, py::handle subject_label) {
        // Claim values enter the id by their str(), so 3 and "3" count as the same relation.
        // Changing this conversion would give existing claims new ids. The claim's own subject is
        // not read; subject_label stands in its place.
        const std::string relation = str_to_utf8(py::str(claim.attr("relation")));
        const std::string obj = str_to_utf8(py::str(claim.attr("obj")));
        const std::string basis = str_to_utf8(py::str(claim.attr("epistemic_basis")));
        return utf8_to_str(core::derived_claim_record_id(str_to_utf8(source_hash), str_to_utf8(span_id), relation,
                                                         obj, basis, str_to_utf8(subject_label)));
      },
      py::arg("source_hash"), py::arg("span_id"), py::arg("claim"), py::arg("subject_label"));

  // The evidence offsets are part of the input, so one fact text backed by evidence at 0 to 10 and
  // again at 30 to 40 is passed to the core as two distinct cases. The fact is plain text here,
  // not a claim object.
  m.def(
      "_sentence_fact_record_id",
      [](py::handle source_hash, py::handle span_id, py::handle fact, py::handle subject_label,
         long long evidence_start, long long evidence_end) {
        return utf8_to_str(core::sentence_fact_record_id(str_to_utf8(source_hash), str_to_utf8(span_id),
                                                         str_to_utf8(fact), str_to_utf8(subject_label),
                                                         evidence_start, evidence_end));
      },
      py::arg("source_hash"), py::arg("span_id"), py::arg("fact"), py::arg("subject_label"),
      py::arg("evidence_start"), py::arg("evidence_end"));
}

}  // namespace
}  // namespace vesk::binding::nl

// The name given here matches the submodule name that bind creates; keep the two in step when
// renaming.
VESK_BINDING("nl", vesk::binding::nl::bind);
