// vesk_runtime.evals: the retrieval gold fixtures (a frozen RetrievalFixture
// dataclass and the file loader), the ranking and pack metrics and the
// retrieval evaluation on host values. Models are any host object with
// `name`, `dimension` and `embed`; results cross as new dicts.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_models.hpp"
#include "binding/convert.hpp"
#include "binding/dataclass.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/evals.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::evals {
namespace {

namespace ev = vesk::evals;
using vesk::py::Value;

// Exposes gold fixtures, ranking metrics and the retrieval benchmark to the host. Host fixtures,
// score dicts and models are first read into core values, the core computes, and the result is
// converted back. Fixtures travel both ways through a pair of converters that must agree with the
// field list in bind, and their class is held in one shared lazy handle. The underscore functions
// give access to single steps, while run_retrieval_benchmark takes fixtures through the whole
// evaluation.
LazyAttr& fixture_class() {
  static LazyAttr* cls = new LazyAttr();
  return *cls;
}

// The values are passed by position in the order in which bind declares the fields. Swapping two
// of the text fields would raise no error, so both places have to change together.
py::object fixture_to_python(const ev::RetrievalFixture& f) {
  py::list ids;
  for (const auto& id : f.expected_ids) ids.append(utf8_to_str(id));
  return fixture_class()(utf8_to_str(f.name), utf8_to_str(f.category), utf8_to_str(f.format), utf8_to_str(f.source),
                         utf8_to_str(f.query), ids, py::int_(f.budget), py::int_(f.pack_budget));
}

// A host fixture (a RetrievalFixture or any object with its fields).
ev::RetrievalFixture fixture_from_python(py::handle obj) {
  ev::RetrievalFixture f;
  f.name = text_arg("name", obj.attr("name"));
  f.category = text_arg("category", obj.attr("category"));
  f.format = text_arg("format", obj.attr("format"));
  f.source = text_arg("source", obj.attr("source"));
  f.query = text_arg("query", obj.attr("query"));
  // Any iterable of ids serves, and its order is kept. An object that cannot be iterated raises
  // the host's TypeError.
  for (py::handle id : py::reinterpret_borrow<py::iterable>(obj.attr("expected_ids"))) {
    f.expected_ids.push_back(text_arg("expected_ids item", id));
  }
  f.budget = int64_of(obj.attr("budget"));
  f.pack_budget = int64_of(obj.attr("pack_budget"));
  return f;
}

py::list fixtures_to_python(const std::vector<ev::RetrievalFixture>& fixtures) {
  py::list out;
  for (const auto& f : fixtures) out.append(fixture_to_python(f));
  return out;
}

// Entries are set in the dict's own order. An int score such as 1 is accepted and becomes 1.0,
// while a value that is not a number makes the cast fail.
ev::ScoreMap scores_from_python(py::handle obj) {
  ev::ScoreMap out;
  for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
    out.set(text_arg("record id", item.first), py::cast<double>(item.second));
  }
  return out;
}

// Host dicts keep insertion order, so the order of the core entries survives the crossing.
py::dict scores_to_python(const ev::ScoreMap& scores) {
  py::dict out;
  for (const auto& [id, score] : scores.entries) out[utf8_to_str(id)] = py::float_(score);
  return out;
}

py::list strings_to_python(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(utf8_to_str(s));
  return out;
}

// The label in what is handed to text_arg for each item, so callers pass a description of one
// item, such as "ranked id", not of the whole list.
std::vector<std::string> strings_from_python(const char* what, py::handle obj) {
  std::vector<std::string> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(text_arg(what, item));
  return out;
}

