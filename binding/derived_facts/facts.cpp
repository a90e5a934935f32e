// DerivedFact is a frozen dataclass whose methods read its fields; the splice
// places the caller's own raw result maps (the very same objects) and the
// facts' result maps in the order the core plans.
#include "binding/derived_facts/facts.hpp"

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.hpp"
#include "binding/dataclass.hpp"
#include "vesk_runtime/derived_facts/facts.hpp"
#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/derived_facts/splice.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::derived_fact_context {
namespace {

namespace df = vesk::derived_facts;

// Only str and its subclasses are accepted; a number or None raises a TypeError that names the
// field, instead of being turned into text and ending up in a key or a rendered line.
std::string text_field(py::handle fact, const char* name) {
  const py::object value = fact.attr(name);
  if (!py::isinstance<py::str>(value)) {
    throw vesk::py::TypeError(std::string("DerivedFact.") + name + " must be text, not " + py_type_name(value));
  }
  return str_to_utf8(value);
}

// float(fact.score), with the conversion's own error.
py::float_ score_of(py::handle fact) { return py::float_(py::module_::import("builtins").attr("float")(fact.attr("score"))); }

// Only the four fields that the key needs are read and filled in, so a fact with an unusable score
// or created_at still gets its key.
std::array<std::string, 4> dedupe_key(py::handle fact) {
  df::DerivedFact f;
  f.subject = text_field(fact, "subject");
  f.predicate = text_field(fact, "predicate");
  f.obj = text_field(fact, "obj");
  f.source_raw_id = text_field(fact, "source_raw_id");
  return f.dedupe_key();
}

std::string render(py::handle fact) {
  return df::render_fact(text_field(fact, "claim_id"), text_field(fact, "subject"), text_field(fact, "predicate"),
                         text_field(fact, "obj"), text_field(fact, "source_raw_id"), text_field(fact, "source_text"));
}

// Sets the keys in a fixed order, which Python dicts keep: memory, score, id, created_at. Facts
// and their source turns both go through here and so have the same shape.
py::dict result_map(py::object memory, py::handle score, py::object id, py::object created_at) {
  py::dict out;
  out["memory"] = std::move(memory);
  out["score"] = score;
  out["id"] = std::move(id);
  out["created_at"] = std::move(created_at);
  return out;
}

py::dict result(py::handle fact) {
  return result_map(utf8_to_str(render(fact)), score_of(fact), fact.attr("claim_id"), fact.attr("created_at"));
}

// Stands for the turn and not the claim: text and id are those of the source, while score and
// created_at are the fact's own, since the fact carries no others.
py::dict source_result(py::handle fact) {
  return result_map(fact.attr("source_text"), score_of(fact), fact.attr("source_raw_id"), fact.attr("created_at"));
}

// The raw results and facts of one splice call, read as the splice asks.
class HostInput : public df::SpliceInput {
 public:
  // Holds its own references to all items, so the indices in the plan stay valid after planning
  // even if Python changes the lists that were passed in.
  HostInput(std::vector<py::object> raw, std::vector<py::object> facts) : raw_(std::move(raw)), facts_(std::move(facts)) {}
  std::size_t raw_count() const override { return raw_.size(); }
  // Asks only for a `get` method, so any mapping-like object serves. A missing, None, empty or
  // zero id is read as "", meaning no id; others are compared as text, so the number 7 matches a
  // source_raw_id of "7".
  std::string raw_id(std::size_t i) const override {
    const py::object& item = raw_[i];
    if (!py::hasattr(item, "get")) {
      throw vesk::py::TypeError("raw results must be maps with an \"id\" member, not " + py_type_name(item));
    }
    const py::object id = item.attr("get")("id");
    if (!field_bool(id)) return "";
    return str_to_utf8(py::str(id));
  }
  std::size_t fact_count() const override { return facts_.size(); }
  std::array<std::string, 4> fact_key(std::size_t i) const override { return dedupe_key(facts_[i]); }
  std::string fact_source_id(std::size_t i) const override { return text_field(facts_[i], "source_raw_id"); }
  // The converted score is thrown away; the call is made for its error. A score that float()
  // refuses therefore raises during planning, before any output is built.
  void make_source_result(std::size_t i) const override { score_of(facts_[i]); }

  const std::vector<py::object>& raw() const { return raw_; }
  const std::vector<py::object>& facts() const { return facts_; }

 private:
  std::vector<py::object> raw_;
  std::vector<py::object> facts_;
};

// Accepts any iterable, including a generator, which is used up by this one pass. Each item is
// given its own reference, because the loop's handle is released when the iterator moves on.
std::vector<py::object> items_of(py::handle sequence) {
  std::vector<py::object> out;
  for (py::handle item : sequence) out.push_back(py::reinterpret_borrow<py::object>(item));
  return out;
}

// An integer as slicing reads one (operator.index): True is 1, a float is refused.
long long index_of(py::handle value, const char* name) {
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    // The Python error left by PyNumber_Index must be cleared before a C++ exception with its own
    // message replaces it.
    PyErr_Clear();
    throw vesk::py::TypeError(std::string(name) + " must be an integer, not " + py_type_name(value));
  }
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // An integer too large for long long is replaced, not refused: 10**30 becomes LLONG_MAX / 8, or
  // 1152921504606846975. Dividing by 8 leaves room to multiply the value by small factors in later
  // arithmetic without overflow.
  if (overflow != 0) return overflow > 0 ? LLONG_MAX / 8 : LLONG_MIN / 8;
  return x;
}

