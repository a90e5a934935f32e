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
#include <pybind11/stl.h>

#include <climits>

#include "binding/bind_mirl.hpp"
#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/retrieval_orchestrator/merger.hpp"
#include "vesk_runtime/retrieval_orchestrator/planner.hpp"
#include "vesk_runtime/retrieval_orchestrator/types.hpp"

namespace vesk::binding::retrieval_orchestrator {
namespace {

namespace ro = vesk::retrieval_orchestrator;
namespace pl = vesk::retrieval_orchestrator::planner;
namespace mg = vesk::retrieval_orchestrator::merger;

struct State {
  py::object intent, filters, leg, plan, hop, hit, candidate, search_result, decision, rag;
  std::vector<py::object> intents;
  py::object builtin_list, builtin_float, builtin_sorted, builtin_tuple;
};

State& state() {
  static State* s = new State();  // lives as long as the interpreter
  return *s;
}

template <typename F>
void method(py::object cls, const char* name, F&& f) {
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls));
}

// ---------------------------------------------------------------------------
// Small conversions

std::optional<std::string> optional_text(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return str_to_utf8(py::str(obj));
}
py::object nullable(const std::optional<std::string>& text) {
  return text ? py::object(utf8_to_str(*text)) : py::object(py::none());
}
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
double as_double(py::handle obj) { return py::cast<double>(state().builtin_float(obj)); }
py::float_ round6(py::handle obj) { return py::float_(ro::round6(as_double(obj))); }
py::object intent_value(py::handle intent) {
  return py::hasattr(intent, "value") ? py::object(intent.attr("value")) : py::reinterpret_borrow<py::object>(intent);
}
std::int64_t int_value(py::handle obj) {
  int overflow = 0;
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
  return state().filters(text_list(f.ids), text_list(f.kinds), nullable(f.namespace_), nullable(f.scope),
                         nullable(f.predicate), nullable(f.subject), nullable(f.object_text));
}

py::object plan_to_python(const ro::RetrievalPlan& p) {
  State& s = state();
  py::list legs;
  for (const auto& leg : p.legs) legs.append(s.leg(utf8_to_str(leg.name), py::int_(leg.limit), utf8_to_str(leg.rationale)));
  return s.plan(utf8_to_str(p.query), utf8_to_str(p.normalized_query), s.intents[static_cast<std::size_t>(p.intent)],
                filters_to_python(p.filters), legs, utf8_to_str(p.mode), py::int_(p.graph_hops),
                py::bool_(p.semantic_graph_seeding), nullable(p.graph_at), py::bool_(p.graph_include_history));
}

ro::GraphPathHop hop_from_python(py::handle obj) {
  return ro::GraphPathHop{str_to_utf8(py::str(obj.attr("edge_id"))), str_to_utf8(py::str(obj.attr("predicate"))),
                          str_to_utf8(py::str(obj.attr("src_id"))), str_to_utf8(py::str(obj.attr("dst_id"))),
                          optional_text(obj.attr("source_record_id")), texts(obj.attr("episode_ids"))};
}

py::object hop_to_python(const ro::GraphPathHop& h) {
  return state().hop(utf8_to_str(h.edge_id), utf8_to_str(h.predicate), utf8_to_str(h.src_id), utf8_to_str(h.dst_id),
                     nullable(h.source_record_id), state().builtin_tuple(text_list(h.episode_ids)));
}

ro::LegHit hit_from_python(py::handle obj) {
  ro::LegHit hit;
  hit.leg = str_to_utf8(py::str(obj.attr("leg")));
  hit.record = mirl::record_from_python(obj.attr("record"));
  hit.score = as_double(obj.attr("score"));
  hit.reasons = texts(obj.attr("reasons"));
  for (py::handle h : obj.attr("path")) hit.path.push_back(hop_from_python(h));
  return hit;
}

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
  d["episode_ids"] = state().builtin_list(self.attr("episode_ids"));
  return d;
}

