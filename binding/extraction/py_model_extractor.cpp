// The host-object extractor. Answers are read by attribute, so the module's
// own records and any objects of the same shape are accepted; a claim whose
// subject is not text reads as one without a subject label.
#include "binding/extraction/py_model_extractor.hpp"

#include <pybind11/stl.h>

#include "binding/convert.hpp"

namespace vesk::binding::extraction {
namespace {

namespace nx = vesk::nl_extract;
namespace sgf = vesk::sentence_grounded_facts;

// Lets a Python object serve as the core's ModelExtractor. host_extractor checks that the object
// can extract and wraps it in a HostExtractor, which takes the GIL for each call, passes text in
// as str and reads the answer back attribute by attribute through the helpers here. Text that is
// missing or of another type becomes an empty, absent or default value, while span and evidence
// offsets must be there. Optional operations are looked up at each use, so nothing about the
// object is cached.
std::string text_attr(py::handle obj, const char* name) {
  py::object v = py::getattr(obj, name, py::none());
  return py::isinstance<py::str>(v) ? str_to_utf8(v) : std::string();
}

std::optional<std::string> optional_text_attr(py::handle obj, const char* name) {
  py::object v = py::getattr(obj, name, py::none());
  if (!py::isinstance<py::str>(v)) return std::nullopt;
  return str_to_utf8(v);
}

// No default here: a missing offset raises AttributeError and a value that is no integer fails the
// cast, rather than passing as position 0.
long long int_attr(py::handle obj, const char* name) { return py::getattr(obj, name).cast<long long>(); }

// Missing, None and not callable all give a null object, which tests as false.
py::object callable_attr(py::handle obj, const char* name) {
  py::object f = py::getattr(obj, name, py::none());
  return !f.is_none() && PyCallable_Check(f.ptr()) ? f : py::object();
}

// Native records are copied whole and others read field by field; the choice is made anew for each
// item, so one list may mix both. The empty-tuple default covers only a missing attribute:
// entities set to None raises TypeError when the loop asks for an iterator.
nx::Extraction extraction_of(py::handle answer) {
  if (py::isinstance<nx::Extraction>(answer)) return answer.cast<nx::Extraction>();
  nx::Extraction out;
  for (py::handle e : py::getattr(answer, "entities", py::tuple())) {
    if (py::isinstance<nx::ExtractedEntity>(e)) {
      out.entities.push_back(e.cast<nx::ExtractedEntity>());
    } else {
      // value_or acts on absence only: a missing or non-text entity_type gives "entity", but an
      // empty str stays empty.
      out.entities.push_back({text_attr(e, "name"), optional_text_attr(e, "entity_type").value_or("entity")});
    }
  }
  for (py::handle c : py::getattr(answer, "claims", py::tuple())) {
    if (py::isinstance<nx::ExtractedClaim>(c)) {
      out.claims.push_back(c.cast<nx::ExtractedClaim>());
      continue;
    }
    nx::ExtractedClaim claim{text_attr(c, "subject"), text_attr(c, "relation"), text_attr(c, "obj")};
    claim.when = optional_text_attr(c, "when");
    claim.where = optional_text_attr(c, "where");
    claim.why = optional_text_attr(c, "why");
    claim.how = optional_text_attr(c, "how");
    claim.then = optional_text_attr(c, "then");
    claim.epistemic_basis = optional_text_attr(c, "epistemic_basis").value_or("");
    for (py::handle s : py::getattr(c, "source_spans", py::tuple())) {
      claim.source_spans.push_back(
          {text_attr(s, "field"), text_attr(s, "text"), int_attr(s, "start"), int_attr(s, "end")});
    }
    out.claims.push_back(std::move(claim));
  }
  return out;
}

class HostExtractor final : public vesk::extraction::ModelExtractor {
 public:
  explicit HostExtractor(py::object obj) : obj_(std::move(obj)) {}
  ~HostExtractor() override {
    py::gil_scoped_acquire gil;
    // Dropped here while gil is alive: members are destroyed after the destructor body, when the
    // GIL may no longer be held.
    obj_ = py::object();
  }

  std::optional<nx::Extraction> extract(std::string_view text) override {
    py::gil_scoped_acquire gil;
    py::object answer = obj_.attr("extract")(utf8_to_str(std::string(text)));
    if (answer.is_none()) return std::nullopt;
    return extraction_of(answer);
  }

  bool has_sentence_facts() const override {
    py::gil_scoped_acquire gil;
    return static_cast<bool>(callable_attr(obj_, "extract_sentence_facts"));
  }

  std::vector<sgf::SentenceGroundedFact> extract_sentence_facts(std::string_view text,
                                                                std::string_view speaker) override {
    py::gil_scoped_acquire gil;
    py::object f = callable_attr(obj_, "extract_sentence_facts");
    std::vector<sgf::SentenceGroundedFact> out;
    if (!f) return out;
    py::object facts = f(utf8_to_str(std::string(text)), py::arg("speaker") = utf8_to_str(std::string(speaker)));
    for (py::handle fact : facts) {
      out.push_back({text_attr(fact, "fact"), text_attr(fact, "evidence_sentence"), int_attr(fact, "evidence_start"),
                     int_attr(fact, "evidence_end")});
    }
    return out;
  }

  std::optional<vesk::py::Value> config_metadata() override {
    py::gil_scoped_acquire gil;
    py::object f = callable_attr(obj_, "config_metadata");
    if (!f) return std::nullopt;
    py::object result = f();
    if (!py::isinstance<py::dict>(result)) return std::nullopt;
    return from_python(result);
  }

  std::optional<std::string> config_fingerprint() override {
    py::gil_scoped_acquire gil;
    return optional_text_attr(obj_, "config_fingerprint");
  }

  // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
  // count as interruptions; a ValueError does not, nor does a C++ exception that carries no Python
  // error.
  bool is_interruption(const std::exception& error) const override {
    const auto* raised = dynamic_cast<const py::error_already_set*>(&error);
    if (!raised) return false;
    py::gil_scoped_acquire gil;
    return !raised->matches(PyExc_Exception);
  }

  // Only a real False makes it lenient: a missing strict, None or the integer 0 all leave it
  // strict.
  bool lenient() const override {
    py::gil_scoped_acquire gil;
    py::object strict = py::getattr(obj_, "strict", py::none());
    return py::isinstance<py::bool_>(strict) && !strict.cast<bool>();
  }

 private:
  py::object obj_;
};

}  // namespace

std::shared_ptr<vesk::extraction::ModelExtractor> host_extractor(py::handle obj) {
  if (obj.is_none()) return nullptr;
  if (!callable_attr(obj, "extract")) throw py::type_error("extractor must have an extract(text) operation");
  return std::make_shared<HostExtractor>(py::reinterpret_borrow<py::object>(obj));
}

}  // namespace vesk::binding::extraction
