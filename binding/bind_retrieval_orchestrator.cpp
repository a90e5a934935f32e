// vesk_runtime.retrieval_orchestrator and its submodules types, planner and
// merger on the host side.
//
// The plan and result types are real dataclasses (as the record model's are):
// plain attributes that hold whatever the caller gave, equality field by
// field. Their dictionary forms are built from the host objects themselves
// (a record's form is the record's own to_dict()). The planner and the merger
// convert their inputs to the core's types, run there and hand back new host
// objects; the records of returned candidates are new host records equal to
// the ones the hits carried.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <climits>

#include "binding/bind_mirl.hpp"
#include "binding/bind_models.hpp"
#include "binding/bind_retrieval_orchestrator.hpp"
#include "binding/bind_views.hpp"
#include "binding/convert.hpp"
#include "binding/host_adapter.hpp"
#include "binding/lazy.hpp"
#include "binding/registry.hpp"
#include "binding/storage/store.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/graph_leg.hpp"
#include "vesk_runtime/retrieval_orchestrator/merger.hpp"
#include "vesk_runtime/retrieval_orchestrator/orchestrator.hpp"
#include "vesk_runtime/retrieval_orchestrator/planner.hpp"
#include "vesk_runtime/retrieval_orchestrator/rag.hpp"
#include "vesk_runtime/retrieval_orchestrator/types.hpp"

namespace vesk::binding::retrieval_orchestrator {
namespace {

namespace ro = vesk::retrieval_orchestrator;
namespace pl = vesk::retrieval_orchestrator::planner;
namespace mg = vesk::retrieval_orchestrator::merger;
namespace ad = vesk::retrieval_orchestrator::adapters;

// Python objects shared by the conversion functions below. bind_types sets the builtins and
// types_module and defines how each class is built. A default py::object is a null handle, so no
// function that reads these may be called before bind_types has run. The LazyAttr members are
// called like the classes they stand for, always with positional arguments, so the field order
// declared in bind_types and the argument order in the *_to_python functions must change together.
struct State {
  py::object types_module;
  // The result classes, built on first use (see binding/lazy.hpp).
  vesk::binding::LazyAttr filters, leg, plan, hop, hit, candidate, search_result, decision, rag;
  std::vector<py::object> intents;  // QueryIntent's members in declaration order: see intents()
  py::object builtin_list, builtin_float, builtin_sorted, builtin_tuple;
};

// The object is allocated once and not deleted on purpose. A static with a destructor would drop
// its Python references during process exit, when the interpreter may already be gone.
State& state() {
  static State* s = new State();  // lives as long as the interpreter
  return *s;
}

// QueryIntent's members. The class is an Enum class, and the `enum` module
// costs more to import than most of the package's binding, so it is made on
// its first use, through the module's own attribute: the members C++ code
// hands out are those of the class Python code sees.
const std::vector<py::object>& intents() {
  State& s = state();
  // An empty vector means not built yet. Once filled it is not changed again, so the returned
  // reference stays valid.
  if (!s.intents.empty()) return s.intents;
  py::object cls = vesk::binding::lazy_value(s.types_module, "QueryIntent");
  std::vector<py::object> members;
  // Callers index the result with static_cast<std::size_t>(intent), so ALL_QUERY_INTENTS must list
  // the members in the order of their numeric values, starting at 0. Otherwise a plan would carry
  // the wrong intent without any error.
  for (ro::QueryIntent intent : ro::ALL_QUERY_INTENTS) members.push_back(cls.attr(std::string(ro::intent_name(intent)).c_str()));
  // Making the class ran Python code, which may have let another thread finish first.
  if (s.intents.empty()) s.intents = std::move(members);
  return s.intents;
}

// Adds a C++ function as a method to a class that was made in Python. py::is_method makes pybind11
// wrap the function so that looking it up on an instance binds that instance as the first
// argument. A plain built-in function set as a class attribute would be called without self.
template <typename F>
void method(py::object cls, const char* name, F&& f) {
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls));
}

// ---------------------------------------------------------------------------
// Small conversions

std::optional<std::string> optional_text(py::handle obj) {
  // Only None becomes nullopt. Any other object goes through str(), so the number 5 arrives in the
  // core as the text "5".
  if (obj.is_none()) return std::nullopt;
  return str_to_utf8(py::str(obj));
}
// The reverse of optional_text: an absent value becomes None, and a present one becomes a str
// whatever its length.
py::object nullable(const std::optional<std::string>& text) {
  return text ? py::object(utf8_to_str(*text)) : py::object(py::none());
}
// Takes any iterable and converts each item with str(). A plain string is an iterable too and is
// split into characters, so "ab" gives the two entries "a" and "b". A generator is used up by the
// call. An exception raised during iteration leaves the function and the partial result is
// dropped.
std::vector<std::string> texts(py::handle iterable) {
  std::vector<std::string> out;
  for (py::handle item : iterable) out.push_back(str_to_utf8(py::str(item)));
  return out;
}
py::list text_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& item : items) out.append(utf8_to_str(item));
  return out;
}
// Goes through Python's own float(), so whatever float() accepts works here, such as an int, a
// numeric string or an object with __float__. What float() refuses raises the usual Python error.
double as_double(py::handle obj) { return py::cast<double>(state().builtin_float(obj)); }
// Used for the dictionary forms only. The host objects themselves keep the unrounded number.
py::float_ round6(py::handle obj) { return py::float_(ro::round6(as_double(obj))); }
// An Enum member gives its value, and an object without a value attribute, such as a plain string,
// is returned unchanged. That lets plans and results hold either form of the intent.
py::object intent_value(py::handle intent) {
  return py::hasattr(intent, "value") ? py::object(intent.attr("value")) : py::reinterpret_borrow<py::object>(intent);
}
// Converts with Python's int() rules and clamps to the 64-bit range instead of raising. An int of
// 2**70 becomes LLONG_MAX and -2**70 becomes LLONG_MIN, so the range checks that callers make
// afterwards still see a number on the right side of their bounds. A float is cut towards zero:
// 2.9 becomes 2.
std::int64_t int_value(py::handle obj) {
  int overflow = 0;
  // On overflow this call returns -1 and sets the flag without raising a Python error, so the flag
  // and not the value decides on the next line.
  long long v = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(obj)).ptr(), &overflow);
  if (overflow != 0) v = overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return v;
}

// ---------------------------------------------------------------------------
// Host <-> core

ro::QueryFilters filters_from_python(py::handle obj) {
  ro::QueryFilters f;
  f.ids = texts(obj.attr("ids"));
  f.kinds = texts(obj.attr("kinds"));
  f.namespace_ = optional_text(obj.attr("namespace"));
  f.scope = optional_text(obj.attr("scope"));
  f.predicate = optional_text(obj.attr("predicate"));
  f.subject = optional_text(obj.attr("subject"));
  f.object_text = optional_text(obj.attr("object_text"));
  return f;
}

py::object filters_to_python(const ro::QueryFilters& f) {
  // The arguments are positional and must follow the field order of QueryFilters in bind_types.
  // The last five are all optional texts, so swapping two of them would raise no error.
  return state().filters(text_list(f.ids), text_list(f.kinds), nullable(f.namespace_), nullable(f.scope),
                         nullable(f.predicate), nullable(f.subject), nullable(f.object_text));
}

// Builds a host RetrievalPlan with all ten fields given, so the dataclass defaults play no part
// here. The first call may create the leg, plan, filter and intent classes, which runs Python
// code, so the GIL must be held.
py::object plan_to_python(const ro::RetrievalPlan& p) {
  State& s = state();
  py::list legs;
  for (const auto& leg : p.legs) legs.append(s.leg(utf8_to_str(leg.name), py::int_(leg.limit), utf8_to_str(leg.rationale)));
  return s.plan(utf8_to_str(p.query), utf8_to_str(p.normalized_query), intents()[static_cast<std::size_t>(p.intent)],
                filters_to_python(p.filters), legs, utf8_to_str(p.mode), py::int_(p.graph_hops),
                py::bool_(p.semantic_graph_seeding), nullable(p.graph_at), py::bool_(p.graph_include_history));
}

// Accepts a QueryIntent member or the value text of one. The value is taken before str(), because
// str() of an Enum member gives "QueryIntent.NAME", which is not the value text. The error message
// shows the repr of the object that was passed, as Python's own Enum lookup does.
ro::QueryIntent intent_from_python(py::handle obj) {
  std::string text = str_to_utf8(py::str(intent_value(obj)));
  if (auto intent = ro::parse_query_intent(text)) return *intent;
  throw vesk::py::ValueError(py::cast<std::string>(py::repr(obj)) + " is not a valid QueryIntent");
}

// Copies every field of a plan-like host object into the core's type. The native legs work on this
// copy with the GIL released, so all attribute reads have to happen here, before the release.
ro::RetrievalPlan plan_from_python(py::handle obj) {
  ro::RetrievalPlan p;
  p.query = str_to_utf8(py::str(obj.attr("query")));
  p.normalized_query = str_to_utf8(py::str(obj.attr("normalized_query")));
  p.intent = intent_from_python(obj.attr("intent"));
  p.filters = filters_from_python(obj.attr("filters"));
  for (py::handle leg : obj.attr("legs")) {
    p.legs.push_back({str_to_utf8(py::str(leg.attr("name"))), int_value(leg.attr("limit")),
                      str_to_utf8(py::str(leg.attr("rationale")))});
  }
  p.mode = str_to_utf8(py::str(obj.attr("mode")));
  p.graph_hops = int_value(obj.attr("graph_hops"));
  // py::bool_ takes the truth value of whatever the plan holds, so 1 counts as true and 0 as
  // false. This is looser than plan_options, which accepts only real booleans for the same
  // setting.
  p.semantic_graph_seeding = py::cast<bool>(py::bool_(obj.attr("semantic_graph_seeding")));
  p.graph_at = optional_text(obj.attr("graph_at"));
  p.graph_include_history = py::cast<bool>(py::bool_(obj.attr("graph_include_history")));
  return p;
}