py::list path_list(py::handle path) {
  py::list out;
  for (py::handle h : path) out.append(h.attr("to_dict")());
  return out;
}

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
  for (py::handle key : src) sources[key] = round6(src[key]);
  d["sources"] = sources;
  py::dict ranks;
  py::object rank_map = self.attr("source_ranks");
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
  d["trace"] = self.attr("trace");
  return d;
}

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
  o.mode = pl::normalize_mode(str_to_utf8(mode));
  if (std::find(std::begin(pl::RETRIEVAL_MODES), std::end(pl::RETRIEVAL_MODES), o.mode) == std::end(pl::RETRIEVAL_MODES)) {
    throw vesk::py::ValueError("Unsupported retrieval mode: " + o.mode);
  }
  if (PyBool_Check(budget.ptr()) || !PyLong_Check(budget.ptr())) {
    throw vesk::py::TypeError("retrieval budget must be an integer");
  }
  o.budget = int_value(budget);
  if (o.budget < 1) throw vesk::py::ValueError("retrieval budget must be positive");
  if (PyBool_Check(graph_hops.ptr()) || !PyLong_Check(graph_hops.ptr())) {
    throw vesk::py::TypeError("graph_hops must be an integer");
  }
  o.graph_hops = int_value(graph_hops);
  if (o.graph_hops < 0 || o.graph_hops > 3) throw vesk::py::ValueError("graph_hops must be between 0 and 3");
  if (!PyBool_Check(semantic_graph_seeding.ptr())) throw vesk::py::TypeError("semantic_graph_seeding must be a boolean");
  o.semantic_graph_seeding = semantic_graph_seeding.ptr() == Py_True;
  if (!graph_at.is_none()) {
    if (!PyUnicode_Check(graph_at.ptr())) {
      throw vesk::py::ValueError("graph_at must be a non-empty timestamp string when provided");
    }
    o.graph_at = str_to_utf8(graph_at);
  }
  if (!PyBool_Check(graph_include_history.ptr())) throw vesk::py::TypeError("graph_include_history must be a boolean");
  o.graph_include_history = graph_include_history.ptr() == Py_True;
  if (!scope.is_none()) o.scope = str_to_utf8(scope);
  if (!namespace_.is_none()) o.namespace_ = str_to_utf8(namespace_);
  return o;
}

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
  py::tuple empty_tuple;

  py::list members;
  for (ro::QueryIntent intent : ro::ALL_QUERY_INTENTS) {
    members.append(py::make_tuple(std::string(ro::intent_name(intent)), std::string(ro::intent_value(intent))));
  }
  s.intent = py::module_::import("enum").attr("Enum")("QueryIntent", members, py::arg("module") = mod.attr("__name__"),
                                                     py::arg("qualname") = "QueryIntent",
                                                     py::arg("type") = builtins.attr("str"));
  mod.attr("QueryIntent") = s.intent;
  for (ro::QueryIntent intent : ro::ALL_QUERY_INTENTS) s.intents.push_back(s.intent.attr(std::string(ro::intent_name(intent)).c_str()));

  using F = mirl::FieldSpec;
  using mirl::make_class;
  s.filters = make_class(mod, "QueryFilters",
                         {{"ids", "list[str]", F::kFactory, list_factory},
                          {"kinds", "list[str]", F::kFactory, list_factory},
                          {"namespace", "str | None", F::kDefault},
                          {"scope", "str | None", F::kDefault},
                          {"predicate", "str | None", F::kDefault},
                          {"subject", "str | None", F::kDefault},
                          {"object_text", "str | None", F::kDefault}});
  method(s.filters, "matches", [](py::handle self, py::handle record) {
    return filters_from_python(self).matches(mirl::record_from_python(record));
  });
  method(s.filters, "active", [](py::handle self) { return filters_from_python(self).active(); });
  method(s.filters, "to_dict", &filters_dict);

  s.leg = make_class(mod, "RetrievalLeg", {{"name", "str"}, {"limit", "int"}, {"rationale", "str"}});
  method(s.leg, "to_dict", &leg_dict);

  s.plan = make_class(mod, "RetrievalPlan",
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
  method(s.plan, "to_dict", &plan_dict);

  s.hop = make_class(mod, "GraphPathHop",
                     {{"edge_id", "str"},
                      {"predicate", "str"},
                      {"src_id", "str"},
                      {"dst_id", "str"},
                      {"source_record_id", "str | None"},
                      {"episode_ids", "tuple[str, ...]", F::kDefault, empty_tuple}},
                     /*frozen=*/true);
  method(s.hop, "to_dict", &hop_dict);

  s.hit = make_class(mod, "LegHit",
                     {{"leg", "str"},
                      {"record", "MIRLRecord"},
                      {"score", "float"},
                      {"reasons", "list[str]", F::kFactory, list_factory},
                      {"path", "tuple[GraphPathHop, ...]", F::kDefault, empty_tuple}});
  method(s.hit, "to_dict", &hit_dict);

  s.candidate = make_class(mod, "RetrievalCandidate",
                           {{"record", "MIRLRecord"},
                            {"score", "float"},
                            {"sources", "dict[str, float]", F::kFactory, dict_factory},
                            {"source_ranks", "dict[str, int]", F::kFactory, dict_factory},
                            {"reasons", "list[str]", F::kFactory, list_factory},
                            {"graph_path", "tuple[GraphPathHop, ...]", F::kDefault, empty_tuple}});
  method(s.candidate, "to_dict", &candidate_dict);
  mod.attr("HybridCandidate") = s.candidate;

  s.search_result = make_class(mod, "RetrievalSearchResult",
                               {{"query", "str"},
                                {"normalized_query", "str"},
                                {"intent", "QueryIntent"},
                                {"candidates", "list[RetrievalCandidate]"},
                                {"trace", "dict | None", F::kDefault}});
  method(s.search_result, "to_dict", &search_result_dict);
  mod.attr("HybridSearchResult") = s.search_result;

  s.decision = make_class(mod, "RetrievalDecisionResult",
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
  method(s.decision, "to_dict", &decision_dict);
  s.decision.attr("ranked") = builtins.attr("property")(py::cpp_function(
      [](py::handle self) {
        py::list out = state().builtin_list(self.attr("selected"));
        for (py::handle c : self.attr("rejected")) out.append(c);
        return out;
      },
      py::name("ranked")));

  s.rag = make_class(mod, "RAGResult",
                     {{"query", "str"},
                      {"backend", "str"},
                      {"candidate_ids", "list[str]"},
                      {"candidates", "list[dict]"},
                      {"records", "list[dict]"},
                      {"pack", "dict"},
                      {"trace", "dict | None", F::kDefault}});
  method(s.rag, "to_dict", &rag_dict);

  // The package offers every type but LegHit.
  auto package = submodule(root, "retrieval_orchestrator");
  for (const char* name : {"QueryIntent", "QueryFilters", "RetrievalLeg", "RetrievalPlan", "GraphPathHop",
                           "RetrievalCandidate", "HybridCandidate", "RetrievalSearchResult", "HybridSearchResult",
                           "RetrievalDecisionResult", "RAGResult"}) {
    package.attr(name) = mod.attr(name);
  }
}

void bind_planner(py::module_& root) {
  auto mod = submodule(root, "retrieval_orchestrator.planner");
  mod.attr("FILTER_PATTERN") = py::module_::import("re").attr("compile")(std::string(pl::FILTER_PATTERN));
  py::list modes;
  for (auto m : pl::RETRIEVAL_MODES) modes.append(std::string(m));
  mod.attr("RETRIEVAL_MODES") = py::module_::import("builtins").attr("frozenset")(modes);
  mod.def(
      "build_plan",
      [](py::handle query, py::handle scope, py::handle budget, py::handle mode, py::handle namespace_,
         py::handle graph_hops, py::handle semantic_graph_seeding, py::handle graph_at,
         py::handle graph_include_history) {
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
        return filters_to_python(pl::extract_filters(query_text(query), optional_text(scope), optional_text(namespace_)));
      },
      py::arg("query"), py::arg("scope") = py::none(), py::arg("namespace") = py::none());
  mod.def("_strip_filters", [](py::handle query) { return pl::strip_filters(query_text(query)); }, py::arg("query"));
  mod.def(
      "_classify_intent",
      [](py::handle filters, py::handle normalized_query, py::handle mode) {
        ro::QueryIntent intent = pl::classify_intent(filters_from_python(filters), query_text(normalized_query),
                                                     str_to_utf8(mode));
        return state().intents[static_cast<std::size_t>(intent)];
      },
      py::arg("filters"), py::arg("normalized_query"), py::arg("mode"));
  mod.def("_split_csv", [](py::handle value) { return pl::split_csv(query_text(value)); }, py::arg("value"));
}

void bind_merger(py::module_& root) {
  auto mod = submodule(root, "retrieval_orchestrator.merger");
  mod.def(
      "rank_hits", [](py::handle grouped) { return candidates_to_python(mg::rank_hits(groups_from_python(grouped))); },
      py::arg("grouped_hits"), "Every candidate of the fused hits, best first.");
  mod.def(
      "merge_hits",
      [](py::handle grouped, py::handle limit) {
        std::int64_t n = int_value(limit);
        if (n < 0) n = 0;
        return candidates_to_python(mg::merge_hits(groups_from_python(grouped), static_cast<std::size_t>(n)));
      },
      py::arg("grouped_hits"), py::arg("limit"), "The first `limit` candidates of rank_hits.");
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

}  // namespace
}  // namespace vesk::binding::retrieval_orchestrator

VESK_BINDING("retrieval_orchestrator.types", vesk::binding::retrieval_orchestrator::bind_types);
VESK_BINDING("retrieval_orchestrator.planner", vesk::binding::retrieval_orchestrator::bind_planner);
VESK_BINDING("retrieval_orchestrator.merger", vesk::binding::retrieval_orchestrator::bind_merger);
