// The retrieval and embedding families over the retrieval gold fixtures.
// Retrieval runs the retrieval evaluation with the runtime's embedding model
// and judges each fixture's hybrid track and packs; embedding ranks each
// fixture's indexable records by cosine similarity to the query and measures
// how far the best expected record stands above the best other one. Both
// read only the runtime's embedding model and write nothing.
#include <algorithm>
#include <limits>

#include "vesk_runtime/benchmarks/families.hpp"
#include "vesk_runtime/benchmarks/families/figures.hpp"
#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/evals.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/vector.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;
namespace ev = vesk::evals;

namespace {

// The bound is inclusive: 0.66 passes and 0.65 does not. The case status, the flags and the
// actions all compare against this constant, so they change together.
constexpr double TRACEABILITY_FLOOR = 0.66;
// A margin under this value adds a flag and an action but does not fail the case, whose status
// asks for a margin of at least zero.
constexpr double WEAK_MARGIN = 0.05;

// Returns a reference into v, so nested lookups make no copies. The outermost value has to stay
// alive while the result is in use.
const Value& member(const Value& v, const char* key) { return _required(v, key); }
double number(const Value& v) { return _required_number(v); }

std::vector<std::string> string_list(const Value& v) {
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(py::py_str(item));
  return out;
}

// Tracks are addressed by name inside one fixture's evaluation result. The flags, the actions and
// the metrics all read through these helpers, so they see the same numbers.
const Value& track(const Value& fixture, const char* name) { return member(member(fixture, "tracks"), name); }
double recall(const Value& fixture, const char* name) { return number(member(track(fixture, name), "recall_at_k")); }
double context_traceability(const Value& fixture) {
  return number(member(member(member(fixture, "packs"), "context"), "traceability"));
}

// A runtime without an embedding model gets a newly made hash model, so both families can still
// run. The embedding family records the name of the model it used in its trace and summary.
vesk::models::ModelPtr model_of(vesk::runtime::VeskRuntime& runtime) {
  const auto& model = runtime.embedding_model();
  return model ? model : std::make_shared<vesk::models::HashEmbeddingModel>();
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// ---- retrieval ----------------------------------------------------------------

Value _retrieval_flags(const Value& fixture) {
  // The three conditions are independent and may all apply. The recall comparison is strict, so a
  // hybrid track that merely equals raw search is not flagged.
  Value flags = Value::array();
  if (!py::truthy(member(track(fixture, "hybrid"), "hit"))) flags.push_back("hybrid_miss");
  if (recall(fixture, "hybrid") < recall(fixture, "raw")) flags.push_back("hybrid_below_raw");
  if (context_traceability(fixture) < TRACEABILITY_FLOOR) flags.push_back("context_traceability_low");
  return flags;
}

// Tests the same three conditions as _retrieval_flags, in the same order. Changing one function
// alone would produce flags without advice, or advice without a flag.
Value _retrieval_actions(const Value& fixture) {
  const std::string name = py::py_str(member(fixture, "name"));
  Value actions = Value::array();
  if (!py::truthy(member(track(fixture, "hybrid"), "hit"))) {
    actions.push_back(name + ": improve structured query planning or lexical gating because hybrid retrieval missed the expected record.");
  }
  if (recall(fixture, "hybrid") < recall(fixture, "raw")) {
    actions.push_back(name + ": hybrid ranking regressed below raw search; inspect merge weights and SQL/vector balance.");
  }
  if (context_traceability(fixture) < TRACEABILITY_FLOOR) {
    actions.push_back(name + ": context pack traceability is weak; inspect pack provenance and citation renderers.");
  }
  return actions;
}

Value _run_retrieval_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call) {
  const std::vector<ev::RetrievalFixture> fixtures = ev::default_retrieval_fixtures(call.fixture_path);
  // An empty public file lets the evaluation fall back to its default
  // fixtures; a holdout run must never measure public fixtures instead.
  _require_holdout_cases(call.fixture_path, fixtures.size());
  // One call evaluates all the fixtures. The loop below only reads that result, adding the nDCG
  // figure and the verdict for each case.
  const Value evaluation = ev::run_retrieval_benchmark(fixtures, model_of(runtime));
  Value cases = Value::array();
  std::vector<double> ndcgs;
  for (const auto& fixture : member(evaluation, "fixtures")) {
    const Value& hybrid = track(fixture, "hybrid");
    const Value& packs = member(fixture, "packs");
    const double hybrid_recall = recall(fixture, "hybrid");
    const double ndcg =
        _ndcg_at_k(string_list(member(hybrid, "ranked_ids")), string_list(member(fixture, "expected_ids")));
    // The unrounded value is kept for the family average, while the metric in the record is
    // rounded to six places.
    ndcgs.push_back(ndcg);
    const bool hit = py::truthy(member(hybrid, "hit"));
    // Exact equality is intended by the test: a reversibility of 0.999 counts as not reversible
    // and fails the case.
    const bool reversible = number(member(member(packs, "exact"), "reversibility")) == 1.0;
    const double traceability = context_traceability(fixture);

    Value metrics = Value::object();
    metrics["hybrid_hit"] = member(hybrid, "hit");
    metrics["hybrid_recall_at_k"] = member(hybrid, "recall_at_k");
    metrics["hybrid_mrr"] = member(hybrid, "reciprocal_rank");
    metrics["hybrid_ndcg_at_k"] = py::py_round(ndcg, 6);
    metrics["raw_recall_at_k"] = member(track(fixture, "raw"), "recall_at_k");
    // Positive means that hybrid search recalled more than raw search. With 1.0 against 0.5 the
    // delta is 0.5, and a hybrid recall below raw makes it negative and also raises
    // hybrid_below_raw.
    metrics["hybrid_vs_raw_recall_delta"] = py::py_round(hybrid_recall - recall(fixture, "raw"), 6);
    metrics["machine_nat_query_recall"] = member(track(fixture, "machine_nat_query"), "recall_at_k");
    metrics["machine_vector_recall"] = member(track(fixture, "machine_vector"), "recall_at_k");
    metrics["machine_hybrid_recall"] = member(track(fixture, "machine_hybrid"), "recall_at_k");
    // Here the hybrid track is the baseline, so a negative figure means the machine_hybrid track
    // recalled less than it did.
    metrics["machine_hybrid_vs_nat_hybrid_delta"] = py::py_round(recall(fixture, "machine_hybrid") - hybrid_recall, 6);
    metrics["exact_pack_reversible"] = reversible;
    metrics["context_traceability"] = member(member(packs, "context"), "traceability");

    Value record = Value::object();
    record["case_id"] = member(fixture, "name");
    // Hit, reversibility and traceability decide the status. The recall deltas do not, so a case
    // can pass and still carry hybrid_below_raw with its action.
    record["status"] = hit && reversible && traceability >= TRACEABILITY_FLOOR ? "PASS" : "FAIL";
    record["metrics"] = std::move(metrics);
    record["trace"] = fixture;
    record["debug_flags"] = _retrieval_flags(fixture);
    record["improvement_loop"] = _retrieval_actions(fixture);
    cases.push_back(_stamp_case_hash(record));
  }
  // The hit, MRR and recall figures are taken from the evaluation's own summary. The pass rate,
  // nDCG average and reversible rate are computed from the cases built here.
  const Value& tracks = member(member(evaluation, "summary"), "tracks");
  const Value& h = member(tracks, "hybrid");
  const Value& mh = member(tracks, "machine_hybrid");
  Value summary = Value::object();
  summary["case_count"] = cases.size();
  summary["pass_rate"] = figures::pass_rate(cases);
  summary["hybrid_hit_rate"] = member(h, "hit_rate");
  summary["hybrid_mrr"] = member(h, "mrr");
  summary["hybrid_recall_at_k"] = member(h, "recall_at_k");
  summary["hybrid_ndcg_at_k"] = _average(ndcgs);
  summary["machine_hybrid_hit_rate"] = member(mh, "hit_rate");
  summary["machine_hybrid_mrr"] = member(mh, "mrr");
  summary["machine_hybrid_recall_at_k"] = member(mh, "recall_at_k");
  summary["exact_pack_reversible_rate"] = figures::true_rate(cases, "exact_pack_reversible");
  return _family_report("retrieval", std::move(summary), cases);
}

// ---- embedding ----------------------------------------------------------------

Value _embedding_actions(const std::optional<std::string>& top_record_id, const std::vector<std::string>& expected_ids,
                         double margin) {
  Value actions = Value::array();
  // No top id means that nothing was ranked, and this counts as a miss. The optional has to be
  // tested before it is dereferenced.
  if (!top_record_id || !contains(expected_ids, *top_record_id)) {
    actions.push_back(
        "Embedding top-1 ranking missed the expected record; compare natural, machine, and hybrid projection text.");
  }
  if (margin < WEAK_MARGIN) {
    actions.push_back(
        "Embedding separation margin is weak; benchmark alternate embedding models or retrieval projections before "
        "promotion.");
  }
  return actions;
}

// Compiles each fixture into its own batch, scores that batch's records against the query, and
// splits the ranking into expected and other records. The gap between the best of each gives the
// margin.
Value _run_embedding_family(vesk::runtime::VeskRuntime& runtime, const FamilyCall& call) {
  const vesk::models::ModelPtr model = model_of(runtime);
  const std::vector<ev::RetrievalFixture> fixtures = ev::default_retrieval_fixtures(call.fixture_path);
  _require_holdout_cases(call.fixture_path, fixtures.size());
  Value cases = Value::array();
  std::vector<double> margins;
  for (const auto& fixture : fixtures) {
    // A batch per fixture means that records compete only with others from the same source, never
    // with those of another fixture.
    const vesk::mirl::IRBatch batch =
        vesk::dsl::compile_dsl(fixture.source, vesk::mirl::DEFAULT_NAMESPACE, "project");
    const std::vector<double> query_vector = model->embed(fixture.query);
    ev::ScoreMap scored;
    for (const auto& record : batch.records) {
      // Records of a kind that is not indexable get no score. An expected id of such a kind
      // therefore cannot raise expected_best.
      if (!vesk::vector::is_indexable(record.kind)) continue;
      scored.set(record.id, vesk::models::cosine(query_vector, model->embed(vesk::vector::render_record_text(record))));
    }
    const auto scores = scored.ranked();
    std::optional<double> expected_best, distractor_best;
    for (const auto& [id, score] : scores) {
      // The reference picks which of the two optionals this record may fill. For a ranking of x
      // 0.9, y 0.7, z 0.5 with only y expected, x sets the distractor to 0.9, y sets the expected
      // best to 0.7, and z changes nothing, so the margin is -0.2.
      auto& best = contains(fixture.expected_ids, id) ? expected_best : distractor_best;
      if (!best) best = score;  // the ranking is sorted: the first is the largest
    }
    // An empty ranking leaves top unset, which makes top1 false and fails the case.
    const std::optional<std::string> top = scores.empty() ? std::nullopt : std::optional<std::string>(scores.front().first);
    const bool top1 = top && contains(fixture.expected_ids, *top);
    // A side with no records counts as 0.0. If all the ranked records are expected, the margin is
    // simply the best expected score.
    const double margin = expected_best.value_or(0.0) - distractor_best.value_or(0.0);
    margins.push_back(margin);

    Value metrics = Value::object();
    metrics["top1_correct"] = top1;
    metrics["expected_best_score"] = py::py_round(expected_best.value_or(0.0), 6);
    metrics["distractor_best_score"] = py::py_round(distractor_best.value_or(0.0), 6);
    metrics["separation_margin"] = py::py_round(margin, 6);
    Value top_ranked = Value::array();
    for (std::size_t i = 0; i < scores.size() && i < 5; ++i) {
      top_ranked.push_back(Value::object({{"record_id", scores[i].first}, {"score", py::py_round(scores[i].second, 6)}}));
    }
    Value expected = Value::array();
    for (const auto& id : fixture.expected_ids) expected.push_back(id);
    Value trace = Value::object();
    trace["query"] = fixture.query;
    trace["expected_ids"] = std::move(expected);
    trace["top_ranked"] = std::move(top_ranked);
    trace["embedding_model"] = model->name();

    Value record = Value::object();
    record["case_id"] = fixture.name;
    // When another record was ranked below an expected leader, the margin is already zero or more.
    // The second condition matters when there is no other record and the score is negative: -0.1
    // against the default 0.0 gives -0.1 and a FAIL. A tie passes but is flagged as weak.
    record["status"] = top1 && margin >= 0.0 ? "PASS" : "FAIL";
    record["metrics"] = std::move(metrics);
    record["trace"] = std::move(trace);
    record["debug_flags"] = margin < WEAK_MARGIN ? Value::array({"weak_margin"}) : Value::array();
    record["improvement_loop"] = _embedding_actions(top, fixture.expected_ids, margin);
    cases.push_back(_stamp_case_hash(record));
  }
  Value summary = Value::object();
  summary["case_count"] = cases.size();
  summary["pass_rate"] = figures::pass_rate(cases);
  summary["top1_rate"] = figures::true_rate(cases, "top1_correct");
  summary["avg_margin"] = _average(margins);
  // min_element on an empty vector returns end(), which must not be dereferenced, so a run without
  // fixtures reports 0.0.
  summary["min_margin"] = margins.empty() ? 0.0 : *std::min_element(margins.begin(), margins.end());
  summary["embedding_model"] = model->name();
  return _family_report("embedding", std::move(summary), cases);
}

}  // namespace vesk::benchmarks