// The initialiser is positional, so its order must match the members of GraphPathHop. Only
// source_record_id may be None; a None in one of the four fields before it would become the text
// "None".
ro::GraphPathHop hop_from_python(py::handle obj) {
  return ro::GraphPathHop{str_to_utf8(py::str(obj.attr("edge_id"))), str_to_utf8(py::str(obj.attr("predicate"))),
                          str_to_utf8(py::str(obj.attr("src_id"))), str_to_utf8(py::str(obj.attr("dst_id"))),
                          optional_text(obj.attr("source_record_id")), texts(obj.attr("episode_ids"))};
}

py::object hop_to_python(const ro::GraphPathHop& h) {
  // episode_ids is turned into a tuple because the host class declares one and is frozen, while
  // text_list returns a list that could still be changed.
  return state().hop(utf8_to_str(h.edge_id), utf8_to_str(h.predicate), utf8_to_str(h.src_id), utf8_to_str(h.dst_id),
                     nullable(h.source_record_id), state().builtin_tuple(text_list(h.episode_ids)));
}

// Reads a hit by shape, so an adapter written in Python may return its own class with these five
// attributes. The record is converted to a core record, and the candidates made from it later
// carry a new host record, not this object.
ro::LegHit hit_from_python(py::handle obj) {
  ro::LegHit hit;
  hit.leg = str_to_utf8(py::str(obj.attr("leg")));
  hit.record = mirl::record_from_python(obj.attr("record"));
  hit.score = as_double(obj.attr("score"));
  hit.reasons = texts(obj.attr("reasons"));
  for (py::handle h : obj.attr("path")) hit.path.push_back(hop_from_python(h));
  return hit;
}

// The two dictionaries get their keys in the order in which the core's containers are walked. The
// score and the source values are passed on unrounded; candidate_dict does the rounding.
py::object candidate_to_python(const ro::RetrievalCandidate& c) {
  py::dict sources, ranks;
  for (const auto& [leg, value] : c.sources) sources[utf8_to_str(leg)] = py::float_(value);
  for (const auto& [leg, rank] : c.source_ranks) ranks[utf8_to_str(leg)] = py::int_(rank);
  py::list path;
  for (const auto& h : c.graph_path) path.append(hop_to_python(h));
  return state().candidate(mirl::record_to_python(c.record), py::float_(c.score), sources, ranks, text_list(c.reasons),
                           state().builtin_tuple(path));
}

mg::HitGroups groups_from_python(py::handle grouped) {
  mg::HitGroups groups;
  for (py::handle group : grouped) {
    // The reference stays valid because nothing is added to groups until the inner loop has
    // finished. An empty group stays in place as an empty entry, so the groups keep their number
    // and order.
    auto& out = groups.emplace_back();
    for (py::handle h : group) out.push_back(hit_from_python(h));
  }
  return groups;
}

py::list candidates_to_python(const std::vector<ro::RetrievalCandidate>& candidates) {
  py::list out;
  for (const auto& c : candidates) out.append(candidate_to_python(c));
  return out;
}

// ---------------------------------------------------------------------------
// Dictionary forms of host objects

py::dict filters_dict(py::handle self) {
  py::dict d;
  // list() makes a new list, so changing the dictionary form leaves the filters object untouched.
  // It also turns a tuple given by the caller into a list.
  d["ids"] = state().builtin_list(self.attr("ids"));
  d["kinds"] = state().builtin_list(self.attr("kinds"));
  for (const char* key : {"namespace", "scope", "predicate", "subject", "object_text"}) d[key] = self.attr(key);
  return d;
}

py::dict leg_dict(py::handle self) {
  py::dict d;
  for (const char* key : {"name", "limit", "rationale"}) d[key] = self.attr(key);
  return d;
}

// Each nested object is asked for its own to_dict(), so a filters or leg object of another class
// can supply its own form. The insertion order here is the order a reader of the dictionary sees:
// the plain settings come before filters and legs.
py::dict plan_dict(py::handle self) {
  py::dict d;
  d["query"] = self.attr("query");
  d["normalized_query"] = self.attr("normalized_query");
  d["intent"] = intent_value(self.attr("intent"));
  for (const char* key : {"mode", "graph_hops", "semantic_graph_seeding", "graph_at", "graph_include_history"}) {
    d[key] = self.attr(key);
  }
  d["filters"] = self.attr("filters").attr("to_dict")();
  py::list legs;
  for (py::handle leg : self.attr("legs")) legs.append(leg.attr("to_dict")());
  d["legs"] = legs;
  return d;
}

py::dict hop_dict(py::handle self) {
  py::dict d;
  for (const char* key : {"edge_id", "predicate", "src_id", "dst_id", "source_record_id"}) d[key] = self.attr(key);
  // The host object holds a tuple here and the dictionary form gives a list.
  d["episode_ids"] = state().builtin_list(self.attr("episode_ids"));
  return d;
}

py::list path_list(py::handle path) {
  py::list out;
  for (py::handle h : path) out.append(h.attr("to_dict")());
  return out;
}

// The nested record and path hops are converted by their own to_dict(), and the score is rounded
// in the returned dictionary only, not on the hit.
py::dict hit_dict(py::handle self) {
  py::dict d;
  d["leg"] = self.attr("leg");
  d["record"] = self.attr("record").attr("to_dict")();
  d["score"] = round6(self.attr("score"));
  d["reasons"] = state().builtin_list(self.attr("reasons"));
  d["path"] = path_list(self.attr("path"));
  return d;
}

py::dict candidate_dict(py::handle self) {
  py::dict d;
  d["record"] = self.attr("record").attr("to_dict")();
  d["score"] = round6(self.attr("score"));
  py::dict sources;
  py::object src = self.attr("sources");
  // Values are rounded and the keys keep the order of the source mapping, unlike the ranks below.
  for (py::handle key : src) sources[key] = round6(src[key]);
  d["sources"] = sources;
  py::dict ranks;
  py::object rank_map = self.attr("source_ranks");
  // Ranks are written in sorted key order, so {"vector": 1, "sql": 2} comes out as {"sql": 2,
  // "vector": 1} whatever order the legs were added in. The keys must therefore be comparable with
  // each other. The ranks themselves are copied as they are.
  for (py::handle key : state().builtin_sorted(rank_map)) ranks[key] = rank_map[key];
  d["source_ranks"] = ranks;
  d["reasons"] = state().builtin_list(self.attr("reasons"));
  d["graph_path"] = path_list(self.attr("graph_path"));
  return d;
}

py::list candidate_dicts(py::handle candidates) {
  py::list out;
  for (py::handle c : candidates) out.append(c.attr("to_dict")());
  return out;
}

py::dict search_result_dict(py::handle self) {
  py::dict d;
  d["query"] = self.attr("query");
  d["normalized_query"] = self.attr("normalized_query");
  d["intent"] = intent_value(self.attr("intent"));
  d["candidates"] = candidate_dicts(self.attr("candidates"));
  // The trace is the same object the result holds, not a copy, so a change made through the
  // dictionary shows on the result.
  d["trace"] = self.attr("trace");
  return d;
}

// leg_hits is a field of the decision but is not part of this form. Candidates appear under
// selected and rejected, in the order of those lists, and only the latency numbers are rounded at
// this level.
py::dict decision_dict(py::handle self) {
  py::dict d;
  d["plan"] = self.attr("plan").attr("to_dict")();
  d["policy"] = self.attr("policy");
  d["candidate_set_sha256"] = self.attr("candidate_set_sha256");
  d["selected"] = candidate_dicts(self.attr("selected"));
  d["rejected"] = candidate_dicts(self.attr("rejected"));
  d["total_candidates"] = self.attr("total_candidates");
  d["candidates_truncated"] = self.attr("candidates_truncated");
  py::dict latency;
  py::object lat = self.attr("leg_latency_ms");
  for (py::handle key : lat) latency[key] = round6(lat[key]);
  d["leg_latency_ms"] = latency;
  d["total_latency_ms"] = round6(self.attr("total_latency_ms"));
  return d;
}

py::dict rag_dict(py::handle self) {
  py::dict d;
  d["query"] = self.attr("query");
  d["backend"] = self.attr("backend");
  // list() copies just the outer list. The entries inside, like pack and trace below, are still
  // shared with the RAGResult.
  for (const char* key : {"candidate_ids", "candidates", "records"}) d[key] = state().builtin_list(self.attr(key));
  d["pack"] = self.attr("pack");
  d["trace"] = self.attr("trace");
  return d;
}

// ---------------------------------------------------------------------------
// Planner arguments, checked in the planner's order with the host's types.