void bind(py::module_& root) {
  auto mod = submodule(root, "evals");
  // The factory may run after bind has returned, hence the capture of mod by value. Fields without
  // a default come first, as a dataclass demands, so six arguments are enough and give budget 5
  // and pack_budget 512. Being frozen stops attributes from being reassigned, but the expected_ids
  // list can still be changed in place.
  fixture_class().define(mod, "RetrievalFixture", [mod]() {
    return build_dataclass(mod, "RetrievalFixture", "One retrieval gold fixture: a record DSL source, a query and the ids it must find.",
                                   {{"name", "str"},
                                    {"category", "str"},
                                    {"format", "str"},
                                    {"source", "str"},
                                    {"query", "str"},
                                    {"expected_ids", "list[str]"},
                                    {"budget", "int", DataclassField::kDefault, py::int_(5)},
                                    {"pack_budget", "int", DataclassField::kDefault, py::int_(512)}},
                                   /*frozen=*/true);
  });
  // Registered as a factory, so pathlib need not be imported while the module is being bound.
  lazy_attr(mod, "FIXTURE_PATH",
            []() { return py::module_::import("pathlib").attr("Path")(fs_path_to_str(ev::fixture_path())); });

  mod.def(
      "default_retrieval_fixtures",
      [](py::handle path) {
        // None leaves the optional empty, and the choice of file then falls to the core.
        std::optional<std::string> p;
        if (!path.is_none()) p = fs_path(path);
        return fixtures_to_python(ev::default_retrieval_fixtures(p));
      },
      py::arg("path") = py::none(), "The fixtures of a gold-fixture file (default FIXTURE_PATH), in file order.");
  mod.def(
      "_compile_fixture_batch",
      [](py::handle fixture) { return mirl::batch_to_python(ev::_compile_fixture_batch(fixture_from_python(fixture))); },
      py::arg("fixture"));
  mod.def(
      "_vector_scores",
      [](py::handle records, py::handle query, py::handle model, py::handle texts) {
        ev::TextMap text_map;
        for (auto item : py::reinterpret_borrow<py::dict>(texts)) {
          text_map[text_arg("record id", item.first)] = text_arg("text", item.second);
        }
        const auto recs = mirl::records_from_python(records);
        // The local m keeps the converted model alive for the whole call, since the core receives
        // only a reference to the object behind it.
        auto m = vesk::binding::models::model_from_python(model);
        return scores_to_python(ev::_vector_scores(recs, text_arg("query", query), *m, text_map));
      },
      py::arg("records"), py::arg("query"), py::arg("model"), py::arg("texts"));
  mod.def(
      "_rank_vector_only",
      [](py::handle scores, py::handle limit) {
        return strings_to_python(ev::_rank_vector_only(scores_from_python(scores), int64_of(limit)));
      },
      py::arg("scores"), py::arg("limit"));
  mod.def(
      "_track_report",
      [](py::handle ranked, py::handle expected) {
        // The report holds the very list it was given.
        py::list ranked_list = py::list(py::reinterpret_borrow<py::iterable>(ranked));
        // The core reads the list copy and not ranked itself, because ranked may be a generator
        // that the copying has already used up.
        py::object out = to_python(ev::_track_report(strings_from_python("ranked id", ranked_list),
                                                   strings_from_python("expected id", expected)));
        // For a list argument, report["ranked_ids"] is the caller's own object, so later changes
        // to that list show in the report. A tuple or generator leaves the report as the core
        // built it.
        if (PyList_Check(ranked.ptr())) out["ranked_ids"] = ranked;
        return out;
      },
      py::arg("ranked_ids"), py::arg("expected_ids"));
  mod.def(
      "_aggregate_track",
      [](py::handle results, py::handle track) { return to_python(ev::_aggregate_track(from_python(results), text_arg("track", track))); },
      py::arg("results"), py::arg("track"));
  mod.def(
      "_aggregate_pack",
      [](py::handle results, py::handle mode) { return to_python(ev::_aggregate_pack(from_python(results), text_arg("mode", mode))); },
      py::arg("results"), py::arg("mode"));
  mod.def(
      "_beats",
      [](py::handle result, py::handle winner, py::handle loser) {
        return ev::_beats(from_python(result), text_arg("winner", winner), text_arg("loser", loser));
      },
      py::arg("result"), py::arg("winner"), py::arg("loser"));
  mod.def(
      "run_retrieval_benchmark",
      [](py::handle fixtures, py::handle embedding_model) {
        // An unset optional and an empty list mean different things. None leaves it unset, so the
        // core decides what to run, while an empty host list becomes an empty core list.
        std::optional<std::vector<ev::RetrievalFixture>> list;
        if (!fixtures.is_none()) {
          // The optional must hold a vector before anything is pushed, and this also keeps an
          // empty input distinct from None.
          list.emplace();
          for (py::handle f : py::reinterpret_borrow<py::iterable>(fixtures)) list->push_back(fixture_from_python(f));
        }
        // Stays a null pointer when no model is passed.
        vesk::models::ModelPtr model;
        if (!embedding_model.is_none()) model = vesk::binding::models::model_from_python(embedding_model);
        // All fixtures are core values by now, so the run itself reads no host fixture. The
        // conversion of the report waits until nogil has returned.
        return to_python(vesk::binding::models::nogil([&] { return ev::run_retrieval_benchmark(list, model); }));
      },
      py::arg("fixtures") = py::none(), py::arg("embedding_model") = py::none(),
      "Ranks each gold fixture's records by seven tracks, scores packs in three modes and aggregates them.");
}

VESK_BINDING("evals", bind);

}  // namespace
}  // namespace vesk::binding::evals
