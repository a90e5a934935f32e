// The retrieval evaluation: gold fixtures, the seven tracks and three pack
// modes per fixture, and their aggregates.
#include "vesk_runtime/evals.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/retrieval/search.hpp"
#include "vesk_runtime/vector.hpp"

namespace vesk::evals {

namespace py = vesk::py;
using vesk::mirl::MIRLRecord;

namespace {

// The order must match the `ranked` array in fixture_result, which is paired with these names by
// index. The names are also the keys that _aggregate_track and the success checks look up.
constexpr std::array<const char*, 7> TRACKS = {"raw",           "vector",         "mirl",          "hybrid",
                                               "machine_nat_query", "machine_vector", "machine_hybrid"};
// The success checks read "exact" and "context" by name, so those two must stay in the list.
constexpr std::array<const char*, 3> PACK_MODES = {"exact", "context", "narrative"};

using vesk::benchmarks::_required;

const Value& member(const Value& v, const char* key) { return _required(v, key); }

std::string text_field(const Value& element, const char* key) {
  const Value& v = member(element, key);
  if (!v.is_string()) throw py::TypeError(std::string("fixture field ") + key + " must be a string, not " + py::type_name(v));
  return v.get<std::string>();
}

// The fallback covers an absent key alone; a value that is present goes through header_int,
// whatever its type.
std::int64_t int_field(const Value& element, const char* key, std::int64_t fallback) {
  auto it = element.find(key);
  return it == element.end() ? fallback : vesk::holographic::header_int(*it);
}

double number(const Value& v) { return vesk::benchmarks::_required_number(v); }

// The mean of the values, summed with compensation, rounded to 6 places.
double mean(const std::vector<double>& values) {
  // The values must not be empty, as the division would then be by zero. The aggregate functions
  // test for that before they call.
  return py::py_round(py::fsum_neumaier(values) / static_cast<double>(values.size()), 6);
}

std::vector<std::string> candidate_ids(const vesk::mirl::SearchResult& result) {
  std::vector<std::string> out;
  out.reserve(result.candidates.size());
  for (const auto& c : result.candidates) out.push_back(c.record.id);
  return out;
}

vesk::retrieval::VectorScores as_lookup(const ScoreMap& scores) {
  vesk::retrieval::VectorScores out;
  for (const auto& [id, score] : scores.entries) out[id] = score;
  return out;
}

Value strings(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Runs one fixture through all tracks and pack modes. The records are compiled once, rendered as
// natural and as machine text, and scored by vector; the tracks then differ in which scores they
// use and whether the record search takes part.
Value fixture_result(const RetrievalFixture& fixture, vesk::models::EmbeddingModel& model) {
  const vesk::mirl::IRBatch batch = _compile_fixture_batch(fixture);
  const auto& records = batch.records;
  // The namespace comes from the first record, which is an entity if the source declares one,
  // because compile_dsl puts entities first. An empty batch leaves the search and the packs
  // without a namespace.
  const std::optional<std::string> ns = records.empty() ? std::nullopt : records.front().ns;
  TextMap natural, machine;
  for (const auto& record : records) {
    if (!vesk::vector::is_indexable(record.kind)) continue;
    const std::string text = vesk::vector::render_record_text(record);
    // Both maps hold the same record text, once as rendered and once in its machine form, so a
    // difference between tracks comes from the form and not from the content.
    machine[record.id] = vesk::lossless::compress_text_lossless(text).machine_text;
    natural[record.id] = text;
  }
  const std::string mac_query = vesk::lossless::compress_text_lossless(fixture.query).machine_text;
  // Three pairings are scored: natural query on natural text, natural query on machine text, and
  // machine query on machine text. The middle one shows what happens when just the documents are
  // converted.
  const ScoreMap nat_scores = _vector_scores(records, fixture.query, model, natural);
  const ScoreMap mac_doc_nat_query = _vector_scores(records, fixture.query, model, machine);
  const ScoreMap mac_scores = _vector_scores(records, mac_query, model, machine);

  // The request holds a pointer to `lookup`, so the map must live until the search returns; the
  // ids are copied out before that. The query text given to the search is the natural one for each
  // track, even for machine_hybrid, where only the vector scores come from the machine form.
  const auto search = [&](const ScoreMap& scores) {
    const vesk::retrieval::VectorScores lookup = as_lookup(scores);
    vesk::retrieval::SearchRequest request;
    request.limit = fixture.budget;
    request.vector_scores = &lookup;
    request.ns = ns;
    return candidate_ids(vesk::retrieval::search_batch(batch, fixture.query, request));
  };
  const std::vector<std::string> raw = candidate_ids(vesk::retrieval::raw_search(records, fixture.query, fixture.budget));
  // An empty score map leaves the record search without any vector scores, which makes this the
  // baseline for the two hybrid tracks.
  const std::vector<std::string> mirl = search({});
  const std::vector<std::string> hybrid = search(nat_scores);
  const std::vector<std::string> machine_hybrid = search(mac_scores);
  // The vector tracks skip the record search and cut their own ranking at the same budget, so
  // recall is compared over lists of equal maximum length.
  const std::vector<std::string> vector = _rank_vector_only(nat_scores, fixture.budget);
  const std::vector<std::string> machine_nat = _rank_vector_only(mac_doc_nat_query, fixture.budget);
  const std::vector<std::string> machine_vector = _rank_vector_only(mac_scores, fixture.budget);

  Value packs = Value::object();
  for (const char* mode : PACK_MODES) {
    // Packs are limited by pack_budget, not by the budget that limits the ranked lists, and each
    // pack is scored against the full set of records.
    const vesk::pack::Pack pack = vesk::pack::pack_records(records, fixture.category, fixture.pack_budget, mode, "default", ns);
    packs[mode] = vesk::pack::score_pack(pack, records);
  }
  // The position ties each list to its name in TRACKS; swapping two entries would report results
  // under the wrong track without any error.
  const std::array<const std::vector<std::string>*, 7> ranked = {&raw, &vector, &mirl, &hybrid,
                                                                 &machine_nat, &machine_vector, &machine_hybrid};
  Value tracks = Value::object();
  for (std::size_t i = 0; i < TRACKS.size(); ++i) tracks[TRACKS[i]] = _track_report(*ranked[i], fixture.expected_ids);

  Value result = Value::object();
  result["name"] = fixture.name;
  result["category"] = fixture.category;
  result["query"] = fixture.query;
  result["expected_ids"] = strings(fixture.expected_ids);
  result["tracks"] = std::move(tracks);
  result["packs"] = std::move(packs);
  return result;
}

// One fixture of a listed category is enough for true. Wins in other categories do not count, and
// with no fixture of a listed category the answer is false.
bool any_beats(const Value& results, const char* winner, const char* loser, std::initializer_list<const char*> categories) {
  for (const auto& r : results) {
    if (!_beats(r, winner, loser)) continue;
    const Value& category = member(r, "category");
    for (const char* c : categories) {
      if (category == c) return true;
    }
  }
  return false;
}

}  // namespace

std::string fixture_path() { return vesk::benchmarks::benchmark_paths().retrieval_fixture; }

// The format falls back to "dsl", the budget to 5 and the pack_budget to 512; the other fields
// have no fallback. Keys that are not read here are ignored.
RetrievalFixture fixture_from_value(const Value& element) {
  if (!element.is_object()) throw py::TypeError(std::string("retrieval fixture must be a mapping, not ") + py::type_name(element));
  RetrievalFixture f;
  f.name = text_field(element, "name");
  f.category = text_field(element, "category");
  f.format = element.contains("format") ? text_field(element, "format") : std::string("dsl");
  f.source = text_field(element, "source");
  f.query = text_field(element, "query");
  const Value& ids = member(element, "expected_ids");
  if (!ids.is_array()) throw py::TypeError(std::string("fixture field expected_ids must be a list, not ") + py::type_name(ids));
  for (const auto& id : ids) {
    if (!id.is_string()) throw py::TypeError(std::string("fixture expected_ids must hold strings, not ") + py::type_name(id));
    f.expected_ids.push_back(id.get<std::string>());
  }
  f.budget = int_field(element, "budget", 5);
  f.pack_budget = int_field(element, "pack_budget", 512);
  return f;
}

std::vector<RetrievalFixture> default_retrieval_fixtures(const std::optional<std::string>& path) {
  const std::string file = path ? *path : fixture_path();
  const std::string bytes = py::read_file_bytes(file);
  // The decoded text is not kept. The call is made so that malformed UTF-8 is refused before the
  // JSON is parsed.
  py::utf8::decode_strict(bytes);
  const Value parsed = py::json_loads(bytes);
  if (!parsed.is_array()) throw py::TypeError(std::string("retrieval fixture file must hold a list, not ") + py::type_name(parsed));
  std::vector<RetrievalFixture> out;
  out.reserve(parsed.size());
  for (const auto& element : parsed) out.push_back(fixture_from_value(element));
  return out;
}

vesk::mirl::IRBatch _compile_fixture_batch(const RetrievalFixture& fixture) {
  // The format is checked here and not on loading, so a fixture with another format loads and then
  // fails when it is run.
  if (fixture.format != "dsl") throw py::ValueError("Unsupported fixture format: " + fixture.format);
  // Fixture records get the scope "project" unless a block sets its own.
  return vesk::dsl::compile_dsl(fixture.source, vesk::mirl::DEFAULT_NAMESPACE, "project");
}

// The query is embedded once and compared with the embedding of each indexable record's text.
// Scores are stored in record order, which later decides ties in the ranking.
ScoreMap _vector_scores(const std::vector<MIRLRecord>& records, const std::string& query,
                        vesk::models::EmbeddingModel& model, const TextMap& texts) {
  const std::vector<double> query_vector = model.embed(query);
  ScoreMap out;
  for (const auto& record : records) {
    if (!vesk::vector::is_indexable(record.kind)) continue;
    auto text = texts.find(record.id);
    // A record with no text, or with an empty one, gets no score at all.
    if (text == texts.end() || text->second.empty()) continue;
    const double score = vesk::models::cosine(query_vector, model.embed(text->second));
    // Zero and negative similarities are dropped, so a vector track can return fewer ids than its
    // limit instead of filling up with unrelated records.
    if (score > 0.0) out.set(record.id, score);
  }
  return out;
}

// index_ maps an id to its position in entries, so a repeated id takes the new score and keeps its
// place. Setting a to 0.2, b to 0.5 and a to 0.7 leaves a 0.7, b 0.5. Reordering entries from
// outside would break the index.
void ScoreMap::set(const std::string& id, double score) {
  auto [it, fresh] = index_.emplace(id, entries.size());
  if (fresh) {
    entries.emplace_back(id, score);
  } else {
    entries[it->second].second = score;
  }
}

std::vector<std::pair<std::string, double>> ScoreMap::ranked() const {
  // Sorts a copy, because index_ depends on the order of entries. The sort is stable, so equal
  // scores stay in insertion order and the ranking is repeatable.
  auto sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

std::vector<std::string> _rank_vector_only(const ScoreMap& scores, std::int64_t limit) {
  std::vector<std::string> out;
  for (const auto& [id, score] : scores.ranked()) {
    // Tested before each addition, so a limit of zero or less gives an empty list.
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(id);
  }
  return out;
}

// Ranks count from 1. With ranked x, a, b and expected a, b, c there are 2 hits and the first is
// at rank 2, so recall is 2/3 = 0.666667 and the reciprocal rank is 0.5.
Value _track_report(const std::vector<std::string>& ranked_ids, const std::vector<std::string>& expected_ids) {
  const std::unordered_set<std::string> expected(expected_ids.begin(), expected_ids.end());
  std::optional<std::int64_t> first;
  std::int64_t hits = 0;
  for (std::size_t i = 0; i < ranked_ids.size(); ++i) {
    if (!expected.count(ranked_ids[i])) continue;
    ++hits;
    if (!first) first = static_cast<std::int64_t>(i) + 1;
  }
  // The lower bound of 1 avoids a division by zero when a fixture expects nothing; recall is then
  // 0.
  const double divisor = static_cast<double>(std::max<std::size_t>(expected_ids.size(), 1));
  Value report = Value::object();
  report["ranked_ids"] = strings(ranked_ids);
  report["hit"] = first.has_value();
  // Null marks that no expected id was found, while the reciprocal rank becomes 0 so that it can
  // still be averaged.
  report["first_relevant_rank"] = first ? Value(*first) : Value(nullptr);
  report["relevant_hits"] = hits;
  report["recall_at_k"] = py::py_round(static_cast<double>(hits) / divisor, 6);
  report["reciprocal_rank"] = py::py_round(first ? 1.0 / static_cast<double>(*first) : 0.0, 6);
  return report;
}

// Each fixture weighs the same, whatever its number of expected ids. First hits at rank 1, at rank
// 2 and not at all give reciprocal ranks 1, 0.5 and 0, so mrr is 0.5 and hit_rate is 0.666667. The
// averages are taken over values already rounded per fixture.
Value _aggregate_track(const Value& results, const std::string& track) {
  std::vector<double> hit, rr, recall;
  for (const auto& r : results) {
    const Value& report = member(member(r, "tracks"), track.c_str());
    hit.push_back(py::truthy(member(report, "hit")) ? 1.0 : 0.0);
    rr.push_back(number(member(report, "reciprocal_rank")));
    recall.push_back(number(member(report, "recall_at_k")));
  }
  Value out = Value::object();
  out["hit_rate"] = hit.empty() ? 0.0 : mean(hit);
  out["mrr"] = rr.empty() ? 0.0 : mean(rr);
  out["recall_at_k"] = recall.empty() ? 0.0 : mean(recall);
  return out;
}

// Works like _aggregate_track on the output of score_pack: a plain mean over the fixtures for one
// mode, and 0 when there are no results.
Value _aggregate_pack(const Value& results, const std::string& mode) {
  std::vector<double> overall, ratio, trace;
  for (const auto& r : results) {
    const Value& score = member(member(r, "packs"), mode.c_str());
    overall.push_back(number(member(score, "overall")));
    ratio.push_back(number(member(score, "compression_ratio")));
    trace.push_back(number(member(score, "traceability")));
  }
  Value out = Value::object();
  out["overall"] = overall.empty() ? 0.0 : mean(overall);
  out["compression_ratio"] = ratio.empty() ? 0.0 : mean(ratio);
  out["traceability"] = trace.empty() ? 0.0 : mean(trace);
  return out;
}

bool _beats(const Value& result, const std::string& winner, const std::string& loser) {
  const Value& tracks = member(result, "tracks");
  const Value& w = member(tracks, winner.c_str());
  const Value& l = member(tracks, loser.c_str());
  const double wr = number(member(w, "recall_at_k")), lr = number(member(l, "recall_at_k"));
  // Recall decides first, and the reciprocal rank matters just when recall is equal. Both recalls
  // share one divisor and one rounding, so the exact comparison is meaningful. A full tie returns
  // false, so neither track beats the other.
  if (wr != lr) return wr > lr;
  return number(member(w, "reciprocal_rank")) > number(member(l, "reciprocal_rank"));
}

Value run_retrieval_benchmark(const std::optional<std::vector<RetrievalFixture>>& fixtures,
                              vesk::models::ModelPtr embedding_model) {
  // An empty list is treated like an absent one: both load the default fixtures.
  const std::vector<RetrievalFixture> list =
      fixtures && !fixtures->empty() ? *fixtures : default_retrieval_fixtures();
  if (!embedding_model) embedding_model = std::make_shared<vesk::models::HashEmbeddingModel>();
  Value results = Value::array();
  for (const auto& fixture : list) results.push_back(fixture_result(fixture, *embedding_model));

  Value tracks = Value::object();
  for (const char* track : TRACKS) tracks[track] = _aggregate_track(results, track);
  Value packs = Value::object();
  for (const char* mode : PACK_MODES) packs[mode] = _aggregate_pack(results, mode);
  // Both start true and one failing fixture turns them false for good. After that the && skips the
  // lookups for the remaining fixtures.
  bool reversible = true, traceable = true;
  for (const auto& r : results) {
    const Value& p = member(r, "packs");
    reversible = reversible && number(member(member(p, "exact"), "reversibility")) == 1.0;
    // A traceability of 0.666667 passes this bound, 0.65 does not.
    traceable = traceable && number(member(member(p, "context"), "traceability")) >= 0.66;
  }
  Value checks = Value::object();
  checks["mirl_beats_raw_on_fact_or_relation"] = any_beats(results, "mirl", "raw", {"relation", "fact"});
  checks["hybrid_beats_vector_on_relation"] = any_beats(results, "hybrid", "vector", {"relation"});
  checks["exact_packs_reversible"] = reversible;
  checks["context_packs_traceable"] = traceable;

  Value summary = Value::object();
  // The count must be read before `results` is moved into the output below.
  summary["fixture_count"] = results.size();
  summary["embedding_model"] = embedding_model->name();
  summary["tracks"] = std::move(tracks);
  summary["packs"] = std::move(packs);
  summary["success_checks"] = std::move(checks);
  Value out = Value::object();
  out["summary"] = std::move(summary);
  out["fixtures"] = std::move(results);
  return out;
}

}  // namespace vesk::evals