pl::PlanOptions plan_options(py::handle scope, py::handle budget, py::handle mode, py::handle namespace_,
                             py::handle graph_hops, py::handle semantic_graph_seeding, py::handle graph_at,
                             py::handle graph_include_history) {
  pl::PlanOptions o;
  if (!PyUnicode_Check(mode.ptr())) throw vesk::py::TypeError("retrieval mode must be a string");
  // The mode is normalized first, and both the membership test and the error message use the
  // normalized text.
  o.mode = pl::normalize_mode(str_to_utf8(mode));
  if (std::find(std::begin(pl::RETRIEVAL_MODES), std::end(pl::RETRIEVAL_MODES), o.mode) == std::end(pl::RETRIEVAL_MODES)) {
    throw vesk::py::ValueError("Unsupported retrieval mode: " + o.mode);
  }
  // bool is a subclass of int in Python, so True would pass PyLong_Check and count as a budget of
  // 1. It has to be ruled out first.
  if (PyBool_Check(budget.ptr()) || !PyLong_Check(budget.ptr())) {
    throw vesk::py::TypeError("retrieval budget must be an integer");
  }
  o.budget = int_value(budget);
  // The clamping in int_value keeps this test valid for huge numbers: -2**70 arrives as LLONG_MIN
  // and is refused, while 2**70 arrives as LLONG_MAX and passes as a very large budget.
  if (o.budget < 1) throw vesk::py::ValueError("retrieval budget must be positive");
  if (PyBool_Check(graph_hops.ptr()) || !PyLong_Check(graph_hops.ptr())) {
    throw vesk::py::TypeError("graph_hops must be an integer");
  }
  o.graph_hops = int_value(graph_hops);
  // Allowed are 0, 1, 2 and 3. An oversized int such as 2**70 was clamped to LLONG_MAX and is
  // refused here too.
  if (o.graph_hops < 0 || o.graph_hops > 3) throw vesk::py::ValueError("graph_hops must be between 0 and 3");
  if (!PyBool_Check(semantic_graph_seeding.ptr())) throw vesk::py::TypeError("semantic_graph_seeding must be a boolean");
  // Comparing with Py_True is enough, because the check above leaves only the two bool singletons.
  o.semantic_graph_seeding = semantic_graph_seeding.ptr() == Py_True;
  // None leaves the option unset. For anything else only the type is tested at this point, and the
  // text is handed to the planner as given.
  if (!graph_at.is_none()) {
    if (!PyUnicode_Check(graph_at.ptr())) {
      throw vesk::py::ValueError("graph_at must be a non-empty timestamp string when provided");
    }
    o.graph_at = str_to_utf8(graph_at);
  }
  if (!PyBool_Check(graph_include_history.ptr())) throw vesk::py::TypeError("graph_include_history must be a boolean");
  o.graph_include_history = graph_include_history.ptr() == Py_True;
  // Scope and namespace are read last and without the str() conversion that optional_text applies.
  // None leaves the option unset.
  if (!scope.is_none()) o.scope = str_to_utf8(scope);
  if (!namespace_.is_none()) o.namespace_ = str_to_utf8(namespace_);
  return o;
}

// Requires a str where most other text fields in this file are passed through str(). An int is
// therefore refused with a TypeError instead of being searched as its digits. The message has the
// wording of Python's re functions.
std::string query_text(py::handle query) {
  if (!PyUnicode_Check(query.ptr())) {
    throw vesk::py::TypeError("expected string or bytes-like object, got '" + py_type_name(query) + "'");
  }
  return str_to_utf8(query);
}

// ---------------------------------------------------------------------------

void bind_types(py::module_& root) {
  auto mod = submodule(root, "retrieval_orchestrator.types");
  State& s = state();
  py::module_ builtins = py::module_::import("builtins");
  s.builtin_list = builtins.attr("list");
  s.builtin_float = builtins.attr("float");
  s.builtin_sorted = builtins.attr("sorted");
  s.builtin_tuple = builtins.attr("tuple");
  py::object list_factory = builtins.attr("list"), dict_factory = builtins.attr("dict");
  // One shared empty tuple serves as the default of the path fields, which is harmless because a
  // tuple can't change. Lists and dictionaries go through factories instead, so that each instance
  // gets its own; dataclasses refuse a list or dict as a plain default.
  py::tuple empty_tuple;

  s.types_module = mod;
  lazy_attr(mod, "QueryIntent", [mod]() {
    py::list members;
    for (ro::QueryIntent intent : ro::ALL_QUERY_INTENTS) {
      // Each pair is a member name and its value. Walking ALL_QUERY_INTENTS here and in intents()
      // keeps the class and the index table in step.
      members.append(py::make_tuple(std::string(ro::intent_name(intent)), std::string(ro::intent_value(intent))));
    }
    // The functional form of Enum normally finds its module by looking at the calling Python
    // frame, which C++ code doesn't have. Module and qualname are given explicitly so that
    // pickling can find the class. With type=str each member is also a string and compares equal
    // to its value.
    return py::module_::import("enum").attr("Enum")("QueryIntent", members, py::arg("module") = mod.attr("__name__"),
                                                    py::arg("qualname") = "QueryIntent",
                                                    py::arg("type") = py::module_::import("builtins").attr("str"));
  });

  using F = mirl::DataclassField;
  using mirl::make_class;
  // The order of the fields is the positional order that filters_to_python relies on. All of them
  // have defaults, so QueryFilters() is a valid filter set.
  s.filters.define(mod, "QueryFilters", [=, &s]() mutable {
    py::object cls = make_class(mod, "QueryFilters",
                           {{"ids", "list[str]", F::kFactory, list_factory},
                            {"kinds", "list[str]", F::kFactory, list_factory},
                            {"namespace", "str | None", F::kDefault},
                            {"scope", "str | None", F::kDefault},
                            {"predicate", "str | None", F::kDefault},
                            {"subject", "str | None", F::kDefault},
                            {"object_text", "str | None", F::kDefault}});
    // The host object is converted again on each call, so changes made to its attributes or lists
    // since the last call take effect. The same holds for active().
    method(cls, "matches", [](py::handle self, py::handle record) {
      return filters_from_python(self).matches(mirl::record_from_python(record));
    });
    method(cls, "active", [](py::handle self) { return filters_from_python(self).active(); });
    method(cls, "to_dict", &filters_dict);
    return cls;
  });

  s.leg.define(mod, "RetrievalLeg", [=, &s]() mutable {
    py::object cls = make_class(mod, "RetrievalLeg", {{"name", "str"}, {"limit", "int"}, {"rationale", "str"}});
    method(cls, "to_dict", &leg_dict);
    return cls;
  });

  // The first five fields are required and the rest default to the same values as the arguments of
  // build_plan: "hybrid", 1, False, None and False. If a default changes there, a plan built by
  // hand would differ from a planned one unless it changes here too.
  s.plan.define(mod, "RetrievalPlan", [=, &s]() mutable {
    py::object cls = make_class(mod, "RetrievalPlan",
                        {{"query", "str"},
                         {"normalized_query", "str"},
                         {"intent", "QueryIntent"},
                         {"filters", "QueryFilters"},
                         {"legs", "list[RetrievalLeg]"},
                         {"mode", "str", F::kDefault, py::str("hybrid")},
                         {"graph_hops", "int", F::kDefault, py::int_(1)},
                         {"semantic_graph_seeding", "bool", F::kDefault, py::bool_(false)},
                         {"graph_at", "str | None", F::kDefault},
                         {"graph_include_history", "bool", F::kDefault, py::bool_(false)}});
    method(cls, "to_dict", &plan_dict);
    return cls;
  });

  // The only frozen class of this module: assigning to a field of a hop raises an error.
  // source_record_id has no default, so None must be passed explicitly.
  s.hop.define(mod, "GraphPathHop", [=, &s]() mutable {
    py::object cls = make_class(mod, "GraphPathHop",
                       {{"edge_id", "str"},
                        {"predicate", "str"},
                        {"src_id", "str"},
                        {"dst_id", "str"},
                        {"source_record_id", "str | None"},
                        {"episode_ids", "tuple[str, ...]", F::kDefault, empty_tuple}},
                       /*frozen=*/true);
    method(cls, "to_dict", &hop_dict);
    return cls;
  });

  s.hit.define(mod, "LegHit", [=, &s]() mutable {
    py::object cls = make_class(mod, "LegHit",
                       {{"leg", "str"},
                        {"record", "MIRLRecord"},
                        {"score", "float"},
                        {"reasons", "list[str]", F::kFactory, list_factory},
                        {"path", "tuple[GraphPathHop, ...]", F::kDefault, empty_tuple}});
    method(cls, "to_dict", &hit_dict);
    return cls;
  });

  s.candidate.define(mod, "RetrievalCandidate", [=, &s]() mutable {
    py::object cls = make_class(mod, "RetrievalCandidate",
                             {{"record", "MIRLRecord"},
                              {"score", "float"},
                              {"sources", "dict[str, float]", F::kFactory, dict_factory},
                              {"source_ranks", "dict[str, int]", F::kFactory, dict_factory},
                              {"reasons", "list[str]", F::kFactory, list_factory},
                              {"graph_path", "tuple[GraphPathHop, ...]", F::kDefault, empty_tuple}});
    method(cls, "to_dict", &candidate_dict);
    return cls;
  });

  s.search_result.define(mod, "RetrievalSearchResult", [=, &s]() mutable {
    py::object cls = make_class(mod, "RetrievalSearchResult",
                                 {{"query", "str"},
                                  {"normalized_query", "str"},
                                  {"intent", "QueryIntent"},
                                  {"candidates", "list[RetrievalCandidate]"},
                                  {"trace", "dict | None", F::kDefault}});
    method(cls, "to_dict", &search_result_dict);
    return cls;
  });

  // decision_to_python passes all ten fields by position in this order. The order differs from
  // that of decision_dict, which lists the policy and the hash before the candidates.
  s.decision.define(mod, "RetrievalDecisionResult", [=, &s]() mutable {
    py::object cls = make_class(mod, "RetrievalDecisionResult",
                            {{"plan", "RetrievalPlan"},
                             {"selected", "list[RetrievalCandidate]"},
                             {"rejected", "list[RetrievalCandidate]"},
                             {"policy", "str"},
                             {"candidate_set_sha256", "str"},
                             {"total_candidates", "int"},
                             {"candidates_truncated", "bool"},
                             {"leg_hits", "dict[str, list[LegHit]]", F::kFactory, dict_factory},
                             {"leg_latency_ms", "dict[str, float]", F::kFactory, dict_factory},
                             {"total_latency_ms", "float", F::kDefault, py::float_(0.0)}});
    method(cls, "to_dict", &decision_dict);
    // Built without py::is_method, because property passes the instance to its getter itself. The
    // list is made anew on each read: a copy of selected followed by rejected, so 5 selected and
    // 12 rejected give 17 entries. Changing it doesn't change the decision.
    cls.attr("ranked") = builtins.attr("property")(py::cpp_function(
        [](py::handle self) {
          py::list out = state().builtin_list(self.attr("selected"));
          for (py::handle c : self.attr("rejected")) out.append(c);
          return out;
        },
        py::name("ranked")));
    return cls;
  });

  s.rag.define(mod, "RAGResult", [=, &s]() mutable {
    py::object cls = make_class(mod, "RAGResult",
                       {{"query", "str"},
                        {"backend", "str"},
                        {"candidate_ids", "list[str]"},
                        {"candidates", "list[dict]"},
                        {"records", "list[dict]"},
                        {"pack", "dict"},
                        {"trace", "dict | None", F::kDefault}});
    method(cls, "to_dict", &rag_dict);
    return cls;
  });
  // Older names of two result classes: the same class objects.
  lazy_attr(mod, "HybridCandidate", [&s]() { return s.candidate.get(); });
  lazy_attr(mod, "HybridSearchResult", [&s]() { return s.search_result.get(); });

  // The package offers every type but LegHit.
  auto package = submodule(root, "retrieval_orchestrator");
  for (const char* name : {"QueryIntent", "QueryFilters", "RetrievalLeg", "RetrievalPlan", "GraphPathHop",
                           "RetrievalCandidate", "HybridCandidate", "RetrievalSearchResult", "HybridSearchResult",
                           "RetrievalDecisionResult", "RAGResult"}) {
    // Resolves the name through the types module on first use, so the package and the module share
    // one class. Capturing the bare pointer is fine because the names are string literals, which
    // outlive the loop.
    lazy_attr(package, name, [mod, name]() { return lazy_value(mod, name); });
  }
}