// Runs in two phases: plan_splice reads ids and keys through HostInput and returns only kinds and
// indices, then the loops here turn these into Python objects. A failure in either phase raises
// and returns no partial list.
py::object splice(py::handle raw_results, py::handle facts, py::handle limit_arg, py::handle policy_arg,
                  py::handle max_facts_arg) {
  std::optional<std::string> requested;
  if (!policy_arg.is_none()) requested = str_to_utf8(py::str(policy_arg));
  // Under the off policy nothing else is looked at.
  const std::string policy = df::resolve_policy(requested);
  // The caller's own object is returned, not a copy and not necessarily a list, and limit,
  // max_facts and facts go unchecked.
  if (policy == df::kDerivedFactsOff) return py::reinterpret_borrow<py::object>(raw_results);
  const long long limit = index_of(limit_arg, "limit");
  const long long max_facts = index_of(max_facts_arg, "max_facts");
  HostInput input(items_of(raw_results), items_of(facts));
  const df::SplicePlan plan = df::plan_splice(input, limit, policy, max_facts);
  py::list out;
  if (plan.kind == df::SplicePlan::kBounded) {
    // A bounded plan has no facts to place and takes the first `limit` raw results: with 5 results
    // and limit 3, items 0 to 2. The index is cast to signed so that a limit of -1 gives an empty
    // list; an unsigned comparison would let everything through.
    for (std::size_t i = 0; i < input.raw().size() && static_cast<long long>(i) < limit; ++i) out.append(input.raw()[i]);
    return std::move(out);
  }
  // The plan's order is the output order. A raw index points into input.raw(), while the other two
  // kinds both point into input.facts() and differ only in which map is built from the fact.
  for (const df::SpliceItem& item : plan.items) {
    if (item.kind == df::SpliceItem::kRaw) out.append(input.raw()[item.index]);
    if (item.kind == df::SpliceItem::kSourceResult) out.append(source_result(input.facts()[item.index]));
    if (item.kind == df::SpliceItem::kFact) out.append(result(input.facts()[item.index]));
  }
  return std::move(out);
}

}  // namespace

// The methods are attached to a Python dataclass and take `self` as a plain handle, so each reads
// the fields afresh through attributes and no C++ copy of a fact is kept.
void bind_facts(py::module_& m) {
  lazy_dataclass(
      m, "DerivedFact",
      "One claim of a conversation turn served beside the raw results, with the raw result (the turn) it came "
      "from. Immutable; equal by value.",
      {{"claim_id", "str"},
       {"subject", "str"},
       {"predicate", "str"},
       {"obj", "str"},
       {"source_raw_id", "str"},
       {"source_text", "str"},
       {"score", "float"},
       {"created_at", "str", DataclassField::kDefault, py::str("")}},
      /*frozen=*/true, [](py::object& cls) {
    add_method(
        cls, "dedupe_key",
        [](py::handle self) {
          const auto key = dedupe_key(self);
          return py::make_tuple(utf8_to_str(key[0]), utf8_to_str(key[1]), utf8_to_str(key[2]), utf8_to_str(key[3]));
        },
        "The de-duplication forms of subject, predicate and object (lower-cased runs of letters and digits of any "
        "script, joined by blanks), then source_raw_id unchanged.");
    add_method(
        cls, "render", [](py::handle self) { return utf8_to_str(render(self)); },
        "The VESK-FACT/1 line of the fact and the VESK-SOURCE/1 line of its turn, pure ASCII.");
    add_method(cls, "result", &result, "{'memory': render(), 'score': float(score), 'id': claim_id, 'created_at'}.");
    add_method(cls, "source_result", &source_result,
               "{'memory': source_text, 'score': float(score), 'id': source_raw_id, 'created_at'}: the fact's turn as "
               "a result.");
      });
  m.def(
      "splice_derived_facts",
      [](py::handle raw_results, py::handle facts, py::handle limit, py::handle policy, py::handle max_facts) {
        return splice(raw_results, facts, limit, policy, max_facts);
      },
      py::arg("raw_results"), py::arg("facts"), py::arg("limit"), py::arg("policy"), py::kw_only(),
      py::arg("max_facts") = 40,
      "The raw results with the facts spliced in: at most one item in five and max_facts facts, fact i after its "
      "source turn and at least 4*i raw items; the raw results themselves under the off policy.");
}

}  // namespace vesk::binding::derived_fact_context
