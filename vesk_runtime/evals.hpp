// Retrieval evaluation over gold fixtures: the fixture record and its file,
// seven competing rankings of each fixture's records (raw lexical, vector,
// MIRL-aware, hybrid, and three over lossless machine text), packs of the
// records in three modes with their scores, and the per-track and per-mode
// means with four success checks.
//
// Nothing here keeps state or writes anything: every call reads its fixture
// file again and returns new values owned by the caller. Errors of the
// loader, the compiler, the model, the searches and the packer reach the
// caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/models.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::evals {

using vesk::py::Value;

// One gold fixture: a record DSL source, a query and the ids it must find.
struct RetrievalFixture {
  std::string name;
  std::string category;
  std::string format;
  std::string source;
  std::string query;
  std::vector<std::string> expected_ids;
  std::int64_t budget = 5;         // ranking depth
  std::int64_t pack_budget = 512;  // token budget of every pack
  friend bool operator==(const RetrievalFixture&, const RetrievalFixture&) = default;
};

// "docs/retrieval_gold_fixtures.json" of the package's data layout.
std::string fixture_path();

// The fixtures of a gold-fixture file (default: fixture_path()), in file
// order. The file is strict UTF-8 JSON (a byte-order mark is a parse error)
// holding an array of objects; "format" defaults to "dsl", "budget" to 5
// and "pack_budget" to 512, both read as the host's int() reads them.
// OSError for a missing file, TypeError for an element that is not an object
// or a text field that is not a string, KeyError for a missing required key.
std::vector<RetrievalFixture> default_retrieval_fixtures(const std::optional<std::string>& path = std::nullopt);
// The fixture from one parsed file element.
RetrievalFixture fixture_from_value(const Value& element);

// compile_dsl(source, scope="project"); ValueError "Unsupported fixture
// format: <format>" for any format but "dsl".
vesk::mirl::IRBatch _compile_fixture_batch(const RetrievalFixture& fixture);

// Record id to score, in the order of first scoring: setting an id again
// replaces its score and keeps its place.
struct ScoreMap {
  std::vector<std::pair<std::string, double>> entries;
  void set(const std::string& id, double score);
  // The entries by score, highest first; equal scores keep their order.
  std::vector<std::pair<std::string, double>> ranked() const;

 private:
  std::unordered_map<std::string, std::size_t> index_;
};
using TextMap = std::unordered_map<std::string, std::string>;

// The cosine of the query's embedding and each indexable record's text
// embedding (records without text skipped), kept when above 0. The query is
// embedded first, also when there are no records.
ScoreMap _vector_scores(const std::vector<vesk::mirl::MIRLRecord>& records, const std::string& query,
                        vesk::models::EmbeddingModel& model, const TextMap& texts);
// The ids of the `limit` best scores, ties in insertion order; a negative
// limit gives an empty list.
std::vector<std::string> _rank_vector_only(const ScoreMap& scores, std::int64_t limit);
// "ranked_ids", "hit", "first_relevant_rank", "relevant_hits",
// "recall_at_k", "reciprocal_rank" (both rounded to 6 places).
Value _track_report(const std::vector<std::string>& ranked_ids, const std::vector<std::string>& expected_ids);
// "hit_rate", "mrr", "recall_at_k" over the per-fixture results.
Value _aggregate_track(const Value& results, const std::string& track);
// "overall", "compression_ratio", "traceability" over the per-fixture results.
Value _aggregate_pack(const Value& results, const std::string& mode);
// The winner's recall is higher, or equal with a higher reciprocal rank.
bool _beats(const Value& result, const std::string& winner, const std::string& loser);

// The evaluation: {"summary", "fixtures"}. No fixtures (or none given) means
// the default fixture file; no model means the hash model.
Value run_retrieval_benchmark(const std::optional<std::vector<RetrievalFixture>>& fixtures = std::nullopt,
                              vesk::models::ModelPtr embedding_model = nullptr);

}  // namespace vesk::evals