// Exposes the planner together with its single steps. Apart from the options, each wrapper
// converts its arguments, runs one core function and converts the result. The GIL is held
// throughout.
void bind_planner(py::module_& root) {
  auto mod = submodule(root, "retrieval_orchestrator.planner");
  lazy_pattern(mod, "FILTER_PATTERN", std::string(pl::FILTER_PATTERN));
  py::list modes;
  for (auto m : pl::RETRIEVAL_MODES) modes.append(std::string(m));
  mod.attr("RETRIEVAL_MODES") = py::module_::import("builtins").attr("frozenset")(modes);
  mod.def(
      "build_plan",
      [](py::handle query, py::handle scope, py::handle budget, py::handle mode, py::handle namespace_,
         py::handle graph_hops, py::handle semantic_graph_seeding, py::handle graph_at,
         py::handle graph_include_history) {
        // The options are checked in a statement of their own, before the query. A call with both
        // a bad mode and a query that isn't a string therefore reports the mode.
        pl::PlanOptions options = plan_options(scope, budget, mode, namespace_, graph_hops, semantic_graph_seeding,
                                               graph_at, graph_include_history);
        return plan_to_python(pl::build_plan(query_text(query), options));
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("budget") = 5, py::arg("mode") = "hybrid", py::kw_only(),
      py::arg("namespace") = py::none(), py::arg("graph_hops") = 1, py::arg("semantic_graph_seeding") = false,
      py::arg("graph_at") = py::none(), py::arg("graph_include_history") = false,
      "Validates the retrieval options, reads the inline filters of the query and returns the RetrievalPlan.");
  mod.def(
      "_extract_filters",
      [](py::handle query, py::handle scope, py::handle namespace_) {
        // Scope and namespace go through optional_text here, so an object that isn't a string is
        // turned into text, where build_plan hands it straight to str_to_utf8.
        return filters_to_python(pl::extract_filters(query_text(query), optional_text(scope), optional_text(namespace_)));
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("namespace") = py::none());
  mod.def("_strip_filters", [](py::handle query) { return pl::strip_filters(query_text(query)); }, py::arg("query"));
  mod.def(
      "_classify_intent",
      [](py::handle filters, py::handle normalized_query, py::handle mode) {
        // The mode is passed on as given, without the normalizing and the membership test that
        // plan_options does. The filters may be any object with the attributes of QueryFilters.
        ro::QueryIntent intent = pl::classify_intent(filters_from_python(filters), query_text(normalized_query),
                                                     str_to_utf8(mode));
        return intents()[static_cast<std::size_t>(intent)];
      },
      py::arg("filters"), py::arg("normalized_query"), py::arg("mode"));
  mod.def("_split_csv", [](py::handle value) { return pl::split_csv(query_text(value)); }, py::arg("value"));
}

// Both ranking functions convert all hits to core types first and build new candidates from the
// result, so the hit objects passed in are not changed.
void bind_merger(py::module_& root) {
  auto mod = submodule(root, "retrieval_orchestrator.merger");
  mod.def(
      "rank_hits", [](py::handle grouped) { return candidates_to_python(mg::rank_hits(groups_from_python(grouped))); },
      py::arg("grouped_hits"), "Every candidate of the fused hits, best first.");
  mod.def(
      "merge_hits",
      [](py::handle grouped, py::handle limit) {
        std::int64_t n = int_value(limit);
        // A negative limit counts as 0. It must be raised before the cast to std::size_t, where -1
        // would turn into the largest possible number and return every candidate.
        if (n < 0) n = 0;
        return candidates_to_python(mg::merge_hits(groups_from_python(grouped), static_cast<std::size_t>(n)));
      },
      py::arg("grouped_hits"), py::arg("limit"), "The first `limit` candidates of rank_hits.");
  // Builds the key straight from the Python attributes, without converting the hit to a core type.
  // The result is a tuple with one six-part tuple per hop, in path order, so keys can be compared
  // hop by hop. A hit without a path gives an empty tuple.
  mod.def(
      "_path_key",
      [](py::handle hit) {
        py::list key;
        for (py::handle h : hit.attr("path")) {
          py::object source = h.attr("source_record_id");
          key.append(py::make_tuple(h.attr("edge_id"), h.attr("predicate"), h.attr("src_id"), h.attr("dst_id"),
                                    source.is_none() ? py::object(py::str("")) : source,
                                    state().builtin_tuple(h.attr("episode_ids"))));
        }
        return state().builtin_tuple(key);
      },
      py::arg("hit"));
}


// ---------------------------------------------------------------------------
// Adapters and the orchestrator

py::object hit_to_python(const ro::LegHit& h) {
  py::list path;
  for (const auto& hop : h.path) path.append(hop_to_python(hop));
  return state().hit(utf8_to_str(h.leg), mirl::record_to_python(h.record), py::float_(h.score), text_list(h.reasons),
                     state().builtin_tuple(path));
}

// A host SQLiteStore shared with the core for as long as the core holds it
// (the host object is kept alive by the holder).
std::shared_ptr<vesk::storage::SQLiteStore> store_from_python(py::handle store) {
  auto* raw = py::cast<vesk::storage::SQLiteStore*>(store);
  // Kept on the heap and captured as a raw pointer, so that copying or destroying the deleter
  // itself touches no reference count. Only the delete below does, and that runs under the GIL.
  auto keep = new py::object(py::reinterpret_borrow<py::object>(store));
  return std::shared_ptr<vesk::storage::SQLiteStore>(raw, [keep](vesk::storage::SQLiteStore*) {
    // The last owner may let go on a thread that doesn't hold the GIL, for instance inside a
    // native search, and dropping a Python reference without it would corrupt the count.
    py::gil_scoped_acquire gil;
    delete keep;
  });
}

// A host leg adapter, used by shape: any object with search(plan, limit)
// returning LegHit-like objects.
class HostLeg : public ad::SQLAdapter, public ad::SemanticAdapter {
 public:
  explicit HostLeg(py::object obj) : obj_(new py::object(std::move(obj))) {}
  // The reference is held through a raw pointer so that it can be dropped while the guard lives. A
  // py::object member would be destroyed after this body, when the guard has already released the
  // GIL.
  ~HostLeg() override {
    py::gil_scoped_acquire gil;
    delete obj_;
  }
  std::vector<ro::LegHit> search(const ro::RetrievalPlan& plan, std::int64_t limit) override {
    // The core calls this from searches that run with the GIL released, so it has to be taken
    // before any Python object is touched. The guard lasts until the hits have been converted.
    py::gil_scoped_acquire gil;
    // The adapter gets a new host plan on every call, so changes it makes to the plan don't reach
    // the core. Its answer may be any iterable of hit-like objects, and an exception it raises
    // travels through the core to the caller.
    py::object hits = obj_->attr("search")(plan_to_python(plan), py::int_(limit));
    std::vector<ro::LegHit> out;
    for (py::handle h : hits) out.push_back(hit_from_python(h));
    return out;
  }
  py::object object() const { return *obj_; }

 private:
  py::object* obj_;
};

// The host-side orchestrator: the core orchestrator and the objects the
// host sees as its fields.
struct HostOrchestrator {
  py::object runtime, sql_adapter, semantic_adapter, graph_adapter, semantic_backend;
  std::shared_ptr<ro::RetrievalOrchestrator> core;
};

// A result without a trace gives None for the trace field.
py::object search_result_to_python(const ro::RetrievalSearchResult& r) {
  return state().search_result(utf8_to_str(r.query), utf8_to_str(r.normalized_query),
                               intents()[static_cast<std::size_t>(r.intent)], candidates_to_python(r.candidates),
                               r.trace ? to_python(*r.trace) : py::object(py::none()));
}

py::object decision_to_python(const ro::RetrievalDecisionResult& d) {
  // leg_hits keeps one entry for every leg the core reports, and a leg that found nothing gets an
  // empty list.
  py::dict leg_hits, latency;
  for (const auto& [key, hits] : d.leg_hits) {
    py::list list;
    for (const auto& h : hits) list.append(hit_to_python(h));
    leg_hits[utf8_to_str(key)] = list;
  }
  for (const auto& [key, ms] : d.leg_latency_ms) latency[utf8_to_str(key)] = py::float_(ms);
  // All ten arguments are positional and follow the field order of RetrievalDecisionResult.
  // selected and rejected have the same type, so swapping them would go unnoticed.
  return state().decision(plan_to_python(d.plan), candidates_to_python(d.selected), candidates_to_python(d.rejected),
                          utf8_to_str(d.policy), utf8_to_str(d.candidate_set_sha256), py::int_(d.total_candidates),
                          py::bool_(d.candidates_truncated), leg_hits, latency, py::float_(d.total_latency_ms));
}

// search(plan, limit) of a native leg, with the GIL released while it runs.
template <class Leg>
py::list leg_search(Leg& self, py::handle plan, std::int64_t limit) {
  ro::RetrievalPlan core = plan_from_python(plan);
  std::vector<ro::LegHit> hits;
  {
    // The inner block ends the release before the py::list below is created. Between the braces
    // only core objects may be used. A leg that needs Python, such as one with a host Chroma
    // client, takes the GIL itself.
    py::gil_scoped_release release;
    hits = self.search(core, limit);
  }
  py::list out;
  for (const auto& h : hits) out.append(hit_to_python(h));
  return out;
}

// A host Chroma client and its collections, used by shape (the client
// package's PersistentClient, or any object with the same calls).
class HostChromaCollection : public ad::ChromaCollection {
 public:
  explicit HostChromaCollection(py::object obj) : obj_(new py::object(std::move(obj))) {}
  ~HostChromaCollection() override {
    py::gil_scoped_acquire gil;
    delete upsert_;
    delete obj_;
  }
  py::object object() const { return *obj_; }
  void prepare_upsert() override {
    py::gil_scoped_acquire gil;
    // Stores the bound method, so the writes of one batch skip the attribute look-up.
    upsert_ = new py::object(obj_->attr("upsert"));
  }
  void upsert(const std::vector<std::string>& ids, const std::vector<std::vector<double>>& embeddings,
              const std::vector<std::string>& documents, const std::vector<vesk::py::Value>& metadatas) override {
    py::gil_scoped_acquire gil;
    py::list metas;
    for (const auto& m : metadatas) metas.append(to_python(m));
    // Without a preceding prepare_upsert the method is looked up for this call, so the preparation
    // saves time but isn't required.
    py::object write = upsert_ ? *upsert_ : py::object(obj_->attr("upsert"));
    // Passed as keywords, so the order of parameters on the collection's side doesn't matter. The
    // four lists are parallel: entry i of each belongs to ids[i].
    write(py::arg("ids") = text_list(ids), py::arg("embeddings") = py::cast(embeddings),
          py::arg("documents") = text_list(documents), py::arg("metadatas") = metas);
  }
  vesk::py::Value query(const vesk::py::Value& options) override {
    py::gil_scoped_acquire gil;
    // The options are expanded into keyword arguments. The borrow doesn't check the type, so the
    // value must be one that to_python turns into a dict.
    py::dict kwargs = py::reinterpret_borrow<py::dict>(to_python(options));
    py::object response = obj_->attr("query")(**kwargs);
    vesk::py::Value out = vesk::py::Value::object();
    // Only ids and distances are copied back; whatever else the response carries is dropped. A key
    // the response lacks is left out of the result, so the core must be ready for either to be
    // missing.
    for (const char* key : {"ids", "distances"}) {
      // Any mapping answers, as the client package's typed dictionaries do.
      if (py::hasattr(response, "keys") && response.contains(key)) {
        out[key] = from_python(response[key]);
      }
    }
    return out;
  }

 private:
  py::object* obj_;
  py::object* upsert_ = nullptr;  // the collection's write operation, looked up once per batch
};

// The client side of the same arrangement. Each call of get_or_create_collection wraps the
// returned Python collection in a new HostChromaCollection that holds its own reference.
class HostChromaClient : public ad::ChromaClient {
 public:
  explicit HostChromaClient(py::object obj) : obj_(new py::object(std::move(obj))) {}
  ~HostChromaClient() override {
    py::gil_scoped_acquire gil;
    delete obj_;
  }
  std::shared_ptr<ad::ChromaCollection> get_or_create_collection(const std::string& name,
                                                                 const vesk::py::Value& metadata) override {
    py::gil_scoped_acquire gil;
    return std::make_shared<HostChromaCollection>(
        obj_->attr("get_or_create_collection")(py::arg("name") = utf8_to_str(name), py::arg("metadata") = to_python(metadata)));
  }
  py::object object() const { return *obj_; }

 private:
  py::object* obj_;
};

// Opens chromadb.PersistentClient(path=...) when the package can be loaded
// here; otherwise raises the leg's RuntimeError with the load failure as its
// cause.
ad::ChromaClientPtr open_host_chroma(const std::string& path) {
  // The adapter may open its client in the middle of a search that runs without the GIL. Taking it
  // again when this thread already holds it is allowed.
  py::gil_scoped_acquire gil;
  py::object chromadb;
  // Only the import is guarded. Whatever the import raises becomes the cause of the RuntimeError,
  // while an error from PersistentClient itself, such as one about the path, reaches the caller
  // unchanged.
  try {
    chromadb = py::module_::import("chromadb");
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_RuntimeError, "chromadb is not installed. Install it to use --semantic-backend chroma.");
    // raise_from leaves the new error set in the interpreter, and throwing error_already_set picks
    // it up and carries it through the C++ frames.
    throw py::error_already_set();
  }
  return std::make_shared<HostChromaClient>(chromadb.attr("PersistentClient")(py::arg("path") = utf8_to_str(path)));
}

void bind_chroma(py::module_& mod) {
  py::class_<ad::ChromaSemanticAdapter, std::shared_ptr<ad::ChromaSemanticAdapter>>(
      mod, "ChromaSemanticAdapter",
      "The semantic leg over a persistent Chroma collection (hits of the leg \"chroma\"). The client is opened on "
      "first use; without the client package that use raises RuntimeError.")
      .def(py::init([](py::handle store, py::handle model, std::string persist_directory, std::string collection_name,
                       py::object client, bool sync_on_search) {
             ad::ChromaClientPtr core_client;
             // A client that was passed in is wrapped and used directly. Otherwise the pointer
             // stays null and the adapter has open_host_chroma to make one.
             if (!client.is_none()) core_client = std::make_shared<HostChromaClient>(client);
             return std::make_shared<ad::ChromaSemanticAdapter>(store_from_python(store), vesk::binding::models::model_from_python(model),
                                                                persist_directory, collection_name, core_client,
                                                                sync_on_search, &open_host_chroma);
           }),
           py::arg("store"), py::arg("embedding_model"), py::arg("persist_directory") = ".vesk_chroma",
           py::arg("collection_name") = "vesk_hybrid", py::arg("client") = py::none(),
           py::arg("sync_on_search") = false)
      .def_property_readonly("store", [](const ad::ChromaSemanticAdapter& self) { return storage::store_to_python(self.store); })
      .def_property_readonly("embedding_model",
                             [](const ad::ChromaSemanticAdapter& self) { return models::model_to_python(self.embedding_model); })
      .def_readwrite("persist_directory", &ad::ChromaSemanticAdapter::persist_directory)
      .def_readwrite("collection_name", &ad::ChromaSemanticAdapter::collection_name)
      .def_readwrite("sync_on_search", &ad::ChromaSemanticAdapter::sync_on_search)
      .def_property(
          "client",
          [](const ad::ChromaSemanticAdapter& self) -> py::object {
            // Only a HostChromaClient has a Python object to show. No client yet, or a client of
            // another kind, is reported as None.
            auto host = std::dynamic_pointer_cast<HostChromaClient>(self.client);
            return host ? host->object() : py::object(py::none());
          },
          [](ad::ChromaSemanticAdapter& self, py::object client) {
            // Assigning None clears the client instead of wrapping None as if it were one.
            self.client = client.is_none() ? nullptr : std::make_shared<HostChromaClient>(client);
          })
      .def("_client",
           [](ad::ChromaSemanticAdapter& self) -> py::object {
             // Unlike the client property, this goes through the adapter's own _client(), so it
             // can raise the RuntimeError of open_host_chroma where the property would just give
             // None.
             auto host = std::dynamic_pointer_cast<HostChromaClient>(self._client());
             return host ? host->object() : py::object(py::none());
           })
      .def("_collection",
           [](ad::ChromaSemanticAdapter& self) -> py::object {
             auto host = std::dynamic_pointer_cast<HostChromaCollection>(self._collection());
             return host ? host->object() : py::object(py::none());
           })
      .def(
          "search",
          &leg_search<ad::ChromaSemanticAdapter>,
          py::arg("plan"), py::arg("limit"))
      .def(
          "sync_records",
          [](ad::ChromaSemanticAdapter& self, py::handle plan) {
            // No plan and an empty plan are different calls: None uses the form without an
            // argument, while any other value must be a full plan object that plan_from_python can
            // read.
            if (plan.is_none()) {
              py::gil_scoped_release release;
              return self.sync_records();
            }
            ro::RetrievalPlan core = plan_from_python(plan);
            // The guard ends when the lambda returns, before pybind11 converts the result to
            // Python. The plan passed by address is a local and outlives the call.
            py::gil_scoped_release release;
            return self.sync_records(&core);
          },
          py::arg("plan") = py::none())
      .def(
          "sync_batch",
          [](ad::ChromaSemanticAdapter& self, py::handle batch) {
            // The batch is copied into core types while the GIL is held, so Python code that
            // changes the batch during the sync doesn't affect it.
            vesk::mirl::IRBatch core = mirl::batch_from_python(batch);
            py::gil_scoped_release release;
            return self.sync_batch(core);
          },
          py::arg("batch"));
  mod.def(
      "_chroma_metadata",
      [](py::handle record, py::handle source_text) {
        return to_python(ad::chroma_metadata(mirl::record_from_python(record), query_text(source_text)));
      },
      py::arg("record"), py::arg("source_text"));
}

// The graph leg: SQLiteGraphAdapter and the visibility lookup.
void bind_graph_leg(py::module_& mod) {
  py::class_<ad::SQLiteGraphAdapter, std::shared_ptr<ad::SQLiteGraphAdapter>>(
      mod, "SQLiteGraphAdapter",
      "The graph leg: walks the knowledge graph from lexical and semantic seed records hop by hop and returns the "
      "reached records as hits of the leg \"graph\" with their paths. Borrows the store and only reads.")
      .def(py::init([](py::handle store) { return std::make_shared<ad::SQLiteGraphAdapter>(store_from_python(store)); }),
           py::arg("store"))
      .def_property_readonly("store",
                             [](const ad::SQLiteGraphAdapter& self) {
                               // The reference policy keeps Python from taking ownership of the
                               // store. Since the address already belongs to a live Python object,
                               // held by this adapter's pointer, pybind11 returns that object and
                               // not a new wrapper.
                               return py::cast(self.store().get(), py::return_value_policy::reference);
                             })
      .def(
          "search",
          [](ad::SQLiteGraphAdapter& self, py::handle plan, std::int64_t limit, py::handle seed_record_ids) {
            ro::RetrievalPlan core = plan_from_python(plan);
            // Seed ids are turned into text and copied before the GIL is released. With the
            // default, an empty tuple, the search gets an empty list.
            std::vector<std::string> seeds = texts(seed_record_ids);
            std::vector<ro::LegHit> hits;
            {
              py::gil_scoped_release release;
              hits = self.search(core, limit, seeds);
            }
            py::list out;
            for (const auto& h : hits) out.append(hit_to_python(h));
            return out;
          },
          py::arg("plan"), py::arg("limit"), py::kw_only(), py::arg("seed_record_ids") = py::tuple());
  mod.def(
      "_visible_graph_node_ids",
      [](py::handle store, py::handle record_ids, py::handle plan) {
        // The plain reference is enough here, because the caller's argument keeps the store alive
        // until the function returns, also while the GIL is released.
        const vesk::storage::SQLiteStore& core_store = *py::cast<vesk::storage::SQLiteStore*>(store);
        std::vector<std::string> ids = texts(record_ids);
        ro::RetrievalPlan core = plan_from_python(plan);
        std::set<std::string> visible;
        {
          py::gil_scoped_release release;
          visible = ad::visible_graph_node_ids(core_store, ids, core);
        }
        py::set out;
        for (const auto& id : visible) out.add(utf8_to_str(id));
        return out;
      },
      py::arg("store"), py::arg("record_ids"), py::arg("plan"));
}

// Registers the native legs. Each class has to be registered before the line that copies it to the
// package, which is why bind_chroma and bind_graph_leg are called just ahead of those lines. The
// copies are the same class objects, not subclasses. Constructing an orchestrator also depends on
// these registrations, since it casts its native legs to Python.
void bind_adapters(py::module_& root) {
  auto mod = submodule(root, "retrieval_orchestrator.adapters");
  // Sets of RecordKind members, made with the class on first use.
  lazy_attr(mod, "GRAPH_RETURN_KINDS", []() {
    py::list graph_kinds;
    for (vesk::mirl::RecordKind k : ad::GRAPH_RETURN_KINDS) graph_kinds.append(mirl::kind_to_python(k));
    return py::module_::import("builtins").attr("frozenset")(graph_kinds);
  });

  // The leg protocols and the typing module they are written with, made on
  // first look-up (typing is slow to import).
  lazy_attr(mod, "typing", []() { return py::module_::import("typing"); });
  lazy_python_class(mod, "SQLAdapter", R"(
import typing
class SQLAdapter(typing.Protocol):
    """The SQL leg: any object with search(plan, limit) returning a list of LegHit."""
    def search(self, plan, limit: int) -> list: ...
)");
  lazy_python_class(mod, "SemanticAdapter", R"(
import typing
class SemanticAdapter(typing.Protocol):
    """The semantic leg: any object with search(plan, limit) returning a list of LegHit."""
    def search(self, plan, limit: int) -> list: ...
)");

  // The adapter holds the store through store_from_python, so the Python store lives at least as
  // long as the adapter. Its search goes through leg_search and so runs with the GIL released.
  py::class_<ad::SQLiteIRAdapter, std::shared_ptr<ad::SQLiteIRAdapter>>(
      mod, "SQLiteIRAdapter", "The SQL leg: one scoring statement over the store's records.")
      .def(py::init([](py::handle store) {
             auto adapter = std::make_shared<ad::SQLiteIRAdapter>(store_from_python(store));
             return adapter;
           }),
           py::arg("store"))
      .def_property_readonly("store", [](const ad::SQLiteIRAdapter& self) { return storage::store_to_python(self.store()); })
      .def(
          "search",
          &leg_search<ad::SQLiteIRAdapter>,
          py::arg("plan"), py::arg("limit"));
  submodule(root, "retrieval_orchestrator").attr("SQLiteIRAdapter") = mod.attr("SQLiteIRAdapter");
  py::class_<ad::VeskVectorSearchAdapter, std::shared_ptr<ad::VeskVectorSearchAdapter>>(
      mod, "VeskVectorSearchAdapter",
      "The built-in semantic leg over the runtime's vector back end (hits of the leg \"vector\").")
      .def(py::init([](py::handle store, py::handle vector_adapter) {
             // Keeps both the store and the vector back end for its whole life. Replacing the
             // runtime's attributes later doesn't change an adapter that already exists.
             return std::make_shared<ad::VeskVectorSearchAdapter>(store_from_python(store),
                                                                  vector_adapters::adapter_from_python(vector_adapter));
           }),
           py::arg("store"), py::arg("vector_adapter"))
      .def_property_readonly("store",
                             [](const ad::VeskVectorSearchAdapter& self) { return storage::store_to_python(self.store()); })
      .def_property_readonly(
          "vector_adapter",
          [](const ad::VeskVectorSearchAdapter& self) { return vector_adapters::adapter_to_python(self.vector_adapter()); })
      .def("search", &leg_search<ad::VeskVectorSearchAdapter>, py::arg("plan"), py::arg("limit"));
  submodule(root, "retrieval_orchestrator").attr("VeskVectorSearchAdapter") = mod.attr("VeskVectorSearchAdapter");
  bind_chroma(mod);
  submodule(root, "retrieval_orchestrator").attr("ChromaSemanticAdapter") = mod.attr("ChromaSemanticAdapter");
  bind_graph_leg(mod);
  submodule(root, "retrieval_orchestrator").attr("SQLiteGraphAdapter") = mod.attr("SQLiteGraphAdapter");
  mod.def("_tokens", [](py::handle text) { return ad::tokens(query_text(text)); }, py::arg("text"));
  mod.def(
      "_unique_tokens", [](py::handle tokens) { return ad::unique_tokens(texts(tokens)); }, py::arg("tokens"));
  // Returns a pair of the score bonus and the list of reasons behind it, computed for one record
  // without touching a store.
  mod.def(
      "_structured_reasons",
      [](py::handle record, py::handle plan) {
        ad::StructuredMatch match = ad::structured_match(mirl::record_from_python(record), plan_from_python(plan));
        return py::make_tuple(py::float_(match.bonus), text_list(match.reasons));
      },
      py::arg("record"), py::arg("plan"));
  mod.def(
      "_matched_filter_count",
      [](py::handle record, py::handle plan) {
        return ad::matched_filter_count(mirl::record_from_python(record), plan_from_python(plan));
      },
      py::arg("record"), py::arg("plan"));
  mod.def(
      "_lexical_score",
      [](py::handle record, py::handle tokens) {
        return ad::lexical_score(mirl::record_from_python(record), texts(tokens));
      },
      py::arg("record"), py::arg("query_tokens"));
  mod.def(
      "_build_structured_sql",
      [](py::handle plan, py::handle tokens, std::int64_t limit, bool include_graph_kinds) {
        // Gives the statement text and its parameters separately, the parameters as host values in
        // the order the statement holds them. Nothing is executed.
        auto statement = ad::build_structured_sql(plan_from_python(plan), texts(tokens), limit, include_graph_kinds);
        py::list params;
        for (const auto& p : statement.params) params.append(to_python(p.to_value()));
        return py::make_tuple(utf8_to_str(statement.sql), params);
      },
      py::arg("plan"), py::arg("query_tokens"), py::arg("limit"), py::kw_only(), py::arg("include_graph_kinds") = false);

  // The adapters load last of the package's modules: every public name is bound by now.
  py::list names;
  // A star import of the package looks up every name listed here, so it also builds the classes
  // that are otherwise made on first use. LegHit is left out, as it is from the package itself.
  for (const char* name : {"ChromaSemanticAdapter", "GraphPathHop", "HybridOrchestrator", "QueryFilters", "QueryIntent",
                           "RetrievalDecisionResult", "RAGResult", "RetrievalCandidate", "RetrievalLeg",
                           "RetrievalOrchestrator", "RetrievalPlan", "RetrievalSearchResult", "VeskVectorSearchAdapter",
                           "SQLiteGraphAdapter", "SQLiteIRAdapter", "HybridCandidate", "HybridSearchResult"}) {
    names.append(name);
  }
  submodule(root, "retrieval_orchestrator").attr("__all__") = names;
}

// rag() and sync_persistent_indexes() of the host orchestrator.
void bind_rag(py::class_<HostOrchestrator>& cls) {
  cls.def(
      "rag",
      [](HostOrchestrator& self, py::handle query, py::handle scope, py::handle budget, py::handle pack_budget,
         py::handle lens, py::handle mode, py::handle include_trace, py::handle retrieval_mode) {
        // The search checks its options first; the pack's own arguments are
        // checked as pack_records checks them, once the search is done.
        auto options = plan_options(scope, budget, retrieval_mode, py::none(), py::int_(1), py::bool_(false),
                                    py::none(), py::bool_(false));
        const std::string text = query_text(query);
        // Any object's truth value counts. PyObject_IsTrue returns -1 when the object's __bool__
        // raises, which gives false here, and the next line then turns the pending Python error
        // into an exception.
        const bool trace = PyObject_IsTrue(include_trace.ptr()) == 1;
        if (PyErr_Occurred()) throw py::error_already_set();
        ro::RetrievalSearchResult search;
        {
          py::gil_scoped_release release;
          search = self.core->search(text, options, trace);
        }
        ro::RagPackOptions pack;
        pack.lens = views::text_argument("lens", lens);
        pack.pack_budget = views::int_argument("budget", pack_budget);
        pack.mode = views::text_argument("mode", mode);
        // Joins the retrieval mode as the caller wrote it, not the normalized one, with the back
        // end's name. The defaults give "hybrid:vesk".
        std::string backend = str_to_utf8(retrieval_mode) + ":" + str_to_utf8(py::str(self.semantic_backend));
        ro::RAGResult result;
        {
          // Packing needs no Python objects: the search result, the options and the text are core
          // values by now, so other threads can run meanwhile.
          py::gil_scoped_release release;
          result = ro::rag_result(text, std::move(backend), search, pack, trace);
        }
        // The query field gets the caller's own object back. The remaining fields are built from
        // the core result, and the trace is None unless the result has one.
        return state().rag(py::reinterpret_borrow<py::object>(query), utf8_to_str(result.backend),
                           text_list(result.candidate_ids), to_python(result.candidates), to_python(result.records),
                           to_python(result.pack), result.trace ? to_python(*result.trace) : py::object(py::none()));
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("budget") = 5, py::arg("pack_budget") = 512,
      py::arg("lens") = "rag", py::arg("mode") = "context", py::arg("include_trace") = false,
      py::arg("retrieval_mode") = "hybrid",
      "Searches and packs the selected records into a token-budgeted context pack (a RAGResult).");
  cls.def(
      "sync_persistent_indexes",
      [](HostOrchestrator& self, py::handle record_ids, py::handle scope, py::handle namespace_) {
        std::optional<std::vector<std::string>> ids;
        // None leaves ids unset, while an empty list gives a set but empty one. The core can tell
        // "no restriction given" from "these zero records".
        if (!record_ids.is_none()) ids = texts(record_ids);
        // Store and vector back end are read from the runtime on each call. The legs inside the
        // core keep those they got at construction, so the two can differ if the runtime's
        // attributes were replaced in between.
        auto store = store_from_python(self.runtime.attr("store"));
        auto vectors = vector_adapters::adapter_from_python(self.runtime.attr("vector_adapter"));
        ro::ChromaBatchSync chroma = ro::chroma_sync_of(self.core->semantic_adapter());
        py::object given = self.semantic_adapter;
        // A leg passed by the caller sits in the core as a HostLeg, so the Chroma adapter inside
        // it has to be found through the Python field. This is tried only when chroma_sync_of gave
        // nothing, so a native Chroma leg keeps its direct route.
        if (!chroma && py::isinstance(given, py::type::of<ad::ChromaSemanticAdapter>())) {
          // A Chroma leg given at construction (or a type derived from it) writes through its own sync_batch.
          chroma = [given](const vesk::mirl::IRBatch& batch) {
            // The sync below runs with the GIL released and calls this function from there.
            py::gil_scoped_acquire gil;
            // The batch arrives as const, and batch_to_python is handed one it may move from, so a
            // copy is made.
            vesk::mirl::IRBatch copy = batch;
            // The call goes through the Python attribute, so an override in a derived class is
            // used. Its return value is read as an integer count.
            return int_value(given.attr("sync_batch")(mirl::batch_to_python(std::move(copy))));
          };
        }
        const std::string backend = str_to_utf8(py::str(self.semantic_backend));
        const auto scope_text = optional_text(scope), ns_text = optional_text(namespace_);
        ro::IndexSyncReport report;
        {
          py::gil_scoped_release release;
          report = ro::sync_persistent_indexes(*store, *vectors, chroma, backend, ids, scope_text, ns_text);
        }
        // release() gives up the reference held by the temporary and the steal takes it over, so
        // the count stays right without an extra increment. to_dict() must yield a mapping, since
        // the cast doesn't check it.
        py::dict out = py::reinterpret_steal<py::dict>(to_python(report.to_dict()).release());
        out["backend"] = self.semantic_backend;  // exactly as passed
        return out;
      },
      py::arg("record_ids") = py::none(), py::arg("scope") = py::none(), py::arg("namespace") = py::none(),
      "Indexes stored records with the runtime's vector back end, and with the Chroma leg when it is one; returns "
      "the report of what was indexed.");
}

void bind_orchestrator(py::module_& root) {
  auto mod = submodule(root, "retrieval_orchestrator.orchestrator");
  auto cls = py::class_<HostOrchestrator>(
      mod, "RetrievalOrchestrator",
      "Plans a query, runs its legs in plan order on the calling thread and fuses their hits under the pinned "
      "fusion policy. Borrows the runtime (its store and vector back end) and never closes it.");
  // Chooses the legs and builds the core around them. An adapter given by the caller is wrapped in
  // a HostLeg; otherwise a native leg is made over the runtime's store. The runtime's attributes
  // are read here once for the legs, and only those the chosen legs need: the embedding model is
  // read just for Chroma, the vector back end just for the built-in semantic leg.
  cls.def(py::init([](py::object runtime, py::object sql_adapter, py::object semantic_adapter,
                      py::object semantic_backend, py::object chroma_path, py::object chroma_collection) {
            HostOrchestrator self;
            self.runtime = runtime;
            self.semantic_backend = semantic_backend;
            ad::SQLAdapterPtr sql;
            if (sql_adapter.is_none()) {
              auto native = std::make_shared<ad::SQLiteIRAdapter>(store_from_python(runtime.attr("store")));
              // The field and the core share one adapter through the shared_ptr, so a setting
              // changed on the Python object acts on the leg that searches.
              self.sql_adapter = py::cast(native);
              sql = native;
            } else {
              self.sql_adapter = sql_adapter;
              sql = std::make_shared<HostLeg>(sql_adapter);
            }
            ad::SemanticAdapterPtr semantic;
            // A given adapter wins over semantic_backend, which is then only a label for the
            // reports.
            if (!semantic_adapter.is_none()) {
              self.semantic_adapter = semantic_adapter;
              // This wrapper is used even if the given object is a native adapter, so each search
              // then converts plan and hits to host objects and back.
              semantic = std::make_shared<HostLeg>(semantic_adapter);
            } else if (PyUnicode_Check(semantic_backend.ptr()) && str_to_utf8(semantic_backend) == "chroma") {
              // No client and no sync on search: the client is opened by the leg's first use, so
              // building an orchestrator works without the chromadb package.
              auto chroma = std::make_shared<ad::ChromaSemanticAdapter>(
                  store_from_python(runtime.attr("store")),
                  vesk::binding::models::model_from_python(runtime.attr("embedding_model")),
                  str_to_utf8(py::str(chroma_path)), str_to_utf8(py::str(chroma_collection)), nullptr, false,
                  &open_host_chroma);
              self.semantic_adapter = py::cast(chroma);
              semantic = chroma;
            } else {
              auto native = std::make_shared<ad::VeskVectorSearchAdapter>(
                  store_from_python(runtime.attr("store")),
                  vector_adapters::adapter_from_python(runtime.attr("vector_adapter")));
              self.semantic_adapter = py::cast(native);
              semantic = native;
            }
            // The graph leg can't be supplied by the caller; it always walks the runtime's store.
            auto graph = std::make_shared<ad::SQLiteGraphAdapter>(store_from_python(runtime.attr("store")));
            self.graph_adapter = py::cast(graph);
            self.core = std::make_shared<ro::RetrievalOrchestrator>(sql, semantic, graph,
                                                                    str_to_utf8(py::str(semantic_backend)));
            return self;
          }),
          py::arg("runtime"), py::arg("sql_adapter") = py::none(), py::arg("semantic_adapter") = py::none(),
          py::arg("semantic_backend") = "vesk", py::arg("chroma_path") = ".vesk_chroma",
          py::arg("chroma_collection") = "vesk_hybrid");
  cls.def_property_readonly("runtime", [](const HostOrchestrator& s) { return s.runtime; });
  cls.def_property_readonly("sql_adapter", [](const HostOrchestrator& s) { return s.sql_adapter; });
  cls.def_property_readonly("semantic_adapter", [](const HostOrchestrator& s) { return s.semantic_adapter; });
  cls.def_property_readonly("graph_adapter", [](const HostOrchestrator& s) { return s.graph_adapter; });
  cls.def_property_readonly("semantic_backend", [](const HostOrchestrator& s) { return s.semantic_backend; });
  cls.def(
      "plan",
      [](HostOrchestrator& self, py::handle query, py::handle scope, py::handle budget, py::handle mode,
         py::handle namespace_, py::handle graph_hops, py::handle seeding, py::handle graph_at, py::handle history) {
        // As in build_plan, the options are checked before the query. The GIL is held for the
        // whole call.
        auto options = plan_options(scope, budget, mode, namespace_, graph_hops, seeding, graph_at, history);
        return plan_to_python(self.core->plan(query_text(query), options));
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("budget") = 5, py::arg("mode") = "hybrid", py::kw_only(),
      py::arg("namespace") = py::none(), py::arg("graph_hops") = 1, py::arg("semantic_graph_seeding") = false,
      py::arg("graph_at") = py::none(), py::arg("graph_include_history") = false);
  cls.def(
      "search",
      [](HostOrchestrator& self, py::handle query, py::handle scope, py::handle budget, bool include_trace,
         py::handle mode, py::handle namespace_, py::handle graph_hops, py::handle seeding, py::handle graph_at,
         py::handle history) {
        auto options = plan_options(scope, budget, mode, namespace_, graph_hops, seeding, graph_at, history);
        // Everything that reads Python objects is done before the release below, and the core
        // receives plain copies. Adapters written in Python take the GIL again in HostLeg::search.
        const std::string text = query_text(query);
        ro::RetrievalSearchResult result;
        {
          py::gil_scoped_release release;
          result = self.core->search(text, options, include_trace);
        }
        return search_result_to_python(result);
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("budget") = 5, py::arg("include_trace") = false,
      py::arg("mode") = "hybrid", py::kw_only(), py::arg("namespace") = py::none(), py::arg("graph_hops") = 1,
      py::arg("semantic_graph_seeding") = false, py::arg("graph_at") = py::none(),
      py::arg("graph_include_history") = false);
  cls.def(
      "decide",
      [](HostOrchestrator& self, py::handle query, py::handle scope, py::handle budget, py::handle mode,
         py::handle namespace_, py::handle graph_hops, py::handle seeding, py::handle graph_at, py::handle history,
         py::handle candidate_trace_limit) {
        // The same rule as for the budget: a bool is an int to Python and must be refused by name.
        if (PyBool_Check(candidate_trace_limit.ptr()) || !PyLong_Check(candidate_trace_limit.ptr())) {
          throw vesk::py::TypeError("candidate_trace_limit must be an integer");
        }
        const std::int64_t limit = int_value(candidate_trace_limit);
        // The limit is compared with the budget before the planner sees it.
        if (PyLong_Check(budget.ptr()) && !PyBool_Check(budget.ptr())) {
          if (limit < int_value(budget)) throw vesk::py::ValueError("candidate_trace_limit cannot be smaller than budget");
        }
        // Together with the check above, this caps the budget of decide at the same number. The
        // message and the default argument spell out 128, so they must change together with
        // MAX_TRACED_REJECTIONS.
        if (limit > ro::MAX_TRACED_REJECTIONS) throw vesk::py::ValueError("candidate_trace_limit cannot exceed 128");
        auto options = plan_options(scope, budget, mode, namespace_, graph_hops, seeding, graph_at, history);
        const std::string text = query_text(query);
        ro::RetrievalDecisionResult result;
        {
          py::gil_scoped_release release;
          result = self.core->decide(text, options, limit);
        }
        return decision_to_python(result);
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("budget") = 5, py::arg("mode") = "hybrid", py::kw_only(),
      py::arg("namespace") = py::none(), py::arg("graph_hops") = 1, py::arg("semantic_graph_seeding") = false,
      py::arg("graph_at") = py::none(), py::arg("graph_include_history") = false,
      py::arg("candidate_trace_limit") = 128);
  // The leg execution behind search and decide: (plan, leg_hits,
  // leg_latency_ms, total_latency_ms, ranked), every candidate uncut.
  cls.def(
      "_execute",
      [](HostOrchestrator& self, py::handle query, py::handle scope, py::handle budget, py::handle mode,
         py::handle namespace_, py::handle graph_hops, py::handle seeding, py::handle graph_at, py::handle history) {
        // Takes the same options as plan, and no trace flag or candidate limit.
        auto options = plan_options(scope, budget, mode, namespace_, graph_hops, seeding, graph_at, history);
        const std::string text = query_text(query);
        ro::ExecutionResult result;
        {
          py::gil_scoped_release release;
          result = self.core->execute(text, options);
        }
        py::dict leg_hits, latency;
        for (const auto& [leg, hits] : result.leg_hits) {
          py::list items;
          for (const auto& h : hits) items.append(hit_to_python(h));
          leg_hits[utf8_to_str(leg)] = items;
        }
        for (const auto& [leg, ms] : result.leg_latency_ms) latency[utf8_to_str(leg)] = ms;
        // Returned as a plain tuple, so callers depend on the order of its five parts.
        return py::make_tuple(plan_to_python(result.plan), leg_hits, latency, result.total_latency_ms,
                              candidates_to_python(result.ranked));
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("budget") = 5, py::arg("mode") = "hybrid", py::kw_only(),
      py::arg("namespace") = py::none(), py::arg("graph_hops") = 1, py::arg("semantic_graph_seeding") = false,
      py::arg("graph_at") = py::none(), py::arg("graph_include_history") = false);
  bind_rag(cls);
  // The same class object under a second name, not a subclass.
  mod.attr("HybridOrchestrator") = mod.attr("RetrievalOrchestrator");

  auto package = submodule(root, "retrieval_orchestrator");
  package.attr("RetrievalOrchestrator") = mod.attr("RetrievalOrchestrator");
  package.attr("HybridOrchestrator") = mod.attr("RetrievalOrchestrator");
}
}  // namespace

// Makes the conversion available outside this file, whose helpers sit in an unnamed namespace. It
// creates Python objects, so the caller must hold the GIL and bind_types must have run.
py::object decision_result_to_python(const ro::RetrievalDecisionResult& decision) {
  return decision_to_python(decision);
}
// May be called with or without the GIL, as open_host_chroma takes it itself. Without the chromadb
// package it throws the Python RuntimeError.
ad::ChromaClientPtr open_chroma_client(const std::string& path) { return open_host_chroma(path); }

}  // namespace vesk::binding::retrieval_orchestrator

// The functions bound by the other four registrations use the builtins and classes that this one
// puts into State. They read them when they are called, not when they are bound.
VESK_BINDING("retrieval_orchestrator.types", vesk::binding::retrieval_orchestrator::bind_types);
VESK_BINDING("retrieval_orchestrator.planner", vesk::binding::retrieval_orchestrator::bind_planner);
VESK_BINDING("retrieval_orchestrator.merger", vesk::binding::retrieval_orchestrator::bind_merger);
VESK_BINDING("retrieval_orchestrator.orchestrator", vesk::binding::retrieval_orchestrator::bind_orchestrator);
VESK_BINDING("retrieval_orchestrator.adapters", vesk::binding::retrieval_orchestrator::bind_adapters);

